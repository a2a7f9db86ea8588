// A virtual X display of a test's own: an Xvfb server (1280 x 1024 x 24) on a free display number,
// stopped when the object goes. With white_root the root window is white instead of Xvfb's pattern,
// so that a screenshot of the whole screen shows exactly where windows are. Tests that press keys or take screenshots run the launcher on one,
// so that parallel tests never send keys to each other's windows or cover them.
//
//   testing_support::PrivateDisplay display;
//   ASSERT_TRUE(display.ok());
//   options.env.push_back({"DISPLAY", display.name()});
#ifndef VELDRITH_TEST_PRIVATE_DISPLAY_H
#define VELDRITH_TEST_PRIVATE_DISPLAY_H

#include <string>
#include <sys/types.h>

namespace testing_support {

class PrivateDisplay {
public:
    explicit PrivateDisplay(bool white_root = false);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay &) = delete;
    PrivateDisplay &operator=(const PrivateDisplay &) = delete;

    bool ok() const { return !name_.empty(); }
    // ":N", or empty when the server did not start.
    const std::string &name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace testing_support

#endif
