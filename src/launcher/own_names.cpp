// The list of the launcher's own names and the start-up sweep over it.
#include "launcher/own_names.h"

#include "base/notify.h"
#include "platform/files.h"

#include <cstring>

#define LAUNCHER_OWN_NAME_ENTRY(path, kind, what) {path, kind, what},
const launcher_own_name launcher_own_names[] = {LAUNCHER_OWN_NAMES(LAUNCHER_OWN_NAME_ENTRY)};
#undef LAUNCHER_OWN_NAME_ENTRY
const int launcher_own_name_count = (int)(sizeof launcher_own_names / sizeof launcher_own_names[0]);
// The sweep knows the log's entry by this pointer, not by its text, so the debug log has to stay
// the first line of LAUNCHER_OWN_NAMES; an entry put before it would be skipped in its place.
const char *const launcher_own_log_name = launcher_own_names[0].path;

static const char executables_prefix[] = "executables";

int launcher_own_name_in_executables(const char *path) {
    size_t n = sizeof executables_prefix - 1;
    // The character after the 11 matched ones must be the end or a slash: "executables" and
    // "executables/lock.tmp" belong to the update run, "executables2" does not.
    return path && strncmp(path, executables_prefix, n) == 0 && (path[n] == 0 || path[n] == '/');
}

void launcher_own_name_path(const char *directory, const char *path, Buffer *full) {
    full->clear();
    full->append(directory ? directory : "");
    full->append("/");
    full->append(path);
}

int launcher_sweep_own_names(const char *directory) {
    int update_possible = 1;
    for (int i = 0; i < launcher_own_name_count; i++) {
        const launcher_own_name &name = launcher_own_names[i];
        if (name.path == launcher_own_log_name) continue;
        Buffer full;
        launcher_own_name_path(directory, name.path, &full);
        if (xirr_free_own_name(full.text, name.kind == own_name_is_directory, nullptr)) continue;
        // A blocked name outside executables/ does not stop the update, and the loop still tries
        // the remaining names.
        if (!launcher_own_name_in_executables(name.path)) continue;
        update_possible = 0;
        log_at(LOG_NORMAL, "'%s' (%s) cannot be cleared; no update this run, the installed game is started.\n",
               full.text, name.what);
    }
    return update_possible;
}
