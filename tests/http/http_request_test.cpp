// Requests built by the HTTP message processor, checked byte for byte: start line and path escaping,
// the common header fields in their order, credentials, bodies (plain, unknown length, chunked) and
// the rules that refuse a new request.
#include "http/http_data_processor.h"
#include "http_recorder.h"
#include "loopback.h"
#include "scripted_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

using testing_support::LogCapture;

namespace {

struct Client {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    Client() { r.attach(p); }
};

TEST(HttpRequest, LauncherGetIsExactlyTheseBytes) {
    Client c;
    c.p.close_connection = 1;
    ASSERT_EQ(xirr_http_result::OK, c.p.start_http_GET("updates.example", "/downloads/a b.txt"));
    EXPECT_EQ(
        "GET /downloads/a%20b.txt HTTP/1.1\r\n"
        "Host: updates.example\r\n"
        "Content-Length: 0\r\n"
        "Accept-Encoding: identity\r\n"
        "Connection: close\r\n"
        "\r\n",
        drain_tx(c.p));
    EXPECT_STREQ("GET", c.p.request_method_sent);
    EXPECT_EQ(1, c.p.client_mode);
    EXPECT_EQ(1, c.p.close_after_response);
}

// A request's own comment follows the product in its User-Agent line; one that could end the
// comment, the line or the head is left out whole, and so is every comment without a product.
TEST(HttpRequest, UserAgentCommentOfOneRequest) {
    struct UserAgentReset {
        ~UserAgentReset() { xirr_http_set_user_agent(""); }
    } reset;
    struct Case {
        std::string comment;
        bool sent;
    } cases[] = {
        {"boot veldrith-client-1.0 ok", true},
        {"boot sub/a_b+c~d failed", true},
        {std::string(127, 'c'), true},
        {"", false},
        {"x)\r\nX-Injected: 1", false},
        {"x\r\nX-Injected: 1", false},
        {"x\nX-Injected: 1", false},
        {"nested (comment)", false},
        {"open(", false},
        {"back\\slash", false},
        {"tab\there", false},
        {" leading", false},
        {"trailing ", false},
        {"two  spaces", false},
        {"del\x7f", false},
        {"caf\xc3\xa9", false},
    };
    ASSERT_EQ(1, xirr_http_set_user_agent("veldrith-launcher/9.8.7"));
    for (const Case &c : cases) {
        SCOPED_TRACE("comment '" + c.comment + "'");
        Client get;
        get.p.close_connection = 1;
        snprintf(get.p.user_agent_comment, sizeof get.p.user_agent_comment, "%s", c.comment.c_str());
        ASSERT_EQ(xirr_http_result::OK, get.p.start_http_GET("updates.example", "/m.gz"));
        std::string head = drain_tx(get.p);
        std::string line =
            "\r\nUser-Agent: veldrith-launcher/9.8.7" + (c.sent ? " (" + c.comment + ")" : std::string()) + "\r\n";
        EXPECT_NE(std::string::npos, head.find(line)) << head;
        EXPECT_EQ(std::string::npos, head.find("X-Injected")) << head;
        EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
        EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
    }
    // Without a product there is no User-Agent line to carry a comment.
    ASSERT_EQ(1, xirr_http_set_user_agent(""));
    Client bare;
    bare.p.close_connection = 1;
    snprintf(bare.p.user_agent_comment, sizeof bare.p.user_agent_comment, "%s", "boot a ok");
    ASSERT_EQ(xirr_http_result::OK, bare.p.start_http_GET("updates.example", "/m.gz"));
    EXPECT_EQ(std::string::npos, drain_tx(bare.p).find("User-Agent"));
}

// The product name set for the process goes into every request, after Host and before the fields
// that frame the exchange; empty again, requests are as before. A text that could split the head is
// refused and changes nothing.
TEST(HttpRequest, UserAgentOfTheProcessIsInEveryRequest) {
    struct UserAgentReset {
        ~UserAgentReset() { xirr_http_set_user_agent(""); }
    } reset;
    ASSERT_EQ(1, xirr_http_set_user_agent("veldrith-launcher/1.096-ruv-rc3"));
    {
        Client get;
        get.p.close_connection = 1;
        ASSERT_EQ(xirr_http_result::OK, get.p.start_http_GET("updates.example", "/m.gz"));
        EXPECT_EQ(
            "GET /m.gz HTTP/1.1\r\n"
            "Host: updates.example\r\n"
            "Content-Length: 0\r\n"
            "User-Agent: veldrith-launcher/1.096-ruv-rc3\r\n"
            "Accept-Encoding: identity\r\n"
            "Connection: close\r\n"
            "\r\n",
            drain_tx(get.p));
        Client head;
        ASSERT_EQ(xirr_http_result::OK, head.p.start_http_HEAD("h", "/x"));
        EXPECT_NE(std::string::npos, drain_tx(head.p).find("\r\nUser-Agent: veldrith-launcher/1.096-ruv-rc3\r\n"));
    }
    {
        LogCapture log;
        for (const char *bad : {"a\r\nX-Injected: 1", "tab\there", "del\x7f"}) {
            EXPECT_EQ(0, xirr_http_set_user_agent(bad)) << bad;
        }
        EXPECT_EQ(0, xirr_http_set_user_agent(std::string(128, 'a').c_str()));
        EXPECT_TRUE(log.contains("Error in xirr_http_set_user_agent()"));
        EXPECT_STREQ("veldrith-launcher/1.096-ruv-rc3", xirr_http_get_user_agent());
    }
    ASSERT_EQ(1, xirr_http_set_user_agent(std::string(127, 'a').c_str()));
    ASSERT_EQ(1, xirr_http_set_user_agent(""));
    Client plain;
    plain.p.start_http_GET("h", "/");
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n",
              drain_tx(plain.p));
}

TEST(HttpRequest, PathEscapingOfGetAndNotOfHeadOrPost) {
    struct {
        const char *path;
        const char *get;
    } cases[] = {
        {"/a b", "/a%20b"},
        {"/\x01\x1f!~", "/%01%1f!~"},
        {"/%41/?q=1&r", "/%41/?q=1&r"},
        {"/\x7f\x80\xff", "/%7f%80%ff"},
        {"/\t\r\n", "/%09%0d%0a"},
    };
    for (auto &t : cases) {
        Client get, head;
        get.p.start_http_GET("h", t.path);
        head.p.start_http_HEAD("h", t.path);
        EXPECT_EQ(std::string("GET ") + t.get + " HTTP/1.1\r\n", drain_tx(get.p).substr(0, 4 + strlen(t.get) + 11));
        EXPECT_EQ(std::string("HEAD ") + t.path + " HTTP/1.1\r\n",
                  drain_tx(head.p).substr(0, 5 + strlen(t.path) + 11));
    }
}

TEST(HttpRequest, NullOrEmptyPathRequestsTheRootAndNullHostShowsAsNull) {
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        Client c;
        c.p.start_http_GET(nullptr, path);
        EXPECT_EQ("GET / HTTP/1.1\r\nHost: (null)\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n",
                  drain_tx(c.p));
    }
}

TEST(HttpRequest, HeadRequest) {
    Client c;
    ASSERT_EQ(xirr_http_result::OK, c.p.start_http_HEAD("h:8080", "/x"));
    EXPECT_EQ("HEAD /x HTTP/1.1\r\nHost: h:8080\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n",
              drain_tx(c.p));
    EXPECT_STREQ("HEAD", c.p.request_method_sent);
}

TEST(HttpRequest, PostBodies) {
    struct {
        const char *name;
        int chunked;
        int length;
        std::string body;
        int piece;
        std::string expected;
    } cases[] = {
        {"length 0 sends no body", 0, 0, "ignored", 8192,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
         "Accept-Encoding: identity\r\n\r\n"},
        {"known length", 0, 5, "hello", 8192,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
         "Accept-Encoding: identity\r\n\r\nhello"},
        {"known length in pieces", 0, 5, "hello", 2,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
         "Accept-Encoding: identity\r\n\r\nhello"},
        {"unknown length has no framing line", 0, -1, "abcdef", 4,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Accept-Encoding: identity\r\n\r\nabcdef"},
        {"chunked in pieces of 3 and 2", 1, 5, "hello", 3,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
         "Accept-Encoding: identity\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
        {"chunked with unknown length ends at the end of body", 1, -1, std::string(20, 'x'), 16,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
         "Accept-Encoding: identity\r\n\r\n10\r\n" +
             std::string(16, 'x') + "\r\n4\r\nxxxx\r\n0\r\n\r\n"},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.name);
        Client c;
        c.p.send_chunked = t.chunked;
        c.r.tx_body = t.body;
        c.r.tx_piece = t.piece;
        EXPECT_EQ(xirr_http_result::OK, c.p.start_http_POST("h", "/p", 1, t.length));
        EXPECT_EQ(t.expected, drain_tx(c.p));
        EXPECT_EQ(0, c.p.tx_body_remaining);
    }
}

TEST(HttpRequest, LargeBodyIsPulledInBlocksOf8192) {
    Client c;
    std::string body(20000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7);
    c.r.tx_body = body;
    ASSERT_EQ(xirr_http_result::OK, c.p.start_http_POST("h", "/", 14, 20000));
    std::string out = drain_tx(c.p, 1000);
    ASSERT_GE(out.size(), body.size());
    EXPECT_EQ(body, out.substr(out.size() - body.size()));
    EXPECT_NE(std::string::npos, out.find("Content-Type: application/octet-stream; charset=utf-8\r\n"));
    EXPECT_NE(std::string::npos, out.find("Content-Length: 20000\r\n"));
}

TEST(HttpRequest, ContentTypesOfPost) {
    struct {
        int index;
        const char *text;
    } cases[] = {{13, "application/json"}, {5, "binary/unknown"}, {10, "application/x-www-form-urlencoded"},
                 {2, "text/html"},         {-3, "binary/unknown"}};
    for (auto &t : cases) {
        Client c;
        c.p.start_http_POST("h", "/", t.index, 0);
        EXPECT_NE(std::string::npos,
                  drain_tx(c.p).find(std::string("\r\nContent-Type: ") + t.text + "; charset=utf-8\r\n"))
            << t.index;
    }
    for (int index : {0, 3, 9, 15, 99}) EXPECT_STREQ("binary/unknown", Client().p.lookup_content_type_string(index));
    EXPECT_STREQ("text/plain", xirr_http_data_processor_oline::lookup_content_type_string(1));
    EXPECT_STREQ("application/xml", xirr_http_data_processor_oline::lookup_content_type_string(11));
    EXPECT_STREQ("application/rss+xml", xirr_http_data_processor_oline::lookup_content_type_string(12));
}

TEST(HttpRequest, BodyCallbackFailures) {
    {
        LogCapture log;
        xirr_http_data_processor_oline p;  // no callback at all
        EXPECT_EQ(xirr_http_result::FAILED, p.start_http_POST("h", "/", 1, 5));
        EXPECT_TRUE(log.contains(
            "Error in xirr_http_data_processor_oline::fill_content_body(), tx callback function was NULL."));
    }
    {
        Client c;  // the body ends before its announced length
        c.r.tx_body = "abc";
        EXPECT_EQ(xirr_http_result::FAILED, c.p.start_http_POST("h", "/", 1, 5));
        unsigned char buf[64];
        EXPECT_EQ(-1, c.p.get_tx_data_block(buf, sizeof buf));
    }
    {
        Client c;  // the callback reports an error
        c.r.tx_end_result = -2;
        EXPECT_EQ(xirr_http_result::FAILED, c.p.start_http_POST("h", "/", 1, -1));
    }
}

TEST(HttpRequest, BodyProducedLaterIsPulledByGetTxDataBlock) {
    Client c;
    c.r.tx_end_result = 0;  // nothing now
    ASSERT_EQ(xirr_http_result::OK, c.p.start_http_POST("h", "/", 1, 4));
    std::string head = drain_tx(c.p);
    EXPECT_EQ(4, c.p.tx_body_remaining);
    {
        LogCapture log;  // a new request while body bytes are owed is refused with a notice
        EXPECT_EQ(xirr_http_result::FAILED, c.p.start_http_GET("h", "/"));
        EXPECT_TRUE(log.contains(
            "Error in xirr_http_data_processor_oline, attempt to 'start_http_GET' without completing previous message."));
    }
    c.r.tx_body = "wxyz";
    EXPECT_EQ("wxyz", drain_tx(c.p));
    EXPECT_EQ(0, c.p.tx_body_remaining);
    EXPECT_EQ(xirr_http_result::OK, c.p.start_http_GET("h", "/"));
}

TEST(HttpRequest, UnknownLengthBodyDoesNotBlockANewRequest) {
    Client c;
    c.r.tx_end_result = 0;
    ASSERT_EQ(xirr_http_result::OK, c.p.start_http_POST("h", "/", 1, -1));
    LogCapture log;
    EXPECT_EQ(xirr_http_result::OK, c.p.start_http_GET("h", "/"));
    EXPECT_FALSE(log.contains("without completing previous message"));
}

TEST(HttpRequest, ExpectContinueAndHttp10) {
    Client c;
    c.p.send_expect_continue = 1;
    c.p.start_http_POST("h", "/u", 1, 0);
    EXPECT_EQ(
        "POST /u HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
        "Accept-Encoding: identity\r\nExpect: 100-continue\r\n\r\n",
        drain_tx(c.p));

    Client old;
    old.p.use_http_1_0 = 1;
    old.p.send_chunked = 1;  // no chunked sending over HTTP/1.0
    old.r.tx_body = "abc";
    old.p.start_http_POST("h", "/u", 1, 3);
    EXPECT_EQ(
        "POST /u HTTP/1.0\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
        "Accept-Encoding: identity\r\nConnection: close\r\n\r\nabc",
        drain_tx(old.p));
    EXPECT_STREQ("HTTP/1.0", old.p.get_http_version_string());
}

TEST(HttpRequest, SecondRequestAfterCloseIsRefusedUntilTheConnectionClosed) {
    Client c;
    c.p.close_connection = 1;
    ASSERT_EQ(xirr_http_result::OK, c.p.start_http_GET("h", "/one"));
    drain_tx(c.p);
    LogCapture log;
    EXPECT_EQ(xirr_http_result::FAILED, c.p.start_http_GET("h", "/two"));
    EXPECT_EQ("", drain_tx(c.p));
    EXPECT_EQ("", log.text());  // refused without a notice
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(xirr_http_result::OK,
              c.p.process_rx_data_block(reinterpret_cast<const unsigned char *>(resp.data()), (int)resp.size()));
    EXPECT_EQ("RSP 200 v=11 len=0 reason=OK B C", c.r.log);
    EXPECT_EQ(xirr_http_result::OK, c.p.start_http_GET("h", "/two"));
}

TEST(HttpRequest, AnHttp10AnswerMakesTheNextRequestAskToClose) {
    Client c;
    c.p.start_http_GET("h", "/a");
    EXPECT_EQ(std::string::npos, drain_tx(c.p).find("Connection: close"));
    const std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx";
    ASSERT_EQ(xirr_http_result::OK,
              c.p.process_rx_data_block(reinterpret_cast<const unsigned char *>(resp.data()), (int)resp.size()));
    EXPECT_EQ(xirr_http_result::OK, c.p.start_http_GET("h", "/b"));
    EXPECT_NE(std::string::npos, drain_tx(c.p).find("Connection: close\r\n"));
}

TEST(HttpRequest, BasicCredentials) {
    struct {
        const char *user;
        const char *password;
        const char *line;
    } cases[] = {
        {"Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        {"user", "", "Authorization: Basic dXNlcjo=\r\n"},
        {nullptr, "pw", "Authorization: Basic OnB3\r\n"},
    };
    for (auto &t : cases) {
        Client c;
        EXPECT_EQ(1, c.p.set_basic_authenticaion_credentials(t.user, t.password));
        c.p.start_http_GET("h", "/");
        EXPECT_EQ(std::string("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n") + t.line +
                      "Accept-Encoding: identity\r\n\r\n",
                  drain_tx(c.p));
    }
    Client none;
    none.p.set_basic_authenticaion_credentials(nullptr, nullptr);
    none.p.start_http_GET("h", "/");
    EXPECT_EQ(std::string::npos, drain_tx(none.p).find("Authorization"));
}

TEST(HttpRequest, OverlongCredentialsAreCutAndNotLogged) {
    LogCapture log;
    Client c;
    std::string secret(70, 's');
    EXPECT_EQ(0, c.p.set_basic_authenticaion_credentials("u", secret.c_str()));
    EXPECT_EQ(std::string(63, 's'), c.p.auth_password);
    EXPECT_STREQ("u", c.p.auth_user);
    EXPECT_TRUE(log.contains("set_basic_authenticaion_credentials"));
    EXPECT_FALSE(log.contains("ssssssss"));
    EXPECT_EQ(1, c.p.set_basic_authenticaion_credentials(std::string(63, 'u').c_str(), "p"));
}

TEST(HttpRequest, OutgoingCookiesFollowTheCommonFields) {
    Client c;
    c.p.set_cookie_prefix("app_");
    c.p.create_outgoing_cookie("sid", "42", "example.org", 600, 1);
    c.p.create_outgoing_cookie("lang", "en", "example.org", 60, 0);
    c.p.close_connection = 1;
    c.p.start_http_GET("example.org", "/");
    EXPECT_EQ(
        "GET / HTTP/1.1\r\nHost: example.org\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
        "Connection: close\r\n"
        "Set-Cookie: app_lang=en; Domain=example.org; Path=/; Max-Age=60; HttpOnly\r\n"
        "Set-Cookie: app_sid=42; Domain=example.org; Path=/; Max-Age=600; HttpOnly; Secure\r\n"
        "\r\n",
        drain_tx(c.p));
}

TEST(HttpRequest, GetTxDataBlockEdges) {
    Client c;
    unsigned char buf[8];
    EXPECT_EQ(0, c.p.get_tx_data_block(buf, sizeof buf));  // nothing queued, nothing owed
    EXPECT_EQ(-1, c.p.get_tx_data_block(buf, 0));
    c.p.start_http_GET("h", "/");
    EXPECT_EQ(8, c.p.get_tx_data_block(buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "GET / HT", 8));
    c.p.fail();
    EXPECT_EQ(-1, c.p.get_tx_data_block(buf, sizeof buf));
}

// Sends what the processor queued to a scripted server on loopback and returns the bytes it received.
std::string as_received_by_a_server(xirr_http_data_processor_oline &p) {
    testing_support::ScriptedServer server;
    EXPECT_TRUE(server.ok());
    server.add_response("HTTP/1.1 204 No Content\r\n\r\n");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = net_test::loopback_address(server.port());
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to));
    std::string bytes = drain_tx(p, 4096);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    // The answer comes once the server has read the whole request.
    net_test::read_exactly(fd, 64, 10000);
    close(fd);
    return server.requests().empty() ? std::string() : server.requests()[0];
}

// A long target or many cookies once went out cut at 5999 characters, asking for another resource.
TEST(HttpRequest, LongHeadsReachAServerWhole) {
    const std::string path = "/" + std::string(10000, 'a');
    {
        Client c;
        c.p.close_connection = 1;
        ASSERT_EQ(xirr_http_result::OK, c.p.start_http_HEAD("h", path.c_str()));
        EXPECT_EQ("HEAD " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
                  "Connection: close\r\n\r\n",
                  as_received_by_a_server(c.p));
    }
    {
        Client c;
        c.p.close_connection = 1;
        c.r.tx_body = "hello";
        ASSERT_EQ(xirr_http_result::OK, c.p.start_http_POST("h", path.c_str(), 1, 5));
        EXPECT_EQ("POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 5\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\nhello",
                  as_received_by_a_server(c.p));
    }
}

// A server's answer is queued whole too: a long Location, and cookie lines beyond 6000 characters.
TEST(HttpRequest, LongResponseHeadsAreQueuedWhole) {
    const std::string location = "http://h/" + std::string(10000, 'l');
    Client c;
    ASSERT_EQ(xirr_http_result::OK, c.p.send_response_301_moved_permanently(location.c_str()));
    EXPECT_EQ("HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n",
              drain_tx(c.p, 4096));

    Client s;
    std::string cookies;
    for (int i = 0; i < 100; i++) {
        std::string name = "cookie" + std::to_string(i);
        std::string value(60, static_cast<char>('a' + i % 26));
        s.p.create_outgoing_cookie(name.c_str(), value.c_str(), "d", 10, 0);
    }
    s.r.tx_body = "x";
    ASSERT_EQ(xirr_http_result::OK, s.p.send_response(200, 1, 1, "OK"));
    std::string head = drain_tx(s.p, 4096);
    EXPECT_GT(head.size(), 10000u);
    for (int i = 0; i < 100; i++) {
        std::string line = "Set-Cookie: cookie" + std::to_string(i) + "=" +
                           std::string(60, static_cast<char>('a' + i % 26)) + "; Domain=d; Path=/; Max-Age=10; HttpOnly\r\n";
        EXPECT_NE(std::string::npos, head.find(line)) << i;
    }
    EXPECT_EQ("\r\n\r\nx", head.substr(head.size() - 5));
}

TEST(HttpRequest, ResetKeepsOwnerCallbacksCredentialsAndPrefix) {
    Client c;
    c.p.set_basic_authenticaion_credentials("u", "p");
    c.p.set_cookie_prefix("x_");
    c.p.create_outgoing_cookie("k", "v", "d", 1, 0);
    c.p.close_connection = 1;
    c.p.send_chunked = 1;
    c.p.start_http_GET("h", "/");
    c.p.reset();
    EXPECT_EQ(0, c.p.close_connection);
    EXPECT_EQ(0, c.p.send_chunked);
    EXPECT_EQ(0, c.p.client_mode);
    EXPECT_EQ(0, c.p.close_after_response);
    EXPECT_EQ(20, c.p.version);
    EXPECT_EQ(-1, c.p.content_length);
    EXPECT_STREQ("", c.p.request_method_sent);
    EXPECT_EQ(nullptr, c.p.outgoing_cookies);
    EXPECT_STREQ("x_", c.p.cookie_prefix);
    EXPECT_STREQ("u", c.p.auth_user);
    EXPECT_EQ(&c.r, c.p.owner);
    EXPECT_EQ("", drain_tx(c.p));  // the queue was cleared
    c.r.tx_body = "ab";
    EXPECT_EQ(xirr_http_result::OK, c.p.start_http_POST("h", "/", 1, 2));  // the callbacks are still there
    EXPECT_NE(std::string::npos, drain_tx(c.p).find("Authorization: Basic dTpw\r\n"));
}

}  // namespace
