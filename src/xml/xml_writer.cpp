// The XML writer: escaping, indentation and the writer's own tag stack.
#include "xml/xml_writer.h"

#include "base/notify.h"

#include <cstring>

// Elements still open get no closing tag here; only their records are freed.
xirr_xml_writer::~xirr_xml_writer() { xml_tag_stack_free(&tag_stack); }

// Escapes in runs through a small local array, so that long texts take few print calls.
void xirr_xml_writer::print_escaped(const char *text) {
    char chunk[256];
    int n = 0;
    for (const char *p = text; *p; p++) {
        const char *rep = nullptr;
        if (*p == '&')
            rep = "&amp;";
        else if (*p == '<')
            rep = "&lt;";
        else if (*p == '>')
            rep = "&gt;";
        int need = rep ? (int)strlen(rep) : 1;
        // Flushes while a byte is left for the terminator and never splits an entity: with n at
        // 251, "&amp;" needs 5 and 256 is not below 256, so the 251 characters go out first.
        if (n + need >= (int)sizeof chunk) {
            chunk[n] = 0;
            internal_print_function(chunk);
            n = 0;
        }
        if (rep) {
            memcpy(chunk + n, rep, need);
            n += need;
        } else {
            chunk[n++] = *p;
        }
    }
    // Empty text makes no print call.
    if (n > 0) {
        chunk[n] = 0;
        internal_print_function(chunk);
    }
}

void xirr_xml_writer::print_indent_levels(int levels) {
    for (int i = 0; i < levels; i++) internal_print_function("  ");
}

int xirr_xml_writer::print_standard_header() {
    return internal_print_function("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
}

void xirr_xml_writer::start_tag(const char *name, int newline, const char *attributes) {
    if (!name) {
        report_error(NOTIFY_MISUSE, "xirr_xml_writer::write_tag", "NULL tag.\n");
        return;
    }
    xml_tag_stack_push(&tag_stack, name);
    // depth still counts only the enclosing elements, so a root tag starts at the margin and its
    // child after two spaces.
    print_indent_levels(depth);
    internal_print_function("<");
    print_escaped(name);
    if (attributes) {
        internal_print_function(" ");
        internal_print_function(attributes);
    }
    internal_print_function(newline ? ">\n" : ">");
    depth++;
}

void xirr_xml_writer::write_string(const char *text) {
    if (!text) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL data.\n");
        return;
    }
    print_escaped(text);
}

void xirr_xml_writer::end_tag(const char *name, int indent) {
    // Lowered before indenting, so that the closing tag gets its opening tag's level: an element
    // opened at depth 1 closes as depth goes from 2 back to 1.
    depth--;
    if (indent && depth > 0) print_indent_levels(depth);
    internal_print_function("</");
    if (!tag_stack) {
        // depth counts open elements, so with nothing open it stays at 0 and later elements keep
        // their indentation.
        depth = 0;
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "tag stack empty.\n");
        // Completes the "</" already printed, so a surplus call shows up in the output.
        internal_print_function("_BOGUS_ENDING_TAG_>\n");
        return;
    }
    // A null name skips the check.
    if (name && strcmp(name, tag_stack->name) != 0)
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "tried to close wrong tag.\n");
    // The name lives in the top record, so it must be printed before the pop frees it.
    print_escaped(tag_stack->name);
    xml_tag_stack_pop(&tag_stack);
    internal_print_function(">\n");
}

void xirr_xml_writer::write_isolated_tag(const char *name, const char *attributes) {
    print_indent_levels(depth);
    internal_print_function("<");
    if (name)
        print_escaped(name);
    else
        report_error(NOTIFY_MISUSE, "xirr_xml_writer::write_string", "NULL data.\n");
    if (attributes) {
        internal_print_function(" ");
        internal_print_function(attributes);
    }
    internal_print_function(" />\n");
}

void xirr_xml_writer::write_cdata(const unsigned char *data, int length) {
    static const char digits[] = "0123456789abcdef";
    internal_print_function("<![CDATA[\n");
    // Null with length 0 counts as empty data. Otherwise the zeroed length skips the loop, and the
    // section is still closed.
    if (!data && length > 0) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL data.\n");
        length = 0;
    }
    // One print per line of 32 bytes: 64 digits and the line end.
    char line[32 * 2 + 2];
    int n = 0;
    for (int i = 0; i < length; i++) {
        // High half first: byte 0xaf becomes "af".
        line[n++] = digits[data[i] >> 4];
        line[n++] = digits[data[i] & 15];
        // 40 bytes give two prints, at i = 31 with 64 digits and at i = 39 with the remaining 16.
        if ((i + 1) % 32 == 0 || i + 1 == length) {
            line[n++] = '\n';
            line[n] = 0;
            internal_print_function(line);
            n = 0;
        }
    }
    internal_print_function("]]>\n");
}

void xirr_xml_writer::print_indent() { print_indent_levels(depth); }

void xirr_xml_writer::print_blank_line() { internal_print_function("\n"); }

xirr_xml_file_writer::xirr_xml_file_writer(FILE *f) : file(f) {
    if (!f) report_error(NOTIFY_RESOURCE, REPORT_FUNCTION, "NULL file handle.\n");
}

// The stream stays open for its owner; the base destructor then frees the tag stack.
xirr_xml_file_writer::~xirr_xml_file_writer() { file = nullptr; }

int xirr_xml_file_writer::internal_print_function(const char *text) {
    // Without a stream the text is dropped, and print_standard_header passes the 0 on as failure.
    if (!file) return 0;
    // Printing through "%s" keeps percent signs in the text from being read as format directives.
    return fprintf(file, "%s", text);
}
