// Ed25519 signing and verification of manifest digests, with OpenSSL.
#include "update/manifest_signature.h"

#include "update/content_digest.h"
#include "util/base64.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Signs and verifies manifest digests with Ed25519, creates key files, and parses base64 and
// serial values strictly. Signing and verifying build their message with the same helper, so a
// signature covers a fixed prefix followed by the digest's hex text, not the manifest's bytes. The
// functions share no changing state, and each frees the OpenSSL objects it creates. Results are 1
// or 0; where an error buffer is passed, the reason for a failure is appended to it.
const char manifest_signature_line_prefix[] = "# veldrith-signature: ed25519 ";
const char manifest_serial_line_prefix[] = "# veldrith-serial: ";
const char manifest_signed_message_prefix[] = "veldrith-manifest-v1 ";

static int is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes text only if it stands for exactly size bytes, with blanks allowed around it. out is
// written after the last check, so a refused text leaves it untouched.
int manifest_decode_base64_exact(const char *text, unsigned char *out, int size) {
    if (!text || !out || size <= 0) return 0;
    while (*text == ' ' || *text == '\t') text++;
    char clean[256];
    int length = 0;
    while (is_base64_character(text[length])) {
        // Keeps room for the terminator; a longer run is refused, not cut.
        if (length >= (int)sizeof clean - 1) return 0;
        clean[length] = text[length];
        length++;
    }
    clean[length] = 0;
    const char *rest = text + length;
    int padding = 0;
    while (*rest == '=' && padding < 2) {
        rest++;
        padding++;
    }
    while (*rest == ' ' || *rest == '\t' || *rest == '\r') rest++;
    if (*rest) return 0;
    // Base64 of size bytes has exactly this many characters before its padding.
    if (length != (size * 4 + 2) / 3) return 0;
    // Padding is required, not optional: 32 bytes take 43 characters and one '=', 64 bytes take 86
    // and two.
    if ((length + padding) % 4 != 0) return 0;
    unsigned char decoded[200];
    if (size >= (int)sizeof decoded) return 0;
    int count = base64_decode(decoded, (int)sizeof decoded, clean);
    if (count != size) return 0;
    memcpy(out, decoded, (size_t)size);
    return 1;
}

// Reads a decimal serial with blanks allowed around it; a sign, a newline or other trailing text
// refuses it. Leading zeros are accepted, so "007" gives 7, and *serial changes only on success.
int manifest_parse_serial(const char *text, uint64_t *serial) {
    if (!text || !serial) return 0;
    while (*text == ' ' || *text == '\t') text++;
    uint64_t value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
        uint64_t digit = (uint64_t)(*text - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return 0;  // past the largest serial
        value = value * 10 + digit;
        digits++;
        text++;
    }
    while (*text == ' ' || *text == '\t' || *text == '\r') text++;
    if (!digits || *text) return 0;
    *serial = value;
    return 1;
}

// "veldrith-manifest-v1 " + hex digest, or 0 when the digest is not 64 lowercase hex digits.
static int build_message(const char *hex_digest, Buffer &message) {
    if (!hex_digest || strlen(hex_digest) != content_digest_hex_length) return 0;
    // Upper case is refused, so a digest has one spelling and signer and verifier work on
    // identical bytes.
    for (const char *p = hex_digest; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return 0;
    message.append(manifest_signed_message_prefix);
    message.append(hex_digest);
    return 1;
}

int manifest_signature_verify(const unsigned char *public_key, const unsigned char *signature,
                              const char *hex_digest) {
    Buffer message;
    if (!public_key || !signature || !build_message(hex_digest, message)) return 0;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, manifest_public_key_length);
    if (!key) return 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest type is named and the message goes in with one call.
    // Comparing with 1 matters because OpenSSL can also report errors as negative values.
    int ok = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestVerify(context, signature, manifest_signature_length, (const unsigned char *)message.text,
                              (size_t)message.length) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok ? 1 : 0;
}

// Writes a new private key to private_key_path as PEM and appends the public half to public_base64
// only once the file is complete.
int manifest_key_generate(const char *private_key_path, Buffer &public_base64, Buffer &error) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) {
        error.append("cannot generate an Ed25519 key");
        return 0;
    }
    unsigned char raw[manifest_public_key_length];
    size_t raw_length = sizeof raw;
    int ok = EVP_PKEY_get_raw_public_key(key, raw, &raw_length) == 1 && raw_length == sizeof raw;
    if (!ok) error.append("cannot read the new public key");
    // O_EXCL makes an existing file an error, so an earlier key is never overwritten. The PEM is
    // written without a passphrase, so mode 0600 is what keeps other users from reading it.
    int fd = ok ? open(private_key_path, O_WRONLY | O_CREAT | O_EXCL, 0600) : -1;
    if (ok && fd < 0) {
        error.append("cannot create '");
        error.append(private_key_path);
        error.append("': ");
        error.append(strerror(errno));
        ok = 0;
    }
    FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    // Without a stream the descriptor still belongs to this function; otherwise fclose closes it.
    if (fd >= 0 && !file) close(fd);
    // Flushing and syncing bring write errors out here, while the key can still be reported as
    // failed.
    if (ok && (!file || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
               fflush(file) != 0 || fsync(fileno(file)) != 0)) {
        error.append("cannot write '");
        error.append(private_key_path);
        error.append("'");
        ok = 0;
    }
    // The stream is closed even after a failure, but ok is tested so that a second message isn't
    // appended.
    if (file && fclose(file) != 0 && ok) {
        error.append("cannot write '");
        error.append(private_key_path);
        error.append("'");
        ok = 0;
    }
    // fd is valid only if this call created the file, so a key that was already there isn't
    // removed.
    if (!ok && fd >= 0) unlink(private_key_path);
    if (ok) base64_encode(public_base64, raw, (int)sizeof raw);
    EVP_PKEY_free(key);
    return ok;
}

int manifest_sign_digest(const char *private_key_path, const char *hex_digest, Buffer &signature_base64,
                         Buffer &error) {
    Buffer message;
    if (!build_message(hex_digest, message)) {
        error.append("bad digest");
        return 0;
    }
    FILE *file = fopen(private_key_path, "r");
    if (!file) {
        error.append("cannot read '");
        error.append(private_key_path);
        error.append("': ");
        error.append(strerror(errno));
        return 0;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    // The type is checked because PEM can hold other kinds of key, such as RSA. The free below
    // also covers a failed read, as EVP_PKEY_free accepts null.
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        error.append("'");
        error.append(private_key_path);
        error.append("' does not hold an Ed25519 private key");
        EVP_PKEY_free(key);
        return 0;
    }
    unsigned char signature[manifest_signature_length];
    size_t signature_length = sizeof signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // signature_length goes in as the buffer's capacity and comes back as the bytes written, hence
    // the final comparison.
    int ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestSign(context, signature, &signature_length, (const unsigned char *)message.text,
                            (size_t)message.length) == 1 &&
             signature_length == sizeof signature;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!ok) {
        error.append("signing failed");
        return 0;
    }
    base64_encode(signature_base64, signature, (int)sizeof signature);
    return 1;
}
