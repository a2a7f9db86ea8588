// Content digests of client files: SHA-256 in lowercase hexadecimal (64 digits), the hash text of a
// manifest entry. The file updater checks every downloaded file against its remote entry with it
// before putting the file in place; the release publisher writes it into the manifest it builds.
#ifndef VELDRITH_UPDATE_CONTENT_DIGEST_H
#define VELDRITH_UPDATE_CONTENT_DIGEST_H

#include <cstdint>

enum { content_digest_hex_length = 64 };

// Reads the file at path to its end, stores its SHA-256 as 64 lowercase hexadecimal digits and a
// terminating zero in hex (which holds content_digest_hex_length + 1 characters) and its length in
// bytes in *size. Returns 1; 0 when the file cannot be opened or read or the digest cannot be
// computed (hex and *size are then undefined). Reports nothing: callers say what failed.
int content_digest_of_file(const char *path, char *hex, int64_t *size);

#endif
