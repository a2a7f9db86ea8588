// The XML reader: blocks between brackets, entities, the tag stack, skipping, hex CDATA and the
// header check.
#include "xml/xml_reader.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "util/words.h"

#include <cstring>

xirr_xml_reader::~xirr_xml_reader() { xml_tag_stack_free(&tag_stack); }

// 1 when dest can take at least the terminating byte; else the caller's misuse is reported under its
// name (function) and 0 returned.
static int usable_destination(const void *dest, int size, const char *function) {
    if (!dest) {
        report_error(NOTIFY_MISUSE, function, "NULL dest?");
        return 0;
    }
    if (size < 1) {
        report_error(NOTIFY_MISUSE, function, "dest is too small?");
        return 0;
    }
    return 1;
}

// Reads and drops bytes up to and including the next "<". 1 when found, 0 at the end of input.
int xirr_xml_reader::skip_to_open_bracket() {
    for (;;) {
        int c = internal_get_character_function();
        if (c < 0) return 0;
        if (c == '<') return 1;
    }
}

// Reads up to the next bracket of either kind and consumes it, so the following read starts just
// behind it. in_tag only chooses which bracket draws a warning; the wrong one still ends the block
// and does not make it fail.
int xirr_xml_reader::read_block(char *dest, int size, int in_tag) {
    if (!usable_destination(dest, size, REPORT_FUNCTION)) return 0;
    int stored = 0;
    int unprintable = 0;
    int c;
    for (;;) {
        c = internal_get_character_function();
        if (c < 0 || c == '<' || c == '>') break;
        // Text beyond size - 1 characters is dropped, but reading goes on to the bracket so that
        // the stream stays in step with the markup.
        if (stored < size - 1) {
            dest[stored++] = (char)c;
            // Tabs and line ends count as unprintable too, as do bytes above 126, so a block that
            // spans lines returns 0. Dropped characters are not counted.
            if (c < 32 || c > 126) unprintable++;
        }
    }
    dest[stored] = 0;
    if (c < 0) {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                       "file corruption - got EOF before trailing bracket.");
        return 0;
    }
    if (in_tag && c == '<')
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "got second open bracket?");
    if (!in_tag && c == '>')
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "got second closing bracket?");
    if (unprintable) return 0;
    // Entities are replaced only after the bracket has been found, so a "&lt;" in the text cannot
    // end the block.
    compact_string(dest);
    return 1;
}

void xirr_xml_reader::compact_string(char *text) {
    if (!text) return;
    static const struct {
        const char *entity;
        int length;
        char value;
    } entities[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}};
    // The text is rewritten in place. Each entity is longer than its one-character value, so out
    // cannot overtake in. Output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
    char *out = text;
    const char *in = text;
    while (*in) {
        if (*in == '&') {
            bool replaced = false;
            for (const auto &e : entities) {
                if (strncmp(in, e.entity, e.length) == 0) {
                    *out++ = e.value;
                    in += e.length;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
            // An unknown '&' is kept: after the warning it is copied like an ordinary character.
            report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "unknown '&' conversion found?");
        }
        *out++ = *in++;
    }
    *out = 0;
}

void xirr_xml_reader::pop_stack_entry(const char *text) {
    const char *name = text ? text : "";
    if (name[0] == '/') {
        name++;
    } else {
        report_warning_dash(NOTIFY_MALFORMED, REPORT_FUNCTION, "got bad closing tag '%s'?", name);
    }
    // With nothing open there is nothing to match, so the check always fails.
    bool matched = tag_stack && strcmp(name, tag_stack->name) == 0;
    // A mismatch is only reported. The innermost element is popped all the same, so one closing
    // tag takes away one entry whatever its name.
    if (!matched) {
        report_warning_dash(NOTIFY_MALFORMED, REPORT_FUNCTION,
                            "popped tag '%s' did not match expected tag '%s'.", name,
                            tag_stack ? tag_stack->name : "(null)");
    }
    // The count must change before the pop, which can leave tag_stack null. With nothing open it
    // stays as it is and cannot fall below zero.
    if (tag_stack) open_tag_count--;
    xml_tag_stack_pop(&tag_stack);
}

int xirr_xml_reader::push_tag(const char *name, const char *caller) {
    // open_tag_count rises only after a successful push and falls with each pop of an open
    // element, so this test bounds the depth of the stack whatever the input holds.
    if (open_tag_count >= max_tag_depth) {
        report_warning(NOTIFY_MALFORMED, caller, "tags nested too deep, tag '%s' not opened.", name);
        return 0;
    }
    if (!xml_tag_stack_push(&tag_stack, name)) return 0;
    open_tag_count++;
    return 1;
}

int xirr_xml_reader::read_tag(char *dest, int size) {
    if (!usable_destination(dest, size, REPORT_FUNCTION)) return 0;
    if (!skip_to_open_bracket()) return 0;
    if (!read_block(dest, size, 1)) return 0;
    // A closing tag is popped here and still gives 0, so 0 does not only mean end of input; dest
    // then holds the tag text with its slash.
    if (dest[0] == '/') {
        pop_stack_entry(dest);
        return 0;
    }
    return push_tag(dest, REPORT_FUNCTION);
}

int xirr_xml_reader::read_data(char *dest, int size) {
    if (!dest) {
        report_error_in(NOTIFY_MISUSE, "xirr_xml_reader::read_data(char[]), ", "NULL dest?");
        return 0;
    }
    if (size <= 0) {
        report_error_in(NOTIFY_MISUSE, "xirr_xml_reader::read_data(char[]), ", "dest is too small?");
        return 0;
    }
    // The "<" that ends the text is consumed here; on failure the element stays open and the next
    // read_tag passes over the rest of its closing tag.
    if (!read_block(dest, size, 0)) return 0;
    char closing[1000];
    // The element may hold text only, since whatever follows the "<" is taken as its closing tag.
    // For "abc</n>" the first block gives "abc" and this one "/n". The result can be ignored
    // because read_block terminates the array even when it fails, and the element is popped either
    // way.
    read_block(closing, sizeof closing, 1);
    pop_stack_entry(closing);
    return 1;
}

// A number is what is_int accepts with nothing after its digits: "12x" is not a number here.
static int xml_text_is_int(const char *text, int *value) {
    // This call also refuses an empty text, which the loop below would let through.
    if (!is_int(text, value)) return 0;
    const char *p = text;
    if (*p == '-' || *p == '+') p++;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

int xirr_xml_reader::read_data(int *out) {
    if (!out) {
        report_error_in(NOTIFY_MISUSE, "xirr_xml_reader::read_data(int), ", "NULL dest?");
        return 0;
    }
    char text[100];
    if (!read_block(text, sizeof text, 0)) return 0;
    int value = 0;
    int ok = xml_text_is_int(text, &value);
    // On a non-number *out keeps its old value, but the closing tag is still read below, so the
    // reader can go on with the next element.
    if (ok) {
        *out = value;
    } else {
        report_warning_in(NOTIFY_MALFORMED, "xirr_xml_reader::read_data(int) - ",
                          "got non-number'%s'.", text);
    }
    char closing[100];
    read_block(closing, sizeof closing, 1);
    pop_stack_entry(closing);
    return ok;
}

void xirr_xml_reader::skip_data() {
    if (!tag_stack) {
        report_error_dash(NOTIFY_MISUSE, REPORT_FUNCTION,
                          "you must read at least the opening tag before skipping data.");
        return;
    }
    // The entry on top now is the element to skip. Children are pushed above it and popped again,
    // so it is back on top when its own closing tag comes: in "<b><c></c></b></a>" with a open,
    // only "/a" finds it there.
    const xirr_xml_tag_stack_entry *element = tag_stack;
    for (;;) {
        int c = internal_get_character_function();
        if (c < 0) {
            report_warning_dash(NOTIFY_MALFORMED, REPORT_FUNCTION, "unable to read chunk?");
            return;
        }
        if (c == '>') {
            report_warning(NOTIFY_MALFORMED, "xirr_xml_reader::skip_chunk", "got closing bracket?");
            continue;
        }
        if (c != '<') continue;
        char text[1000];
        if (!read_block(text, sizeof text, 1)) {
            report_warning_dash(NOTIFY_MALFORMED, REPORT_FUNCTION, "unable to read block?");
            return;
        }
        if (text[0] == '!') continue;  // comments, declarations, CDATA
        if (text[0] == '/') {
            // The comparison has to come before the pop, which removes the entry it looks at.
            bool closes_element = tag_stack == element;
            pop_stack_entry(text);
            if (closes_element) return;
            continue;
        }
        // The skip stops when a child cannot be pushed, because that child's closing tag would
        // then pop an element outside it.
        if (!push_tag(text, REPORT_FUNCTION)) return;
    }
}

// On success the "<" is already consumed, so what comes next in the input is the tag's own text.
int xirr_xml_reader::skip_chunk() {
    for (;;) {
        int c = internal_get_character_function();
        if (c < 0) return 0;
        if (c == '<') return 1;
        if (c == '>')
            report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "got closing bracket?");
    }
}

static int xml_hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int xirr_xml_reader::read_cdata(unsigned char *dest, int size) {
    if (!usable_destination(dest, size, REPORT_FUNCTION)) return 0;
    if (!skip_to_open_bracket()) return 0;
    static const char header[] = "![CDATA[";
    // The "<" is already gone, leaving 8 header characters to match. The length is also held to
    // size - 1, so a dest of fewer than 9 bytes is refused: size 8 reads 7 characters and fails
    // the test below.
    int header_length = size - 1 < 8 ? size - 1 : 8;
    char got[8];
    for (int i = 0; i < header_length; i++) {
        int c = internal_get_character_function();
        if (c < 0) return 0;
        got[i] = (char)c;
    }
    if (header_length < 8 || memcmp(got, header, 8) != 0) {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "did not get ![CDATA[ header.");
        return 0;
    }
    int stored = 0;
    int high = -1;  // the first digit of a byte while waiting for the second
    while (stored < size) {
        int c = internal_get_character_function();
        if (c < 0) return 0;
        if (c == '<' || c == '>') break;
        int digit = xml_hex_digit(c);
        // Anything that is not a hex digit is passed over, including line breaks and the "]]"
        // before the final ">".
        if (digit < 0) continue;
        if (high < 0) {
            high = digit;
        } else {
            // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74. A single digit left
            // at the end is dropped.
            dest[stored++] = (unsigned char)(high << 4 | digit);
            high = -1;
        }
    }
    // Reads on through the closing tag of the enclosing element and pops it, so that element must
    // have been opened with read_tag. When dest filled up first, the remaining digits are dropped
    // here too, and the ">" of "]]>" draws a warning.
    skip_data();
    return stored;
}

int xirr_xml_reader::check_xml_header_string(const char *line) {
    auto warn = [](const char *what) {
        report_warning(NOTIFY_CONNECTION, REPORT_FUNCTION, "%s", what);
        return 0;
    };
    // The whole first word must match, case-folded, so "<?XML" passes.
    if (!line || !wordcmp(line, "<?xml")) return warn("missing opening '<?xml' tag.");
    const char *p = next_arg(line);
    if (!p) return warn("didn't get either version or encoding.");

    static const struct {
        const char *name;
        int length;
        const char *no_value, *no_open, *no_close;
    } attributes[] = {
        {"version", 7, "'version' tag found, but no version.", "'version' tag found, but no opening version quote.",
         "'version' tag found, but no closing version quote."},
        {"encoding", 8, "'encoding' tag found, but no encoding.",
         "'encoding' tag found, but no opening encoding quote.",
         "'encoding' tag found, but no closing encoding quote."},
    };
    int seen[2] = {0, 0};
    // The end of the text also ends the loop, so a line without "?>" passes when both attributes
    // were read.
    while (*p && !(p[0] == '?' && p[1] == '>')) {
        int which = -1;
        for (int i = 0; i < 2; i++)
            if (strncmp(p, attributes[i].name, attributes[i].length) == 0) which = i;
        // Only spaces are skipped between attributes, and the names are matched case-sensitively,
        // so a tab at this point or a "standalone" attribute ends the check.
        if (which < 0) return warn("unknown tag found.");
        const auto &a = attributes[which];
        p += a.length;
        while (*p == ' ') p++;
        if (*p != '=') return warn(a.no_value);
        p++;
        while (*p == ' ') p++;
        if (*p != '"') return warn(a.no_open);
        p++;
        while (*p && *p != '"') p++;
        if (!*p) return warn(a.no_close);
        p++;
        while (*p == ' ') p++;
        // The index matches the order of the attributes table: 0 for version, 1 for encoding. They
        // may come in either order, and their values are not examined.
        seen[which] = 1;
    }
    if (seen[0] && seen[1]) return 1;
    if (seen[0]) return warn("didn't get encoding.");
    if (seen[1]) return warn("didn't get version.");
    return warn("didn't get either version or encoding.");
}

xirr_xml_file_reader::xirr_xml_file_reader(FILE *f) : file(f) {
    if (!f) report_error(NOTIFY_RESOURCE, REPORT_FUNCTION, "NULL file handle.");
}

// The stream is not closed; that stays with the code that opened it.
xirr_xml_file_reader::~xirr_xml_file_reader() { file = nullptr; }

int xirr_xml_file_reader::internal_get_character_function() {
    // A null stream acts as an input that is already at its end.
    if (!file) return -1;
    // fgetc gives a byte as 0 to 255 and end of file as a negative value, which is why the readers
    // test c < 0 before narrowing c to char.
    return fgetc(file);
}
