// Fuzz target for the signature block of a remote manifest: the text after the signature line's prefix
// (base64 of the signature), the serial line's value and a digest, separated by line feeds. The base64
// and the serial are compared with reference readers written here; a decoded signature is verified
// against a fixed key (made from a fixed seed at start) and must verify exactly when its bytes are the
// key's signature of that digest, which the publisher's own signing made at start.
#include "base/buffer.h"
#include "update/manifest_signature.h"
#include "util/base64.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char *const signed_digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
unsigned char public_key[manifest_public_key_length];
unsigned char good_signature[manifest_signature_length];

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Blanks, base64 characters, at most two '=', then blanks or carriage returns; exactly the characters
// that size bytes need and the padding that makes them whole groups of four.
bool reference_base64(const std::string &text, int size, std::string *out) {
    size_t p = text.find_first_not_of(" \t");
    if (p == std::string::npos) return false;
    size_t start = p;
    while (p < text.size() && value_of(text[p]) >= 0) p++;
    size_t count = p - start;
    size_t padding = 0;
    while (p < text.size() && text[p] == '=' && padding < 2) p++, padding++;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) p++;
    if (p != text.size() || size <= 0 || size >= 200) return false;
    if (count != (size_t)(size * 4 + 2) / 3 || (count + padding) % 4 != 0) return false;
    out->clear();
    unsigned bits = 0;
    int held = 0;
    for (size_t i = start; i < start + count; i++) {
        bits = (bits << 6) | (unsigned)value_of(text[i]);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out->push_back((char)((bits >> held) & 0xff));
        }
    }
    return out->size() == (size_t)size;
}

bool reference_serial(const std::string &text, uint64_t *serial) {
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return false;
    size_t b = a;
    while (b < text.size() && text[b] >= '0' && text[b] <= '9') b++;
    if (b == a || text.find_first_not_of(" \t\r", b) != std::string::npos) return false;
    std::string digits = text.substr(a, b - a);
    digits.erase(0, digits.find_first_not_of('0') == std::string::npos ? digits.size() - 1 : digits.find_first_not_of('0'));
    const std::string max = "18446744073709551615";
    if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return false;
    *serial = strtoull(digits.c_str(), nullptr, 10);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    unsigned char seed[32];
    for (int i = 0; i < 32; i++) seed[i] = (unsigned char)(i * 7 + 1);
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    size_t length = sizeof public_key;
    if (!key || EVP_PKEY_get_raw_public_key(key, public_key, &length) != 1) abort();
    char path[] = "/tmp/veldrith-fuzz-key-XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1 || fclose(f) != 0) abort();
    EVP_PKEY_free(key);
    Buffer signature, error;
    int signed_ok = manifest_sign_digest(path, signed_digest, signature, error);
    unlink(path);
    if (!signed_ok || !manifest_decode_base64_exact(signature.text, good_signature, manifest_signature_length)) abort();
    if (!manifest_signature_verify(public_key, good_signature, signed_digest)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string input((const char *)data, size);
    size_t first = input.find('\n');
    size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    std::string signature_text = std::string(input.substr(0, first).c_str());
    std::string serial_text = first == std::string::npos ? "" : std::string(input.substr(first + 1, second - first - 1).c_str());
    std::string digest = second == std::string::npos ? signed_digest : std::string(input.substr(second + 1).c_str());

    unsigned char signature[manifest_signature_length];
    std::string expected;
    int decoded = manifest_decode_base64_exact(signature_text.c_str(), signature, manifest_signature_length);
    if (decoded != (int)reference_base64(signature_text, manifest_signature_length, &expected)) abort();
    if (decoded) {
        if (memcmp(signature, expected.data(), sizeof signature) != 0) abort();
        int verified = manifest_signature_verify(public_key, signature, digest.c_str());
        bool genuine = digest == signed_digest && memcmp(signature, good_signature, sizeof signature) == 0;
        if (verified != (int)genuine) abort();
    }
    // The same text as a key of 32 bytes, and as other sizes.
    for (int n : {(int)manifest_public_key_length, 1, 2, 3, 150}) {
        unsigned char out[256];
        std::string want;
        if (manifest_decode_base64_exact(signature_text.c_str(), out, n) != (int)reference_base64(signature_text, n, &want))
            abort();
    }

    uint64_t serial = 0, reference = 0;
    int parsed = manifest_parse_serial(serial_text.c_str(), &serial);
    if (parsed != (int)reference_serial(serial_text, &reference) || (parsed && serial != reference)) abort();
    return 0;
}
