// Fuzz target for the Content-Range of a 206 as the downloader reads it. The value is compared with a
// reference reader written here from the field's grammar (with numbers held in 128 bits, so that what
// does not fit in 64 is seen as such), and the examples of RFC 9110 are checked once at start. A value
// that is read writes back to a value that reads the same.
#include "http/content_range.h"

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
