// Math_Lookup: the table log-add.
#include <gtest/gtest.h>

#include <cmath>

#include "math_lookup.h"

namespace {

TEST(MathLookup, LogAddCases)
{
    Kado::Math_Lookup lookup;
    lookup.init();
    double const t0 = std::log(2.0);
    double const t1 = std::log(1.0 + std::exp(-1.0 / 256));
    EXPECT_DOUBLE_EQ(lookup.table(0), t0);
    EXPECT_DOUBLE_EQ(lookup.table(1), t1);
    struct Case {
        double a, b, expected;
    };
    Case const cases[] = {
        {0, 0, t0},                 // equal values: ln 2
        {0, -10, 0},                // 8 or more apart: the larger alone
        {-3, -3.003, -3 + t1},      // base a
        {-3.003, -3, -3.003 + t1},  // d = -0.003 lies above -1/256: base a
        {-3.005, -3, -3 + t1},      // d below -1/256: base b
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        EXPECT_DOUBLE_EQ(lookup.logadd(c.a, c.b), c.expected);
    }
    // The last entry of the table serves a difference just below 8.
    EXPECT_DOUBLE_EQ(lookup.logadd(0, -7.99), lookup.table(2045));
    EXPECT_DOUBLE_EQ(lookup.logadd(0, -7.99609375), 0.0);
}

TEST(MathLookup, NotANumberReadsNoTableEntry)
{
    Kado::Math_Lookup lookup;
    lookup.init();
    EXPECT_TRUE(std::isnan(lookup.logadd(std::nan(""), 0.0)));
    EXPECT_EQ(lookup.logadd(-HUGE_VAL, -1.0), -1.0);
}

}  // namespace
