// The integer score scale: saturating and log-domain addition, the
// weighting rule, the helpers for wrapping sums and signed shifts, and the
// correction table against the independent reference script.
#include "score_arithmetic.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using Kado::iadd;
using Kado::logadd;
using Kado::weighted;

// Equal scores have distance 0 and gain the table's 77; -100 and -700 are 600 apart and gain the
// last entry, 1, while at 601 the larger score is returned alone. A score of -32768 means absent
// and yields the other operand, but -32512 is added like any number. Weights are in 256ths with
// halves rounded up: -3 * 128 / 256 is -1.5 and gives -1.
TEST(ScoreArithmeticTest, AdditionsAndWeighting)
{
    struct Case {
        char const* what;
        int got;
        int want;
    } const cases[] = {
        {"iadd saturates high", iadd(30000, 10000), 32767},
        {"iadd saturates low", iadd(-30000, -10000), -32768},
        {"iadd log zero is ordinary", iadd(-32512, 0), -32512},
        {"iadd in range", iadd(-100, 40), -60},
        {"logadd doubles", logadd(-1000, -1000), -1000 + 77},
        {"logadd last entry", logadd(-100, -700), -99},
        {"logadd beyond the table", logadd(-100, -701), -100},
        {"logadd order does not matter", logadd(-701, -100), -100},
        {"logadd clamps", logadd(32767, 32667), 32767},
        {"logadd of two absent", logadd(-32768, -32768), -32768},
        {"logadd absent left", logadd(-32768, -5), -5},
        {"logadd absent right", logadd(123, -32768), 123},
        {"logadd log zero takes part", logadd(-32512, -32512), -32512 + 77},
        {"logadd widest distance", logadd(32767, -32767), 32767},
        {"weighted unit weight", weighted(-384, 256), -384},
        {"weighted -1.5 rounds up", weighted(-3, 128), -1},
        {"weighted 1.5 rounds up", weighted(3, 128), 2},
        {"weighted -2.5 rounds up", weighted(-5, 128), -2},
        {"weighted extremes", weighted(-32768, 32767), -4194176},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// wrap16 keeps the low 16 bits as a signed number, so 65537 gives 1 and 0x123458000 gives -32768.
// asr8 rounds towards minus infinity: -257 gives -2, where a division by 256 would give -1.
TEST(ScoreArithmeticTest, WrapAndShiftHelpers)
{
    EXPECT_EQ(Kado::wrap16(32767 + 1), -32768);
    EXPECT_EQ(Kado::wrap16(-32768 - 1), 32767);
    EXPECT_EQ(Kado::wrap16(65537), 1);
    EXPECT_EQ(Kado::wrap16(-1), -1);
    EXPECT_EQ(Kado::wrap16(int64_t(0x123458000)), -32768);
    EXPECT_EQ(Kado::asr8(255), 0);
    EXPECT_EQ(Kado::asr8(256), 1);
    EXPECT_EQ(Kado::asr8(-1), -1);
    EXPECT_EQ(Kado::asr8(-256), -1);
    EXPECT_EQ(Kado::asr8(-257), -2);
    EXPECT_EQ(Kado::asr8(INT64_MIN), INT64_MIN / 256);
}

TEST(ScoreArithmeticTest, CorrectionTableMatchesTheReference)
{
    // The table covers distances 0 to 600, so this count is also the first distance without a
    // correction.
    EXPECT_EQ(Kado::logadn, 601);
    struct Row {
        int d, value;
    } const rows[] = {{0, 77},   {1, 77},  {2, 76},  {21, 67}, {99, 38},
                      {258, 10}, {421, 2}, {478, 1}, {600, 1}};
    for (Row const& row : rows)
        EXPECT_EQ(Kado::logadp[row.d], row.value) << "d = " << row.d;

    std::string text;
    ASSERT_EQ(kado_test::run_python("tools/stack_score_tables.py", {"logadp"}, text), 0);
    std::istringstream in(text);
    std::vector<int> reference;
    for (int v; in >> v;)
        reference.push_back(v);
    // Reading stops at the first text that is no integer, so the size is checked before the loop
    // indexes the reference.
    ASSERT_EQ(reference.size(), 601u);
    for (int d = 0; d < 601; ++d) {
        EXPECT_EQ(Kado::logadp[d], reference[size_t(d)]) << "d = " << d;
        // Together with the next check this requires a table that never rises with distance and
        // never reaches zero.
        EXPECT_GE(Kado::logadp[d], 1);
        if (d > 0) {
            EXPECT_LE(Kado::logadp[d], Kado::logadp[d - 1]);
        }
    }
}

}  // namespace
