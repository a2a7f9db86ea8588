// Content-Range values, read strictly.
#include "http/content_range.h"

#include <climits>
#include <cstring>

// Parses a Content-Range value from left to right with one moving pointer, and picks the validator
// text for resuming a download. Parsed numbers stay in locals until the whole value has been
// accepted, so a refused value leaves the three outputs at -1.
static int is_blank(char c) { return c == ' ' || c == '\t'; }

// One or more decimal digits at *p: 1 with *value, 0 without a digit or past LLONG_MAX.
static int read_number(const char **p, long long *value) {
    const char *s = *p;
    if (*s < '0' || *s > '9') return 0;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        int d = *s - '0';
        // Tests before multiplying, so v never overflows: with v at 922337203685477580, a digit 7
        // gives exactly LLONG_MAX and passes, while 8 is refused.
        if (v > (LLONG_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    *value = v;
    *p = s;
    return 1;
}

int http_parse_content_range(const char *value, long long *first, long long *last, long long *total) {
    *first = *last = *total = -1;
    const char *p = value;
    while (is_blank(*p)) p++;
    const char unit[] = "bytes ";
    // A value that ends early fails here, because its terminating zero matches no unit character,
    // so p never runs past the end.
    for (const char *u = unit; *u; u++, p++) {
        char c = (*p >= 'A' && *p <= 'Z') ? (char)(*p - 'A' + 'a') : *p;
        if (c != *u) return content_range_invalid;
    }
    long long a = -1, b = -1, n = -1;
    int unsatisfied = *p == '*';
    if (unsatisfied) {
        p++;
    } else if (!read_number(&p, &a) || *p++ != '-' || !read_number(&p, &b) || b < a) {
        return content_range_invalid;
    }
    if (*p++ != '/') return content_range_invalid;
    if (*p == '*' && !unsatisfied) {
        p++;
    } else if (!read_number(&p, &n) || (!unsatisfied && n <= b)) {
        return content_range_invalid;
    }
    while (is_blank(*p)) p++;
    if (*p) return content_range_invalid;
    *first = a;
    *last = b;
    *total = n;
    return unsatisfied ? content_range_unsatisfied : content_range_bytes;
}

// A strong entity tag: DQUOTE, visible ASCII other than DQUOTE, DQUOTE.
static int is_strong_tag(const char *tag) {
    size_t n = strlen(tag);
    // A weak tag such as W/"abc" fails on its first character, and the caller then tries the date.
    if (n < 2 || n > http_validator_max_tag || tag[0] != '"' || tag[n - 1] != '"') return 0;
    for (size_t i = 1; i + 1 < n; i++)
        if (tag[i] < 0x21 || tag[i] > 0x7e || tag[i] == '"') return 0;
    return 1;
}

static int is_printable(const char *text) {
    size_t n = strlen(text);
    if (n == 0 || n > http_validator_max_date) return 0;
    for (size_t i = 0; i < n; i++)
        if (text[i] < 0x20 || text[i] > 0x7e) return 0;
    return 1;
}

int http_response_validator(const char *entity_tag, const char *last_modified, Buffer *validator) {
    validator->clear();
    if (is_strong_tag(entity_tag))
        validator->append(entity_tag);
    else if (is_printable(last_modified))
        validator->append(last_modified);
    return validator->length > 0;
}
