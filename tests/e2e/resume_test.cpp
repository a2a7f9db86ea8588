// Resuming a download that stopped early, met by the real launcher binary: a scripted server (exact
// answers: a cut body, then a 206 for the rest, a 200 instead, or a 206 of the wrong range) and
// veldrith-update-server (a SIGKILL of the launcher mid-file; the file replaced on the server between
// two runs, so that its validator changed), each on port 80 of a loopback address of its own.
// Whatever happens, the installed file is exactly the published one or the old one stays.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "scripted_server.h"
#include "test_support.h"
#include "window_manager.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

using testing_support::count_of;
using testing_support::file_size;
using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::wait_for;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

class LauncherResume : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client, site;
    std::string record = temporary + ".resume";

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    }
    // Publishes the release (plain files only: the resumed transfer is the plain file's).
    void publish_release(const std::string &name, size_t size) {
        ASSERT_TRUE(write_file(client.file(name), game_script(name, size)));
        int status = -1;
        std::string out = run_tool(std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-publish",
                                   {"--no-encodings", client.path(), site.path()}, &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::string served(const std::string &name) const { return site.path() + kServed + name; }
    std::string installed(const std::string &name) const { return executables + "/" + name; }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    LauncherOptions options(const std::string &address) const {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", address}};
        o.timeout_ms = 90000;
        return o;
    }
    void expect_exact(const std::string &name) {
        EXPECT_TRUE(read_file(installed(name)) == read_file(client.file(name))) << "the installed file is exact";
        EXPECT_EQ(read_file(runs), installed(name) + "\n-l\n1.096-ruv-rc3\n");
        EXPECT_NE(access(record.c_str(), F_OK), 0) << "no record stays after the file is installed";
    }
};

std::string head(int status, const std::string &more) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n" + more +
           "Connection: close\r\n\r\n";
}

// The connection drops after `cut` body bytes; within the same run the launcher asks for the rest
// with Range and If-Range, and whatever the answer, only the exact file is installed.
TEST_F(LauncherResume, ACutBodyIsResumedInTheSameRunAndOnlyTheExactFileIsInstalled) {
    publish_release("veldrith-1.000", 60 * 1024);  // at most 64 KiB: fetched plain, no transfers list asked
    const std::string body = read_file(client.file("veldrith-1.000"));
    const std::string gz = read_file(served(kManifestName));
    const long long n = (long long)body.size();
    struct Case {
        const char *what;
        long long cut;
        std::string second;  // the answer to the second request (a Range request)
        bool installed;
    };
    auto rest = [&](long long from, long long first_stated) {
        return head(206, "Content-Range: bytes " + std::to_string(first_stated) + "-" + std::to_string(n - 1) + "/" +
                             std::to_string(n) + "\r\nContent-Length: " + std::to_string(n - first_stated) +
                             "\r\nETag: \"v1\"\r\n") +
               body.substr((size_t)from);
    };
    const Case cases[] = {
        {"cut after one byte, 206 for the rest", 1, rest(1, 1), true},
        {"cut in the middle, 206 for the rest", n / 2, rest(n / 2, n / 2), true},
        {"cut before the last byte, 206 for the rest", n - 1, rest(n - 1, n - 1), true},
        {"cut in the middle, the server answers 200 with the whole file", n / 2,
         head(200, "Content-Length: " + std::to_string(n) + "\r\nETag: \"v1\"\r\n") + body, true},
        {"cut in the middle, a 206 of another range", n / 2, rest(n / 2 + 1, n / 2 + 1), false},
    };
    int address = 150;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "'").c_str()), 0);
        ScriptedServer server("127.0.0." + std::to_string(address++), 80);
        ASSERT_TRUE(server.ok());
        server.add_response(head(200, "Content-Length: " + std::to_string(gz.size()) + "\r\n") + gz);
        std::string first = head(200, "Content-Length: " + std::to_string(n) + "\r\nETag: \"v1\"\r\n");
        ScriptedServer::Case cut;
        cut.response = first + body;
        cut.send_limit = first.size() + (size_t)c.cut;
        server.add_case(cut);
        server.add_response(c.second);
        // After the second answer: nothing more (a failed run must not loop).
        server.add_response(head(404, "Content-Length: 0\r\n"));
        // When nothing could be installed the window stays to say why; it is closed as a player would.
        LauncherResult r = testing_support::run_launcher_closing_no_game_window(options(server.address()),
                                                                                config + "/qorvex_launcher_log.txt");
        EXPECT_EQ(r.exit_status, 0) << log();
        std::vector<std::string> requests = server.requests();
        ASSERT_GE(requests.size(), 3u) << log();
        EXPECT_EQ(requests[1].find("Range:"), std::string::npos) << "the first request asks for the whole file";
        EXPECT_NE(requests[2].find("\r\nRange: bytes=" + std::to_string(c.cut) + "-\r\n"), std::string::npos)
            << requests[2];
        EXPECT_NE(requests[2].find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << requests[2];
        if (c.installed) {
            EXPECT_EQ(requests.size(), 3u);
            expect_exact("veldrith-1.000");
        } else {
            EXPECT_EQ(requests.size(), 3u) << "a wrong range is not asked for again in the run";
            EXPECT_NE(access(installed("veldrith-1.000").c_str(), F_OK), 0) << "nothing is installed";
            EXPECT_NE(access(record.c_str(), F_OK), 0) << "the partial file is given up";
            EXPECT_NE(log().find("is not the rest of it"), std::string::npos) << log();
        }
    }
}

// A SIGKILL or Q in the middle of a file keeps what arrived; the next start asks the real update
// server for the rest (206). When the file on the server is replaced between two runs (a new modification
// time: a new ETag), If-Range no longer matches and the whole file comes again (200). Both install
// the exact file.
TEST_F(LauncherResume, AfterASigkillOrQTheNextRunResumesUnlessTheServersFileChanged) {
    const size_t size = 3 * 1024 * 1024;
    publish_release("veldrith-1.000", size);
    struct Case {
        const char *what;
        bool by_q, replaced;
    };
    int n = 0;
    for (const Case &c : {Case{"SIGKILL", false, false}, Case{"Q", true, false},
                          Case{"SIGKILL, then the file replaced on the server", false, true}}) {
        SCOPED_TRACE(c.what);
        const bool replaced = c.replaced;
        ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "'").c_str()), 0);
        const std::string address = "127.0.0." + std::to_string(160 + n++);
        long long kept = 0;
        {
            ServerProcess slow(site.path(), address + ":80", {"--rate-limit", "1000000"});
            ASSERT_EQ(slow.port(), 80) << slow.errors();
            LauncherProcess launcher(options(address));
            ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 1024 * 1024 || !launcher.running(); }, 30000));
            ASSERT_TRUE(launcher.running()) << log();
            if (c.by_q) {
                // Focus the launcher's window first: key presses go to the focused window.
                std::string window = run_tool("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--pid",
                                                                   std::to_string(launcher.pid()), "--name",
                                                                   "^Veldrith Launcher$"});
                window = window.substr(0, window.find('\n'));
                ASSERT_FALSE(window.empty());
                run_tool("/usr/bin/xdotool", {"windowfocus", "--sync", window});
                run_tool("/usr/bin/xdotool", {"key", "q"});
                ASSERT_TRUE(launcher.wait(5000)) << "Q ends the launcher at once";
                EXPECT_EQ(launcher.result().exit_status, 0);
            } else {
                launcher.kill();
                EXPECT_EQ(launcher.result().term_signal, SIGKILL);
            }
            kept = file_size(temporary);
        }
        ASSERT_GT(kept, 1024 * 1024);
        ASSERT_EQ(access(record.c_str(), F_OK), 0) << "a record is kept beside the partial file";
        if (replaced) {
            // The same bytes with a new modification time: the server's validator changes.
            struct utimbuf times = {time(nullptr) + 100, time(nullptr) + 100};
            ASSERT_EQ(utime(served("veldrith-1.000").c_str(), &times), 0);
        }
        ServerProcess server(site.path(), address + ":80");
        ASSERT_EQ(server.port(), 80) << server.errors();
        LauncherResult r = run_launcher(options(address));
        EXPECT_EQ(r.exit_status, 0) << log();
        expect_exact("veldrith-1.000");
        std::string requests = server.log();
        EXPECT_EQ(count_of(requests, "\"GET " + kServed + "veldrith-1.000 HTTP/1.1\" 206 " +
                                         std::to_string((long long)size - kept)),
                  replaced ? 0 : 1)
            << requests;
        EXPECT_EQ(count_of(requests, "\"GET " + kServed + "veldrith-1.000 HTTP/1.1\" 200 " + std::to_string(size)),
                  replaced ? 1 : 0)
            << requests;
    }
}

}  // namespace
