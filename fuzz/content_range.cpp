// Fuzz target for the Content-Range of a 206 as the downloader reads it. The value is compared with a
// reference reader written here from the field's grammar (with numbers held in 128 bits, so that what
// does not fit in 64 is seen as such), and the examples of RFC 9110 are checked once at start. A value
// that is read writes back to a value that reads the same.
//
// The same input, cut at its first line feed, is also an ETag and a Last-Modified value: the validator
// a download keeps from them is a whole strong tag or a whole printable date, as a reference reads
// them, and the resume record keeps it through a write and a read.
#include "http/content_range.h"
#include "update/resume_record.h"

#include "range_examples.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Digits to a number; past 2^100 it stays there, which is past any 64-bit value all the same.
bool digits(const std::string &s, __int128 *value) {
    const __int128 huge = (__int128)1 << 100;
    if (s.empty()) return false;
    __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (v < huge) v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

int reference(std::string v, long long *first, long long *last, long long *total) {
    *first = *last = *total = -1;
    size_t a = v.find_first_not_of(" \t");
    if (a == std::string::npos) return 0;
    size_t b = v.find_last_not_of(" \t");
    v = v.substr(a, b - a + 1);
    if (v.size() < 6) return 0;
    std::string unit = v.substr(0, 6);
    for (char &c : unit) c = (char)tolower((unsigned char)c);
    if (unit != "bytes ") return 0;
    std::string rest = v.substr(6);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return 0;
    std::string range = rest.substr(0, slash), length = rest.substr(slash + 1);
    __int128 n = -1, f, l;
    if (length != "*" && !digits(length, &n)) return 0;
    if (range == "*") {
        if (length == "*" || n > LLONG_MAX) return 0;
        *total = (long long)n;
        return 2;
    }
    size_t dash = range.find('-');
    if (dash == std::string::npos || !digits(range.substr(0, dash), &f) || !digits(range.substr(dash + 1), &l)) return 0;
    if (f > LLONG_MAX || l > LLONG_MAX || n > LLONG_MAX || l < f || (length != "*" && n <= l)) return 0;
    *first = (long long)f;
    *last = (long long)l;
    *total = (long long)n;
    return 1;
}

bool strong_tag(const std::string &t) {
    if (t.size() < 2 || t.size() > 126 || t.front() != '"' || t.back() != '"') return false;
    for (size_t i = 1; i + 1 < t.size(); i++)
        if ((unsigned char)t[i] < 0x21 || (unsigned char)t[i] > 0x7e || t[i] == '"') return false;
    return true;
}

bool printable_date(const std::string &d) {
    if (d.empty() || d.size() > 62) return false;
    for (unsigned char c : d)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

void check_validator(const std::string &input) {
    size_t cut = input.find('\n');
    std::string tag = input.substr(0, cut).c_str();
    std::string date = cut == std::string::npos ? "" : std::string(input.substr(cut + 1).c_str());
    Buffer validator;
    int kept = http_response_validator(tag.c_str(), date.c_str(), &validator);
    std::string want = strong_tag(tag) ? tag : printable_date(date) ? date : "";
    if (kept != !want.empty() || want != validator.text) abort();
    if (!kept) return;
    const char *hash = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";
    Buffer record, back;
    resume_record_text(hash, "/f", validator.text, &record);
    if (!resume_record_read(record.text, (size_t)record.length, hash, "/f", &back) || want != back.text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (const auto &e : range_examples::content_ranges) {
        long long f, l, t;
        if (http_parse_content_range(e.value, &f, &l, &t) != e.result) abort();
        if (e.result && (f != e.first || l != e.last || t != e.total)) abort();
        if (reference(e.value, &f, &l, &t) != e.result) abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;
    check_validator(std::string((const char *)data, size));
    std::string value = std::string((const char *)data, size).c_str();
    long long f, l, t, rf, rl, rt;
    int r = http_parse_content_range(value.c_str(), &f, &l, &t);
    if (r != reference(value, &rf, &rl, &rt)) abort();
    if (!r) return 0;
    if (f != rf || l != rl || t != rt) abort();
    std::string again = "bytes " + (r == 2 ? std::string("*") : std::to_string(f) + "-" + std::to_string(l)) + "/" +
                        (t < 0 ? std::string("*") : std::to_string(t));
    long long f2, l2, t2;
    if (http_parse_content_range(again.c_str(), &f2, &l2, &t2) != r || f2 != f || l2 != l || t2 != t) abort();
    return 0;
}
