// URLs of the update location and of redirects: what is accepted and how, what is refused and why,
// and how a Location is resolved against the URL that was asked for.
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Returns the text xirr_url_format writes for the URL, as a string of its own because the Buffer
// ends with this call. The accepted and the resolved cases both compare through it, so a change in
// the written form shows in both.
std::string formatted(const xirr_url &url) {
    Buffer out;
    xirr_url_format(&url, &out);
    return out.text;
}

TEST(Url, AcceptedUrlsAreTakenApart) {
    struct {
        const char *text;
        int tls;
        int port;
        const char *host;
        const char *target;
        const char *formatted;
    } cases[] = {
        {"http://updates.veldrith.example/downloads/qorvex_v3/", 0, 80, "updates.veldrith.example",
         "/downloads/qorvex_v3/", "http://updates.veldrith.example/downloads/qorvex_v3/"},
        {"https://cdn.example/v3", 1, 443, "cdn.example", "/v3", "https://cdn.example/v3"},
        {"HTTPS://CDN.Example:8443", 1, 8443, "cdn.example", "/", "https://cdn.example:8443/"},
        {"http://127.0.0.1:80/a?b=c#frag", 0, 80, "127.0.0.1", "/a?b=c", "http://127.0.0.1/a?b=c"},
        {"http://h?q", 0, 80, "h", "/?q", "http://h/?q"},
        {"https://my_host.example:443/x", 1, 443, "my_host.example", "/x", "https://my_host.example/x"},
        {"http://h:65535/", 0, 65535, "h", "/", "http://h:65535/"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        xirr_url url;
        const char *error = nullptr;
        ASSERT_EQ(1, xirr_url_parse(c.text, &url, &error)) << error;
        EXPECT_EQ(c.tls, url.tls);
        EXPECT_EQ(c.port, url.port);
        EXPECT_STREQ(c.host, url.host);
        EXPECT_STREQ(c.target, url.target);
        EXPECT_EQ(c.formatted, formatted(url));
    }
}

// Reasons are compared word for word. The port cases stand just outside the range, 0 and 65536,
// while 65535 is accepted above. "h:" has no digits and gets the port reason; "h:8o" has a digit
// and then a letter, so it is refused for the character.
TEST(Url, MalformedUrlsAreRefusedWithTheirReason) {
    struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"", "empty"},
        {"updates.veldrith.example/downloads/", "not an http:// or https:// URL"},
        {"ftp://h/", "not an http:// or https:// URL"},
        {"http:/h/", "not an http:// or https:// URL"},
        {"http:///path", "no host"},
        {"http://:80/", "no host"},
        {"http://user:pw@h/", "user information is not supported"},
        {"http://[::1]/", "IPv6 addresses are not supported"},
        {"http://h:0/", "the port is not a number from 1 to 65535"},
        {"http://h:65536/", "the port is not a number from 1 to 65535"},
        {"http://h:/", "the port is not a number from 1 to 65535"},
        {"http://h:8o/", "a character that cannot follow the host"},
        {"http://h/a b", "a blank or control character in the path"},
        {"http://h/a\tb", "a blank or control character in the path"},
        {"http://h%2f/", "a character that cannot be in a host name"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        xirr_url url;
        const char *error = nullptr;
        EXPECT_EQ(0, xirr_url_parse(c.text, &url, &error));
        EXPECT_STREQ(c.reason, error);
    }
}

// The base has a port, directories and a query, so each case shows what a Location inherits.
// "../v4/file.bin" drops "file.bin" and then "v3", giving "/releases/v4/file.bin"; surplus ".."
// steps stop at the root. "?new=2" keeps the path and replaces the query. "//mirror.example/x"
// takes over the scheme alone, so port 8443 does not carry over.
TEST(Url, LocationsResolveAgainstTheUrlAskedFor) {
    xirr_url base;
    ASSERT_EQ(1, xirr_url_parse("https://cdn.example:8443/releases/v3/file.bin?old=1", &base, nullptr));
    struct {
        const char *location;
        const char *resolved;
    } cases[] = {
        {"other.bin", "https://cdn.example:8443/releases/v3/other.bin"},
        {"./other.bin", "https://cdn.example:8443/releases/v3/other.bin"},
        {"../v4/file.bin", "https://cdn.example:8443/releases/v4/file.bin"},
        {"../../../../top", "https://cdn.example:8443/top"},
        {"/abs/path?sig=x", "https://cdn.example:8443/abs/path?sig=x"},
        {"/a/./b/../c", "https://cdn.example:8443/a/c"},
        {"?new=2", "https://cdn.example:8443/releases/v3/file.bin?new=2"},
        {"//mirror.example/x", "https://mirror.example/x"},
        {"http://plain.example/x", "http://plain.example/x"},
        {"https://store.example/bucket/obj?X-Sig=a/b", "https://store.example/bucket/obj?X-Sig=a/b"},
        {"/x#fragment", "https://cdn.example:8443/x"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.location);
        xirr_url out;
        const char *error = nullptr;
        ASSERT_EQ(1, xirr_url_resolve(&base, c.location, &out, &error)) << error;
        EXPECT_EQ(c.resolved, formatted(out));
    }
    // These are refused although the base is good. That some reason is given is checked, but not
    // its wording.
    const char *refused[] = {"", "file:///etc/passwd", "javascript:x", "/a b"};
    for (const char *location : refused) {
        SCOPED_TRACE(location);
        xirr_url out;
        const char *error = nullptr;
        EXPECT_EQ(0, xirr_url_resolve(&base, location, &out, &error));
        EXPECT_NE(nullptr, error);
    }
}

// The default depends on the scheme and not on the number alone: 443 is left out for https but
// written for http, and 80 is written for https.
TEST(Url, TheHostFieldCarriesOnlyAPortThatIsNotTheDefault) {
    struct {
        const char *text;
        const char *field;
    } cases[] = {{"http://h/", "h"}, {"http://h:443/", "h:443"}, {"https://h:443/", "h"}, {"https://h:80/", "h:80"}};
    for (auto &c : cases) {
        xirr_url url;
        ASSERT_EQ(1, xirr_url_parse(c.text, &url, nullptr));
        Buffer field;
        xirr_url_host_field(&url, &field);
        EXPECT_STREQ(c.field, field.text) << c.text;
    }
}

}  // namespace
