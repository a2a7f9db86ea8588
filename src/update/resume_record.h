// The resume record kept beside a partial download: three lines, the whole file's SHA-256, the server
// path it came from and the validator of the answer it came in. It lies on the player's disk, where
// anything on the machine may have changed it, so it is read strictly and used only for the same file
// from the same path.
#ifndef VELDRITH_UPDATE_RESUME_RECORD_H
#define VELDRITH_UPDATE_RESUME_RECORD_H

#include "base/buffer.h"

#include <cstddef>

// The longest validator a record may hold (a longer one is not resumed from).
enum { resume_record_max_validator = 127 };

// The record's text for a download of path with SHA-256 hash, whose answer had validator.
void resume_record_text(const char *hash, const char *path, const char *validator, Buffer *out);

// Reads a record of length bytes: 1 with the validator in *validator when it is the record of
// expected_hash from path, with a validator of printable ASCII (1 to resume_record_max_validator
// characters); 0 for anything else.
int resume_record_read(const char *text, size_t length, const char *expected_hash, const char *path,
                       Buffer *validator);

#endif
