// FeMerger: frames of several inputs laid over each other.
#include "fe_merger_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "assembly_frames.h"

namespace {

using Kado::DataStatus;
using Kado::FeMerger;
using Kado::ParamSet;
using kado_test::AssemblySource;
using kado_test::labelled_frame;
using ::testing::HasSubstr;

// The rows below follow one rule: overlap1 counts positions from 1, so a nonzero value puts input
// 2 at overlap1 - 1, and 0 puts it at d1. The merged dimension is the larger of d1 and start2 +
// d2. With 13, 13 and overlap 11, input 2 starts at 10 and dim is max(13, 23) = 23.
struct MergeCase {
    int d1;
    int d2;
    int overlap1;
    int overlap2;
    int dim;
    int start2;  // where input 2 starts in the merged frame
};

class MergerTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergerTable, LaysTheSecondInputAtItsOverlap)
{
    MergeCase const& c = GetParam();
    AssemblySource first(c.d1);
    AssemblySource second(c.d2);
    first.script("a");
    second.script("b");
    FeMerger<float> merger(&first, &second, c.overlap1, c.overlap2);
    ASSERT_TRUE(merger.open_segment(ParamSet()));
    ASSERT_EQ(merger.get_dim(), c.dim);
    // Filled with -1 so that a position the merger leaves unwritten shows up. In the row {2, 2, 5}
    // positions 2 and 3 belong to neither input and must be set to 0 by the merger.
    std::vector<float> out(static_cast<size_t>(c.dim), -1.0f);
    DataStatus word(0);
    ASSERT_EQ(merger.read_frame(out.data(), true, &word), Kado::statusOkE);
    EXPECT_EQ(word.get_word(), 2u);
    std::vector<float> expected(static_cast<size_t>(c.dim), 0.0f);
    std::vector<float> const a = labelled_frame('a', c.d1);
    std::vector<float> const b = labelled_frame('b', c.d2);
    // The order of the two copies states the rule for shared positions: input 2 is laid down last
    // and wins. Swapped, the first row would expect input 1's values at 10 to 12.
    std::copy(a.begin(), a.end(), expected.begin());
    std::copy(b.begin(), b.end(), expected.begin() + c.start2);
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MergerTable,
                         ::testing::Values(
                             // Input 2 overwrites positions 10 to 12 of input 1.
                             MergeCase{13, 13, 11, 0, 23, 10},
                             // Defaults: plain concatenation.
                             MergeCase{13, 1, 0, 0, 14, 13}, MergeCase{13, 1, 14, 0, 14, 13},
                             // Input 2 inside input 1: the frame keeps input 1's span.
                             MergeCase{10, 3, 4, 0, 10, 3},
                             // Input 2 starts where input 1 starts and covers it all.
                             MergeCase{4, 6, 1, 0, 6, 0},
                             // An overlap beyond the end leaves a gap of zeros.
                             MergeCase{2, 2, 5, 0, 6, 4}));

TEST(FeMerger, NegativeOverlapIsRefused)
{
    AssemblySource first(13);
    AssemblySource second(13);
    first.script("a");
    second.script("b");
    FeMerger<float> merger(&first, &second, -1, 0);
    // The error is read before open_segment is called, so the constructor must already have
    // recorded it.
    EXPECT_EQ(merger.get_error_info().get_code(), 10);
    EXPECT_THAT(merger.get_error_info().get_message(),
                HasSubstr("FeMerger: overlap of input 0 must not be negative: -1"));
    EXPECT_FALSE(merger.open_segment(ParamSet()));
    EXPECT_EQ(merger.read_frame(nullptr, true, nullptr), Kado::statusErrE);
    // A merger that refused its settings answers the read by itself and leaves its inputs where
    // they were.
    EXPECT_EQ(first.reads(), 0);
}

TEST(FeMerger, DefaultOverlapOfAnInputWithoutDimensionYet)
{
    // The first input knows its dimension only when the segment opens; the
    // default still means "right after it".
    AssemblySource first(0);
    AssemblySource second(2);
    FeMerger<float> merger(&first, &second, 0, 0);
    // With d1 still 0 there is no position to work out, so the overlap stays at the default 0
    // until the segment opens.
    EXPECT_EQ(merger.get_overlap(0), 0);
    first.set_dim(3);
    first.script("a");
    second.script("b");
    ASSERT_TRUE(merger.open_segment(ParamSet()));
    EXPECT_EQ(merger.get_dim(), 5);
    // The default is resolved at opening to the position after input 1: 3 + 1 = 4, which gives a
    // dimension of 3 + 2 = 5.
    EXPECT_EQ(merger.get_overlap(0), 4);
    std::vector<float> out(5);
    ASSERT_EQ(merger.read_frame(out.data(), true, nullptr), Kado::statusOkE);
    EXPECT_EQ(kado_test::frame_labels(out.data(), 3, 3), "a");
    EXPECT_EQ(kado_test::frame_labels(out.data() + 3, 2, 2), "b");
}

TEST(FeMerger, WaitSilenceAndInputAnswers)
{
    AssemblySource first(2);
    AssemblySource second(2);
    first.script("sil a b");
    second.script("wait x y err");
    // Overlap 2 starts input 2 at index 1, so two inputs of 2 values merge into 3 and input 2
    // replaces input 1's last value.
    FeMerger<float> merger(&first, &second, 2, 0);
    ASSERT_TRUE(merger.open_segment(ParamSet()));
    EXPECT_EQ(merger.get_dim(), 3);
    DataStatus word(0);
    std::vector<float> out(3);
    EXPECT_EQ(merger.read_frame(out.data(), false, &word), Kado::statusWaitE);
    ASSERT_EQ(merger.read_frame(out.data(), false, &word), Kado::statusOkE);
    // Input 1 had delivered its frame when input 2 answered wait. The merger holds that frame and
    // asks only input 2 again; a second read of input 1 would pair its "a" with "x".
    EXPECT_EQ(first.reads(), 1);
    // Silence in one input makes the merged frame silence, although "x" from the other one is
    // data.
    EXPECT_TRUE(word == Kado::dataSilenceE);
    ASSERT_EQ(merger.read_frame(out.data(), false, &word), Kado::statusOkE);
    EXPECT_EQ(word.get_word(), 2u);
    std::vector<float> const a = labelled_frame('a', 2);
    std::vector<float> const y = labelled_frame('y', 2);
    EXPECT_EQ(out, (std::vector<float>{a[0], y[0], y[1]}));
    // An input's error comes back as it came, without a line of the merger.
    EXPECT_EQ(merger.read_frame(out.data(), false, &word), Kado::statusErrE);
    EXPECT_EQ(merger.get_error_info().get_code(), 0);
    // Only the two delivered frames count; neither the wait nor the error moves the index.
    EXPECT_EQ(merger.get_frame_index(), 2);
}

TEST(FeMerger, Failures)
{
    AssemblySource first(2);
    AssemblySource second(0);
    FeMerger<float> merger(&first, &second, 0, 0);
    EXPECT_FALSE(merger.open_segment(ParamSet()));
    // Inputs are numbered from 0 in the messages, so "the 1 input" is the second one, whose
    // dimension stays 0.
    EXPECT_THAT(merger.get_error_info().get_message(),
                HasSubstr("FeMerger: unable to obtain get_dim from the 1 input"));
    EXPECT_EQ(merger.read_frame(nullptr, true, nullptr), Kado::statusErrE);

    AssemblySource third(2);
    AssemblySource fourth(2);
    third.script("a");
    fourth.values({1, 2}, 1);
    FeMerger<float> invalid(&third, &fourth, 0, 0);
    ASSERT_TRUE(invalid.open_segment(ParamSet()));
    DataStatus word(0);
    // Opening does not look at the frames, so the invalid one surfaces here. Its status is judged
    // even though no output buffer is passed.
    EXPECT_EQ(invalid.read_frame(nullptr, true, &word), Kado::statusErrE);
    EXPECT_EQ(invalid.get_error_info().get_code(), 13);
    EXPECT_THAT(invalid.get_error_info().get_message(),
                HasSubstr("Invalid data from previous front end"));
}

}  // namespace
