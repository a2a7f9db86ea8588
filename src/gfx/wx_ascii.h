// The framework-string forms of the UTF-8 to ASCII rewriting (util/ascii.h). Start-up passes every
// command-line argument through wx_utf8_buffer_print before it compares or logs it.
//
// The input's bytes are read as stored: a string made with wxString::From8BitData holds one character
// per byte and gives those bytes back unchanged, which is how raw bytes such as command-line arguments
// must be carried. A string that holds characters above 255 (one built from real Unicode text) is read
// as its UTF-8 encoding instead.
#ifndef VELDRITH_GFX_WX_ASCII_H
#define VELDRITH_GFX_WX_ASCII_H

#include "base/buffer.h"

#include <wx/string.h>

// Appends the ASCII form of input to output; the Buffer form stops at 5999 characters without a
// report. Neither clears its output first; an empty input appends nothing.
void wx_utf8_buffer_print(const wxString &input, Buffer &output);
void wx_utf8_buffer_print(const wxString &input, wxString &output);

// A new string holding the ASCII form of input.
wxString wx_unicode_destroy(const wxString &input);

#endif
