// Where two sound pieces meet, met by the real launcher binary with a HOME of its own: a scripted
// server that answers one file request with two complete responses, and an update host name that
// does not resolve while a web server listens on this machine's port 80.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "scripted_server.h"
#include "test_support.h"
#include "window_manager.h"

#include "update/file_manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string ok_answer(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class LauncherSeams : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client;
    TempDir site;

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    }
    // Publishes the client directory with veldrith-publish; the served manifest.
    std::string publish() {
        std::string out;
        EXPECT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
        return read_file(site.path() + kServed + kManifestName);
    }
    std::string installed(const std::string &name) const { return executables + "/" + name; }
    std::string log_path() const { return config + "/qorvex_launcher_log.txt"; }
    std::string log() const { return read_file(log_path()); }
    LauncherResult run(const std::string &host) {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", host}};
        o.timeout_ms = 90000;
        return testing_support::run_launcher_closing_no_game_window(o, log_path());
    }
};

// The server answers the request for the new release with two complete 200 responses whose bodies
// together are the release, in one write (both reach the launcher in one read) and in two. The
// installed file is the release or nothing: a cut-down file is never installed, recorded as up to
// date or booted, and the release installed before keeps working.
TEST_F(LauncherSeams, TwoResponsesToOneFileRequestNeverInstallACutDownFile) {
    const std::string address = "127.0.0.161";
    const std::string old_release = "veldrith-1.000", new_release = "veldrith-1.001";
    ASSERT_TRUE(write_file(client.file(old_release), game_script(old_release)));
    std::string old_manifest = publish();
    std::string old_body = read_file(site.path() + kServed + old_release);
    ASSERT_TRUE(write_file(client.file(new_release), game_script(new_release)));
    std::string new_manifest = publish();
    std::string new_body = read_file(site.path() + kServed + new_release);
    ASSERT_GT(new_body.size(), 100u);

    for (bool two_writes : {false, true}) {
        SCOPED_TRACE(two_writes ? "two writes" : "one write");
        testing_support::remove_tree(home.path() + "/Library");
        unlink(runs.c_str());
        {
            ScriptedServer server(address, 80);
            ASSERT_TRUE(server.ok());
            server.add_response(ok_answer(old_manifest));
            server.add_response(ok_answer(old_body));
            LauncherResult r = run(address);
            ASSERT_EQ(r.exit_status, 0) << log();
            ASSERT_EQ(read_file(installed(old_release)), old_body) << log();
            ASSERT_EQ(unlink(runs.c_str()), 0) << log();
        }
        std::string manifest_before = read_file(local_manifest);

        ScriptedServer server(address, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(ok_answer(new_manifest));
        ScriptedServer::Case split;
        std::string first = ok_answer(new_body.substr(0, 60));
        split.response = first + ok_answer(new_body.substr(60));
        if (two_writes) {
            split.piece = first.size();
            split.piece_delay_ms = 300;
        }
        server.add_case(split);
        LauncherResult r = run(address);
        EXPECT_EQ(r.exit_status, 0) << log();
        EXPECT_EQ(server.connection_count(), 2) << log();

        std::string got = read_file(installed(new_release));
        bool installed_whole = got == new_body;
        EXPECT_TRUE(installed_whole || access(installed(new_release).c_str(), F_OK) != 0)
            << "a cut-down file of " << got.size() << " bytes was installed\n" << log();
        mzu_file_manifest manifest;
        ASSERT_GE(manifest.load_file(local_manifest.c_str()), 1) << read_file(local_manifest);
        if (installed_whole) {
            EXPECT_EQ(read_file(runs), installed(new_release) + "\n-l\n1.096-ruv-rc3\n") << log();
        } else {
            EXPECT_EQ(read_file(local_manifest), manifest_before) << "nothing new is recorded";
            EXPECT_NE(log().find("Unable to update file '" + new_release + "' - download failed."), std::string::npos)
                << log();
            EXPECT_EQ(read_file(runs), installed(old_release) + "\n-l\n1.096-ruv-rc3\n") << log();
        }
    }
}

// A launcher.cfg whose beta_test_enable is beyond the range of int (4294967297, which wrapped to 1)
// is a number error, not a switch into beta mode: the installed beta build is not booted.
TEST_F(LauncherSeams, ASettingBeyondTheRangeOfIntIsRefusedNotWrapped) {
    const std::string address = "127.0.0.162";  // nothing listens there: the update run fails
    ASSERT_EQ(mkdir((home.path() + "/Library").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(executables.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(config + "/launcher.cfg", testing_support::settings_file_text("1.096-ruv-rc3", "4294967297")));
    std::string beta = game_script("veldrith-beta-1");
    ASSERT_TRUE(write_file(installed("veldrith-beta-1"), beta));
    ASSERT_TRUE(write_file(local_manifest, std::string(64, 'a') + " " + std::to_string(beta.size()) +
                                               " veldrith-beta-1\n"));
    LauncherResult r = run(address);
    EXPECT_EQ(r.exit_status, 0) << log();
    EXPECT_EQ(read_file(runs), "") << "the beta build was booted\n" << log();
    EXPECT_NE(log().find("Warning in xirr_xml_reader::read_data(int) - got non-number'4294967297'."), std::string::npos)
        << log();
}

// Brings the loopback interface of the current network namespace up; 1 on success.
int loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq request = {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

// In a network namespace of its own (so that port 80 of 127.0.0.1 is free and no real service
// answers), a listener stands for a web server on the player's machine. The update host's name
// does not resolve: the launcher must give up on the update without connecting anywhere, and
// nothing may reach the listener.
TEST_F(LauncherSeams, AnUpdateHostThatDoesNotResolveIsNeverConnectedTo) {
    const std::string host = "veldrith-update.invalid";  // .invalid never resolves
    // The child reports: 0 nothing connected, 1 a connection reached the listener, 2 the set-up
    // failed, 3 the launcher never gave up on the update.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) _exit(2);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 || bind(listener, (sockaddr *)&address, sizeof address) != 0 || listen(listener, 8) != 0)
            _exit(2);
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", host}};
        o.timeout_ms = 60000;
        LauncherProcess launcher(o);
        if (!launcher.started()) _exit(2);
        int connections = 0;
        long long end = testing_support::now_ms() + 60000;
        while (testing_support::now_ms() < end) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                connections++;
                close(fd);  // refuse at once, so that the launcher does not wait for an answer
            }
            // Nothing is installed: once the update run has given up, the window says so and stays.
            if (launcher.wait(50) || log().find("cannot start game.\n") != std::string::npos) break;
        }
        launcher.kill();
        _exit(connections ? 1 : (log().find("cannot start game.\n") != std::string::npos ? 0 : 3));
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "0 nothing connected, 1 connected, 2 set-up failed, 3 no end\n" << log();
    EXPECT_NE(log().find("Error in xirr_dns_blocking_lookup(), cannot resolve host name '" + host + "'."),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(testing_support::kFetchError), std::string::npos) << log();
}

}  // namespace
