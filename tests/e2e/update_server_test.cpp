// The real launcher against veldrith-update-server on port 80 of a loopback address of its own,
// serving a tree made by veldrith-publish: a fresh install boots the first release, a newer release
// is fetched alone, and a start with everything current fetches nothing; Q during a download slowed
// by the server's rate limit damages nothing and the server logs the cut transfer. The game is a
// script that records its arguments.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "update_server_process.h"
#include "window_manager.h"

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

using testing_support::file_size;
using testing_support::find_launcher_window;
using testing_support::game_script;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::wait_for;
using testing_support::count_of;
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

class LauncherWithUpdateServer : public ::testing::Test, protected LauncherHome {
protected:
    TempDir clients;  // the operator's client directory
    TempDir site;     // what the server serves

    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        if (!can_listen_on_port_80()) GTEST_SKIP() << "port 80 of " << address << " needs root";
    }

    void add_client(const std::string &name, size_t size = 0) {
        ASSERT_TRUE(write_file(clients.file(name), game_script(name, size)));
    }
    void publish() {
        std::string out;
        ASSERT_EQ(run_publish({"--no-encodings", clients.path(), site.path()}, &out), 0) << out;  // plain transfers
    }
    // The record of one boot: the game's path and its arguments.
    std::string boot_record(const std::string &name) const {
        return executables + "/" + name + "\n-l\n1.096-ruv-rc3\n";
    }

    LauncherOptions launcher_options() const {
        LauncherOptions options;
        options.home = home.path();
        options.env = {{"VELDRITH_UPDATE_HOST", address}};
        options.timeout_ms = 30000;
        return options;
    }
    LauncherResult start_launcher() { return run_launcher(launcher_options()); }

    std::string launcher_log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
};

TEST_F(LauncherWithUpdateServer, InstallsUpdatesAndBootsThroughOurServer) {
    add_client("veldrith-client-1.0");
    publish();
    ServerProcess server(site.path(), std::string(address) + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();

    // A fresh install: the manifest and the one file are fetched, then the file is booted.
    LauncherResult first = start_launcher();
    EXPECT_EQ(first.exit_status, 0) << launcher_log();
    EXPECT_EQ(read_file(runs), boot_record("veldrith-client-1.0")) << launcher_log();
    EXPECT_EQ(read_file(executables + "/veldrith-client-1.0"), read_file(clients.file("veldrith-client-1.0")));
    EXPECT_NE(read_file(executables + "/update_manifest.lst").find("veldrith-client-1.0"), std::string::npos);
    std::string log = server.log();
    EXPECT_EQ(count_of(log, "\"GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1\" 200 "), 1) << log;
    EXPECT_EQ(count_of(log, "\"GET /downloads/qorvex_v3/veldrith-client-1.0 HTTP/1.1\" 200 "), 1) << log;

    // A newer release: only the new file is fetched, and it is booted.
    add_client("veldrith-client-1.1");
    publish();
    std::remove(runs.c_str());
    LauncherResult second = start_launcher();
    EXPECT_EQ(second.exit_status, 0) << launcher_log();
    EXPECT_EQ(read_file(runs), boot_record("veldrith-client-1.1")) << launcher_log();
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
    add_client("veldrith-client-1.0");
    add_client("veldrith-client-1.1", 6 * 1024 * 1024);
    publish();
    {
        // About six seconds for the large file: time enough to press Q in the middle.
        ServerProcess slow(site.path(), std::string(address) + ":80", {"--rate-limit", "1000000"});
        ASSERT_EQ(slow.port(), 80) << slow.errors();
        LauncherProcess launcher(launcher_options());
        ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 0 || !launcher.running(); }, 20000));
        ASSERT_TRUE(launcher.running()) << launcher_log();
        std::string window = find_launcher_window(launcher, "");
        ASSERT_FALSE(window.empty()) << "the window never appeared";
        ASSERT_TRUE(testing_support::focus_window("", window));
        ASSERT_TRUE(testing_support::press_key("", "q"));
        ASSERT_TRUE(launcher.wait(5000)) << "Q did not end the launcher";
        EXPECT_EQ(launcher.result().exit_status, 0);
        EXPECT_NE(access(runs.c_str(), F_OK), 0) << "no game was started";
        EXPECT_NE(access((executables + "/veldrith-client-1.1").c_str(), F_OK), 0);

        // The server logs the cut transfer, with the part of the body it sent, and stops cleanly.
        long long whole = file_size(clients.file("veldrith-client-1.1"));
        auto cut_logged = [&] {
            for (const update_server_testing::AccessLine &a : update_server_testing::access_lines(slow.log()))
                if (a.request == "GET /downloads/qorvex_v3/veldrith-client-1.1 HTTP/1.1" && a.status == 200 &&
                    a.rest == " aborted" && a.bytes > 0 && a.bytes < whole)
                    return true;
            return false;
        };
        EXPECT_TRUE(wait_for(cut_logged, 5000)) << slow.log();
        EXPECT_EQ(slow.stop(), 0) << slow.errors();
    }
    // The next start, at full speed, completes the install and boots the new release.
    ServerProcess fast(site.path(), std::string(address) + ":80");
    ASSERT_EQ(fast.port(), 80) << fast.errors();
    LauncherResult next = start_launcher();
    EXPECT_EQ(next.exit_status, 0) << launcher_log();
    EXPECT_EQ(read_file(runs), boot_record("veldrith-client-1.1")) << launcher_log();
    EXPECT_TRUE(read_file(executables + "/veldrith-client-1.1") == read_file(clients.file("veldrith-client-1.1")));
}

}  // namespace
