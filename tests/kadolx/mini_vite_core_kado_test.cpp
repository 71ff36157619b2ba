#include "mini_vite_core_kado.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "grammar_test_util.h"
#include "kado_log_capture.h"
#include "scripted_ac_model.h"
#include "scripted_obs_model.h"
#include "vite_core_rig.h"

namespace {

using Kado::MiniViteCore;
using Kado::TraceBackStruct;
using Kado::ViteSearchBase;
using kado_test::Params;
using kado_test::ScoreFrames;

// A garbage mini graph of units, one emitting state (leaf = unit) each: the
// emitting states 0 .. n - 1, the start null state n and the final sink n + 1.
std::string MiniGraphImage(std::vector<int> const& units)
{
    std::string text;
    for (int u : units)
        text += std::to_string(u) + "\n";
    return kado_test::compile_grammar("--garbage", text, "--states-per-unit 1");
}

// A mini-search over a compiled mini graph, with the shared record a core
// would hand it.
struct MiniRig {
    explicit MiniRig(std::string image_, int leaves,
                     Kado::ParamSet const& params = Kado::ParamSet())
        : image(std::move(image_)), am(leaves)
    {
        kado_test::ensure_master_logger();
        logger.reset(new Kado::Logger("Search"));
        EXPECT_TRUE(graph.init(image.data(), int(image.size())));
        arena.init(262144);
        share.virtMap = &map;
        share.chunkAlloc = &arena;
        initResult = mini.init(params, &am, share, *logger, &graph);
        mini.start_utterance();
    }

    int step(kado_test::ScriptedObsModel& obs, int t)
    {
        share.frameBest = ViteSearchBase::kNoScore;
        int const r = mini.AdvanceFrame(&obs, t);
        obs.advance_frame();
        share.prevFrameBest = share.frameBest;
        return r;
    }

    int32_t start() const { return graph.start_state(); }
    int32_t exit() const { return graph.final_state(0); }

    std::string image;
    Kado::ArcGraph graph;
    Kado::ChunkAlloc arena;
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    kado_test::ScriptedAcModel am;
    std::unique_ptr<Kado::Logger> logger;
    MiniViteCore mini;
    int initResult = 0;
};

TraceBackStruct Record(float score, int32_t state = 0)
{
    return TraceBackStruct{3, state, 1, score, 0, nullptr};
}

TEST(MiniViteCoreParams, RankLimitHasAFloorOfTwentyAndTheGraphSizeAsCeiling)
{
    std::vector<int> units;
    for (int u = 0; u < 30; ++u)
        units.push_back(u);
    std::string const image = MiniGraphImage(units);  // 32 states
    struct Case {
        char const* value;
        int32_t expected;
    } const cases[] = {{"5", 20}, {"0", 20}, {"-3", 20}, {"25", 25}, {"33", 32}, {"1000", 32}};
    for (Case const& c : cases) {
        MiniRig rig(image, 30, Params({{"mini_max_active_states", c.value}}));
        EXPECT_EQ(rig.initResult, 1);
        EXPECT_EQ(rig.mini.maxActiveStatesM, c.expected) << c.value;
    }
}

TEST(MiniViteCoreParams, DefaultsAndCapacitiesOnALargeMiniGraph)
{
    std::vector<int> units;
    for (int u = 0; u < 1100; ++u)
        units.push_back(u);
    MiniRig rig(MiniGraphImage(units), 1100);
    EXPECT_EQ(rig.mini.maxActiveStatesM, 1000);
    EXPECT_EQ(rig.mini.capacityM, 1100);
    EXPECT_EQ(rig.mini.succCapacityM, 1980);
    EXPECT_FLOAT_EQ(rig.mini.beamFloatM, 6.0f);
    EXPECT_FLOAT_EQ(rig.mini.wordBeamFloatM, 6.0f);
    EXPECT_FLOAT_EQ(rig.mini.miniEntryScoreM, -1.0f);
    EXPECT_EQ(rig.mini.debugLevelM, 0);
    // The page table covers the mini graph's states.
    EXPECT_GE(int64_t(rig.map.capacity()) * 64, 1102);
}

TEST(MiniViteCoreParams, SharedKeysReachTheMiniSearchAndAbsentKeysKeepValues)
{
    MiniRig rig(
        MiniGraphImage({5, 6}), 7,
        Params({{"word_beam", "20.0"}, {"max_beam_size", "30.0"}, {"entry_score", "-2.5"}}));
    EXPECT_FLOAT_EQ(rig.mini.wordBeamFloatM, 20.0f);
    EXPECT_FLOAT_EQ(rig.mini.beamFloatM, 6.0f);  // the core's beam key is not the mini's
    EXPECT_FLOAT_EQ(rig.mini.miniEntryScoreM, -2.5f);
    rig.mini.set_params(Params({{"mini_max_beam_size", "4.0"}}));
    EXPECT_FLOAT_EQ(rig.mini.beamFloatM, 4.0f);
    EXPECT_FLOAT_EQ(rig.mini.wordBeamFloatM, 20.0f);
    EXPECT_FLOAT_EQ(rig.mini.miniEntryScoreM, -2.5f);
}

TEST(MiniViteCoreConnect, EntryScoreAndReplacementOnlyWhenStrictlyBetter)
{
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    TraceBackStruct first = Record(-50.0f);
    rig.mini.connect(&first);
    ASSERT_EQ(rig.mini.activeCountM, 1);
    EXPECT_EQ(rig.mini.curStateM[0], rig.start());
    EXPECT_EQ(rig.mini.curLabelM[0], -1);
    EXPECT_FLOAT_EQ(rig.mini.curScoreM[0], -51.0f);
    EXPECT_EQ(rig.mini.curTraceM[0], &first);

    TraceBackStruct equal = Record(-50.0f), worse = Record(-51.5f), better = Record(-49.5f);
    rig.mini.connect(&equal);
    rig.mini.connect(&worse);
    EXPECT_EQ(rig.mini.activeCountM, 1);
    EXPECT_FLOAT_EQ(rig.mini.curScoreM[0], -51.0f);
    EXPECT_EQ(rig.mini.curTraceM[0], &first);

    rig.mini.connect(&better);
    EXPECT_EQ(rig.mini.activeCountM, 1);
    EXPECT_FLOAT_EQ(rig.mini.curScoreM[0], -50.5f);
    EXPECT_EQ(rig.mini.curTraceM[0], &better);
    EXPECT_EQ(rig.mini.curLabelM[0], -1);
}

TEST(MiniViteCoreConnect, AppendsWhenTheLastEntryIsNotTheStartState)
{
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    TraceBackStruct entered = Record(-1.0f);
    rig.mini.connect(&entered);
    // Unit 5 scores well: the step reaches the start state again (the loop
    // back) and then the exit, which is the last entry.
    kado_test::ScriptedObsModel obs(
        7, ScoreFrames(2, 7, [](int, int id) { return id == 5 ? -1.0f : -3.0f; }));
    rig.share.prevFrameBest = -1.0f;
    rig.step(obs, 0);
    int32_t const n = rig.mini.activeCountM;
    ASSERT_GE(n, 2);
    EXPECT_EQ(rig.mini.curStateM[n - 1], rig.exit());
    int starts = 0;
    for (int32_t i = rig.mini.emittingCountM; i < n; ++i)
        starts += rig.mini.curStateM[i] == rig.start();
    EXPECT_EQ(starts, 1);

    TraceBackStruct again = Record(10.0f);
    rig.mini.connect(&again);
    ASSERT_EQ(rig.mini.activeCountM, n + 1);
    EXPECT_EQ(rig.mini.curStateM[n], rig.start());
    EXPECT_FLOAT_EQ(rig.mini.curScoreM[n], 9.0f);
    EXPECT_EQ(rig.mini.curTraceM[n], &again);
}

TEST(MiniViteCoreConnect, GrowsAFullList)
{
    MiniRig rig(MiniGraphImage({5}), 7);  // three states: capacity 3
    ASSERT_EQ(rig.mini.capacityM, 3);
    std::vector<TraceBackStruct> records(5, Record(-1.0f));
    // Entries that are not the start state keep connect appending.
    for (TraceBackStruct& r : records) {
        rig.mini.connect(&r);
        rig.mini.curStateM[rig.mini.activeCountM - 1] = rig.exit();
    }
    EXPECT_EQ(rig.mini.activeCountM, 5);
    EXPECT_GE(rig.mini.capacityM, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rig.mini.curTraceM[i], &records[size_t(i)]);
}

TEST(MiniViteCoreStep, IdleStepChangesNothing)
{
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    kado_test::ScriptedObsModel obs(7, ScoreFrames(1, 7, [](int, int) { return -1.0f; }));
    rig.mini.lastFrameM = 17;
    rig.share.frameBest = -3.0f;
    EXPECT_EQ(rig.mini.AdvanceFrame(&obs, 4), 0);
    EXPECT_EQ(rig.mini.frameCountM, 0);
    EXPECT_EQ(rig.mini.firstFrameM, -1);
    EXPECT_EQ(rig.mini.lastFrameM, 17);
    EXPECT_FLOAT_EQ(rig.share.frameBest, -3.0f);
    EXPECT_EQ(obs.scores_read(), 0);
}

TEST(MiniViteCoreStep, BestScoreRaisesTheSharedBestOnlyWhenAbove)
{
    struct Case {
        float frameBest;
        float expected;
    } const cases[] = {{ViteSearchBase::kNoScore, -3.0f}, {-5.0f, -3.0f}, {-2.0f, -2.0f}};
    for (Case const& c : cases) {
        MiniRig rig(MiniGraphImage({5, 6}), 7);
        TraceBackStruct entered = Record(-1.0f);
        rig.mini.connect(&entered);  // entry score -2.0
        kado_test::ScriptedObsModel obs(
            7, ScoreFrames(1, 7, [](int, int id) { return id == 5 ? -1.0f : -4.0f; }));
        rig.share.prevFrameBest = -2.0f;
        rig.share.frameBest = c.frameBest;
        EXPECT_EQ(rig.mini.AdvanceFrame(&obs, 3), 0);
        EXPECT_FLOAT_EQ(rig.share.frameBest, c.expected);
        EXPECT_EQ(rig.mini.firstFrameM, 3);
        EXPECT_EQ(rig.mini.lastFrameM, 3);
        EXPECT_EQ(rig.mini.frameCountM, 1);
    }
}

TEST(MiniViteCoreStep, GarbagePathReachesTheExitWithTheEntryRecord)
{
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    float score = 0.0f;
    TraceBackStruct* record = nullptr;
    EXPECT_FALSE(rig.mini.get_final(score, record));  // idle

    TraceBackStruct entered = Record(-1.0f, 42);
    rig.mini.connect(&entered);
    EXPECT_FALSE(rig.mini.get_final(score, record));  // only the entry
    kado_test::ScriptedObsModel obs(
        7, ScoreFrames(3, 7, [](int, int id) { return id == 6 ? -0.5f : -4.0f; }));
    rig.share.prevFrameBest = -2.0f;
    rig.step(obs, 0);
    ASSERT_TRUE(rig.mini.get_final(score, record));
    // Entry -2.0, leaf 6 -0.5; the transition model adds nothing.
    EXPECT_FLOAT_EQ(score, -2.5f);
    EXPECT_EQ(record, &entered);
    // A mini-search makes no trace records.
    EXPECT_EQ(rig.arena.bytes_used, 0);

    // Pruned away: idle again, no exit.
    rig.share.prevFrameBest = 100.0f;
    rig.step(obs, 1);
    EXPECT_EQ(rig.mini.activeCountM, 0);
    EXPECT_FALSE(rig.mini.get_final(score, record));
}

TEST(MiniViteCoreStep, ExitIsSoughtOnlyAmongTheNullEntriesAndTheFirstMatchWins)
{
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    TraceBackStruct a = Record(-1.0f), b = Record(-2.0f), c = Record(-3.0f);
    rig.mini.connect(&a);
    rig.mini.connect(&b);
    rig.mini.connect(&c);
    // Lay the list by hand: an emitting position holding the exit state, then
    // two null entries at the exit.
    rig.mini.activeCountM = 3;
    for (int i = 0; i < 3; ++i)
        rig.mini.curStateM[i] = rig.exit();
    rig.mini.curTraceM[0] = &a;
    rig.mini.curTraceM[1] = &b;
    rig.mini.curTraceM[2] = &c;
    rig.mini.curScoreM[0] = 5.0f;
    rig.mini.curScoreM[1] = -7.0f;
    rig.mini.curScoreM[2] = 1.0f;
    rig.mini.emittingCountM = 1;
    float score = 0.0f;
    TraceBackStruct* record = nullptr;
    ASSERT_TRUE(rig.mini.get_final(score, record));
    EXPECT_FLOAT_EQ(score, -7.0f);
    EXPECT_EQ(record, &b);
    rig.mini.emittingCountM = 3;
    EXPECT_FALSE(rig.mini.get_final(score, record));
}

TEST(MiniViteCoreStep, TheSinkIsNeverExpanded)
{
    // An entry at the sink: the step extends nothing from it.
    MiniRig rig(MiniGraphImage({5, 6}), 7, Params({{"debug_level", "3"}}));
    ASSERT_EQ(rig.graph.sink_state(), rig.exit());
    TraceBackStruct entered = Record(-1.0f);
    rig.mini.connect(&entered);
    rig.mini.curStateM[0] = rig.exit();
    kado_test::ScriptedObsModel obs(7, ScoreFrames(1, 7, [](int, int) { return -1.0f; }));
    rig.share.prevFrameBest = -2.0f;
    testing::internal::CaptureStdout();
    rig.step(obs, 0);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(obs.scores_read(), 0);
    EXPECT_EQ(rig.mini.activeCountM, 0);
    EXPECT_EQ(out.find(" -> "), std::string::npos) << out;

    // And from a live path, the exit reached is not expanded in the next
    // step: every extension line starts from an emitting state or the start.
    TraceBackStruct again = Record(-1.0f);
    rig.mini.connect(&again);
    kado_test::ScriptedObsModel obs2(7, ScoreFrames(3, 7, [](int, int) { return -1.0f; }));
    rig.step(obs2, 1);
    testing::internal::CaptureStdout();
    rig.step(obs2, 2);
    std::string const out2 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out2.find(" -> "), std::string::npos);
    char sinkLine[32];
    std::snprintf(sinkLine, sizeof sinkLine, " %5ld -> ", long(rig.exit()));
    EXPECT_EQ(out2.find(sinkLine), std::string::npos) << out2;
    EXPECT_NE(out2.find("MiniViteCore t:2 max: "), std::string::npos) << out2;
}

TEST(MiniViteCoreStep, QuietWithoutDebugLevel)
{
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    TraceBackStruct entered = Record(-1.0f);
    kado_test::ScriptedObsModel obs(7, ScoreFrames(4, 7, [](int, int) { return -1.0f; }));
    rig.share.prevFrameBest = -2.0f;
    testing::internal::CaptureStdout();
    rig.mini.connect(&entered);
    for (int t = 0; t < 4; ++t)
        rig.step(obs, t);
    float score;
    TraceBackStruct* record;
    rig.mini.get_final(score, record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
