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

}  // namespace
