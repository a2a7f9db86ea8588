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

// Launches other programs in three ways: by replacing the current process, by forking a child that
// gets its own session, and by spawning the desktop opener and waiting for it to end. The two exec
// routes share their preparation: chmod must succeed first, then the stdio buffers are flushed
// before the process image is replaced or copied. The file size check is separate, and neither
// exec route calls it.
extern char **environ;

void xirr_boot_exec(const char *path, char *const argv[]) {
    int result = chmod(path, 0700);
    if (result != 0) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION,
                     "chmod failed.  Return code %d, error code %d. Filename: %s", result, errno, path);
        return;
    }
    notifyf(NOTIFY_PROGRESS, "xirr_boot_exec() - trying to boot image '%s'", path);
    // A successful execv discards whatever stdio still holds in memory, so the notice above would
    // be lost without this flush.
    fflush(nullptr);
    result = execv(path, argv);
    // Reached only when execv failed, because a successful call never returns.
    report_error(NOTIFY_RUNTIME, REPORT_FUNCTION,
                 "exec failed.  Return code %d, error code %d. Filename: %s", result, errno, path);
    fflush(nullptr);
}

int xirr_fork_exec(const char *path, char *const argv[]) {
    int result = chmod(path, 0700);
    if (result != 0) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION,
                     "chmod failed.  Return code %d, error code %d. Filename: %s", result, errno, path);
        return 0;
    }
    notifyf(NOTIFY_PROGRESS, "xirr_fork_exec() - trying to run image '%s'", path);
    // The child inherits a copy of the stdio buffers. Anything left unwritten here would come out
    // twice if exec fails and the child flushes too.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION,
                     "fork failed.  Return code %d, error code %d. Filename: %s", (int)pid, errno, path);
        fflush(nullptr);
        return 0;
    }
    if (pid > 0) return 1;

    // A freshly forked child is never a process group leader, so setsid can succeed and separates
    // it from the parent's controlling terminal.
    setsid();
    execv(path, argv);
    report_error(NOTIFY_RUNTIME, REPORT_FUNCTION,
                 "exec failed.  Return code %d, error code %d. Filename: %s", (int)pid, errno, path);
    fflush(nullptr);
    // _exit: the child must not run the parent's exit handlers and global destructors.
    _exit(1);
}

int xirr_is_boot_file_bad(const char *path) {
    FILE *file = path ? fopen(path, "rb") : nullptr;
    if (!file) {
        notifyf(NOTIFY_PROGRESS, "xirr_is_boot_file_bad() - cannot open image file '%s'.", path);
        return 1;
    }
    fseek(file, 0, SEEK_END);
    int size = (int)ftell(file);
    fclose(file);
    // 99 bytes is judged bad and 100 passes. A failed ftell gives -1, which also counts as too
    // small.
    if (size >= 100) return 0;
    notifyf(NOTIFY_RUNTIME, "xirr_is_boot_file_bad() - image '%s' is too small to be valid.", path);
    return 1;
}

int xirr_http_fork(const char *text) {
    // The text goes to the opener as one argument vector entry; no shell ever sees it.
    char opener[] = "xdg-open";
    char *argv[] = {opener, const_cast<char *>(text ? text : ""), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for the opener and returns the error number itself, so errno is
    // not consulted.
    int error_number = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ);
    if (error_number != 0) {
        notifyf(NOTIFY_RUNTIME, "xirr_http_fork() failed with errno %d.", error_number);
        return 0;
    }
    int status = 0;
    pid_t waited;
    // A signal handled during the wait interrupts waitpid with EINTR while the child is still
    // unreaped, so the wait is repeated.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // Reaped elsewhere (ECHILD): the opener did run, and nothing more can be known.
        if (errno == ECHILD) return 1;
        notifyf(NOTIFY_RUNTIME, "xirr_http_fork() failed with errno %d.", errno);
        return 0;
    }
    return WIFSIGNALED(status) ? 0 : 1;
}
