// Framework-string wrappers around the UTF-8 to ASCII rewriting.
#include "gfx/wx_ascii.h"

#include "util/ascii.h"

#include <string>

// The bytes the string carries: one per character for strings of characters up to 255, else UTF-8.
static std::string stored_bytes(const wxString &input) {
    for (wxString::const_iterator it = input.begin(); it != input.end(); ++it) {
        if ((*it).GetValue() > 255) {
            wxScopedCharBuffer utf8 = input.utf8_str();
            return std::string(utf8.data(), utf8.length());
        }
    }
    wxScopedCharBuffer bytes = input.To8BitData();
    return std::string(bytes.data(), bytes.length());
}

void wx_utf8_buffer_print(const wxString &input, Buffer &output) {
    if (input.empty()) return;
    utf8_ascii_print(stored_bytes(input).c_str(), output);
}

void wx_utf8_buffer_print(const wxString &input, wxString &output) {
    if (input.empty()) return;
    std::string ascii;
    utf8_ascii_print(stored_bytes(input).c_str(), ascii);
    output += wxString::FromAscii(ascii.c_str());
}

wxString wx_unicode_destroy(const wxString &input) {
    wxString output;
    wx_utf8_buffer_print(input, output);
    return output;
}
