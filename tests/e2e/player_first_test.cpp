// The player is never held from the game, met by the real launcher under the virtual display with
// real key presses: P boots the installed game during the check and mid-download (the next start
// resumes); a server that stalls or dribbles costs one wait, timed here against the goals (stall: the
// game within 35 s, 100 B/s: within 70 s), while a slow but steady one is not cut; the progress
// figures follow the bytes sent; the end of a response is framed honestly; and when no game can be
// started the window names the cause, the server and the log, and R retries.
//
// Servers: scripted servers (exact bytes, stalls, dribbles), veldrith-update-server (rate limited)
// and `openssl s_server` (a refused certificate), each on a loopback address of this file's own
// (127.0.29.x); every launcher has a private X display.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "private_display.h"
#include "scripted_server.h"
#include "test_pki.h"
#include "test_support.h"
#include "update/content_digest.h"
#include "update/transfers_list.h"
#include "update_server_process.h"
#include "window_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::count_of;
using testing_support::file_size;
using testing_support::find_launcher_window;
using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::now_ms;
using testing_support::PrivateDisplay;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_publish;
using testing_support::ScriptedServer;
using testing_support::sleep_ms;
using testing_support::take_window_picture;
using testing_support::TempDir;
using testing_support::wait_for;
using testing_support::WindowPicture;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const std::string kOld = "veldrith-1.000";
const std::string kNew = "veldrith-1.001";

// White pixels in the status line whose top is at y (15 pixels high, x from 10 to 470).
int white_in_line(const WindowPicture &picture, int y) {
    int white = 0;
    for (int row = y; row < y + 15; row++)
        for (int x = 10; x < 470; x++) {
            const unsigned char *p = picture.at(x, row);
            white += p[0] > 200 && p[1] > 200 && p[2] > 200;
        }
    return white;
}

std::string head(int status, size_t length, const std::string &more = "") {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + more + "Connection: close\r\n\r\n";
}

// An answer of which the head and the first `sent` body bytes arrive; then the server holds the
// connection open and silent.
ScriptedServer::Case stalling(const std::string &answer_head, const std::string &body, size_t sent) {
    ScriptedServer::Case c;
    c.response = answer_head + body;
    c.send_limit = answer_head.size() + sent;
    c.ending = ScriptedServer::STALL;
    c.stall_ms = 120000;
    return c;
}

class PlayerFirst : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client, site;
    PrivateDisplay display;
    std::string record = temporary + ".resume";

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    }

    // The installed game, recorded in the local manifest as an earlier run leaves it.
    void install_old_game() {
        ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
        ASSERT_TRUE(write_file(executables + "/" + kOld, game_script(kOld)));
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        ASSERT_TRUE(content_digest_of_file((executables + "/" + kOld).c_str(), hex, &size));
        ASSERT_TRUE(write_file(local_manifest, std::string(hex) + " " + std::to_string(size) + " " + kOld + "\n"));
    }
    // Publishes the new release of the given size (plain only unless encodings are asked for).
    void publish_new(size_t size, bool encodings = false) {
        ASSERT_TRUE(write_file(client.file(kNew), game_script(kNew, size)));
        std::vector<std::string> args;
        if (!encodings) args.push_back("--no-encodings");
        args.push_back(client.path());
        args.push_back(site.path());
        std::string out;
        ASSERT_EQ(run_publish(args, &out), 0) << out;
    }
    std::string served(const std::string &name) const { return read_file(site.path() + kServed + name); }
    std::string manifest_answer() const {
        std::string gz = served(kManifestName);
        return head(200, gz.size()) + gz;
    }
    std::string new_body() const { return read_file(client.file(kNew)); }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    // Where pictures of the window are kept for a person to look at: the build tree's screenshots.
    static std::string screenshots() { return std::string(VELDRITH_BINARY_DIR) + "/screenshots"; }
    std::string boot_record(const std::string &release) const {
        return executables + "/" + release + "\n-l\n1.096-ruv-rc3\n";
    }
    LauncherOptions options(const std::string &address, std::vector<std::string> args = {}) const {
        LauncherOptions o;
        o.home = home.path();
        o.args = args;
        o.env = {{"VELDRITH_UPDATE_HOST", address}, {"DISPLAY", display.name()}};
        o.timeout_ms = 120000;
        return o;
    }
    void press(const std::string &window, const std::string &key) {
        ASSERT_TRUE(testing_support::focus_window(display.name(), window));
        ASSERT_TRUE(testing_support::press_key(display.name(), key));
    }
    // The launcher became the game: the game recorded its start and the process ended with it.
    void expect_booted(LauncherProcess &launcher, const std::string &release, int within_ms) {
        ASSERT_TRUE(wait_for([&] { return !read_file(runs).empty(); }, within_ms)) << log();
        EXPECT_EQ(read_file(runs), boot_record(release)) << log();
        ASSERT_TRUE(launcher.wait(10000));
        EXPECT_EQ(launcher.result().exit_status, 0);
        ASSERT_EQ(unlink(runs.c_str()), 0);
    }
    // Starts the launcher against address and waits until it has become the game (release): the
    // milliseconds from the start to the game's start.
    long long time_to_boot(const std::string &address, const std::string &release, int within_ms) {
        long long started = now_ms();
        LauncherProcess launcher(options(address));
        expect_booted(launcher, release, within_ms);
        return now_ms() - started;
    }
    // The next start against the real update server installs the new release exactly and boots it.
    void expect_next_start_completes(const std::string &address, const std::string &served_status) {
        ServerProcess server(site.path(), address + ":80");
        ASSERT_EQ(server.port(), 80) << server.errors();
        LauncherResult r = run_launcher(options(address));
        EXPECT_EQ(r.exit_status, 0) << log();
        EXPECT_EQ(read_file(runs), boot_record(kNew)) << log();
        EXPECT_TRUE(read_file(executables + "/" + kNew) == new_body()) << "the installed file is exact";
        if (!served_status.empty())
            EXPECT_EQ(count_of(server.log(), served_status), 1) << server.log();
        EXPECT_NE(access(record.c_str(), F_OK), 0);
    }
};

// ---------------------------------------------------------------------------------------------
// Play now

// A server that accepts and never answers holds the check; after a few seconds the window offers
// play now, and P boots the installed game at once. The next start installs the update.
TEST_F(PlayerFirst, PDuringTheCheckBootsTheInstalledGameAndTheNextStartUpdates) {
    install_old_game();
    publish_new(1000);
    {
        ScriptedServer silent("127.0.29.1", 80);
        ASSERT_TRUE(silent.ok());
        silent.add_case(stalling("", "", 0));
        long long started = now_ms();
        LauncherProcess launcher(options("127.0.29.1"));
        std::string window = find_launcher_window(launcher, display.name());
        ASSERT_FALSE(window.empty()) << log();
        ASSERT_TRUE(wait_for([&] { return silent.connection_count() > 0; }, 10000));
        // The offer shows once the run has lasted three seconds.
        WindowPicture picture;
        ASSERT_TRUE(wait_for(
            [&] { return take_window_picture(display.name(), window, &picture) && white_in_line(picture, 198) > 30; },
            15000))
            << "the play-now line appears";
        EXPECT_GE(now_ms() - started, 3000);
        press(window, "p");
        long long pressed = now_ms();
        expect_booted(launcher, kOld, 10000);
        EXPECT_LT(now_ms() - pressed, 5000) << "P boots at once";
        EXPECT_NE(log().find("Play now: starting the installed game"), std::string::npos) << log();
    }
    expect_next_start_completes("127.0.29.2", "");
}

// A server that takes the connection and says nothing: once it has been silent for five seconds the
// bottom status line says so and counts the wait, beside the play-now offer, and Q still quits.
TEST_F(PlayerFirst, ASilentServerIsNamedOnTheStatusLineWithTheTimeWaited) {
    install_old_game();
    publish_new(1000);
    ScriptedServer silent("127.0.29.63", 80);
    ASSERT_TRUE(silent.ok());
    silent.add_case(stalling("", "", 0));
    long long started = now_ms();
    LauncherProcess launcher(options("127.0.29.63"));
    std::string window = find_launcher_window(launcher, display.name());
    ASSERT_FALSE(window.empty()) << log();
    ASSERT_TRUE(wait_for([&] { return silent.connection_count() > 0; }, 10000));
    WindowPicture checking;  // "Checking for updates..."
    ASSERT_TRUE(take_window_picture(display.name(), window, &checking));
    ASSERT_LT(now_ms() - started, 4500) << "too slow a start to see the line before the wait";
    ASSERT_TRUE(wait_for([&] { return log().find("The update server is not answering; waiting.\n") != std::string::npos; },
                         20000))
        << log();
    EXPECT_GE(now_ms() - started, 5000) << "not before five seconds of silence";
    // The longer line is on the screen, beside the offer to play now.
    WindowPicture waiting;
    ASSERT_TRUE(wait_for(
        [&] {
            return take_window_picture(display.name(), window, &waiting) &&
                   white_in_line(waiting, 260) > white_in_line(checking, 260) + 100;
        },
        5000))
        << "the status line names the silent server";
    EXPECT_GT(white_in_line(waiting, 198), 30) << "the play-now offer";
    // The time waited goes on counting: the line changes within two seconds.
    auto same_line = [](const WindowPicture &a, const WindowPicture &b) {
        for (int row = 260; row < 275; row++)
            for (int x = 10; x < 470; x++)
                if (memcmp(a.at(x, row), b.at(x, row), 3) != 0) return false;
        return true;
    };
    WindowPicture later;
    EXPECT_TRUE(wait_for([&] { return take_window_picture(display.name(), window, &later) && !same_line(later, waiting); },
                         2500))
        << "the seconds waited are counted";
    ASSERT_EQ(system(("mkdir -p '" + screenshots() + "'").c_str()), 0);
    EXPECT_TRUE(write_file(screenshots() + "/server-not-answering.ppm", later.ppm));
    press(window, "q");
    ASSERT_TRUE(launcher.wait(10000));
    EXPECT_EQ(launcher.result().exit_status, 0);
}

// Mid-download P boots the installed game; what arrived stays with its record, nothing of the new
// release is installed, and the next start asks only for the rest.
TEST_F(PlayerFirst, PMidDownloadBootsTheInstalledGameAndTheNextStartResumes) {
    install_old_game();
    publish_new(3 * 1024 * 1024);
    long long kept = 0;
    {
        ServerProcess slow(site.path(), "127.0.29.3:80", {"--rate-limit", "500000"});
        ASSERT_EQ(slow.port(), 80) << slow.errors();
        LauncherProcess launcher(options("127.0.29.3"));
        std::string window = find_launcher_window(launcher, display.name());
        ASSERT_FALSE(window.empty()) << log();
        ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 1024 * 1024 || !launcher.running(); }, 30000));
        ASSERT_TRUE(launcher.running()) << log();
        // The progress figures are on the screen, and the offer once the run has lasted three seconds.
        WindowPicture picture;
        ASSERT_TRUE(wait_for(
            [&] { return take_window_picture(display.name(), window, &picture) && white_in_line(picture, 198) > 30; },
            15000))
            << "the play-now line";
        EXPECT_GT(white_in_line(picture, 214), 30) << "the progress figures";
        ASSERT_TRUE(launcher.running()) << log();
        ASSERT_EQ(system(("mkdir -p '" + screenshots() + "'").c_str()), 0);
        EXPECT_TRUE(write_file(screenshots() + "/downloading.ppm", picture.ppm));
        press(window, "p");
        expect_booted(launcher, kOld, 10000);
        kept = file_size(temporary);
    }
    EXPECT_GT(kept, 1024 * 1024);
    EXPECT_EQ(access(record.c_str(), F_OK), 0) << "the record stays beside what arrived";
    EXPECT_NE(access((executables + "/" + kNew).c_str(), F_OK), 0) << "nothing half-done is installed";
    EXPECT_EQ(read_file(local_manifest).find(kNew), std::string::npos);
    expect_next_start_completes("127.0.29.4", "\"GET " + kServed + kNew + " HTTP/1.1\" 206 " +
                                                  std::to_string((long long)new_body().size() - kept));
}

// ---------------------------------------------------------------------------------------------
// One wait per run

// Stalling and dribbling servers, timed from the start to the installed game's boot; each run asks
// for the file once and tries nothing more on that server. Without an installed game the launcher
// keeps trying as before (a stall is followed by a resume).
TEST_F(PlayerFirst, AStallingOrDribblingServerCostsOneWait) {
    publish_new(60 * 1024);  // at most 64 KiB: fetched plain, no transfers list asked
    const std::string body = new_body();
    const std::string file_head = head(200, body.size(), "ETag: \"v1\"\r\n");
    struct Case {
        const char *what;
        bool check_stalls;  // the manifest request is never answered
        size_t piece;
        int piece_delay_ms;
        long long goal_ms;
    } cases[] = {
        {"a server that accepts and never answers the check", true, 0, 0, 35000},
        {"a stall after part of the file", false, 0, 0, 35000},
        {"a dribble of 100 bytes a second", false, 100, 1000, 70000},
    };
    int address = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "'").c_str()), 0);
        install_old_game();
        ScriptedServer server("127.0.29." + std::to_string(address++), 80);
        ASSERT_TRUE(server.ok());
        if (c.check_stalls)
            server.add_case(stalling("", "", 0));
        else
            server.add_response(manifest_answer());
        ScriptedServer::Case file = stalling(file_head, body, 30 * 1024);
        if (c.piece) {
            file = ScriptedServer::Case();
            file.response = file_head + body;
            file.piece = c.piece;
            file.piece_delay_ms = c.piece_delay_ms;
        }
        server.add_case(file);
        EXPECT_LT(time_to_boot(server.address(), kOld, (int)c.goal_ms + 20000), c.goal_ms)
            << "the installed game boots within the goal";
        EXPECT_EQ(server.connection_count(), c.check_stalls ? 1 : 2) << "one try, nothing more\n" << log();
        if (c.check_stalls) continue;
        EXPECT_NE(log().find("The update server stalled or was too slow; the rest of the update is left for the next "
                             "start."),
                  std::string::npos)
            << log();
        EXPECT_EQ(access(record.c_str(), F_OK), 0) << "what arrived is kept for the next start";
    }
}

// A release that differs from the one before it in a few lines, so that a patch is published.
std::string varied_release(const std::string &name, int version) {
    std::string text = game_script(name);
    for (int i = 0; i < 30000; i++) {
        text += "# entry " + std::to_string(i * 7919 % 100003) + " at " + std::to_string(i * 31);
        if (i % 997 == 0) text += " revised in " + std::to_string(version);
        text += "\n";
    }
    return text;
}

// The patch from the installed release stalls half-way: the installed game boots within the stall
// goal without trying the compressed copy or the plain file, and the next start completes the update
// (resuming the patch).
TEST_F(PlayerFirst, APatchThatStallsCostsOneWaitAndTheNextStartCompletes) {
    TempDir previous;
    ASSERT_TRUE(write_file(client.file(kOld), varied_release(kOld, 0)));
    ASSERT_TRUE(write_file(previous.file(kOld), read_file(client.file(kOld))));
    std::string out;
    ASSERT_EQ(run_publish({client.path(), site.path()}, &out), 0) << out;
    // The player has 1.000, as that release's run left it.
    ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
    ASSERT_TRUE(write_file(executables + "/" + kOld, read_file(client.file(kOld))));
    char hex[content_digest_hex_length + 1];
    int64_t size = 0;
    ASSERT_TRUE(content_digest_of_file((executables + "/" + kOld).c_str(), hex, &size));
    ASSERT_TRUE(write_file(local_manifest, std::string(hex) + " " + std::to_string(size) + " " + kOld + "\n"));
    ASSERT_TRUE(write_file(client.file(kNew), varied_release(kNew, 1)));
    ASSERT_EQ(run_publish({"--previous", previous.path(), client.path(), site.path()}, &out), 0) << out;

    std::string list_text =
        testing_support::run_tool("/bin/sh", {"-c", "gzip -dc '" + site.path() + kServed + transfers_list_name + "'"});
    transfers_list list;
    ASSERT_GT(list.load_text(list_text.data(), list_text.size()), 0) << list_text;
    std::string patch;
    for (const transfer_encoding &e : list.entries)
        if (e.kind == transfer_zstd_patch) patch = served(e.path);
    ASSERT_GT(patch.size(), 100u) << list_text;
    {
        ScriptedServer server("127.0.29.23", 80);
        ASSERT_TRUE(server.ok());
        server.add_response(manifest_answer());
        std::string listed = served(transfers_list_name);
        server.add_response(head(200, listed.size()) + listed);
        server.add_case(stalling(head(200, patch.size(), "ETag: \"p1\"\r\n"), patch, patch.size() / 2));
        EXPECT_LT(time_to_boot(server.address(), kOld, 60000), 35000) << "the installed game boots within the goal";
        EXPECT_EQ(server.connection_count(), 3) << "the manifest, the list and the patch once\n" << log();
        EXPECT_NE(log().find(kNew + ": patch from " + kOld), std::string::npos) << log();
        EXPECT_EQ(log().find(kNew + ": compressed"), std::string::npos) << "no other way is tried\n" << log();
    }
    EXPECT_EQ(access((executables + "/download.encoded.resume").c_str(), F_OK), 0) << "the patch's part is kept";
    expect_next_start_completes("127.0.29.24", "");
}

// Without an installed game the run keeps trying after a stall: the download is resumed in the run.
TEST_F(PlayerFirst, WithoutAnInstalledGameAStallIsStillRetried) {
    publish_new(60 * 1024);
    const std::string body = new_body();
    const std::string file_head = head(200, body.size(), "ETag: \"v1\"\r\n");
    ScriptedServer server("127.0.29.20", 80);
    ASSERT_TRUE(server.ok());
    server.add_response(manifest_answer());
    ScriptedServer::Case stall = stalling(file_head, body, 10 * 1024);
    stall.stall_ms = 32000;  // the server serves one connection at a time: then the resume's
    server.add_case(stall);
    const std::string rest_head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10240-" +
                                  std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                  "\r\nContent-Length: " + std::to_string(body.size() - 10240) +
                                  "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n";
    server.add_response(rest_head + body.substr(10240));
    LauncherProcess launcher(options(server.address()));
    expect_booted(launcher, kNew, 90000);
    EXPECT_EQ(server.connection_count(), 3) << log();
    EXPECT_TRUE(read_file(executables + "/" + kNew) == body);
}

// A server that answers slowly but steadily is not cut, even past the stall goal: the download runs
// to its end and the new release boots.
TEST_F(PlayerFirst, ASlowButSteadyServerIsNotCut) {
    install_old_game();
    publish_new(60 * 1024);
    const std::string body = new_body();
    ScriptedServer server("127.0.29.21", 80);
    ASSERT_TRUE(server.ok());
    server.add_response(manifest_answer());
    ScriptedServer::Case steady;  // 1.5 KiB a second: about forty seconds for the file
    steady.response = head(200, body.size()) + body;
    steady.piece = 1536;
    steady.piece_delay_ms = 1000;
    server.add_case(steady);
    EXPECT_GT(time_to_boot(server.address(), kNew, 100000), 35000) << "the download outlasted the stall goal";
    EXPECT_EQ(server.connection_count(), 2) << log();
    EXPECT_TRUE(read_file(executables + "/" + kNew) == body);
}

// ---------------------------------------------------------------------------------------------
// The end of a response

// What follows a complete response on a connection that ends is dropped unread; a folded field line
// in a response is joined to its field; a gzip-coded body of the plain name is inflated and checked
// as any; a body in a coding the launcher cannot undo (or gzip that is not) fails with a line saying so.
TEST_F(PlayerFirst, TheEndOfAResponseIsFramedHonestly) {
    publish_new(1000);
    const std::string body = new_body();
    // As a server that keeps a compressed copy beside the file sends it for the plain name.
    const std::string gzipped = testing_support::run_tool("/bin/gzip", {"-9", "-c", client.file(kNew)});
    ASSERT_GT(gzipped.size(), 18u);
    struct Case {
        const char *what;
        std::string answer;
        bool installed;
        const char *logged;
    } cases[] = {
        {"a stray line end after a response with Connection: close", head(200, body.size()) + body + "\r\n", true,
         "Discarded 2 bytes that followed the complete response on a connection that was ending.\n"},
        {"a folded field line", "HTTP/1.1 200 OK\r\nX-Note: one\r\n\ttwo\r\nContent-Length:\r\n " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
         true, nullptr},
        {"Content-Encoding: br", head(200, body.size(), "Content-Encoding: br\r\n") + body, false,
         "Error in xirr_http_downloader::callback_message_received(), the server sent the body with "
         "Content-Encoding 'br', which the launcher did not ask for and cannot undo.\n"},
        {"Content-Encoding: gzip on a body that is not gzip", head(200, body.size(), "Content-Encoding: gzip\r\n") + body,
         false, "the gzip-coded body cannot be used: the body is not gzip data."},
        {"Content-Encoding: x-gzip on the gzip of the release", head(200, gzipped.size(), "Content-Encoding: x-gzip\r\n") + gzipped,
         true, nullptr},
    };
    int address = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "'").c_str()), 0);
        ScriptedServer server("127.0.29." + std::to_string(address++), 80);
        ASSERT_TRUE(server.ok());
        server.add_response(manifest_answer());
        server.add_response(c.answer);
        server.add_response(head(404, 0));
        // The helper closes the no-game window on the test's own display.
        LauncherOptions o = options(server.address(), {"-v"});
        o.env.pop_back();
        LauncherResult r = testing_support::run_launcher_closing_no_game_window(o, config + "/qorvex_launcher_log.txt");
        EXPECT_EQ(r.exit_status, 0) << log();
        if (c.installed) {
            EXPECT_EQ(read_file(runs), boot_record(kNew)) << log();
            EXPECT_TRUE(read_file(executables + "/" + kNew) == body);
        } else {
            EXPECT_NE(access((executables + "/" + kNew).c_str(), F_OK), 0) << "nothing is installed";
        }
        if (c.logged) EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        EXPECT_EQ(log().find("data after the complete response"), std::string::npos) << log();
    }
}

// ---------------------------------------------------------------------------------------------
// The progress figures

// A rate-limited server: the figures name the whole file, never go back, show a rate near the
// server's and a time left that follows from them, and change at most about once a second.
TEST_F(PlayerFirst, TheProgressFiguresFollowTheBytesTheServerSends) {
    publish_new(3 * 1024 * 1024);
    const double size = (double)new_body().size();
    const double limit = 400000;  // bytes a second
    ServerProcess slow(site.path(), "127.0.29.50:80", {"--rate-limit", std::to_string((long long)limit)});
    ASSERT_EQ(slow.port(), 80) << slow.errors();
    long long started = now_ms();
    LauncherProcess launcher(options("127.0.29.50", {"-v"}));
    ASSERT_TRUE(wait_for([&] { return !read_file(runs).empty(); }, 60000)) << log();
    double seconds = (now_ms() - started) / 1000.0;
    ASSERT_TRUE(launcher.wait(10000));

    std::regex line("Progress: ([0-9.]+) of ([0-9.]+) MiB(, ([0-9.]+) (KiB|MiB)/s, ([0-9]+) s left)?");
    double last_done = -1;
    int lines = 0, with_rate = 0;
    // (With -v the figures share their log lines with the download's dots.)
    const std::string text = log();
    EXPECT_EQ(count_of(text, "Progress: "), (int)std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                                                 std::sregex_iterator()))
        << "every figures line reads as expected\n" << text;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        lines++;
        double done = std::stod(m[1]) * 1048576, total = std::stod(m[2]) * 1048576;
        EXPECT_NEAR(total, size, 0.05 * 1048576) << m.str();
        EXPECT_GE(done, last_done) << m.str();
        EXPECT_LE(done, size + 0.05 * 1048576) << m.str();
        last_done = done;
        if (!m[3].matched) continue;
        with_rate++;
        double rate = std::stod(m[4]) * (m[5] == "MiB" ? 1048576 : 1024);
        EXPECT_GT(rate, limit / 2.5) << m.str();
        EXPECT_LT(rate, limit * 2.5) << m.str();
        double left = std::stod(m[6]);
        EXPECT_NEAR(left, (total - done) / rate, 2.0) << m.str();
    }
    EXPECT_GE(with_rate, 3) << text;
    EXPECT_LE(lines, seconds + 2) << "at most about one change a second\n" << text;
}

// ---------------------------------------------------------------------------------------------
// When no game can be started

// For each cause the window names it, the server and the log file in white lines (a picture of each
// is kept in the build tree's screenshots directory); R then retries without a restart and, with the
// server back, installs and boots the release.
TEST_F(PlayerFirst, TheNoGameScreenNamesTheCauseAndRRetries) {
    publish_new(1000);
    net_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    net_test::SServer tls(pki.file("server.pem"), pki.file("server.key"));
    ASSERT_GT(tls.port(), 0);
    const std::string shots = screenshots();
    ASSERT_EQ(system(("mkdir -p '" + shots + "'").c_str()), 0);
    struct Case {
        const char *name;
        std::string address;
        const char *first_line;
        std::string host;
    } cases[] = {
        {"unreachable", "127.0.29.60", "Cannot reach the update server.", "127.0.29.60"},
        {"certificate", "127.0.0.1", "The update server's certificate was refused.", "127.0.0.1"},
        {"server_error", "127.0.29.61", "The update server answered with an error.", "127.0.29.61"},
        {"not_saved", "127.0.29.62", "The update could not be saved on this computer.", "127.0.29.62"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "'").c_str()), 0);
        LauncherOptions o = options(c.address);
        std::unique_ptr<ScriptedServer> server;
        if (std::string(c.name) == "certificate") {
            o.env.push_back({"VELDRITH_UPDATE_URL", "https://127.0.0.1:" + std::to_string(tls.port()) + kServed});
            o.env.push_back({"SSL_CERT_FILE", pki.file("other_ca.pem")});
            o.unset_env.push_back("SSL_CERT_DIR");
        } else if (std::string(c.name) != "unreachable") {
            server.reset(new ScriptedServer(c.address, 80));
            ASSERT_TRUE(server->ok());
            if (std::string(c.name) == "server_error") {
                server->add_response(head(500, 0));
            } else {
                server->add_response(manifest_answer());
                server->add_response(head(200, served(kNew).size()) + served(kNew));
                // A directory with something in it stands where the release must be installed. (One
                // at the temporary file's name is set aside by the launcher, which then goes on.)
                ASSERT_EQ(system(("mkdir -p '" + executables + "/" + kNew + "/in-the-way'").c_str()), 0);
            }
        }
        LauncherProcess launcher(o);
        std::string window = find_launcher_window(launcher, display.name());
        ASSERT_FALSE(window.empty()) << log();
        ASSERT_TRUE(wait_for([&] { return log().find("No game can be started: ") != std::string::npos; }, 30000))
            << log();
        EXPECT_NE(log().find(std::string("No game can be started: ") + c.first_line + "\n"), std::string::npos)
            << log();
        sleep_ms(500);
        WindowPicture picture;
        ASSERT_TRUE(take_window_picture(display.name(), window, &picture));
        ASSERT_TRUE(write_file(shots + "/no_game_" + c.name + ".ppm", picture.ppm));
        for (int y : {198, 214, 230, 245, 260}) EXPECT_GT(white_in_line(picture, y), 30) << "line at " << y;
        EXPECT_TRUE(launcher.running()) << "the window stays";

        if (std::string(c.name) == "server_error") {
            // The server is back: R runs the update again in the same launcher, which then boots.
            server.reset();
            ServerProcess good(site.path(), c.address + ":80");
            ASSERT_EQ(good.port(), 80) << good.errors();
            press(window, "r");
            expect_booted(launcher, kNew, 30000);
            EXPECT_NE(log().find("Retrying the update at the player's request.\n"), std::string::npos) << log();
            EXPECT_TRUE(read_file(executables + "/" + kNew) == new_body());
            continue;
        }
        press(window, "q");
        ASSERT_TRUE(launcher.wait(5000));
        EXPECT_EQ(launcher.result().exit_status, 0);
    }
}

}  // namespace
