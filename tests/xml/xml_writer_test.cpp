/*
 * Checks byte for byte what xirr_xml_file_writer prints, what it logs on misuse, and how it tracks
 * open elements through depth and tag_stack. Most cases are rows of one table: a row holds a
 * function that makes the writer calls, and a shared loop runs it on a new stream and compares
 * text, log and depth with the row. The remaining tests cover a whole settings document, a null or
 * unwritable stream, and a writer destroyed with elements still open. Together the expected
 * strings fix the output format, so a change in spacing or line breaks shows up here.
 */
#include "xml/xml_writer.h"

#include "test_support.h"
#include "xml_test_files.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing_support::LogCapture;

namespace {

struct WriterCase {
    const char *name;
    // A std::function, because some rows capture the byte vectors and long_name by reference.
    // Those locals outlive the loop that runs the rows.
    std::function<void(xirr_xml_writer &)> calls;
    std::string output;
    std::vector<std::string> notices;  // lines expected in the debug log, in order; empty: none
    // The number of elements the calls leave open; a row need not close what it opens.
    int depth_after;
};

// Byte i is i * 37 + 11 modulo 256: 11, 48, 85 and so on, wrapping at i = 7 (270 becomes 14). As
// 37 is odd, no value repeats within 256 bytes, so a lost or swapped byte changes the expected
// hex.
std::vector<unsigned char> byte_run(int n) {
    std::vector<unsigned char> bytes(n);
    for (int i = 0; i < n; i++) bytes[i] = (unsigned char)(i * 37 + 11);
    return bytes;
}

// Covers bytes from up to but not including to, high digit first and in lower case: 0xAB gives
// "ab". The expected text is thus built without the writer's own conversion.
std::string hex_of(const std::vector<unsigned char> &bytes, size_t from, size_t to) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = from; i < to; i++) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

TEST(XmlWriter, CallsProduceExactOutputAndNotices) {
    const std::vector<unsigned char> b32 = byte_run(32), b33 = byte_run(33), b64 = byte_run(64);
    const std::string long_name(1200, 'n');
    const WriterCase cases[] = {
        {"escaped name and text on one line",
         [](xirr_xml_writer &w) {
             w.start_tag("a&b", 0, nullptr);
             w.write_string("1<2");
             w.end_tag(nullptr, 0);
         },
         "<a&amp;b>1&lt;2</a&amp;b>\n", {}, 0},
        {"every escaped character in text",
         [](xirr_xml_writer &w) {
             w.start_tag("t", 0);
             w.write_string("<&>\"' plain");
             w.end_tag("t", 0);
         },
         "<t>&lt;&amp;&gt;\"' plain</t>\n", {}, 0},
        {"attributes are written unescaped after a space",
         [](xirr_xml_writer &w) { w.start_tag("x", 1, "k=\"v<&\""); },
         "<x k=\"v<&\">\n", {}, 1},
        {"closing the wrong name closes the innermost element",
         [](xirr_xml_writer &w) {
             // The name given to end_tag is only compared: the mismatch is logged, and </x> is
             // written from the stack.
             w.start_tag("x", 0);
             w.end_tag("y", 0);
         },
         "<x></x>\n", {"Warning in xirr_xml_writer::end_tag(), tried to close wrong tag.\n"}, 0},
        {"closing with nothing open writes the bogus tag and keeps depth at zero",
         [](xirr_xml_writer &w) {
             // The bogus tag must not take depth below zero, or the indentation of the elements
             // that follow would be wrong.
             w.end_tag(nullptr, 1);
             w.start_tag("a", 1);
             w.start_tag("b", 0);
             w.end_tag(nullptr, 0);
         },
         "</_BOGUS_ENDING_TAG_>\n<a>\n  <b></b>\n", {"Error in xirr_xml_writer::end_tag(), tag stack empty.\n"}, 1},
        {"null tag name writes nothing and opens nothing",
         [](xirr_xml_writer &w) {
             w.start_tag(nullptr, 1);
             // Written without indentation and leaving depth at 1, which shows that the null name
             // before it pushed nothing.
             w.start_tag("a", 0);
         },
         "<a>", {"Error in xirr_xml_writer::write_tag(), NULL tag.\n"}, 1},
        {"null text is reported",
         [](xirr_xml_writer &w) {
             w.start_tag("a", 0);
             w.write_string(nullptr);
             w.end_tag(nullptr, 0);
         },
         "<a></a>\n", {"Error in xirr_xml_writer::write_string(), NULL data.\n"}, 0},
        {"nested elements indent opening and closing tags",
         [](xirr_xml_writer &w) {
             w.start_tag("a", 1);
             w.start_tag("b", 1);
             // With 0 the text and the closing tag stay on the line of the opening tag; with 1 the
             // opening tag ends its line and the closing tag gets its own indentation. Each level
             // indents by two blanks, so c at depth 2 gets four.
             w.start_tag("c", 0);
             w.write_string("v");
             w.end_tag(nullptr, 0);
             w.end_tag(nullptr, 1);
             w.end_tag(nullptr, 1);
         },
         "<a>\n  <b>\n    <c>v</c>\n  </b>\n</a>\n", {}, 0},
        {"isolated tag at depth 1",
         [](xirr_xml_writer &w) {
             w.start_tag("p", 1);
             w.write_isolated_tag("img");
         },
         "<p>\n  <img />\n", {}, 1},
        {"isolated tag with attributes and an escaped name",
         [](xirr_xml_writer &w) { w.write_isolated_tag("i&j", "a=\"1\""); }, "<i&amp;j a=\"1\" />\n", {}, 0},
        {"isolated tag without a name",
         [](xirr_xml_writer &w) { w.write_isolated_tag(nullptr); }, "< />\n",
         {"Error in xirr_xml_writer::write_string(), NULL data.\n"}, 0},
        {"print_indent follows depth",
         [](xirr_xml_writer &w) {
             w.start_tag("a", 1);
             w.start_tag("b", 1);
             w.print_indent();
             w.print_blank_line();
         },
         "<a>\n  <b>\n    \n", {}, 2},
        {"cdata of three bytes",
         [](xirr_xml_writer &w) {
             const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
             w.write_cdata(bytes, 3);
         },
         "<![CDATA[\n00abff\n]]>\n", {}, 0},
        {"cdata of no bytes", [](xirr_xml_writer &w) { w.write_cdata(nullptr, 0); }, "<![CDATA[\n]]>\n", {}, 0},
        {"cdata of a negative length",
         [](xirr_xml_writer &w) {
             const unsigned char bytes[] = {1};
             // A negative length gives the same empty section as zero, and the byte is not
             // printed.
             w.write_cdata(bytes, -5);
         },
         "<![CDATA[\n]]>\n", {}, 0},
        {"cdata of 32 bytes is one full line", [&](xirr_xml_writer &w) { w.write_cdata(b32.data(), 32); },
         "<![CDATA[\n" + hex_of(b32, 0, 32) + "\n]]>\n", {}, 0},
        {"cdata of 33 bytes is two lines", [&](xirr_xml_writer &w) { w.write_cdata(b33.data(), 33); },
         "<![CDATA[\n" + hex_of(b33, 0, 32) + "\n" + hex_of(b33, 32, 33) + "\n]]>\n", {}, 0},
        {"cdata of 64 bytes is two full lines", [&](xirr_xml_writer &w) { w.write_cdata(b64.data(), 64); },
         "<![CDATA[\n" + hex_of(b64, 0, 32) + "\n" + hex_of(b64, 32, 64) + "\n]]>\n", {}, 0},
        {"cdata inside an element is not indented",
         [&](xirr_xml_writer &w) {
             const unsigned char bytes[] = {0x12};
             w.start_tag("d", 1);
             w.write_cdata(bytes, 1);
             w.end_tag(nullptr, 0);
         },
         "<d>\n<![CDATA[\n12\n]]>\n</d>\n", {}, 0},
        {"names are kept to 999 characters",
         [&](xirr_xml_writer &w) {
             // The opening tag is printed in full, all 1200 characters, but the closing tag comes
             // from the name kept on the stack, which holds 999.
             w.start_tag(long_name.c_str(), 0);
             w.end_tag(nullptr, 0);
         },
         "<" + long_name + "></" + std::string(999, 'n') + ">\n", {}, 0},
    };
    for (const WriterCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StreamFile out;
        {
            // The writer lives in an inner block, so anything its destructor prints or logs is
            // part of the comparison below; depth has to be read before that.
            xirr_xml_file_writer writer(out.get());
            c.calls(writer);
            EXPECT_EQ(writer.depth, c.depth_after);
        }
        EXPECT_EQ(out.text(), c.output);
        std::string expected_log;
        for (const std::string &line : c.notices) expected_log += line + "\n";
        EXPECT_EQ(log.text(), expected_log);
    }
}

TEST(XmlWriter, SettingsDocumentLayout) {
    StreamFile out;
    xirr_xml_file_writer w(out.get());
    EXPECT_GT(w.print_standard_header(), 0);
    w.start_tag("launcher_config", 1);
    w.start_tag("launcher_version", 0);
    w.write_string("1.096-ruv-rc3");
    w.end_tag(nullptr, 0);
    w.start_tag("beta_test_enable", 0);
    w.write_string("0");
    w.end_tag(nullptr, 0);
    w.end_tag(nullptr, 1);
    w.print_blank_line();
    EXPECT_EQ(out.text(),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
              "<launcher_config>\n"
              "  <launcher_version>1.096-ruv-rc3</launcher_version>\n"
              "  <beta_test_enable>0</beta_test_enable>\n"
              "</launcher_config>\n"
              "\n");
    EXPECT_EQ(w.depth, 0);
    // Both views of the open elements must agree at the end: depth is back at 0 and the stack
    // holds no entry.
    EXPECT_EQ(w.tag_stack, nullptr);
}

TEST(XmlWriter, NullFileWritesNothingAndHeaderReportsZero) {
    LogCapture log;
    xirr_xml_file_writer w(nullptr);
    EXPECT_TRUE(log.contains("Error in xirr_xml_file_writer::xirr_xml_file_writer(), NULL file handle.\n"));
    // Zero stands for no file, apart from the positive result of a printed header and the negative
    // one of a failed print.
    EXPECT_EQ(w.print_standard_header(), 0);
    // Elements are still counted without a file, so balanced calls bring depth back to 0.
    w.start_tag("a", 1);
    w.end_tag(nullptr, 1);
    EXPECT_EQ(w.depth, 0);
}

TEST(XmlWriter, HeaderReportsPrintFailure) {
    // A stream opened for reading only cannot be printed to.
    FILE *ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    xirr_xml_file_writer w(ro);
    EXPECT_LT(w.print_standard_header(), 0);
    fclose(ro);
}

TEST(XmlWriter, OpenElementsAreFreedWithTheWriter) {
    // Run under the leak checker: the stack entries left open must go with the writer.
    StreamFile out;
    {
        xirr_xml_file_writer w(out.get());
        // Element i is indented by 2 * i blanks; the last one, i = 49, gets the 98 searched for
        // below.
        for (int i = 0; i < 50; i++) w.start_tag("level", 1);
        EXPECT_EQ(w.depth, 50);
    }
    std::string text = out.text();
    // Read after the writer is gone: destroying it frees the open entries but prints no closing
    // tags for them.
    EXPECT_EQ(text.find("</"), std::string::npos);
    EXPECT_NE(text.find(std::string(98, ' ') + "<level>\n"), std::string::npos);
}
