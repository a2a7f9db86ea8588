// bench-exec: runs one command and appends one line to a result file: its wall time in microseconds
// (monotonic clock from just before the fork to the reaping), the peak resident set of the command in
// KiB (the kernel's own accounting of the reaped child, which survives an execv), and its exit status.
// With --stamp FILE it also reads FILE after the exit (monotonic nanoseconds written by the stand-in
// game) and adds the microseconds from the start to that moment: the launcher's start-to-boot time.
//
//   bench-exec [--stamp FILE] RESULT_FILE COMMAND [ARG ...]
//
// The command's output goes to /dev/null unless BENCH_EXEC_KEEP_OUTPUT is set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv) {
    int arg = 1;
    const char *stamp = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--stamp") == 0) {
        stamp = argv[2];
        arg = 3;
    }
    if (argc - arg < 2) {
        std::fprintf(stderr, "usage: bench-exec [--stamp FILE] RESULT_FILE COMMAND [ARG ...]\n");
        return 2;
    }
    const char *result_path = argv[arg];
    char **command = argv + arg + 1;
    if (stamp) unlink(stamp);
    const bool keep_output = std::getenv("BENCH_EXEC_KEEP_OUTPUT") != nullptr;

    long long start = monotonic_ns();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("bench-exec: fork");
        return 2;
    }
    if (pid == 0) {
        if (!keep_output) {
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0) {
                dup2(null_fd, 1);
                dup2(null_fd, 2);
                close(null_fd);
            }
        }
        execvp(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage;
    std::memset(&usage, 0, sizeof usage);
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("bench-exec: wait4");
            return 2;
        }
    }
    long long end = monotonic_ns();
    int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    long long to_stamp_us = -1;
    if (stamp) {
        FILE *file = std::fopen(stamp, "r");
        long long at = 0;
        if (file) {
            if (std::fscanf(file, "%lld", &at) == 1) to_stamp_us = (at - start) / 1000;
            std::fclose(file);
        }
    }
    FILE *out = std::fopen(result_path, "a");
    if (!out) {
        std::perror("bench-exec: result file");
        return 2;
    }
    std::fprintf(out, "%lld %ld %d", (end - start) / 1000, usage.ru_maxrss, exit_status);
    if (stamp) std::fprintf(out, " %lld", to_stamp_us);
    std::fprintf(out, "\n");
    std::fclose(out);
    return exit_status;
}
