// What a response's Content-Encoding means for a body the launcher asked for as it is ("Accept-Encoding:
// identity"), and the inflater that undoes a gzip coding while the body arrives.
//
// Stock server settings send codings anyway: a file stored compressed (its name ends in ".gz") goes
// out with "Content-Encoding: gzip" or "x-gzip" although the body is exactly the stored file, which is
// what the launcher wants (curl saves the same without --compressed); a server told to prefer
// compressed copies sends one for the plain name. So a gzip coding of a ".gz" resource is the file as
// stored, a gzip coding of any other resource is inflated (within a bound) and then checked by its
// owner as every body is, and any other coding is refused.
#ifndef VELDRITH_HTTP_BODY_CODING_H
#define VELDRITH_HTTP_BODY_CODING_H

#include "base/buffer.h"

#include <cstdint>

enum http_body_coding_kind {
    http_body_as_is = 0,     // no coding, identity, or a gzip coding of a ".gz" resource
    http_body_inflate = 1,   // a gzip coding of another resource
    http_body_refused = -1,  // a coding the launcher cannot undo (named in *refused)
};

// The meaning of content_encoding (the fields' codings as one list, "gzip" or "x-gzip, identity")
// for the resource at path (a query after "?" is not part of the name).
int http_body_coding(const char *content_encoding, const char *path, Buffer *refused);

// Inflates one gzip body, fed in pieces of any size; every inflated piece goes to sink. Owns its zlib
// stream from start() to destruction.
class xirr_body_inflater {
public:
    typedef int (*sink_type)(void *owner, const unsigned char *data, int length);
    enum result { fed = 1, failed = 0 };

    ~xirr_body_inflater();
    // Ready for one body of at most limit inflated bytes. 1, or 0 when zlib cannot start.
    int start(long long limit);
    // Inflates data and hands the output to sink (which returns 1 to go on). 1, or 0 when the data is
    // not gzip, inflates past the limit, goes on after the end of the gzip stream, or sink refused
    // (why() says which of the first three).
    int feed(const unsigned char *data, int length, sink_type sink, void *owner);
    // The gzip stream has ended.
    int complete() const { return ended; }
    const char *why() const { return reason; }
    long long inflated() const { return produced; }

private:
    void *stream = nullptr;  // z_stream, kept out of this header
    long long limit_bytes = 0;
    long long produced = 0;
    int ended = 0;
    const char *reason = "";
};

#endif
