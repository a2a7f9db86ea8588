/*
 * Drives the XML reader over small in-memory documents and checks four things after each script:
 * what the calls returned, what was logged, which tags are still open and which input is unread.
 * Reading a tag pushes an opening tag or pops for a closing one, while reading data or skipping
 * works on the element opened last and normally closes it. The calls therefore depend on their
 * order, and a script has to open an element before it reads its content. Separate tests cover bad
 * arguments, a null file, the header line and the nesting limit.
 */
#include "xml/xml_reader.h"

#include "test_support.h"
#include "xml_test_files.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing_support::LogCapture;

namespace {

// Each helper performs one reader call and describes it, so that a case's whole conversation with
// the reader is one string.
std::string tag(xirr_xml_reader &r, int size = 1000) {
    // One zero byte beyond the size given to the reader keeps the buffer a terminated string even
    // if all size bytes are filled.
    std::vector<char> dest(size + 1, 0);
    int result = r.read_tag(dest.data(), size);
    return "tag " + std::string(dest.data()) + "=" + std::to_string(result) + ";";
}

std::string data(xirr_xml_reader &r, int size = 1000) {
    std::vector<char> dest(size + 1, 0);
    int result = r.read_data(dest.data(), size);
    return "data " + std::string(dest.data()) + "=" + std::to_string(result) + ";";
}

std::string number(xirr_xml_reader &r, int initial = 77) {
    // The starting value shows up in the trace when a read fails, so "int 77=0;" means that the
    // variable was left alone.
    int value = initial;
    int result = r.read_data(&value);
    return "int " + std::to_string(value) + "=" + std::to_string(result) + ";";
}

std::string cdata(xirr_xml_reader &r, int size) {
    static const char digits[] = "0123456789abcdef";
    // The buffer gets at least one element, as a size of 0 or less would give no usable vector.
    // The reader still receives the size as passed.
    std::vector<unsigned char> dest(size > 0 ? size : 1, 0);
    int result = r.read_cdata(dest.data(), size);
    std::string hex;
    // Only the bytes the reader counted are shown, so a failed read prints no digits even if
    // something was written to the buffer.
    for (int i = 0; i < result; i++) {
        // High four bits first: the byte 0xab becomes "ab", which matches the digit order in the
        // document.
        hex.push_back(digits[dest[i] >> 4]);
        hex.push_back(digits[dest[i] & 15]);
    }
    return "cdata " + hex + "=" + std::to_string(result) + ";";
}

std::string skip(xirr_xml_reader &r) {
    r.skip_data();
    return "skip;";
}

std::string chunk(xirr_xml_reader &r) { return "chunk=" + std::to_string(r.skip_chunk()) + ";"; }

// Braced lists are evaluated in order, so the calls happen as written.
std::string seq(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string &p : parts) out += p;
    return out;
}

// Follows the reader's linked list from its head, the tag opened last. "<a><b>" therefore gives b,
// then a.
std::vector<std::string> stack_of(const xirr_xml_reader &r) {
    std::vector<std::string> names;
    for (const xirr_xml_tag_stack_entry *e = r.tag_stack; e; e = e->next) names.push_back(e->name);
    return names;
}

// Adds the line end that follows each message in the captured log. An empty list gives an empty
// string, which makes a case demand that nothing at all was logged.
std::string log_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

// The common start of the mismatch warning; the cases append the popped name and the expected one.
const char *const kMismatch = "Warning in xirr_xml_reader::pop_stack_entry() - popped tag '";

// One document with the calls to make on it and everything that must hold afterwards. The script
// returns its trace as text, so one comparison covers the outputs and the return values of all its
// calls.
struct ReaderCase {
    const char *name;
    std::string input;
    std::function<std::string(xirr_xml_reader &)> script;
    std::string trace;
    std::vector<std::string> log;    // expected debug log lines, in order
    std::vector<std::string> stack;  // open tags afterwards, innermost first
    std::string rest;                // input left unread
};

void run_cases(const std::vector<ReaderCase> &cases) {
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture starts before the reader exists, so a message from its constructor would
        // fail the case too.
        LogCapture log;
        StreamFile in(c.input);
        // Declared after the stream it reads from, so it is destroyed first and never outlives its
        // file.
        xirr_xml_file_reader reader(in.get());
        EXPECT_EQ(c.script(reader), c.trace);
        EXPECT_EQ(log.text(), log_lines(c.log));
        EXPECT_EQ(stack_of(reader), c.stack);
        // Looked at last, once the script has finished with the stream. It shows exactly where the
        // reader stopped, which the trace alone can't tell.
        EXPECT_EQ(in.rest(), c.rest);
    }
}

}  // namespace

TEST(XmlReader, ElementsTextAndTagStack) {
    // Longer than the 999 characters a stack entry keeps, though a read with size 2000 returns it
    // whole. That case checks only the length of the trace: 1200 for the name plus 7 for "tag "
    // and "=1;".
    const std::string long_name(1200, 'n');
    // In the first case read_data also takes the closing tag, which is why the call after reading
    // b returns c and not /b. A closing tag read with read_tag gives 0, as does the end of input,
    // so only the text in dest tells them apart. In the last case the stray bracket ends the text
    // at x; the y after it is then taken as the closing tag, pops a with warnings, and leaves
    // "/a>" unread.
    run_cases({
        {"well-formed nested document", "<a>\n  <b>x y</b>\n  <c>-12</c>\n</a>\n",
         [](xirr_xml_reader &r) { return seq({tag(r), tag(r), data(r), tag(r), number(r), tag(r), tag(r)}); },
         "tag a=1;tag b=1;data x y=1;tag c=1;int -12=1;tag /a=0;tag =0;", {}, {}, ""},
        {"text keeps its spaces", "<a>  two  words </a>", [](xirr_xml_reader &r) { return seq({tag(r), data(r)}); },
         "tag a=1;data   two  words =1;", {}, {}, ""},
        {"empty text", "<a></a>", [](xirr_xml_reader &r) { return seq({tag(r), data(r)}); }, "tag a=1;data =1;", {}, {},
         ""},
        {"entities are decoded once, left to right", "<e>&amp;lt; &lt;&gt;&amp;</e>",
         [](xirr_xml_reader &r) { return seq({tag(r), data(r)}); }, "tag e=1;data &lt; <>&=1;", {}, {}, ""},
        {"unknown entities stay and are reported each", "<e>a&b&quot;</e>",
         [](xirr_xml_reader &r) { return seq({tag(r), data(r)}); }, "tag e=1;data a&b&quot;=1;",
         {"Warning in xirr_xml_reader::compact_string(), unknown '&' conversion found?",
          "Warning in xirr_xml_reader::compact_string(), unknown '&' conversion found?"},
         {}, ""},
        {"entities in tag names are decoded", "<a&amp;b>", [](xirr_xml_reader &r) { return tag(r); },
         "tag a&b=1;", {}, {"a&b"}, ""},
        {"text is cut at size - 1 and the rest is dropped", "<a>hello</a><b>",
         [](xirr_xml_reader &r) { return seq({tag(r), data(r, 3), tag(r)}); }, "tag a=1;data he=1;tag b=1;", {}, {"b"},
         ""},
        {"tag text is cut at size - 1", "<abcdef><x>", [](xirr_xml_reader &r) { return seq({tag(r, 4), tag(r, 4)}); },
         "tag abc=1;tag x=1;", {}, {"x", "abc"}, ""},
        {"stack names are cut at 999", "<" + long_name + ">",
         [](xirr_xml_reader &r) { return tag(r, 2000).size() == 1200 + 7 ? std::string("ok") : std::string("bad"); },
         "ok", {}, {std::string(999, 'n')}, ""},
        {"question and exclamation tags are ordinary tags", "<?pi?><!x>",
         [](xirr_xml_reader &r) { return seq({tag(r), tag(r)}); }, "tag ?pi?=1;tag !x=1;", {}, {"!x", "?pi?"}, ""},
        {"wrong closing tag pops with a warning", "<a></b><c>",
         [](xirr_xml_reader &r) { return seq({tag(r), tag(r), tag(r)}); }, "tag a=1;tag /b=0;tag c=1;",
         {std::string(kMismatch) + "b' did not match expected tag 'a'."}, {"c"}, ""},
        {"closing tags compare case-sensitively", "<a></A>", [](xirr_xml_reader &r) { return seq({tag(r), tag(r)}); },
         "tag a=1;tag /A=0;", {std::string(kMismatch) + "A' did not match expected tag 'a'."}, {}, ""},
        {"closing tag with nothing open", "</x>", [](xirr_xml_reader &r) { return tag(r); }, "tag /x=0;",
         {std::string(kMismatch) + "x' did not match expected tag '(null)'."}, {}, ""},
        {"closing tag named (null) with nothing open still warns", "</(null)>",
         [](xirr_xml_reader &r) { return tag(r); }, "tag /(null)=0;",
         {std::string(kMismatch) + "(null)' did not match expected tag '(null)'."}, {}, ""},
        {"text with a tab leaves the element open", "<x>a\tb</x>\n<y>",
         [](xirr_xml_reader &r) { return seq({tag(r), data(r), tag(r)}); }, "tag x=1;data a\tb=0;tag y=1;", {},
         {"y", "x"}, ""},
        {"text with a line end leaves the element open", "<x>a\nb</x><y>",
         [](xirr_xml_reader &r) { return seq({tag(r), data(r), tag(r)}); }, "tag x=1;data a\nb=0;tag y=1;", {},
         {"y", "x"}, ""},
        {"tag with a byte above 126 is not pushed", "<a\x80><c>", [](xirr_xml_reader &r) { return seq({tag(r), tag(r)}); },
         "tag a\x80=0;tag c=1;", {}, {"c"}, ""},
        {"end of input inside a tag", "<a", [](xirr_xml_reader &r) { return tag(r); }, "tag a=0;",
         {"Warning in xirr_xml_reader::read_block(), file corruption - got EOF before trailing bracket."}, {}, ""},
        {"end of input inside text", "<a>xyz", [](xirr_xml_reader &r) { return seq({tag(r), data(r)}); },
         "tag a=1;data xyz=0;",
         {"Warning in xirr_xml_reader::read_block(), file corruption - got EOF before trailing bracket."}, {"a"},
         ""},
        {"end of input before any tag", "no tags here\n", [](xirr_xml_reader &r) { return tag(r); }, "tag =0;", {},
         {}, ""},
        {"second open bracket inside a tag", "<a<b>", [](xirr_xml_reader &r) { return seq({tag(r), tag(r)}); },
         "tag a=1;tag =0;", {"Warning in xirr_xml_reader::read_block(), got second open bracket?"}, {"a"}, ""},
        {"second closing bracket inside text", "<a>x>y</a>", [](xirr_xml_reader &r) { return seq({tag(r), data(r)}); },
         "tag a=1;data x=1;",
         {"Warning in xirr_xml_reader::read_block(), got second closing bracket?",
          "Warning in xirr_xml_reader::read_block(), got second open bracket?",
          "Warning in xirr_xml_reader::pop_stack_entry() - got bad closing tag 'y'?",
          std::string(kMismatch) + "y' did not match expected tag 'a'."},
         {}, "/a>"},
    });
}

// The whole text of the element has to be a number, unlike is_int, which accepts trailing
// characters. Blanks on either side are refused as well, and so is an empty element.
TEST(XmlReader, IntegerText) {
    struct IntCase {
        const char *text;
        const char *trace;
        bool warned;
    } cases[] = {
        {"0", "int 0=1;", false},          {"-5", "int -5=1;", false},
        {"+17", "int 17=1;", false},       {"2147483647", "int 2147483647=1;", false},
        {"-2147483648", "int -2147483648=1;", false},
        {"12x", "int 77=0;", true},        {"x12", "int 77=0;", true},
        {"", "int 77=0;", true},           {" 5", "int 77=0;", true},
        {"5 ", "int 77=0;", true},         {"-", "int 77=0;", true},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // The second element shows where the reader stands after the number: m must be the next
        // tag whether the number was accepted or refused.
        StreamFile in(std::string("<n>") + c.text + "</n><m>");
        xirr_xml_file_reader r(in.get());
        EXPECT_EQ(seq({tag(r), number(r), tag(r)}), std::string("tag n=1;") + c.trace + "tag m=1;");
        std::string warning = std::string("Warning in xirr_xml_reader::read_data(int) - got non-number'") + c.text +
                              "'.\n";
        EXPECT_EQ(log.text(), c.warned ? warning : "");
        // Only m is open, so a refused number closes its element all the same and the caller can
        // carry on with the next one.
        EXPECT_EQ(stack_of(r), std::vector<std::string>{"m"});
    }
}

TEST(XmlReader, Skipping) {
    // A skip runs until the element that was innermost at the call is closed, so skipping b leaves
    // a open. The comment in the first document must not count as an open element, or </a> would
    // meet the wrong tag. For "<a><d/></a>" the name "d/" is pushed as an opening tag, </a> pops
    // that entry with a warning, and the input ends with a still open.
    run_cases({
        {"nested children are skipped through the closing tag", "<a><b>1</b><c><d>2</d></c><!-- note --></a><z>",
         [](xirr_xml_reader &r) { return seq({tag(r), skip(r), tag(r)}); }, "tag a=1;skip;tag z=1;", {}, {"z"}, ""},
        {"skipping an inner element leaves the outer open", "<a><b><c>1</c></b><d>",
         [](xirr_xml_reader &r) { return seq({tag(r), tag(r), skip(r), tag(r)}); }, "tag a=1;tag b=1;skip;tag d=1;", {},
         {"d", "a"}, ""},
        {"self-closing tags are not recognised", "<a><d/></a>", [](xirr_xml_reader &r) { return seq({tag(r), skip(r)}); },
         "tag a=1;skip;",
         {std::string(kMismatch) + "a' did not match expected tag 'd/'.",
          "Warning in xirr_xml_reader::skip_data() - unable to read chunk?"},
         {"a"}, ""},
        {"a stray closing bracket is reported and passed", "<a>x > y</a><z>",
         [](xirr_xml_reader &r) { return seq({tag(r), skip(r), tag(r)}); }, "tag a=1;skip;tag z=1;",
         {"Warning in xirr_xml_reader::skip_chunk(), got closing bracket?"}, {"z"}, ""},
        {"an unreadable tag inside stops the skip", "<a><b\x01></a>",
         [](xirr_xml_reader &r) { return seq({tag(r), skip(r)}); }, "tag a=1;skip;",
         {"Warning in xirr_xml_reader::skip_data() - unable to read block?"}, {"a"}, "</a>"},
        {"skipping with nothing open", "<a>", [](xirr_xml_reader &r) { return skip(r); }, "skip;",
         {"Error in xirr_xml_reader::skip_data() - you must read at least the opening tag before skipping data."},
         {}, "<a>"},
        {"skip_chunk stops after the next open bracket", "x>y<z", [](xirr_xml_reader &r) { return chunk(r); },
         "chunk=1;", {"Warning in xirr_xml_reader::skip_chunk(), got closing bracket?"}, {}, "z"},
        {"skip_chunk at the end of input", "abc", [](xirr_xml_reader &r) { return chunk(r); }, "chunk=0;", {}, {},
         ""},
    });
}

TEST(XmlReader, Cdata) {
    // Shared by the cases whose header is wrong or doesn't fit into dest.
    const char *const kNoHeader = "Warning in xirr_xml_reader::read_cdata(), did not get ![CDATA[ header.";
    // The header is read through the caller's buffer, at most size - 1 characters of it. It has 8
    // characters, so size 8 stops after "![CDATA" and fails, while size 9 is enough. Digits are
    // paired across other characters: "AB\ncd x1" gives ab and cd, and the single 1 is dropped. A
    // result of 0 can mean an empty section or a failure; the stack shows which, as d is closed
    // after an empty section and stays open after the failures here.
    run_cases({
        {"dest of 16 on three bytes consumes the closing tag quietly", "<d>\n<![CDATA[\n00abff\n]]>\n</d><e>",
         [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 16), tag(r)}); }, "tag d=1;cdata 00abff=3;tag e=1;", {},
         {"e"}, ""},
        {"dest of exactly the data size leaves ]]> for skip_data", "<d><![CDATA[\n000102030405060708\n]]></d><e>",
         [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 9), tag(r)}); },
         "tag d=1;cdata 000102030405060708=9;tag e=1;",
         {"Warning in xirr_xml_reader::skip_chunk(), got closing bracket?"}, {"e"}, ""},
        {"dest of 4 always fails at the header", "<d><![CDATA[\n00\n]]></d>",
         [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 4)}); }, "tag d=1;cdata =0;", {kNoHeader}, {"d"},
         "DATA[\n00\n]]></d>"},
        {"dest of 8 always fails at the header", "<d><![CDATA[\n00\n]]></d>",
         [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 8)}); }, "tag d=1;cdata =0;", {kNoHeader}, {"d"},
         "[\n00\n]]></d>"},
        {"wrong header", "<d><![CDATB[00]]></d>", [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 16)}); },
         "tag d=1;cdata =0;", {kNoHeader}, {"d"}, "00]]></d>"},
        {"upper-case digits, other characters passed over, odd digit dropped", "<d><![CDATA[AB\ncd x1]]></d>",
         [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 16)}); }, "tag d=1;cdata abcd=2;", {}, {}, ""},
        {"no bytes", "<d><![CDATA[\n]]></d>", [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 16)}); },
         "tag d=1;cdata =0;", {}, {}, ""},
        {"end of input inside the data", "<d><![CDATA[0011", [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 16)}); },
         "tag d=1;cdata =0;", {}, {"d"}, ""},
        {"end of input inside the header", "<d><![CD", [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 16)}); },
         "tag d=1;cdata =0;", {}, {"d"}, ""},
        {"end of input before the data", "<d>", [](xirr_xml_reader &r) { return seq({tag(r), cdata(r, 16)}); },
         "tag d=1;cdata =0;", {}, {"d"}, ""},
    });
}

// Each call breaks one precondition, a null destination or a size below 1, and must be refused
// with a single message naming the function and the overload.
TEST(XmlReader, MisuseIsReportedAndReturnsZero) {
    struct MisuseCase {
        const char *name;
        std::function<int(xirr_xml_reader &)> call;
        const char *notice;
    } cases[] = {
        {"read_tag null", [](xirr_xml_reader &r) { return r.read_tag(nullptr, 10); },
         "Error in xirr_xml_reader::read_tag(), NULL dest?"},
        {"read_tag size 0",
         [](xirr_xml_reader &r) {
             // A real buffer, so that the size is the only thing wrong with the call.
             char d[4];
             return r.read_tag(d, 0);
         },
         "Error in xirr_xml_reader::read_tag(), dest is too small?"},
        {"read_data null", [](xirr_xml_reader &r) { return r.read_data(nullptr, 10); },
         "Error in xirr_xml_reader::read_data(char[]), NULL dest?"},
        {"read_data size -1",
         [](xirr_xml_reader &r) {
             char d[4];
             return r.read_data(d, -1);
         },
         "Error in xirr_xml_reader::read_data(char[]), dest is too small?"},
        {"read_data int null", [](xirr_xml_reader &r) { return r.read_data((int *)nullptr); },
         "Error in xirr_xml_reader::read_data(int), NULL dest?"},
        {"read_cdata null", [](xirr_xml_reader &r) { return r.read_cdata(nullptr, 16); },
         "Error in xirr_xml_reader::read_cdata(), NULL dest?"},
        {"read_cdata size 0",
         [](xirr_xml_reader &r) {
             unsigned char d[4];
             return r.read_cdata(d, 0);
         },
         "Error in xirr_xml_reader::read_cdata(), dest is too small?"},
    };
    for (const MisuseCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The document is well formed, so any message in the log can only come from the bad
        // argument.
        StreamFile in("<a>1</a>");
        xirr_xml_file_reader r(in.get());
        EXPECT_EQ(c.call(r), 0);
        EXPECT_EQ(log.text(), std::string(c.notice) + "\n");
        EXPECT_EQ(in.rest(), "<a>1</a>");  // nothing was consumed
    }
}

// The constructor reports the null handle but leaves a usable reader, whose calls then answer as
// if the input had ended. Callers can thus run their normal read loop and see 0 at once.
TEST(XmlReader, NullFileReadsAsEmptyInput) {
    LogCapture log;
    xirr_xml_file_reader r(nullptr);
    EXPECT_EQ(log.text(), "Error in xirr_xml_file_reader::xirr_xml_file_reader(), NULL file handle.\n");
    // Initialised so that it holds a terminated string from the start, whatever the read does with
    // it.
    char dest[16] = "";
    EXPECT_EQ(r.read_tag(dest, sizeof dest), 0);
    EXPECT_EQ(r.skip_chunk(), 0);
}

TEST(XmlReader, TruncatedFileLeavesEntriesForTheDestructor) {
    // Run under the leak checker: every entry left open by a truncated file is freed with the reader.
    StreamFile in("<a><b><c><d>");
    {
        // Lives in an inner block, so the destructor runs with four entries still on the stack and
        // before the stream is closed.
        xirr_xml_file_reader r(in.get());
        char dest[16];
        // Four opening tags return 1; the fifth call meets the end of input, returns 0 and ends
        // the loop.
        while (r.read_tag(dest, sizeof dest) == 1) {
        }
        // The extra parentheses keep the commas in the braces from being taken as separate macro
        // arguments.
        EXPECT_EQ(stack_of(r), (std::vector<std::string>{"d", "c", "b", "a"}));
    }
}

// Version and encoding are both required, in either order and with blanks allowed around the
// equals sign; any other attribute is refused. The opening has to be a word of its own: "<?xml"
// alone gets as far as the attribute check, while "<?xml?>" already counts as a missing opening.
// The first problem found gives the only warning, so "version=1.0" is reported for its missing
// quote even though encoding is quoted properly.
TEST(XmlReader, HeaderCheck) {
    const std::string w = "Warning in xirr_xml_reader::check_xml_header_string(), ";
    struct HeaderCase {
        const char *line;
        int result;
        std::string warning;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 1, ""},
        {"<?xml version = \"1.0\"  encoding =  \"utf-8\" ?>", 1, ""},
        {"<?xml encoding=\"x\" version=\"2\"?>", 1, ""},
        {"<?XML version=\"\" encoding=\"\"?>", 1, ""},
        {"  <?xml version=\"1\" encoding=\"x\"?>", 0, w + "missing opening '<?xml' tag."},
        {"<?xml version=\"1.0\"?>", 0, w + "didn't get encoding."},
        {"<?xml encoding=\"x\"?>", 0, w + "didn't get version."},
        {"<?xml standalone=\"yes\"?>", 0, w + "unknown tag found."},
        {"<?xml version=\"1\" standalone=\"yes\"?>", 0, w + "unknown tag found."},
        {"<?xml", 0, w + "didn't get either version or encoding."},
        {"<?xml ?>", 0, w + "didn't get either version or encoding."},
        {"<xml version=\"1\" encoding=\"x\"?>", 0, w + "missing opening '<?xml' tag."},
        {"<?xml?>", 0, w + "missing opening '<?xml' tag."},
        {"", 0, w + "missing opening '<?xml' tag."},
        {nullptr, 0, w + "missing opening '<?xml' tag."},
        {"<?xml version \"1\"", 0, w + "'version' tag found, but no version."},
        {"<?xml version", 0, w + "'version' tag found, but no version."},
        {"<?xml version=1.0 encoding=\"x\"", 0, w + "'version' tag found, but no opening version quote."},
        {"<?xml version=\"1.0 encoding=x?>", 0, w + "'version' tag found, but no closing version quote."},
        {"<?xml version=\"1\" encoding", 0, w + "'encoding' tag found, but no encoding."},
        {"<?xml version=\"1\" encoding=x", 0, w + "'encoding' tag found, but no opening encoding quote."},
        {"<?xml version=\"1\" encoding=\"x?>", 0, w + "'encoding' tag found, but no closing encoding quote."},
    };
    for (const HeaderCase &c : cases) {
        // One row has a null line, so the trace needs a text in its place.
        SCOPED_TRACE(c.line ? c.line : "(null)");
        LogCapture log;
        // The check works on the line it is given, so no file is needed.
        xirr_xml_file_reader r(nullptr);
        // Drops the null handle message from the constructor, which would otherwise precede the
        // expected warning.
        log.clear();
        EXPECT_EQ(r.check_xml_header_string(c.line), c.result);
        EXPECT_EQ(log.text(), c.warning.empty() ? "" : c.warning + "\n");
    }
}

// A file nested far deeper than the cap, read tag by tag and skipped: the stack never holds more than
// max_tag_depth elements, the deeper tag is reported once and not opened, and closing tags still pop.
TEST(XmlReader, NestingIsCappedWithAWarning) {
    // Taken from the reader itself, so the expected counts follow if the limit is changed.
    const int cap = xirr_xml_reader::max_tag_depth;
    // Must stay above the cap, otherwise the input would run out first and no warning would
    // appear.
    const int deep = 20000;
    std::string nested;
    for (int i = 0; i < deep; i++) nested += "<n>";
    const std::string warning_read = "Warning in xirr_xml_reader::read_tag(), tags nested too deep, tag 'n' not opened.\n";
    const std::string warning_skip = "Warning in xirr_xml_reader::skip_data(), tags nested too deep, tag 'n' not opened.\n";
    {
        LogCapture log;
        StreamFile in(nested);
        xirr_xml_file_reader reader(in.get());
        int opened = 0;
        char name[16];
        while (reader.read_tag(name, sizeof name) == 1) opened++;
        // The refused tag returns 0, which ends the loop. That is why the count equals the cap and
        // the warning appears once, although thousands of tags are left.
        EXPECT_EQ(opened, cap);
        EXPECT_EQ(stack_of(reader).size(), (size_t)cap);
        EXPECT_EQ(log.text(), warning_read);
    }
    {
        LogCapture log;
        // The outer a takes one place, so the skip can open cap - 1 of the nested tags before it
        // is refused.
        StreamFile in("<a>" + nested);
        xirr_xml_file_reader reader(in.get());
        char name[16];
        ASSERT_EQ(reader.read_tag(name, sizeof name), 1);
        reader.skip_data();
        // The skip gives up at the refused tag without unwinding: a and the tags opened inside it
        // all stay on the stack.
        EXPECT_EQ(stack_of(reader).size(), (size_t)cap);
        EXPECT_EQ(log.text(), warning_skip);
    }
    {
        // Closing tags free their places: after the cap is reached and closed again, as many elements
        // open again, and the one beyond is the one refused.
        std::string doc;
        for (int i = 0; i < cap; i++) doc += "<n>";
        for (int i = 0; i < cap; i++) doc += "</n>";
        for (int i = 0; i < cap; i++) doc += "<n>";
        doc += "<x>";
        LogCapture log;
        StreamFile in(doc);
        xirr_xml_file_reader reader(in.get());
        char name[16];
        int opened = 0;
        // Calls read_tag once for each tag in the document. The first cap calls return 1, the
        // closing tags return 0, the next cap calls return 1 again and the final x returns 0,
        // which adds up to 2 * cap.
        for (int i = 0; i < 3 * cap + 1; i++) opened += reader.read_tag(name, sizeof name);
        EXPECT_EQ(opened, 2 * cap);
        // The refused x takes no place, so the stack holds just the second run of n elements.
        EXPECT_EQ(stack_of(reader).size(), (size_t)cap);
        EXPECT_EQ(log.text(), "Warning in xirr_xml_reader::read_tag(), tags nested too deep, tag 'x' not opened.\n");
    }
}
