// The last boot's outcome: the launcher's record against the crash-detect file.
#include "launcher/boot_outcome.h"

#include "base/notify.h"
#include "launcher/boot.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "platform/files.h"
#include "update/manifest_name.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Tells how the last boot ended by comparing two small files. The boot writes the same image name
// to both before each attempt, so a crash-detect file that still carries the recorded name means
// failure, and a different or unreadable one counts as ok. The comment functions turn this into a
// short text, and must run before the next boot writes both files again.
boot_outcome_kind read_boot_outcome(const char *record_path, const char *crash_detect_path, Buffer *name) {
    read_crash_detect_name(record_path, name);
    if (name->length == 0) return boot_outcome_none;
    Buffer crash_name;
    read_crash_detect_name(crash_detect_path, &crash_name);
    return strcmp(crash_name.text, name->text) == 0 ? boot_outcome_failed : boot_outcome_ok;
}

int boot_outcome_name_is_plain(const char *name) {
    if (!name || !manifest_name_is_safe(name)) return 0;
    size_t length = strlen(name);
    if (length > (size_t)boot_outcome_max_name) return 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        // Leaves visible ASCII only, so the name stays a single word in the comment; brackets and
        // the backslash are refused as well.
        if (c < 0x21 || c > 0x7e || c == '(' || c == ')' || c == '\\') return 0;
    }
    return 1;
}

void boot_outcome_comment(boot_outcome_kind outcome, const char *name, Buffer *out) {
    out->clear();
    // An empty out means there is nothing to report; a name that is not plain is dropped whole,
    // not cleaned up.
    if (outcome == boot_outcome_none || !boot_outcome_name_is_plain(name)) return;
    out->append("boot ");
    out->append(name);
    out->append(outcome == boot_outcome_failed ? " failed" : " ok");
}

void launcher_boot_outcome_comment(Buffer *out) {
    out->clear();
    if (!config_get_report_boot_outcome() || !last_boot_filename.length) return;
    Buffer name;
    boot_outcome_kind outcome = read_boot_outcome(last_boot_filename.text, crash_detect_filename.text, &name);
    boot_outcome_comment(outcome, name.text, out);
}

void write_last_boot_file(const char *image_name) {
    if (!last_boot_filename.length) return;  // no configuration directory: nothing to remember
    // A new file each time: a link planted at the name is removed, never written through.
    int fd = xirr_create_new_file(last_boot_filename.text, 0600);
    FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    // When fdopen fails the descriptor is still open and has to be closed here; otherwise fclose
    // closes it.
    if (fd >= 0 && !file) close(fd);
    if (!file) {
        log_at(LOG_NORMAL, "write_last_boot_file(), unable to open file '%s' for writing.\n", last_boot_filename.text);
        return;
    }
    fprintf(file, "%s\n", image_name);
    fclose(file);
}
