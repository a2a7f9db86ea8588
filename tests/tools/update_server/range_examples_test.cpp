// The update server's Range reader against the examples of RFC 9110 (tests/support/range_examples.h,
// which the fuzz targets check at start as well).
#include "byte_range.h"

#include "range_examples.h"

#include <gtest/gtest.h>

namespace {

TEST(RangeExamples, TheServerReadsEveryExampleAsHttpMeansIt) {
    for (const auto &e : range_examples::ranges) {
        long long first = -1, last = -1;
        EXPECT_EQ(e.result, parse_byte_range(e.value, e.size, &first, &last)) << e.value;
        if (e.result != byte_range_satisfiable) continue;
        EXPECT_EQ(e.first, first) << e.value;
        EXPECT_EQ(e.last, last) << e.value;
    }
}

// A last position before the first makes the field void however large both are; numbers past 64 bits
// are compared as written, not as the same largest number.
TEST(RangeExamples, NumbersPast64BitsAreComparedAsWritten) {
    const long long most = 9223372036854775807LL;
    struct Case {
        const char *value;
        int result;
    } cases[] = {
        {"bytes=99999999999999999999-19999999999999999999", byte_range_ignored},
        {"bytes=99999999999999999999-099999999999999999998", byte_range_ignored},
        {"bytes=19999999999999999999-99999999999999999999", byte_range_unsatisfiable},
        {"bytes=99999999999999999999-99999999999999999999", byte_range_unsatisfiable},
        {"bytes=99999999999999999999-", byte_range_unsatisfiable},
        {"bytes=0009-5", byte_range_ignored},
    };
    for (const Case &c : cases) {
        long long first = -1, last = -1;
        EXPECT_EQ(c.result, parse_byte_range(c.value, most, &first, &last)) << c.value;
    }
}

}  // namespace
