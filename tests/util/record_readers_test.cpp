/*
 * Feeds small files to the readers of lines, tagged fields, number blocks and labelled arrays. For
 * the stream readers three things matter together: the result, the stored text, and where the
 * stream stands afterwards, since the next read depends on it. RecordFile supplies the open file
 * and shows what is left unread, while LogCapture collects the warnings. The FileArray tests go
 * the other way as well, writing an array to disk and reading it back line by line.
 */
#include "util/record_readers.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A real file in a temporary directory holding the given bytes, open for reading.
class RecordFile {
public:
    // Both members are initialised before this body runs, so the directory already exists when the
    // file is written. Binary mode keeps carriage returns and null bytes as given.
    explicit RecordFile(const std::string &content) {
        EXPECT_TRUE(write_file(dir_.file("records.txt"), content));
        f = fopen(dir_.file("records.txt").c_str(), "rb");
        EXPECT_NE(f, nullptr);
    }
    ~RecordFile() {
        // The file is closed here, before the directory member is destroyed after this body.
        if (f) fclose(f);
    }
    // Whatever the readers have left unread.
    std::string rest() {
        std::string s;
        // The character is held in an int so that a byte of value 255 is not taken for EOF.
        // Reading moves the stream to its end, so a second call would return an empty string.
        for (int c; (c = getc(f)) != EOF;) s += (char)c;
        return s;
    }
    FILE *f = nullptr;

private:
    TempDir dir_;
};

static int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches are counted too:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

struct Read {
    int result;
    std::string text;
};

// The result is the number of stored characters plus one, which lets an empty line (1) be told
// from the end of the file (0). A carriage return, a line feed and a null byte each end a line
// alone, so "a\r\nb" reads as "a", an empty line and "b". With size 4, "abcdef" is stored as "abc"
// and the rest of the line is thrown away.
TEST(FgetLine, LineEndsAndOverflow) {
    struct {
        std::string content;
        int size;
        std::vector<Read> reads;  // every call until end of file, the final 0 included
        int overflow_warnings;
    } cases[] = {
        {"abc", 100, {{4, "abc"}, {0, ""}}, 0},
        {"a\r\nb", 100, {{2, "a"}, {1, ""}, {2, "b"}, {0, ""}}, 0},
        {"x\ry\n", 100, {{2, "x"}, {2, "y"}, {0, ""}}, 0},
        {"\n\n", 100, {{1, ""}, {1, ""}, {0, ""}}, 0},
        {std::string("a\0b\n", 4), 100, {{2, "a"}, {2, "b"}, {0, ""}}, 0},
        {"abcdef\nxy\n", 4, {{4, "abc"}, {3, "xy"}, {0, ""}}, 1},
        {"abc\nab\n", 4, {{4, "abc"}, {3, "ab"}, {0, ""}}, 1},  // exactly size - 1 is reported too
        {"abcdef", 4, {{4, "abc"}, {0, ""}}, 1},
        {"", 100, {{0, ""}}, 0},
    };
    for (const auto &c : cases) {
        // A new capture for each row keeps the warning count free of messages from earlier rows.
        LogCapture log;
        RecordFile file(c.content);
        for (size_t i = 0; i < c.reads.size(); i++) {
            char s[100];
            // Filling the array first means the comparison holds only if the reader wrote its own
            // terminator, at the end of the file too.
            memset(s, 'z', sizeof s);
            EXPECT_EQ(fget_line(file.f, s, c.size), c.reads[i].result) << c.content << " read " << i;
            EXPECT_EQ(std::string(s), c.reads[i].text) << c.content << " read " << i;
        }
        EXPECT_EQ(count_of(log.text(), "Warning in fget_line(), string overflow.  String was:\n"),
                  c.overflow_warnings)
            << c.content;
        if (c.overflow_warnings) {
            EXPECT_TRUE(log.contains("String was:\nabc\n")) << log.text();
        }
    }
}

TEST(FgetLine, LongManifestLineIsCutAtTheArraySize) {
    LogCapture log;
    RecordFile file(std::string(1500, 'n') + "\nnext\n");
    char s[1024];
    // The array takes 1023 letters and the terminator. The other 477 are consumed, or the next
    // call would return them instead of "next".
    EXPECT_EQ(fget_line(file.f, s, sizeof s), 1024);
    EXPECT_EQ(std::string(s), std::string(1023, 'n'));
    EXPECT_EQ(fget_line(file.f, s, sizeof s), 5);
    EXPECT_STREQ(s, "next");
    EXPECT_TRUE(log.contains("Warning in fget_line(), string overflow.  String was:\n" + std::string(1023, 'n') + "\n"));
}

TEST(RecordReaders, RefuseNullArgumentsAndSizesWithoutRoom) {
    LogCapture log;
    RecordFile file("abc\n");
    char s[8];
    EXPECT_EQ(fget_line(nullptr, s, 8), 0);
    EXPECT_EQ(fget_line(file.f, nullptr, 8), 0);
    EXPECT_EQ(fget_line(file.f, s, 0), 0);
    EXPECT_EQ(fget_tag(file.f, s, -1), 0);
    EXPECT_EQ(fget_long(file.f, nullptr, 8), 0);
    EXPECT_EQ(fget_pound_string(file.f, s, 0), 0);
    EXPECT_EQ(fget_tilde_string(nullptr, s), 0);
    EXPECT_EQ(fget_semi_string(file.f, nullptr), 0);
    // The cast picks the stream form, as a bare nullptr would fit the text form just as well.
    EXPECT_EQ(file_header_cmp((FILE *)nullptr, ""), 0);
    EXPECT_EQ(file.rest(), "abc\n");  // nothing was read
    EXPECT_TRUE(log.contains("Error in fget_line(), bad arguments.\n"));
    EXPECT_TRUE(log.contains("Error in fget_semi_string(), bad arguments.\n"));
}

// The sized field readers, each call on a fresh file: result, stored text, what is left unread, and
// whether the overflow warning was reported.
TEST(RecordReaders, SizedFieldReaders) {
    // TAG skips to a '#' and reads up to a blank, which it consumes. LONG reads up to a ';' or
    // null byte and takes the line feed behind it too. POUND skips to a '#' and reads to the end
    // of the line, keeping blanks and null bytes. They differ when no '#' turns up: "no tag here"
    // gives 1 with an empty text, "no pound" gives 0.
    enum Reader { TAG, LONG, POUND };
    struct {
        Reader reader;
        std::string content;
        int size;
        int result;
        std::string text;
        std::string rest;
        const char *warning;  // null when none is expected
    } cases[] = {
        {TAG, "junk #name rest", 64, 5, "name", "rest", nullptr},
        {TAG, "#a\tb", 64, 2, "a", "b", nullptr},
        {TAG, "#\nx", 64, 1, "", "x", nullptr},
        {TAG, "no tag here", 64, 1, "", "", nullptr},
        {TAG, "", 64, 0, "", "", nullptr},
        {TAG, "#toolong next", 4, 4, "too", "next", "Warning in fget_tag(), string overflow.  String was:\n"},
        {LONG, "12345;\n678;\n", 64, 6, "12345", "678;\n", nullptr},
        {LONG, "abc", 64, 4, "abc", "", nullptr},
        {LONG, std::string("ab\0\nc", 5), 64, 3, "ab", "c", nullptr},
        {LONG, ";\nx", 64, 1, "", "x", nullptr},
        {LONG, "", 64, 0, "", "", nullptr},
        {LONG, "abcd;\nxy;", 3, 3, "ab", "xy;", "Warning in fget_long(), string overflow.  String was:\n"},
        {POUND, "xx#hello world\r\nnext", 64, 12, "hello world", "\nnext", nullptr},
        {POUND, std::string("#a\0b\nc", 6), 64, 4, std::string("a\0b", 3), "c", nullptr},
        {POUND, "#", 64, 1, "", "", nullptr},
        {POUND, "no pound\n", 64, 0, "", "", nullptr},
        {POUND, "#abcdef\nz", 4, 4, "abc", "z", "Warning in fget_pound_string(), string overflow.  String was:\n"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        RecordFile file(c.content);
        char s[64];
        memset(s, 'z', sizeof s);
        int r = c.reader == TAG ? fget_tag(file.f, s, c.size)
                : c.reader == LONG ? fget_long(file.f, s, c.size)
                                   : fget_pound_string(file.f, s, c.size);
        EXPECT_EQ(r, c.result) << c.content;
        // The length comes from the result and not from a terminator search, because a POUND field
        // may contain null bytes: "a\0b" has the result 4 and so 3 characters. A result of 0 is
        // treated as length 0 to avoid a length of -1.
        EXPECT_EQ(std::string(s, r > 0 ? r - 1 : 0), c.text) << c.content;
        // The terminator belongs right behind the stored text, or in the first slot when the
        // result is 0.
        EXPECT_EQ(s[r > 0 ? r - 1 : 0], 0) << c.content;
        EXPECT_EQ(file.rest(), c.rest) << c.content;
        if (c.warning)
            EXPECT_TRUE(log.contains(std::string(c.warning) + c.text + "\n")) << c.content << log.text();
        else
            EXPECT_EQ(log.text(), "") << c.content;
    }
}

// The two unsized field readers: stored text and what is left unread.
TEST(RecordReaders, TildeAndSemicolonFields) {
    enum Reader { TILDE, SEMI };
    // In "x~~y~Az~ rest" the pairs "~~" and "~A" are kept whole, while the tilde before the blank
    // ends the field and swallows that blank. In "~b~Z" the very first tilde ends the field, so
    // the text is empty and "~Z" stays unread.
    struct {
        Reader reader;
        std::string content;
        std::string text;
        std::string rest;
    } cases[] = {
        // Escape pairs stay as they are; a lone tilde ends the field and takes the next character.
        {TILDE, "x~~y~Az~ rest", "x~~y~Az", "rest"},
        {TILDE, "line\nbreak~\nafter", "line\nbreak", "after"},
        {TILDE, "to the end", "to the end", ""},
        {TILDE, "a~", "a", ""},
        {TILDE, "~", "", ""},
        {TILDE, "~b~Z", "", "~Z"},
        {TILDE, std::string(5000, 'a'), std::string(3990, 'a'), std::string(1010, 'a')},  // stops reading at 3990
        {TILDE, std::string(3989, 'a') + "~Bc", std::string(3989, 'a') + "~B", "c"},    // a pair may pass 3990
        // One character dropped before the field and one after its ';'.
        {SEMI, " abc;\nnext", "abc", "next"},
        {SEMI, " ;\nnext", "", "next"},
        {SEMI, " no semicolon", "no semicolon", ""},
        {SEMI, "", "", ""},
        // A field longer than the array is cut at 3999 and its rest consumed up to the ';'.
        {SEMI, " " + std::string(4100, 'q') + ";\nrest", std::string(3999, 'q'), "rest"},
    };
    for (const auto &c : cases) {
        RecordFile file(c.content);
        // These two readers take no size, so the caller must supply an array of the size constant
        // that belongs to each.
        std::vector<char> s(c.reader == TILDE ? FGET_TILDE_STRING_SIZE : FGET_SEMI_STRING_SIZE, 'z');
        int r = c.reader == TILDE ? fget_tilde_string(file.f, s.data()) : fget_semi_string(file.f, s.data());
        // Even an empty file gives 1 here, so unlike the sized readers these two do not signal the
        // end of the file by a 0. The messages show just 20 characters because some rows hold
        // thousands.
        EXPECT_EQ(r, (int)c.text.size() + 1) << c.content.substr(0, 20);
        EXPECT_EQ(std::string(s.data()), c.text) << c.content.substr(0, 20);
        EXPECT_EQ(file.rest(), c.rest) << c.content.substr(0, 20);
    }
}

// The header has to be a prefix of the text in the same case: "VER" is too short for "VERSION",
// and "version 3" differs in case. An empty header matches any text here, and a null on either
// side gives 0.
TEST(FileHeaderCmp, TextAndStreamForms) {
    struct {
        const char *text;
        const char *header;
        int expected;
    } cases[] = {
        {"VERSION 3", "VERSION", 1}, {"VER", "VERSION", 0},  {"VERSION", "VERSION", 1},
        {"version 3", "VERSION", 0}, {"anything", "", 1},     {"", "", 1},
        {nullptr, "VERSION", 0},     {"VERSION 3", nullptr, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(file_header_cmp(c.text, c.header), c.expected) << (c.text ? c.text : "(null)");
        // A null text has no counterpart on disk, so that row ends with the text form.
        if (!c.text) continue;
        RecordFile file(std::string(c.text) + "\r\nsecond line\n");
        EXPECT_EQ(file_header_cmp(file.f, c.header), c.expected) << c.text;
        char s[64];
        fget_line(file.f, s, sizeof s);  // the empty line of the CR LF pair
        // The stream form takes the whole first line whether or not it matches, even for a null
        // header. What follows is "second line", 11 characters and so a result of 12.
        EXPECT_EQ(fget_line(file.f, s, sizeof s), 12) << "the header line was consumed: " << c.text;
    }

    LogCapture log;
    RecordFile long_line("VERSION" + std::string(3000, '.') + "\nnext");
    // The line is too long and gets cut with a warning, but the header sits at its start and still
    // matches.
    EXPECT_EQ(file_header_cmp(long_line.f, "VERSION"), 1);
    EXPECT_EQ(long_line.rest(), "next");
    EXPECT_TRUE(log.contains("Warning in fget_line(), string overflow.  String was:\nVERSION"));
}

// A block holds twelve numbers from one line. Of fourteen numbers the last two are dropped along
// with the rest of their line, so the next read starts cleanly. A field that is not a number stops
// the block and stays unread, as "x 6" does. Numbers found before the file ends still count,
// although the end is reported.
TEST(FgetBlock, IntegersOfOneLine) {
    struct {
        std::string content;
        int result;
        std::vector<int> values;  // the first values; the rest must be 0
        std::string rest;
        bool eof_reported;
    } cases[] = {
        {"1 2 3\nnext", 3, {1, 2, 3}, "next", false},
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14\nnext", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "next", false},
        {"\nnext", 0, {}, "next", false},
        {"\r\n", 0, {}, "\n", false},
        {"-4 +5 x 6\n", 2, {-4, 5}, "x 6\n", false},   // a field that is no number ends the block
        {"7 8", 2, {7, 8}, "", true},                  // end of file before the line ended
        {"", 0, {}, "", true},
    };
    for (const auto &c : cases) {
        LogCapture log;
        RecordFile file(c.content);
        fblock b;
        // Starting from 77 shows that the call itself sets the unused values to 0.
        for (int &v : b.value) v = 77;
        EXPECT_EQ(fget_block(file.f, b), c.result) << c.content;
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(b.value[i], i < (int)c.values.size() ? c.values[i] : 0) << c.content << " value " << i;
        EXPECT_EQ(file.rest(), c.rest) << c.content;
        EXPECT_EQ(count_of(log.text(), "Error in fget_block(), EOF encountered.\n"), c.eof_reported ? 1 : 0)
            << c.content;
    }
}

TEST(FgetBlock, DoublesOfOneLine) {
    LogCapture log;
    RecordFile file("1.5 -2.25e1 3\n0.125\n");
    dblock b;
    EXPECT_EQ(fget_dblock(file.f, b), 3);
    EXPECT_DOUBLE_EQ(b.value[0], 1.5);
    EXPECT_DOUBLE_EQ(b.value[1], -22.5);
    EXPECT_DOUBLE_EQ(b.value[2], 3.0);
    for (int i = 3; i < 12; i++) EXPECT_EQ(b.value[i], 0.0);
    // The second line has one number, so its result of 1 shows that the count starts anew with
    // each call. The third call finds the end of the file, returns 0 and reports it.
    EXPECT_EQ(fget_dblock(file.f, b), 1);
    EXPECT_DOUBLE_EQ(b.value[0], 0.125);
    EXPECT_EQ(fget_dblock(file.f, b), 0);
    EXPECT_TRUE(log.contains("Error in fget_dblock(), EOF encountered.\n"));
}

// Reads an array written by file_array_write: each line starts with the label and its line number.
template <typename T>
static int read_back(FILE *f, const std::string &label, T *values, int count) {
    int stored = 0;
    char word[64];
    // The width of 63 leaves room for the terminator in the 64-character array. Reading by words
    // also skips the blank line that closes the array.
    while (fscanf(f, "%63s", word) == 1) {
        EXPECT_EQ(std::string(word).compare(0, label.size(), label), 0) << word;
        // What follows the label is the line number: "hp2" passes on "2", with the stream standing
        // just before that line's values. Each stored line adds 1 to the sum.
        stored += file_array_read(f, word + label.size(), values, count);
    }
    return stored;
}

class FileArray : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in the order of
    // their declaration.
    std::string path = dir.file("array.txt");

    FILE *open(const char *mode) {
        FILE *f = fopen(path.c_str(), mode);
        EXPECT_NE(f, nullptr);
        return f;
    }
};

TEST_F(FileArray, IntegersWriteTenPerLineAndReadBack) {
    std::vector<int> values(25);
    // Signs alternate and the largest value is 24000072, well inside the range of int.
    for (int i = 0; i < 25; i++) values[i] = (i % 2 ? -1 : 1) * i * 1000003;
    FILE *f = open("wb");
    EXPECT_EQ(file_array_write(f, "hp", values.data(), 25), 1);
    fclose(f);

    std::string text = read_file(path);
    EXPECT_EQ(text.substr(0, text.find('\n')), "hp0 0 -1000003 2000006 -3000009 4000012 -5000015 6000018 -7000021 "
                                                "8000024 -9000027");
    // Twenty-five values make lines of 10, 10 and 5, and the closing blank line brings the count
    // of line feeds to 4.
    EXPECT_EQ(count_of(text, "\n"), 4);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_NE(text.find("\nhp2 20000060 -21000063 22000066 -23000069 24000072\n\n"), std::string::npos) << text;

    std::vector<int> back(25, 0);
    f = open("rb");
    EXPECT_EQ(read_back(f, "hp", back.data(), 25), 3);
    fclose(f);
    EXPECT_EQ(back, values);
}

TEST_F(FileArray, BytesAreWrittenSignedAndReadBackWhole) {
    std::vector<char> values(256);
    for (int i = 0; i < 256; i++) values[i] = (char)i;
    FILE *f = open("wb");
    EXPECT_EQ(file_array_write(f, "b", values.data(), 256), 1);
    fclose(f);
    EXPECT_NE(read_file(path).find("b12 120 121 122 123 124 125 126 127 -128 -127\n"), std::string::npos);

    std::vector<char> back(256, 0);
    f = open("rb");
    // 256 values at ten to a line need 26 lines, the last one holding six.
    EXPECT_EQ(read_back(f, "b", back.data(), 256), 26);
    fclose(f);
    EXPECT_EQ(back, values);
}

TEST_F(FileArray, EmptyArrayWritesOnlyTheBlankLine) {
    FILE *f = open("wb");
    // With a count of 0 a null array is accepted and the write still succeeds.
    EXPECT_EQ(file_array_write(f, "hp", (const int *)nullptr, 0), 1);
    fclose(f);
    EXPECT_EQ(read_file(path), "\n");
}

TEST_F(FileArray, LineNumbersOutsideTheArrayChangeNothing) {
    struct {
        const char *number;
        int count;
        int result;
    } cases[] = {{"2", 25, 1}, {"3", 25, 0}, {"-1", 25, 0}, {"2", 20, 0}, {"99999999999", 25, 0}, {"x", 25, 1},
                 // Beyond the range of int: refused, not wrapped onto line 0 or 2.
                 {"4294967296", 25, 0}, {"4294967298", 25, 0}, {"-4294967294", 25, 0}};
    for (const auto &c : cases) {
        testing_support::write_file(path, " 5 6 7\nnext\n");
        // The filler -9 appears nowhere in the file, so positions that were not written can be
        // told from those set to 0.
        std::vector<int> values(c.count, -9);
        FILE *f = open("rb");
        EXPECT_EQ(file_array_read(f, c.number, values.data(), c.count), c.result) << c.number;
        char s[16];
        // A refused line must be consumed as well, otherwise its values would be taken for the
        // next label.
        EXPECT_EQ(fget_line(f, s, sizeof s), 5) << "the line was consumed: " << c.number;
        fclose(f);
        // The number is converted for accepted rows alone, because atoi has no defined result for
        // values beyond int.
        long long first = c.result ? atoi(c.number) * 10LL : 0;
        for (int i = 0; i < c.count; i++) {
            // A stored line fills its whole span of ten, the values it lacked as 0.
            int expected = -9;
            if (c.result && i >= first && i < first + 10) expected = i < first + 3 ? 5 + (int)(i - first) : 0;
            EXPECT_EQ(values[i], expected) << c.number << " position " << i;
        }
    }
}

TEST_F(FileArray, AFailedWriteIsReported) {
    LogCapture log;
    // On Linux this device can be opened, but each write to it fails as if the disk were full.
    FILE *f = fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);  // unbuffered, so that the failure shows at the write itself
    int values[3] = {1, 2, 3};
    EXPECT_EQ(file_array_write(f, "hp", values, 3), 0);
    fclose(f);
    EXPECT_TRUE(log.contains("Error in file_array_write(), write failed.\n"));
}
