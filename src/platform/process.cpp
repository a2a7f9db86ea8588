// Process launching on POSIX: chmod, execv, fork/setsid and posix_spawnp.
#include "platform/process.h"

#include "base/buffer.h"
#include "base/notify.h"

#include <cerrno>
#include <cstdio>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Reports "<what>  Return code R, error code E. Filename: <path>" as a run-time failure.
static void notify_call_failed(const char *what, int result, int error_number, const char *path) {
    char numbers[300];
    snprintf(numbers, sizeof numbers, "%s  Return code %d, error code %d.", what, result, error_number);
    Buffer message;
    message.append(numbers);
    message.append(" Filename: ");
    message.append(path);
    library_code_notify(message.text, NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL);
}

// Reports prefix + path + suffix with the given category.
static void notify_with_path(const char *prefix, const char *path, const char *suffix, int category) {
    Buffer message;
    message.append(prefix);
    message.append(path);
    message.append(suffix);
    library_code_notify(message.text, category, NOTIFY_MODULE_UTIL);
}

void xirr_boot_exec(const char *path, char *const argv[]) {
    int result = chmod(path, 0700);
    if (result != 0) {
        notify_call_failed("Error in xirr_boot_exec(), chmod failed.", result, errno, path);
        return;
    }
    notify_with_path("xirr_boot_exec() - trying to boot image '", path, "'", NOTIFY_PROGRESS);
    fflush(nullptr);
    result = execv(path, argv);
    notify_call_failed("Error in xirr_boot_exec(), exec failed.", result, errno, path);
    fflush(nullptr);
}

int xirr_fork_exec(const char *path, char *const argv[]) {
    int result = chmod(path, 0700);
    if (result != 0) {
        notify_call_failed("Error in xirr_fork_exec(), chmod failed.", result, errno, path);
        return 0;
    }
    notify_with_path("xirr_fork_exec() - trying to run image '", path, "'", NOTIFY_PROGRESS);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        notify_call_failed("Error in xirr_fork_exec(), fork failed.", (int)pid, errno, path);
        fflush(nullptr);
        return 0;
    }
    if (pid > 0) return 1;

    setsid();
    execv(path, argv);
    notify_call_failed("Error in xirr_fork_exec(), exec failed.", (int)pid, errno, path);
    fflush(nullptr);
    // _exit: the child must not run the parent's exit handlers and global destructors.
    _exit(1);
}

int xirr_is_boot_file_bad(const char *path) {
    FILE *file = path ? fopen(path, "rb") : nullptr;
    if (!file) {
        notify_with_path("xirr_is_boot_file_bad() - cannot open image file '", path, "'.", NOTIFY_PROGRESS);
        return 1;
    }
    fseek(file, 0, SEEK_END);
    int size = (int)ftell(file);
    fclose(file);
    if (size >= 100) return 0;
    notify_with_path("xirr_is_boot_file_bad() - image '", path, "' is too small to be valid.", NOTIFY_RUNTIME);
    return 1;
}

int xirr_http_fork(const char *text) {
    // The text goes to the opener as one argument vector entry; no shell ever sees it.
    char opener[] = "xdg-open";
    char *argv[] = {opener, const_cast<char *>(text ? text : ""), nullptr};
    pid_t pid = 0;
    int error_number = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ);
    if (error_number != 0) {
        char numbers[300];
        snprintf(numbers, sizeof numbers, "xirr_http_fork() failed with errno %d.", error_number);
        library_code_notify(numbers, NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL);
        return 0;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // Reaped elsewhere (ECHILD): the opener did run, and nothing more can be known.
        if (errno == ECHILD) return 1;
        char numbers[300];
        snprintf(numbers, sizeof numbers, "xirr_http_fork() failed with errno %d.", errno);
        library_code_notify(numbers, NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL);
        return 0;
    }
    return WIFSIGNALED(status) ? 0 : 1;
}
