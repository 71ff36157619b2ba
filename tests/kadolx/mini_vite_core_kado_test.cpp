/*
 * Tests the small garbage search, first alone and then inside a full core. In the first half,
 * MiniRig plays the core's part: it owns the graph, the page table, the arena and the shared
 * record, while the tests feed records to connect, run steps against scripted leaf scores and ask
 * get_final for the exit. In the second half, GarbageRig loads a grammar and a mini graph into a
 * real core and follows the garbage stretch from the entry key to the record at the re-entry
 * state. The two halves share MiniGraphImage, and most checks read the searches' internal lists
 * directly.
 */
#include "mini_vite_core_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "grammar_test_util.h"
#include "kado_log_capture.h"
#include "scripted_ac_model.h"
#include "scripted_obs_model.h"
#include "televit_lattice_builder.h"
#include "trace_container.h"
#include "vite_core_rig.h"

namespace {
namespace mini_vite_core_kado_test {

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
    return kado_test::compile_grammar("--garbage", text, {"--states-per-unit", "1"});
}

// A mini-search over a compiled mini graph, with the shared record a core
// would hand it.
struct MiniRig {
    // The shared record points at members of this rig, so the rig must stay where it was built.
    // The result of init is stored instead of checked here, which leaves the check to the test.
    // The utterance is started last, so a test may call connect at once.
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

    // Plays the core's part for one frame. The shared best is cleared first because the
    // mini-search only ever raises it; afterwards it becomes the previous best, against which the
    // next step prunes. Tests that preset frameBest must call AdvanceFrame themselves, since this
    // would overwrite it.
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

    // Declared before the graph, so the bytes given to its init are destroyed after it. For the
    // same reason the mini-search comes last: it goes first, while all that it was handed still
    // exists.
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

// Only the score and the state vary. The tests tell records apart by address, so the equal
// constants in the other fields do no harm. The search keeps the pointer, so a record must live as
// long as the entry that holds it.
TraceBackStruct Record(float score, int32_t state = 0)
{
    return TraceBackStruct{3, state, 1, score, 0, nullptr};
}

// With 30 units the graph has 32 states. The values 5, 0 and -3 are lifted to 20, 25 lies between
// the bounds and stays, and 33 is one above the ceiling and comes down to 32.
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

// 1100 units give 1102 states, more than the default rank limit of 1000, so here the limit is not
// cut to the graph size. At 64 states a page, 17 pages would cover only 1088 states, so the table
// needs at least 18.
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
    // A second call with a single key must not put the others back to their defaults: the word
    // beam stays at 20 instead of 6, and the entry score at -2.5 instead of -1.
    rig.mini.set_params(Params({{"mini_max_beam_size", "4.0"}}));
    EXPECT_FLOAT_EQ(rig.mini.beamFloatM, 4.0f);
    EXPECT_FLOAT_EQ(rig.mini.wordBeamFloatM, 20.0f);
    EXPECT_FLOAT_EQ(rig.mini.miniEntryScoreM, -2.5f);
}

TEST(MiniViteCoreConnect, EntryScoreAndReplacementOnlyWhenStrictlyBetter)
{
    // Seven leaves, because a unit number is also a leaf index and the highest unit is 6.
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    TraceBackStruct first = Record(-50.0f);
    rig.mini.connect(&first);
    ASSERT_EQ(rig.mini.activeCountM, 1);
    EXPECT_EQ(rig.mini.curStateM[0], rig.start());
    EXPECT_EQ(rig.mini.curLabelM[0], -1);
    EXPECT_FLOAT_EQ(rig.mini.curScoreM[0], -51.0f);
    EXPECT_EQ(rig.mini.curTraceM[0], &first);

    // With the entry score of -1 these come in at -51.0, -52.5 and -50.5 against the -51.0 held.
    // The equal one must lose too, so the first record stays until the third connect, which
    // replaces score and record in place without adding an entry.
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
    // No frame has run yet, so the previous best is set by hand.
    rig.share.prevFrameBest = -1.0f;
    rig.step(obs, 0);
    int32_t const n = rig.mini.activeCountM;
    ASSERT_GE(n, 2);
    EXPECT_EQ(rig.mini.curStateM[n - 1], rig.exit());
    int starts = 0;
    // Null entries follow the emitting ones, so the count starts at emittingCountM. It proves that
    // the start state is already in the list, though not at its end.
    for (int32_t i = rig.mini.emittingCountM; i < n; ++i)
        starts += rig.mini.curStateM[i] == rig.start();
    EXPECT_EQ(starts, 1);

    TraceBackStruct again = Record(10.0f);
    rig.mini.connect(&again);
    // 9.0 is far better than the looped-back start entry, yet that entry is not replaced: connect
    // compares with the last entry alone. The list may therefore hold the start state twice after
    // a connect.
    ASSERT_EQ(rig.mini.activeCountM, n + 1);
    EXPECT_EQ(rig.mini.curStateM[n], rig.start());
    EXPECT_FLOAT_EQ(rig.mini.curScoreM[n], 9.0f);
    EXPECT_EQ(rig.mini.curTraceM[n], &again);
}

TEST(MiniViteCoreConnect, GrowsAFullList)
{
    MiniRig rig(MiniGraphImage({5}), 7);  // three states: capacity 3
    ASSERT_EQ(rig.mini.capacityM, 3);
    // The vector keeps its size from here on, so the addresses given to connect stay valid.
    std::vector<TraceBackStruct> records(5, Record(-1.0f));
    // Entries that are not the start state keep connect appending.
    for (TraceBackStruct& r : records) {
        rig.mini.connect(&r);
        // Without this, the next connect would find the start state at the end and, with an equal
        // score, add nothing. The fourth append is the first to exceed the capacity of 3, and the
        // pointer check after the loop shows that growing keeps the earlier entries in order.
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
    // 17 and the -3.0 below are marker values: a step that touched either field while idle would
    // show. AdvanceFrame is called directly because the rig's step would clear frameBest.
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
    // The best path scores -3.0: the entry at -2.0 plus leaf 5 at -1.0. That beats no score and
    // -5.0, but leaves a shared best of -2.0 alone, as another search may have set a higher one in
    // the same frame.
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
    // The one entry sits at the start state, so there is no exit yet. A frame has to be consumed
    // before the sink can be reached.
    EXPECT_FALSE(rig.mini.get_final(score, record));  // only the entry
    kado_test::ScriptedObsModel obs(
        7, ScoreFrames(3, 7, [](int, int id) { return id == 6 ? -0.5f : -4.0f; }));
    rig.share.prevFrameBest = -2.0f;
    rig.step(obs, 0);
    ASSERT_TRUE(rig.mini.get_final(score, record));
    // Entry -2.0, leaf 6 -0.5; the transition model adds nothing.
    EXPECT_FLOAT_EQ(score, -2.5f);
    // The exit hands back the very record that was connected, which lets the core link the garbage
    // record to the grammar's path before it.
    EXPECT_EQ(record, &entered);
    // A mini-search makes no trace records.
    EXPECT_EQ(rig.arena.bytes_used, 0);

    // Pruned away: idle again, no exit.
    rig.share.prevFrameBest = 100.0f;
    // Scores near -2.5 cannot lie within a beam of 6 of a previous best of 100, so every path is
    // dropped.
    rig.step(obs, 1);
    EXPECT_EQ(rig.mini.activeCountM, 0);
    EXPECT_FALSE(rig.mini.get_final(score, record));
}

TEST(MiniViteCoreStep, ExitIsSoughtOnlyAmongTheNullEntriesAndTheFirstMatchWins)
{
    MiniRig rig(MiniGraphImage({5, 6}), 7);
    TraceBackStruct a = Record(-1.0f), b = Record(-2.0f), c = Record(-3.0f);
    // b and c come in below a and change nothing, so the list holds one entry before it is laid
    // out by hand.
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
    // The first null entry gets the lowest score of the three. Returning -7.0 therefore shows that
    // list order decides, not the score, and that the emitting position with 5.0 is skipped.
    rig.mini.curScoreM[0] = 5.0f;
    rig.mini.curScoreM[1] = -7.0f;
    rig.mini.curScoreM[2] = 1.0f;
    rig.mini.emittingCountM = 1;
    float score = 0.0f;
    TraceBackStruct* record = nullptr;
    ASSERT_TRUE(rig.mini.get_final(score, record));
    EXPECT_FLOAT_EQ(score, -7.0f);
    EXPECT_EQ(record, &b);
    // Now all three positions count as emitting, so no null entries are left to look at.
    rig.mini.emittingCountM = 3;
    EXPECT_FALSE(rig.mini.get_final(score, record));
}

TEST(MiniViteCoreStep, TheSinkIsNeverExpanded)
{
    // An entry at the sink: the step extends nothing from it.
    MiniRig rig(MiniGraphImage({5, 6}), 7, Params({{"debug_level", "3"}}));
    // The mini graph's only exit is also its sink, so exit() can stand for the sink in the checks
    // below.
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
    // This step only brings the exit into the list. The next one is captured, since it is the
    // first that could expand it.
    rig.step(obs2, 1);
    testing::internal::CaptureStdout();
    rig.step(obs2, 2);
    std::string const out2 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out2.find(" -> "), std::string::npos);
    char sinkLine[32];
    // The field width has to match the state column of the debug line; otherwise the search for
    // this text could never find anything. The check for any arrow above makes sure that extension
    // lines were printed at all.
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
    // connect, the steps and get_final all run under the capture, so output from any of them fails
    // the test.
    rig.mini.connect(&entered);
    for (int t = 0; t < 4; ++t)
        rig.step(obs, t);
    float score;
    TraceBackStruct* record;
    rig.mini.get_final(score, record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- Garbage through the core.

namespace garbage {

// call, a garbage entry at state 2, please after the re-entry state 3.  One
// emitting state per word: call 0, please 1; null state k is 2 + k, so the
// garbage key is 4 and the re-entry state 5.
char const kCallGarbagePlease[] =
    "nulls 5\n"
    "word call 1\n"
    "word please 2\n"
    "edge 0 1 call\n"
    "external 1 2 0 0\n"
    "reenter 2 3\n"
    "edge 3 4 please\n"
    "start 0\n"
    "final 4\n";
// Word numbers follow the order of the word lines, and the garbage word comes after the last of
// them. These are lexemes, while the next line holds states; the two ranges overlap, so the
// constants must not be mixed.
constexpr int32_t kCall = 0, kPlease = 1, kGarbage = 2;
constexpr int32_t kN1 = 3, kKey = 4, kReentry = 5;

// A core over a grammar with garbage entries and the mini graph of units 5
// and 6, with the leaf scores of a script.
struct GarbageRig {
    // CoreRig has already tried to load with the grammar alone and was refused. The second
    // load_vocab gets both graphs, and the search space is allocated only if it succeeds, so tests
    // can check loaded first.
    GarbageRig(char const* grammar, Kado::ParamSet const& params = Kado::ParamSet(),
               long bucket = 262144)
        : rig(kado_test::compile_grammar("--grammar", grammar, {"--states-per-unit", "1"}), 7,
              params, bucket),
          miniImage(MiniGraphImage({5, 6}))
    {
        EXPECT_EQ(rig.loaded, 0);  // refused without the mini graph
        EXPECT_TRUE(mini.init(miniImage.data(), int(miniImage.size())));
        Kado::ParamSet g;
        g.insert("graph", "Kado::ArcGraph*", &rig.graph);
        g.insert("minigraph", "Kado::ArcGraph*", &mini);
        loaded = rig.core->load_vocab(rig.share, g, 0.0f);
        if (loaded) rig.core->allocate_search_space();
    }
    Kado::MiniViteCore* search(int32_t key)
    {
        // Uses find because operator[] would add a null entry for an unknown key and change the
        // map size that the tests check.
        auto at = rig.core->garbageSearchesM.find(key);
        return at == rig.core->garbageSearchesM.end() ? nullptr : at->second;
    }
    kado_test::CoreRig rig;
    std::string miniImage;
    Kado::ArcGraph mini;
    int loaded = 0;
};

// Frame 0 call, frames 1 to 3 garbage, then please.
float CallGarbagePleaseS(int t, int id)
{
    // In the garbage frames both units count as good: for id 5 at t = 2, good is 5 and the score
    // is -1.0, while id 1 gets good = -1, which matches no leaf, and so -5.0.
    int const good = t == 0 ? 1 : t <= 3 ? (id == 5 || id == 6 ? id : -1) : 2;
    return id == good ? -1.0f : -5.0f;
}

TEST(MiniViteCoreGarbage, TheBestPathAbsorbsTheGarbageStretch)
{
    kado_test::LogCapture log("DEBUG");
    GarbageRig g(kCallGarbagePlease);
    ASSERT_EQ(g.loaded, 1);
    kado_test::ScriptedObsModel obs(7, ScoreFrames(7, 7, CallGarbagePleaseS));
    ASSERT_TRUE(g.rig.start());
    // Starting an utterance makes no searches. One is made when a path first reaches a garbage
    // entry, here in frame 0 right after call.
    EXPECT_TRUE(g.rig.core->garbageSearchesM.empty());
    for (int r : g.rig.run(obs, 7))
        EXPECT_GE(r, 0);
    EXPECT_TRUE(log.contains("New minisearch, t:0  s:4")) << log.text();
    ASSERT_EQ(g.rig.core->garbageSearchesM.size(), 1u);
    ASSERT_NE(g.search(kKey), nullptr);

    Kado::BasicSearchResult<float> result;
    ASSERT_TRUE(g.rig.core->finish_utterance(result, 1));
    ASSERT_EQ(result.get_hyp_count(), 1);
    ASSERT_EQ(result.get_tok_count(0), 3);
    EXPECT_EQ(result(0, 0)->get_token(), kCall);
    EXPECT_EQ(result(0, 1)->get_token(), kGarbage);
    EXPECT_EQ(result(0, 2)->get_token(), kPlease);
    EXPECT_EQ(g.rig.graph.garbage_lexeme(), kGarbage);
    // The garbage stretch spans the garbage frames.
    EXPECT_EQ(result(0, 1)->get_start_frame(), 1);
    // The end frame is one past the last frame consumed: frames 1 to 3 are garbage, so the stretch
    // ends at 4.
    EXPECT_EQ(result(0, 1)->get_end_frame(), 4);

    // The garbage record's previous record is the grammar's record at the
    // garbage entry.
    int const final = g.rig.position_of(g.rig.graph.final_state(0));
    ASSERT_GE(final, 0);
    TraceBackStruct const* r = g.rig.core->curTraceM[final];
    // Walks back from the final state past the record of please to the garbage record.
    while (r && r->lexeme != kGarbage)
        r = r->previous;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, kReentry);
    ASSERT_NE(r->previous, nullptr);
    EXPECT_EQ(r->previous->lexeme, kCall);
    EXPECT_EQ(r->previous->state, kN1);
    // A record made while frame t is processed carries t + 1, so the end of call in frame 0 is
    // stamped 1.
    EXPECT_EQ(r->previous->frame, 1);
}

TEST(MiniViteCoreGarbage, AOneFrameStretchEndsInARecordOfFrameTPlusTwo)
{
    kado_test::LogCapture log("DEBUG");
    GarbageRig g(kCallGarbagePlease);
    kado_test::ScriptedObsModel obs(7, ScoreFrames(2, 7, CallGarbagePleaseS));
    ASSERT_TRUE(g.rig.start());
    g.rig.run(obs, 2);
    // Entered in the trace pass of frame 0, out in the step of frame 1.
    Kado::ViteCore& core = *g.rig.core;
    // The trace arrays are indexed by record frame, so index 2 exists only with at least three
    // entries.
    ASSERT_GE(core.frameTraceCountM.size(), 3);
    TraceBackStruct const* exit = nullptr;
    for (long i = 0; i < core.frameTraceCountM[2]; ++i)
        if (core.frameFirstTraceM[2][i].lexeme == kGarbage) exit = &core.frameFirstTraceM[2][i];
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->frame, 2);
    EXPECT_FLOAT_EQ(exit->score, -3.0f);  // -1 call, -1 entry, -1 garbage leaf
    EXPECT_EQ(exit->previous->frame, 1);
    EXPECT_TRUE(log.contains("3 t:1  -> 4 t:2  GARBAGE -3.000")) << log.text();
    int const reentry = g.rig.position_of(kReentry);
    ASSERT_GE(reentry, 0);
    EXPECT_EQ(core.curTraceM[reentry], exit);
    EXPECT_EQ(core.curLabelM[reentry], -1);
}

TEST(MiniViteCoreGarbage, AReentryStateReachedTwiceKeepsTheStrictlyBetterScore)
{
    // Two garbage entries (keys 6 and 7), the first after call, the second
    // after hello, both re-entering state 5 (id 8).
    char const kTwoEntries[] =
        "nulls 7\n"
        "word call 1\n"
        "word hello 3\n"
        "word please 2\n"
        "edge 0 1 call\n"
        "edge 0 2 hello\n"
        "external 1 3 0 0\n"
        "external 2 4 1 0\n"
        "reenter 3 5\n"
        "reenter 4 5\n"
        "edge 5 6 please\n"
        "start 0\n"
        "final 6\n";
    // Both paths add the entry score and one leaf, -2.0 in all, so the first case ends at -1.0 -
    // 2.0 = -3.0. In the tie the path from call stays, because an equal score does not replace
    // what the re-entry state already holds.
    struct Case {
        float call, hello;
        int32_t winner;  // the word before the garbage
    } const cases[] = {{-1.0f, -2.0f, 0}, {-2.0f, -1.0f, 1}, {-1.5f, -1.5f, 0}};
    for (Case const& c : cases) {
        GarbageRig g(kTwoEntries);
        ASSERT_EQ(g.loaded, 1);
        kado_test::ScriptedObsModel obs(7, ScoreFrames(2, 7, [&](int t, int id) {
                                            if (t == 0)
                                                return id == 1 ? c.call : id == 3 ? c.hello : -9.0f;
                                            return id == 5 ? -1.0f : -9.0f;
                                        }));
        ASSERT_TRUE(g.rig.start());
        g.rig.run(obs, 2);
        // Both searches must exist, or the re-entry state would be reached only once and nothing
        // would be compared.
        ASSERT_EQ(g.rig.core->garbageSearchesM.size(), 2u);
        int const at = g.rig.position_of(8);
        ASSERT_GE(at, 0);
        TraceBackStruct const* r = g.rig.core->curTraceM[at];
        EXPECT_EQ(r->lexeme, 3);  // the garbage lexeme
        EXPECT_EQ(r->previous->lexeme, c.winner) << c.call << " " << c.hello;
        EXPECT_FLOAT_EQ(g.rig.core->curScoreM[at], std::max(c.call, c.hello) - 2.0f);
    }
}

TEST(MiniViteCoreGarbage, ARedoneTracePassKeepsTheEarlierRecordOnAnEqualConnect)
{
    // Buckets of two records: the root fills half of the first, the trace
    // pass of frame 0 makes two records and is redone in a fresh bucket after
    // it has connected the garbage search.
    kado_test::LogCapture log("DEBUG");
    GarbageRig g(kCallGarbagePlease, Kado::ParamSet(), 64);
    kado_test::ScriptedObsModel obs(7, ScoreFrames(1, 7, CallGarbagePleaseS));
    ASSERT_TRUE(g.rig.start());
    EXPECT_EQ(g.rig.step(obs), 0);
    EXPECT_TRUE(log.contains("Chunkalloc out of bucket"));
    Kado::MiniViteCore* mini = g.search(kKey);
    ASSERT_NE(mini, nullptr);
    ASSERT_EQ(mini->activeCountM, 1);
    TraceBackStruct const* redone = g.rig.core->frameFirstTraceM[1];
    ASSERT_NE(redone, nullptr);
    ASSERT_EQ(redone->state, kN1);
    TraceBackStruct const* kept = mini->curTraceM[0];
    // The second connect brings the same state and score, which is not strictly better, so the
    // search still points at the record of the abandoned pass. That record must stay readable for
    // as long as the search holds it.
    EXPECT_NE(kept, redone);
    EXPECT_EQ(kept->state, redone->state);
    EXPECT_EQ(kept->score, redone->score);
    EXPECT_FLOAT_EQ(mini->curScoreM[0], redone->score - 1.0f);
    // One message for two connects: the repeated one neither appended nor replaced.
    EXPECT_EQ(log.count("MiniViteCore::connect() activated state"), 1);
}

TEST(MiniViteCoreGarbage, SearchesRestartWithTheCoresParametersAndDieWithItsSearchSpace)
{
    GarbageRig g(kCallGarbagePlease, Params({{"mini_max_beam_size", "5.0"}}));
    kado_test::ScriptedObsModel obs(7, ScoreFrames(3, 7, CallGarbagePleaseS));
    ASSERT_TRUE(g.rig.start());
    g.rig.run(obs, 3);
    Kado::MiniViteCore* mini = g.search(kKey);
    ASSERT_NE(mini, nullptr);
    EXPECT_FLOAT_EQ(mini->beamFloatM, 5.0f);
    // The list must hold something here, or finding it empty after the restart would prove
    // nothing.
    EXPECT_GT(mini->activeCountM, 0);
    // The next utterance's parameters reach the search, and its list is
    // emptied before the start pass connects nothing.
    g.rig.params = Params({{"mini_max_beam_size", "4.0"}});
    ASSERT_TRUE(g.rig.start());
    // The search object is kept between utterances and only restarted, so the pointer is the same.
    EXPECT_EQ(g.search(kKey), mini);
    EXPECT_FLOAT_EQ(mini->beamFloatM, 4.0f);
    EXPECT_EQ(mini->activeCountM, 0);
    // Do not use mini after this call: the searches go away with the search space.
    g.rig.core->free_search_space();
    EXPECT_TRUE(g.rig.core->garbageSearchesM.empty());
}

TEST(MiniViteCoreGarbage, TheLatticeOfAGarbagePathHoldsOnlyFiniteScores)
{
    kado_test::LogCapture log("DEBUG");
    GarbageRig g(kCallGarbagePlease);
    kado_test::ScriptedObsModel obs(7, ScoreFrames(7, 7, CallGarbagePleaseS));
    ASSERT_TRUE(g.rig.start());
    g.rig.run(obs, 7);
    Kado::TelevitLatticeBuilder builder{Kado::ParamSet()};
    Kado::BasicLattice<float> lattice;
    Kado::TraceRecordContainer traces(g.rig.core.get());
    builder.build_lattice(traces, lattice);
    // Stops here on an empty lattice, since the loop below would then pass without checking a
    // single score.
    ASSERT_FALSE(lattice.arcs.empty());
    int garbageArcs = 0;
    for (Kado::LatticeArc<float> const& arc : lattice.arcs) {
        EXPECT_TRUE(std::isfinite(arc.score)) << arc.label;
        garbageArcs += arc.label == kGarbage;
    }
    EXPECT_GE(garbageArcs, 1);
    for (float f : lattice.final_scores)
        EXPECT_TRUE(std::isfinite(f));
    EXPECT_FALSE(log.contains("Invalid arc position"));
}

TEST(MiniViteCoreGarbage, AMiniGraphLargerThanTheGrammarHasItsPagesBeforeTheFirstPass)
{
    std::vector<int> units;
    for (int u = 0; u < 300; ++u)
        units.push_back(u);
    // The grammar has 7 states and the mini graph 302, and both searches share one page table.
    // Sized by the grammar alone, a single page of 64 would do; the mini graph needs 5. Units run
    // up to 299, hence 300 leaves.
    kado_test::CoreRig rig(
        kado_test::compile_grammar("--grammar", kCallGarbagePlease, {"--states-per-unit", "1"}),
        300);
    std::string const image = MiniGraphImage(units);
    Kado::ArcGraph mini;
    ASSERT_TRUE(mini.init(image.data(), int(image.size())));
    Kado::ParamSet p;
    p.insert("graph", "Kado::ArcGraph*", &rig.graph);
    p.insert("minigraph", "Kado::ArcGraph*", &mini);
    // No utterance is started in this test, so the pages must be there as soon as load_vocab
    // returns.
    ASSERT_EQ(rig.core->load_vocab(rig.share, p, 0.0f), 1);
    EXPECT_GE(int64_t(rig.map.capacity()) * 64, int64_t(mini.state_count()));
}

}  // namespace garbage

}  // namespace mini_vite_core_kado_test
}  // namespace
