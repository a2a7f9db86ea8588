// The update URL reaches every request of a run: with a directory of its own, a port and https, the
// remote manifest, the transfers list and the encoded file are all asked for there; with a proxy
// setting, all three go through the proxy. The real launcher, nginx over TLS with a test CA, and a
// scripted proxy that records the request lines it gets.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "nginx_process.h"
#include "scripted_server.h"
#include "test_pki.h"
#include "test_support.h"
#include "update/transfers_list.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::NginxProcess;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kTlsHost = "127.0.22.1";  // nginx, https on port 8443
const std::string kAbsent = "127.0.22.2";  // nothing listens: only a proxy can answer for it
const std::string kProxy = "127.0.22.3";   // the scripted proxy, port 3128
const std::string kDirectory = "/mirror/downloads/qorvex_v3/";  // the releases, below a prefix of the site

// A release large enough that its compressed copy is listed, and fetched instead of the file.
class UpdateSource : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client, site;
    std::string served;  // the published directory

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "nginx runs as root here";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        ASSERT_TRUE(write_file(client.file("veldrith-1.000"), game_script("veldrith-1.000", 200000)));
        served = site.path() + kDirectory;
        int status = -1;
        std::string out = run_tool(std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-publish",
                                   {client.path(), site.path() + "/mirror"}, &status);
        ASSERT_EQ(status, 0) << out;
    }

    // The encoded file's path in the published directory, as the transfers list names it.
    std::string encoded_path() {
        std::string text = run_tool("/bin/sh", {"-c", "gzip -dc '" + served + transfers_list_name + "'"});
        transfers_list list;
        EXPECT_EQ(list.load_text(text.data(), text.size()), 1) << text;
        return list.entries.empty() ? std::string() : std::string(list.entries[0].path);
    }

    int run(const std::string &url, const std::vector<std::pair<std::string, std::string>> &env) {
        LauncherOptions o;
        o.home = home.path();
        o.env = env;
        o.env.push_back({"VELDRITH_UPDATE_URL", url});
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY", "SSL_CERT_DIR"}) {
            bool given = false;
            for (auto &pair : env) given = given || pair.first == name;
            if (!given) o.unset_env.push_back(name);
        }
        o.timeout_ms = 60000;
        return run_launcher(o).exit_status;
    }

    void expect_installed_and_booted() {
        EXPECT_EQ(read_file(executables + "/veldrith-1.000"), read_file(client.file("veldrith-1.000")));
        EXPECT_EQ(read_file(runs), executables + "/veldrith-1.000\n-l\n1.096-ruv-rc3\n")
            << read_file(config + "/qorvex_launcher_log.txt");
    }
};

TEST_F(UpdateSource, AnHttpsUrlWithAPortAndADirectoryReachesEveryRequest) {
    net_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.issue("host", "IP:" + kTlsHost));
    NginxProcess nginx("  server {\n    listen " + kTlsHost + ":8443 ssl;\n    ssl_certificate " + pki.file("host.pem") +
                           ";\n    ssl_certificate_key " + pki.file("host.key") + ";\n    root " + site.path() +
                           ";\n  }\n",
                       {{kTlsHost, 8443}});
    ASSERT_TRUE(nginx.ready()) << nginx.error_log();
    std::string encoded = encoded_path();
    ASSERT_FALSE(encoded.empty());

    EXPECT_EQ(run("https://" + kTlsHost + ":8443" + kDirectory, {{"SSL_CERT_FILE", pki.file("ca.pem")}}), 0);
    expect_installed_and_booted();
    // Server address and port, scheme, Host field, request line, status: the same for all three.
    const std::string at = kTlsHost + ":8443 https " + kTlsHost + ":8443 \"GET " + kDirectory;
    std::vector<std::string> lines = nginx.log_lines();
    ASSERT_EQ(lines.size(), 3u) << "the manifest, the transfers list and the encoded file, nothing else";
    EXPECT_EQ(lines[0].rfind(at + kManifestName + " HTTP/1.1\" 200 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(at + transfers_list_name + " HTTP/1.1\" 200 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(at + encoded + " HTTP/1.1\" 200 ", 0), 0u) << lines[2];
}

TEST_F(UpdateSource, AProxySettingCarriesEveryRequest) {
    std::string encoded = encoded_path();
    ASSERT_FALSE(encoded.empty());
    // The proxy answers each request with the published bytes, one request per connection.
    ScriptedServer proxy(kProxy, 3128);
    ASSERT_TRUE(proxy.ok());
    for (const std::string &name : {kManifestName, std::string(transfers_list_name), encoded}) {
        std::string body = read_file(served + name);
        ASSERT_FALSE(body.empty()) << name;
        proxy.add_response("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
    }

    const std::string origin = "http://" + kAbsent + ":8080";
    EXPECT_EQ(run(origin + kDirectory, {{"http_proxy", "http://" + kProxy + ":3128"}}), 0);
    expect_installed_and_booted();
    std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string names[] = {kManifestName, transfers_list_name, encoded};
    for (int i = 0; i < 3; i++) {
        // The absolute URL of the source's directory, and the Host field of the origin.
        EXPECT_EQ(requests[i].rfind("GET " + origin + kDirectory + names[i] + " HTTP/1.1\r\n", 0), 0u) << requests[i];
        EXPECT_NE(requests[i].find("\r\nHost: " + kAbsent + ":8080\r\n"), std::string::npos) << requests[i];
    }
}

}  // namespace
