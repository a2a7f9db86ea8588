/*
 * Checks a lenient UTF-8 decoder and the rewriting of text to ASCII, which can write to a growing
 * std::string or to a bounded Buffer. Tables of literal bytes pin down what malformed input
 * decodes to and how whole texts come out. The replacement tests start from code points instead:
 * utf8_of turns a number into bytes and ascii_of turns those into ASCII, so the table is reached
 * through the printing path. The last tests fill the output to see where a Buffer stops and that a
 * string goes on. The tests share no state and can run in any order.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// UTF-8 encoding of a code point, in the longest form the decoder accepts (up to 21 bits).
std::string utf8_of(int cp) {
    std::string s;
    // Each limit is the first value that no longer fits: one byte carries 7 bits, two carry 11 and
    // three carry 16. Testing from the smallest up picks the shortest form, so overlong forms have
    // to be spelled out as literal bytes in the tables.
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        // For 233 the lead byte is 0xC0 | 3 = 0xC3 and the second is 0x80 | 41 = 0xA9.
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
        // 20013 splits into 4, 56 and 45, which gives 0xE4 0xB8 0xAD.
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 63));
        s += char(0x80 | (cp & 63));
    } else {
        // 65536 splits into 0, 16, 0 and 0, which gives 0xF0 0x90 0x80 0x80. It is the only row of
        // the replacement table test that takes this branch.
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 63));
        s += char(0x80 | ((cp >> 6) & 63));
        s += char(0x80 | (cp & 63));
    }
    return s;
}

// The text is passed zero-terminated, so bytes after an embedded zero are not seen. The printer
// appends to its output, hence the fresh string for each call.
std::string ascii_of(const std::string &bytes) {
    std::string out;
    utf8_ascii_print(bytes.c_str(), out);
    return out;
}

}  // namespace

TEST(Utf8Glyph, DecodesLeniently) {
    struct Case {
        const char *bytes;
        int code_point;  // expected value
        int advance;     // bytes consumed, 0 for the end of the text
    } cases[] = {
        {"", 0, 0},
        {"A", 65, 1},
        {"\x7f", 127, 1},
        {"\xa9", 41, 1},                    // a stray continuation byte stands for its low six bits
        {"\x80", 0, 1},
        {"\xbf\xbf", 63, 1},
        {"\xc3\xa9", 233, 2},
        {"\xc3" "A", 3, 1},                 // cut short: the value read so far
        {"\xc3", 3, 1},
        {"\xc1\x81", 65, 2},                // overlong forms are accepted
        {"\xc0\x80", 0, 2},
        {"\xdf\xbf", 2047, 2},
        {"\xe4\xb8\xad", 20013, 3},
        {"\xe9t", 9, 1},
        {"\xe2\x82x", 130, 2},
        {"\xe2\x82\xac\xac", 8364, 3},      // a fourth continuation byte is not taken
        {"\xed\xa0\x80", 55296, 3},         // surrogates are not checked
        {"\xf0\x9f\x98\x80", 128512, 4},
        {"\xf4\x8f\xbf\xbf", 1114111, 4},
        {"\xf7\xbf\xbf\xbf", 2097151, 4},
        {"\xf0\x9f", 31, 2},
        {"\xf0\x9f\x98", 2008, 3},
        {"\xf8\x80", 46, 1},                // 248 to 255 read as a full stop
        {"\xfe", 46, 1},
        {"\xff", 46, 1},
    };
    for (const Case &c : cases) {
        // No row expects -7, so finding it afterwards proves that the decoder did not write the
        // code point.
        int cp = -7;
        const char *next = utf8_extract_glyph(c.bytes, &cp);
        // PrintToString escapes unprintable bytes, which keeps the failure message readable for
        // malformed input.
        std::string shown = testing::PrintToString(std::string(c.bytes));
        // The end of the text is told by the null return and not by a code point of 0: "\x80" and
        // "\xc0\x80" both decode to 0 but still move on by 1 and 2 bytes.
        if (c.advance == 0) {
            EXPECT_EQ(next, nullptr) << shown;
            EXPECT_EQ(cp, -7) << shown;  // the code point is not written at the end
        } else {
            // A sequence cut short consumes only the bytes that belong to it. "\xe2\x82x" gives 2
            // * 64 + 2 = 130 and stops at the x, which is left for the next call.
            EXPECT_EQ(next, c.bytes + c.advance) << shown;
            EXPECT_EQ(cp, c.code_point) << shown;
        }
    }
    // A null text behaves like the end of a text: null comes back and the code point stays
    // unwritten.
    int cp = -7;
    EXPECT_EQ(utf8_extract_glyph(nullptr, &cp), nullptr);
    EXPECT_EQ(cp, -7);
}

TEST(Utf8Ascii, RewritesText) {
    struct Case {
        const char *bytes;
        const char *ascii;
    } cases[] = {
        {"caf\xc3\xa9", "cafe"},
        {"Gr\xc3\xb6\xc3\x9f" "e", "Groesse"},
        {"\xe2\x82\xac" "5", "EU5"},
        {"na\xc3\xafve", "naive"},
        {"\xe4\xb8\xad", "[20013]"},
        {"\xf0\x9f\x98\x80!", "[128512]!"},
        {"\xa9", ")"},                             // Latin-1 copyright sign, not UTF-8
        {"\xe9t", "\tt"},                          // Latin-1 e-acute before a t
        {"\xff", "."},
        {"a\xc0\x80" "b", "a"},                   // a glyph of 0 ends the text
        {"a\x80" "b", "a"},
        {"\xe2\x80\x93" "b", "-b"},                // en dash b
        {"\xe2\x80\x9chi\xe2\x80\x9d", "\"hi\""},
        {"it\xe2\x80\x99s", "it's"},
        {"\x11", "-"},
        {"\x12\x13", "\"\""},
        {"\x14\x15", "''"},
        {"\x07", "."},
        {"\x01\x1b\x1f", "..."},
        {"\t\n\r", "\t\n\r"},
        {" ~", " ~"},
        {"\x7f", "[127]"},
        {"\xc2\x80", "EU"},
        {"\xc2\xa0", " "},
        {"\xe2\x84\xa2", "TM"},
        {"\xe2\x84\xa3", "[8483]"},
        {"\xc3" "A", ".A"},                        // code point 3, then the A
        {"\xfe\xff" "z", "..z"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ascii_of(c.bytes), c.ascii) << testing::PrintToString(std::string(c.bytes));
        // The same bytes go through the Buffer overload, so the two outputs cannot drift apart.
        // Its length must count the characters without the terminator, 7 for "[20013]".
        Buffer b;
        utf8_ascii_print(c.bytes, b);
        EXPECT_EQ(std::string(b.text), c.ascii);
        EXPECT_EQ(b.length, int(std::string(c.ascii).size()));
    }
}

TEST(Utf8Ascii, ReplacementTable) {
    struct Case {
        int code_point;
        const char *ascii;
    } cases[] = {
        {128, "EU"},   {129, " "},    {130, ","},     {131, "f"},     {132, ",,"},   {133, "..."},
        {134, "."},    {136, "^"},    {137, "%."},    {138, "S"},     {139, "<"},    {140, "OE"},
        {142, "Z"},    {145, "'"},    {147, "\""},    {149, "*"},     {150, "-"},    {152, "~"},
        {153, "TM"},   {155, ">"},    {156, "oe"},    {158, "z"},     {159, "Y"},    {160, " "},
        {161, "i"},    {162, "c"},    {163, "L"},     {164, "$"},     {165, "YEN"},  {166, "|"},
        {169, "(C)"},  {170, "a"},    {171, "<<"},    {172, "!"},     {173, " "},    {174, "(R)"},
        {177, "+-"},   {178, "^2"},   {179, "^3"},    {181, "u"},     {185, "^1"},   {187, ">>"},
        {188, "1/4"},  {189, "1/2"},  {190, "3/4"},   {191, "?"},     {192, "A"},    {195, "A"},
        {196, "Ae"},   {197, "A"},    {198, "AE"},    {199, "C"},     {203, "E"},    {207, "I"},
        {208, "D"},    {209, "N"},    {214, "Oe"},    {215, "x"},     {216, "O"},    {220, "Ue"},
        {221, "Y"},    {222, "P"},    {223, "ss"},    {227, "a"},     {228, "ae"},   {230, "ae"},
        {231, "c"},    {233, "e"},    {239, "i"},     {240, "o"},     {241, "n"},    {246, "oe"},
        {247, "/"},    {248, "o"},    {251, "u"},     {252, "ue"},    {254, "p"},    {255, "y"},
        {306, "IJ"},   {307, "ij"},   {329, "n"},     {338, "OE"},    {339, "oe"},   {383, "f"},
        {402, "f"},    {405, "hj"},   {411, "la"},    {415, "O-"},    {439, "3"},    {442, "3"},
        {443, "2"},    {445, "5"},    {446, "ts"},    {447, "v"},     {448, "|"},    {449, "||"},
        {451, "!"},    {452, "DZ"},   {453, "Dz"},    {454, "dz"},    {455, "LJ"},   {456, "Lj"},
        {457, "lj"},   {458, "NJ"},   {459, "Nj"},    {460, "nj"},    {497, "DZ"},   {502, "Hu"},
        {510, "O/"},   {511, "o/"},   {546, "8"},     {568, "db"},    {569, "qp"},   {575, "s"},
        {696, "y"},    {697, "'"},    {698, "\""},    {700, "'"},     {702, ")"},    {703, "("},
        {708, "^"},    {711, "^"},    {716, "."},     {717, "_"},     {720, ":"},    {726, "+"},
        {735, "x"},    {749, "="},    {776, ".."},    {806, ","},     {809, ","},    {842, "~"},
        {844, "~"},    {847, " "},    {858, "(inf)"}, {863, "_"},     {885, ","},    {894, ";"},
        {900, "'"},    {1232, "A"},   {1236, "AE"},   {1237, "ae"},   {1254, "O"},   {1255, "o"},
        {8208, "-"},   {8213, "-"},   {8214, "||"},   {8215, "="},    {8218, ","},   {8220, "\""},
        {8223, "\""},  {8225, "."},   {8229, ".."},   {8230, "..."},  {8240, "%."},  {8249, "<"},
        {8250, ">"},   {8252, "!!"},  {8253, "?"},    {8254, "-"},    {8257, "/"},   {8260, "/"},
        {8263, "??"},  {8264, "?!"},  {8265, "!?"},   {8270, "*"},    {8271, ";"},   {8274, "%"},
        {8275, "~"},   {8278, "\""},  {8282, ":"},    {8356, "L"},    {8364, "EU"},  {8482, "TM"},
        // Not in the table: the number in brackets.
        {127, "[127]"},   {426, "[426]"},   {450, "[450]"},   {576, "[576]"},   {8201, "[8201]"},
        {8227, "[8227]"}, {8241, "[8241]"}, {8255, "[8255]"}, {8363, "[8363]"}, {8483, "[8483]"},
        {65533, "[65533]"}, {65536, "[65536]"},
    };
    for (const Case &c : cases) {
        // The number takes the full way through bytes: 246 becomes 0xC3 0xB6 and must come back as
        // "oe". Going through utf8_of keeps the rows readable as plain code points and covers each
        // encoded length from one to four bytes.
        EXPECT_EQ(ascii_of(utf8_of(c.code_point)), c.ascii) << "code point " << c.code_point;
    }
}

TEST(Utf8Ascii, TableHoldsExactly643PrintableReplacements) {
    int count = 0;
    // Sweeps all code points up to 0x10FFFF, so a stray entry far above the last expected one,
    // 8482, is noticed too.
    for (int cp = 0; cp < 0x110000; cp++) {
        const char *text = utf8_ascii_replacement(cp);
        if (!text) continue;
        count++;
        EXPECT_GE(cp, 128);
        EXPECT_LE(cp, 8482);
        // An empty replacement would pass the character loop below without a single check, so it
        // is ruled out first.
        ASSERT_NE(text[0], 0) << cp;
        for (const char *p = text; *p; p++) {
            EXPECT_TRUE(*p >= 32 && *p <= 126) << cp;
        }
        // Ties the lookup to the printer: what the table returns for a code point must be what its
        // encoded form prints.
        EXPECT_EQ(ascii_of(utf8_of(cp)), text) << cp;
    }
    // The checks above accept a missing entry, since a null is skipped. Only the exact count
    // catches that, so it has to change whenever the table gains or loses an entry.
    EXPECT_EQ(count, 643);
    EXPECT_EQ(utf8_ascii_replacement(-1), nullptr);
}

TEST(Utf8Ascii, BufferOutputIsBoundedAndNotCleared) {
    {
        Buffer b;
        b.append("x:");
        utf8_ascii_print("caf\xc3\xa9", b);
        // A null text adds nothing and leaves the earlier content in place, so the next call goes
        // on right after "cafe".
        utf8_ascii_print(nullptr, b);
        utf8_ascii_print("!", b);
        EXPECT_STREQ(b.text, "x:cafe!");
    }
    const std::string full(5999, 'f');
    // The inputs cover a plain letter, a two-letter replacement, a bracketed number and a mapped
    // control character. With 5999 characters already held, none of them may alter the text.
    for (const char *more : {"a", "\xc3\xb6", "\xe4\xb8\xad", "\x11"}) {
        Buffer b;
        b.append(full.c_str());
        utf8_ascii_print(more, b);
        EXPECT_EQ(std::string(b.text), full) << more;
        // Only a lower bound, because the length depends on how the text was added: it can reach
        // 6000 as a mark of loss, or stay at 5999 as the single-character case below shows.
        EXPECT_GE(b.length, 5999);
    }
    {
        // "oe" into a Buffer with room for one more character: the text is cut and the loss marked.
        Buffer b;
        // 5998 characters plus "oe" would make 6000. The o becomes the 5999th, the e is dropped,
        // and the length of 6000 is then one more than the text really holds.
        b.append(std::string(5998, 'f').c_str());
        utf8_ascii_print("\xc3\xb6", b);
        EXPECT_EQ(std::string(b.text), std::string(5998, 'f') + "o");
        EXPECT_EQ(b.length, 6000);
    }
    {
        // Single characters stop quietly at 5999.
        Buffer b;
        utf8_ascii_print(std::string(7000, 'q').c_str(), b);
        EXPECT_EQ(std::string(b.text), std::string(5999, 'q'));
        EXPECT_EQ(b.length, 5999);
    }
}

TEST(Utf8Ascii, StringOutputGrows) {
    std::string in;
    // 14000 bytes of input become 7000 characters, more than the 5999 a Buffer keeps, and they
    // must follow the existing "pre:" without loss.
    for (int i = 0; i < 7000; i++) in += "\xc3\xa9";
    std::string out = "pre:";
    utf8_ascii_print(in.c_str(), out);
    EXPECT_EQ(out, "pre:" + std::string(7000, 'e'));
}
