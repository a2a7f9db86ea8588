// UTF-8 text reduced to plain 7-bit ASCII, for logging and comparing text that came from outside
// (command-line arguments above all): accents are dropped (e-acute becomes e), umlauts become two
// letters (o-umlaut becomes oe), typographic quotes and dashes become plain ones, and a code point
// without a replacement is written as its decimal number in brackets ("[20013]").
//
// Decoding is lenient and never reads past the terminator: a continuation byte where a glyph should
// start stands for its low six bits, a sequence cut short gives the value read so far, overlong forms
// are accepted, and the bytes 248 to 255 read as a full stop. Decoding stops at the terminator or at a
// glyph that decodes to 0.
//
// The framework-string forms (wx_utf8_buffer_print, wx_unicode_destroy) live in gfx/wx_ascii.h; this
// part has no framework dependency.
#ifndef VELDRITH_UTIL_ASCII_H
#define VELDRITH_UTIL_ASCII_H

#include "base/buffer.h"

#include <string>

// Decodes the glyph at text into *code_point and returns the position after it; returns null at the
// terminator (or for a null text), leaving *code_point alone.
const char *utf8_extract_glyph(const char *text, int *code_point);

// The replacement text of a code point of 128 or more, or null when the table has none.
const char *utf8_ascii_replacement(int code_point);

// Appends the ASCII form of the UTF-8 bytes to out. Into a Buffer, output stops at its 5999
// characters without a report; into a std::string, it grows as needed. Neither clears out first;
// a null text appends nothing.
void utf8_ascii_print(const char *bytes, Buffer &out);
void utf8_ascii_print(const char *bytes, std::string &out);

#endif
