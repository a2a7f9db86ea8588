// Choosing and recording the configuration directory.
#include "platform/config_directory.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Tries a fixed list of places for the program's directory and keeps the first that passes the
// probe in a global pointer, which the getter and the change of working directory read. Set-up
// therefore has to succeed before either is of use. A repeated set-up that finds no usable place
// leaves the earlier path standing.
const char *xirr_client_config_directory_path = nullptr;

// A directory that someone else owns could hold files planted by them (the /tmp candidate is
// shared), and the launcher boots executables from it, so only the user's own directory is taken.
static bool owned_by_us(const char *path) {
    struct stat st;
    // An empty path means the working directory, but stat fails on "", so "." stands in. stat
    // follows links, so the owner compared is the target's.
    if (stat(*path ? path : ".", &st) != 0) return false;
    return st.st_uid == geteuid();
}

int xirr_client_verify_config_directory_path(const char *path) {
    int ok = 0;
    // The owner is checked second because the directory may not exist until the first call has
    // made it.
    if (path) ok = xirr_create_and_check_writeable_directory(path, 0700, nullptr) && owned_by_us(path) ? 1 : 0;
    notifyf(NOTIFY_PROGRESS, "Checking config directory: %s%s", path, ok ? "" : " [FAIL]");
    return ok;
}

int xirr_client_set_up_config_directory(const char *base_name) {
    if (!base_name) return 0;
    if (xirr_client_config_directory_path) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION,
                     "attempt to change config directory path after initial configuration.");
        notifyf(NOTIFY_PROGRESS, "Old path '%s', new base name '%s'",
                xirr_client_config_directory_path, base_name);
    }
    const char *home = getenv("HOME");
    if (!home) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION,
                     "unable to fetch home directory - please set HOME environment variable and restart.");
        return 0;
    }
    // With HOME=/home/u and base name abc, the candidates are /home/u/Library/abc, .abc, /tmp/abc
    // and abc, in that order.
    const char *prefixes[][2] = {{home, "/Library/"}, {"", "."}, {"", "/tmp/"}, {"", ""}};
    for (const auto &prefix : prefixes) {
        Buffer candidate;
        candidate.append(prefix[0]);
        candidate.append(prefix[1]);
        candidate.append(base_name);
        if (!xirr_client_verify_config_directory_path(candidate.text)) continue;
        xirr_string_free(&xirr_client_config_directory_path);
        // The candidate's buffer ends with this pass of the loop, so the path is duplicated to
        // outlive it.
        xirr_client_config_directory_path = xirr_string_dup(candidate.text);
        notifyf(NOTIFY_PROGRESS,
                "xirr_client_set_up_config_directory() - got final config directory '%s'", candidate.text);
        return 1;
    }
    library_code_notify("xirr_client_set_up_config_directory() - Giving up.  Cannot create config directory.",
                        NOTIFY_DATA_FILE);
    return 0;
}

const char *xirr_client_get_config_directory_path() { return xirr_client_config_directory_path; }

int xirr_client_cd_to_config_directory() {
    if (!xirr_client_config_directory_path) return 0;
    if (xirr_chdir(xirr_client_config_directory_path) == 0) return 1;
    const char *text = nullptr;
    // errno is read before any other call can change it; other values return 0 without a notice.
    switch (errno) {
    case EACCES: text = "failed due to access permissions."; break;
    case ENOTDIR: text = "target path is not a directory."; break;
    case ENOENT: text = "target path does not exist."; break;
    default: break;
    }
    if (text) report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "%s", text);
    return 0;
}
