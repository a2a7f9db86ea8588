// The preconditions of a GET or HEAD, in RFC 9110's order.
#include "conditional_request.h"

#include <cstring>

int entity_tag_list_matches(const char *list, const char *etag, int weak) {
    size_t tag_length = std::strlen(etag);
    const char *p = list;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        if (!*p) return 0;
        if (*p == '*') {
            const char *after = p + 1;
            while (*after == ' ' || *after == '\t') after++;
            if (*after == 0 || *after == ',') return 1;
        }
        int is_weak = p[0] == 'W' && p[1] == '/';
        const char *tag = is_weak ? p + 2 : p;
        const char *end = nullptr;
        if (*tag == '"') end = std::strchr(tag + 1, '"');
        if (!end) {
            // Not an entity tag: skip to the next element.
            while (*p && *p != ',') p++;
            continue;
        }
        size_t length = static_cast<size_t>(end + 1 - tag);
        if ((weak || !is_weak) && length == tag_length && std::strncmp(tag, etag, length) == 0) return 1;
        p = end + 1;
    }
}

conditional_result evaluate_conditional_request(const request_head_fields &head, const char *etag, time_t modified,
                                                time_t now) {
    long long date;
    // 1. If-Match, else 2. If-Unmodified-Since.
    if (head.if_match.count) {
        if (head.if_match.overflow || !entity_tag_list_matches(head.if_match.text, etag, 0)) return conditional_failed;
    } else if (request_head_date(head.if_unmodified_since, &date)) {
        if (static_cast<long long>(modified) > date) return conditional_failed;
    }
    // 3. If-None-Match, else 4. If-Modified-Since. A list too long to read is not a match: the full
    // answer is always safe.
    if (head.if_none_match.count) {
        if (!head.if_none_match.overflow && entity_tag_list_matches(head.if_none_match.text, etag, 1))
            return conditional_not_modified;
    } else if (request_head_date(head.if_modified_since, &date) && date <= static_cast<long long>(now)) {
        if (static_cast<long long>(modified) <= date && modified < now) return conditional_not_modified;
    }
    return conditional_proceed;
}
