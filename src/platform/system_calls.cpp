// The POSIX form of each system call that differs between systems, and the functions themselves where
// the system has no better call (or the build asks for the POSIX forms everywhere). This file keeps to
// POSIX.1-2008: the Linux forms are in system_calls_linux.cpp.
#include "platform/system_calls.h"

// The build gives this file POSIX feature macros alone (the top CMakeLists.txt); a GNU extension used
// here by mistake then fails to compile instead of passing unseen.
#if defined(_GNU_SOURCE) || !defined(_POSIX_C_SOURCE)
#error "system_calls.cpp is built with POSIX feature macros alone"
#endif

#include "base/buffer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int platform_socket_cloexec_posix(int family, int type, int protocol) {
    int fd = socket(family, type, protocol);
    if (fd < 0) return -1;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// 1 when SIGPIPE waits for this thread or the process.
static int sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

ssize_t platform_send_no_signal_posix(int fd, const void *data, size_t size) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // A SIGPIPE that was already waiting belongs to someone else and stays.
    int was_pending = sigpipe_pending();
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    ssize_t result = send(fd, data, size, 0);
    int saved = errno;
    if (result < 0 && saved == EPIPE && !was_pending && sigpipe_pending()) {
        int taken = 0;
        sigwait(&pipe_only, &taken);  // pending: returns at once
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return result;
}

int platform_anonymous_file_posix(const char *directory) {
    Buffer name;
    if (directory && *directory) {
        name.append(directory);
        if (name.text[name.length - 1] != '/') name.append("/");
    }
    name.append(".veldrith-anonymous-XXXXXX");
    if (name.length >= Buffer::capacity - 1) {  // a cut template would name another place
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = mkstemp(name.text);  // mode 0600, O_EXCL: never an existing file or a link
    if (fd < 0) return -1;
    if (unlink(name.text) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        int saved = errno;
        unlink(name.text);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The last resort where the file system has no hard links: the name is checked first, which leaves
// only a narrow race.
static int rename_after_check(const char *from, const char *to) {
    struct stat taken;
    if (lstat(to, &taken) == 0) {
        errno = EEXIST;
        return 0;
    }
    return rename(from, to) == 0;
}

// A directory cannot be hard-linked: the new name is claimed with an empty directory of its own,
// which rename may then replace; anything put into the claim meanwhile makes the rename fail.
static int rename_directory_no_replace(const char *from, const char *to) {
    if (mkdir(to, 0700) != 0) return 0;
    if (rename(from, to) == 0) return 1;
    int saved = errno;
    rmdir(to);
    errno = saved;
    return 0;
}

// 1 when a failed link means the file system (or its rules) allow no hard link here, rather than a
// name taken or missing.
static int links_unavailable(int error_number) {
    return error_number == EPERM || error_number == ENOTSUP || error_number == EOPNOTSUPP ||
           error_number == EMLINK || error_number == ENOSYS;
}

int platform_rename_no_replace_posix(const char *from, const char *to) {
    struct stat st;
    if (!from || !to) {
        errno = EINVAL;
        return 0;
    }
    if (lstat(from, &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return rename_directory_no_replace(from, to);
    // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never what it points to.
    if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0)
        return links_unavailable(errno) ? rename_after_check(from, to) : 0;
    if (unlink(from) == 0) return 1;
    int saved = errno;
    unlink(to);
    errno = saved;
    return 0;
}

int platform_random_bytes_posix(void *destination, size_t size) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char *out = (unsigned char *)destination;
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, out + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            int saved = got == 0 ? EIO : errno;
            close(fd);
            errno = saved;
            return 0;
        }
        done += (size_t)got;
    }
    close(fd);
    return 1;
}

int platform_file_is_fixed_posix(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return 0;
    // No POSIX call reads the flags, but Linux and macOS refuse write access to an immutable file
    // or directory with EPERM (permission bits give EACCES), for root as well. An append-only file
    // passes this check.
    return access(path, W_OK) != 0 && errno == EPERM ? 1 : 0;
}

int platform_start_writeback_posix(int fd, off_t offset, off_t length) { return 0; }

#if !defined(__linux__) || defined(VELDRITH_PORTABLE_FALLBACKS)
int platform_uses_posix_forms() { return 1; }
int platform_socket_cloexec(int family, int type, int protocol) {
    return platform_socket_cloexec_posix(family, type, protocol);
}
ssize_t platform_send_no_signal(int fd, const void *data, size_t size) {
    return platform_send_no_signal_posix(fd, data, size);
}
int platform_anonymous_file(const char *directory) { return platform_anonymous_file_posix(directory); }
int platform_rename_no_replace(const char *from, const char *to) { return platform_rename_no_replace_posix(from, to); }
int platform_random_bytes(void *destination, size_t size) { return platform_random_bytes_posix(destination, size); }
int platform_file_is_fixed(const char *path) { return platform_file_is_fixed_posix(path); }
int platform_start_writeback(int fd, off_t offset, off_t length) {
    return platform_start_writeback_posix(fd, offset, length);
}
#endif
