/*
 * Starts a program with fork and execve, gathers its output through a pipe and reports how it
 * ended. The constructor launches it, wait() alternates between a non-blocking waitpid and short
 * reads of the pipe, kill() ends the whole process group, and result() turns the stored wait
 * status into an outcome. These methods share the pipe descriptor, the ended flag and the status.
 * When the set-up fails before the fork, the pid stays -1, and wait() and kill() then return at
 * once.
 */
#include "launcher_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testing_support {

// The child's environment: the test's own, minus HOME and the removed names, plus HOME and the
// extra variables.
static std::vector<std::string> child_environment(const LauncherOptions &o) {
    // HOME is dropped from the inherited entries in every case, so that an empty home option does
    // not let the test's own through.
    std::vector<std::string> names = o.unset_env;
    names.push_back("HOME");
    for (const auto &e : o.env) names.push_back(e.first);
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &n : names)
            if (n == name) replaced = true;
        if (!replaced) out.push_back(entry);
    }
    if (!o.home.empty()) out.push_back("HOME=" + o.home);
    for (const auto &e : o.env) out.push_back(e.first + "=" + e.second);
    return out;
}

std::string launcher_binary() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "veldrith-launcher";
    std::string path(self, (size_t)n);
    return path.substr(0, path.rfind('/') + 1) + "veldrith-launcher";
}

LauncherProcess::LauncherProcess(const LauncherOptions &options) : options_(options) {
    if (options_.program.empty()) options_.program = launcher_binary();
    // Everything the child needs is built before fork: it only calls async-signal-safe functions.
    std::vector<std::string> args;
    args.push_back(options_.program);
    for (const std::string &a : options_.args) args.push_back(a);
    std::vector<char *> argv;
    // argv and envp point into the strings of args and env, so those vectors must stay unchanged
    // until execve.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(options_);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const char *dir = options_.working_directory.empty() ? nullptr : options_.working_directory.c_str();

    int pipe_fds[2] = {-1, -1};
    // Close-on-exec keeps the pipe's original descriptors out of the started program; the copies
    // that dup2 makes lack the flag and survive execve.
    if (options_.capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    int err_fd = -1;
    if (!options_.stderr_file.empty()) {
        err_fd = open(options_.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err_fd < 0) {
            if (pipe_fds[0] >= 0) close(pipe_fds[0]), close(pipe_fds[1]);
            return;
        }
    }
    // Text the test has buffered goes out first, ahead of what the child writes to the same
    // output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // its own group, so that a time-out kills whatever it started too
        if (options_.capture_stdout) dup2(pipe_fds[1], 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        if (dir && chdir(dir) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        // A failed start shows only in the exit status, 126 for the directory and 127 for execve;
        // started() is true in both cases.
        _exit(127);
    }
    if (err_fd >= 0) close(err_fd);
    if (options_.capture_stdout) {
        // As long as the parent held a write end, read would not report the end of the output.
        close(pipe_fds[1]);
        if (pid > 0)
            out_fd_ = pipe_fds[0];
        else
            close(pipe_fds[0]);
    }
    if (pid > 0) {
        setpgid(pid, pid);  // also from this side, so that kill() can never miss the group
        pid_ = pid;
    }
}

LauncherProcess::~LauncherProcess() {
    if (running()) kill();
    if (out_fd_ >= 0) close(out_fd_);
}

void LauncherProcess::read_available(int wait_ms) {
    if (out_fd_ < 0) {
        // Without a pipe the sleep stands in for poll, so that the loop in wait() does not spin.
        if (wait_ms > 0) usleep(wait_ms * 1000);
        return;
    }
    struct pollfd p = {out_fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    char chunk[4096];
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n > 0) {
        output_.append(chunk, (size_t)n);
    } else if (n == 0) {
        close(out_fd_);  // end of output; the process itself may still run
        out_fd_ = -1;
    }
}

bool LauncherProcess::wait(int timeout_ms) {
    if (!started()) return false;
    if (timeout_ms < 0) timeout_ms = options_.timeout_ms;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            ended_ = true;
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Reading while waiting keeps the child from blocking on a full pipe; after about 20 ms at
        // most, the status and the deadline are checked again.
        read_available(20);
    }
    // Collect what the process wrote before it ended; anything it started may keep the pipe open,
    // so only what is already there is taken.
    for (int i = 0; i < 1000 && out_fd_ >= 0; i++) {
        size_t before = output_.size();
        read_available(0);
        // No growth means that the pipe is drained or was closed; the loop bound caps this at 1000
        // * 4096 = 4096000 bytes.
        if (output_.size() == before) break;
    }
    return true;
}

void LauncherProcess::kill() {
    // Once the process is reaped its pid may be reused by another one, so nothing may be signalled
    // then.
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    killed_ = true;
    int status = 0;
    // A signal arriving in the test can interrupt waitpid; only that failure is retried.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    status_ = status;
}

LauncherResult LauncherProcess::result() const {
    LauncherResult r;
    r.output = output_;
    r.killed = killed_;
    if (ended_ && WIFEXITED(status_)) r.exit_status = WEXITSTATUS(status_);
    if (ended_ && WIFSIGNALED(status_)) r.term_signal = WTERMSIG(status_);
    return r;
}

LauncherResult run_launcher(const LauncherOptions &options) {
    LauncherProcess process(options);
    if (!process.wait()) process.kill();
    return process.result();
}

std::string launcher_help_text(const std::string &program) {
    return "Syntax:\n" + program +
           " [-h] [-b] [-u] [-v]\n"
           "\n"
           "Options are:\n"
           "  -h   - this help screen\n"
           "  -b   - switch to beta test mode\n"
           "  -u   - switch out of beta test mode\n"
           "  -v   - more verbose debug printing\n"
           "  --version - print the launcher's version\n"
           "\n";
}

}  // namespace testing_support
