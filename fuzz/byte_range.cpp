// Fuzz target for the update server's Range and If-Range handling. Byte 0 picks the part:
//   - a Range value against a file size (the next byte picks it), compared with a reference reader
//     written here from the field's grammar, numbers held in 128 bits; RFC 9110's examples are
//     checked once at start;
//   - request head lines read by the update server's processor and readers: a range is served only when the head
//     has exactly one Range line, whose value it is, with no folded line after it and at most one
//     If-Range, and a plain single Range line with nothing else is always served;
//   - an If-Range value: it allows the range only for the file's exact strong tag or its exact date.
#include "byte_range.h"
#include "request_head.h"
#include "http_date.h"

#include "range_examples.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const __int128 huge = (__int128)1 << 100;

// Digits to a number; past 2^100 it stays there, which is past any file size all the same.
bool number(const std::string &s, __int128 *value) {
    if (s.empty()) return false;
    __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (v < huge) v = v * 10 + (c - '0');
    }
    *value = v > huge ? huge : v;
    return true;
}

// The numbers written x and y, compared whatever their size.
bool less_as_written(std::string x, std::string y) {
    x.erase(0, x.find_first_not_of('0') == std::string::npos ? x.size() : x.find_first_not_of('0'));
    y.erase(0, y.find_first_not_of('0') == std::string::npos ? y.size() : y.find_first_not_of('0'));
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string lower(std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

int reference_range(const std::string &value, long long size, long long *first, long long *last) {
    std::string v = trim(value);
    if (v.size() < 6 || lower(v.substr(0, 6)) != "bytes=") return byte_range_ignored;
    std::string wanted = trim(v.substr(6));
    size_t dash = wanted.find('-');
    if (dash == std::string::npos) return byte_range_ignored;
    __int128 a, b;
    if (dash == 0) {
        if (!number(wanted.substr(1), &b)) return byte_range_ignored;
        if (b == 0) return byte_range_unsatisfiable;
        if (size == 0) return byte_range_ignored;
        *first = b >= size ? 0 : (long long)(size - b);
        *last = size - 1;
        return byte_range_satisfiable;
    }
    if (!number(wanted.substr(0, dash), &a)) return byte_range_ignored;
    std::string tail = wanted.substr(dash + 1);
    bool open = tail.empty();
    if (!open && !number(tail, &b)) return byte_range_ignored;
    if (!open && less_as_written(tail, wanted.substr(0, dash))) return byte_range_ignored;
    if (a >= size) return byte_range_unsatisfiable;
    *first = (long long)a;
    *last = (open || b >= size) ? size - 1 : (long long)b;
    return byte_range_satisfiable;
}

const long long sizes[] = {0, 1, 2, 500, 1234, 10000, 1LL << 32, LLONG_MAX - 1, LLONG_MAX};

void check_range(const std::string &value, long long size) {
    long long f = -7, l = -7, rf = -7, rl = -7;
    int r = parse_byte_range(value.c_str(), size, &f, &l);
    if (r != reference_range(value, size, &rf, &rl)) abort();
    if (r == byte_range_satisfiable && (f != rf || l != rl || f < 0 || f > l || l >= size)) abort();
}

struct Line {
    std::string text;
};

// The range the update server serves for a request with these field lines: its processor reads the
// head with the server's readers (request_head.h); a head refused on the way serves none.
const char *served_range(request_head_fields &fields, const std::vector<std::string> &lines) {
    std::string request = "GET / HTTP/1.1\r\n";
    for (const std::string &l : lines) request += l + "\r\n";
    request += "\r\n";
    xirr_http_data_processor_oline processor;
    request_head_read_with(processor, &fields);
    processor.message_received_callback = [](xirr_http_data_processor_oline *, void *) -> xirr_http_result {
        return xirr_http_result::OK;
    };
    processor.content_body_received_callback = [](xirr_http_data_processor_oline *, void *) -> xirr_http_result {
        return xirr_http_result::OK;
    };
    for (unsigned char c : request)
        if (fields.check_byte(c) != request_head_go_on ||
            processor.process_rx_data_block(&c, 1) != xirr_http_result::OK)
            return nullptr;
    if (processor.failed() || processor.discarding()) return nullptr;
    return fields.range.range_to_serve("\"5-6581f2a0-0\"", 1000, 2000);
}

void check_head(const std::string &head) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : head + "\n") {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    request_head_fields fields;
    const char *served = served_range(fields, lines);
    int ranges = 0, if_ranges = 0, range_at = -1;
    bool folded_after = false, other_lines = false;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string l = lower(lines[i].c_str());  // the value stops at a NUL as a C text does
        bool folded = lines[i][0] == ' ' || lines[i][0] == '\t';
        bool is_range = l.compare(0, 6, "range:") == 0, is_if_range = l.compare(0, 9, "if-range:") == 0;
        if (is_range) {
            ranges++;
            range_at = (int)i;
        }
        if (is_if_range) if_ranges++;
        if ((is_range || is_if_range) && i + 1 < lines.size() &&
            (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t'))
            folded_after = true;
        if (!is_range && !folded) other_lines = true;
        if (folded) other_lines = true;
    }
    if (served) {
        if (ranges != 1 || folded_after || if_ranges > 1) abort();
        if (std::string(served) != trim(std::string(lines[range_at].c_str()).substr(6))) abort();
        if (strlen(served) >= request_range_fields::value_size) abort();
    } else if (ranges == 1 && !other_lines && lines.size() == 1 && lines[0].size() < 100 &&
               strlen(lines[0].c_str()) == lines[0].size()) {
        abort();  // one plain Range line is always served
    }
}

void check_if_range(const std::string &value, time_t modified, time_t now) {
    char etag[entity_tag_size];
    format_entity_tag(5, (long long)modified, 0, etag);
    int allows = if_range_allows(value.c_str(), etag, modified, now);
    std::string v = trim(value.c_str());
    char date[http_date_size];
    bool date_ok = format_http_date(modified, date) && v == date && modified < now;
    if (allows != (v == etag || date_ok)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (const auto &e : range_examples::ranges) {
        long long f = -1, l = -1;
        if (parse_byte_range(e.value, e.size, &f, &l) != e.result) abort();
        if (e.result == byte_range_satisfiable && (f != e.first || l != e.last)) abort();
        long long rf = -1, rl = -1;
        if (reference_range(e.value, e.size, &rf, &rl) != e.result) abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    std::string text((const char *)data + 2, size - 2);
    switch (data[0] % 3) {
    case 0:
        check_range(text.c_str(), sizes[data[1] % (sizeof sizes / sizeof sizes[0])]);
        break;
    case 1:
        check_head(text);
        break;
    default:
        check_if_range(text, (time_t)1700000000 + data[1], data[1] & 1 ? (time_t)1700000000 + data[1] : 1800000000);
        break;
    }
    return 0;
}
