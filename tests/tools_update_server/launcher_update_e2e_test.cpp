// The real launcher against veldrith-update-server on port 80 of a loopback address of its own,
// serving a tree made by veldrith-publish: a fresh install boots the first release, a newer release
// is fetched alone, and a start with everything current fetches nothing. The game is a script that
// records its arguments.
#include "launcher_process.h"
#include "test_support.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::LauncherOptions;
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

    // A game client: a script that appends its name and arguments to the record, one per line.
    void add_client(const std::string &name, const std::string &payload) {
        std::string path = clients + "/" + name;
        write_file(path, "#!/bin/sh\n# " + payload + "\nprintf '%s\\n' \"${0##*/}\" \"$@\" >> \"$HOME/booted.txt\"\n");
        chmod(path.c_str(), 0755);
    }

    void publish() {
        std::string command = std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-publish '" + clients + "' '" + site +
                              "' >/dev/null";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    LauncherResult start_launcher() {
        LauncherOptions options;
        options.home = home;
        options.env = {{"VELDRITH_UPDATE_HOST", address}};
        options.timeout_ms = 30000;
        return run_launcher(options);
    }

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

}  // namespace
