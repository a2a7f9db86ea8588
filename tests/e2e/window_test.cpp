// The launcher's window on a real X display: a private virtual screen (so that no other test's
// window overlaps it), a screenshot of the whole screen, and a real Q key press.
//
// The launcher must keep its window up instead of booting: its update server is an address of its
// own where a socket listens but never answers, so the update run waits (the status line reads
// "Checking for updates..."). Where port 80 cannot be bound, the test holds the updater lock instead,
// and the launcher waits about three seconds for it before giving up.
#include "launcher_process.h"
#include "test_support.h"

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

using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::TempDir;

namespace {

// An Xvfb server of its own, 1280 x 1024 x 24 with a white root window; it picks a free display
// number and reports it on a pipe.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0) dup2(null_fd, 2);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-wr",
                  "-nolisten", "tcp", (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string &name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// An RGB picture read from a binary PPM (P6, maxval 255).
struct Picture {
    int width = 0, height = 0;
    std::string pixels;
    bool load(const std::string &path) {
        std::string data = read_file(path);
        int maxval = 0, used = 0;
        if (sscanf(data.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &used) != 3 || maxval != 255) return false;
        pixels = data.substr(used + 1);
        return (int)pixels.size() >= width * height * 3;
    }
    int at(int x, int y, int channel) const { return (unsigned char)pixels[(y * width + x) * 3 + channel]; }
};

class LauncherWindow : public ::testing::Test {
protected:
    // Runs a tool on the private display; returns its output (exit status in *status).
    std::string tool(const std::string &program, const std::vector<std::string> &args, int *status = nullptr) {
        LauncherOptions o;
        o.program = program;
        o.args = args;
        o.env = {{"DISPLAY", display.name()}};
        o.capture_stdout = true;
        o.timeout_ms = 15000;
        LauncherResult r = run_launcher(o);
        if (status) *status = r.exit_status;
        return r.output;
    }

    PrivateDisplay display;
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

    std::string window;
    for (int i = 0; i < 200 && window.empty() && launcher.running(); i++) {
        window = tool("/usr/bin/xdotool", {"search", "--name", "^Veldrith Launcher$"});
        while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
        if (window.empty()) usleep(20000);
    }
    ASSERT_FALSE(window.empty()) << "the window never appeared";
    window = window.substr(0, window.find('\n'));
    usleep(300000);  // the first paint

    std::string shot = work.file("screen.png");
    int status = -1;
    tool("/usr/bin/import", {"-window", "root", shot}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(launcher.running()) << "the launcher ended before the screenshot";

    int focus_status = -1, key_status = -1;
    tool("/usr/bin/xdotool", {"windowfocus", "--sync", window}, &focus_status);
    tool("/usr/bin/xdotool", {"key", "q"}, &key_status);
    EXPECT_EQ(focus_status, 0);
    EXPECT_EQ(key_status, 0);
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
    tool("/usr/bin/convert", {shot, "-depth", "8", screen_ppm}, &status);
    ASSERT_EQ(status, 0);
    tool("/usr/bin/convert", {std::string(VELDRITH_SOURCE_DIR) + "/src/app/splash.png", "-background", "black",
                              "-flatten", "-depth", "8", splash_ppm},
         &status);
    ASSERT_EQ(status, 0);
    Picture screen, splash;
    ASSERT_TRUE(screen.load(screen_ppm));
    ASSERT_TRUE(splash.load(splash_ppm));
    ASSERT_EQ(screen.width, 1280);
    ASSERT_EQ(screen.height, 1024);
    ASSERT_EQ(splash.width, 480);
    ASSERT_EQ(splash.height, 300);

    // The window is the only thing on the white root: its box must be 480 x 300, centred.
    int left = screen.width, top = screen.height, right = -1, bottom = -1;
    for (int y = 0; y < screen.height; y++)
        for (int x = 0; x < screen.width; x++) {
            if (screen.at(x, y, 0) == 255 && screen.at(x, y, 1) == 255 && screen.at(x, y, 2) == 255) continue;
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
                if (abs(screen.at(ox + x, oy + y, c) - splash.at(x, y, c)) > 2) {
                    if (wrong++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": screen "
                                      << screen.at(ox + x, oy + y, c) << ", splash " << splash.at(x, y, c);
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
                if (screen.at(ox + x, oy + y, 0) > 200 && screen.at(ox + x, oy + y, 1) > 200 &&
                    screen.at(ox + x, oy + y, 2) > 200)
                    white++;
        EXPECT_GT(white, 100) << "\"Checking for updates...\" in white";
    }

    // The empty progress bar: its background colour over the whole bar.
    for (int y = 280; y < 290; y++)
        for (int x = 10; x < 470; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(screen.at(ox + x, oy + y, c), 32) << "bar pixel " << x << "," << y;
}

}  // namespace
