// The launcher's own names: every path that the launcher opens, creates, locks or renames in its
// configuration directory, with what must be there (a regular file or a directory). One line per
// name in LAUNCHER_OWN_NAMES; a new state file is one more line, and the start-up sweep and its tests
// cover it from then on.
//
// Whatever else is found at one of these names (a directory where a file belongs, a link, a FIFO, a
// socket, a device, a hard-linked, foreign, unreadable or immutable file) is cleared or set aside at
// start, with a log line, without waiting and without following a link (platform/files.h,
// xirr_free_own_name). Set-aside names are the own name followed by xirr_set_aside_suffix (and a
// number when taken); they are kept for the player and never opened again.
//
// The debug log's name is cleared by the log's set-up (app/gui_app.h) before the log opens; the sweep
// leaves it alone. Names under executables/ belong to the update run: when one of them cannot be
// cleared, no update runs this time and the installed game is started.
#ifndef VELDRITH_LAUNCHER_OWN_NAMES_H
#define VELDRITH_LAUNCHER_OWN_NAMES_H

#include "base/buffer.h"

enum own_name_kind { own_name_is_file = 0, own_name_is_directory = 1 };

// X(path below the configuration directory, kind, what it is for)
#define LAUNCHER_OWN_NAMES(X)                                                                               \
    X("qorvex_launcher_log.txt", own_name_is_file, "the debug log")                                        \
    X("xx-rw-test.qqq", own_name_is_file, "the writeability probe of the configuration directory")         \
    X("launcher.cfg", own_name_is_file, "the settings")                                                    \
    X("launcher.cfg.tmp", own_name_is_file, "the settings while they are saved")                           \
    X("bootname.txt", own_name_is_file, "the crash-detect file")                                           \
    X("last_boot.txt", own_name_is_file, "the name of the build started last")                           \
    X("executables", own_name_is_directory, "the installed game")                                          \
    X("executables/lock.tmp", own_name_is_file, "the updater lock")                                        \
    X("executables/xx-rw-test.qqq", own_name_is_file, "the writeability probe of the executables")         \
    X("executables/update_manifest.lst", own_name_is_file, "the local manifest")                           \
    X("executables/update_manifest.lst.tmp", own_name_is_file, "the local manifest while it is saved")     \
    X("executables/update_manifest.lst.serial", own_name_is_file, "the last accepted manifest serial")     \
    X("executables/update_manifest.lst.serial.tmp", own_name_is_file, "the serial while it is saved")      \
    X("executables/launcher.rollout", own_name_is_file, "the rollout number")                              \
    X("executables/launcher.rollout.tmp", own_name_is_file, "the rollout number while it is saved")        \
    X("executables/launcher.withdrawn", own_name_is_file, "the builds withdrawn so far")                   \
    X("executables/launcher.withdrawn.tmp", own_name_is_file, "the withdrawn builds while they are saved") \
    X("executables/update_manifest.lst.revoked", own_name_is_file, "the revoked release keys")             \
    X("executables/update_manifest.lst.revoked.tmp", own_name_is_file, "the revoked keys while saved")     \
    X("executables/download.tmp", own_name_is_file, "a file while it downloads")                           \
    X("executables/download.tmp.resume", own_name_is_file, "the resume record of a download")              \
    X("executables/download.tmp.resume.new", own_name_is_file, "the resume record while it is saved")      \
    X("executables/download.encoded", own_name_is_file, "a compressed copy or patch while it downloads")   \
    X("executables/download.encoded.resume", own_name_is_file, "the resume record of an encoded download") \
    X("executables/download.encoded.resume.new", own_name_is_file, "that record while it is saved")

struct launcher_own_name {
    const char *path;  // below the configuration directory, "/" between parts
    int kind;          // own_name_kind
    const char *what;
};

extern const launcher_own_name launcher_own_names[];
extern const int launcher_own_name_count;

// The debug log's entry (the first of the list).
extern const char *const launcher_own_log_name;

// 1 when path (below the configuration directory) belongs to the update run: it lies in executables/.
int launcher_own_name_in_executables(const char *path);

// Sets full to directory + "/" + path.
void launcher_own_name_path(const char *directory, const char *path, Buffer *full);

// The start-up sweep over every own name below directory except the debug log (done before the log
// opens): each is made usable with xirr_free_own_name, logged. Returns 1 when every name under
// executables/ is usable afterwards, 0 when one of them could not be cleared (logged: the update is
// then left out this run).
int launcher_sweep_own_names(const char *directory);

#endif
