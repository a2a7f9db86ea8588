// The Cache-Control answer of veldrith-update-server for a file of the release tree, so that caches
// and CDNs in front of it keep the right things for the right time. The lists that change with every
// release (the manifest, whose name begins with "manifest_", and a transfers list, whose name begins
// with "transfers") may be stored but must be revalidated at every request ("no-cache"); every other
// file is a release under a name that never changes its bytes and may be kept for a year, and an
// encoded file named by the SHA-256 of its own bytes (launcher.transfers/<64 hex digits>.zst, as
// veldrith-publish names every one; the rule is update/transfer_name.h) is also marked immutable.
// The names earlier publishers gave encoded files never take that form.
#ifndef VELDRITH_TOOLS_UPDATE_SERVER_CACHE_POLICY_H
#define VELDRITH_TOOLS_UPDATE_SERVER_CACHE_POLICY_H

extern const char *const cache_control_revalidate;  // "no-cache"
extern const char *const cache_control_long;        // "public, max-age=31536000"
extern const char *const cache_control_immutable;   // "public, max-age=31536000, immutable"

// The Cache-Control value for the file at path (only its last component counts). Never null.
const char *update_server_cache_control(const char *path);

#endif
