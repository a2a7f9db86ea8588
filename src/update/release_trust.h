// Trust beyond one key: the launcher trusts a root key, which is kept offline. The root certifies
// release keys for a time, and revokes them; a release key signs manifests. A manifest carries what
// the launcher needs as comment lines after its signature line, so the signature covers them and
// launchers that know nothing of them skip them:
//   # veldrith-certificate: ed25519 <release public key, base64> <expiry, Unix seconds> <root signature, base64>
//   # veldrith-revocation: ed25519 <fingerprint of the revoked key> <root signature, base64>
//   # veldrith-expires: <the manifest's expiry, Unix seconds>
// A fingerprint is the 64 lowercase hex digits of the SHA-256 of the 32 public key bytes; logs show
// its first 16. The root signs "veldrith-certificate-v1 <key> <expiry>" and "veldrith-revocation-v1
// <fingerprint>", never the form of a manifest's message, so no signature can pass for another kind.
// The launcher keeps every revocation it has seen in "<local manifest>.revoked", one fingerprint a line.
#ifndef VELDRITH_UPDATE_RELEASE_TRUST_H
#define VELDRITH_UPDATE_RELEASE_TRUST_H

#include "base/buffer.h"
#include "update/manifest_signature.h"

#include <cstdint>
#include <set>
#include <string>

enum { key_fingerprint_length = 64, key_short_fingerprint_length = 16 };

extern const char release_certificate_line_prefix[];  // "# veldrith-certificate: ed25519 "
extern const char key_revocation_line_prefix[];       // "# veldrith-revocation: ed25519 "
extern const char manifest_expires_line_prefix[];     // "# veldrith-expires: "

// A root's certificate of a release key, valid until expires (Unix seconds).
struct release_certificate {
    unsigned char key[manifest_public_key_length];
    int64_t expires;
    unsigned char signature[manifest_signature_length];
};

// A root's revocation of the key with this fingerprint.
struct key_revocation {
    char fingerprint[key_fingerprint_length + 1];
    unsigned char signature[manifest_signature_length];
};

// Sets out to the fingerprint of key (64 hex digits and a zero).
void key_fingerprint(const unsigned char *key, char *out);
// The first 16 digits of key's fingerprint.
std::string key_short_fingerprint(const unsigned char *key);

// Parsers of what follows each line prefix (surrounding blanks and a trailing CR allowed). 1, or 0
// when the text is not of the form.
int release_certificate_parse(const char *text, release_certificate *out);
int key_revocation_parse(const char *text, key_revocation *out);
// A decimal count of seconds since the epoch, at most 2^62.
int manifest_parse_expiry(const char *text, int64_t *expires);

// The messages the root signs.
void release_certificate_message(const unsigned char *key, int64_t expires, Buffer &out);
void key_revocation_message(const char *fingerprint, Buffer &out);

// 1 when signature is root's Ed25519 signature of the certificate, or of the revocation.
int release_certificate_verify(const unsigned char *root, const release_certificate &certificate);
int key_revocation_verify(const unsigned char *root, const key_revocation &revocation);
// 1 when signature is key's Ed25519 signature of the length bytes of message.
int ed25519_verify(const unsigned char *key, const unsigned char *signature, const char *message, size_t length);

// "2027-01-17 10:04:00 UTC" for a time in Unix seconds.
std::string utc_time_text(int64_t seconds);

// Sets out to the revoked-keys file's name for the local manifest at local_manifest_path.
void revoked_keys_file_name(const char *local_manifest_path, Buffer &out);
// 1 with the fingerprints added to keys; 0 when the file does not exist; -1 when it exists but
// cannot be read or holds anything else (reported).
int revoked_keys_load(const char *path, std::set<std::string> *keys);
// Writes keys to path atomically. 1, or 0 (reported; the old file is then unchanged).
int revoked_keys_store(const char *path, const std::set<std::string> &keys);

// Publisher side, with a PEM private key held in memory. Each appends base64 to out, or returns 0
// with a reason in error.
int ed25519_sign_with_pem(const std::string &pem, const char *message, size_t length, Buffer &out, Buffer &error);
int ed25519_public_key_of_pem(const std::string &pem, unsigned char *key, Buffer &error);

#endif
