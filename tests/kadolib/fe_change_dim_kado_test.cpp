// FeChangeDim: re-framing a stream of input frames.
#include "fe_change_dim_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "assembly_frames.h"
#include "object_factory_kado.h"

namespace {

using Kado::DataStatus;
using Kado::FeChangeDim;
using Kado::ParamSet;
using Kado::StatusCode;
using kado_test::AssemblySource;
using ::testing::HasSubstr;

// The value goes in unchecked, so the tests can also use it to hand over 0 and -3, and to supply
// either stored or runtime parameters.
ParamSet output_dim(int dim)
{
    ParamSet params;
    params.insert("output_dim", dim);
    return params;
}

// Input frame k holds the values k * in_dim ... (k + 1) * in_dim - 1, so the
// running sequence of all input values is 0, 1, 2, ...
void feed_running_sequence(AssemblySource& source, int in_dim, int frames)
{
    // The running sequence makes a lost, repeated or swapped value visible at its exact position.
    // The values stay small whole numbers, which float holds exactly, so they can be compared with
    // ==.
    for (int k = 0; k < frames; ++k) {
        std::vector<float> v;
        for (int i = 0; i < in_dim; ++i)
            v.push_back(static_cast<float>(k * in_dim + i));
        source.values(v);
    }
    source.end();
}

// out_frames is in_dim * in_frames / out_dim rounded down, because values that don't fill an
// output frame are dropped at the end. For 2, 3, 4 that is 8 / 3 = 2, with two values lost.
struct ReframeCase {
    int in_dim;
    int out_dim;
    int in_frames;
    int out_frames;
};

// Each row of the table below runs as a test of its own, with a fresh source and module.
class ChangeDimTable : public ::testing::TestWithParam<ReframeCase> {};

TEST_P(ChangeDimTable, CutsTheRunningSequenceWithoutLoss)
{
    ReframeCase const& c = GetParam();
    AssemblySource source(c.in_dim);
    feed_running_sequence(source, c.in_dim, c.in_frames);
    FeChangeDim<float> module(output_dim(c.out_dim), nullptr, &source);
    // The constructor reports a refused dimension through the error info, so this is checked
    // before the segment is opened.
    ASSERT_EQ(module.get_error_info().get_code(), 0);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(module.get_dim(), c.out_dim);
    std::vector<float> out(static_cast<size_t>(c.out_dim));
    int frames = 0;
    for (;;) {
        DataStatus word(0);
        StatusCode rc = module.read_frame(out.data(), true, &word);
        if (rc != Kado::statusOkE) {
            // Leaving the loop on anything but the end, such as a read error, counts as a failure
            // even if the frame count happens to match.
            EXPECT_EQ(rc, Kado::statusEofE);
            break;
        }
        for (int i = 0; i < c.out_dim; ++i) {
            // Position i of output frame f must hold f * out_dim + i; with out_dim 3, frame 1
            // holds 3, 4, 5. The assert stops at the first mismatch, as a shift would make the
            // later positions fail too.
            ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<float>(frames * c.out_dim + i))
                << "output frame " << frames << " position " << i;
        }
        EXPECT_EQ(word.get_word(), 2u);
        ++frames;
        // The index counts output frames, not input frames: in the 6 to 2 case it reaches 6 after
        // two input frames.
        EXPECT_EQ(module.get_frame_index(), frames);
    }
    EXPECT_EQ(frames, c.out_frames);
    // After the end every call answers the end again.
    EXPECT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusEofE);
}

// The rows cover output frames larger than, equal to and smaller than the input frames, both with
// and without a remainder carried over from one output frame to the next.
INSTANTIATE_TEST_SUITE_P(Sequences, ChangeDimTable,
                         ::testing::Values(
                             // Output 0 = frames 0, 1 and the first 40 values of frame 2; output 1
                             // = the last 40 of frame 2 and frames 3, 4.
                             ReframeCase{80, 200, 5, 2},
                             // Output 1 = the last 100 of frame 0 and the first 100 of frame 1.
                             ReframeCase{300, 200, 2, 3},
                             // (a0 a1 b0) (b1 c0 c1); d0 d1 are never delivered.
                             ReframeCase{2, 3, 4, 2},
                             // Twice the input dimension, odd number of frames: the last is lost.
                             ReframeCase{4, 8, 3, 1}, ReframeCase{5, 5, 3, 3},
                             ReframeCase{6, 2, 2, 6}));

// The wait arrives when two of the three values are in. They must be kept for the next call, and
// the value 4, left over from the second input frame, must open the next output.
TEST(FeChangeDim, WaitInMidFrameResumesWithoutLoss)
{
    AssemblySource source(2);
    source.values({1, 2}).wait().values({3, 4}).values({5, 6}).end();
    FeChangeDim<float> module(output_dim(3), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    std::vector<float> out(3, 0.0f);
    EXPECT_EQ(module.read_frame(out.data(), false, nullptr), Kado::statusWaitE);
    // The caller's blocking flag has to reach the input unchanged; a blocking request here would
    // stall a caller that asked not to wait.
    EXPECT_FALSE(source.last_blocking());
    // A wait delivers nothing, so the index stays put even though an input frame has been
    // consumed.
    EXPECT_EQ(module.get_frame_index(), 0);
    EXPECT_EQ(module.read_frame(out.data(), false, nullptr), Kado::statusOkE);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusOkE);
    EXPECT_TRUE(source.last_blocking());
    EXPECT_EQ(out, (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusEofE);
}

// An output frame is silence (4) if any input frame that gave it a value is silence, otherwise 2.
// In the last case the outputs are a0 a1 s0, s1 b0 b1 and c0 c1 d0, hence 4, 4, 2.
TEST(FeChangeDim, OutputStatusFollowsTheInputsLackingOk)
{
    struct Case {
        int in_dim;
        int out_dim;
        char const* inputs;
        std::vector<uint32_t> words;
    } const cases[] = {
        // Silence in the middle of an output frame makes it silence; a
        // used-up silence frame does not mark the frame of speech after it.
        {2, 4, "a sil b c", {4, 2}},
        {2, 4, "a sil b c d e", {4, 2, 2}},
        {2, 2, "sil a b", {4, 2, 2}},
        {2, 2, "a b", {2, 2}},
        // A silence frame whose values straddle two output frames marks both.
        {2, 3, "a sil b c d", {4, 4, 2}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.inputs);
        AssemblySource source(c.in_dim);
        source.script(c.inputs).end();
        FeChangeDim<float> module(output_dim(c.out_dim), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        std::vector<uint32_t> words;
        // Kept outside the loop, so a module that left the word alone on speech frames would
        // repeat the 4 of the silence frame before and fail.
        DataStatus word(0);
        // A null output pointer discards the values but still advances the stream and fills in the
        // word.
        while (module.read_frame(nullptr, true, &word) == Kado::statusOkE) {
            words.push_back(word.get_word());
        }
        EXPECT_EQ(words, c.words);
    }
}

TEST(FeChangeDim, BlockingReadAnsweredWithWaitFails)
{
    AssemblySource source(2);
    // The raw status 0 is the wait status. One input frame gives two of the three values needed,
    // so the blocking read has to go back to the input and meets it.
    source.script("a").answer(0).script("b");
    FeChangeDim<float> module(output_dim(3), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
    EXPECT_THAT(module.get_error_info().get_message(),
                HasSubstr("Received wait status on read_frame() when blocking is requested."));
}

// The constructor doesn't throw on a bad dimension: it records error 10 and leaves the dimension
// at 0, and each later entry point has to refuse by itself.
TEST(FeChangeDim, RefusedOutputDimensionNeverDeliversFrames)
{
    AssemblySource source(2);
    source.script("a b c d");
    FeChangeDim<float> module(output_dim(0), nullptr, &source);
    EXPECT_EQ(module.get_error_info().get_code(), 10);
    EXPECT_THAT(module.get_error_info().get_message(),
                HasSubstr("FeChangeDim: Output dimension must be > 0: 0:"));
    EXPECT_EQ(module.get_dim(), 0);
    EXPECT_FALSE(module.open_segment(ParamSet()));
    // With the error cleared, the message checked after the read must come from the read itself
    // and not be left over from the constructor.
    module.get_error_info().clear();
    EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
    EXPECT_THAT(module.get_error_info().get_message(),
                HasSubstr("FeChangeDim: Output dimension must be > 0: 0:"));
    EXPECT_EQ(module.compute(false, false), Kado::statusErrE);
    // None of the refused calls may consume input, which would lose frames for another module on
    // the same source.
    EXPECT_EQ(source.reads(), 0);
}

// The registry object just stores its parameters, so a bad value goes unnoticed until a module is
// made from it.
TEST(FeChangeDim, RegisteredAsChangeDim)
{
    typedef Kado::ObjectFactoryBasic<Kado::FrontEnd<float>, 0> Factory;
    Factory* factory = Factory::find_type("change_dim");
    ASSERT_NE(factory, nullptr);

    // Stored parameters with a refused value: the registry path refuses too.
    std::unique_ptr<Kado::FrontEnd<float>> refused(factory->new_object(output_dim(-3)));
    AssemblySource source(2);
    source.script("a b c d").end();
    std::unique_ptr<Kado::FrontEndCtrl<float>> bad(
        refused->new_front_end_ctrl(ParamSet(), &source));
    // Refusal still yields an object, not null; the caller learns of it from the error info or
    // from the failed open.
    ASSERT_NE(bad, nullptr);
    EXPECT_THAT(bad->get_error_info().get_message(),
                HasSubstr("FeChangeDim: Output dimension must be > 0: -3:"));
    EXPECT_FALSE(bad->open_segment(ParamSet()));
    EXPECT_EQ(bad->read_frame(nullptr, true, nullptr), Kado::statusErrE);

    // Runtime parameters are inserted over the stored ones.
    std::unique_ptr<Kado::FrontEndCtrl<float>> good(
        refused->new_front_end_ctrl(output_dim(4), &source));
    EXPECT_EQ(good->get_error_info().get_code(), 0);
    EXPECT_EQ(good->get_dim(), 4);
    ASSERT_TRUE(good->open_segment(ParamSet()));
    std::vector<float> out(4);
    ASSERT_EQ(good->read_frame(out.data(), true, nullptr), Kado::statusOkE);
    // Four output values are input frames a and b joined. Getting "ab" also shows that the refused
    // module took nothing from the shared source.
    EXPECT_EQ(kado_test::frame_labels(out, 2), "ab");
}

TEST(FeChangeDim, MissingOutputDimensionGivesNoWorkingModule)
{
    // The required lookup reports the missing key; the module is either not
    // made or refuses to run.
    AssemblySource source(2);
    source.script("a b c");
    // Starts as false so that an exception from the constructor and a module that refuses both
    // calls lead to the same result.
    bool usable = false;
    try {
        FeChangeDim<float> module(ParamSet(), nullptr, &source);
        // The read is tried when the open is refused, because a module that fails to open but
        // still delivers, waits or reports the end would not be refusing to run.
        usable = module.open_segment(ParamSet()) ||
                 module.read_frame(nullptr, true, nullptr) != Kado::statusErrE;
    } catch (std::exception const&) {
        usable = false;
    }
    EXPECT_FALSE(usable);
    EXPECT_EQ(source.reads(), 0);
}

// Each block builds its own source and module, so an error recorded in one can't satisfy the
// checks of the next.
TEST(FeChangeDim, InputFailures)
{
    {
        AssemblySource source(0);
        FeChangeDim<float> module(output_dim(3), nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr("Input dimension <= 0"));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(source.reads(), 0);
    }
    {
        AssemblySource source(2);
        // Frame a fills two of the three values, so the error strikes with an output frame half
        // built. The message must carry both the module's own text and the input's reason.
        source.script("a").error("input broke");
        FeChangeDim<float> module(output_dim(3), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(module.get_error_info().get_code(), 7);
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr("Error reading input."));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr("input broke"));
    }
    {
        // An answer outside the four status values is an error, read once.
        AssemblySource source(2);
        source.answer(5).script("a b c");
        FeChangeDim<float> module(output_dim(3), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        // A single read shows that the unknown status is neither retried nor skipped, although
        // good frames follow it.
        EXPECT_EQ(source.reads(), 1);
        EXPECT_EQ(module.get_error_info().get_code(), 10);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Status code (5) from read_frame() is not supported."));
    }
    {
        // A read before any segment was opened, and an input whose dimension
        // grew after open_segment, are refused rather than overrunning.
        AssemblySource source(2);
        source.script("a b c");
        FeChangeDim<float> module(output_dim(3), nullptr, &source);
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        // The early read that failed must not spoil the module: opening a segment still works
        // afterwards.
        ASSERT_TRUE(module.open_segment(ParamSet()));
        // The module was opened for two values per frame, so it has to compare the dimension again
        // when reading and stop before asking the source for a frame of five.
        source.set_dim(5);
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(source.reads(), 0);
    }
}

// The first output leaves b1 behind, too little for another frame, so the end is reported. If b1
// were carried into the next segment, its first output would be b1 c0 c1 instead of c0 c1 d0.
TEST(FeChangeDim, NewSegmentDropsLeftoverValues)
{
    AssemblySource source(2);
    source.script("a b end c d");
    FeChangeDim<float> module(output_dim(3), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    std::vector<float> out(3);
    ASSERT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusOkE);  // a0 a1 b0
    EXPECT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusEofE);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // Opening a segment restarts the count of delivered frames, which stood at 1.
    EXPECT_EQ(module.get_frame_index(), 0);
    std::vector<float> c = kado_test::labelled_frame('c', 2);
    ASSERT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusOkE);
    // 400 is d0, the first value of frame d.
    EXPECT_EQ(out, (std::vector<float>{c[0], c[1], 400.0f}));
}

}  // namespace
