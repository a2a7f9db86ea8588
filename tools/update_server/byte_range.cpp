// Range and If-Range field values, read strictly: anything unexpected means "send the whole file".
#include "byte_range.h"

#include "http_date.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

int is_blank(char c) { return c == ' ' || c == '\t'; }

// The value between blanks: start and length.
void trim(const char *value, const char **start, size_t *length) {
    while (is_blank(*value)) value++;
    size_t n = std::strlen(value);
    while (n > 0 && is_blank(value[n - 1])) n--;
    *start = value;
    *length = n;
}

// Where text goes on after prefix (given in lower case), matched with ASCII letters folded; or null.
const char *after_prefix(const char *text, const char *prefix) {
    for (; *prefix; text++, prefix++) {
        char c = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text - 'A' + 'a') : *text;
        if (c != *prefix) return nullptr;
    }
    return text;
}

// Copies the value between blanks into out (size bytes): 1, or 0 when it does not fit.
int copy_trimmed(char *out, int size, const char *value) {
    const char *start;
    size_t length;
    trim(value, &start, &length);
    if (length >= static_cast<size_t>(size)) return 0;
    std::memcpy(out, start, length);
    out[length] = 0;
    return 1;
}

// Reads one or more decimal digits at *p, saturating at LLONG_MAX. 1 with *value, 0 without a digit.
int read_number(const char **p, long long *value) {
    const char *s = *p;
    if (*s < '0' || *s > '9') return 0;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        int d = *s - '0';
        v = v > (LLONG_MAX - d) / 10 ? LLONG_MAX : v * 10 + d;
    }
    *value = v;
    *p = s;
    return 1;
}

// 1 when the digits from x to x_end name a smaller number than those from y to y_end.
int decimal_less(const char *x, const char *x_end, const char *y, const char *y_end) {
    while (x < x_end && *x == '0') x++;
    while (y < y_end && *y == '0') y++;
    if (x_end - x != y_end - y) return x_end - x < y_end - y;
    return std::memcmp(x, y, static_cast<size_t>(x_end - x)) < 0;
}

}  // namespace

byte_range_result parse_byte_range(const char *value, long long size, long long *first, long long *last) {
    const char *p = value;
    while (is_blank(*p)) p++;
    p = after_prefix(p, "bytes=");
    if (!p) return byte_range_ignored;
    while (is_blank(*p)) p++;
    long long a = -1, b = -1;
    const char *a_text = nullptr, *a_end = nullptr, *b_text = nullptr, *b_end = nullptr;
    int suffix = *p == '-';
    if (suffix) {
        p++;
        if (!read_number(&p, &b)) return byte_range_ignored;
    } else {
        a_text = p;
        if (!read_number(&p, &a) || *p != '-') return byte_range_ignored;
        a_end = p++;
        b_text = p;
        if (*p >= '0' && *p <= '9') read_number(&p, &b);
        b_end = p;
    }
    while (is_blank(*p)) p++;
    if (*p) return byte_range_ignored;  // a second range, or something that is not a range at all

    if (suffix) {
        if (b == 0) return byte_range_unsatisfiable;
        if (size == 0) return byte_range_ignored;
        *first = b >= size ? 0 : size - b;
        *last = size - 1;
        return byte_range_satisfiable;
    }
    if (b >= 0 && b < a) return byte_range_ignored;  // an invalid range makes the whole field void
    // Numbers past 64 bits both read as LLONG_MAX: compare them as written.
    if (a == LLONG_MAX && b == LLONG_MAX && decimal_less(b_text, b_end, a_text, a_end)) return byte_range_ignored;
    if (a >= size) return byte_range_unsatisfiable;
    *first = a;
    *last = (b < 0 || b >= size) ? size - 1 : b;
    return byte_range_satisfiable;
}

void format_entity_tag(long long size, long long modified_seconds, long modified_nanoseconds,
                       char out[entity_tag_size]) {
    std::snprintf(out, entity_tag_size, "\"%llx-%llx-%lx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(modified_seconds), static_cast<unsigned long>(modified_nanoseconds));
}

int if_range_allows(const char *value, const char *etag, time_t modified, time_t now) {
    const char *start;
    size_t length;
    trim(value, &start, &length);
    if (length > 0 && start[0] == '"') return length == std::strlen(etag) && std::strncmp(start, etag, length) == 0;
    char date[http_date_size];
    if (length != static_cast<size_t>(http_date_size - 1)) return 0;
    std::memcpy(date, start, length);
    date[length] = 0;
    time_t when;
    return parse_http_date(date, &when) && when == modified && modified < now;
}

void request_range_fields::reset() {
    range[0] = if_range[0] = 0;
    range_count = if_range_count = malformed = 0;
}

void request_range_fields::take_range(const char *line, const char *value) {
    if (range_count++ || std::strlen(line) > line_room || !copy_trimmed(range, value_size, value)) malformed = 1;
}

void request_range_fields::take_if_range(const char *line, const char *value) {
    if (if_range_count++ || std::strlen(line) > line_room || !copy_trimmed(if_range, value_size, value))
        malformed = 1;
}

const char *request_range_fields::range_to_serve(const char *etag, time_t modified, time_t now) const {
    if (range_count != 1 || malformed) return nullptr;
    if (if_range_count && !if_range_allows(if_range, etag, modified, now)) return nullptr;
    return range;
}
