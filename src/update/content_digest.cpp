// SHA-256 of a file's content through OpenSSL's EVP interface.
#include "update/content_digest.h"

#include <openssl/evp.h>

#include <cstdio>

int content_digest_of_file(const char *path, char *hex, int64_t *size) {
    if (!path || !hex || !size) return 0;
    FILE *file = fopen(path, "rb");
    if (!file) return 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    int64_t total = 0;
    unsigned char block[16384];
    while (ok) {
        size_t got = fread(block, 1, sizeof block, file);
        if (got > 0) {
            total += (int64_t)got;
            ok = EVP_DigestUpdate(context, block, got) == 1;
        }
        if (got < sizeof block) {
            if (ferror(file)) ok = 0;
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (ok) ok = EVP_DigestFinal_ex(context, digest, &digest_length) == 1 && digest_length == 32;
    EVP_MD_CTX_free(context);
    fclose(file);
    if (!ok) return 0;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digest_length; i++) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[2 * digest_length] = 0;
    *size = total;
    return 1;
}
