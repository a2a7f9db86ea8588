// Mapping an HTTP request target onto a file under the directory the update server serves.
//
// The update server calls open_request_target() for every GET and HEAD. The target is taken as it
// arrived on the request line: an origin form ("/downloads/a.gz?x=1") or an absolute form
// ("http://host/downloads/a.gz"). The query and fragment are dropped, percent escapes are decoded, and
// the decoded path is refused when it could leave the root: a ".." component (written plainly or
// escaped), an escaped NUL byte, or a symbolic link whose target lies outside the root. The last check
// runs on the resolved path (realpath), so it holds for links anywhere along the path; a path with no
// link on it is inside the root by construction and is opened with one call that refuses links.
#ifndef VELDRITH_TOOLS_REQUEST_TARGET_H
#define VELDRITH_TOOLS_REQUEST_TARGET_H

#include <climits>
#include <sys/stat.h>

enum request_target_result {
    request_target_ok = 0,           // file_path names a file under the root
    request_target_bad_request = 1,  // malformed target: bad percent escape, NUL byte, not a path
    request_target_forbidden = 2,    // the path leaves the root, or the file may not be read
    request_target_not_found = 3,    // nothing there, or not a regular file
    request_target_too_long = 4,     // the target or the resulting path exceeds PATH_MAX
    request_target_busy = 5          // out of descriptors: the file could not be opened now
};

// Decodes the path of target into decoded (size bytes): query and fragment dropped, "%hh" decoded.
// Returns request_target_ok, request_target_bad_request or request_target_too_long.
request_target_result decode_request_target(const char *target, char *decoded, int size);

// root_real must be an absolute path already resolved by realpath(), without a trailing slash
// (except for "/" itself). On request_target_ok, file_path (PATH_MAX bytes) holds the resolved path
// of a regular file inside root_real.
request_target_result resolve_request_target(const char *root_real, const char *target, char file_path[PATH_MAX]);

// Resolves target as resolve_request_target() does and opens the file for reading, never waiting on
// a FIFO or a device: on request_target_ok, *fd (close-on-exec) and *info are the regular file's and
// file_path names it; on any other result *fd is -1. A path without symbolic links is walked by one
// open that refuses links; a path with one is resolved and checked the long way.
request_target_result open_request_target(const char *root_real, const char *target, char file_path[PATH_MAX],
                                          int *fd, struct stat *info);

#endif
