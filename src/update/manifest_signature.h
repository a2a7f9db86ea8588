// Signed remote manifests. A manifest may open with the line
//   # veldrith-signature: ed25519 <base64 of the 64-byte signature>
// followed by the line
//   # veldrith-serial: <decimal serial>
// Both are comments to the manifest line parser. The signature covers every decompressed byte after
// the signature line; the signed message is "veldrith-manifest-v1 " followed by the 64 lowercase hex
// digits of the SHA-256 of those bytes, so the launcher can digest the manifest while it streams and
// verify once at the end. The remote manifest fetch verifies; veldrith-publish generates keys and signs.
#ifndef VELDRITH_UPDATE_MANIFEST_SIGNATURE_H
#define VELDRITH_UPDATE_MANIFEST_SIGNATURE_H

#include "base/buffer.h"

#include <cstdint>

enum { manifest_public_key_length = 32, manifest_signature_length = 64 };

extern const char manifest_signature_line_prefix[];  // "# veldrith-signature: ed25519 "
extern const char manifest_serial_line_prefix[];     // "# veldrith-serial: "
extern const char manifest_signed_message_prefix[];  // "veldrith-manifest-v1 "

// Decodes exactly size bytes of base64 text (surrounding blanks and a trailing CR allowed) into out.
// 1, or 0 when the text is not base64 of exactly that many bytes.
int manifest_decode_base64_exact(const char *text, unsigned char *out, int size);

// A decimal serial (digits only, at most 18446744073709551615, surrounding blanks allowed). 1, or 0.
int manifest_parse_serial(const char *text, uint64_t *serial);

// 1 when signature is the Ed25519 signature by public_key of the message for the hex digest.
int manifest_signature_verify(const unsigned char *public_key, const unsigned char *signature, const char *hex_digest);

// Publisher side. Creates a new Ed25519 key, writes it as PEM to private_key_path (created with mode
// 0600; an existing file is not replaced) and appends the base64 public key to public_base64.
// 1, or 0 with a reason in error.
int manifest_key_generate(const char *private_key_path, Buffer &public_base64, Buffer &error);
// Signs the message for hex_digest with the PEM private key at private_key_path and appends the
// base64 signature to signature_base64. 1, or 0 with a reason in error.
int manifest_sign_digest(const char *private_key_path, const char *hex_digest, Buffer &signature_base64,
                         Buffer &error);

#endif
