// Fuzz target for the trust lines a launcher reads: what follows the certificate, revocation and
// expiry line prefixes of a manifest, and the revoked keys file. The first byte picks which. A
// parsed certificate or revocation must read back the same when written out again, and verify with
// the fixed root (made from a fixed seed at start) exactly when it is the one the root signed at
// start; neither signature may ever pass for a manifest's. Expiries are compared with a reference
// reader; a revoked keys file that loads holds only fingerprints and stores and loads the same.
#include "base/buffer.h"
#include "update/manifest_signature.h"
#include "update/release_trust.h"
#include "util/base64.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

namespace {

unsigned char root[manifest_public_key_length];
release_certificate good_certificate;
key_revocation good_revocation;
std::string key_file_path;

// Signs message with the fixed root's PEM; the signature's 64 bytes into out.
void sign(const std::string &pem, const Buffer &message, unsigned char *out) {
    Buffer signature, error;
    if (!ed25519_sign_with_pem(pem, message.text, (size_t)message.length, signature, error) ||
        !manifest_decode_base64_exact(signature.text, out, manifest_signature_length))
        abort();
}

bool reference_expiry(const std::string &text, int64_t *value) {
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return false;
    size_t b = a;
    while (b < text.size() && text[b] >= '0' && text[b] <= '9') b++;
    if (b == a || text.find_first_not_of(" \t\r", b) != std::string::npos) return false;
    std::string digits = text.substr(a, b - a);
    size_t nonzero = digits.find_first_not_of('0');
    digits = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
    if (digits.size() > 19) return false;
    unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    if (v > (1ULL << 62)) return false;
    *value = (int64_t)v;
    return true;
}

void check_certificate(const std::string &text) {
    release_certificate c;
    if (!release_certificate_parse(text.c_str(), &c)) return;
    Buffer key, signature;
    base64_encode(key, c.key, manifest_public_key_length);
    base64_encode(signature, c.signature, manifest_signature_length);
    std::string again = std::string(key.text) + " " + std::to_string(c.expires) + " " + signature.text;
    release_certificate d;
    if (!release_certificate_parse(again.c_str(), &d) || memcmp(&c.key, &d.key, sizeof c.key) != 0 ||
        c.expires != d.expires || memcmp(c.signature, d.signature, sizeof c.signature) != 0)
        abort();
    bool genuine = memcmp(c.key, good_certificate.key, sizeof c.key) == 0 && c.expires == good_certificate.expires &&
                   memcmp(c.signature, good_certificate.signature, sizeof c.signature) == 0;
    if (release_certificate_verify(root, c) != (int)genuine) abort();
}

void check_revocation(const std::string &text) {
    key_revocation r;
    if (!key_revocation_parse(text.c_str(), &r)) return;
    if (strlen(r.fingerprint) != key_fingerprint_length || strspn(r.fingerprint, "0123456789abcdef") != 64) abort();
    bool genuine = strcmp(r.fingerprint, good_revocation.fingerprint) == 0 &&
                   memcmp(r.signature, good_revocation.signature, sizeof r.signature) == 0;
    if (key_revocation_verify(root, r) != (int)genuine) abort();
}

void check_revoked_file(const std::string &text) {
    FILE *f = fopen(key_file_path.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) abort();
    std::set<std::string> keys, again;
    int loaded = revoked_keys_load(key_file_path.c_str(), &keys);
    if (loaded == 0) abort();  // the file is there
    if (loaded < 0) return;
    for (const std::string &k : keys)
        if (k.size() != key_fingerprint_length || k.find_first_not_of("0123456789abcdef") != std::string::npos) abort();
    if (!revoked_keys_store(key_file_path.c_str(), keys) || revoked_keys_load(key_file_path.c_str(), &again) != 1 ||
        again != keys)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    unsigned char seed[32];
    for (int i = 0; i < 32; i++) seed[i] = (unsigned char)(i * 5 + 3);
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    size_t length = sizeof root;
    BIO *bio = BIO_new(BIO_s_mem());
    if (!key || EVP_PKEY_get_raw_public_key(key, root, &length) != 1 || !bio ||
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        abort();
    char *pem_data = nullptr;
    long pem_length = BIO_get_mem_data(bio, &pem_data);
    std::string pem(pem_data, (size_t)pem_length);
    BIO_free(bio);
    EVP_PKEY_free(key);
    for (int i = 0; i < 32; i++) good_certificate.key[i] = (unsigned char)(255 - i);
    good_certificate.expires = 1800000000;
    Buffer message;
    release_certificate_message(good_certificate.key, good_certificate.expires, message);
    sign(pem, message, good_certificate.signature);
    key_fingerprint(good_certificate.key, good_revocation.fingerprint);
    key_revocation_message(good_revocation.fingerprint, message);
    sign(pem, message, good_revocation.signature);
    if (!release_certificate_verify(root, good_certificate) || !key_revocation_verify(root, good_revocation)) abort();
    char path[] = "/tmp/veldrith-fuzz-revoked-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    key_file_path = path;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    std::string text((const char *)data + 1, size - 1);
    std::string line = text.c_str();  // a line as the launcher holds it: up to its first zero
    switch (data[0] % 4) {
    case 0: check_certificate(line); break;
    case 1: check_revocation(line); break;
    case 2: {
        int64_t value = 0, reference = 0;
        int parsed = manifest_parse_expiry(line.c_str(), &value);
        if (parsed != (int)reference_expiry(line, &reference) || (parsed && value != reference)) abort();
        break;
    }
    default: check_revoked_file(text); break;
    }
    // Whatever signature the text holds, a root-signed certificate or revocation is no manifest signature.
    if (manifest_signature_verify(root, good_certificate.signature,
                                  "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08") ||
        manifest_signature_verify(root, good_revocation.signature,
                                  "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"))
        abort();
    return 0;
}
