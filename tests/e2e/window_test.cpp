// The launcher's window on a real X display: a private virtual screen (so that no other test's
// window overlaps it), a screenshot of the whole screen, and a real Q key press.
//
// The launcher must keep its window up instead of booting: its update server is an address of its
// own where a socket listens but never answers, so the update run waits (the status line reads
// "Checking for updates..."). Where port 80 cannot be bound, the test holds the updater lock instead,
// and the launcher waits about three seconds for it before giving up.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "private_display.h"
#include "test_support.h"
#include "window_manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testing_support::find_launcher_window;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::PrivateDisplay;
using testing_support::read_picture;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::WindowPicture;

namespace {

class LauncherWindow : public ::testing::Test {
protected:
    PrivateDisplay display{true};  // white root: the window is the only thing on the screen
    TempDir home;
    TempDir work;
};

TEST_F(LauncherWindow, ShowsTheSplashCentredAndQuitsOnQ) {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    // An update server that takes the connection and never answers.
    int server_fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server_fd, 0);
    int one = 1;
    setsockopt(server_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = inet_addr("127.0.55.1");
    bool stalled_server = bind(server_fd, (sockaddr *)&address, sizeof address) == 0 && listen(server_fd, 8) == 0;

    // Otherwise the updater lock, held by this process for the whole test.
    int lock_fd = -1;
    if (!stalled_server) {
        std::string executables = home.path() + "/Library/Veldrith/executables";
        ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
        lock_fd = open((executables + "/lock.tmp").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(lock_fd, 0);
        ASSERT_EQ(lockf(lock_fd, F_TLOCK, 0), 0);
    }

    LauncherOptions o;
    o.home = home.path();
    o.env = {{"DISPLAY", display.name()}, {"VELDRITH_UPDATE_HOST", "127.0.55.1"}};
    o.timeout_ms = 20000;
    LauncherProcess launcher(o);
    ASSERT_TRUE(launcher.started());

    std::string window = find_launcher_window(launcher, display.name());
    ASSERT_FALSE(window.empty()) << "the window never appeared";
    usleep(300000);  // the first paint

    std::string shot = work.file("screen.png");
    int status = -1;
    run_tool("/usr/bin/import", {"-window", "root", shot}, &status, display.name());
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(launcher.running()) << "the launcher ended before the screenshot";

    EXPECT_TRUE(testing_support::focus_window(display.name(), window));
    EXPECT_TRUE(testing_support::press_key(display.name(), "q"));
    ASSERT_TRUE(launcher.wait(10000)) << "Q did not end the launcher";
    EXPECT_EQ(launcher.result().exit_status, 0);
    std::string log = read_file(home.path() + "/Library/Veldrith/qorvex_launcher_log.txt");
    EXPECT_EQ(log.find("another version of the launcher"), std::string::npos)
        << "the launcher gave up waiting for the lock before Q arrived:\n"
        << log;
    EXPECT_EQ(log.find("no executables found"), std::string::npos) << "the launcher booted before Q arrived:\n"
                                                                     << log;
    if (lock_fd >= 0) close(lock_fd);
    close(server_fd);

    // The screenshot and the splash composed over black (as the window draws it), as raw RGB.
    std::string screen_ppm = work.file("screen.ppm"), splash_ppm = work.file("splash.ppm");
    run_tool("/usr/bin/convert", {shot, "-depth", "8", screen_ppm}, &status, display.name());
    ASSERT_EQ(status, 0);
    run_tool("/usr/bin/convert", {std::string(VELDRITH_SOURCE_DIR) + "/src/app/splash.png", "-background", "black",
                                  "-flatten", "-depth", "8", splash_ppm},
             &status, display.name());
    ASSERT_EQ(status, 0);
    WindowPicture screen, splash;
    ASSERT_TRUE(read_picture(screen_ppm, &screen));
    ASSERT_TRUE(read_picture(splash_ppm, &splash));
    ASSERT_EQ(screen.width, 1280);
    ASSERT_EQ(screen.height, 1024);
    ASSERT_EQ(splash.width, 480);
    ASSERT_EQ(splash.height, 300);

    // The window is the only thing on the white root: its box must be 480 x 300, centred.
    int left = screen.width, top = screen.height, right = -1, bottom = -1;
    for (int y = 0; y < screen.height; y++)
        for (int x = 0; x < screen.width; x++) {
            if (screen.at(x, y)[0] == 255 && screen.at(x, y)[1] == 255 && screen.at(x, y)[2] == 255) continue;
            if (x < left) left = x;
            if (x > right) right = x;
            if (y < top) top = y;
            if (y > bottom) bottom = y;
        }
    EXPECT_EQ(left, (1280 - 480) / 2);
    EXPECT_EQ(top, (1024 - 300) / 2);
    EXPECT_EQ(right - left + 1, 480);
    EXPECT_EQ(bottom - top + 1, 300);
    int ox = (1280 - 480) / 2, oy = (1024 - 300) / 2;

    // The splash everywhere except the status lines; rounding of the composition may differ by 1.
    int compared = 0, wrong = 0;
    for (int y = 0; y < 300; y++)
        for (int x = 0; x < 480; x++) {
            bool text_or_bar = y >= 228 && y < 292 && x >= 8 && x < 472;
            if (text_or_bar) continue;
            compared++;
            for (int c = 0; c < 3; c++)
                if (abs(screen.at(ox + x, oy + y)[c] - splash.at(x, y)[c]) > 2) {
                    if (wrong++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": screen "
                                      << (int)screen.at(ox + x, oy + y)[c] << ", splash " << (int)splash.at(x, y)[c];
                    break;
                }
        }
    EXPECT_GT(compared, 100000);
    EXPECT_EQ(wrong, 0);

    // With the update run waiting, the status lines are up: white text on the bottom line.
    if (stalled_server) {
        int white = 0;
        for (int y = 260; y < 275; y++)
            for (int x = 10; x < 470; x++)
                if (screen.at(ox + x, oy + y)[0] > 200 && screen.at(ox + x, oy + y)[1] > 200 &&
                    screen.at(ox + x, oy + y)[2] > 200)
                    white++;
        EXPECT_GT(white, 100) << "\"Checking for updates...\" in white";
    }

    // The empty progress bar: its background colour over the whole bar.
    for (int y = 280; y < 290; y++)
        for (int x = 10; x < 470; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ((int)screen.at(ox + x, oy + y)[c], 32) << "bar pixel " << x << "," << y;
}

}  // namespace
