// Request target decoding and the confinement of every served path to the root directory.
#include "request_target.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int decode_request_target(const char *target, char *decoded, int size) {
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

int resolve_request_target(const char *root_real, const char *target, char file_path[PATH_MAX]) {
    file_path[0] = 0;
    char decoded[PATH_MAX];
    int r = decode_request_target(target, decoded, sizeof decoded);
    if (r != request_target_ok) return r;
    if (has_parent_component(decoded)) return request_target_forbidden;

    const char *relative = decoded;
    while (*relative == '/') relative++;
    size_t root_length = std::strlen(root_real);
    size_t relative_length = std::strlen(relative);
    if (root_length + 1 + relative_length + 1 > PATH_MAX) return request_target_too_long;
    char joined[PATH_MAX];
    std::memcpy(joined, root_real, root_length);
    joined[root_length] = '/';
    std::memcpy(joined + root_length + 1, relative, relative_length + 1);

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
