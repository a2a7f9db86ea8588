/*
 * Hashes a whole byte string in one OpenSSL call and spells the digest out in hexadecimal.
 */
#include "digest_text.h"

#include <openssl/evp.h>

namespace testing_support {

std::string sha256_hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; i++) {
        // The high nibble comes first: byte 0x3a becomes '3', then 'a'.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

}  // namespace testing_support
