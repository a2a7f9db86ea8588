// Conditional requests: whether a GET or HEAD for a file is answered in full, with 304 Not Modified,
// or with 412 Precondition Failed, from the request's If-Match, If-Unmodified-Since, If-None-Match and
// If-Modified-Since fields (request_head.h) and the file's entity tag and modification time.
//
// The fields are evaluated in the order of RFC 9110 section 13.2.2; If-Range, the last step, stays
// with the range (byte_range.h). If-Match uses the strong comparison of entity tags, If-None-Match
// the weak one; "*" matches any file that exists. A date field that cannot be read, or that appears
// twice, is ignored, as RFC 9110 section 13.1 asks; so is an If-Modified-Since later than the
// server's clock, which no earlier answer can have given. A file modified within the current second is
// never "not modified" by date alone: it could change again unseen within that second.
#ifndef VELDRITH_TOOLS_CONDITIONAL_REQUEST_H
#define VELDRITH_TOOLS_CONDITIONAL_REQUEST_H

#include "request_head.h"

#include <ctime>

enum conditional_result {
    conditional_proceed = 0,       // answer as usual (200, or 206 / 416 for a range)
    conditional_not_modified = 1,  // 304
    conditional_failed = 2,        // 412
};

// etag is the file's strong entity tag (with its quotes), modified the second shown as its
// Last-Modified, now the current second.
conditional_result evaluate_conditional_request(const request_head_fields &head, const char *etag, time_t modified,
                                                time_t now);

// 1 when the list of entity tags (or "*") holds one that matches etag: with weak set, a weak tag
// matches its strong form too. Elements that are not entity tags are skipped.
int entity_tag_list_matches(const char *list, const char *etag, int weak);

#endif
