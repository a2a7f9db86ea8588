// Real web servers with the settings they ship with or that operators commonly turn on, serving a tree
// written by veldrith-publish: Apache with "AddEncoding x-gzip .gz" (Debian's stock mime.conf), which
// sends the manifest and the transfers list with "Content-Encoding: x-gzip", and nginx with
// "gzip_static always", which sends the compressed copy beside a release for the plain name with
// "Content-Encoding: gzip". Both must update a launcher: a ".gz" resource sent with a gzip coding is
// the file as stored, any other is inflated and checked against the manifest.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "nginx_process.h"
#include "test_support.h"
#include "window_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::accepts_connections;
using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kRelease = "veldrith-1.001";
const std::string kBootArguments = "\n-l\n1.096-ruv-rc3\n";

// A port on 127.0.0.1 that nothing listens on now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &length) == 0) port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Apache in the foreground with a minimal configuration of its own in a temporary directory, serving
// root on 127.0.0.1:port with extra directives; stopped (by its process) at scope end.
class ApacheProcess {
public:
    ApacheProcess(const std::string &root, int port, const std::string &extra) {
        const std::string d = dir_.path();
        const std::string modules = "/usr/lib/apache2/modules/";
        std::string conf = "ServerRoot " + d + "\nServerName localhost\nPidFile " + d + "/apache.pid\n" +
                           "DefaultRuntimeDir " + d + "\nMutex file:" + d + " default\nErrorLog " + d + "/error.log\n" +
                           "LoadModule mpm_event_module " + modules + "mod_mpm_event.so\n" +
                           "LoadModule authz_core_module " + modules + "mod_authz_core.so\n" +
                           "LoadModule mime_module " + modules + "mod_mime.so\nTypesConfig /etc/mime.types\n" +
                           "User nobody\nGroup nogroup\nListen 127.0.0.1:" + std::to_string(port) + "\n" +
                           "LogFormat \"%r %>s %{Content-Encoding}o\" short\nCustomLog " + d + "/access.log short\n" +
                           "DocumentRoot " + root + "\n<Directory " + root + ">\n  Require all granted\n</Directory>\n" +
                           extra + "\n";
        write_file(d + "/apache2.conf", conf);
        LauncherOptions o;
        o.program = "/usr/sbin/apache2";
        o.args = {"-f", d + "/apache2.conf", "-DFOREGROUND"};
        o.timeout_ms = 600000;
        process_.reset(new LauncherProcess(o));
        ready_ = testing_support::wait_for([&] { return accepts_connections("127.0.0.1", port); }, 10000);
    }
    bool ready() const { return ready_; }
    std::string access_log() const { return read_file(dir_.file("access.log")); }
    std::string error_log() const { return read_file(dir_.file("error.log")); }

private:
    TempDir dir_;
    std::unique_ptr<LauncherProcess> process_;
    bool ready_ = false;
};

class StockServers : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client, site;
    std::string body;

    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        ASSERT_TRUE(write_file(client.file(kRelease), game_script(kRelease, 64 * 1024)));
        std::string out;
        ASSERT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
        body = read_file(site.path() + kServed + kRelease);
        // Another user (the server's) reads the tree.
        ASSERT_EQ(run_tool("/bin/chmod", {"-R", "a+rX", site.path()}), "");
        ASSERT_EQ(chmod(site.path().c_str(), 0755), 0);
    }

    // The launcher run against the release directory at url: it must install the release and start it.
    void expect_update_from(const std::string &url, const std::string &server_log) {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_URL", url}};
        o.timeout_ms = 60000;
        std::string log_path = config + "/qorvex_launcher_log.txt";
        LauncherResult r = testing_support::run_launcher_closing_no_game_window(o, log_path);
        EXPECT_FALSE(r.killed) << read_file(log_path);
        EXPECT_EQ(r.exit_status, 0) << read_file(log_path);
        EXPECT_TRUE(read_file(executables + "/" + kRelease) == body) << read_file(log_path) << server_log;
        EXPECT_EQ(read_file(runs), executables + "/" + kRelease + kBootArguments) << read_file(log_path) << server_log;
    }

    // The Content-Encoding field of the server's answer to a GET of url (curl, which asks for no coding).
    static std::string coding_of(const std::string &url) {
        std::string head = run_tool("/usr/bin/curl", {"-s", "-o", "/dev/null", "-D", "-", url});
        for (const std::string &line : testing_support::split_lines(head))
            if (strncasecmp(line.c_str(), "Content-Encoding:", 17) == 0) {
                std::string value = line.substr(17);
                while (!value.empty() && (value[0] == ' ' || value.back() == '\r')) {
                    if (value[0] == ' ') value.erase(0, 1);
                    else value.pop_back();
                }
                return value;
            }
        return "";
    }
};

TEST_F(StockServers, ApacheWithAddEncodingXGzipForGzFilesUpdatesTheLauncher) {
    ASSERT_EQ(access("/usr/sbin/apache2", X_OK), 0) << "apache2 is missing: run scripts/bootstrap";
    int port = free_port();
    ApacheProcess apache(site.path(), port, "AddEncoding x-gzip .gz .tgz\nAddType application/x-gzip .gz");
    ASSERT_TRUE(apache.ready()) << apache.error_log();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + kServed;
    // The setting is in effect: the manifest goes out as x-gzip.
    ASSERT_EQ(coding_of(url + kManifestName), "x-gzip") << apache.access_log() << apache.error_log();
    expect_update_from(url, apache.access_log());
}

TEST_F(StockServers, NginxWithGzipStaticAlwaysUpdatesTheLauncher) {
    // The operator's compressed copy beside the release; the server sends it for the plain name. The
    // publisher's own compressed copies are left out, so that the release itself is fetched.
    std::string served = site.path() + kServed;
    ASSERT_EQ(run_tool("/bin/sh", {"-c", "cd '" + served + "' && gzip -k -9 " + kRelease +
                                             " && chmod a+r " + kRelease + ".gz && rm -rf launcher.transfers "
                                             "transfers_macos_executables.txt.gz"}),
              "");
    int port = free_port();
    testing_support::NginxProcess nginx("server { listen 127.0.0.1:" + std::to_string(port) + "; root " + site.path() +
                                            "; gzip_static always; }\n",
                                        {{"127.0.0.1", port}});
    ASSERT_TRUE(nginx.ready()) << nginx.error_log();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + kServed;
    ASSERT_EQ(coding_of(url + kRelease), "gzip");
    expect_update_from(url, nginx.error_log());
}

}  // namespace
