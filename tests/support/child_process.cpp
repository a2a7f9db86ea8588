/*
 * Runs a caller's function in a forked child and brings its result back as a small number. A plain
 * run uses the exit status for this, so the child is over when the result arrives. A holding child
 * sends one byte through a pipe instead and stays alive, blocked on a second pipe, with whatever
 * the function set up. Closing the parent's end of that second pipe releases it, after which it is
 * reaped.
 */
#include "child_process.h"

#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child_process {

static bool drop_privileges() {
    if (geteuid() != 0) return true;
    struct passwd *pw = getpwnam("nobody");
    if (!pw) return false;
    // The order matters: groups can be changed only while still root, so the user id goes last.
    return setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0 && geteuid() != 0;
}

static int wait_for(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::function<int()> &body, bool unprivileged) {
    // Text still buffered at the fork would exist in both processes and be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unprivileged && !drop_privileges()) _exit(cannot_drop_privileges);
        int result = body();
        fflush(nullptr);
        // _exit skips the exit handlers inherited from the test process; only the low eight bits
        // of result reach the parent.
        _exit(result);
    }
    return wait_for(pid);
}

int HoldingChild::start(const std::function<int()> &body) {
    int report[2], release[2];
    if (pipe(report) != 0) return -1;
    if (pipe(release) != 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // If the child kept its own copy of this writing end, its read below would not see the end
        // of the pipe when the parent closes the other.
        close(release[1]);
        unsigned char result = (unsigned char)body();
        if (write(report[1], &result, 1) != 1) _exit(1);
        char c;
        while (read(release[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    // With this copy closed, a child that dies before reporting makes the read below return 0, and
    // start() returns -1 instead of waiting on.
    close(report[1]);
    close(release[0]);
    if (pid < 0) {
        close(report[0]);
        close(release[1]);
        return -1;
    }
    pid_ = pid;
    release_fd_ = release[1];
    unsigned char result = 0;
    ssize_t n = read(report[0], &result, 1);
    close(report[0]);
    return n == 1 ? result : -1;
}

void HoldingChild::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (pid_ < 0) return;
    close(release_fd_);  // the child's read returns 0 and it exits
    wait_for(pid_);
    pid_ = -1;
    release_fd_ = -1;
}

}  // namespace child_process
