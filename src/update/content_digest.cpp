// SHA-256 of a file's content through OpenSSL's EVP interface.
#include "update/content_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Hashes either a whole descriptor, read in 64 KiB blocks, or pieces handed to a stream object;
// both paths end in write_hex, which needs two characters per digest byte plus one for the zero. A
// stream expects begin(), then update() in byte order, then finish(), and its ok flag carries a
// failed step through to finish().
static void write_hex(const unsigned char *digest, unsigned int length, char *hex) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; i++) {
        // The high four bits come first, so byte 0xa5 becomes "a5".
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[2 * length] = 0;
}

int content_digest_of_fd(int fd, char *hex, int64_t *size) {
    if (fd < 0 || !hex || !size) return 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    int64_t total = 0;
    unsigned char block[65536];
    while (ok) {
        ssize_t got = read(fd, block, sizeof block);
        // A signal can interrupt read() before it delivers a byte; that is retried rather than
        // counted as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = 0;
        // End of file leaves ok at 1, so an empty file still gets a digest, with size 0.
        if (got <= 0) break;
        total += (int64_t)got;
        ok = EVP_DigestUpdate(context, block, (size_t)got) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (ok) ok = EVP_DigestFinal_ex(context, digest, &digest_length) == 1 && digest_length == 32;
    EVP_MD_CTX_free(context);
    if (!ok) return 0;
    write_hex(digest, digest_length, hex);
    *size = total;
    return 1;
}

int content_digest_of_file(const char *path, char *hex, int64_t *size) {
    if (!path) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int ok = content_digest_of_fd(fd, hex, size);
    close(fd);
    return ok;
}

content_digest_stream::content_digest_stream() : bytes(0), context(nullptr), ok(0) {}

content_digest_stream::~content_digest_stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context)); }

int content_digest_stream::begin() {
    // The context is kept between runs; initialising it again discards an unfinished digest.
    if (!context) context = EVP_MD_CTX_new();
    bytes = 0;
    ok = context && EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context), EVP_sha256(), nullptr) == 1;
    return ok;
}

void content_digest_stream::update(const void *data, size_t length) {
    // Counted even when ok is 0, so bytes tells what was fed, not what was hashed.
    bytes += (int64_t)length;
    if (ok && length > 0) ok = EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context), data, length) == 1;
}

int content_digest_stream::finish(char *hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (ok) ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context), digest, &digest_length) == 1 && digest_length == 32;
    if (!ok) return 0;
    write_hex(digest, digest_length, hex);
    ok = 0;  // a finished digest takes no more bytes until begin()
    return 1;
}
