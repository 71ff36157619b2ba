// The leaf log-probability view over stored lists: listed leaves take their
// own score, the others the worst finite score before the end of the list;
// frames not stored wait, and nothing the caller asks stops the process.
#include "obsmodel_logprob_itf_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frame_buffer_kado.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"

namespace {

class ObsModelLogProbItfTest : public ::testing::Test {
protected:
    ObsModelLogProbItfTest()
        : ranks(Params()), scores(Params()), view(Kado::ParamSet(), ranks, scores, 10, 3)
    {}
    static Kado::ParamSet Params()
    {
        // The buffers' loggers need the master logger.
        kado_test::ensure_master_logger();
        Kado::ParamSet p;
        p.insert("dimension", 3);
        // Silence frames stay stored.
        p.insert("compression_lag", -1);
        return p;
    }
    void Store(std::vector<short> ids, std::vector<float> values, uint32_t status = Kado::dataOkE)
    {
        ASSERT_TRUE(ranks.push_frame(ids.data(), 3, Kado::DataStatus(status), false));
        ASSERT_TRUE(scores.push_frame(values.data(), 3, Kado::DataStatus(Kado::dataOkE), false));
    }

    Kado::FrameBuffer<short> ranks;
    Kado::FrameBuffer<float> scores;
    Kado::ObsModelLogProbItf view;
};

TEST_F(ObsModelLogProbItfTest, ListedLeavesAndTheWorstScore)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        char const* what;
        std::vector<short> ids;
        std::vector<float> values;
        std::vector<std::pair<int, float>> answers;
    } const cases[] = {
        {"three leaves",
         {7, 2, 9},
         {-10.0f, -12.5f, -20.0f},
         {{2, -12.5f}, {4, -20.0f}, {7, -10.0f}}},
        {"last leaf repeated",
         {5, 3, 3},
         {-8.0f, -9.0f, -9.0f},
         {{3, -9.0f}, {1, -9.0f}, {5, -8.0f}}},
        {"no active leaf", {0, 0, 0}, {-400.0f, -400.0f, -400.0f}, {{0, -400.0f}, {6, -400.0f}}},
        {"end marks", {4, -1, -1}, {-3.0f, -400.0f, -400.0f}, {{4, -3.0f}, {1, -3.0f}}},
        // A score that is not finite ends the list; the leaf it belongs to
        // still gets it.
        {"not a number", {1, 2, 3}, {-1.0f, nan, -5.0f}, {{3, -1.0f}, {0, -1.0f}}},
    };
    for (Case const& c : cases)
        Store(c.ids, c.values);
    ASSERT_TRUE(view.open_segment(Kado::ParamSet()));
    for (Case const& c : cases) {
        Kado::DataStatus status;
        ASSERT_EQ(view.prep_frame(true, &status), Kado::statusOkE) << c.what;
        EXPECT_EQ(status.get_word(), uint32_t(Kado::dataOkE));
        for (auto const& answer : c.answers)
            EXPECT_EQ(view.get_log_prob(answer.first), answer.second)
                << c.what << ", id " << answer.first;
        EXPECT_EQ(view.get_log_prob(10), -1.0e10f) << c.what;
        EXPECT_EQ(view.get_log_prob(-1), -1.0e10f) << c.what;
        EXPECT_TRUE(view.advance_frame());
    }
    view.set_frame_index(4);
    EXPECT_TRUE(std::isnan(view.get_log_prob(2)));
}

// Frames not labelled yet: 0, the status untouched, also after the last
// frame of the segment; their scores are the no-score value.
TEST_F(ObsModelLogProbItfTest, UnlabelledFramesWait)
{
    Store({7, 2, 9}, {-10.0f, -12.5f, -20.0f});
    Kado::DataStatus status(0x77u);
    view.set_frame_index(1);
    EXPECT_EQ(view.prep_frame(false, &status), Kado::statusWaitE);
    EXPECT_EQ(status.get_word(), 0x77u);
    EXPECT_EQ(view.get_log_prob(7), -1.0e10f);
    ranks.set_end_of_data();
    scores.set_end_of_data();
    EXPECT_EQ(view.prep_frame(true, &status), Kado::statusWaitE);
    EXPECT_EQ(status.get_word(), 0x77u);
    EXPECT_EQ(view.get_frame_index(), 1);
}

// A frame without the ok bit answers from its stored list; a negative frame
// index is an error.
TEST_F(ObsModelLogProbItfTest, SilenceAndNegativeFrames)
{
    Store({7, 2, 9}, {-10.0f, -12.5f, -20.0f}, Kado::dataSilenceE);
    Kado::DataStatus status;
    ASSERT_EQ(view.prep_frame(false, &status), Kado::statusOkE);
    EXPECT_EQ(status.get_word(), uint32_t(Kado::dataSilenceE));
    EXPECT_EQ(view.get_log_prob(2), -12.5f);
    view.set_frame_index(-3);
    EXPECT_EQ(view.prep_frame(false, &status), Kado::statusErrE);
    EXPECT_NE(view.get_error_info().get_code(), 0);
    EXPECT_EQ(view.get_log_prob(2), -1.0e10f);
}

// A new segment of the buffers: the view starts again at frame 0 and reads
// the new lists.
TEST_F(ObsModelLogProbItfTest, NewSegment)
{
    Store({7, 2, 9}, {-10.0f, -12.5f, -20.0f});
    ASSERT_EQ(view.prep_frame(false, nullptr), Kado::statusOkE);
    EXPECT_EQ(view.get_log_prob(9), -20.0f);
    view.advance_frame();
    ranks.open_segment(Kado::ParamSet());
    scores.open_segment(Kado::ParamSet());
    ASSERT_TRUE(view.open_segment(Kado::ParamSet()));
    EXPECT_EQ(view.get_frame_index(), 0);
    EXPECT_EQ(view.prep_frame(false, nullptr), Kado::statusWaitE);
    Store({9, 1, 1}, {-1.0f, -2.0f, -2.0f});
    ASSERT_EQ(view.prep_frame(false, nullptr), Kado::statusOkE);
    EXPECT_EQ(view.get_log_prob(9), -1.0f);
    EXPECT_EQ(view.get_log_prob(7), -2.0f);
}

}  // namespace
