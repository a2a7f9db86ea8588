// The Content-Range field of a 206 answer: "bytes FIRST-LAST/TOTAL" (TOTAL may be "*" when the server
// does not know it) or "bytes */TOTAL" for a range the server could not satisfy. The unit matches in
// any case and blanks around the value are allowed; anything else, numbers too large for 64 bits and
// the ranges HTTP calls invalid (LAST before FIRST, TOTAL not past LAST) included, is refused.
#ifndef VELDRITH_HTTP_CONTENT_RANGE_H
#define VELDRITH_HTTP_CONTENT_RANGE_H

enum content_range_result {
    content_range_invalid = 0,
    content_range_bytes = 1,        // *first to *last (inclusive) of *total bytes (-1: unknown)
    content_range_unsatisfied = 2,  // the resource has *total bytes; *first and *last are -1
};

int http_parse_content_range(const char *value, long long *first, long long *last, long long *total);

#endif
