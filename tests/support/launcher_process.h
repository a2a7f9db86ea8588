// Runs the real launcher binary (or any program) as a child process for end-to-end tests: with its
// own HOME, arguments, extra environment and working directory, optionally with its standard output
// captured, and with a time-out after which the process and everything it started is killed.
//
//   testing_support::LauncherOptions o;
//   o.home = home.path();
//   o.args = {"-h"};
//   testing_support::LauncherResult r = testing_support::run_launcher(o);
//   EXPECT_EQ(r.exit_status, 0);
//
// For a launcher that must be watched while it runs (keys pressed, files appearing), start a
// LauncherProcess, act, then wait() or kill() it. The child inherits the test's environment
// (DISPLAY included), so tests that open a window must run under the virtual display.
#ifndef VELDRITH_TEST_LAUNCHER_PROCESS_H
#define VELDRITH_TEST_LAUNCHER_PROCESS_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testing_support {

// The launcher built with the tests: veldrith-launcher beside the running test binary (both are
// built into <build>/bin).
std::string launcher_binary();

struct LauncherOptions {
    std::string program;                // the executable; empty: launcher_binary()
    std::string home;                   // HOME for the child; empty leaves HOME unset
    std::vector<std::string> args;      // arguments after the program path
    std::vector<std::pair<std::string, std::string>> env;  // extra variables, set over the inherited ones
    std::vector<std::string> unset_env;                    // inherited variables to remove
    std::string working_directory;      // empty: the test's own
    bool capture_stdout = false;        // else standard output goes to the test's
    std::string stderr_file;            // standard error written to this file; empty: the test's
    int timeout_ms = 30000;             // for run_launcher and wait() without an argument
};

struct LauncherResult {
    int exit_status = -1;   // 0..255 when the process exited, else -1
    int term_signal = 0;    // the signal that ended it, else 0
    bool killed = false;    // it was still running at the time-out (or at kill()) and has been killed
    std::string output;     // captured standard output
};

class LauncherProcess {
public:
    // Starts the process at once; started() tells whether that worked.
    explicit LauncherProcess(const LauncherOptions &options);
    // Kills the process if it is still running.
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess &) = delete;
    LauncherProcess &operator=(const LauncherProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !ended_; }

    // Waits until the process ends or timeout_ms (default: the options' time-out) passes, collecting
    // output meanwhile. True when it ended; otherwise it is left running.
    bool wait(int timeout_ms = -1);
    // Kills the process and its process group with SIGKILL and reaps it.
    void kill();
    // What is known so far: the exit status or signal once ended, and the output read up to now.
    LauncherResult result() const;

private:
    void read_available(int wait_ms);
    LauncherOptions options_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool ended_ = false;
    bool killed_ = false;
    int status_ = 0;
    std::string output_;
};

// Starts the process, waits up to options.timeout_ms (killing it then) and returns the outcome.
LauncherResult run_launcher(const LauncherOptions &options);

// The help text the launcher logs for -h when its program path reads as program.
std::string launcher_help_text(const std::string &program);

}  // namespace testing_support

#endif
