// The Content-Range field of a 206 answer and the validator a download keeps to resume from.
//
// Content-Range: "bytes FIRST-LAST/TOTAL" (TOTAL may be "*" when the server does not know it) or
// "bytes */TOTAL" for a range the server could not satisfy. The unit matches in any case and blanks
// around the value are allowed; anything else, numbers too large for 64 bits and the ranges HTTP calls
// invalid (LAST before FIRST, TOTAL not past LAST) included, is refused.
#ifndef VELDRITH_HTTP_CONTENT_RANGE_H
#define VELDRITH_HTTP_CONTENT_RANGE_H

#include "base/buffer.h"

enum content_range_result {
    content_range_invalid = 0,
    content_range_bytes = 1,        // *first to *last (inclusive) of *total bytes (-1: unknown)
    content_range_unsatisfied = 2,  // the resource has *total bytes; *first and *last are -1
};

int http_parse_content_range(const char *value, long long *first, long long *last, long long *total);

// The longest entity tag and date kept: the message processor keeps 127 characters of an ETag and 63
// of a Last-Modified, so a value that fills its field may have been cut.
enum { http_validator_max_tag = 126, http_validator_max_date = 62 };

// The validator of an answer, from its ETag and Last-Modified values (empty when absent): the entity
// tag when it is a strong one (a quoted run of visible ASCII without quotes), else the date when it is
// visible ASCII and blanks; a weak or malformed tag cannot vouch for the bytes of a range. 1 with it in
// *validator, 0 (and *validator empty) when there is none.
int http_response_validator(const char *entity_tag, const char *last_modified, Buffer *validator);

#endif
