// Names of encoded files (update/transfers_list.h) in a release tree: one rule for the publisher,
// which names them, and the update server, which tells caches how long to keep them.
//
// An encoded file is content-addressed only when its name is the SHA-256 of its own bytes:
// transfers_directory + "/" + 64 lowercase hexadecimal digits + ".zst". Such a name can never hold
// other bytes, so a cache may keep it for ever ("immutable"); the publisher names every encoded file
// so. Trees published by earlier versions name them by the digest of the file they decode to (and of
// the patch's base), with a marker before ".zst"; those bytes change when a release is published
// again at another compression level, so such names are never of the content-addressed form and
// caches must revalidate them. Launchers take any path the transfers list gives.
#ifndef VELDRITH_UPDATE_TRANSFER_NAME_H
#define VELDRITH_UPDATE_TRANSFER_NAME_H

#include <string>

// The path, relative to the manifest's directory, of an encoded file: with content_addressed, named
// by encoded_hash; else by target_hash, as a whole-file copy ("<target>.full.zst") or, with a
// non-empty base_hash, a patch ("<target>.from-<base>.zst").
std::string transfer_encoded_path(const char *target_hash, const char *base_hash, const char *encoded_hash,
                                  bool content_addressed);

// 1 when path (a URL path or a path relative to the manifest's directory) ends in a content-addressed
// name as above, else 0.
int transfer_path_is_content_addressed(const char *path);

// 1 when path ends in a name below transfers_directory (an encoded file of any naming), else 0.
int transfer_path_is_encoded(const char *path);

#endif
