// What a window manager and a screen reader do to the launcher's window, for end-to-end tests on an X
// display: find the launcher's mapped window by its process, take a picture of it, and ask it to close the way a window manager does for the
// close button, Alt+F4 or a logout (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW).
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

// Takes a picture of window on display (ImageMagick's import). True when it was taken and reads as
// a binary PPM with maxval 255.
bool take_window_picture(const std::string &display, const std::string &window, WindowPicture *picture);

// Sends WM_DELETE_WINDOW to window (decimal X id) on display, as a window manager does. True when
// the display could be opened and the message was sent.
bool send_wm_delete_window(const std::string &display, const std::string &window);

}  // namespace testing_support

#endif
