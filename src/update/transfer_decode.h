// Decoding of one encoded client file (a zstd frame, or a zstd patch against an installed file) into
// the file updater's temporary file. The file updater calls it after the encoded file has arrived and
// passed its own size and digest check; the decoded bytes then go through the same size and digest
// check as a plain download before they are installed.
//
// Bounds, so that a hostile or damaged encoded file costs no more than the plain file would:
//   - the output can never grow past the manifest entry's size: decoding into a buffer of exactly
//     that size fails as soon as the frame produces more, and fewer bytes fail as well;
//   - a compressed copy whose frame window is larger than transfer_max_window_log is refused before
//     decoding, and a patch whose window is larger than its base and target together need;
//   - the encoded file, the base and the output are mapped from their files, not copied into memory,
//     so a large update costs page cache, not the launcher's own memory.
//
// transfer_decode returns 1 when output_path holds exactly expected_size decoded bytes, else 0 with
// the reason in *why (the caller reports it). The output file is created anew (never through a
// link). When digest is given, a run of it follows the output file as the bytes are decoded, so that
// they are digested while the next ones are decoded; the caller finishes the run.
#ifndef VELDRITH_UPDATE_TRANSFER_DECODE_H
#define VELDRITH_UPDATE_TRANSFER_DECODE_H

#include "base/buffer.h"
#include "update/file_digest_follower.h"

#include <cstdint>

// 2^26 = 64 MiB: the largest window a compressed copy may ask for.
enum { transfer_max_window_log = 26 };

// The window log a patch of a target_size-byte file from a base_size-byte base needs: both fit in
// the window (at least 2^10, at most 2^31).
int transfer_patch_window_log(int64_t base_size, int64_t target_size);

// base_path is null for a compressed copy, the installed base file for a patch.
int transfer_decode(const char *encoded_path, const char *base_path, int64_t expected_size, const char *output_path,
                    file_digest_follower *digest, Buffer *why);
// As transfer_decode, from the encoded file open for reading at encoded into the file open for
// reading and writing at out (emptied first). The caller keeps both descriptors.
int transfer_decode_into(int encoded, const char *base_path, int64_t expected_size, int out,
                         file_digest_follower *digest, Buffer *why);

// As transfer_decode_into for an executable patch (update/exe_patch.h) from the file at base_path.
// The output is complete before it is digested: the patch writes its references back after decoding.
int transfer_decode_exe_into(int encoded, const char *base_path, int64_t expected_size, int out,
                             file_digest_follower *digest, Buffer *why);

#endif
