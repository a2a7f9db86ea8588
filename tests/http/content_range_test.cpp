// The Content-Range of a 206: the values of RFC 9110 and values that only look like ranges, read on
// their own, and a resumed download that appends only an answer whose range is exactly the rest of the
// file. The validator a download keeps for resuming: only a whole strong tag, else a whole date.
#include "http/content_range.h"
#include "http/http_downloader.h"

#include "downloader_fixture.h"
#include "range_examples.h"
#include "scripted_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::read_file;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(ContentRange, ValuesAreReadExactly) {
    for (const auto &e : range_examples::content_ranges) {
        // Starting all three at 7 makes an output the parser left unwritten show up as a wrong
        // number wherever the example expects something else.
        long long first = 7, last = 7, total = 7;
        EXPECT_EQ(e.result, http_parse_content_range(e.value, &first, &last, &total)) << e.value;
        // After an invalid result the three outputs are not compared, so callers must not rely on
        // what they hold.
        if (e.result == content_range_invalid) continue;
        EXPECT_EQ(e.first, first) << e.value;
        EXPECT_EQ(e.last, last) << e.value;
        EXPECT_EQ(e.total, total) << e.value;
    }
    // Further values, tried for their result alone. Blanks around the value and the case of the
    // unit are accepted, but exactly one blank must follow the unit, and the numbers take no sign,
    // blank or trailing text. The largest total that fits is 9223372036854775807, with a last byte
    // one below it.
    struct Case {
        const char *value;
        int result;
    } cases[] = {
        {"  BYTES 0-9/10 ", content_range_bytes},
        {"bytes 0-9223372036854775806/9223372036854775807", content_range_bytes},
        {"bytes 0-9223372036854775806/9223372036854775808", content_range_invalid},  // past 64 bits
        {"bytes 0-9/99999999999999999999", content_range_invalid},
        {"bytes0-9/10", content_range_invalid},
        {"bytes  0-9/10", content_range_invalid},
        {"bytes +0-9/10", content_range_invalid},
        {"bytes 0-+9/10", content_range_invalid},
        {"bytes 0- 9/10", content_range_invalid},
        {"bytes 0-9/ 10", content_range_invalid},
        {"bytes -1-9/10", content_range_invalid},
        {"bytes 0-9/10,", content_range_invalid},
        {"bytes 0-9/10x", content_range_invalid},
        {"bytes 0-9", content_range_invalid},
        {"bytes 0-/10", content_range_invalid},
        {"bytes -9/10", content_range_invalid},
        {"bytes */", content_range_invalid},
        {"items 0-9/10", content_range_invalid},
        {"", content_range_invalid},
    };
    for (const Case &c : cases) {
        long long first, last, total;
        EXPECT_EQ(c.result, http_parse_content_range(c.value, &first, &last, &total)) << c.value;
    }
}

// A download of a 10-byte file whose first 4 bytes are kept: the 206 is appended only when its
// Content-Range is exactly "the rest, of the whole"; anything else fails and leaves the kept part.
TEST(ContentRange, AResumedDownloadAppendsOnlyTheRestOfTheFile) {
    // Four bytes of ten are kept, so the missing rest is bytes 4 to 9, six in number, of a total
    // of 10. A range starting at 3, a total of 11 and an unknown total each fail, although the
    // body sent is the right six bytes in each case.
    struct Case {
        const char *content_range;
        const char *framing;  // the body's framing fields
        bool appended;
    } cases[] = {
        {"bytes 4-9/10", "Content-Length: 6", true},
        {"bytes 4-9/10", "Transfer-Encoding: chunked", true},
        {"bytes 4-9/*", "Content-Length: 6", false},
        {"bytes 4-9/11", "Content-Length: 6", false},
        {"bytes 3-9/10", "Content-Length: 6", false},
        {"bytes4-9/10", "Content-Length: 6", false},
        {"bytes +4-9/10", "Content-Length: 6", false},
        {"bytes 4- 9/10", "Content-Length: 6", false},
        {"bytes 4-9223372036854775806/99999999999999999999", "Transfer-Encoding: chunked", false},
        {"bytes */10", "Content-Length: 6", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content_range);
        TempDir dir;
        std::string out = dir.file("f.part");
        write_file(out, "0123");
        ScriptedServer server;
        ASSERT_TRUE(server.ok());
        std::string framing = c.framing;
        // Both framings carry the same six bytes; the chunked form needs its size line and the
        // closing zero chunk to count as complete.
        std::string body = framing.find("chunked") != std::string::npos ? "6\r\n456789\r\n0\r\n\r\n" : "456789";
        server.add_response(std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: ") + c.content_range + "\r\n" +
                            framing + "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + body);
        xirr_http_downloader d;
        ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", server.port(), 0));
        // resume_from has to match the four bytes already on disk. It becomes the open-ended Range
        // field, and the validator becomes If-Range, which lets the server send the whole file if
        // it has changed.
        d.resume_from = 4;
        d.resume_validator = "\"v1\"";
        EXPECT_EQ(c.appended ? xirr_http_result::OK : xirr_http_result::FAILED, d.download_to("/f", out.c_str()));
        EXPECT_EQ(c.appended ? 1 : 0, d.last().resumed);
        // A refused range must leave the four kept bytes alone, so that a later attempt can still
        // resume from them.
        EXPECT_EQ(c.appended ? "0123456789" : "0123", read_file(out));
        ASSERT_EQ(1u, server.requests().size());
        EXPECT_NE(std::string::npos, server.requests()[0].find("\r\nRange: bytes=4-\r\nIf-Range: \"v1\"\r\n"))
            << server.requests()[0];
    }
}

// The validator kept from a real answer's fields.
TEST(ContentRange, ADownloadKeepsOnlyAWholeStrongTagOrAWholeDate) {
    const std::string date = "Tue, 15 Dec 2026 18:00:00 GMT";
    // With an unusable tag the date takes its place, and with no usable date either the validator
    // stays empty. The limit is on the whole text: 124 letters and two quotes, 126 characters, are
    // kept, while 202 are refused rather than cut. The date has 29 characters; with 40 more it is
    // dropped as well.
    struct Case {
        const char *name;
        std::string fields;
        std::string validator;
    } cases[] = {
        {"a strong tag", "ETag: \"v1\"\r\nLast-Modified: " + date + "\r\n", "\"v1\""},
        {"an empty strong tag", "ETag: \"\"\r\n", "\"\""},
        {"a weak tag", "ETag: W/\"v1\"\r\nLast-Modified: " + date + "\r\n", date},
        {"an unterminated tag", "ETag: \"v1\r\nLast-Modified: " + date + "\r\n", date},
        {"a quote inside", "ETag: \"v\"1\"\r\nLast-Modified: " + date + "\r\n", date},
        {"a blank inside", "ETag: \"v 1\"\r\n", ""},
        {"a tag too long to be kept whole", "ETag: \"" + std::string(200, 'a') + "\"\r\nLast-Modified: " + date + "\r\n", date},
        {"the longest tag kept", "ETag: \"" + std::string(124, 'a') + "\"\r\n", "\"" + std::string(124, 'a') + "\""},
        {"a date only", "Last-Modified: " + date + "\r\n", date},
        {"a date too long to be kept whole", "Last-Modified: " + date + std::string(40, 'x') + "\r\n", ""},
        {"neither", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScriptedServer server;
        ASSERT_TRUE(server.ok());
        // The short body completes normally, so the validator is read from the fields of a
        // successful answer.
        server.add_response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + c.fields + "Connection: close\r\n\r\nabc");
        xirr_http_downloader d;
        ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", server.port(), 0));
        ASSERT_EQ(xirr_http_result::OK, d.download_to("/f", dir.file("f").c_str()));
        EXPECT_EQ(c.validator, d.last().validator.text);
    }
}

}  // namespace
