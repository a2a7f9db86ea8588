// xirr_xml_writer: writes the small attribute-free XML that xirr_xml_reader reads back: a fixed header
// line, indented nested elements, escaped text, elements without content and raw bytes as hex CDATA.
// The writer keeps its own stack of open tags, so callers close elements without repeating their
// names; a wrong name is reported and the innermost element is closed all the same.
//
// Output goes through one virtual function; xirr_xml_file_writer prints to a stdio stream that the
// caller opens, owns and closes. The launcher writes launcher.cfg with it.
#ifndef VELDRITH_XML_XML_WRITER_H
#define VELDRITH_XML_XML_WRITER_H

#include "xml/xml_tag_stack.h"

#include <cstdio>

class xirr_xml_writer {
public:
    int depth = 0;                                // open elements, used for indentation
    xirr_xml_tag_stack_entry *tag_stack = nullptr;  // innermost open element on top

    xirr_xml_writer() = default;
    xirr_xml_writer(const xirr_xml_writer &) = delete;
    xirr_xml_writer &operator=(const xirr_xml_writer &) = delete;

    // Writes text unchanged; returns the number of characters written, negative on error.
    virtual int internal_print_function(const char *text) = 0;
    virtual ~xirr_xml_writer();

    // Writes <?xml version="1.0" encoding="ISO-8859-1"?> and a line end; returns the print result
    // (callers treat non-zero as success).
    int print_standard_header();
    // Opens an element: indentation, "<", the escaped name, " " and the attribute text (written as
    // given) when not null, ">", and a line end when newline is non-zero.
    void start_tag(const char *name, int newline, const char *attributes = nullptr);
    // Writes element text with &, < and > escaped; no indentation, no line end.
    void write_string(const char *text);
    // Closes the innermost element (its own name is written, never the given one); indent lines the
    // closing tag up under its opening tag when the element is nested.
    void end_tag(const char *name, int indent);
    // Writes "<name attributes />" and a line end at the current indentation; opens nothing.
    void write_isolated_tag(const char *name, const char *attributes = nullptr);
    // Writes length bytes as lowercase hex CDATA, 32 bytes per line.
    void write_cdata(const unsigned char *data, int length);
    // Two spaces per open element.
    void print_indent();
    void print_blank_line();

private:
    void print_escaped(const char *text);
    void print_indent_levels(int levels);
};

class xirr_xml_file_writer : public xirr_xml_writer {
public:
    FILE *file;  // not owned

    explicit xirr_xml_file_writer(FILE *f);
    ~xirr_xml_file_writer() override;
    int internal_print_function(const char *text) override;
};

#endif
