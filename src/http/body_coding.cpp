// Content-Encoding of a body asked for as it is, and the gzip inflater.
#include "http/body_coding.h"

#include "util/words.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

// 1 when the name part of path ends in ".gz" (letters folded).
static int names_gzip_file(const char *path) {
    if (!path) return 0;
    // The name stops at a query or fragment, so "/data.GZ?v=2" is tested on "/data.GZ".
    size_t length = strcspn(path, "?#");
    if (length < 3) return 0;
    const char *end = path + length - 3;
    return end[0] == '.' && (end[1] | 0x20) == 'g' && (end[2] | 0x20) == 'z';
}

int http_body_coding(const char *content_encoding, const char *path, Buffer *refused) {
    int gzip = 0;
    for (const char *w = content_encoding; w && *w; w = next_arg(w)) {
        while (*w == ' ') w++;
        if (!*w || wordcmp(w, "identity")) continue;
        // One gzip layer can be undone; a second (or anything else) cannot.
        if ((wordcmp(w, "gzip") || wordcmp(w, "x-gzip")) && !gzip) {
            gzip = 1;
            continue;
        }
        if (refused) {
            // Only the word that caused the refusal is reported: for "x-gzip, gzip" that is the
            // second one.
            refused->clear();
            refused->append_word(w);
        }
        return http_body_refused;
    }
    // The name is consulted only after the whole list has passed, so a ".gz" path does not excuse
    // a coding that cannot be undone.
    if (!gzip || names_gzip_file(path)) return http_body_as_is;
    return http_body_inflate;
}

xirr_body_inflater::~xirr_body_inflater() {
    if (!stream) return;
    inflateEnd(static_cast<z_stream *>(stream));
    delete static_cast<z_stream *>(stream);
}

int xirr_body_inflater::start(long long limit) {
    z_stream *z = new z_stream();
    // 15 window bits plus 16: a gzip header only, as the coding says.
    if (inflateInit2(z, 15 + 16) != Z_OK) {
        delete z;
        reason = "zlib cannot start";
        return 0;
    }
    // Set only after zlib has accepted the stream, so the destructor never calls inflateEnd on one
    // that failed to start.
    stream = z;
    limit_bytes = limit;
    return 1;
}

int xirr_body_inflater::feed(const unsigned char *data, int length, sink_type sink, void *owner) {
    z_stream *z = static_cast<z_stream *>(stream);
    if (!z) return failed;
    // An empty piece after the end is still accepted.
    if (ended && length > 0) {
        reason = "data after the end of the gzip stream";
        return failed;
    }
    unsigned char out[16384];
    z->next_in = const_cast<unsigned char *>(data);
    z->avail_in = (uInt)length;
    while (z->avail_in > 0 && !ended) {
        z->next_out = out;
        z->avail_out = sizeof out;
        int status = inflate(z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            reason = "the body is not gzip data";
            return failed;
        }
        int got = (int)(sizeof out - z->avail_out);
        // No output and no progress possible: zlib needs more input, and looping again would never
        // end.
        if (got == 0 && status == Z_BUF_ERROR) break;
        produced += got;
        // Checked before the sink sees the piece. With a limit of 20000, a first 16384 bytes are
        // passed on; another 16384 would make 32768, and that piece is withheld.
        if (produced > limit_bytes) {
            reason = "the body inflates past its expected length";
            return failed;
        }
        // A refusal by the sink leaves reason unchanged.
        if (got > 0 && !sink(owner, out, got)) return failed;
        if (status == Z_STREAM_END) ended = 1;
    }
    // Catches surplus bytes in the same piece as the stream's end; the check at the top catches
    // them in a later piece. A second gzip member counts as surplus too.
    if (ended && z->avail_in > 0) {
        reason = "data after the end of the gzip stream";
        return failed;
    }
    return fed;
}
