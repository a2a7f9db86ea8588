// UTF-8 decoding and the writing of each code point as ASCII.
#include "util/ascii.h"

#include <cstdio>

// Prints UTF-8 text as ASCII, one code point at a time. print_glyphs steps through the text with
// utf8_extract_glyph and gives each value to write_code_point, which writes a character, a
// replacement text or a bracketed number. The sinks let the same templates append to a Buffer or a
// std::string.
static bool is_continuation(unsigned char b) { return b >= 128 && b <= 191; }

// Returns the position after the code point, or null at the end of the text or for null text.
// Decoding is lenient: overlong forms are not refused, and each call advances by at least one
// byte.
const char *utf8_extract_glyph(const char *text, int *code_point) {
    if (!text) return nullptr;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    unsigned char b0 = p[0];
    if (b0 == 0) return nullptr;

    int value;
    int max_continuations;
    if (b0 < 128) {
        value = b0;
        max_continuations = 0;
    } else if (b0 < 192) {
        value = b0 & 63;  // a stray continuation byte stands for itself
        max_continuations = 0;
    } else if (b0 < 224) {
        // The lead byte gives the high bits and each continuation byte six more: 195 169 gives 3,
        // then 3 * 64 + 41 = 233.
        value = b0 & 31;
        max_continuations = 1;
    } else if (b0 < 240) {
        value = b0 & 15;
        max_continuations = 2;
    } else if (b0 < 248) {
        value = b0 & 7;
        max_continuations = 3;
    } else {
        value = '.';
        max_continuations = 0;
    }

    // The terminator is never a continuation byte, so this stops at the end of the text.
    int used = 1;
    // The count is only an upper limit. After 226 followed by "A" the value stays 2, and the next
    // call starts at the "A".
    while (used <= max_continuations && is_continuation(p[used])) {
        value = value * 64 + (p[used] & 63);
        used++;
    }
    if (code_point) *code_point = value;
    return text + used;
}

namespace {

// Output into a Buffer: bounded, single characters through append_char, texts through append.
struct BufferSink {
    Buffer &out;
    void put_char(char c) { out.append_char(c); }
    void put_text(const char *s) { out.append(s); }
};

// Offers the same two methods as BufferSink, which is all the templates below ask of a sink.
struct StringSink {
    std::string &out;
    void put_char(char c) { out.push_back(c); }
    void put_text(const char *s) { out.append(s); }
};

template <class Sink>
void write_code_point(int code_point, Sink &sink) {
    if (code_point >= 32 && code_point <= 126) {
        sink.put_char(char(code_point));
    } else if (code_point < 32) {
        // Stray continuation bytes arrive here too, reduced to their low six bits: byte 147
        // becomes 19 and prints as a double quote.
        switch (code_point) {
        case 9:
        case 10:
        case 13: sink.put_char(char(code_point)); break;
        case 17: sink.put_char('-'); break;
        case 18:
        case 19: sink.put_char('"'); break;
        case 20:
        case 21: sink.put_char('\''); break;
        default: sink.put_char('.'); break;
        }
    } else if (const char *text = utf8_ascii_replacement(code_point)) {
        sink.put_text(text);
    } else {
        // Four bytes decode to at most 2097151, so the longest text, "[2097151]", fits with its
        // terminator.
        char number[16];
        std::snprintf(number, sizeof number, "[%d]", code_point);
        sink.put_text(number);
    }
}

template <class Sink>
void print_glyphs(const char *bytes, Sink &sink) {
    int code_point = 0;
    // The pointer is tested before the value, since code_point is not updated at the end of the
    // text. A sequence that decodes to zero, such as 192 128, ends the output as well.
    for (const char *p = bytes; (p = utf8_extract_glyph(p, &code_point)) && code_point != 0;) {
        write_code_point(code_point, sink);
    }
}

}  // namespace

// Appends to what out already holds; null bytes add nothing.
void utf8_ascii_print(const char *bytes, Buffer &out) {
    BufferSink sink{out};
    print_glyphs(bytes, sink);
}

void utf8_ascii_print(const char *bytes, std::string &out) {
    StringSink sink{out};
    print_glyphs(bytes, sink);
}
