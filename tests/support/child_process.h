// Runs a piece of a test in a forked child process, for what one process cannot show on its own:
// a lock held by another process, or a directory that the (root) test process could write anyway.
#ifndef VELDRITH_TESTS_PLATFORM_CHILD_PROCESS_H
#define VELDRITH_TESTS_PLATFORM_CHILD_PROCESS_H

#include <functional>

namespace child_process {

// Status returned when the child could not drop its privileges.
enum { cannot_drop_privileges = 99 };

// Runs body in a forked child and returns its result (the child's exit status, 0..255), or -1 when
// the child could not be started or did not exit normally. With unprivileged set and the test
// running as root, the child first becomes the user "nobody", so that permission bits apply to it;
// it returns cannot_drop_privileges when that fails.
int run(const std::function<int()> &body, bool unprivileged = false);

// A child that holds whatever body sets up until released: start() forks, runs body and reports
// its result back; the child then waits until stop() (or destruction) ends it.
class HoldingChild {
public:
    HoldingChild() = default;
    ~HoldingChild() { stop(); }
    HoldingChild(const HoldingChild &) = delete;
    HoldingChild &operator=(const HoldingChild &) = delete;
    // Returns body's result as the child reported it, or -1.
    int start(const std::function<int()> &body);
    void stop();

private:
    int pid_ = -1;
    int release_fd_ = -1;
};

}  // namespace child_process

#endif
