// The fast-match base: its parameters and their applied forms, the label
// window fetched for a boundary with its size cap and result codes, and
// the result arrays that belong to one decoder.
#include "fm_base.h"

#include <gtest/gtest.h>

#include <memory>

#include "decoder_context.h"
#include "kado_log_capture.h"
#include "rank_stream.h"
#include "stack_rank_fixture.h"

namespace {

// Exercises the fast-match base through a bare subclass that adds only the inherited constructors.
// Rig joins a synthetic label stream, a label buffer and a decoder context to one matcher, and its
// run() builds a boundary and passes it to Run_Match. The tests then check two things: the
// returned code, and the state the matcher leaves in context.fm, such as start, labels and
// numFrames. Since that state stays in the context between runs, a test that repeats runs on one
// rig has to reset what it compares.
class Matcher : public Kado::FM_Class {
public:
    using Kado::FM_Class::FM_Class;
};

// A rank stream that cannot be positioned.
class UnseekableStream : public Kado::FrontEndItf<short> {
public:
    // Same dimension as the stream Rig builds, so a swapped-in stream differs by its failures and
    // not by its shape.
    int get_dim() const override { return 2; }
    int get_frame_index() const override { return 0; }
    Kado::StatusCode read_frame(short*, bool, Kado::DataStatus*) override
    {
        // Reading fails as well as positioning, so whichever the label buffer tries first ends in
        // an error.
        return Kado::statusErrE;
    }
    bool set_frame_index(int) override { return false; }
};

// Member order matters: context is bound to *contextOwner and so must follow it, and matcher comes
// after the stream, labels and context it uses, so it is destroyed before them.
struct Rig {
    explicit Rig(Kado::ParamSet const& params = Kado::ParamSet()) : stream(2)
    {
        labels.rankItfM = &stream.buffer();
        matcher.reset(new Matcher(context.fm, nullptr, &labels, params));
    }
    int run(int first, int time, int count = 1, int paced = 0, int nvocs = 1)
    {
        // Starts from a zeroed boundary, so nothing carries over from an earlier run. It is a
        // member and not a local because context.fm.start still points at it after Run_Match
        // returns.
        boundary = Kado::bndy();
        boundary.first = first;
        boundary.time = time;
        boundary.count = int16_t(count);
        int vocs[1] = {0};
        return matcher->Run_Match(nvocs, vocs, &boundary, paced);
    }

    kado_test::RankStream stream;
    LabelBuffer labels;
    std::unique_ptr<Kado::DecoderContext> contextOwner{new Kado::DecoderContext};
    Kado::DecoderContext& context = *contextOwner;
    std::unique_ptr<Matcher> matcher;
    Kado::bndy boundary;
};

TEST(FmBaseTest, ParametersAndTheirAppliedForms)
{
    Rig rig;
    Matcher& m = *rig.matcher;
    EXPECT_EQ(m.last_mlb, -99);
    EXPECT_EQ(m.num_phones, 0);
    EXPECT_EQ(m.FM_Max_Penalty, 64);
    EXPECT_EQ(m.FM_Max_Extendable, 100);
    EXPECT_EQ(m.FM_Min_Extendable, 40);
    EXPECT_EQ(m.FM_Min_List_Length, 400);
    // FmX256 gives fixed point with 256 steps to the unit, so -5120 stands for -20. FmLog takes
    // the base-10 logarithm first, so -3840 stands for 1e-15; zero and negative input, which have
    // no logarithm, give 0.
    EXPECT_EQ(Kado::FmX256(m.FM_Tail_Scale_Exponent), 76);
    EXPECT_EQ(Kado::FmX256(m.FM_List_Threshold), -5120);
    EXPECT_EQ(Kado::FmX256(m.FM_Rematch_Delta), -2560);
    EXPECT_EQ(Kado::FmLog(m.FM_Static_Loop_Cutoff), -3840);
    EXPECT_EQ(Kado::FmLog(m.FM_Dynamic_Loop_Cutoff), -5120);
    EXPECT_EQ(Kado::FmLog(m.FM_Output_Truncation), -2048);
    EXPECT_EQ(Kado::FmLog(m.FM_Overflow_Scale), -3840);
    EXPECT_EQ(Kado::FmLog(0.0), 0);
    EXPECT_EQ(Kado::FmLog(-1.0), 0);

    // The applied penalty is four times the given one, capped at 64: 3 gives 12, 16 just reaches
    // 64, and 20 would give 80. The last case shows the product saturating at the lowest int;
    // wrapped to 32 bits it would come out as 4.
    struct Case {
        int given, want;
    } const penalties[] = {{20, 64}, {3, 12}, {16, 64}, {-2147483647, -2147483647 - 1}};
    for (auto const& c : penalties) {
        Kado::ParamSet params;
        params.insert("FM_Max_Penalty", c.given);
        EXPECT_EQ(Rig(params).matcher->FM_Max_Penalty, c.want) << c.given;
    }
}

// The phone count comes from the transducer the cloud holds; a cloud
// without one, or no cloud, gives 0.
TEST(FmBaseTest, PhoneCountFromTheCloudsTransducer)
{
    // One cloud serves both matchers, first empty and then filled, so the step from 0 to 6 can
    // only come from the transducer.
    kado_test::RankFixtureTransducer transducer;
    ASSERT_TRUE(transducer.built);
    Kado::TelBsfCloud cloud(nullptr);
    Rig rig;
    Matcher without(rig.context.fm, &cloud, &rig.labels, Kado::ParamSet());
    EXPECT_EQ(without.num_phones, 0);
    cloud.Set_Transducer(&transducer.trans);
    Matcher with(rig.context.fm, &cloud, &rig.labels, Kado::ParamSet());
    EXPECT_EQ(with.num_phones, 6);
    EXPECT_EQ(rig.matcher->num_phones, 0);
}

TEST(FmBaseTest, SetParamsKeepsWhatItIsNotGiven)
{
    Kado::ParamSet first;
    first.insert("FM_Relative_Cutoff_Delta", 50.0);
    first.insert("FM_Dynamic_Path_Cutoff", -3.0);
    first.insert("FM_Reuse_Delta", 4);
    Rig rig(first);
    Matcher& m = *rig.matcher;
    EXPECT_EQ(m.set_params(Kado::ParamSet()), 1);
    EXPECT_EQ(m.FM_Relative_Cutoff_Delta, 50.0);
    EXPECT_EQ(m.FM_Dynamic_Path_Cutoff, -3.0);
    EXPECT_EQ(m.FM_Reuse_Delta, 4);
    Kado::ParamSet segment;
    segment.insert("FM_Reuse_Delta", 7);
    segment.insert("FM_Static_Path_Cutoff", 9.0);  // not a per-segment key
    m.set_params(segment);
    EXPECT_EQ(m.FM_Reuse_Delta, 7);
    // The key is ignored and not stored: the cutoff keeps its 0.0 although 9.0 was passed.
    EXPECT_EQ(m.FM_Static_Path_Cutoff, 0.0);
}

TEST(FmBaseTest, VocabularyCountAndBoundarySize)
{
    kado_test::LogCapture log;
    Rig rig;
    rig.stream.speech(300);
    struct Case {
        char const* what;
        int nvocs, count, want;
    } const cases[] = {
        {"no vocabulary", 0, 1, 3},
        {"more than 500 vocabularies", 501, 1, 3},
        {"500 vocabularies", 500, 1, 0},
        {"boundary of 0 frames", 1, 0, 5},
        {"boundary of 101 frames", 1, 101, 5},
        {"boundary of 100 frames", 1, 100, 0},
    };
    for (Case const& c : cases) {
        // Cleared each time, or the pointer left by the previous case would satisfy or spoil the
        // check below.
        rig.context.fm.start = nullptr;
        EXPECT_EQ(rig.run(0, 10, c.count, 0, c.nvocs), c.want) << c.what;
        // The vocabulary count is checked before the boundary is recorded, so code 3 leaves start
        // null, while a boundary refused for its size (code 5) has already been stored.
        if (c.nvocs < 1 || c.nvocs > 500) {
            EXPECT_EQ(rig.context.fm.start, nullptr) << c.what;
        } else {
            EXPECT_EQ(rig.context.fm.start, &rig.boundary) << c.what;
        }
    }
    EXPECT_TRUE(log.contains("fm refused 501 vocabularies"));
}

TEST(FmBaseTest, WindowSizeIsCapped)
{
    // The wanted window is the span plus one frame plus the extension, 100 frames normally and 40
    // when paced: 10 + 1 + 100 = 111 and 10 + 1 + 40 = 51. Span 150 wants 251 and is cut to 200.
    struct Case {
        char const* what;
        int first, time, paced, want_frames;
    } const cases[] = {
        {"span 150: 251 wanted, 200 fetched", 0, 150, 0, 200},
        {"span 10, normal mode", 5, 15, 0, 111},
        {"span 10, paced mode", 5, 15, 1, 51},
        {"span 0", 0, 0, 0, 101},
    };
    for (Case const& c : cases) {
        Rig rig;
        rig.stream.speech(400);
        ASSERT_EQ(rig.run(c.first, c.time, 1, c.paced), 0) << c.what;
        EXPECT_EQ(rig.context.fm.numFrames, c.want_frames) << c.what;
        EXPECT_EQ(rig.context.fm.paced_mode, c.paced) << c.what;
        // The labels start at the boundary's first frame, not at its time.
        EXPECT_EQ(rig.context.fm.labels, rig.stream.buffer()[c.first]) << c.what;
    }
}

TEST(FmBaseTest, LabelResultsAreMapped)
{
    kado_test::LogCapture log;
    {
        Rig rig;  // no frame yet: wait
        EXPECT_EQ(rig.run(0, 5), 2);
        EXPECT_EQ(rig.context.fm.numFrames, 0);
    }
    {
        Rig rig;  // silence at the boundary
        rig.stream.silence(20);
        EXPECT_EQ(rig.run(0, 5), 1);
    }
    {
        // 5 + 1 + 100 = 106 frames are wanted and 30 exist; with the end marked, the short window
        // is accepted.
        Rig rig;  // the speech ends: a window shorter than wanted
        rig.stream.speech(30);
        rig.stream.end();
        EXPECT_EQ(rig.run(0, 5), 0);
        EXPECT_EQ(rig.context.fm.numFrames, 30);
    }
    {
        Rig rig;  // a read failure
        UnseekableStream broken;
        rig.labels.rankItfM = &broken;
        EXPECT_EQ(rig.run(0, 5), 6);
    }
}

TEST(FmBaseTest, GetMatchedHandsOutTheDecodersArrays)
{
    Rig one, two;
    int32_t* cum = nullptr;
    FM_ScoreStruct* list = nullptr;
    // The caller receives pointers into the decoder's own context, not copies, so a second decoder
    // hands out a different list.
    EXPECT_EQ(one.matcher->Get_Matched(&cum, &list), 0);
    EXPECT_EQ(cum, one.context.fm.cum_match);
    EXPECT_EQ(list, one.context.fm.FM_Scores);
    two.matcher->Get_Matched(&cum, &list);
    EXPECT_NE(list, one.context.fm.FM_Scores);
}

TEST(FmBaseTest, SelectionKeyOrdersByScoreThenIndex)
{
    // The score fills the high 16 bits and the index the low 16, read as unsigned: score -1 with
    // index 5 gives -65536 + 5. An index of -1 therefore counts as 65535, yet cannot outweigh a
    // step in score, as the third check shows with -65537 below -65536.
    EXPECT_EQ(WfmKey(WFM_ScoreStruct{5, -1}), -65536 + 5);
    EXPECT_EQ(WfmKey(WFM_ScoreStruct{-1, 0}), 65535);
    EXPECT_LT(WfmKey(WFM_ScoreStruct{-1, -2}), WfmKey(WFM_ScoreStruct{0, -1}));
    EXPECT_EQ(WfmKey(WFM_ScoreStruct{-1, 32767}), 2147483647);
    EXPECT_EQ(WfmKey(WFM_ScoreStruct{0, -32768}), -2147483647 - 1);
}

}  // namespace
