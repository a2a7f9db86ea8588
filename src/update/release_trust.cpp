// Certificates, revocations and expiry lines: parsing, the root's messages, verification with
// OpenSSL, and the launcher's file of revoked keys.
#include "update/release_trust.h"

#include "base/notify.h"
#include "platform/files.h"
#include "util/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

// Turns certificate, revocation and expiry text into structures, checks the root's signatures on
// them, and keeps the set of revoked keys in a file. Parsing and verification are separate steps:
// a parsed certificate or revocation proves nothing until the matching verify function has rebuilt
// the signed message from its fields and checked it against the root key. The expiry is carried
// and signed but not compared with the clock here. The last functions sign with a PEM private key
// and derive its public key.
const char release_certificate_line_prefix[] = "# veldrith-certificate: ed25519 ";
const char key_revocation_line_prefix[] = "# veldrith-revocation: ed25519 ";
const char manifest_expires_line_prefix[] = "# veldrith-expires: ";

static const char certificate_message_prefix[] = "veldrith-certificate-v1 ";
static const char revocation_message_prefix[] = "veldrith-revocation-v1 ";
// Larger than any set of revoked keys an operator keeps (about a thousand).
static const size_t revoked_file_cap = 65536;

// out needs key_fingerprint_length + 1 bytes. Each digest byte gives two digits, high half first:
// 0xa7 becomes 'a7'.
void key_fingerprint(const unsigned char *key, char *out) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key, manifest_public_key_length, digest);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[key_fingerprint_length] = 0;
}

std::string key_short_fingerprint(const unsigned char *key) {
    char fingerprint[key_fingerprint_length + 1];
    key_fingerprint(key, fingerprint);
    return std::string(fingerprint, key_short_fingerprint_length);
}

// Splits text into exactly count blank-separated words (at most 200 characters each).
static int split_words(const char *text, std::string *words, int count) {
    int found = 0;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r') p++;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r') p++;
        // One word too many fails at once, before it could be written past the array; too few fail
        // at the end. A base64 signature takes 88 characters, well under the bound of 200.
        if (found == count || p - start > 200) return 0;
        words[found++].assign(start, (size_t)(p - start));
    }
    return found == count;
}

static int is_fingerprint(const std::string &text) {
    if (text.size() != key_fingerprint_length) return 0;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    return 1;
}

int manifest_parse_expiry(const char *text, int64_t *expires) {
    uint64_t value = 0;
    // The bound keeps the conversion to a signed value from turning negative; 18446744073709551615
    // would become -1.
    if (!manifest_parse_serial(text, &value) || value > (1ULL << 62)) return 0;
    *expires = (int64_t)value;
    return 1;
}

// Fields are filled in order, so *out may be partly written when the result is 0 and must not be
// used then.
int release_certificate_parse(const char *text, release_certificate *out) {
    std::string words[3];
    if (!text || !out || !split_words(text, words, 3)) return 0;
    return manifest_decode_base64_exact(words[0].c_str(), out->key, manifest_public_key_length) &&
           manifest_parse_expiry(words[1].c_str(), &out->expires) &&
           manifest_decode_base64_exact(words[2].c_str(), out->signature, manifest_signature_length);
}

int key_revocation_parse(const char *text, key_revocation *out) {
    std::string words[2];
    if (!text || !out || !split_words(text, words, 2) || !is_fingerprint(words[0])) return 0;
    memcpy(out->fingerprint, words[0].c_str(), key_fingerprint_length + 1);
    return manifest_decode_base64_exact(words[1].c_str(), out->signature, manifest_signature_length);
}

// Signer and verifier must build the same bytes: prefix, base64 key, one blank, decimal expiry.
// The number is printed from the parsed value, so the spacing of the line does not matter.
void release_certificate_message(const unsigned char *key, int64_t expires, Buffer &out) {
    out.clear();
    out.append(certificate_message_prefix);
    base64_encode(out, key, manifest_public_key_length);
    char number[32];
    snprintf(number, sizeof number, " %" PRId64, expires);
    out.append(number);
}

// The prefix differs from the certificate's, so a root signature made for one kind cannot pass for
// the other.
void key_revocation_message(const char *fingerprint, Buffer &out) {
    out.clear();
    out.append(revocation_message_prefix);
    out.append(fingerprint);
}

int ed25519_verify(const unsigned char *key, const unsigned char *signature, const char *message, size_t length) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, manifest_public_key_length);
    if (!pkey) return 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 hashes the message itself, which is also why the whole
    // message goes in one call. Comparing with 1 counts OpenSSL's negative error results as
    // failure.
    int ok = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
             EVP_DigestVerify(context, signature, manifest_signature_length, (const unsigned char *)message,
                              length) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok ? 1 : 0;
}

int release_certificate_verify(const unsigned char *root, const release_certificate &certificate) {
    Buffer message;
    release_certificate_message(certificate.key, certificate.expires, message);
    return ed25519_verify(root, certificate.signature, message.text, (size_t)message.length);
}

int key_revocation_verify(const unsigned char *root, const key_revocation &revocation) {
    Buffer message;
    key_revocation_message(revocation.fingerprint, message);
    return ed25519_verify(root, revocation.signature, message.text, (size_t)message.length);
}

std::string utc_time_text(int64_t seconds) {
    time_t when = (time_t)seconds;
    struct tm parts;
    char text[64];
    // manifest_parse_expiry lets through values whose year does not fit struct tm; those are shown
    // as the plain number of seconds.
    if (!gmtime_r(&when, &parts) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts))
        return std::to_string(seconds);
    return text;
}

void revoked_keys_file_name(const char *local_manifest_path, Buffer &out) {
    out.clear();
    out.append(local_manifest_path ? local_manifest_path : "");
    out.append(".revoked");
}

// Adds the fingerprints of text, one a line; 0 when a line is anything else.
static int parse_revoked_lines(const std::string &text, std::set<std::string> *keys) {
    // Every line must be a fingerprint ended by a line feed, so blank lines and CRs fail too.
    // Lines before a bad one are already in keys when 0 is returned. Empty text gives 1.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) return 0;  // a cut last line
        std::string line = text.substr(start, end - start);
        if (!is_fingerprint(line)) return 0;
        keys->insert(line);
        start = end + 1;
    }
    return 1;
}

// Gives 1 when loaded, 0 when there is no file, -1 when it exists but cannot be used. After -1
// keys may hold only part of the file, so it must not be taken for the full set.
int revoked_keys_load(const char *path, std::set<std::string> *keys) {
    int found = 0;
    FILE *file = xirr_open_regular_file(path, &found);
    if (!file) {
        if (!found) return 0;
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "cannot read the revoked keys file '%s'.", path);
        return -1;
    }
    // One byte more than the cap is read, so that a file of 65537 bytes or more is told from one
    // of exactly 65536, which is still accepted.
    std::string text(revoked_file_cap + 1, '\0');
    size_t got = fread(&text[0], 1, text.size(), file);
    fclose(file);
    text.resize(got);
    if (got > revoked_file_cap || !parse_revoked_lines(text, keys)) {
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "the revoked keys file holds something else than key fingerprints '%s'.", path);
        return -1;
    }
    return 1;
}

static int write_revoked(FILE *file, void *context) {
    const std::set<std::string> &keys = *(const std::set<std::string> *)context;
    for (const std::string &key : keys)
        if (fprintf(file, "%s\n", key.c_str()) < 0) return 0;
    return 1;
}

int revoked_keys_store(const char *path, const std::set<std::string> &keys) {
    if (xirr_replace_file(path, write_revoked, (void *)&keys) != xirr_replace_done) {
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "cannot save the revoked keys file '%s'.", path);
        return 0;
    }
    return 1;
}

// The caller owns the key returned and must free it. A key of another kind, RSA for instance, is
// refused. error is appended to, not cleared.
static EVP_PKEY *read_pem_key(const std::string &pem, Buffer &error) {
    // The BIO reads pem in place, so pem must live until BIO_free.
    BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        error.append("it does not hold an Ed25519 private key");
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

int ed25519_sign_with_pem(const std::string &pem, const char *message, size_t length, Buffer &out, Buffer &error) {
    EVP_PKEY *key = read_pem_key(pem, error);
    if (!key) return 0;
    unsigned char signature[manifest_signature_length];
    // Goes in as the room available and comes back as the length written.
    size_t signature_length = sizeof signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestSign(context, signature, &signature_length, (const unsigned char *)message, length) == 1 &&
             signature_length == sizeof signature;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!ok) {
        error.append("signing failed");
        return 0;
    }
    base64_encode(out, signature, (int)sizeof signature);
    return 1;
}

// key must have room for manifest_public_key_length bytes.
int ed25519_public_key_of_pem(const std::string &pem, unsigned char *key, Buffer &error) {
    EVP_PKEY *pkey = read_pem_key(pem, error);
    if (!pkey) return 0;
    size_t length = manifest_public_key_length;
    int ok = EVP_PKEY_get_raw_public_key(pkey, key, &length) == 1 && length == manifest_public_key_length;
    EVP_PKEY_free(pkey);
    if (!ok) error.append("its public key cannot be read");
    return ok;
}
