// xirr_xml_reader: a small pull reader for the launcher's own XML files, as xirr_xml_writer writes
// them. The caller drives it element by element: it asks for the next tag, decides by the name what to
// read, then reads the element's text as a string, an integer or hex CDATA bytes, or skips the element
// with everything nested in it. A stack of open tags lets the reader check closing tags and skip.
//
// Supported subset: attribute-free tags, printable ASCII text (bytes 32 to 126), the entities &lt;
// &gt; and &amp;, raw bytes as "<![CDATA[" hex digits "]]>". Every malformed construct is reported once
// (categories 64 and 128, module 6) and reading goes on where it can; a value that cannot be read leaves
// the caller's variable unchanged and the call returns 0.
//
// Nesting is capped at max_tag_depth open elements, so that a hostile file cannot make the tag stack
// (one heap record per open element) grow without limit: a deeper opening tag is reported with a
// warning and not opened; read_tag gives 0 for it and skip_data stops there.
//
// Bytes come through one virtual function; xirr_xml_file_reader reads a stdio stream that the caller
// opens, owns and closes. The launcher reads launcher.cfg with it.
#ifndef VELDRITH_XML_XML_READER_H
#define VELDRITH_XML_XML_READER_H

#include "xml/xml_tag_stack.h"

#include <cstdio>

class xirr_xml_reader {
public:
    // The deepest nesting read; far beyond the launcher's own files, which nest two deep.
    enum { max_tag_depth = 256 };

    xirr_xml_tag_stack_entry *tag_stack = nullptr;  // innermost open element on top

    xirr_xml_reader() = default;
    xirr_xml_reader(const xirr_xml_reader &) = delete;
    xirr_xml_reader &operator=(const xirr_xml_reader &) = delete;

    // The next byte as 0 to 255, or -1 at the end of input.
    virtual int internal_get_character_function() = 0;
    virtual ~xirr_xml_reader();

    // 1 when line is an XML declaration with a version and an encoding attribute, else 0 after one
    // warning. The values themselves are not examined.
    int check_xml_header_string(const char *line);
    // Reads the next tag into dest (at most size - 1 characters). An opening tag is pushed and gives 1;
    // a closing tag is popped and checked and gives 0; so does the end of input or an unreadable tag.
    int read_tag(char *dest, int size);
    // Reads the current element's text (cut at size - 1 characters) and its closing tag. 1 when the
    // text was read; 0 for text outside 32..126, which leaves the element open.
    int read_data(char *dest, int size);
    // Reads the current element's text as a decimal integer and its closing tag. 1 when *out was set;
    // 0, with *out unchanged, when the text is not a number.
    int read_data(int *out);
    // Decodes the element's hex CDATA into dest (at most size bytes, size at least 9 for the header),
    // skips the rest of the element and returns the number of bytes stored; 0 on any failure.
    int read_cdata(unsigned char *dest, int size);
    // Skips everything up to and including the closing tag of the current element.
    void skip_data();
    // Skips to the next "<": 1 when one was found, 0 at the end of input.
    int skip_chunk();

protected:
    // One run of characters up to the next bracket (consumed); in_tag says which bracket should end
    // it. 1 when the run was read and holds printable ASCII only (entities then replaced), else 0.
    int read_block(char *dest, int size, int in_tag);
    // Replaces &lt; &gt; and &amp; in place, each output character produced once.
    void compact_string(char *text);
    // Pops the top tag and checks it against the closing tag's text.
    void pop_stack_entry(const char *text);

private:
    int skip_to_open_bracket();
    // Pushes name unless max_tag_depth elements are open already (then warns naming caller and
    // gives 0).
    int push_tag(const char *name, const char *caller);

    int open_tag_count = 0;  // entries on tag_stack
};

class xirr_xml_file_reader : public xirr_xml_reader {
public:
    FILE *file;  // not owned

    explicit xirr_xml_file_reader(FILE *f);
    ~xirr_xml_file_reader() override;
    int internal_get_character_function() override;
};

#endif
