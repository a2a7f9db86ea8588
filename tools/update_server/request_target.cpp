// Request target decoding and the confinement of every served path to the root directory.
#include "request_target.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

request_target_result decode_request_target(const char *target, char *decoded, int size) {
    if (!target || !decoded || size <= 0) return request_target_bad_request;
    decoded[0] = 0;
    // The absolute form names a scheme and a host before the path; only the path matters here.
    const char *scheme_end = std::strstr(target, "://");
    const char *first_slash = std::strchr(target, '/');
    if (scheme_end && first_slash && scheme_end < first_slash) {
        target = std::strchr(scheme_end + 3, '/');
        if (!target) target = "/";
    }
    if (*target != '/') return request_target_bad_request;

    int n = 0;
    for (const char *p = target; *p && *p != '?' && *p != '#'; p++) {
        int c = static_cast<unsigned char>(*p);
        if (c == '%') {
            int hi = hex_value(static_cast<unsigned char>(p[1]));
            int lo = hi < 0 ? -1 : hex_value(static_cast<unsigned char>(p[2]));
            if (hi < 0 || lo < 0) return request_target_bad_request;
            c = hi * 16 + lo;
            if (c == 0) return request_target_bad_request;  // would cut the path short
            p += 2;
        }
        if (n + 1 >= size) return request_target_too_long;
        decoded[n++] = static_cast<char>(c);
    }
    decoded[n] = 0;
    return request_target_ok;
}

// 1 when some component of the slash-separated path is "..".
static int has_parent_component(const char *path) {
    const char *p = path;
    while (*p) {
        while (*p == '/') p++;
        const char *end = p;
        while (*end && *end != '/') end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return 1;
        p = end;
    }
    return 0;
}

static int is_inside_root(const char *root_real, const char *resolved) {
    size_t root_length = std::strlen(root_real);
    if (root_length == 1 && root_real[0] == '/') return 1;
    if (std::strncmp(resolved, root_real, root_length) != 0) return 0;
    return resolved[root_length] == 0 || resolved[root_length] == '/';
}

// Joins root_real and the decoded path of target into joined (PATH_MAX bytes), with empty and "."
// components left out, so that joined is what realpath gives when no symbolic link is on the way.
static request_target_result join_request_target(const char *root_real, const char *target, char joined[PATH_MAX]) {
    char decoded[PATH_MAX];
    request_target_result r = decode_request_target(target, decoded, sizeof decoded);
    if (r != request_target_ok) return r;
    if (has_parent_component(decoded)) return request_target_forbidden;

    size_t n = std::strlen(root_real);
    if (n + 1 > PATH_MAX) return request_target_too_long;
    std::memcpy(joined, root_real, n);
    if (n == 1) n = 0;  // the root is "/": its components follow its slash
    size_t root_end = n;
    const char *p = decoded;
    int names_a_directory = 0;  // the path ends in "/" or "/.": what it names must be a directory
    while (*p) {
        while (*p == '/') p++;
        const char *end = p;
        while (*end && *end != '/') end++;
        size_t length = static_cast<size_t>(end - p);
        names_a_directory = length == 0 || (length == 1 && p[0] == '.');
        if (!names_a_directory) {
            if (n + 1 + length + 1 > PATH_MAX) return request_target_too_long;
            joined[n++] = '/';
            std::memcpy(joined + n, p, length);
            n += length;
        }
        p = end;
    }
    if (n == 0 || (names_a_directory && n > root_end)) {
        if (n + 2 > PATH_MAX) return request_target_too_long;
        joined[n++] = '/';
    }
    joined[n] = 0;
    return request_target_ok;
}

request_target_result resolve_request_target(const char *root_real, const char *target, char file_path[PATH_MAX]) {
    file_path[0] = 0;
    char joined[PATH_MAX];
    request_target_result r = join_request_target(root_real, target, joined);
    if (r != request_target_ok) return r;

    char resolved[PATH_MAX];
    if (!realpath(joined, resolved)) {
        if (errno == EACCES) return request_target_forbidden;
        if (errno == ENAMETOOLONG) return request_target_too_long;
        return request_target_not_found;
    }
    // Symbolic links are followed by realpath; where they lead must still be inside the root.
    if (!is_inside_root(root_real, resolved)) return request_target_forbidden;

    struct stat info;
    if (stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) return request_target_not_found;
    std::memcpy(file_path, resolved, std::strlen(resolved) + 1);
    return request_target_ok;
}

// Opens path for reading without waiting on a FIFO or a device, refusing every symbolic link on the
// way; -1 with errno set otherwise (ENOSYS where the system lacks the call).
static int open_without_links(const char *path) {
    open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// The result for an open that failed with error, in *result (1); 0 when the walk met a symbolic
// link (or the call is missing) and the path must be resolved the long way.
static int open_failure(int error, request_target_result *result) {
    switch (error) {
    case ELOOP:
    case ENOSYS:
    case E2BIG:
    case EINVAL:
    case EXDEV: return 0;
    case EMFILE:
    case ENFILE: *result = request_target_busy; return 1;
    case EACCES:
    case EPERM: *result = request_target_forbidden; return 1;
    case ENAMETOOLONG: *result = request_target_too_long; return 1;
    default: *result = request_target_not_found; return 1;
    }
}

// Takes a descriptor opened for path: request_target_ok when it is a regular file (info filled),
// else the descriptor is closed.
static request_target_result take_regular_file(int fd, struct stat *info, int *fd_out) {
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        ::close(fd);
        return request_target_not_found;
    }
    *fd_out = fd;
    return request_target_ok;
}

request_target_result open_request_target(const char *root_real, const char *target, char file_path[PATH_MAX],
                                          int *fd_out, struct stat *info) {
    file_path[0] = 0;
    *fd_out = -1;
    char joined[PATH_MAX];
    request_target_result r = join_request_target(root_real, target, joined);
    if (r != request_target_ok) return r;

    // Most requests name a plain file on a path without links: one open does the whole walk, and
    // the path is inside the root by construction (no "..", no link, a root without links).
    static int without_links_missing = 0;
    if (!without_links_missing) {
        int fd = open_without_links(joined);
        if (fd >= 0) {
            r = take_regular_file(fd, info, fd_out);
            if (r == request_target_ok) std::memcpy(file_path, joined, std::strlen(joined) + 1);
            return r;
        }
        int error = errno;
        if (error == ENOSYS) without_links_missing = 1;
        if (open_failure(error, &r)) return r;
    }

    // A link on the way: resolve it and check where it leads, then open what it leads to.
    r = resolve_request_target(root_real, target, file_path);
    if (r != request_target_ok) return r;
    int fd = ::open(file_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        file_path[0] = 0;
        if (error == EMFILE || error == ENFILE) return request_target_busy;
        return error == EACCES ? request_target_forbidden : request_target_not_found;
    }
    r = take_regular_file(fd, info, fd_out);
    if (r != request_target_ok) file_path[0] = 0;
    return r;
}
