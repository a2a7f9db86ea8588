// The update server's readers of request head fields, run by its message processor.
#include "request_head.h"

#include "http_date.h"

#include <cstring>
#include <ctime>

namespace {

int is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

request_head_fields &fields_of(void *slots) { return *static_cast<request_head_fields *>(slots); }

// A field line longer than the server keeps: its value cannot be judged.
int line_too_long(const char *line) { return std::strlen(line) > request_head_fields::line_room; }

// The value added to v (joined with ", " to earlier lines when list); marked instead when it does not fit.
void add_value(request_head_value *v, const char *value, int overflow, int list) {
    size_t n = std::strlen(value);
    size_t used = std::strlen(v->text);
    size_t joint = (list && v->count > 0) ? 2 : 0;
    v->count++;
    if (overflow || used + joint + n >= static_cast<size_t>(request_head_value::size)) {
        v->overflow = 1;
        return;
    }
    if (joint) std::memcpy(v->text + used, ", ", 2);
    std::memcpy(v->text + used + joint, value, n);
    v->text[used + joint + n] = 0;
}

void clear_value(request_head_value *v) {
    v->text[0] = 0;
    v->count = 0;
    v->overflow = 0;
}

// Keeps a word of the request line in into (32 bytes): 1, or 0 when it was cut to fit.
int keep_word(char *into, const char *start, size_t n) {
    size_t keep = n < 31 ? n : 31;
    std::memcpy(into, start, keep);
    into[keep] = 0;
    return n == keep;
}

// The request line, word by word (the whole line: a long target does not hide its version). The
// first word is the method, the third the version; a fourth makes the line malformed.
void read_request_line(void *slots, const char *line) {
    request_head_fields &f = fields_of(slots);
    int words = 0;
    for (const char *p = line;;) {
        while (is_blank(*p)) p++;
        if (!*p) break;
        const char *start = p;
        while (*p && !is_blank(*p)) p++;
        size_t n = static_cast<size_t>(p - start);
        words++;
        if ((words == 1 && !keep_word(f.method, start, n)) || (words == 3 && !keep_word(f.version, start, n)) ||
            words > 3)
            f.request_line_overflow = 1;
    }
    f.request_line_done = 1;
}

xirr_http_head_reading read_host(void *slots, const char *, const char *, int) {
    fields_of(slots).host_count++;
    return xirr_http_head_go_on;
}

// "100-continue" is the only expectation there is; its letters may be in any case. Any other stops
// the processor at the end of its line.
xirr_http_head_reading read_expect(void *slots, const char *line, const char *value, int value_length) {
    request_head_fields &f = fields_of(slots);
    f.expect_count++;
    const char *want = "100-continue";
    int same = !line_too_long(line) && value_length == static_cast<int>(std::strlen(want));
    for (int i = 0; same && i < value_length; i++) same = lower(value[i]) == want[i];
    if (same) return xirr_http_head_go_on;
    f.expect_continue = 0;
    return xirr_http_head_stop;
}

// A comma-separated list of options, blanks around each; read within the first line_room characters
// of the line.
xirr_http_head_reading read_connection(void *slots, const char *line, const char *, int) {
    request_head_fields &f = fields_of(slots);
    char kept[request_head_fields::line_room + 1];
    size_t length = std::strlen(line);
    if (length > sizeof kept - 1) length = sizeof kept - 1;
    std::memcpy(kept, line, length);
    kept[length] = 0;
    const char *p = std::strchr(kept, ':');
    if (!p) return xirr_http_head_go_on;
    for (p++; *p;) {
        while (*p == ',' || is_blank(*p)) p++;
        const char *start = p;
        while (*p && *p != ',' && !is_blank(*p)) p++;
        size_t n = static_cast<size_t>(p - start);
        char option[16];
        if (n == 0 || n >= sizeof option) continue;
        for (size_t i = 0; i < n; i++) option[i] = lower(start[i]);
        option[n] = 0;
        if (!std::strcmp(option, "keep-alive")) f.connection_keep_alive = 1;
        if (!std::strcmp(option, "close")) f.connection_close = 1;
    }
    return xirr_http_head_go_on;
}

// The validator lists and dates: every line counts. Referer and User-Agent: the first line is kept.
#define REQUEST_HEAD_VALUE_READER(reader, slot, list, first_only)                                      \
    xirr_http_head_reading reader(void *slots, const char *line, const char *value, int) {          \
        request_head_value &v = fields_of(slots).slot;                                               \
        if (!(first_only) || !v.count) add_value(&v, value, line_too_long(line), list);              \
        return xirr_http_head_go_on;                                                                  \
    }
REQUEST_HEAD_VALUE_READER(read_if_match, if_match, 1, 0)
REQUEST_HEAD_VALUE_READER(read_if_none_match, if_none_match, 1, 0)
REQUEST_HEAD_VALUE_READER(read_if_modified_since, if_modified_since, 0, 0)
REQUEST_HEAD_VALUE_READER(read_if_unmodified_since, if_unmodified_since, 0, 0)
REQUEST_HEAD_VALUE_READER(read_referer, referer, 0, 1)
REQUEST_HEAD_VALUE_READER(read_user_agent, user_agent, 0, 1)
#undef REQUEST_HEAD_VALUE_READER

xirr_http_head_reading read_range(void *slots, const char *line, const char *value, int) {
    fields_of(slots).range.take_range(line, value);
    return xirr_http_head_go_on;
}

xirr_http_head_reading read_if_range(void *slots, const char *line, const char *value, int) {
    fields_of(slots).range.take_if_range(line, value);
    return xirr_http_head_go_on;
}

const xirr_http_field_reader request_field_readers[] = {
    {"Host", read_host},
    {"Expect", read_expect},
    {"Connection", read_connection},
    {"If-Match", read_if_match},
    {"If-None-Match", read_if_none_match},
    {"If-Modified-Since", read_if_modified_since},
    {"If-Unmodified-Since", read_if_unmodified_since},
    {"Referer", read_referer},
    {"User-Agent", read_user_agent},
    {"Range", read_range},
    {"If-Range", read_if_range},
    {nullptr, nullptr},
};

}  // namespace

const xirr_http_head_readers request_head_readers = {read_request_line, request_field_readers};

void request_head_read_with(xirr_http_data_processor_oline &processor, request_head_fields *fields) {
    processor.head_readers = &request_head_readers;
    processor.head_slots = fields;
}

void request_head_fields::reset() {
    method[0] = version[0] = 0;
    request_line_done = request_line_overflow = 0;
    host_count = expect_count = 0;
    expect_continue = 1;
    connection_keep_alive = connection_close = 0;
    clear_value(&if_match);
    clear_value(&if_none_match);
    clear_value(&if_modified_since);
    clear_value(&if_unmodified_since);
    clear_value(&referer);
    clear_value(&user_agent);
    previous_cr = 0;
    range.reset();
}

request_head_verdict request_head_fields::check_byte(unsigned char c) {
    if (c == 0) return request_head_bad_line;
    if (previous_cr && c != '\n') return request_head_bad_line;
    previous_cr = c == '\r';
    return request_head_go_on;
}

request_head_verdict request_head_fields::reading_verdict() const {
    return expect_continue ? request_head_go_on : request_head_bad_expect;
}

request_version_kind request_head_fields::version_kind(int *minor) const {
    if (request_line_overflow) return request_version_malformed;
    // HTTP-version = "HTTP/" DIGIT "." DIGIT, the name in upper case (RFC 9112 section 2.3).
    const char *v = version;
    if (std::strncmp(v, "HTTP/", 5) != 0 || std::strlen(v) != 8 || v[6] != '.') return request_version_malformed;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return request_version_malformed;
    if (v[5] != '1') return request_version_unserved;
    *minor = v[7] - '0';
    return request_version_1;
}

int request_head_date(const request_head_value &value, long long *seconds) {
    if (value.count != 1 || value.overflow) return 0;
    time_t when;
    if (!parse_http_date(value.text, &when)) return 0;
    *seconds = static_cast<long long>(when);
    return 1;
}
