// Reading the request head's raw bytes for the fields the update server acts on.
#include "request_head.h"

#include "http_date.h"

#include <cstring>
#include <ctime>

namespace {

int is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where line goes on after "name:" (name in lower case, matched with letters folded); or null.
const char *field_value(const char *line, const char *name) {
    for (; *name; line++, name++)
        if (lower(*line) != *name) return nullptr;
    if (*line != ':') return nullptr;
    line++;
    while (is_blank(*line)) line++;
    return line;
}

// The value without its trailing blanks, added to v (joined with ", " to earlier lines when list).
void add_value(request_head_value *v, const char *value, int overflow, int list) {
    size_t n = std::strlen(value);
    while (n > 0 && is_blank(value[n - 1])) n--;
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

}  // namespace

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
    line_length = line_overflow = previous_cr = 0;
    words = word_length = word_overflow = 0;
    range.reset();
}

int request_head_fields::take(unsigned char c) {
    range.take(c);
    if (c == 0) return request_head_bad_line;
    if (previous_cr && c != '\n') return request_head_bad_line;
    previous_cr = c == '\r';
    if (c == '\r') return request_head_go_on;
    if (c == '\n') {
        int expects_before = expect_count;
        int continue_before = expect_continue;
        end_line();
        if (expect_count > expects_before && !expect_continue && continue_before) return request_head_bad_expect;
        return request_head_go_on;
    }
    if (!request_line_done) {
        if (is_blank(static_cast<char>(c))) {
            end_word();
        } else if (word_length + 1 < static_cast<int>(sizeof word)) {
            word[word_length++] = static_cast<char>(c);
        } else {
            word_overflow = 1;
        }
    }
    if (line_length + 1 < static_cast<int>(sizeof line)) {
        line[line_length++] = static_cast<char>(c);
    } else {
        line_overflow = 1;
    }
    return request_head_go_on;
}

// A word of the request line has ended: the first is the method, the last (third) the version.
void request_head_fields::end_word() {
    if (!word_length && !word_overflow) return;
    word[word_length] = 0;
    words++;
    if (words == 1) {
        std::memcpy(method, word, word_length + 1);
        if (word_overflow) request_line_overflow = 1;
    } else if (words == 3) {
        std::memcpy(version, word, word_length + 1);
        if (word_overflow) request_line_overflow = 1;
    } else if (words > 3) {
        request_line_overflow = 1;  // more words than a request line has
    }
    word_length = word_overflow = 0;
}

void request_head_fields::end_line() {
    line[line_length] = 0;
    int overflow = line_overflow;
    line_length = line_overflow = 0;
    if (!line[0] && !overflow) return;  // an empty line: before the request line, or the head's end
    if (!request_line_done) {
        end_word();
        request_line_done = 1;
        return;
    }
    const char *value;
    if ((value = field_value(line, "host")) != nullptr) {
        host_count++;
    } else if ((value = field_value(line, "expect")) != nullptr) {
        expect_count++;
        // "100-continue" is the only expectation there is; its letters may be in any case.
        const char *want = "100-continue";
        size_t n = std::strlen(value);
        while (n > 0 && is_blank(value[n - 1])) n--;
        int same = !overflow && n == std::strlen(want);
        for (size_t i = 0; same && i < n; i++) same = lower(value[i]) == want[i];
        if (!same) expect_continue = 0;
    } else if ((value = field_value(line, "connection")) != nullptr) {
        // A comma-separated list of options, blanks around each.
        const char *p = value;
        while (*p) {
            while (*p == ',' || is_blank(*p)) p++;
            const char *start = p;
            while (*p && *p != ',' && !is_blank(*p)) p++;
            size_t n = static_cast<size_t>(p - start);
            char option[16];
            if (n == 0 || n >= sizeof option) continue;
            for (size_t i = 0; i < n; i++) option[i] = lower(start[i]);
            option[n] = 0;
            if (!std::strcmp(option, "keep-alive")) connection_keep_alive = 1;
            if (!std::strcmp(option, "close")) connection_close = 1;
        }
    } else if ((value = field_value(line, "if-match")) != nullptr) {
        add_value(&if_match, value, overflow, 1);
    } else if ((value = field_value(line, "if-none-match")) != nullptr) {
        add_value(&if_none_match, value, overflow, 1);
    } else if ((value = field_value(line, "if-modified-since")) != nullptr) {
        add_value(&if_modified_since, value, overflow, 0);
    } else if ((value = field_value(line, "if-unmodified-since")) != nullptr) {
        add_value(&if_unmodified_since, value, overflow, 0);
    } else if ((value = field_value(line, "referer")) != nullptr) {
        if (!referer.count) add_value(&referer, value, overflow, 0);
    } else if ((value = field_value(line, "user-agent")) != nullptr) {
        if (!user_agent.count) add_value(&user_agent, value, overflow, 0);
    }
}

int request_head_fields::version_kind(int *minor) const {
    if (request_line_overflow) return 0;
    // HTTP-version = "HTTP/" DIGIT "." DIGIT, the name in upper case (RFC 9112 section 2.3).
    const char *v = version;
    if (std::strncmp(v, "HTTP/", 5) != 0 || std::strlen(v) != 8 || v[6] != '.') return 0;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return 0;
    if (v[5] != '1') return 2;
    *minor = v[7] - '0';
    return 1;
}

int request_head_date(const request_head_value &value, long long *seconds) {
    if (value.count != 1 || value.overflow) return 0;
    time_t when;
    if (!parse_http_date(value.text, &when)) return 0;
    *seconds = static_cast<long long>(when);
    return 1;
}
