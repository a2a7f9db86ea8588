// The launcher's own names in its executables directory holding something else than its own files (a
// FIFO, a directory, a link out of the directory, a hard link to a file elsewhere, a device), met by
// the real launcher binary with a HOME of its own and a scripted update server on loopback. Each run
// is bounded: a FIFO must not hang it. Nothing outside executables/ is written, the installed game
// still boots when the release cannot be fetched, and the next run with a good server installs the
// release.
#include "digest_text.h"
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "scripted_server.h"
#include "test_support.h"
#include "window_manager.h"

#include "update/resume_record.h"
#include "update/transfers_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::sha256_hex;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kAddress = "127.0.0.163";
const std::string kOld = "veldrith-1.000", kNew = "veldrith-1.001";
const std::string kBootArguments = "\n-l\n1.096-ruv-rc3\n";

// With a strong validator, so that the launcher keeps a resume record for the release.
std::string ok_answer(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + body;
}
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

enum class Kind { fifo, directory, link_out, hard_link_out, device };

class LauncherLocalState : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client, site, outside, pristine;
    std::string old_manifest, old_body, new_manifest, new_body;
    std::string request_prefix;  // the server path the files are asked for under

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        ASSERT_TRUE(write_file(client.file(kOld), game_script(kOld)));
        old_manifest = publish();
        old_body = read_file(site.path() + kServed + kOld);
        ASSERT_TRUE(write_file(client.file(kNew), game_script(kNew, 600)));
        new_manifest = publish();
        new_body = read_file(site.path() + kServed + kNew);
        ASSERT_GT(new_body.size(), 500u);

        // The old release installed, kept as the state every case starts from.
        ScriptedServer server(kAddress, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(ok_answer(old_manifest));
        server.add_response(ok_answer(old_body));
        LauncherResult r = run();
        ASSERT_EQ(r.exit_status, 0) << log();
        ASSERT_EQ(read_file(executables + "/" + kOld), old_body) << log();
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        size_t from = requests[1].find(' ') + 1, to = requests[1].find(kOld);
        ASSERT_NE(to, std::string::npos) << requests[1];
        request_prefix = requests[1].substr(from, to - from);
        copy_tree(executables, pristine.path() + "/executables");
    }

    std::string publish() {
        std::string out;
        EXPECT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
        return read_file(site.path() + kServed + kManifestName);
    }
    static void copy_tree(const std::string &from, const std::string &to) {
        testing_support::remove_tree(to);
        int status = -1;
        run_tool("/bin/cp", {"-a", from, to}, &status);
        ASSERT_EQ(status, 0) << from << " -> " << to;
    }
    std::string log_path() const { return config + "/qorvex_launcher_log.txt"; }
    std::string log() const { return read_file(log_path()); }
    LauncherResult run() {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", kAddress}};
        o.timeout_ms = 60000;
        return testing_support::run_launcher_closing_no_game_window(o, log_path());
    }
    // One run against a server that offers the new release with second as the file's answer; the
    // run must end by itself, with the release that boot_release names started.
    void run_and_check_boot(const std::string &second, const std::string &boot_release, const char *what) {
        SCOPED_TRACE(what);
        unlink(runs.c_str());
        unlink(log_path().c_str());
        ScriptedServer server(kAddress, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(ok_answer(new_manifest));
        server.add_response(second);
        LauncherResult r = run();
        EXPECT_FALSE(r.killed) << "the launcher hung\n" << log();
        EXPECT_EQ(r.exit_status, 0) << log();
        EXPECT_EQ(read_file(runs), executables + "/" + boot_release + kBootArguments) << log();
    }

    // Puts kind at path; what lies outside executables/ is outside_file (content outside_content).
    void plant(Kind kind, const std::string &path, const std::string &outside_file) {
        unlink(path.c_str());  // the local manifest is there in the state every case starts from
        switch (kind) {
        case Kind::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case Kind::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
            ASSERT_TRUE(write_file(path + "/kept.txt", "kept"));
            break;
        case Kind::link_out:
            ASSERT_EQ(symlink(outside_file.c_str(), path.c_str()), 0) << path;
            break;
        case Kind::hard_link_out:
            ASSERT_EQ(link(outside_file.c_str(), path.c_str()), 0) << path;
            break;
        case Kind::device:
            // A character device where the system allows one (the null device), else a socket.
            if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                ASSERT_LT(path.size(), sizeof address.sun_path);
                memcpy(address.sun_path, path.c_str(), path.size());
                ASSERT_EQ(bind(fd, (sockaddr *)&address, sizeof address), 0) << path;
                close(fd);
            }
            break;
        }
    }
};

// A hard link at the download's name to a file outside, with a resume record that fits it: a launcher
// that trusted the name would ask for the rest and append it to the outside file, then install that.
// The server has the rest for such a request only (a whole-file request is refused), so the installed
// game boots; the next good run installs the release, and the outside file keeps its bytes.
TEST_F(LauncherLocalState, AHardLinkAtTheDownloadWithAValidRecordIsNeverAppendedTo) {
    const std::string own = executables + "/download.tmp";
    const std::string outside_file = outside.file("precious");
    // A beginning of the release: a resume from it would look plausible.
    const std::string outside_content = new_body.substr(0, 200);
    ASSERT_TRUE(write_file(outside_file, outside_content));
    plant(Kind::hard_link_out, own, outside_file);
    Buffer record;
    resume_record_text(sha256_hex(new_body).c_str(), (request_prefix + kNew).c_str(), "\"v1\"", &record);
    ASSERT_TRUE(write_file(own + ".resume", record.text));
    size_t from = outside_content.size();
    std::string rest = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                       std::to_string(new_body.size() - 1) + "/" + std::to_string(new_body.size()) +
                       "\r\nContent-Length: " + std::to_string(new_body.size() - from) +
                       "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + new_body.substr(from);
    run_and_check_boot(rest, kOld, "only the rest is on the server");
    EXPECT_EQ(read_file(outside_file), outside_content) << log();
    run_and_check_boot(ok_answer(new_body), kNew, "a good server");
    EXPECT_EQ(read_file(executables + "/" + kNew), new_body) << log();
    EXPECT_EQ(read_file(outside_file), outside_content) << log();
}

// executables is a file: it is set aside with a log line, the directory is made and the release is
// installed and booted.
TEST(LauncherLocalStateDirectory, ExecutablesAsAFileIsSetAsideAndTheReleaseInstalled) {
    if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
    ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    LauncherHome h;
    TempDir client, site;
    ASSERT_TRUE(write_file(client.file(kNew), game_script(kNew)));
    std::string out;
    ASSERT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
    std::string manifest = read_file(site.path() + kServed + kManifestName);
    std::string body = read_file(site.path() + kServed + kNew);
    ASSERT_EQ(testing_support::run_tool("/bin/mkdir", {"-p", h.config}), "");
    ASSERT_TRUE(write_file(h.executables, "not a directory"));

    ScriptedServer server(kAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_answer(manifest));
    server.add_response(ok_answer(body));
    LauncherOptions o;
    o.home = h.home.path();
    o.env = {{"VELDRITH_UPDATE_HOST", kAddress}};
    o.timeout_ms = 60000;
    std::string log_path = h.config + "/qorvex_launcher_log.txt";
    LauncherResult r = testing_support::run_launcher_closing_no_game_window(o, log_path);
    EXPECT_FALSE(r.killed) << read_file(log_path);
    EXPECT_EQ(r.exit_status, 0) << read_file(log_path);
    EXPECT_NE(read_file(log_path).find("' was not a directory; set aside as '" + h.executables + ".set-aside'."),
              std::string::npos)
        << read_file(log_path);
    EXPECT_EQ(read_file(h.executables + ".set-aside"), "not a directory");
    EXPECT_EQ(read_file(h.executables + "/" + kNew), body) << read_file(log_path);
    EXPECT_EQ(read_file(h.runs), h.executables + "/" + kNew + kBootArguments) << read_file(log_path);
}

}  // namespace

namespace {

// The launcher run under strace against a scripted server that gives the answers in order; returns
// the trace of its opens (every thread included).
std::string traced_update_run(const LauncherHome &h, const std::vector<std::string> &answers,
                              const std::string &installed_name, const std::string &installed_body) {
    TempDir traces;
    ScriptedServer server(kAddress, 80);
    EXPECT_TRUE(server.ok());
    for (const std::string &answer : answers) server.add_response(answer);
    std::string trace = traces.file("calls");
    LauncherOptions o;
    o.program = "/usr/bin/strace";
    o.args = {"-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", trace, testing_support::launcher_binary()};
    o.home = h.home.path();
    o.env = {{"VELDRITH_UPDATE_HOST", kAddress}};
    o.timeout_ms = 120000;
    std::string log_path = h.config + "/qorvex_launcher_log.txt";
    LauncherResult r = testing_support::run_launcher_closing_no_game_window(o, log_path);
    EXPECT_EQ(r.exit_status, 0) << read_file(log_path);
    EXPECT_EQ(read_file(h.executables + "/" + installed_name), installed_body) << read_file(log_path);
    return read_file(trace);
}

// The opens of path in a trace: lines that name it exactly (quoted).
int opens_by_name(const std::string &trace, const std::string &path) {
    int opens = 0;
    std::string quoted = "\"" + path + "\"";
    for (const std::string &line : testing_support::split_lines(trace))
        if (line.find(quoted) != std::string::npos) opens++;
    return opens;
}

// A one-file update opens the temporary file by name once: the updater creates it and lends that
// one descriptor to the downloader, the digest and the check before the rename. Counted from the
// system calls of the real launcher (strace), every thread included.
TEST(LauncherTemporaryFile, AOneFileUpdateOpensTheTemporaryFileByNameOnce) {
    if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
    ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is missing: run scripts/bootstrap";
    LauncherHome h;
    TempDir client, site;
    ASSERT_TRUE(write_file(client.file(kNew), game_script(kNew, 60 * 1024)));
    std::string out;
    ASSERT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
    std::string manifest = read_file(site.path() + kServed + kManifestName);
    std::string body = read_file(site.path() + kServed + kNew);
    std::string trace = traced_update_run(h, {ok_answer(manifest), ok_answer(body)}, kNew, body);
    EXPECT_EQ(opens_by_name(trace, h.temporary), 1) << trace;
}

// The same for a one-file update fetched as its compressed copy: the encoded file is created once and
// its descriptor lent to the downloader, the digest and the decoder, which decodes into the
// temporary file created at the start.
TEST(LauncherTemporaryFile, AOneFileCompressedUpdateOpensTheEncodedFileByNameOnce) {
    if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
    ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is missing: run scripts/bootstrap";
    LauncherHome h;
    TempDir client, site;
    std::string release = game_script(kNew, 300 * 1024);
    ASSERT_TRUE(write_file(client.file(kNew), release));
    std::string out;
    ASSERT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
    std::string manifest = read_file(site.path() + kServed + kManifestName);
    std::string list = read_file(site.path() + kServed + transfers_list_name);
    ASSERT_FALSE(list.empty()) << out;
    // The one compressed copy the publisher wrote beside the release.
    std::string found = run_tool("/usr/bin/find", {site.path() + kServed, "-name", "*.zst"});
    std::vector<std::string> copies = testing_support::split_lines(found);
    ASSERT_EQ(copies.size(), 1u) << found;
    std::string copy = read_file(copies[0]);
    ASSERT_LT(copy.size(), release.size() / 4);
    std::string trace = traced_update_run(h, {ok_answer(manifest), ok_answer(list), ok_answer(copy)}, kNew, release);
    EXPECT_EQ(opens_by_name(trace, h.executables + "/download.encoded"), 1) << trace;
    EXPECT_EQ(opens_by_name(trace, h.temporary), 1) << trace;
}

}  // namespace

namespace {

// The small files the launcher reads back at start beside its executables directory: a FIFO at the
// settings file or at the crash-detect file must not hang the start. The installed game boots, and
// both names hold regular files again afterwards (fresh settings, the name of the image started).
TEST(LauncherLocalStateFiles, AFifoAtTheSettingsOrCrashDetectFileDoesNotHangTheStart) {
    if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
    ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    LauncherHome h;
    TempDir client, site;
    ASSERT_TRUE(write_file(client.file(kOld), game_script(kOld)));
    std::string out;
    ASSERT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
    std::string manifest = read_file(site.path() + kServed + kManifestName);
    std::string body = read_file(site.path() + kServed + kOld);
    std::string log_path = h.config + "/qorvex_launcher_log.txt";
    LauncherOptions o;
    o.home = h.home.path();
    o.env = {{"VELDRITH_UPDATE_HOST", kAddress}};
    o.timeout_ms = 60000;
    {
        ScriptedServer server(kAddress, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(ok_answer(manifest));
        server.add_response(ok_answer(body));
        LauncherResult r = testing_support::run_launcher_closing_no_game_window(o, log_path);
        ASSERT_EQ(r.exit_status, 0) << read_file(log_path);
    }
    const std::string settings = h.config + "/launcher.cfg", crash_detect = h.config + "/bootname.txt";
    for (const std::string &name : {settings, crash_detect}) unlink(name.c_str());
    for (const std::string &name : {settings, crash_detect}) ASSERT_EQ(mkfifo(name.c_str(), 0600), 0) << name;
    unlink(h.runs.c_str());

    ScriptedServer server(kAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_answer(manifest));
    LauncherResult r = testing_support::run_launcher_closing_no_game_window(o, log_path);
    EXPECT_FALSE(r.killed) << "the launcher hung\n" << read_file(log_path);
    EXPECT_EQ(r.exit_status, 0) << read_file(log_path);
    EXPECT_EQ(read_file(h.runs), h.executables + "/" + kOld + kBootArguments) << read_file(log_path);
    for (const std::string &name : {settings, crash_detect}) {
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
        ASSERT_TRUE(S_ISREG(st.st_mode)) << name;  // read below: a FIFO would hang the test itself
    }
    EXPECT_NE(read_file(settings).find("launcher_config"), std::string::npos);
    EXPECT_EQ(read_file(crash_detect), kOld + "\n");
}

}  // namespace
