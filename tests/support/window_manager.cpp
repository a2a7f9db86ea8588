// The window manager's part in end-to-end tests (see window_manager.h).
#include "window_manager.h"

#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"

#include <gtest/gtest.h>  // before Xlib, whose None macro would break it

#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>

namespace testing_support {

// --all: the window must match every condition (xdotool's default is any), so that with two
// launchers on one display each is found by its own process.
std::string find_launcher_window(LauncherProcess &launcher, const std::string &display) {
    std::string window;
    wait_for(
        [&] {
            window = run_tool("/usr/bin/xdotool",
                              {"search", "--all", "--onlyvisible", "--pid", std::to_string(launcher.pid()), "--name",
                               "^Veldrith Launcher$"},
                              nullptr, display);
            // Ends the polling early when the launcher is gone, since no window can appear then.
            return !window.empty() || launcher.wait(0);
        },
        10000);
    // xdotool prints one id per line; the first is taken. With no line feed find gives npos and
    // the whole text, possibly empty, is returned.
    return window.substr(0, window.find('\n'));
}

bool focus_window(const std::string &display, const std::string &window) {
    // Starts as a failure, so only a status of 0 stored by the run counts as success.
    int status = -1;
    run_tool("/usr/bin/xdotool", {"windowfocus", "--sync", window}, &status, display);
    return status == 0;
}

bool press_key(const std::string &display, const std::string &key) {
    int status = -1;
    run_tool("/usr/bin/xdotool", {"key", key}, &status, display);
    return status == 0;
}

bool take_window_picture(const std::string &display, const std::string &window, WindowPicture *picture) {
    // The directory and the shot vanish on return; the picture keeps its own copy of the bytes.
    TempDir shots;
    std::string path = shots.file("window.ppm");
    int status = -1;
    run_tool("/usr/bin/import", {"-window", window, "-depth", "8", "ppm:" + path}, &status, display);
    if (status != 0) return false;
    return read_picture(path, picture);
}

bool read_picture(const std::string &path, WindowPicture *picture) {
    picture->ppm = read_file(path);
    int maxval = 0, used = 0;
    // %n stores how many characters were consumed and is not counted in the result, so 3 means
    // that width, height and maxval were all read. For "P6\n2 1\n255\n" used is 10.
    if (sscanf(picture->ppm.c_str(), "P6 %d %d %d%n", &picture->width, &picture->height, &maxval, &used) != 3 ||
        maxval != 255)
        return false;
    // One whitespace byte separates the header from the pixels, at three bytes each. The 2 by 1
    // example needs 10 + 1 + 6 = 17 bytes; a shorter file is rejected, extra bytes at the end are
    // accepted.
    if (picture->ppm.size() < (size_t)used + 1 + (size_t)picture->width * picture->height * 3) return false;
    // Points into the ppm string's own buffer, so it is valid only while that string lives
    // unchanged.
    picture->pixels = (const unsigned char *)picture->ppm.data() + used + 1;
    return true;
}

bool send_wm_delete_window(const std::string &display, const std::string &window) {
    if (window.empty()) return false;
    Display *x = XOpenDisplay(display.c_str());
    if (!x) return false;
    Window target = (Window)strtoul(window.c_str(), nullptr, 10);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib take the data as the longs in data.l, where the protocol atom goes
    // first and the timestamp second.
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(x, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, whatever events that client selected.
    Status sent = XSendEvent(x, target, False, NoEventMask, &event);
    // XSendEvent only queues the request; XSync pushes it out and waits until the server has
    // handled it.
    XSync(x, False);
    XCloseDisplay(x);
    return sent != 0;
}

LauncherResult run_launcher_closing_no_game_window(const LauncherOptions &options, const std::string &log_path,
                                                   bool *closed) {
    size_t log_before = read_file(log_path).size();  // earlier runs may have said the same
    LauncherProcess launcher(options);
    wait_for(
        [&] {
            return launcher.wait(0) || read_file(log_path).find("cannot start game.\n", log_before) != std::string::npos;
        },
        options.timeout_ms);
    // The line is written just before the window changes: a launcher still running a moment later
    // shows the no-game window.
    if (launcher.running() && !launcher.wait(1500)) {
        if (closed) *closed = true;
        const char *display = getenv("DISPLAY");
        std::string window = find_launcher_window(launcher, display ? display : "");
        // An expectation and not an assertion: a window that was not found gives an empty id,
        // which fails here, and the function still goes on to wait for the launcher and return its
        // result.
        EXPECT_TRUE(send_wm_delete_window(display ? display : "", window)) << "the no-game window was not closed";
    }
    launcher.wait();
    return launcher.result();
}

}  // namespace testing_support
