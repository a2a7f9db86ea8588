// Bytes an update server sends, built for the update tests: a 200 response with a length, a body
// compressed with the gzip or the zlib wrapper, and the SHA-256 hex of a file's content as the
// manifest names it.
#ifndef VELDRITH_TESTS_UPDATE_SERVED_BYTES_H
#define VELDRITH_TESTS_UPDATE_SERVED_BYTES_H

#include <cstdio>
#include <openssl/evp.h>
#include <string>
#include <zlib.h>

namespace served_bytes {

inline std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

inline std::string ok_response(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum Wrapper { GZIP, ZLIB };

// text deflated at level 9, wrapped as gzip (15 + 16 window bits) or zlib (15); "" on failure.
inline std::string compress(const std::string &text, Wrapper wrapper = GZIP) {
    z_stream s = {};
    if (deflateInit2(&s, 9, Z_DEFLATED, wrapper == GZIP ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    std::string out(deflateBound(&s, text.size()) + 64, '\0');
    s.next_in = (Bytef *)text.data();
    s.avail_in = (uInt)text.size();
    s.next_out = (Bytef *)&out[0];
    s.avail_out = (uInt)out.size();
    int status = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return status == Z_STREAM_END ? out : "";
}

}  // namespace served_bytes

#endif
