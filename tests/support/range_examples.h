// The Range and Content-Range examples of RFC 9110 (sections 14.1.2, 14.4 and 15.3.7) with what they
// mean, as a reference for the parsers of both fields: a value and the range it names. The update
// server serves a single range only, so the multiple-range examples name none (the whole file).
#ifndef VELDRITH_TESTS_RANGE_EXAMPLES_H
#define VELDRITH_TESTS_RANGE_EXAMPLES_H

namespace range_examples {

// A Range value against a representation of size bytes; result as in tools/update_server/byte_range.h
// (0 whole file, 1 first..last, 2 unsatisfiable).
struct range_example {
    const char *value;
    long long size;
    int result;
    long long first, last;
};

const range_example ranges[] = {
    {"bytes=0-499", 10000, 1, 0, 499},         // the first 500 bytes
    {"bytes=500-999", 10000, 1, 500, 999},     // the second 500 bytes
    {"bytes=-500", 10000, 1, 9500, 9999},      // the final 500 bytes
    {"bytes=9500-", 10000, 1, 9500, 9999},     // the same, from an offset
    {"bytes=0-0,-1", 10000, 0, -1, -1},        // the first and last bytes: two ranges
    {"bytes=500-600,601-999", 10000, 0, -1, -1},
    {"bytes=500-700,601-999", 10000, 0, -1, -1},
    {"bytes= 0-999, 4500-5499, -1000", 10000, 0, -1, -1},
    {"bytes=0-1233", 1234, 1, 0, 1233},        // a last position past the end is cut to it
    {"bytes=0-99999", 1234, 1, 0, 1233},
    {"bytes=1234-", 1234, 2, -1, -1},          // a first position at or past the end
    {"bytes=-2000", 1234, 1, 0, 1233},         // a suffix longer than the representation
    {"bytes=-0", 1234, 2, -1, -1},
    {"bytes=500-499", 1234, 0, -1, -1},        // last before first: not a valid range
    {"items=0-9", 1234, 0, -1, -1},            // another unit
};

// A Content-Range value; result as in src/http/content_range.h (0 invalid, 1 a range of total bytes,
// -1 when the total is "*"; 2 unsatisfied, of total bytes).
struct content_range_example {
    const char *value;
    int result;
    long long first, last, total;
};

const content_range_example content_ranges[] = {
    {"bytes 42-1233/1234", 1, 42, 1233, 1234},
    {"bytes 42-1233/*", 1, 42, 1233, -1},
    {"bytes */1234", 2, -1, -1, 1234},
    {"bytes 21010-47021/47022", 1, 21010, 47021, 47022},
    {"bytes 500-499/1234", 0, -1, -1, -1},     // last before first
    {"bytes 0-1234/1234", 0, -1, -1, -1},      // the complete length not past the last position
    {"bytes 0-1233/1233", 0, -1, -1, -1},
    {"bytes */*", 0, -1, -1, -1},
};

}  // namespace range_examples

#endif
