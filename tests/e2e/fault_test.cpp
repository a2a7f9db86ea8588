// Faults during an update, met by the real launcher binary: veldrith-update-server (or, for broken
// answers, a scripted server) on port 80 of a loopback address of each test's own, a HOME of its own,
// and a recording game script. The launcher is killed with SIGKILL in the middle of a download and of
// a manifest save; the server cuts a body short, stalls, or lies about its length; the disk fills up.
// Afterwards the local manifest must load, every installed file must be whole, the installed game
// must boot, and the next start must complete the update.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "scripted_server.h"
#include "test_support.h"
#include "update_server_process.h"

#include "update/file_manifest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::file_size;
using testing_support::game_script;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::ScriptedServer;
using testing_support::sleep_ms;
using testing_support::TempDir;
using testing_support::wait_for;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {


class LauncherFaults : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client;  // the operator's client directory
    TempDir site;    // what the server serves

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    }

    void add_release(const std::string &name, size_t size = 0) {
        ASSERT_TRUE(write_file(client.file(name), game_script(name, size)));
    }
    void publish() {
        std::string out;
        ASSERT_EQ(run_publish({"--no-encodings", client.path(), site.path()}, &out), 0) << out;  // plain transfers
    }
    std::string served(const std::string &name) const { return site.path() + kServed + name; }
    std::string installed(const std::string &name) const { return executables + "/" + name; }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    std::string boot_record(const std::string &name) const { return installed(name) + "\n-l\n1.096-ruv-rc3\n"; }

    LauncherOptions options(const std::string &address) const {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", address}};
        o.timeout_ms = 90000;
        return o;
    }
    LauncherResult run(const std::string &address) { return run_launcher(options(address)); }

    // Installs veldrith-1.000 with a complete run against the update server at address.
    void install_first_release(const std::string &address) {
        add_release("veldrith-1.000");
        publish();
        ServerProcess server(site.path(), address + ":80");
        ASSERT_EQ(server.port(), 80) << server.errors();
        LauncherResult r = run(address);
        ASSERT_EQ(r.exit_status, 0) << log();
        ASSERT_EQ(read_file(installed("veldrith-1.000")), read_file(client.file("veldrith-1.000")));
        ASSERT_EQ(unlink(runs.c_str()), 0);
    }

    // The local manifest as the launcher reads it: its entry count, -1 when it does not load.
    int manifest_entries() const {
        mzu_file_manifest manifest;
        return manifest.load_file(local_manifest.c_str());
    }

    // Every released file in the install directory is byte for byte one of the client's releases
    // (never cut short, never a mix of two), and every manifest entry names such a file.
    void expect_installed_files_whole(const std::string &when) const {
        DIR *dir = opendir(executables.c_str());
        ASSERT_NE(dir, nullptr) << when;
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.rfind("veldrith-", 0) != 0) continue;
            EXPECT_EQ(read_file(installed(name)), read_file(client.file(name))) << when << ": " << name;
        }
        closedir(dir);
        mzu_file_manifest manifest;
        ASSERT_GE(manifest.load_file(local_manifest.c_str()), 0) << when << "\n" << read_file(local_manifest);
        for (const mzu_file_manifest_entry *entry = manifest.entry_list; entry; entry = entry->next) {
            if (std::string(entry->name).rfind("veldrith-", 0) != 0) continue;
            EXPECT_EQ(file_size(installed(entry->name)), entry->size) << when << ": " << entry->name;
        }
    }

    // The state the scripted-server tests start from: veldrith-1.000 installed (its manifest in
    // *manifest_before), veldrith-1.001 published; the served manifest and release in *gz and *body.
    void prepare_second_release(const std::string &address, std::string *manifest_before, std::string *gz,
                                std::string *body) {
        install_first_release(address);
        *manifest_before = read_file(local_manifest);
        add_release("veldrith-1.001", 64 * 1024);
        publish();
        *gz = read_file(served(kManifestName));
        *body = read_file(served("veldrith-1.001"));
    }

    // After a failed download of veldrith-1.001: reported, nothing installed or recorded, the old
    // release booted.
    void expect_clean_failure(const std::string &what, const std::string &manifest_before) {
        EXPECT_NE(log().find("Unable to update file 'veldrith-1.001' - download failed.\n"), std::string::npos)
            << what << "\n" << log();
        EXPECT_NE(access(installed("veldrith-1.001").c_str(), F_OK), 0) << what;
        EXPECT_EQ(read_file(local_manifest), manifest_before) << what;
        EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000")) << what << "\n" << log();
        expect_installed_files_whole(what);
    }

    // An HTTP/1.1 200 answer with the given Content-Length and body.
    static std::string answer(size_t content_length, const std::string &body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(content_length) + "\r\nConnection: close\r\n\r\n" + body;
    }
};

// SIGKILL while the new release is arriving: the old release and the manifest are as they were, no
// half file is installed, and the next start fetches the release whole and boots it.
TEST_F(LauncherFaults, SigkillInTheMiddleOfADownloadLosesNothingAndTheNextStartCompletes) {
    const std::string address = "127.0.0.40";
    install_first_release(address);
    std::string manifest_before = read_file(local_manifest);
    add_release("veldrith-1.001", 8 * 1024 * 1024);
    publish();
    {
        // About eight seconds for the new release.
        ServerProcess slow(site.path(), address + ":80", {"--rate-limit", "1000000"});
        ASSERT_EQ(slow.port(), 80) << slow.errors();
        LauncherProcess launcher(options(address));
        ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 1024 * 1024 || !launcher.running(); }, 30000));
        ASSERT_TRUE(launcher.running()) << log();
        launcher.kill();
        EXPECT_EQ(launcher.result().term_signal, SIGKILL);
    }
    EXPECT_EQ(read_file(local_manifest), manifest_before);
    EXPECT_EQ(manifest_entries(), 1);
    EXPECT_NE(access(installed("veldrith-1.001").c_str(), F_OK), 0) << "a partial download was installed";
    EXPECT_NE(access(runs.c_str(), F_OK), 0) << "no game was started";
    expect_installed_files_whole("after the kill");

    ServerProcess fast(site.path(), address + ":80");
    ASSERT_EQ(fast.port(), 80) << fast.errors();
    LauncherResult r = run(address);
    EXPECT_EQ(r.exit_status, 0) << log();
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.001")) << log();
    EXPECT_EQ(manifest_entries(), 2);
    expect_installed_files_whole("after the next start");
}

// SIGKILL while the local manifest is being written (a large manifest, so that the save takes a
// while; the kill follows the appearance of the save's temporary file): the manifest on disk is the
// old or the new one, whole, and the next start completes the update.
TEST_F(LauncherFaults, SigkillDuringAManifestSaveLeavesALoadableManifest) {
    const std::string address = "127.0.0.41";
    install_first_release(address);
    // Many more installed files, each with its entry: the save writes a few megabytes.
    const int extra = 40000;
    {
        std::string lines = read_file(local_manifest);
        const std::string hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        for (int i = 0; i < extra; i++) {
            std::string name = "data-" + std::to_string(i) + "-" + std::string(40, 'p');
            ASSERT_TRUE(write_file(installed(name), ""));
            lines += hash + "          0 " + name + "\n";
        }
        ASSERT_TRUE(write_file(local_manifest, lines));
    }
    ASSERT_EQ(manifest_entries(), extra + 1);
    std::string manifest_before = read_file(local_manifest);
    add_release("veldrith-1.001", 256 * 1024);
    publish();

    ServerProcess server(site.path(), address + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();
    const std::string saving = local_manifest + ".tmp";
    int caught_mid_save = 0;
    for (int attempt = 0; attempt < 4; attempt++) {
        std::string when = "attempt " + std::to_string(attempt);
        // Each attempt starts from the state before the update.
        ASSERT_TRUE(write_file(local_manifest, manifest_before));
        unlink(installed("veldrith-1.001").c_str());
        unlink(saving.c_str());
        LauncherProcess launcher(options(address));
        ASSERT_TRUE(launcher.started());
        while (launcher.running() && access(saving.c_str(), F_OK) != 0) usleep(200);
        bool was_running = launcher.running();
        launcher.kill();
        if (!was_running) continue;  // the run ended before the save was seen
        caught_mid_save += access(saving.c_str(), F_OK) == 0;
        int entries = manifest_entries();
        EXPECT_TRUE(entries == extra + 1 || entries == extra + 2) << when << ": " << entries;
        EXPECT_NE(access(runs.c_str(), F_OK), 0) << when << ": no game was started";
        expect_installed_files_whole(when);
    }
    EXPECT_GT(caught_mid_save, 0) << "no kill landed in the middle of a save";

    LauncherResult r = run(address);
    EXPECT_EQ(r.exit_status, 0) << log();
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.001")) << log();
    EXPECT_EQ(manifest_entries(), extra + 2);
    expect_installed_files_whole("after the next start");
}

// Broken answers for the new release: each download fails cleanly, nothing is installed or
// recorded, and the installed game boots.
TEST_F(LauncherFaults, ABrokenFileAnswerFailsTheDownloadAndTheInstalledGameBoots) {
    const std::string address = "127.0.0.42";
    std::string manifest_before, gz, body;
    prepare_second_release(address, &manifest_before, &gz, &body);

    struct Case {
        const char *what;
        ScriptedServer::Case file;
    };
    std::vector<Case> cases;
    {
        ScriptedServer::Case c;
        c.response = answer(body.size(), body);
        c.send_limit = c.response.size() - body.size() / 2;
        cases.push_back({"the server closes in the middle of the body", c});
        c.ending = ScriptedServer::RESET;
        cases.push_back({"the connection is reset in the middle of the body", c});
    }
    {
        ScriptedServer::Case c;
        c.response = answer(body.size() + 100, body);
        cases.push_back({"Content-Length larger than the body sent", c});
    }
    {
        ScriptedServer::Case c;
        c.response = answer(body.size() - 100, body);
        cases.push_back({"Content-Length smaller than the body sent", c});
    }
    {
        ScriptedServer::Case c;
        std::string other = body;
        other[other.size() / 2] ^= 1;
        c.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                     [&] {
                         char size[32];
                         snprintf(size, sizeof size, "%zx\r\n", other.size());
                         return std::string(size) + other + "\r\n";
                     }();  // no last chunk: the body never completes
        cases.push_back({"a chunked body without its last chunk", c});
    }

    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(config + "/qorvex_launcher_log.txt", ""));
        unlink(runs.c_str());
        ScriptedServer server(address, 80);
        ASSERT_TRUE(server.ok()) << c.what;
        server.add_response(answer(gz.size(), gz));
        server.add_case(c.file);
        LauncherResult r = run(address);
        EXPECT_EQ(r.exit_status, 0) << c.what << "\n" << log();
        EXPECT_EQ(server.connection_count(), 2) << c.what;
        expect_clean_failure(c.what, manifest_before);
    }
}

// A server that sends half the body and then falls silent: the download gives up after the stall
// bound (thirty seconds), and the installed game boots.
TEST_F(LauncherFaults, AServerThatStallsInTheMiddleOfABodyIsGivenUpOn) {
    const std::string address = "127.0.0.43";
    std::string manifest_before, gz, body;
    prepare_second_release(address, &manifest_before, &gz, &body);

    ScriptedServer server(address, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(answer(gz.size(), gz));
    ScriptedServer::Case stall;
    stall.response = answer(body.size(), body);
    stall.send_limit = stall.response.size() - body.size() / 2;
    stall.ending = ScriptedServer::STALL;
    stall.stall_ms = 80000;
    server.add_case(stall);

    long long start = testing_support::now_ms();
    LauncherResult r = run(address);
    long long took = testing_support::now_ms() - start;
    EXPECT_FALSE(r.killed) << "the launcher hung on the silent server";
    EXPECT_EQ(r.exit_status, 0) << log();
    EXPECT_GE(took, 29000);
    EXPECT_LT(took, 60000);
    expect_clean_failure("a stalled body", manifest_before);
    EXPECT_NE(log().find("no progress for 30000 ms, giving up."), std::string::npos) << log();
}

// A full disk while the new release arrives (files capped at one megabyte, with SIGXFSZ ignored so
// that writes fail instead of ending the process): the download fails, the installed release and the
// manifest are untouched, the installed game boots, and with room again the next start completes.
TEST_F(LauncherFaults, AFullDiskDuringADownloadDamagesNothing) {
    const std::string address = "127.0.0.44";
    install_first_release(address);
    std::string manifest_before = read_file(local_manifest);
    add_release("veldrith-1.001", 4 * 1024 * 1024);
    publish();
    ServerProcess server(site.path(), address + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();

    LauncherOptions o = options(address);
    o.program = "/bin/bash";
    // The ignored SIGXFSZ and the limit (in 1024-byte blocks) carry over the exec.
    o.args = {"-c", "trap '' XFSZ; ulimit -f 1024 && exec \"$0\"", testing_support::launcher_binary()};
    LauncherResult full = run_launcher(o);
    EXPECT_EQ(full.term_signal, 0);
    EXPECT_EQ(full.exit_status, 0) << log();
    EXPECT_NE(log().find("unable to write all data to disk."), std::string::npos) << log();
    EXPECT_NE(log().find("Unable to update file 'veldrith-1.001' - download failed.\n"), std::string::npos) << log();
    EXPECT_NE(access(installed("veldrith-1.001").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(local_manifest), manifest_before);
    EXPECT_EQ(manifest_entries(), 1);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000")) << log();
    expect_installed_files_whole("with the disk full");

    ASSERT_EQ(unlink(runs.c_str()), 0);
    LauncherResult r = run(address);
    EXPECT_EQ(r.exit_status, 0) << log();
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.001")) << log();
    expect_installed_files_whole("with room again");
}

}  // namespace
