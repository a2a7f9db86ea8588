// Releases on real hosting, with the real launcher binary: nginx over TLS with a test CA and
// certificates made here with openssl, redirects (http to https, a file sent to another loopback
// host, a loop, a downgrade to http), and the default setting that keeps asking port 80 over plain
// HTTP for the same paths. Every server listens on a 127.0.20.x address of these tests' own.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "nginx_process.h"
#include "test_pki.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include <string>
#include <unistd.h>
#include <vector>

using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kFetchError;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::NginxProcess;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Each server has its own loopback address, and a line of the nginx log begins with the address
// and port that took the request. The tests can therefore tell from nginx->count() which server
// was asked, even where two of them serve the same files.
const std::string kGood = "127.0.20.1";      // https, certificate for its address
const std::string kWrongName = "127.0.20.2";  // https, a certificate issued for other addresses
const std::string kPlain = "127.0.20.3";      // http, redirects to https
const std::string kMirror = "127.0.20.4";     // https, where a file is sent
const std::string kDefault = "127.0.20.5";    // http on port 80, the default setting
const std::string kExpired = "127.0.20.6";    // https, a certificate that has expired
const std::string kProxy = "127.0.20.7";      // tinyproxy on port 8888
const std::string kNoProxy = "127.0.20.8";    // nothing listens here

// tinyproxy on kProxy:8888, tunnelling to port 443 only; its log is read by the tests.
class Tinyproxy {
public:
    // Starts the proxy and waits up to 5000 ms for port 8888 to accept connections. The
    // constructor cannot fail a test by itself, so the outcome is kept in ready_, which a test
    // must check before it sends requests through the proxy.
    Tinyproxy() {
        // ConnectPort 443 is a rule the last proxy test rests on: a CONNECT to any other port,
        // such as 8443, is answered with 403.
        write_file(dir_.file("tinyproxy.conf"), "User root\nGroup root\nPort 8888\nListen " + kProxy +
                                                     "\nTimeout 30\nLogFile \"" + dir_.file("tinyproxy.log") +
                                                     "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.0/8\n"
                                                     "ConnectPort 443\n");
        LauncherOptions o;
        o.program = "/usr/bin/tinyproxy";
        // With -d tinyproxy stays in the foreground, so the process held in process_ is the proxy
        // itself and not a parent that has already exited.
        o.args = {"-d", "-c", dir_.file("tinyproxy.conf")};
        o.timeout_ms = 600000;
        process_.reset(new testing_support::LauncherProcess(o));
        ready_ = testing_support::wait_for([] { return testing_support::accepts_connections(kProxy, 8888); }, 5000);
    }
    bool ready() const { return ready_; }
    std::string log() const { return read_file(dir_.file("tinyproxy.log")); }

private:
    // Declared before process_ and so destroyed after it: the configuration and the log outlive
    // the object that runs the proxy.
    TempDir dir_;
    std::unique_ptr<testing_support::LauncherProcess> process_;
    bool ready_ = false;
};

// Every test gets a fresh fixture: a new CA, an empty launcher home, a client directory of
// releases, the site published from it, and an nginx of its own. Counts taken from the nginx log
// therefore cover one test, but all the launcher runs within it.
class Hosting : public ::testing::Test, protected LauncherHome {
protected:
    net_test::TestPki pki;
    TempDir client;
    TempDir site;
    // Last of these four members, so it is destroyed first, while the certificates in pki and the
    // files in site that nginx serves still exist.
    std::unique_ptr<NginxProcess> nginx;

    // The order matters: the certificates must exist before the configuration names them, and the
    // first release is published before nginx starts. A skip or a failed assertion made directly
    // here returns at once, and googletest then does not run the test body.
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "servers on ports 80 and 443 need root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        ASSERT_TRUE(pki.ok());
        // kWrongName is left out on purpose. Its server presents this same certificate, which is
        // what produces the address mismatch.
        ASSERT_TRUE(pki.issue("hosts", "IP:" + kGood + ",IP:" + kPlain + ",IP:" + kMirror));
        ASSERT_TRUE(pki.issue("expired", "IP:" + kExpired, true));
        // Every test begins with this one release published, and the failure tests expect to fall
        // back to it.
        add_release("veldrith-1.000");
        publish();
        std::string root = site.path();
        // Builds one TLS server block on port 443. All of them share the same root, so a file is
        // the same from each host, and body adds locations that a single server needs.
        auto tls = [&](const std::string &address, const std::string &cert, const std::string &body) {
            return "  server {\n    listen " + address + ":443 ssl;\n    ssl_certificate " + pki.file(cert + ".pem") +
                   ";\n    ssl_certificate_key " + pki.file(cert + ".key") + ";\n    root " + root + ";\n" + body +
                   "  }\n";
        };
        // The exact-match location catches veldrith-1.001 on kGood alone. Tests that want a file
        // straight from kGood publish 1.002 or 1.003 instead. The loop sends a path back to itself
        // through $uri, and kPlain keeps the path through $request_uri, so both the manifest and
        // the releases can be asked for there.
        std::string servers =
            tls(kGood, "hosts",
                // A file handed to another host, a loop, and a downgrade to plain http.
                "    location = /downloads/qorvex_v3/veldrith-1.001 { return 302 https://" + kMirror +
                    "/downloads/qorvex_v3/veldrith-1.001; }\n"
                    "    location /loop/ { return 302 $uri; }\n"
                    "    location /down/ { return 301 http://" + kPlain + "/downloads/qorvex_v3/" + kManifestName +
                    "; }\n") +
            tls(kWrongName, "hosts", "") + tls(kMirror, "hosts", "") + tls(kExpired, "expired", "") +
            "  server {\n    listen " + kPlain + ":80;\n    return 301 https://" + kGood + "$request_uri;\n  }\n" +
            "  server {\n    listen " + kDefault + ":80;\n    root " + root + ";\n  }\n";
        // The pairs repeat the listen lines of the six server blocks above; keep the two in step
        // when a server is added.
        nginx.reset(new NginxProcess(servers, {{kGood, 443}, {kWrongName, 443}, {kPlain, 80}, {kMirror, 443},
                                               {kDefault, 80}, {kExpired, 443}}));
        ASSERT_TRUE(nginx->ready()) << nginx->error_log();
    }

    void add_release(const std::string &name) { ASSERT_TRUE(write_file(client.file(name), game_script(name))); }
    // Runs the real publisher from client to site. nginx serves site directly, so a release
    // published in the middle of a test is visible without a restart.
    void publish() {
        // Starts as a failure, so that the check below cannot pass on a status that was not filled
        // in.
        int status = -1;
        std::string out = run_tool(std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-publish",
                                   {client.path(), site.path()}, &status);
        ASSERT_EQ(status, 0) << out;
    }
    // The launcher with the update URL (none: the setting unset) and the test CA as the trust store.
    std::vector<std::pair<std::string, std::string>> extra_env;
    static bool has(const std::vector<std::pair<std::string, std::string>> &env, const std::string &name) {
        for (auto &pair : env)
            if (pair.first == name) return true;
        return false;
    }
    // Builds the whole environment of one launcher run, so that the result depends on the
    // arguments and extra_env and not on the shell that started the tests. An empty url means the
    // variable is removed, not set to an empty text.
    LauncherResult run(const std::string &url, const std::string &ca = "ca.pem",
                       const std::vector<std::string> &args = {}) {
        LauncherOptions o;
        o.home = home.path();
        o.args = args;
        // The host is set in every run, but a run with a URL is expected to go to that URL. It is
        // what run("") falls back to, which leads to kDefault on port 80.
        o.env = {{"VELDRITH_UPDATE_HOST", kDefault}, {"SSL_CERT_FILE", pki.file(ca)}};
        if (url.empty())
            o.unset_env.push_back("VELDRITH_UPDATE_URL");
        else
            o.env.push_back({"VELDRITH_UPDATE_URL", url});
        // OpenSSL can also take CAs from this directory. An inherited value could add trust beyond
        // the one CA file the test chose.
        o.unset_env.push_back("SSL_CERT_DIR");
        for (auto &pair : extra_env) o.env.push_back(pair);
        // A proxy variable inherited from the shell would reroute requests and upset the log
        // counts. Names the test set itself are skipped, or they would be both set and unset.
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"})
            if (!has(extra_env, name)) o.unset_env.push_back(name);
        o.timeout_ms = 60000;
        return run_launcher(o);
    }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    // The tests compare this whole text with a single boot_record(), so a record left from an
    // earlier run must be cleared with forget_boots() first.
    std::string booted() const { return read_file(runs); }
    // The path of the started file and its two arguments, one to a line: for veldrith-1.000 the
    // path ending in /veldrith-1.000, then -l, then 1.096-ruv-rc3.
    std::string boot_record(const std::string &name) const {
        return executables + "/" + name + "\n-l\n1.096-ruv-rc3\n";
    }
    // Forgets the boots so far, bootname.txt included, as a game that started well does.
    void forget_boots() {
        // The results are ignored, since a file that is already absent is as good as removed.
        unlink(runs.c_str());
        unlink((config + "/bootname.txt").c_str());
    }
};

TEST_F(Hosting, InstallsAndUpdatesOverHttps) {
    LauncherResult first = run("https://" + kGood + "/downloads/qorvex_v3/");
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.000")) << log();
    EXPECT_EQ(read_file(executables + "/veldrith-1.000"), read_file(client.file("veldrith-1.000")));
    EXPECT_EQ(nginx->count(kGood + ":443 https " + kGood + " \"GET /downloads/qorvex_v3/" + kManifestName), 1);

    add_release("veldrith-1.002");
    publish();
    forget_boots();
    // The same directory written another way, with the default port spelled out and no slash at
    // the end. The request counted below must still have the same path.
    LauncherResult second = run("https://" + kGood + ":443/downloads/qorvex_v3");
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.002")) << log();
    EXPECT_EQ(nginx->count(kGood + ":443 https " + kGood + " \"GET /downloads/qorvex_v3/veldrith-1.002 HTTP/1.1\" 200"),
              1);
}

TEST_F(Hosting, RefusedCertificatesAreLoggedAndTheInstalledGameBoots) {
    ASSERT_EQ(run("https://" + kGood + "/downloads/qorvex_v3/").exit_status, 0);
    ASSERT_EQ(booted(), boot_record("veldrith-1.000")) << log();
    // A newer release is on offer during the refused runs, so a launcher that went past a bad
    // certificate would boot 1.002 and be noticed.
    add_release("veldrith-1.002");
    publish();
    struct {
        const char *name;
        std::string url;
        std::string ca;
        // Begins with the closing quote because the host, taken from the URL, is put in front of
        // it in the check.
        std::string reason;
    } cases[] = {
        {"another CA", "https://" + kGood + "/downloads/qorvex_v3/", "other_ca.pem",
         "' was refused: unable to get local issuer certificate."},
        {"expired", "https://" + kExpired + "/downloads/qorvex_v3/", "ca.pem", "' was refused: certificate has expired."},
        {"name mismatch", "https://" + kWrongName + "/downloads/qorvex_v3/", "ca.pem",
         "' was refused: IP address mismatch."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        forget_boots();
        // kFetchError is the same text in every case, so a log left from the case before could
        // satisfy the check for it.
        unlink((config + "/qorvex_launcher_log.txt").c_str());
        LauncherResult result = run(c.url, c.ca);
        EXPECT_EQ(result.exit_status, 0);
        std::string text = log();
        std::string host = c.url.substr(8, c.url.find('/', 8) - 8);
        EXPECT_NE(text.find("Error in xirr_http_downloader::download(), the TLS certificate of '" + host + c.reason),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(kFetchError), std::string::npos) << text;
        EXPECT_EQ(booted(), boot_record("veldrith-1.000")) << "the installed game boots";
    }
    EXPECT_EQ(nginx->count("veldrith-1.002"), 0) << "nothing was fetched past a refused certificate";
    // The spaces on both sides match the scheme field of a log line without matching https.
    EXPECT_EQ(nginx->count(" http "), 0) << "no fallback to plain http";
}

TEST_F(Hosting, RedirectsLeadFromHttpToHttpsAndAFileToAnotherHost) {
    // This is the one release name that kGood redirects, so the file passes through a second
    // redirect, to kMirror, where it is answered with 200.
    add_release("veldrith-1.001");
    publish();
    LauncherResult result = run("http://" + kPlain + "/downloads/qorvex_v3/", "ca.pem", {"-v"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.001")) << log();
    EXPECT_EQ(read_file(executables + "/veldrith-1.001"), read_file(client.file("veldrith-1.001")));
    std::string text = log();
    EXPECT_NE(text.find("Redirect 301 from 'http://" + kPlain + "/downloads/qorvex_v3/" + kManifestName + "' to 'https://" +
                        kGood + "/downloads/qorvex_v3/" + kManifestName + "'.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Redirect 302 from 'https://" + kGood + "/downloads/qorvex_v3/veldrith-1.001' to 'https://" +
                        kMirror + "/downloads/qorvex_v3/veldrith-1.001'.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(nginx->count(kMirror + ":443 https " + kMirror + " \"GET /downloads/qorvex_v3/veldrith-1.001 HTTP/1.1\" 200"),
              1);
}

TEST_F(Hosting, ALoopAndADowngradeToHttpAreRefusedAndTheInstalledGameBoots) {
    // Installs 1.000 first, as the game to fall back on. No newer release is published in this
    // test, so the log line, not the boot record, shows that the update was refused.
    ASSERT_EQ(run("https://" + kGood + "/downloads/qorvex_v3/").exit_status, 0);
    struct {
        const char *name;
        std::string url;
        std::string line;
    } cases[] = {
        {"loop", "https://" + kGood + "/loop/",
         "Error in xirr_http_downloader::download(), more than 5 redirects from 'https://" + kGood + "/loop/"},
        {"downgrade", "https://" + kGood + "/down/",
         "Error in xirr_http_downloader::download(), redirect from https to http refused: 'https://" + kGood +
             "/down/" + kManifestName + "' to 'http://" + kPlain + "/downloads/qorvex_v3/" + kManifestName + "'."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        forget_boots();
        LauncherResult result = run(c.url);
        EXPECT_EQ(result.exit_status, 0);
        std::string text = log();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(booted(), boot_record("veldrith-1.000"));
    }
    // Requests 1 to 6 are each answered with a 302. The sixth answer would be the sixth redirect,
    // over the limit of 5, so no seventh request is made.
    EXPECT_EQ(nginx->count("/loop/"), 6) << "the first request and five redirects";
    EXPECT_EQ(nginx->count(kPlain + ":80"), 0) << "the downgrade was never requested";
}

TEST_F(Hosting, AMalformedUpdateUrlIsLoggedAndTheInstalledGameBoots) {
    ASSERT_EQ(run("https://" + kGood + "/downloads/qorvex_v3/").exit_status, 0);
    // Paired by index with reasons, and the loop below counts to 3: a new case needs an entry in
    // both and a new bound.
    const char *urls[] = {"ftp://" "127.0.20.1/downloads/", "https://127.0.20.1:99999/x/", "https://127.0.20.1/x/?a=b"};
    const char *reasons[] = {"not an http:// or https:// URL", "the port is not a number from 1 to 65535",
                             "a directory URL cannot carry a query"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(urls[i]);
        forget_boots();
        EXPECT_EQ(run(urls[i]).exit_status, 0);
        std::string text = log();
        EXPECT_NE(text.find(std::string("Error in run_executable_updater(), the update URL '") + urls[i] +
                            "' cannot be used: " + reasons[i] + ".\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(booted(), boot_record("veldrith-1.000"));
    }
}

TEST_F(Hosting, WithoutTheSettingTheLauncherAsksPort80OverPlainHttpForTheSamePathsOnOneConnection) {
    add_release("veldrith-1.001");
    publish();
    LauncherResult result = run("");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.001")) << log();
    std::vector<std::string> lines = nginx->log_lines();
    // Fatal, because the lines are indexed below. Two lines mean one request for the manifest and
    // one for the release.
    ASSERT_EQ(lines.size(), 2u);
    std::string prefix = kDefault + ":80 http " + kDefault + " \"GET /downloads/qorvex_v3/";
    // rfind with position 0 returns 0 when the line starts with the prefix and npos otherwise. The
    // "-" after via= shows that no proxy was involved.
    EXPECT_EQ(lines[0].rfind(prefix + kManifestName + " HTTP/1.1\" 200 - via=- conn=", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(prefix + "veldrith-1.001 HTTP/1.1\" 200 - via=- conn=", 0), 0u) << lines[1];
    // The only difference on the wire: the file comes over the manifest's connection.
    EXPECT_EQ(lines[0].substr(lines[0].rfind(" conn=")), lines[1].substr(lines[1].rfind(" conn="))) << lines[1];
}

TEST_F(Hosting, HttpsRequestsShareOneConnection) {
    // Not 1.001, which kGood would redirect to kMirror: that would add a third log line and a
    // connection to another host.
    add_release("veldrith-1.002");
    publish();
    LauncherResult result = run("https://" + kGood + "/downloads/qorvex_v3/");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.002")) << log();
    std::vector<std::string> lines = nginx->log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Compares the text from the last " conn=" to the end of each line, which is the same for both
    // requests when the connection was reused.
    EXPECT_EQ(lines[0].substr(lines[0].rfind(" conn=")), lines[1].substr(lines[1].rfind(" conn="))) << lines[1];
}

TEST_F(Hosting, ProxiesCarryHttpAndHttpsNoProxyGoesDirectAndProxyFailuresAreNamed) {
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.ready());
    const std::string proxy_url = "http://" + kProxy + ":8888";

    // Plain http through the proxy: the absolute URL goes to it, and it adds its Via field.
    extra_env = {{"http_proxy", proxy_url}};
    EXPECT_EQ(run("http://" + kDefault + "/downloads/qorvex_v3/").exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.000")) << log();
    // The two requests are the manifest and veldrith-1.000, each marked by the proxy's name in the
    // Via field that nginx logs.
    EXPECT_EQ(nginx->count("(tinyproxy/"), 2) << "the proxy brought both requests";
    EXPECT_NE(proxy.log().find("GET http://" + kDefault + "/downloads/qorvex_v3/" + kManifestName), std::string::npos)
        << proxy.log();
    EXPECT_EQ(nginx->count(kDefault + ":80 http " + kDefault + " \"GET /downloads/qorvex_v3/veldrith-1.000 HTTP/1.1\" 200 - via="),
              1);

    // https through a CONNECT tunnel, in the upper-case form, with the certificate checked at the origin.
    add_release("veldrith-1.002");
    publish();
    forget_boots();
    // Replaces the whole list, so http_proxy from the step before is gone and run() removes it
    // from the environment.
    extra_env = {{"HTTPS_PROXY", proxy_url}};
    EXPECT_EQ(run("https://" + kGood + "/downloads/qorvex_v3/").exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.002")) << log();
    EXPECT_NE(proxy.log().find("CONNECT " + kGood + ":443"), std::string::npos) << proxy.log();
    EXPECT_EQ(nginx->count(kGood + ":443 https " + kGood + " \"GET /downloads/qorvex_v3/veldrith-1.002 HTTP/1.1\" 200"), 1);

    // no_proxy: the host is reached directly, the proxy sees nothing more.
    add_release("veldrith-1.003");
    publish();
    forget_boots();
    // The log already holds the CONNECT of the step before. Its length now serves as the starting
    // point of the search below, so that a new CONNECT alone would be found.
    std::string proxy_log_before = proxy.log();
    // The host is the second entry and follows a space, so the list must be split at the comma and
    // trimmed for it to match.
    extra_env = {{"https_proxy", proxy_url}, {"no_proxy", "example.org, " + kGood}};
    EXPECT_EQ(run("https://" + kGood + "/downloads/qorvex_v3/").exit_status, 0);
    EXPECT_EQ(booted(), boot_record("veldrith-1.003")) << log();
    EXPECT_EQ(proxy.log().find("CONNECT", proxy_log_before.size()), std::string::npos) << proxy.log();

    // Proxy failures name the proxy, and the installed game boots.
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string url;
        // The start of the expected message. In the refused tunnel it stops after the 403, which
        // the proxy gives because port 8443 is outside its ConnectPort, and leaves the rest of the
        // status line open.
        std::string line;
    } failures[] = {
        {"nothing listens", {{"http_proxy", "http://" + kNoProxy + ":8888"}}, "http://" + kDefault + "/downloads/qorvex_v3/",
         "Error in xirr_http_downloader::download(), cannot connect to the proxy '" + kNoProxy + ":8888'."},
        {"tunnel refused", {{"https_proxy", proxy_url}}, "https://" + kGood + ":8443/downloads/qorvex_v3/",
         "Error in xirr_proxy_open_tunnel(), the proxy '" + kProxy + ":8888' gave no tunnel to '" + kGood +
             ":8443': it answered 'HTTP/1.1 403"},
        {"unusable setting", {{"https_proxy", "socks5://" + kProxy + ":1080"}}, "https://" + kGood + "/downloads/qorvex_v3/",
         "Error in xirr_proxy_choose(), the proxy setting 'socks5://" + kProxy +
             ":1080' cannot be used: not an http:// or https:// URL."},
    };
    for (auto &f : failures) {
        SCOPED_TRACE(f.name);
        forget_boots();
        extra_env = f.env;
        EXPECT_EQ(run(f.url).exit_status, 0);
        std::string text = log();
        EXPECT_NE(text.find(f.line), std::string::npos) << text;
        // 1.003 was installed by the no_proxy step and is still the newest release, so this shows
        // that the game boots, while the log line above shows that the proxy failed.
        EXPECT_EQ(booted(), boot_record("veldrith-1.003"));
    }
}

}  // namespace
