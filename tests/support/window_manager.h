// What a window manager, a user and a screen reader do to the launcher's window, for end-to-end tests
// on an X display: find the launcher's mapped window by its process, focus it and press keys, take a
// picture of it, and ask it to close the way a window manager does for the close button, Alt+F4 or a
// logout (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW).
//
//   std::string window = testing_support::find_launcher_window(launcher, display.name());
//   ASSERT_TRUE(testing_support::send_wm_delete_window(display.name(), window));
#ifndef VELDRITH_TEST_WINDOW_MANAGER_H
#define VELDRITH_TEST_WINDOW_MANAGER_H

#include <string>

namespace testing_support {

class LauncherProcess;

// The X id (decimal text) of the launcher's visible window "Veldrith Launcher" on display, waiting
// up to ten seconds for it to be mapped; empty when it did not appear or the launcher ended first.
std::string find_launcher_window(LauncherProcess &launcher, const std::string &display);

// A picture of one window as 8-bit RGB; at(x, y) points at the pixel's red byte.
struct WindowPicture {
    int width = 0, height = 0;
    std::string ppm;  // the binary PPM as taken
    const unsigned char *pixels = nullptr;
    const unsigned char *at(int x, int y) const { return pixels + (y * width + x) * 3; }
};

// Gives window the keyboard focus on display (empty: the test's own) and waits until it has it;
// then press_key sends a real key press to it (an X key name: "q", "Escape"). Under Xvfb there is no
// window manager, so a window only gets keys after focus_window; keys sent to a window directly are
// synthetic events that GTK ignores. True when xdotool succeeded.
bool focus_window(const std::string &display, const std::string &window);
bool press_key(const std::string &display, const std::string &key);

// Reads a binary PPM file with maxval 255 (such as ImageMagick's convert writes) into picture. True
// when it reads whole.
bool read_picture(const std::string &path, WindowPicture *picture);

// Takes a picture of window on display (ImageMagick's import; "root" is the whole screen). True when it was taken and reads as
// a binary PPM with maxval 255.
bool take_window_picture(const std::string &display, const std::string &window, WindowPicture *picture);

// Sends WM_DELETE_WINDOW to window (decimal X id) on display, as a window manager does. True when
// the display could be opened and the message was sent.
bool send_wm_delete_window(const std::string &display, const std::string &window);

struct LauncherOptions;
struct LauncherResult;

// Runs the launcher until it ends (it becomes the game or exits). When it finds no game to start,
// its window stays to say why: then, once log_path says "cannot start game.", the window is closed as
// a window manager does and *closed (when given) is set. The result is the launcher's end.
LauncherResult run_launcher_closing_no_game_window(const LauncherOptions &options, const std::string &log_path,
                                                   bool *closed = nullptr);

}  // namespace testing_support

#endif
