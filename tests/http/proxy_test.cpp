// The proxy choice from the environment, as curl makes it: which variable serves which scheme, the
// lower-case form first, no_proxy matching, the default port, and settings that cannot be used.
#include "http/proxy.h"

#include "loopback.h"
#include "scripted_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using testing_support::LogCapture;
using testing_support::ScopedEnv;
using testing_support::ScriptedServer;
using net_test::loopback_address;

namespace {

// Each variable the cases may set, in both spellings. All of them are unset before each case, so
// that proxy settings of the machine running the test cannot change a result.
const char *const kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// One environment and one question put to it: which proxy, if any, serves this host under this
// scheme.
struct Case {
    const char *name;
    // Variables to set, as name and value; those not named here stay unset.
    std::vector<std::pair<const char *, const char *>> env;
    // 0 asks for an http connection, 1 for an https one.
    int tls;
    const char *host;
    // 1 when a proxy is to be used, 0 for a direct connection, -1 when the setting found cannot be
    // used.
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
        {"no_proxy: an address, not its last numbers", {{"http_proxy", "p:1"}, {"no_proxy", "0.20.1"}}, 0, "127.0.20.1", 1, "p:1"},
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
        // These are set on top of the unset ones, so a variable used by the case has two entries
        // in env: the first remembers the machine's own value, the second the unset state.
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
            // Choosing a proxy or going direct must log nothing; only a setting that cannot be
            // used is reported.
            EXPECT_EQ("", log.text());
        }
        while (!env.empty()) env.pop_back();  // restored newest first
    }
}

// The proxy's answer to CONNECT, read from a real connection: only a 2xx status line opens the
// tunnel, and an answer with a NUL byte in its status line is refused, not read past.
TEST(Proxy, OnlyA2xxStatusLineOpensTheTunnel) {
    // The accepted rows show that the reason text may be missing and that further header lines may
    // follow. The refused ones include a status that is too short ("2"), one that is too long
    // ("2000"), another protocol version and bare line feeds.
    struct Answer {
        // A std::string rather than a C string, because some answers contain a NUL byte; those are
        // built with an explicit length, as the constructor from a plain literal would stop at the
        // NUL.
        std::string bytes;
        int result;
    } answers[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 1},
        {"HTTP/1.0 204\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nProxy-Agent: p\r\n\r\n", 1},
        {std::string("HTTP/1.1 200\0 OK\r\n\r\n", 19), 0},
        {std::string("\0\r\n\r\n", 5), 0},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 0},
        {"HTTP/1.1 2\r\n\r\n", 0},
        {"HTTP/1.1 2000\r\n\r\n", 0},
        {"HTTP/2 200\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\n\n\r\n\r\n", 0},
    };
    for (const Answer &a : answers) {
        // PrintToString shows control characters in escaped form, so a failing answer can be
        // recognised in the trace.
        SCOPED_TRACE(testing::PrintToString(a.bytes));
        ScriptedServer server;
        ASSERT_TRUE(server.ok());
        // The answer is put in place before the connection is made, so it is ready when the
        // CONNECT request arrives.
        server.add_response(a.bytes);
        xirr_tcp_socket socket;
        sockaddr_in address = loopback_address(0);
        ASSERT_EQ(socket.blocking_connect(&address, server.port(), 5000), 1);
        xirr_proxy proxy;
        // The socket is already connected to the server; the host and port filled in here are what
        // the failure message checked below must name.
        snprintf(proxy.host, sizeof proxy.host, "127.0.0.1");
        proxy.port = server.port();
        LogCapture log;
        EXPECT_EQ(a.result, xirr_proxy_open_tunnel(&socket, &proxy, "origin.example:443", 10000));
        // The message has to appear exactly when the tunnel is refused, so this check also fails
        // if a good answer is logged as an error.
        EXPECT_EQ(a.result == 0, log.contains("Error in xirr_proxy_open_tunnel(), the proxy '127.0.0.1:" +
                                               std::to_string(server.port()) + "' gave no tunnel to 'origin.example:443'"))
            << log.text();
        socket.disconnect_close();
        ASSERT_EQ(1u, server.requests().size());
        // A position of 0 means the request begins with these two lines; whatever headers come
        // after them are left unchecked.
        EXPECT_EQ(0u, server.requests()[0].find("CONNECT origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n"));
    }
}

}  // namespace
