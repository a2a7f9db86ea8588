// How the real launcher ends: closed by a window manager (a WM_DELETE_WINDOW message, as for the close
// button, Alt+F4 or a logout) in every phase of a run, ended by a local manifest that cannot be saved,
// and kept on the screen with the reason when no game can be started.
//
// Each closing ends the launcher at once with status 0 (never by a signal), leaves nothing half
// installed, and the next start completes the update. The servers are veldrith-update-server (rate
// limited for a slow download) and a scripted server that holds the manifest half sent, on port 80 of
// loopback addresses of this file's own (127.0.70.x); every launcher has a private X display.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "private_display.h"
#include "scripted_server.h"
#include "test_support.h"
#include "update_server_process.h"
#include "window_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::file_size;
using testing_support::find_launcher_window;
using testing_support::game_script;
using testing_support::kFetchError;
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
using testing_support::run_tool;
using testing_support::ScriptedServer;
using testing_support::send_wm_delete_window;
using testing_support::sleep_ms;
using testing_support::TempDir;
using testing_support::wait_for;
using testing_support::WindowPicture;
using testing_support::take_window_picture;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const std::string kRelease = "veldrith-1.000";

class LauncherEnding : public ::testing::Test, protected LauncherHome {
protected:
    TempDir client;  // the operator's client directory
    TempDir site;    // what the servers serve

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    }

    // Publishes one release of the given size.
    // Published plain only: its padding would compress to a few bytes, and the closes below need the
    // rate-limited download to last.
    void publish_release(size_t size = 0) {
        ASSERT_TRUE(write_file(client.file(kRelease), game_script(kRelease, size)));
        std::string out;
        ASSERT_EQ(run_publish({"--no-encodings", client.path(), site.path()}, &out), 0) << out;
    }
    std::string installed() const { return executables + "/" + kRelease; }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    std::string boot_record() const { return installed() + "\n-l\n1.096-ruv-rc3\n"; }

    LauncherOptions options(const std::string &address) const {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", address}, {"DISPLAY", display.name()}};
        o.timeout_ms = 60000;
        return o;
    }

    // Sends the window manager's close to the launcher's window (found now unless given): it must
    // end within two seconds, with status 0, not by a signal, and without starting the game.
    void close_and_expect_clean_end(LauncherProcess &launcher, const std::string &when, std::string window = "") {
        if (window.empty()) window = find_launcher_window(launcher, display.name());
        ASSERT_FALSE(window.empty()) << when << ": no window\n" << log();
        ASSERT_TRUE(launcher.running()) << when << ": the launcher ended before the close\n" << log();
        long long sent = now_ms();
        ASSERT_TRUE(send_wm_delete_window(display.name(), window)) << when;
        ASSERT_TRUE(launcher.wait(5000)) << when << ": the close did not end the launcher";
        EXPECT_LT(now_ms() - sent, 2000) << when;
        EXPECT_EQ(launcher.result().term_signal, 0) << when << "\n" << log();
        EXPECT_EQ(launcher.result().exit_status, 0) << when << "\n" << log();
        EXPECT_NE(access(runs.c_str(), F_OK), 0) << when << ": no game was started";
    }

    // Nothing of the release is installed or recorded.
    void expect_nothing_installed(const std::string &when) const {
        EXPECT_NE(access(installed().c_str(), F_OK), 0) << when;
        EXPECT_EQ(read_file(local_manifest).find(kRelease), std::string::npos) << when;
    }

    // The next start against a quick server completes the update and boots the release.
    void expect_next_start_completes(const std::string &address) {
        ServerProcess server(site.path(), address + ":80");
        ASSERT_EQ(server.port(), 80) << server.errors();
        LauncherResult r = run_launcher(options(address));
        EXPECT_EQ(r.exit_status, 0) << log();
        EXPECT_EQ(read_file(runs), boot_record()) << log();
        EXPECT_EQ(read_file(installed()), read_file(client.file(kRelease)));
        ASSERT_EQ(unlink(runs.c_str()), 0);
    }

    void focus(const std::string &window) { ASSERT_TRUE(testing_support::focus_window(display.name(), window)); }
    void key(const std::string &name) { ASSERT_TRUE(testing_support::press_key(display.name(), name)); }

    PrivateDisplay display;
};

// The manifest arrives half and the server holds the rest.
TEST_F(LauncherEnding, ClosingWhileTheManifestArrivesEndsCleanly) {
    publish_release();
    std::string gz = read_file(site.path() + kServed + kManifestName);
    ASSERT_GT(gz.size(), 20u);
    {
        ScriptedServer holding("127.0.70.1", 80);
        ASSERT_TRUE(holding.ok());
        ScriptedServer::Case c;
        c.response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz;
        c.send_limit = c.response.size() - gz.size() / 2;
        c.ending = ScriptedServer::STALL;
        c.stall_ms = 60000;
        holding.add_case(c);
        LauncherProcess launcher(options("127.0.70.1"));
        ASSERT_TRUE(wait_for([&] { return holding.connection_count() > 0 || launcher.wait(0); }, 20000));
        sleep_ms(300);  // the first half is read
        close_and_expect_clean_end(launcher, "manifest held");
    }
    expect_nothing_installed("after the close");
    expect_next_start_completes("127.0.70.2");
}

// A slow download, closed in the middle, several times: the frame used to go while the worker was
// still reporting progress to it.
TEST_F(LauncherEnding, ClosingMidDownloadEndsCleanlyEveryTime) {
    // Progress notices come often at this rate, so that a window torn down under the worker shows.
    publish_release(48 * 1024 * 1024);
    for (int round = 0; round < 5; round++) {
        std::string when = "round " + std::to_string(round);
        {
            // About six seconds for the release: time to find the window on a busy machine.
            ServerProcess slow(site.path(), "127.0.70.3:80", {"--rate-limit", "8000000"});
            ASSERT_EQ(slow.port(), 80) << slow.errors();
            LauncherProcess launcher(options("127.0.70.3"));
            std::string window = find_launcher_window(launcher, display.name());
            ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 2 * 1024 * 1024 || launcher.wait(0); }, 30000));
            close_and_expect_clean_end(launcher, when, window);
        }
        expect_nothing_installed(when);
    }
    expect_next_start_completes("127.0.70.4");
}

// The options display holds the boot after the run; the close ends the launcher there too.
TEST_F(LauncherEnding, ClosingDuringTheOptionsDisplayEndsCleanly) {
    publish_release(2 * 1024 * 1024);
    {
        ServerProcess slow(site.path(), "127.0.70.5:80", {"--rate-limit", "1000000"});
        ASSERT_EQ(slow.port(), 80) << slow.errors();
        LauncherProcess launcher(options("127.0.70.5"));
        std::string window = find_launcher_window(launcher, display.name());
        ASSERT_FALSE(window.empty());
        focus(window);
        key("Escape");
        ASSERT_TRUE(wait_for([&] { return read_file(local_manifest).find(kRelease) != std::string::npos; }, 20000))
            << log();
        sleep_ms(1200);
        close_and_expect_clean_end(launcher, "options display");
    }
    // The update was complete before the close: the next start boots it without fetching it again.
    expect_next_start_completes("127.0.70.6");
}

// A second launcher waits for the lock while the first downloads; closing the second leaves the first
// alone, and the first completes and boots.
TEST_F(LauncherEnding, ClosingDuringTheLockWaitEndsCleanly) {
    publish_release(8 * 1024 * 1024);  // about eight seconds
    ServerProcess slow(site.path(), "127.0.70.7:80", {"--rate-limit", "1000000"});
    ASSERT_EQ(slow.port(), 80) << slow.errors();
    LauncherProcess first(options("127.0.70.7"));
    ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 0 || first.wait(0); }, 20000));
    ASSERT_TRUE(first.running()) << log();
    LauncherProcess second(options("127.0.70.7"));
    ASSERT_FALSE(find_launcher_window(second, display.name()).empty());
    sleep_ms(500);
    close_and_expect_clean_end(second, "lock wait");
    EXPECT_EQ(log().find("another version of the launcher"), std::string::npos) << "the close came first";
    EXPECT_TRUE(first.running()) << "the first launcher goes on downloading";
    ASSERT_TRUE(first.wait(30000));
    EXPECT_EQ(first.result().exit_status, 0) << log();
    EXPECT_EQ(read_file(runs), boot_record()) << log();
}

// The local manifest cannot be saved (it is made immutable, so that nothing can replace it): the
// launcher finds that at start, fetches nothing it could not record, and, with no game installed, its
// window says why until it is closed, every time. (A directory at its name is set aside instead.)
TEST_F(LauncherEnding, AManifestThatCannotBeSavedLeavesTheUpdateOutEveryTime) {
    publish_release(64 * 1024);
    ServerProcess server(site.path(), "127.0.70.8:80");
    ASSERT_EQ(server.port(), 80) << server.errors();
    ASSERT_EQ(run_tool("/bin/mkdir", {"-p", executables}), "");
    ASSERT_TRUE(write_file(local_manifest, ""));
    int status = -1;
    run_tool("/usr/bin/chattr", {"+i", local_manifest}, &status);
    if (status != 0) GTEST_SKIP() << "the file system cannot make a file immutable";
    // Undone whatever the outcome, so that the temporary HOME can be removed.
    struct Mutable {
        std::string path;
        ~Mutable() { testing_support::run_tool("/usr/bin/chattr", {"-i", path}); }
    } undo{local_manifest};
    const std::string said = "No game can be started: The update could not be saved on this computer.\n";
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        LauncherProcess launcher(options("127.0.70.8"));
        ASSERT_TRUE(wait_for([&] { return testing_support::count_of(log(), said) > round; }, 20000)) << log();
        close_and_expect_clean_end(launcher, "the no-game window");
    }
    EXPECT_EQ(testing_support::count_of(log(), "update_manifest.lst' (the local manifest) cannot be cleared; no "
                                               "update this run"),
              3)
        << log();
    EXPECT_EQ(server.log().find("GET "), std::string::npos) << "nothing was fetched\n" << server.log();
}

// No server answers and nothing is installed: the window stays and says why in its three lines until
// the player quits; the log lines are the usual ones.
TEST_F(LauncherEnding, WhenNoGameCanBeStartedTheWindowSaysWhyUntilQ) {
    LauncherProcess launcher(options("127.0.70.9"));  // nothing listens there
    std::string window = find_launcher_window(launcher, display.name());
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for([&] { return log().find("Sorry, no executables found") != std::string::npos; }, 20000))
        << log();
    sleep_ms(2000);
    ASSERT_TRUE(launcher.running()) << "the window went away\n" << log();

    // All three status lines carry white text.
    WindowPicture picture;
    ASSERT_TRUE(take_window_picture(display.name(), window, &picture));
    ASSERT_EQ(picture.width, 480);
    ASSERT_EQ(picture.height, 300);
    for (int line = 0; line < 3; line++) {
        int white = 0;
        for (int y = 230 + 15 * line; y < 245 + 15 * line; y++)
            for (int x = 10; x < 470; x++) {
                const unsigned char *p = picture.at(x, y);
                white += p[0] > 200 && p[1] > 200 && p[2] > 200;
            }
        EXPECT_GT(white, 30) << "status line " << line + 1;
    }

    focus(window);
    key("q");
    ASSERT_TRUE(launcher.wait(5000));
    EXPECT_EQ(launcher.result().exit_status, 0);
    EXPECT_NE(log().find(kFetchError + "\nSorry, no executables found - cannot start game.\n"
                                       "This launcher will attempt to download one if you restart it.\n"
                                       "If this message continues to occur, please notify the game admin.\n\n"),
              std::string::npos)
        << log();
}

}  // namespace
