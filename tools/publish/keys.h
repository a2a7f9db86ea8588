// The keys of veldrith-publish: the certify and revoke commands an operator runs with the offline
// root key, and what signing one manifest needs (the signing key read once, the certificate and
// revocations to carry, the expiry). The line forms are the launcher's (update/release_trust.h).
#ifndef VELDRITH_TOOLS_PUBLISH_KEYS_H
#define VELDRITH_TOOLS_PUBLISH_KEYS_H

#include "base/buffer.h"

#include <cstdint>
#include <string>
#include <vector>

// How long a manifest is valid when --expires-in is not given, and a certificate without it.
static const int64_t default_manifest_lifetime = 30LL * 24 * 3600;
static const int64_t default_certificate_lifetime = 365LL * 24 * 3600;

// Reads the whole file at path once: a regular file, or a pipe such as a shell's <(...) as
// /dev/fd/N. A FIFO nobody writes to reads as empty instead of waiting. 1, or 0 with a reason.
int read_key_file_once(const std::string &path, std::string *bytes, std::string *error);

// "90s", "12h", "30d" (a positive whole number and its unit) into seconds. 1, or 0.
int parse_duration(const std::string &text, int64_t *seconds);

// veldrith-publish certify --root-key ROOT_KEY [--expires-in DURATION] RELEASE_PUB and
// veldrith-publish revoke --root-key ROOT_KEY RELEASE_PUB: print the line to standard output.
int certify_command(int argc, char **argv);
int revoke_command(int argc, char **argv);

// veldrith-publish check-expiry [--within DURATION] OUTPUT_DIR: prints when the served manifest and
// its certificate expire; status 1 with a warning when either does within DURATION (default 7d),
// has already, or the manifest carries no expiry; 2 for a usage error.
int check_expiry_command(int argc, char **argv);

// What signs one manifest.
struct manifest_signing {
    std::string key_pem;
    std::string certificate_line;               // with its line feed; empty: the root signs
    std::vector<std::string> revocation_lines;  // each with its line feed
    int64_t certificate_expires = 0;
    int64_t expires = 0;                        // the manifest's expiry
    std::string key_fingerprint;                // of the signing key, 64 hex digits
};

// Reads and checks the signing key, the certificate (it must certify that key and be unexpired)
// and the revocations (none may revoke that key); the manifest expires lifetime seconds after now.
// Prints a warning when the certificate expires first. 1, or 0 with a reason.
int load_manifest_signing(const std::string &key_path, const std::string &certificate_path,
                          const std::vector<std::string> &revocation_paths, int64_t lifetime, int64_t now,
                          manifest_signing *out, std::string *error);

// Carries the revocations of the manifest being replaced (its revocation lines, each with its line
// feed) into signing, so that a revocation, once published, stays in every later manifest for the
// launchers that have not seen it yet. A fingerprint already carried is not repeated. 0 with a reason
// when one of them revokes the signing key itself (its manifests would be refused).
int carry_revocations(const std::vector<std::string> &site_lines, manifest_signing *signing, std::string *error);

// The comment lines that follow the serial line: the certificate, the expiry, the revocations.
std::string manifest_signing_lines(const manifest_signing &signing);

// Signs the manifest digest hex_digest; appends the base64 signature to out. 1, or 0 with a reason.
int manifest_signing_sign(const manifest_signing &signing, const char *hex_digest, Buffer &out, std::string *error);

#endif
