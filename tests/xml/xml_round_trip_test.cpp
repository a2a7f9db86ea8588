// What the writer writes, the reader reads back: a document written to a real file is read from it.
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

// The 95 characters from space to tilde in one string, so that "&", "<" and ">" are tested next to
// characters that need no escaping.
std::string printable_ascii() {
    std::string s;
    for (int c = 32; c <= 126; c++) s.push_back((char)c);
    return s;
}

// The same n and seed give the same bytes, because the C++ standard fixes the sequence of
// std::mt19937. The nested-document test relies on this to rebuild the expected bytes when
// reading.
std::vector<unsigned char> random_bytes(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> bytes(n);
    for (auto &b : bytes) b = (unsigned char)(gen() & 0xff);
    return bytes;
}

// Opens path for reading and passes the header line, as the settings loader does.
FILE *open_after_header(const std::string &path, std::string *header) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    char line[1000] = "";
    if (fgets(line, sizeof line, f)) {
        // strcspn returns the full length when there is no newline, so the zero then lands on the
        // existing terminator.
        line[strcspn(line, "\n")] = 0;
        *header = line;
    }
    // The stream stands just past the header line, where the reader is to start; the caller closes
    // it.
    return f;
}

}  // namespace

TEST(XmlRoundTrip, NestedDocumentWithEscapedTextIntegersAndCdata) {
    // Texts that are easily lost or misread: an empty one, outer blanks, text that already looks
    // escaped ("&lt;" must come back as four characters, not as "<"), and CDATA marks used as
    // plain text.
    const std::vector<std::string> texts = {"",        "plain", printable_ascii(), "&lt;",   "a&b<c>d",
                                            "  lead",  "trail  ", "&amp;&amp;", "]]>", "<![CDATA[x]]>"};
    // The writer puts 32 bytes on a line of CDATA, so 31, 32 and 33 lie on both sides of a line
    // break.
    const int blob_sizes[] = {0, 1, 31, 32, 33};
    // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
    // minus is applied.
    const int numbers[] = {0, 1, -1, 2147483647, -2147483647 - 1};

    TempDir dir;
    const std::string path = dir.file("doc.xml");
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        xirr_xml_file_writer w(f);
        ASSERT_GT(w.print_standard_header(), 0);
        w.start_tag("doc", 1);
        for (const std::string &t : texts) {
            w.start_tag("text", 0);
            w.write_string(t.c_str());
            w.end_tag("text", 0);
        }
        w.start_tag("nested", 1);
        w.start_tag("inner", 1);
        w.start_tag("leaf", 0);
        w.write_string("deep");
        // A null name closes the innermost open element, here leaf; the next call closes inner.
        w.end_tag(nullptr, 0);
        w.end_tag(nullptr, 1);
        w.start_tag("skipped", 1);
        w.start_tag("x", 0);
        w.write_string("<not read>");
        w.end_tag(nullptr, 0);
        w.end_tag(nullptr, 1);
        w.end_tag(nullptr, 1);
        for (int n : numbers) {
            w.start_tag("number", 0);
            w.write_string(std::to_string(n).c_str());
            w.end_tag(nullptr, 0);
        }
        for (int size : blob_sizes) {
            // The size is also the seed, so the reading half can rebuild these bytes from
            // blob_sizes alone.
            std::vector<unsigned char> bytes = random_bytes(size, size);
            w.start_tag("blob", 1);
            w.write_cdata(bytes.data(), size);
            w.end_tag(nullptr, 1);
        }
        w.start_tag("odd&name<>", 0);
        w.write_string("x");
        w.end_tag(nullptr, 0);
        w.end_tag(nullptr, 1);
        w.print_blank_line();
        EXPECT_EQ(w.depth, 0);
        // Closing flushes the buffered text; the reader opens the same path below and would
        // otherwise miss what is still in the buffer.
        fclose(f);
    }

    LogCapture log;
    std::string header;
    FILE *f = open_after_header(path, &header);
    ASSERT_NE(f, nullptr);
    xirr_xml_file_reader r(f);
    EXPECT_EQ(r.check_xml_header_string(header.c_str()), 1);

    char name[1000];
    ASSERT_EQ(r.read_tag(name, sizeof name), 1);
    EXPECT_STREQ(name, "doc");
    size_t text_index = 0, number_index = 0, blob_index = 0;
    bool saw_leaf = false, saw_odd = false;
    // read_data, read_cdata and skip_data consume the closing tag of their element, so the loop is
    // expected to end at </doc>. The counts checked after it show that it did not end early.
    while (r.read_tag(name, sizeof name) == 1) {
        if (!strcmp(name, "text")) {
            // Filled beforehand, so the empty first text passes only if read_data really stores an
            // empty string.
            char value[1000] = "unset";
            ASSERT_LT(text_index, texts.size());
            EXPECT_EQ(r.read_data(value, sizeof value), 1);
            EXPECT_EQ(value, texts[text_index]) << text_index;
            text_index++;
        } else if (!strcmp(name, "nested")) {
            ASSERT_EQ(r.read_tag(name, sizeof name), 1);
            EXPECT_STREQ(name, "inner");
            ASSERT_EQ(r.read_tag(name, sizeof name), 1);
            EXPECT_STREQ(name, "leaf");
            char value[100];
            EXPECT_EQ(r.read_data(value, sizeof value), 1);
            EXPECT_STREQ(value, "deep");
            saw_leaf = true;
            EXPECT_EQ(r.read_tag(name, sizeof name), 0);  // </inner>
            ASSERT_EQ(r.read_tag(name, sizeof name), 1);
            EXPECT_STREQ(name, "skipped");
            // Passes over the x child and its text as well as </skipped>, which leaves </nested>
            // as the next tag.
            r.skip_data();
            EXPECT_EQ(r.read_tag(name, sizeof name), 0);  // </nested>
        } else if (!strcmp(name, "number")) {
            // A value that is not in numbers, so a read that stores nothing is noticed.
            int value = 12345;
            ASSERT_LT(number_index, std::size(numbers));
            EXPECT_EQ(r.read_data(&value), 1);
            EXPECT_EQ(value, numbers[number_index]);
            number_index++;
        } else if (!strcmp(name, "blob")) {
            ASSERT_LT(blob_index, std::size(blob_sizes));
            int size = blob_sizes[blob_index];
            // The 16 spare bytes let decoding run on to "]]>", so no warning reaches the log, and
            // they give size 0 a real buffer.
            std::vector<unsigned char> dest(size + 16, 0xee);
            EXPECT_EQ(r.read_cdata(dest.data(), (int)dest.size()), size);
            std::vector<unsigned char> expected = random_bytes(size, size);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dest.begin())) << size;
            blob_index++;
        } else if (!strcmp(name, "odd&name<>")) {
            char value[10];
            EXPECT_EQ(r.read_data(value, sizeof value), 1);
            saw_odd = true;
        } else {
            ADD_FAILURE() << "unexpected tag " << name;
            r.skip_data();
        }
    }
    EXPECT_EQ(text_index, texts.size());
    EXPECT_EQ(number_index, std::size(numbers));
    EXPECT_EQ(blob_index, std::size(blob_sizes));
    EXPECT_TRUE(saw_leaf);
    EXPECT_TRUE(saw_odd);
    // The stack is empty once </doc> is read, and a further read_tag at the end of the file
    // returns 0 again.
    EXPECT_EQ(r.tag_stack, nullptr);
    EXPECT_EQ(r.read_tag(name, sizeof name), 0);
    EXPECT_EQ(log.text(), "");
    fclose(f);
}

// A dest of exactly the data's size stops decoding before "]]>", so skip_data meets its ">" first;
// the bytes and the next element are still read correctly.
TEST(XmlRoundTrip, CdataIntoDestsOfExactAndLargerSize) {
    // Sizes around one and two full 32-byte lines, plus 9 for a single short line.
    const int sizes[] = {9, 31, 32, 33, 64, 65};
    for (int size : sizes) {
        for (int extra : {0, 1, 40}) {
            SCOPED_TRACE("size " + std::to_string(size) + " extra " + std::to_string(extra));
            TempDir dir;
            const std::string path = dir.file("blob.xml");
            std::vector<unsigned char> bytes = random_bytes(size, 1000 + size);
            {
                FILE *f = fopen(path.c_str(), "w");
                ASSERT_NE(f, nullptr);
                xirr_xml_file_writer w(f);
                w.start_tag("blob", 1);
                w.write_cdata(bytes.data(), size);
                w.end_tag(nullptr, 1);
                w.start_tag("after", 0);
                w.write_string("ok");
                w.end_tag(nullptr, 0);
                fclose(f);
            }
            LogCapture log;
            FILE *f = fopen(path.c_str(), "r");
            ASSERT_NE(f, nullptr);
            {
                xirr_xml_file_reader r(f);
                char name[100];
                ASSERT_EQ(r.read_tag(name, sizeof name), 1);
                std::vector<unsigned char> dest(size + extra, 0);
                EXPECT_EQ(r.read_cdata(dest.data(), (int)dest.size()), size);
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dest.begin()));
                // The closing tag is consumed even when decoding stopped at the last data byte, so
                // "after" is read as a sibling and not as a child.
                EXPECT_EQ(r.tag_stack, nullptr);
                ASSERT_EQ(r.read_tag(name, sizeof name), 1);
                EXPECT_STREQ(name, "after");
                char value[10];
                EXPECT_EQ(r.read_data(value, sizeof value), 1);
                EXPECT_STREQ(value, "ok");
                EXPECT_EQ(r.tag_stack, nullptr);
            }
            fclose(f);
            EXPECT_EQ(log.text(),
                      extra == 0 ? "Warning in xirr_xml_reader::skip_chunk(), got closing bracket?\n" : "");
        }
    }
}
