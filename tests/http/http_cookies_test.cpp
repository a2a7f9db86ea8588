// Cookies of the HTTP message processor: the two lists, the cookie prefix, reading "Cookie:" values
// and writing "Set-Cookie:" lines.
#include "http/http_data_processor.h"
#include "http_recorder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::LogCapture;

namespace {

// Gives the Set-Cookie lines as one string; the text is copied out before the local Buffer goes
// away.
std::string cookie_lines(xirr_http_data_processor_oline &p) {
    Buffer b;
    p.print_outgoing_cookies(b);
    return b.text;
}

TEST(HttpCookies, OutgoingCookieIsUpdatedInPlaceAndFoundWithoutRegardToCase) {
    xirr_http_data_processor_oline p;
    p.create_outgoing_cookie("k", "1", "d", 10, 0);
    // K matches the stored k, so this call overwrites the value, domain, age and secure flag of
    // the one entry instead of adding a second.
    p.create_outgoing_cookie("K", "2", "e", 20, 1);
    ASSERT_NE(nullptr, p.outgoing_cookies);
    EXPECT_EQ(nullptr, p.outgoing_cookies->next_cookie);
    EXPECT_STREQ("k", p.outgoing_cookies->key);  // the name stays as first stored
    EXPECT_STREQ("2", p.get_outgoing_cookie_value("k"));
    EXPECT_STREQ("2", p.get_outgoing_cookie_value("K"));
    EXPECT_EQ(nullptr, p.get_outgoing_cookie_value("other"));
    EXPECT_EQ("Set-Cookie: k=2; Domain=e; Path=/; Max-Age=20; HttpOnly; Secure\r\n", cookie_lines(p));
}

TEST(HttpCookies, LinesRunNewestFirstWithThePrefix) {
    xirr_http_data_processor_oline p;
    ASSERT_EQ(1, p.set_cookie_prefix("ab"));
    p.create_outgoing_cookie("first", "1", "d", 600, 1);
    p.create_outgoing_cookie("second", "2", "d", 0, 0);
    // The cookie created last is printed first, and the prefix stands directly before each name,
    // so second goes out as absecond. A last argument of 0 leaves out the Secure attribute, while
    // HttpOnly appears on both lines.
    EXPECT_EQ(
        "Set-Cookie: absecond=2; Domain=d; Path=/; Max-Age=0; HttpOnly\r\n"
        "Set-Cookie: abfirst=1; Domain=d; Path=/; Max-Age=600; HttpOnly; Secure\r\n",
        cookie_lines(p));
}

TEST(HttpCookies, DestroyOutgoingTurnsTheCookieIntoADeletionOrder) {
    xirr_http_data_processor_oline p;
    p.create_outgoing_cookie("k", "v", "d", 600, 1);
    // The entry stays in the list with an empty value and Max-Age=0, which tells the browser to
    // drop its cookie, and it loses Secure. A name that was not stored gets such a line too, since
    // the browser may hold it from an earlier answer.
    p.destroy_outgoing_cookie("k", "d");
    EXPECT_EQ("Set-Cookie: k=; Domain=d; Path=/; Max-Age=0; HttpOnly\r\n", cookie_lines(p));
    xirr_http_data_processor_oline q;
    q.destroy_outgoing_cookie("never", "x");
    EXPECT_EQ("Set-Cookie: never=; Domain=x; Path=/; Max-Age=0; HttpOnly\r\n", cookie_lines(q));
}

TEST(HttpCookies, ReceivedCookiesCreateFindDestroy) {
    xirr_http_data_processor_oline p;
    p.create_received_cookie("a", "1");
    p.create_received_cookie("b", "2");
    // A replaces the value stored under a, so two entries remain. Removing one of them must leave
    // the other reachable, and removing the last must leave a null list head.
    p.create_received_cookie("A", "3");
    EXPECT_STREQ("3", p.get_received_cookie_value("a"));
    EXPECT_STREQ("2", p.get_received_cookie_value("B"));
    p.destroy_received_cookie("unknown");
    EXPECT_STREQ("3", p.get_received_cookie_value("a"));
    EXPECT_STREQ("2", p.get_received_cookie_value("b"));
    p.destroy_received_cookie("B");
    EXPECT_EQ(nullptr, p.get_received_cookie_value("b"));
    EXPECT_STREQ("3", p.get_received_cookie_value("a"));
    p.destroy_received_cookie("a");
    EXPECT_EQ(nullptr, p.received_cookies);
}

TEST(HttpCookies, ExtractFromCookieValues) {
    // count is how many cookies were kept. A name is stored without its prefix, and one lacking
    // the prefix is skipped. The first equals sign splits name from value, so t=a=b gives t the
    // value a=b; a blank ends a value as a semicolon does, so c becomes a cookie with an empty
    // value.
    struct {
        const char *prefix;
        const char *value;
        int count;
        std::vector<std::pair<const char *, const char *>> found;
        std::vector<const char *> missing;
    } cases[] = {
        {"ab", "abx=1; y=2", 1, {{"x", "1"}}, {"y", "abx"}},
        {"", "abx=1; y=2", 2, {{"abx", "1"}, {"y", "2"}}, {}},
        {"", "t=a=b", 1, {{"t", "a=b"}}, {}},
        {"", "a=b c", 2, {{"a", "b"}, {"c", ""}}, {}},
        {"", "flag;;  k=v;", 2, {{"flag", ""}, {"k", "v"}}, {}},
        {"AB", "abq=7", 1, {{"q", "7"}}, {}},
        {"", "", 0, {}, {}},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.value);
        xirr_http_data_processor_oline p;
        p.set_cookie_prefix(t.prefix);
        EXPECT_EQ(t.count, p.extract_received_cookies(t.value));
        for (auto &kv : t.found) EXPECT_STREQ(kv.second, p.get_received_cookie_value(kv.first)) << kv.first;
        for (const char *k : t.missing) EXPECT_EQ(nullptr, p.get_received_cookie_value(k)) << k;
    }
    xirr_http_data_processor_oline p;
    EXPECT_EQ(0, p.extract_received_cookies(nullptr));
}

TEST(HttpCookies, CookieHeaderOfARequestFillsTheReceivedList) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    p.set_cookie_prefix("app_");
    // The processor is fed a whole request, so this covers the path from the header field to the
    // list; other lacks the prefix and is dropped.
    const std::string req = "GET / HTTP/1.1\r\nCookie: app_sid=abc; other=1; app_theme=dark\r\n\r\n";
    ASSERT_EQ(xirr_http_result::OK,
              p.process_rx_data_block(reinterpret_cast<const unsigned char *>(req.data()), (int)req.size()));
    EXPECT_STREQ("abc", p.get_received_cookie_value("sid"));
    EXPECT_STREQ("dark", p.get_received_cookie_value("theme"));
    EXPECT_EQ(nullptr, p.get_received_cookie_value("other"));
}

TEST(HttpCookies, TooLongTextsAreRejected) {
    LogCapture log;
    xirr_http_data_processor_oline p;
    std::string long_value(300, 'v');
    p.create_outgoing_cookie("k", long_value.c_str(), "d", 1, 0);
    EXPECT_STREQ("", p.get_outgoing_cookie_value("k"));  // new cookie: empty value
    p.create_outgoing_cookie("k", "old", "d", 1, 0);
    p.create_outgoing_cookie("k", long_value.c_str(), "d", 1, 0);
    EXPECT_STREQ("old", p.get_outgoing_cookie_value("k"));  // existing cookie keeps its value
    EXPECT_TRUE(log.contains("Error in xirr_http_cookie::set_value()"));
    EXPECT_FALSE(log.contains("vvvvvvvv"));  // the value itself is not logged

    xirr_http_cookie c;
    // A key may have 63 characters and a value 255. One character more makes the setter return 0
    // and leave the former text in place, instead of storing a cut one. The refused key is quoted
    // in the log.
    EXPECT_EQ(1, c.set_key(std::string(63, 'k').c_str()));
    EXPECT_EQ(0, c.set_key(std::string(64, 'x').c_str()));
    EXPECT_EQ(std::string(63, 'k'), c.key);
    EXPECT_TRUE(log.contains("Error in xirr_http_cookie::set_key() - incoming string '" + std::string(64, 'x') +
                             "' too long."));
    EXPECT_EQ(0, c.set_domain(std::string(64, 'd').c_str()));
    EXPECT_TRUE(log.contains("Error in xirr_http_cookie::set_domain() - incoming string '"));
    EXPECT_EQ(1, c.set_value(std::string(255, 'v').c_str()));
    EXPECT_EQ(0, c.set_value(std::string(256, 'w').c_str()));
    EXPECT_EQ(std::string(255, 'v'), c.value);
    // Null counts as success and clears the field, unlike a text that is too long.
    EXPECT_EQ(1, c.set_key(nullptr));
    EXPECT_STREQ("", c.key);

    EXPECT_EQ(1, p.set_cookie_prefix(std::string(31, 'p').c_str()));
    EXPECT_EQ(0, p.set_cookie_prefix(std::string(32, 'q').c_str()));
    EXPECT_EQ(std::string(31, 'p'), p.cookie_prefix);
    EXPECT_TRUE(log.contains("Error in xirr_http_cookie::set_cookie_prefix() - incoming string '" +
                             std::string(32, 'q') + "' too long."));
    EXPECT_EQ(1, p.set_cookie_prefix(nullptr));
    EXPECT_STREQ("", p.cookie_prefix);
}

TEST(HttpCookies, ResetFreesBothListsAndKeepsThePrefix) {
    xirr_http_data_processor_oline p;
    p.set_cookie_prefix("z");
    p.create_outgoing_cookie("a", "1", "d", 1, 0);
    p.create_received_cookie("b", "2");
    // Reset drops the cookies of one message; the prefix is a setting and survives for the next.
    p.reset();
    EXPECT_EQ(nullptr, p.outgoing_cookies);
    EXPECT_EQ(nullptr, p.received_cookies);
    EXPECT_STREQ("z", p.cookie_prefix);
}

}  // namespace
