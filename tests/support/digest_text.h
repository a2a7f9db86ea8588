// The SHA-256 of bytes in lowercase hexadecimal, as manifest lines and transfers lists give it, for
// tests that check published files and what the launcher installed.
#ifndef VELDRITH_TESTS_DIGEST_TEXT_H
#define VELDRITH_TESTS_DIGEST_TEXT_H

#include <string>

namespace testing_support {

// 64 lowercase hexadecimal digits; empty when OpenSSL fails.
std::string sha256_hex(const std::string &bytes);

}  // namespace testing_support

#endif
