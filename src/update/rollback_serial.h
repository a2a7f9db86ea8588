// Rollback protection for signed manifests: the highest manifest serial the launcher has accepted,
// kept in a small text file beside the local manifest ("<local manifest>.serial"). The remote
// manifest fetch refuses a signed manifest whose serial is lower, and records a higher one.
#ifndef VELDRITH_UPDATE_ROLLBACK_SERIAL_H
#define VELDRITH_UPDATE_ROLLBACK_SERIAL_H

#include "base/buffer.h"

#include <cstdint>

// Sets out to the serial file's name for the local manifest at local_manifest_path.
void rollback_serial_file_name(const char *local_manifest_path, Buffer &out);

// 1 with *serial set when the file holds a serial; 0 when it does not exist; -1 when it exists but
// cannot be read or holds anything else (reported).
int rollback_serial_load(const char *path, uint64_t *serial);

// Writes serial to path atomically: a temporary file beside it, written and synced, then renamed
// over it, and the directory synced. 1, or 0 (reported; the old file is then unchanged).
int rollback_serial_store(const char *path, uint64_t serial);

#endif
