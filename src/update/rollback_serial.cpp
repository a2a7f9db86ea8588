// The accepted-serial file: load and atomic store.
#include "update/rollback_serial.h"

#include "base/notify.h"
#include "platform/files.h"
#include "update/manifest_signature.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Keeps one decimal serial in a file named after the local manifest. Loading separates an absent
// file from an unreadable or malformed one, so a caller can tell a first run from a damaged
// record. Storing hands write_serial to the file replacer, which supplies the open file.
void rollback_serial_file_name(const char *local_manifest_path, Buffer &out) {
    out.clear();
    out.append(local_manifest_path ? local_manifest_path : "");
    out.append(".serial");
}

int rollback_serial_load(const char *path, uint64_t *serial) {
    int found = 0;
    FILE *file = xirr_open_regular_file(path, &found);
    if (!file) {
        // found stays 0 when there is no file, which is not reported as an error.
        if (!found) return 0;
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "cannot read the accepted manifest serial file '%s'.", path);
        return -1;
    }
    char text[64];
    // At most 63 bytes are read, leaving room for the terminator; text after the first line feed
    // is ignored.
    size_t got = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[got] = 0;
    char *end = strchr(text, '\n');
    if (end) *end = 0;
    if (!manifest_parse_serial(text, serial)) {
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "the accepted manifest serial file holds no serial '%s'.", path);
        return -1;
    }
    return 1;
}

// fprintf returns the character count, or a negative value on failure.
static int write_serial(FILE *file, void *serial) {
    return fprintf(file, "%" PRIu64 "\n", *(const uint64_t *)serial) > 0;
}

int rollback_serial_store(const char *path, uint64_t serial) {
    if (xirr_replace_file(path, write_serial, &serial) != xirr_replace_done) {
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "cannot save the accepted manifest serial file '%s'.", path);
        return 0;
    }
    return 1;
}
