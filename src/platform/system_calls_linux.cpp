// The Linux forms of the system calls that differ between systems: each falls back to its POSIX form
// where the kernel or the file system does not know the call.
// The build defines _GNU_SOURCE for this file alone (renameat2, O_TMPFILE, getrandom, sync_file_range).
#include "platform/system_calls.h"

#if defined(__linux__) && !defined(VELDRITH_PORTABLE_FALLBACKS)

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

int platform_uses_posix_forms() { return 0; }

int platform_socket_cloexec(int family, int type, int protocol) {
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0 && errno == EINVAL) return platform_socket_cloexec_posix(family, type, protocol);
    return fd;
}

ssize_t platform_send_no_signal(int fd, const void *data, size_t size) { return send(fd, data, size, MSG_NOSIGNAL); }

int platform_anonymous_file(const char *directory) {
    int fd = open(directory && *directory ? directory : ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    // A file system without unnamed files says so with one of these.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        return platform_anonymous_file_posix(directory);
    return fd;
}

int platform_rename_no_replace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
    if (errno != EINVAL && errno != ENOSYS) return 0;
    return platform_rename_no_replace_posix(from, to);
}

int platform_random_bytes(void *destination, size_t size) {
    unsigned char *out = (unsigned char *)destination;
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ENOSYS) return platform_random_bytes_posix(destination, size);
        if (got < 0) return 0;
        done += (size_t)got;
    }
    return 1;
}

int platform_file_is_fixed(const char *path) {
    int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    int flags = 0;
    int fixed = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
    close(fd);
    return fixed ? 1 : 0;
}

int platform_start_writeback(int fd, off_t offset, off_t length) {
    return sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) == 0 ? 1 : 0;
}

#endif
