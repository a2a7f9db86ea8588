/*
 * Checks how framework strings are rewritten as plain ASCII. The same input goes down three
 * routes, which must agree: printing into a Buffer, printing into a wxString, and
 * wx_unicode_destroy, which returns its result. Both printing forms append to what the target
 * holds, and of the three the Buffer alone cuts long text.
 */
#include "gfx/wx_ascii.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// A framework string carrying raw bytes, as start-up builds one from a command-line argument.
wxString bytes(const std::string &s) { return wxString::From8BitData(s.data(), s.size()); }

}  // namespace

TEST(WxAscii, ReadsTheStoredBytes) {
    struct Case {
        const char *bytes;
        const char *ascii;
    } cases[] = {
        {"caf\xc3\xa9", "cafe"},
        {"\xe2\x80\x93" "b", "-b"},           // an en dash typed before b
        {"Gr\xc3\xb6\xc3\x9f" "e", "Groesse"},
        {"\xe9t", "\tt"},                      // invalid UTF-8 decodes by the same rules
        {"\xa9", ")"},
        {"x\xc0\x80y", "x"},
        {"\xe4\xb8\xad", "[20013]"},
        {"", ""},
    };
    // 0xE9 before t keeps its low four bits, giving 9, a tab; the pair C0 80 decodes to character
    // zero, which ends the text before y.
    for (const Case &c : cases) {
        Buffer b;
        b.append(">");
        wx_utf8_buffer_print(bytes(c.bytes), b);
        EXPECT_EQ(std::string(b.text), std::string(">") + c.ascii);

        wxString out("pre:");
        wx_utf8_buffer_print(bytes(c.bytes), out);
        EXPECT_EQ(std::string(out.ToAscii()), std::string("pre:") + c.ascii);

        EXPECT_EQ(std::string(wx_unicode_destroy(bytes(c.bytes)).ToAscii()), c.ascii);
    }
}

TEST(WxAscii, WideCharactersAreReadAsUtf8) {
    wxString wide = wxString::FromUTF8("\xe4\xb8\xad-\xe2\x82\xac");
    Buffer b;
    wx_utf8_buffer_print(wide, b);
    EXPECT_STREQ(b.text, "[20013]-EU");
}

TEST(WxAscii, BufferIsBoundedStringIsNot) {
    std::string in;
    for (int i = 0; i < 6500; i++) in += "\xc3\xbc";  // u-umlaut, two letters each
    Buffer b;
    wx_utf8_buffer_print(bytes(in), b);
    EXPECT_EQ(std::string(b.text).size(), 5999u);
    // The stored length is one more than the 5999 characters of text.
    EXPECT_EQ(b.length, 6000);
    EXPECT_EQ(std::string(b.text, 6), "ueueue");

    wxString out;
    wx_utf8_buffer_print(bytes(in), out);
    EXPECT_EQ(out.length(), 13000u);
    EXPECT_EQ(wx_unicode_destroy(bytes(in)).length(), 13000u);
}
