// The real launcher against veldrith-update-server on port 80 of a loopback address of its own,
// serving a tree made by veldrith-publish: a fresh install boots the first release, a newer release
// is fetched alone, and a start with everything current fetches nothing; Q during a download slowed
// by the server's rate limit damages nothing and the server logs the cut transfer. The game is a
// script that records its arguments.
#include "launcher_process.h"
#include "test_support.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const char *const address = "127.0.0.19";

// True when this process may listen on port 80 of the address (root, or the capability).
bool can_listen_on_port_80() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, address, &a.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Polls condition every 20 ms for up to timeout_ms; true when it held.
template <typename F>
bool wait_for(F condition, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

long long file_size(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// Runs xdotool with args; its output (status in *status).
std::string xdotool(const std::vector<std::string> &args, int *status = nullptr) {
    LauncherOptions o;
    o.program = "/usr/bin/xdotool";
    o.args = args;
    o.capture_stdout = true;
    o.timeout_ms = 10000;
    LauncherResult r = run_launcher(o);
    if (status) *status = r.exit_status;
    return r.output;
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class LauncherWithUpdateServer : public ::testing::Test {
protected:
    TempDir work;
    std::string clients = work.file("clients");
    std::string site = work.file("site");
    std::string home = work.file("home");
    std::string executables = home + "/Library/Veldrith/executables";
    std::string record = home + "/booted.txt";

    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        if (!can_listen_on_port_80()) GTEST_SKIP() << "port 80 of " << address << " needs root";
        mkdir(clients.c_str(), 0755);
        mkdir(site.c_str(), 0755);
        mkdir(home.c_str(), 0755);
    }

    // A game client: a script that appends its name and arguments to the record, one per line, and
    // ends; padding after its last line makes it as large as a test needs.
    void add_client(const std::string &name, const std::string &payload, size_t size = 0) {
        std::string path = clients + "/" + name;
        std::string script =
            "#!/bin/sh\n# " + payload + "\nprintf '%s\\n' \"${0##*/}\" \"$@\" >> \"$HOME/booted.txt\"\nexit 0\n";
        if (script.size() < size) script += std::string(size - script.size(), '#');
        write_file(path, script);
        chmod(path.c_str(), 0755);
    }

    void publish() {
        std::string command = std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-publish '" + clients + "' '" + site +
                              "' >/dev/null";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    LauncherOptions launcher_options() const {
        LauncherOptions options;
        options.home = home;
        options.env = {{"VELDRITH_UPDATE_HOST", address}};
        options.timeout_ms = 30000;
        return options;
    }
    LauncherResult start_launcher() { return run_launcher(launcher_options()); }

    std::string launcher_log() const { return read_file(home + "/Library/Veldrith/qorvex_launcher_log.txt"); }
};

TEST_F(LauncherWithUpdateServer, InstallsUpdatesAndBootsThroughOurServer) {
    add_client("veldrith-client-1.0", "release 1.0");
    publish();
    ServerProcess server(site, std::string(address) + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();

    // A fresh install: the manifest and the one file are fetched, then the file is booted.
    LauncherResult first = start_launcher();
    EXPECT_EQ(first.exit_status, 0) << launcher_log();
    EXPECT_EQ(read_file(record), "veldrith-client-1.0\n-l\n1.096-ruv-rc3\n") << launcher_log();
    EXPECT_EQ(read_file(executables + "/veldrith-client-1.0"), read_file(clients + "/veldrith-client-1.0"));
    EXPECT_NE(read_file(executables + "/update_manifest.lst").find("veldrith-client-1.0"), std::string::npos);
    std::string log = server.log();
    EXPECT_EQ(count_of(log, "\"GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1\" 200 "), 1) << log;
    EXPECT_EQ(count_of(log, "\"GET /downloads/qorvex_v3/veldrith-client-1.0 HTTP/1.1\" 200 "), 1) << log;

    // A newer release: only the new file is fetched, and it is booted.
    add_client("veldrith-client-1.1", "release 1.1, somewhat longer than the first");
    publish();
    std::remove(record.c_str());
    LauncherResult second = start_launcher();
    EXPECT_EQ(second.exit_status, 0) << launcher_log();
    EXPECT_EQ(read_file(record), "veldrith-client-1.1\n-l\n1.096-ruv-rc3\n") << launcher_log();
    log = server.log();
    EXPECT_EQ(count_of(log, "\"GET /downloads/qorvex_v3/veldrith-client-1.1 HTTP/1.1\" 200 "), 1) << log;
    EXPECT_EQ(count_of(log, "\"GET /downloads/qorvex_v3/veldrith-client-1.0 HTTP/1.1\""), 1) << log;

    // Everything current: the manifest is read and nothing else is fetched.
    LauncherResult third = start_launcher();
    EXPECT_EQ(third.exit_status, 0) << launcher_log();
    EXPECT_NE(launcher_log().find("Everything appears to be up to date already."), std::string::npos) << launcher_log();
    log = server.log();
    EXPECT_EQ(count_of(log, "manifest_macos_executables.txt.gz HTTP/1.1\" 200 "), 3) << log;
    EXPECT_EQ(count_of(log, "\"GET /downloads/qorvex_v3/veldrith-client-"), 2) << log;
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(LauncherWithUpdateServer, QDuringASlowDownloadDamagesNothing) {
    add_client("veldrith-client-1.0", "release 1.0");
    add_client("veldrith-client-1.1", "release 1.1", 6 * 1024 * 1024);
    publish();
    std::string temporary = executables + "/download.tmp";
    {
        // About six seconds for the large file: time enough to press Q in the middle.
        ServerProcess slow(site, std::string(address) + ":80", {"--rate-limit", "1000000"});
        ASSERT_EQ(slow.port(), 80) << slow.errors();
        LauncherProcess launcher(launcher_options());
        ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 0 || !launcher.running(); }, 20000));
        ASSERT_TRUE(launcher.running()) << launcher_log();
        std::string window;
        ASSERT_TRUE(wait_for(
            [&] {
                window = xdotool({"search", "--onlyvisible", "--pid", std::to_string(launcher.pid()), "--name",
                                  "^Veldrith Launcher$"});
                return !window.empty();
            },
            10000));
        window = window.substr(0, window.find('\n'));
        int focus = -1, key = -1;
        xdotool({"windowfocus", "--sync", window}, &focus);
        xdotool({"key", "q"}, &key);
        ASSERT_EQ(focus, 0);
        ASSERT_EQ(key, 0);
        ASSERT_TRUE(launcher.wait(5000)) << "Q did not end the launcher";
        EXPECT_EQ(launcher.result().exit_status, 0);
        EXPECT_NE(access(record.c_str(), F_OK), 0) << "no game was started";
        EXPECT_NE(access((executables + "/veldrith-client-1.1").c_str(), F_OK), 0);

        // The server logs the cut transfer and stops cleanly.
        std::string cut = "\"GET /downloads/qorvex_v3/veldrith-client-1.1 HTTP/1.1\" 200 " +
                          std::to_string(file_size(clients + "/veldrith-client-1.1")) + " aborted\n";
        EXPECT_TRUE(wait_for([&] { return slow.log().find(cut) != std::string::npos; }, 5000)) << slow.log();
        EXPECT_EQ(slow.stop(), 0) << slow.errors();
    }
    // The next start, at full speed, completes the install and boots the new release.
    ServerProcess fast(site, std::string(address) + ":80");
    ASSERT_EQ(fast.port(), 80) << fast.errors();
    LauncherResult next = start_launcher();
    EXPECT_EQ(next.exit_status, 0) << launcher_log();
    EXPECT_EQ(read_file(record), "veldrith-client-1.1\n-l\n1.096-ruv-rc3\n") << launcher_log();
    EXPECT_TRUE(read_file(executables + "/veldrith-client-1.1") == read_file(clients + "/veldrith-client-1.1"));
}

}  // namespace
