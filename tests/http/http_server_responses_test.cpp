// Responses queued by the HTTP message processor when it serves, checked byte for byte.
#include "http/http_data_processor.h"
#include "http_recorder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::LogCapture;

namespace {

// A server-side processor that has received one request.
struct Server {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    // The recorder is attached before the bytes are fed in, so that it sees the request arrive.
    // The check is an EXPECT because a gtest ASSERT returns from the function and cannot be used
    // in a constructor.
    explicit Server(const std::string &request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n") {
        r.attach(p);
        EXPECT_EQ(xirr_http_result::OK, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(request.data()),
                                                                static_cast<int>(request.size())));
    }
};

TEST(HttpServerResponses, GeneralResponseWithBody) {
    Server s;
    s.r.tx_body = "hello";
    ASSERT_EQ(xirr_http_result::OK, s.p.send_response(200, 2, 5, "OK"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello",
              drain_tx(s.p));
}

// The answer to HEAD keeps the Content-Length of 5, yet the recorder's body must stay untouched:
// tx_pos still at 0 shows that no byte of it was taken.
TEST(HttpServerResponses, AnswerToHeadHasTheHeadOnly) {
    Server s("HEAD /x HTTP/1.1\r\n\r\n");
    s.r.tx_body = "hello";
    ASSERT_EQ(xirr_http_result::OK, s.p.send_response(200, 2, 5, "OK"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\n",
              drain_tx(s.p));
    EXPECT_EQ(0u, s.r.tx_pos);
}

TEST(HttpServerResponses, FixedResponses) {
    struct {
        const char *name;
        // The lambdas in the table capture nothing, so they convert to this plain function pointer
        // and each case can call a different send method with its own argument.
        xirr_http_result (*send)(xirr_http_data_processor_oline &);
        const char *expected;
    } cases[] = {
        {"100", [](xirr_http_data_processor_oline &p) { return p.send_response_100_continue(); },
         "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n"},
        {"301", [](xirr_http_data_processor_oline &p) { return p.send_response_301_moved_permanently("/new"); },
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"},
        {"301 null location",
         [](xirr_http_data_processor_oline &p) { return p.send_response_301_moved_permanently(nullptr); },
         "HTTP/1.1 301 Moved Permanently\r\nLocation: (null)\r\nContent-Length: 0\r\n\r\n"},
        {"400 null reason", [](xirr_http_data_processor_oline &p) { return p.send_response_400_bad_request(nullptr); },
         "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"400 own reason", [](xirr_http_data_processor_oline &p) { return p.send_response_400_bad_request("Nope"); },
         "HTTP/1.1 400 Nope\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"413 empty reason",
         [](xirr_http_data_processor_oline &p) { return p.send_response_413_content_too_large(""); },
         "HTTP/1.1 413 Content Body Too Large\r\nContent-Length: 0\r\n\r\n"},
        {"415 null reason",
         [](xirr_http_data_processor_oline &p) { return p.send_response_415_bad_content_type(nullptr); },
         "HTTP/1.1 415 Content Body in Unsupported Format\r\nContent-Length: 0\r\n\r\n"},
        {"501", [](xirr_http_data_processor_oline &p) { return p.send_response_501_unimplemented(); },
         "HTTP/1.1 501 Unimplemented\r\nContent-Length: 0\r\n\r\n"},
    };
    for (auto &t : cases) {
        // Each case starts from a fresh processor, so no queued answer or close request carries
        // over from the case before.
        Server s;
        s.p.create_outgoing_cookie("k", "v", "d", 1, 0);  // fixed answers carry no cookie lines
        EXPECT_EQ(xirr_http_result::OK, t.send(s.p)) << t.name;
        EXPECT_EQ(t.expected, drain_tx(s.p)) << t.name;
    }
}

// Follows the close request step by step. Queuing the 400 sets close_connection to 1 but leaves
// the log without a "C". Draining the queue adds the "C" of the close callback and puts the flag
// back to 0, so the peer gets the answer before the connection goes.
TEST(HttpServerResponses, BadRequestClosesOnceTheQueueDrains) {
    Server s;
    ASSERT_EQ(xirr_http_result::OK, s.p.send_response_400_bad_request(nullptr));
    EXPECT_EQ(1, s.p.close_connection);
    EXPECT_EQ("REQ GET host=h path=x query= v=11 len=-1 B", s.r.log);
    drain_tx(s.p);
    EXPECT_EQ("REQ GET host=h path=x query= v=11 len=-1 B C", s.r.log);
    EXPECT_EQ(0, s.p.close_connection);
}

TEST(HttpServerResponses, ResponseRefusedWhileBodyIsOwed) {
    Server s;
    s.r.tx_end_result = 0;  // the body is not ready yet
    // Promises 10 bytes that the recorder does not deliver, which keeps this response unfinished
    // for the two attempts below.
    ASSERT_EQ(xirr_http_result::OK, s.p.send_response(200, 1, 10, "OK"));
    LogCapture log;
    EXPECT_EQ(xirr_http_result::FAILED, s.p.send_response_413_content_too_large(nullptr));
    EXPECT_TRUE(log.contains(
        "Error in xirr_http_data_processor_oline, attempt to 'send_response_413' without completing previous message."));
    // A general response is refused in the same way as a fixed one, even with a length of 0.
    EXPECT_EQ(xirr_http_result::FAILED, s.p.send_response(200, 1, 0, "OK"));
    EXPECT_TRUE(log.contains("attempt to 'send_response' without completing previous message."));
}

// Each row changes one thing against the plain keep-alive request, and close says whether that
// alone must produce the "Connection: close" line as well as the close callback.
TEST(HttpServerResponses, WhenConnectionCloseIsAnnounced) {
    struct {
        const char *name;
        std::string request;
        int http10;
        // The body length passed to send_response(); -1 means it is not known beforehand. Without
        // chunking, only the end of the connection can then mark the end of the body.
        int length;
        bool close;
    } cases[] = {
        {"keep-alive", "GET / HTTP/1.1\r\n\r\n", 0, 3, false},
        {"request asked to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, 3, true},
        {"HTTP/1.0 request", "GET / HTTP/1.0\r\n\r\n", 0, 3, true},
        {"use_http_1_0", "GET / HTTP/1.1\r\n\r\n", 1, 3, true},
        {"unknown length", "GET / HTTP/1.1\r\n\r\n", 0, -1, true},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.name);
        Server s(t.request);
        // Set after the request has been parsed and before the answer is queued, so it affects the
        // answer only.
        s.p.use_http_1_0 = t.http10;
        s.r.tx_body = "abc";
        ASSERT_EQ(xirr_http_result::OK, s.p.send_response(200, 1, t.length, "OK"));
        std::string out = drain_tx(s.p);
        EXPECT_EQ(t.close, out.find("\r\nConnection: close\r\n") != std::string::npos) << out;
        // find() gives 0 when the output starts with the HTTP/1.0 status line and npos when it is
        // absent. The "HTTP/1.0 request" row has http10 at 0, so its answer must not carry a 1.0
        // status line although the connection closes.
        EXPECT_EQ(t.http10 ? 0u : std::string::npos, out.find("HTTP/1.0 200 OK\r\n")) << out;
        // The close callback must be the last thing logged. The size check keeps size() - 2 from
        // wrapping around on a log shorter than two characters.
        EXPECT_EQ(t.close, s.r.log.size() >= 2 && s.r.log.substr(s.r.log.size() - 2) == " C") << s.r.log;
    }
}

TEST(HttpServerResponses, ChunkedResponseOfUnknownLength) {
    Server s;
    s.p.send_chunked = 1;
    s.r.tx_body = "abcdefg";
    // The body is given out at most 4 bytes at a time, so the 7 bytes become a chunk of 4 ("abcd")
    // and one of 3 ("efg"), followed by the zero chunk that ends the body. The close line is
    // expected here too, as the length is unknown.
    s.r.tx_piece = 4;
    ASSERT_EQ(xirr_http_result::OK, s.p.send_response(200, 13, -1, "OK"));
    EXPECT_EQ(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n",
        drain_tx(s.p));
}

// The cookie is created before the response is queued and shows up as a Set-Cookie line after the
// length: the 5 becomes Max-Age=5 and "h" the Domain. The null reason is expected to be printed as
// "(null)".
TEST(HttpServerResponses, GeneralResponseCarriesCookieLines) {
    Server s;
    s.p.create_outgoing_cookie("sid", "1", "h", 5, 0);
    ASSERT_EQ(xirr_http_result::OK, s.p.send_response(404, 1, 0, nullptr));
    EXPECT_EQ(
        "HTTP/1.1 404 (null)\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
        "Set-Cookie: sid=1; Domain=h; Path=/; Max-Age=5; HttpOnly\r\n\r\n",
        drain_tx(s.p));
}

}  // namespace
