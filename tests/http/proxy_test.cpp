// The proxy choice from the environment, as curl makes it: which variable serves which scheme, the
// lower-case form first, no_proxy matching, the default port, and settings that cannot be used.
#include "http/proxy.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using testing_support::LogCapture;
using testing_support::ScopedEnv;

namespace {

const char *const kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    int tls;
    const char *host;
    int result;
    const char *proxy;  // "host:port" when result is 1
};

TEST(Proxy, TheEnvironmentChoosesAsCurlDoes) {
    const Case cases[] = {
        {"nothing set", {}, 0, "h.example", 0, ""},
        {"http_proxy for http", {{"http_proxy", "http://p.example:3128"}}, 0, "h.example", 1, "p.example:3128"},
        {"http_proxy is not for https", {{"http_proxy", "http://p:3128"}}, 1, "h.example", 0, ""},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://p:3128"}}, 0, "h.example", 0, ""},
        {"https_proxy for https", {{"https_proxy", "p:8080"}}, 1, "h.example", 1, "p:8080"},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://P:8080/"}}, 1, "h.example", 1, "p:8080"},
        {"lower case wins", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, 1, "h", 1, "low:1"},
        {"all_proxy for both", {{"ALL_PROXY", "all:3"}}, 0, "h", 1, "all:3"},
        {"the scheme's own first", {{"all_proxy", "all:3"}, {"http_proxy", "own:4"}}, 0, "h", 1, "own:4"},
        {"port 1080 by default", {{"http_proxy", "http://p.example"}}, 0, "h", 1, "p.example:1080"},
        {"no_proxy: the host", {{"http_proxy", "p:1"}, {"no_proxy", "h.example"}}, 0, "h.example", 0, ""},
        {"no_proxy: a name under it", {{"http_proxy", "p:1"}, {"no_proxy", "example"}}, 0, "cdn.h.example", 0, ""},
        {"no_proxy: a leading dot", {{"http_proxy", "p:1"}, {"no_proxy", ".example"}}, 0, "h.example", 0, ""},
        {"no_proxy: not a part of a name", {{"http_proxy", "p:1"}, {"no_proxy", "ample"}}, 0, "h.example", 1, "p:1"},
        {"no_proxy: a list", {{"http_proxy", "p:1"}, {"NO_PROXY", "a.org, 127.0.20.1 ,b"}}, 0, "127.0.20.1", 0, ""},
        {"no_proxy: an address exactly", {{"http_proxy", "p:1"}, {"no_proxy", "127.0.20.1"}}, 0, "127.0.20.11", 1, "p:1"},
        {"no_proxy: case", {{"http_proxy", "p:1"}, {"no_proxy", "H.EXAMPLE"}}, 0, "h.example", 0, ""},
        {"no_proxy: * alone", {{"https_proxy", "p:1"}, {"no_proxy", " * "}}, 1, "h", 0, ""},
        {"no_proxy: * in a list is no wildcard", {{"https_proxy", "p:1"}, {"no_proxy", "a, *"}}, 1, "h", 1, "p:1"},
        {"an https proxy", {{"https_proxy", "https://p:1"}}, 1, "h", -1, ""},
        {"a socks proxy", {{"all_proxy", "socks5://p:1"}}, 1, "h", -1, ""},
        {"credentials", {{"http_proxy", "http://u:pw@p:1"}}, 0, "h", -1, ""},
        {"a bad port", {{"http_proxy", "p:99999"}}, 0, "h", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char *name : kVariables) env.emplace_back(new ScopedEnv(name, nullptr));
        for (auto &pair : c.env) env.emplace_back(new ScopedEnv(pair.first, pair.second));
        LogCapture log;
        xirr_proxy proxy;
        EXPECT_EQ(c.result, xirr_proxy_choose(c.tls, c.host, &proxy));
        if (c.result == 1) {
            EXPECT_EQ(c.proxy, std::string(proxy.host) + ":" + std::to_string(proxy.port));
        }
        if (c.result < 0) {
            EXPECT_TRUE(log.contains("Error in xirr_proxy_choose(), the proxy setting '")) << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
        while (!env.empty()) env.pop_back();  // restored newest first
    }
}

}  // namespace
