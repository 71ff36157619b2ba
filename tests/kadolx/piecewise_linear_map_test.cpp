/*
 * Feeds the piecewise linear map pairs of "+"-separated lists and checks what it computes, what it
 * refuses and what a refused map still holds. Lists packs the two texts into a ParamSet,
 * set_mapping parses them, and compute or Positions then reads the result. Each test builds its
 * own maps, so the order of the tests does not matter. A false return from set_mapping does not
 * mean that the old map survived: depending on the failure, the map keeps its old breakpoints or
 * the new ones read so far.
 */
#include "piecewise_linear_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Kado::ParamSet;
using Kado::PiecewiseLinearMap;

ParamSet Lists(std::string const& input, std::string const& output)
{
    ParamSet params;
    params.insert("input", input);
    params.insert("output", output);
    return params;
}

std::vector<float> Positions(PiecewiseLinearMap const& map)
{
    return std::vector<float>(map.inputs().begin(), map.inputs().end());
}

TEST(PiecewiseLinearMapTest, MapsThroughTheBreakpoints)
{
    struct Case {
        const char* input;
        const char* output;
        float x;
        float want;
    };
    // Inside a segment the value is interpolated: 75 lies halfway between 50 and 100, and halfway
    // between 80 and 100 is 90. Outside the breakpoints the end value holds, so 250 gives 100.
    // Values may fall while positions rise, spaces and empty pieces between plus signs are
    // skipped, and "1e1" is read as one number.
    const Case cases[] = {
        {"0+100", "0+100", -5.0f, 0.0f},        {"0+100", "0+100", 42.5f, 42.5f},
        {"0+100", "0+100", 250.0f, 100.0f},     {"0+100", "0+100", 100.0f, 100.0f},
        {"0+50+100", "0+80+100", 25.0f, 40.0f}, {"0+50+100", "0+80+100", 75.0f, 90.0f},
        {"0+50+100", "0+80+100", 50.0f, 80.0f}, {"0+100", "100+0", 30.0f, 70.0f},
        {" 0 + 100 ", "0+ 50", 50.0f, 25.0f},   {"0++100", "0+100+", 25.0f, 25.0f},
        {"-1e1+1e1", "2+4", 0.0f, 3.0f},
    };
    for (Case const& c : cases) {
        PiecewiseLinearMap map;
        EXPECT_TRUE(map.set_mapping(Lists(c.input, c.output))) << c.input << " / " << c.output;
        EXPECT_FLOAT_EQ(map.compute(c.x), c.want) << c.input << " / " << c.output << " at " << c.x;
    }
}

TEST(PiecewiseLinearMapTest, RefusedListsAndWhatStays)
{
    struct Case {
        const char* input;
        const char* output;
        std::vector<float> kept;  // positions after the refusal
    };
    // Every case starts from the valid map 10+20.
    const Case cases[] = {
        {"0+100", "0+50+100", {10, 20}},  // counts differ: the old map stays
        {"0+x", "0+100", {0}},            // the pair before the bad number stays
        {"0+100", "0+1z", {0}},
        {"100+0", "0+100", {100, 0}},  // both parse, positions not increasing
        {"5+5", "1+2", {5, 5}},
        {"5", "7", {5}},  // one breakpoint
        {"", "", {}},
        // Numbers that are no finite float: a map through them gives
        // confidences that are no numbers.
        {"0+100", "0+1e39", {0}},
        {"0+inf", "0+100", {0}},
        {"-inf+0", "0+100", {}},
        {"0+100", "nan+100", {}},
    };
    for (Case const& c : cases) {
        PiecewiseLinearMap map;
        ASSERT_TRUE(map.set_mapping(Lists("10+20", "1+2")));
        EXPECT_FALSE(map.set_mapping(Lists(c.input, c.output))) << c.input << " / " << c.output;
        EXPECT_EQ(Positions(map), c.kept) << c.input << " / " << c.output;
        // Positions and values are stored in step, so even a list broken off midway leaves no
        // position without its value.
        EXPECT_EQ(map.inputs().size(), map.outputs().size());
    }
}

TEST(PiecewiseLinearMapTest, MissingOrOddMapsStayInsideTheirBreakpoints)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    PiecewiseLinearMap empty;
    EXPECT_FLOAT_EQ(empty.compute(17.0f), 17.0f);
    EXPECT_TRUE(std::isnan(empty.compute(nan)));

    PiecewiseLinearMap map;
    ASSERT_TRUE(map.set_mapping(Lists("0+100", "0+100")));
    EXPECT_TRUE(std::isnan(map.compute(nan)));

    // A refused map is still safe to apply (the sanitizer build reads it).
    PiecewiseLinearMap refused;
    EXPECT_FALSE(refused.set_mapping(Lists("0+100+nan", "1+2+3")));
    for (float x : {-1.0f, 0.0f, 50.0f, 100.0f, 200.0f})
        (void)refused.compute(x);
    EXPECT_FALSE(refused.set_mapping(Lists("5", "7")));
    // A single breakpoint has no segment to interpolate in, so its value 7 comes back on either
    // side of position 5.
    EXPECT_FLOAT_EQ(refused.compute(0.0f), 7.0f);
    EXPECT_FLOAT_EQ(refused.compute(9.0f), 7.0f);
}

// One list on its own, as the search checks a client's value before it is
// stored.
TEST(PiecewiseLinearMapTest, ListsCheckedOnTheirOwn)
{
    struct Case {
        const char* text;
        bool positions;
        bool usable;
    };
    // "100+0" passes as values and fails as positions, since only positions must rise strictly. A
    // lone number fails either way. The last pair is accepted although its span, 6.8e38, is beyond
    // the largest float.
    const Case cases[] = {
        {"0+100", true, true},    {"0+50+100", true, true},
        {" -5 + 5 ", true, true}, {"100+0", false, true},
        {"7+7", false, true},     {"100+0", true, false},
        {"7+7", true, false},     {"50", true, false},
        {"50", false, false},     {"", false, false},
        {"0+x", false, false},    {"0+1e39", false, false},
        {"-inf+0", true, false},  {"0+nan", false, false},
        {"0++100", true, true},   {"-3.4e38+3.4e38", true, true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(PiecewiseLinearMap::check_list(c.text, c.positions), c.usable)
            << "\"" << c.text << "\" as " << (c.positions ? "positions" : "values");
}

}  // namespace
