// The Viterbi core over compiled grammars with scripted scores: score
// arithmetic, pruning, the trace pass, the end-of-utterance test, best and
// common paths, the language-model context and the limits of the search
// space and the trace arena.
#include "ViteCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "trace_container.h"
#include "vite_core_rig.h"

namespace {
namespace ViteCore_test {

using Kado::TraceBackStruct;
using Kado::ViteSearchBase;
using kado_test::compile_grammar;
using kado_test::CoreRig;
using kado_test::Params;
using kado_test::ScoreFrames;
using kado_test::ScriptedObsModel;

// Serves as the threshold that no record falls below when a pass is asked to keep everything, and
// as the starting value when a maximum over record scores is searched.
constexpr float kNo = ViteSearchBase::kNoScore;

// The top bit of a record's frame field can hold a mark, which the common-path test checks is gone
// afterwards. Masking it gives the plain frame number whether or not the mark is set.
int32_t FrameOf(TraceBackStruct const* r) { return r->frame & 0x7FFFFFFF; }

// Emitting states 0 (entered from the start with leaf 7) and 1 (from 0 with
// label 9 and weight -1.5, then a word end into null state 3).
char const kArithmetic[] =
    "states 2 2\n"
    "word w 0\n"
    "arc 2 0 7\n"
    "arc 0 1 9 -1.5 exit\n"
    "arc 1 3 0\n"
    "start 2\n"
    "final 3\n";

// An entry's new score is its old score plus the transition score of the leaf, the arc's weight
// and the leaf's score in the current frame. The values are sums of powers of two, so the exact
// float comparisons hold.
TEST(ViteCoreTest, SelfLoopAndArcScoresAddInTheirOrder)
{
    CoreRig rig(compile_grammar("--arcs", kArithmetic), 10);
    ASSERT_EQ(rig.loaded, 1);
    // The self-loop score is looked up by the leaf of the state that stays (7), the forward score
    // by the leaf being entered (9). The two values differ, so swapping the tables would show in
    // the sums.
    rig.am.trans().self_loop()[7] = -0.25f;
    rig.am.trans().forward()[9] = -0.5f;
    ScriptedObsModel obs(10, ScoreFrames(2, 10, [](int t, int id) {
                             if (t == 0) return id == 7 ? -100.0f : 0.0f;
                             return id == 7 ? -5.0f : id == 9 ? -4.0f : 0.0f;
                         }));
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(rig.step(obs), 0);
    // After one step the per-frame arrays have two entries: index 0 belongs to the start and index
    // t + 1 to the step of frame t. A frame without records has a null first pointer and a count
    // of 0.
    ASSERT_EQ(rig.core->emittingCountM, 1);
    EXPECT_EQ(rig.core->curScoreM[0], -100.0f);
    // No entry carried the word-exit flag: the frame made no record.
    ASSERT_EQ(rig.core->frameTraceCountM.size(), 2);
    EXPECT_EQ(rig.core->frameFirstTraceM[1], nullptr);
    EXPECT_EQ(rig.core->frameTraceCountM[1], 0);

    rig.step(obs);
    int const self = rig.position_of(0), next = rig.position_of(1);
    ASSERT_GE(self, 0);
    ASSERT_GE(next, 0);
    // Staying in state 0 gives -100 - 0.25 - 5 = -105.25. Moving to state 1 gives -100 - 0.5 - 1.5
    // - 4 = -106, where -1.5 is the weight written on the arc.
    EXPECT_EQ(rig.core->curScoreM[self], -105.25f);
    EXPECT_EQ(rig.core->curScoreM[next], -106.0f);
    EXPECT_EQ(rig.core->curLabelM[next], 9);
    // State 1 was entered over the arc marked exit, so its arc into null state 3 now counts as a
    // word end and files one record in this frame.
    EXPECT_EQ(rig.core->frameTraceCountM[2], 1);
}

// A start state with arcs into five emitting states, leaves 0-4, each with
// a word end into null state 6.
char const kFan5[] =
    "states 5 2\n"
    "word w 0\n"
    "arc 5 0 0 exit\n"
    "arc 5 1 1 exit\n"
    "arc 5 2 2 exit\n"
    "arc 5 3 3 exit\n"
    "arc 5 4 4 exit\n"
    "arc 0 6 0\n"
    "arc 1 6 0\n"
    "arc 2 6 0\n"
    "arc 3 6 0\n"
    "arc 4 6 0\n"
    "start 5\n"
    "final 6\n";

// The rank limit works through a score threshold, not a head count. With a limit of 3 and scores
// -1, -2, -2, -2, -4 the third best score is -2, so four states stay because all of them reach -2.
TEST(ViteCoreTest, RankLimitKeepsEveryTieOfTheThreshold)
{
    struct Case {
        std::vector<float> scores;
        std::set<int32_t> kept;
    } const cases[] = {
        {{-1, -2, -2, -3, -4}, {0, 1, 2}},
        {{-1, -2, -2, -2, -4}, {0, 1, 2, 3}},
        {{-4, -3, -2, -1, -2}, {2, 3, 4}},
    };
    for (Case const& c : cases) {
        CoreRig rig(compile_grammar("--arcs", kFan5), 5, Params({{"max_active_states", "3"}}));
        ASSERT_EQ(rig.loaded, 1);
        ScriptedObsModel obs(5,
                             ScoreFrames(1, 5, [&](int, int id) { return c.scores[size_t(id)]; }));
        rig.start();
        rig.step(obs);
        std::set<int32_t> kept;
        // The upper four bits of a state word are flags such as the word-exit flag, so they are
        // masked off before the state number is compared.
        for (int32_t i = 0; i < rig.core->emittingCountM; ++i)
            kept.insert(rig.core->curStateM[i] & 0x0FFFFFFF);
        EXPECT_EQ(kept, c.kept);
    }
}

// A start entry is compared with the beam around the first frame's best score, here 0. An entry of
// -25 lies outside the default beam and gives no successors; -19.5 lies inside and reaches all
// five states.
TEST(ViteCoreTest, StartEntriesBelowTheBeamOfTheFirstFrameAreNotExtended)
{
    struct Case {
        float entry;
        int32_t successors;
    } const cases[] = {{-25.0f, 0}, {-19.5f, 5}};
    for (Case const& c : cases) {
        CoreRig rig(compile_grammar("--arcs", kFan5), 5, Kado::ParamSet(), 262144, c.entry);
        ScriptedObsModel obs(5, ScoreFrames(1, 5, [](int, int) { return 0.0f; }));
        rig.start();
        rig.step(obs);
        EXPECT_EQ(rig.core->emittingCountM, c.successors) << c.entry;
    }
}

// A (leaf 0) ends a word into 4; B (leaf 1) leads only into C (leaf 2).
char const kSelfLoopBeam[] =
    "states 3 2\n"
    "word w 0\n"
    "arc 3 0 0 exit\n"
    "arc 3 1 1\n"
    "arc 0 4 0\n"
    "arc 1 2 2 exit\n"
    "arc 2 4 0\n"
    "start 3\n"
    "final 4\n";

// In frame 1, A still scores 0, so the threshold is -30. The arc from B into C would reach -25 and
// pass by itself, but with B's self-loop at -25 - 50 = -75 B is dropped before its arcs are
// followed. At -25 - 1 = -26 B stays and C is entered.
TEST(ViteCoreTest, AnEntryWhoseSelfLoopFallsOutOfTheBeamIsNotExpanded)
{
    // B enters with -25 (inside the beam of 30); in the next frame its
    // self-loop scores -75 or -26, its arc into C -25.
    struct Case {
        float bFrame1;
        bool cEntered;
    } const cases[] = {{-50.0f, false}, {-1.0f, true}};
    for (Case const& c : cases) {
        CoreRig rig(compile_grammar("--arcs", kSelfLoopBeam), 3, Params({{"max_beam_size", "30"}}));
        ScriptedObsModel obs(3, ScoreFrames(2, 3, [&](int t, int id) {
                                 if (id != 1) return 0.0f;
                                 return t == 0 ? -25.0f : c.bFrame1;
                             }));
        rig.start();
        rig.run(obs, 2);
        EXPECT_EQ(rig.position_of(2) >= 0, c.cEntered) << c.bFrame1;
    }
}

// P (state 0) and Q (state 2) both lead into T (state 3): P with label 5
// and no exit flag, Q with label 6 and the exit flag.  Q is reached over a
// word end of W1 (state 1) into N (state 5), so its record differs from P's.
char const kTwoWaysIntoT[] =
    "states 4 3\n"
    "word w 0\n"
    "word v 1\n"
    "arc 4 0 0\n"
    "arc 4 1 1 exit\n"
    "arc 0 3 5\n"
    "arc 1 5 0\n"
    "arc 5 2 2\n"
    "arc 2 3 6 exit\n"
    "arc 3 6 1\n"
    "start 4\n"
    "final 6\n";

// P is extended before Q, so T's state word and label come from P in all three cases. A better
// score through Q replaces only the score and the record. On a tie the first arrival keeps its
// record too.
TEST(ViteCoreTest, AStateEnteredTwiceKeepsTheBetterScoreAndTheFirstWordAndLabel)
{
    struct Case {
        float viaP, viaQ;
        bool qRecord;  // T holds Q's record (the word end of W1)
    } const cases[] = {{-1.0f, -2.0f, false}, {-2.0f, -1.0f, true}, {-1.0f, -1.0f, false}};
    for (Case const& c : cases) {
        CoreRig rig(compile_grammar("--arcs", kTwoWaysIntoT), 7);
        ASSERT_EQ(rig.loaded, 1);
        // Label 5 scores -100 in frame 1, which keeps T out of the list while Q is being entered
        // over N. Both arcs into T therefore compete for the first time in frame 2, with nothing
        // but viaP and viaQ deciding.
        ScriptedObsModel obs(7, ScoreFrames(3, 7, [&](int t, int id) {
                                 if (t == 1 && id == 5) return -100.0f;  // no T before frame 2
                                 if (t < 2) return 0.0f;
                                 return id == 5 ? c.viaP : id == 6 ? c.viaQ : -3.0f;
                             }));
        rig.start();
        rig.run(obs, 3);
        int const t = rig.position_of(3);
        ASSERT_GE(t, 0);
        EXPECT_EQ(rig.core->curScoreM[t], std::max(c.viaP, c.viaQ));
        EXPECT_EQ(rig.core->curLabelM[t], 5);
        // The flag would be set if Q's arc had supplied the state word. It stays clear even when Q
        // has the better score, because P came first.
        EXPECT_EQ(rig.core->curStateM[t] & int32_t(ViteSearchBase::kWordExit), 0);
        TraceBackStruct const* r = rig.core->curTraceM[t];
        // Q's path passed the word end of lexeme 0 in the first step, so its record carries frame
        // 1. P's path has ended no word yet and still points at the root record.
        if (c.qRecord) {
            EXPECT_EQ(r->lexeme, 0);
            EXPECT_EQ(FrameOf(r), 1);
        } else {
            EXPECT_EQ(r, rig.core->rootTraceM);
        }
    }
}

// E (state 0) ends two words into X (state 2), weights from the test.
std::string TwoEnds(float w0, float w1)
{
    std::ostringstream s;
    s << "states 1 2\nword a 0\nword b 1\narc 1 0 0 exit\narc 0 2 0 " << w0 << "\narc 0 2 1 " << w1
      << "\nstart 1\nfinal 2\n";
    return s.str();
}

// Both arcs from E file a record, in the order of the arcs, even when the second loses. X then
// holds the label and record of the better one, and on equal scores those of the first.
TEST(ViteCoreTest, EveryWordEndMakesARecordAndTheEntryKeepsTheBetter)
{
    struct Case {
        float w0, w1;
        int32_t label;
    } const cases[] = {{-1.0f, -2.0f, 0}, {-2.0f, -1.0f, 1}, {-1.0f, -1.0f, 0}};
    for (Case const& c : cases) {
        CoreRig rig(compile_grammar("--arcs", TwoEnds(c.w0, c.w1)), 1);
        ScriptedObsModel obs(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
        rig.start();
        rig.step(obs);
        ASSERT_EQ(rig.core->frameTraceCountM[1], 2);
        TraceBackStruct const* first = rig.core->frameFirstTraceM[1];
        EXPECT_EQ(first[0].lexeme, 0);
        EXPECT_EQ(first[0].score, c.w0);
        EXPECT_EQ(first[1].lexeme, 1);
        EXPECT_EQ(first[1].score, c.w1);
        EXPECT_EQ(FrameOf(&first[1]), 1);
        int const x = rig.position_of(2);
        ASSERT_GE(x, 0);
        EXPECT_EQ(rig.core->curLabelM[x], c.label);
        // The lexeme numbers 0 and 1 match the order of the two records in the frame, so the
        // expected label also serves as the index of the expected record.
        EXPECT_EQ(rig.core->curTraceM[x], &first[c.label]);
        EXPECT_EQ(rig.core->curScoreM[x], std::max(c.w0, c.w1));
    }
}

// X2 is already at 0 through its own word end when the null arc from X1 arrives with 0 - 5 = -5.
// That is inside the beam, so a third record is filed for it, while X2's entry keeps the score and
// label of the earlier arrival.
TEST(ViteCoreTest, ANullArcAboveTheThresholdMakesARecordEvenIntoABetterEntry)
{
    // E ends words into X1 (2) and X2 (3); X1 leads on into X2 with -5.
    CoreRig rig(compile_grammar("--arcs",
                                "states 1 3\nword a 0\nword b 1\narc 1 0 0 exit\n"
                                "arc 0 2 0\narc 0 3 1\narc 2 3 2 -5\nstart 1\n"
                                "final 3\n"),
                1);
    ScriptedObsModel obs(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
    rig.start();
    rig.step(obs);
    ASSERT_EQ(rig.core->frameTraceCountM[1], 3);
    TraceBackStruct const* first = rig.core->frameFirstTraceM[1];
    EXPECT_EQ(first[2].lexeme, 2);  // the epsilon lexeme
    EXPECT_EQ(first[2].state, 3);
    EXPECT_EQ(first[2].score, -5.0f);
    // The record of the null arc links back to the record that brought X1 into the list, here the
    // first word end, so the alternative route stays traceable although X2's entry does not use
    // it.
    EXPECT_EQ(first[2].previous, &first[0]);
    int const x2 = rig.position_of(3);
    EXPECT_EQ(rig.core->curScoreM[x2], 0.0f);
    EXPECT_EQ(rig.core->curLabelM[x2], 1);
}

// A ladder of 40 rungs of null states after a word end, as a compiled
// grammar lists it: every null state x leads to x + 1 (weight -1), then to
// x + 2 (weight -3).  The closure files one record per arc, however many
// routes the ladder holds, and every state ends with its best route: single
// steps, -1 each.
TEST(ViteCoreTest, ALadderOfNullArcsClosesWithOneRecordPerArc)
{
    // With 40 rungs the null states run from 2 to 42. There are 40 single steps and 39 double
    // steps, 79 arcs, and with the word end into state 2 the frame files 80 records.
    int const rungs = 40;
    int const top = 2 + rungs;  // null states 2 .. top
    std::ostringstream text;
    text << "states 1 " << top << "\nword a 0\narc 1 0 0 exit\narc 0 2 0\n";
    int arcs = 0;
    for (int x = 2; x < top; ++x) {
        text << "arc " << x << " " << x + 1 << " 1 -1\n";
        ++arcs;
        if (x + 2 > top) continue;
        text << "arc " << x << " " << x + 2 << " 1 -3\n";
        ++arcs;
    }
    text << "start 1\nfinal " << top << "\n";
    // The best route to the top ends at -40, beyond what the default beams would keep, so both
    // beams are widened to let the whole ladder survive.
    CoreRig rig(compile_grammar("--arcs", text.str()), 1,
                Params({{"max_beam_size", "1000"}, {"word_beam", "1000"}}));
    ASSERT_TRUE(rig.loaded);
    ScriptedObsModel obs(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
    rig.start();
    rig.step(obs);
    EXPECT_EQ(rig.core->frameTraceCountM[1], 1 + arcs);
    for (int x = 2; x <= top; ++x) {
        int const at = rig.position_of(x);
        ASSERT_GE(at, 0) << x;
        // Single steps win everywhere: two of them cost -2, one double step -3. State 2 has score
        // 0 and state x has 2 - x, down to -40 at state 42.
        EXPECT_EQ(rig.core->curScoreM[at], float(2 - x)) << x;
    }
    // The result follows the records back: the one word, once.
    Kado::BasicSearchResult<float> result;
    // The best path runs through one word record and forty epsilon records. The epsilon records
    // add to the score but give no tokens.
    ASSERT_TRUE(rig.core->finish_utterance(result, 7));
    ASSERT_EQ(result.get_hyp_count(), 1);
    ASSERT_EQ(result.get_tok_count(0), 1);
    EXPECT_EQ(result(0, 0)->get_spelling(), "a");
}

char const kLoopWords[] = "a 0\nb 1\nc 2\nsil * 3\n";

// Per frame the winner's leaves score 0, the others -4.
std::vector<kado_test::ScriptedScoreFrame> WinnerFrames(std::vector<int> const& units)
{
    // Each unit owns three consecutive leaves, so id / 3 is the unit of a leaf: leaves 3 to 5
    // belong to unit 1, for example.
    return ScoreFrames(int(units.size()), 12,
                       [&](int t, int id) { return id / 3 == units[size_t(t)] ? 0.0f : -4.0f; });
}

// Reads the first hypothesis only. A result without a hypothesis gives an empty list, which lets
// callers compare without checking the count first.
std::vector<std::string> Spellings(Kado::BasicSearchResult<float>& result)
{
    std::vector<std::string> out;
    if (result.get_hyp_count() < 1) return out;
    for (int i = 0; i < result.get_tok_count(0); ++i)
        out.push_back(result(0, i)->get_spelling());
    return out;
}

TEST(ViteCoreTest, EveryPassFilesItsRecordsConsecutivelyAlsoAcrossBuckets)
{
    std::vector<int> units;
    for (int w : {0, 1, 3, 2, 0, 3, 1})
        for (int k = 0; k < 4; ++k)
            units.push_back(w);
    std::vector<std::string> words[2];
    // The large bucket holds the whole utterance. The second size is small enough that the records
    // spread over several buckets, so a pass that no longer fits has to move on as a whole.
    for (long bucket : {262144L, 32L * 24}) {
        CoreRig rig(compile_grammar("--words", kLoopWords), 12, Kado::ParamSet(), bucket);
        ScriptedObsModel obs(12, WinnerFrames(units));
        rig.start();
        for (int r : rig.run(obs, int(units.size())))
            ASSERT_EQ(r, 0);
        auto const& first = rig.core->frameFirstTraceM;
        auto const& count = rig.core->frameTraceCountM;
        // Seven words of four frames make 28 steps, and with the entry for the start the arrays
        // hold 29.
        ASSERT_EQ(count.size(), int(units.size()) + 1);
        for (int f = 0; f < count.size(); ++f) {
            ASSERT_EQ(first[f] == nullptr, count[f] == 0);
            // Plain indexing from the frame's first record is valid only if one pass never splits
            // across buckets. Each record found this way must carry the frame's own number and end
            // in a null state.
            for (long k = 0; k < count[f]; ++k) {
                EXPECT_EQ(FrameOf(&first[f][k]), f);
                EXPECT_TRUE(rig.graph.is_null_state(first[f][k].state));
            }
        }
        Kado::BasicSearchResult<float> result;
        ASSERT_TRUE(rig.core->finish_utterance(result, 3));
        // Index 0 holds the words from the large buckets, index 1 those from the small ones, and
        // the two must agree.
        words[bucket == 262144L ? 0 : 1] = Spellings(result);
    }
    EXPECT_EQ(words[0], (std::vector<std::string>{"a", "b", "sil", "c", "a", "sil", "b"}));
    EXPECT_EQ(words[1], words[0]);
}

// ---------------------------------------------------------------- end of utterance

TEST(ViteCoreTest, TrailingSilenceOfTheDefaultTimeoutEndsTheUtterance)
{
    // The timeout is counted from the last frame of the word. With "a" ending at frame 250 and a
    // default of 1000 frames, the condition first holds at frame 1250, the last of the 1250 steps.
    kado_test::LogCapture log("INFO");
    // "a" until frame 249, silence from frame 250 on.
    CoreRig rig(compile_grammar("--words", "a 0\nsil * 1\n"), 6);
    // Unit 0 is "a" and unit 1 the silence. Comparing the two conditions makes exactly one unit
    // win in each frame, with the change at frame 250.
    ScriptedObsModel obs(6, ScoreFrames(1250, 6, [](int t, int id) {
                             return (id / 3 == 0) == (t < 250) ? 0.0f : -10.0f;
                         }));
    rig.start();
    // Asked directly after the start, before any frame was scored, the test for the end of the
    // utterance must answer no.
    EXPECT_EQ(rig.core->silence_firmup(0), 0);
    std::vector<int> const r = rig.run(obs, 1250);
    // The first 1249 steps return 0; the last returns the number of frames of the timeout, not
    // just a flag.
    EXPECT_EQ(std::count(r.begin(), r.end() - 1, 0), 1249);
    EXPECT_EQ(r.back(), 1000);
    TraceBackStruct const* best = rig.core->curTraceM[rig.core->bestWordEndIndexM];
    EXPECT_EQ(FrameOf(best), 1250);
    EXPECT_TRUE(log.contains("firmup at frame 1250"));
}

TEST(ViteCoreTest, OnlySilenceEndsAfterTheSilenceOnlyTimeout)
{
    kado_test::LogCapture log("INFO");
    CoreRig rig(compile_grammar("--words", "a 0\nsil * 1\n"), 6,
                Params({{"silence_only_timeout", "20"}, {"Command-Timeout", "777"}}));
    ScriptedObsModel obs(6, ScoreFrames(30, 6, [](int, int id) { return id < 3 ? -10.0f : 0.0f; }));
    rig.start();
    std::vector<int> const r = rig.run(obs, 21);
    // Frame fields count from 1: the step of frame 19 measures 20 frames.
    EXPECT_EQ(std::count(r.begin(), r.begin() + 19, 0), 19);
    // The silence-only timeout of 20 decides when the utterance ends, but the value returned is
    // the command timeout. Setting that to 777 keeps the two apart.
    EXPECT_EQ(r[19], 777);
    EXPECT_TRUE(log.contains("Silence only firmup at frame 20"));
}

TEST(ViteCoreTest, ACompleteFinalStateEndsAfterTheShorterTimeout)
{
    // "a" for frames 0-9, then silence; "b" never wins.
    struct Case {
        char const* grammar;
        // Steps count from 0 and frames from 1. "a" ends at frame 10, so a timeout of 30 is
        // reached at frame 40, which is step 39, and a timeout of 60 at frame 70, which is step
        // 69.
        int firstEnd;  // step that first ends the utterance
        int result;
        char const* text;
    } const cases[] = {
        {"nulls 2\nword a 0\nword b 2\nword sil * 1\nedge 0 1 a\nedge 1 1 sil\nstart 0\n"
         "final 1\n",
         39, 30, "Complete firmup at frame 40"},
        {"nulls 3\nword a 0\nword b 2\nword sil * 1\nedge 0 1 a\nedge 1 1 sil\nedge 1 2 b\n"
         "start 0\nfinal 1\nfinal 2\n",
         69, 60, "Incomplete firmup at frame 70"},
    };
    // In the first grammar only silence can follow "a", so the command is complete and the shorter
    // timeout applies. In the second an edge with "b" leaves the same final state, more speech
    // could follow, and the longer timeout applies.
    for (auto const& c : cases) {
        kado_test::LogCapture log("INFO");
        CoreRig rig(compile_grammar("--grammar", c.grammar), 9,
                    Params({{"Unambiguous-Command-Timeout", "30"}, {"Command-Timeout", "60"}}));
        ASSERT_EQ(rig.loaded, 1);
        ScriptedObsModel obs(9, ScoreFrames(80, 9, [](int t, int id) {
                                 int const unit = id / 3;
                                 return (t < 10 ? unit == 0 : unit == 1) ? 0.0f : -10.0f;
                             }));
        rig.start();
        std::vector<int> const r = rig.run(obs, 80);
        // Looks for the first step that does not return 0. The steps after it are run but their
        // results are not checked.
        auto const first = std::find_if(r.begin(), r.end(), [](int v) { return v != 0; });
        ASSERT_NE(first, r.end());
        EXPECT_EQ(first - r.begin(), c.firstEnd);
        EXPECT_EQ(*first, c.result);
        EXPECT_TRUE(log.contains(c.text)) << log.text();
    }
}

// ---------------------------------------------------------------- paths

char const kTwoWordLoop[] =
    "nulls 2\nword a 0\nword b 1\nedge 0 1 a\nedge 0 1 b\nedge 1 1 a\nedge 1 1 b\nstart 0\n"
    "final 1 -1.0\n";

// Checks that the tokens of a path join without gaps: each starts at the frame where the one
// before ended, the first at 0 and the last at the frame of the newest record.
TEST(ViteCoreTest, TheBestPathGivesChainedTokensAndTheFinalCost)
{
    CoreRig rig(compile_grammar("--grammar", kTwoWordLoop), 6);
    // Short words win: a self-loop costs more than a step forward.
    rig.am.trans().self_loop().assign(6, -1.0f);
    rig.am.trans().forward().assign(6, -0.1f);
    ScriptedObsModel obs(6, ScoreFrames(14, 6, [](int, int id) { return id < 3 ? -5.0f : -1.0f; }));
    rig.start();
    rig.run(obs, 14);
    Kado::BasicSearchResult<float> result;
    ASSERT_TRUE(rig.core->finish_utterance(result, 7));
    ASSERT_EQ(result.get_hyp_count(), 1);
    EXPECT_TRUE(result.is_token_valid());
    EXPECT_TRUE(result.is_spelling_valid());
    EXPECT_TRUE(result.is_frame_valid());
    EXPECT_TRUE(result.is_score_valid());
    int const n = result.get_tok_count(0);
    ASSERT_GE(n, 2);
    int previousEnd = 0;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        auto tok = result(0, i);
        EXPECT_EQ(tok->get_spelling(), "b");
        EXPECT_EQ(tok->get_token(), 1);
        EXPECT_EQ(tok->get_vocabulary_handle(), 7);
        EXPECT_EQ(tok->get_start_frame(), previousEnd);
        EXPECT_GT(tok->get_end_frame(), tok->get_start_frame());
        previousEnd = tok->get_end_frame();
        sum += tok->get_score();
    }
    // Null states are numbered after the emitting ones, so null state 1 of the grammar, the final
    // one, is nstates() + 1 in the core's list.
    long position = rig.position_of(rig.graph.nstates() + 1);
    TraceBackStruct const* newest = rig.core->curTraceM[position];
    EXPECT_EQ(previousEnd, FrameOf(newest));
    EXPECT_EQ(result.get_end_frame(0), FrameOf(newest));
    EXPECT_EQ(result.get_start_frame(0), 0);
    // A token's score is the difference between its record and the one before, so the sum over all
    // tokens collapses to the newest record minus the root. The tolerance allows for rounding in
    // the additions.
    EXPECT_NEAR(sum, newest->score - rig.core->rootTraceM->score, 1e-3);
    // The final weight of -1 enters the score of the hypothesis but none of the token scores.
    EXPECT_FLOAT_EQ(result.get_score(0), newest->score - 1.0f);
}

// Starting already closes over null arcs, so the epsilon edge brings the final state into the list
// before any frame. The hypothesis exists, has no tokens, and its score is the final weight alone.
TEST(ViteCoreTest, AnEpsilonOnlyPathGivesAHypothesisWithoutTokens)
{
    CoreRig rig(compile_grammar("--grammar",
                                "nulls 2\nword a 0\nedge 0 1 <epsilon>\n"
                                "edge 0 1 a\nstart 0\nfinal 1 -0.5\n"),
                3);
    rig.start();
    Kado::BasicSearchResult<float> result;
    ASSERT_TRUE(rig.core->finish_utterance(result, 1));
    ASSERT_EQ(result.get_hyp_count(), 1);
    EXPECT_EQ(result.get_tok_count(0), 0);
    EXPECT_FLOAT_EQ(result.get_score(0), -0.5f);
}

// Only null state 2 is final, so an utterance that stops after "a" ends in a state the grammar
// does not accept.
char const kAThenB[] = "nulls 3\nword a 0\nword b 1\nedge 0 1 a\nedge 1 2 b\nstart 0\nfinal 2\n";

// With final scores applied, a path that stops after "a" is not accepted: the result has no
// hypothesis and a warning is logged. With them off, the best path counts wherever it ends and no
// warning appears.
TEST(ViteCoreTest, WithoutAFinalEntryTheResultIsEmptyUnlessFinalScoresAreOff)
{
    struct Case {
        char const* apply;
        int hyps;
        bool warning;
    } const cases[] = {{"1", 0, true}, {"0", 1, false}};
    for (auto const& c : cases) {
        kado_test::LogCapture log("WARNING");
        CoreRig rig(compile_grammar("--grammar", kAThenB), 6,
                    Params({{"apply_final_scores", c.apply}}));
        ScriptedObsModel obs(6,
                             ScoreFrames(5, 6, [](int, int id) { return id < 3 ? 0.0f : -30.0f; }));
        rig.start();
        rig.run(obs, 5);
        Kado::BasicSearchResult<float> result;
        // The call returns true even when no final state was reached. A caller has to look at the
        // number of hypotheses to tell an empty result from a path.
        ASSERT_TRUE(rig.core->finish_utterance(result, 1));
        ASSERT_EQ(result.get_hyp_count(), c.hyps);
        EXPECT_EQ(log.contains("Final state not reached"), c.warning);
        if (c.hyps) {
            EXPECT_EQ(Spellings(result), std::vector<std::string>{"a"});
        }
    }
    // Right after the start no null entry is final either.
    kado_test::LogCapture log("WARNING");
    CoreRig rig(compile_grammar("--grammar", kAThenB), 6);
    rig.start();
    Kado::BasicSearchResult<float> result;
    EXPECT_TRUE(rig.core->finish_utterance(result, 1));
    EXPECT_EQ(result.get_hyp_count(), 0);
    EXPECT_TRUE(log.contains("Final state not reached"));
}

// The final state is reached from the word's end only through an epsilon
// arc between null states: with or without lattice records the frame step
// carries the word end over it, and both give the same hypothesis.
TEST(ViteCoreTest, AWordEndReachesTheFinalStateThroughAnEpsilonArcInEitherMode)
{
    char const grammar[] =
        "nulls 3\nword a 0\nedge 0 1 a\nedge 1 2 <epsilon>\nstart 0\nfinal 2 -0.5\n";
    // Collects the hypothesis score of each mode. Whether lattice records are kept may change how
    // many records are filed but not the score of the best path.
    std::vector<float> scores;
    for (char const* lattice : {"1", "0"}) {
        SCOPED_TRACE(lattice);
        kado_test::LogCapture log("WARNING");
        CoreRig rig(compile_grammar("--grammar", grammar), 6,
                    Params({{"generate_lattice", lattice}}));
        ScriptedObsModel obs(6,
                             ScoreFrames(5, 6, [](int, int id) { return id < 3 ? 0.0f : -30.0f; }));
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.run(obs, 5), std::vector<int>(5, 0));
        Kado::BasicSearchResult<float> result;
        ASSERT_TRUE(rig.core->finish_utterance(result, 1));
        ASSERT_EQ(result.get_hyp_count(), 1);
        EXPECT_EQ(Spellings(result), std::vector<std::string>{"a"});
        EXPECT_EQ(result.get_end_frame(0), 5);
        EXPECT_FALSE(log.contains("Final state not reached"));
        scores.push_back(result.get_score(0));
    }
    EXPECT_FLOAT_EQ(scores[0], scores[1]);
}

// Once reported, a common part is not given again: the next partial result starts behind it, and
// the final result holds only the remaining words. Joining all results in order gives the whole
// utterance once.
TEST(ViteCoreTest, TheCommonPathIsReportedOnceAndTheFinalResultFollowsIt)
{
    CoreRig rig(compile_grammar("--grammar",
                                "nulls 4\nword a 0\nword b 1\nword c 2\n"
                                "edge 0 1 a\nedge 1 2 b\nedge 2 3 c\nstart 0\n"
                                "final 3\n"),
                9, Params({{"max_beam_size", "8"}}));
    ScriptedObsModel obs(
        9, ScoreFrames(18, 9, [](int t, int id) { return id / 3 == t / 6 ? 0.0f : -10.0f; }));
    rig.start();
    // Ten frames cover all of "a" (frames 0 to 5) and part of "b". With losing leaves at -10 and a
    // beam of 8, the surviving entries share the word end of "a" at frame 6.
    rig.run(obs, 10);
    Kado::BasicSearchResult<float> partial;
    ASSERT_TRUE(rig.core->common_path(partial, 2));
    ASSERT_EQ(partial.get_hyp_count(), 1);
    EXPECT_EQ(Spellings(partial), std::vector<std::string>{"a"});
    EXPECT_EQ(partial.get_end_frame(0), 6);
    EXPECT_EQ(partial(0, 0)->get_start_frame(), 0);
    // Nothing new at once.
    Kado::BasicSearchResult<float> again;
    ASSERT_TRUE(rig.core->common_path(again, 2));
    // Finding the common part marks records in the top bit of the frame field, so a mark left
    // behind would make the field negative. The loop below follows every entry back to the root to
    // check that none is left, as later passes read these frame numbers.
    EXPECT_EQ(again.get_hyp_count(), 0);
    // No record keeps the mark.
    for (int32_t i = 0; i < rig.core->activeCountM; ++i)
        for (TraceBackStruct* r = rig.core->curTraceM[i]; r; r = r->previous)
            ASSERT_GE(r->frame, 0);

    // Ten steps plus these eight make the 18 scripted frames, enough for "b" and "c" to finish.
    rig.run(obs, 8);
    Kado::BasicSearchResult<float> final;
    ASSERT_TRUE(rig.core->finish_utterance(final, 2));
    EXPECT_EQ(Spellings(final), (std::vector<std::string>{"b", "c"}));
    // "b" starts at frame 6, where the reported "a" ended, and so does the hypothesis as a whole.
    EXPECT_EQ(final(0, 0)->get_start_frame(), 6);
    EXPECT_EQ(final.get_start_frame(0), 6);
}

// A context word that can follow the start state puts a second entry into the list, at the state
// behind that word. Token 0, "a", leads from null state 0 to 1; token 1, "b", has no edge there,
// so the start continues without a context.
TEST(ViteCoreTest, TheContextAddsASecondStartPoint)
{
    struct Case {
        int token;
        bool followed;
    } const cases[] = {{0, true}, {1, false}};
    for (auto const& c : cases) {
        kado_test::LogCapture log("INFO");
        CoreRig rig(compile_grammar("--grammar", kAThenB), 6);
        Kado::BasicSearchResult<float> context;
        // A context is an ordinary result with one hypothesis. Setting the token number of its
        // single token is enough for the lookup.
        context.allocate_hyp(1);
        context.allocate_tok(0, 1);
        context(0, 0)->set_token(c.token);
        // "b" wins from the first frame on: only the context lets it end.
        ScriptedObsModel obs(6,
                             ScoreFrames(6, 6, [](int, int id) { return id < 3 ? -30.0f : 0.0f; }));
        rig.start(&context);
        // This is null state 1 of the grammar, behind "a" and before "b", counted after the
        // emitting states.
        int const after = rig.graph.nstates() + 1;
        if (c.followed) {
            EXPECT_TRUE(log.contains("Lm context set to state " + std::to_string(after)));
            EXPECT_GE(rig.position_of(after), 0);
        } else {
            EXPECT_TRUE(log.contains("Failed to set LM context"));
            EXPECT_EQ(rig.position_of(after), -1);
        }
        rig.run(obs, 6);
        Kado::BasicSearchResult<float> result;
        ASSERT_TRUE(rig.core->finish_utterance(result, 1));
        // Without the context the path has to take "a" first.
        std::vector<std::string> const expected =
            c.followed ? std::vector<std::string>{"b"} : std::vector<std::string>{"a", "b"};
        EXPECT_EQ(Spellings(result), expected);
    }
}

// ---------------------------------------------------------------- limits

// E ends k words into X: k records in the step of frame 0.
std::string WordEnds(int k)
{
    // The text has one emitting state, number 0, the start state 1 and the final null state 2. All
    // k arcs have weight 0, so their records tie and keep the order of the words.
    std::ostringstream s;
    s << "states 1 2\n";
    for (int i = 0; i < k; ++i)
        s << "word w" << i << " 0\n";
    s << "arc 1 0 0 exit\n";
    for (int i = 0; i < k; ++i)
        s << "arc 0 2 " << i << "\n";
    s << "start 1\nfinal 2\n";
    return s.str();
}

// A step's records must lie in one bucket. The root leaves nine places in bucket 0, so ten records
// do not fit there and the pass is redone from the beginning of bucket 1, which they fill exactly.
// Eleven fit no bucket, and the step fails after that one redo.
TEST(ViteCoreTest, APassLargerThanABucketEndsTheStepWithAnErrorAfterOneRedo)
{
    struct Case {
        int records;
        int result;
    } const cases[] = {{10, 0}, {11, -2}};
    for (auto const& c : cases) {
        // Ten records a bucket; the root takes the first place of bucket 0.
        CoreRig rig(compile_grammar("--arcs", WordEnds(c.records)), 1, Kado::ParamSet(),
                    10 * long(sizeof(TraceBackStruct)));
        ScriptedObsModel obs(1, ScoreFrames(2, 1, [](int, int) { return 0.0f; }));
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.step(obs), c.result);
        EXPECT_EQ(rig.arena.current_bucket, 1);
        // The flag is back at 0 after the redo whether it succeeded or not, so it does not outlast
        // the step.
        EXPECT_EQ(rig.arena.no_new_bucket, 0);
        if (c.result == 0) {
            EXPECT_EQ(rig.core->frameTraceCountM[1], 10);
            EXPECT_EQ(rig.core->frameFirstTraceM[1],
                      reinterpret_cast<TraceBackStruct*>(rig.arena.buckets[1]));
            continue;
        }
        EXPECT_EQ(rig.core->get_error_info().get_code(), -2);
        EXPECT_NE(rig.core->get_error_info().get_message().find("do not fit one arena bucket"),
                  std::string::npos);
        // A failed step leaves no partly filled frame: the count is 0, as for a frame without
        // records.
        EXPECT_EQ(rig.core->frameTraceCountM[1], 0);
        // The error sticks. A further step returns -2 again and does not advance to another
        // bucket.
        EXPECT_EQ(rig.step(obs), -2);
        EXPECT_EQ(rig.arena.current_bucket, 1);
    }
}

TEST(ViteCoreTest, MoreThan65535SuccessorsStayDistinct)
{
    // The number lies above 65535, so positions kept in 16 bits would wrap and two successors
    // would fall together, for example 65536 onto 0.
    int const n = 70000;
    std::ostringstream s;
    s << "states " << n << " 2\nword w 0\n";
    for (int i = 0; i < n; ++i)
        s << "arc " << n << " " << i << " 0\n";
    s << "start " << n << "\nfinal " << n + 1 << "\n";
    // The limit on active states is raised above n, because a lower one could drop states and hide
    // whether they were distinct.
    CoreRig rig(compile_grammar("--arcs", s.str()), 1, Params({{"max_active_states", "100000"}}));
    ASSERT_EQ(rig.loaded, 1);
    ScriptedObsModel obs(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
    rig.start();
    rig.step(obs);
    ASSERT_EQ(rig.core->emittingCountM, n);
    std::vector<char> seen(size_t(n), 0);
    for (int32_t i = 0; i < n; ++i) {
        int32_t const state = rig.core->curStateM[i] & 0x0FFFFFFF;
        ASSERT_LT(state, n);
        // The old count must be 0 on each visit. With exactly n entries, all numbered below n and
        // none repeated, each state appears once.
        EXPECT_EQ(seen[size_t(state)]++, 0);
    }
}

// From a capacity of 1, growth by a fraction that is rounded down could leave the size unchanged.
// Each list has to gain at least one place, and the result must match a run with ordinary
// capacities.
TEST(ViteCoreTest, SmallListsGrowByAtLeastOne)
{
    // Six states: the small footprint leaves a capacity of 1.
    char const graph[] =
        "states 4 2\nword w 0\narc 4 0 0 exit\narc 4 1 1 exit\narc 4 2 2 exit\n"
        "arc 4 3 3 exit\narc 0 5 0\narc 1 5 0\narc 2 5 0\narc 3 5 0\nstart 4\nfinal 5\n";
    std::vector<std::vector<float>> scores;
    for (char const* small : {"1", "0"}) {
        CoreRig rig(compile_grammar("--arcs", graph), 4, Params({{"small_footprint", small}}));
        if (small[0] == '1') {
            EXPECT_EQ(rig.core->capacityM, 1);
            EXPECT_EQ(rig.core->succCapacityM, 1);
        }
        ScriptedObsModel obs(4, ScoreFrames(3, 4, [](int t, int id) { return -float(id + t); }));
        rig.start();
        rig.run(obs, 3);
        std::vector<float> list(rig.core->curScoreM.get(),
                                rig.core->curScoreM.get() + rig.core->activeCountM);
        // The list ends with the four emitting states and null state 5, where their word ends
        // meet.
        EXPECT_EQ(list.size(), 5u);
        scores.push_back(list);
    }
    EXPECT_EQ(scores[0], scores[1]);
}

// State 0 has an empty range of arcs, and the next arc in the graph belongs to state 1. Reading
// past the empty range would bring state 2 into the list, so its absence shows that the range was
// respected.
TEST(ViteCoreTest, AReachableStateWithoutArcsReadsNoOtherArcs)
{
    // State 0 has no arcs; state 1 (unreachable) leads into 2.
    CoreRig rig(compile_grammar("--arcs",
                                "states 3 2\nword w 0\narc 3 0 0\narc 1 2 2 exit\n"
                                "arc 2 4 0\nstart 3\nfinal 4\n"),
                3);
    ASSERT_EQ(rig.loaded, 1);
    ScriptedObsModel obs(3, ScoreFrames(4, 3, [](int, int) { return 0.0f; }));
    rig.start();
    for (int t = 0; t < 4; ++t) {
        rig.step(obs);
        // State 0 lives on through its self-loop alone, which needs no arc in the graph. It has no
        // word end, so no frame files a record.
        EXPECT_GE(rig.position_of(0), 0);
        EXPECT_EQ(rig.position_of(2), -1);
        EXPECT_EQ(rig.core->frameTraceCountM[t + 1], 0);
    }
}

// Models are refused at two points: init turns down a model without transitions or without their
// arrays, and loading the vocabulary turns down a graph with labels the model has no leaf for.
// Both report it by returning 0.
TEST(ViteCoreTest, ModelsThatCannotScoreTheGraphAreRefused)
{
    std::string const image = compile_grammar("--arcs", kArithmetic);
    {
        CoreRig rig(image, 10);
        EXPECT_EQ(rig.initResult, 1);
        EXPECT_EQ(rig.loaded, 1);
    }
    {
        // Label 9 is no leaf of a nine-leaf model.
        CoreRig rig(image, 9);
        // Nine leaves are numbered 0 to 8, so label 9 is the first one outside. The message names
        // the label, which tells this refusal from other load errors.
        EXPECT_EQ(rig.loaded, 0);
        EXPECT_NE(rig.core->get_error_info().get_message().find("has label 9"), std::string::npos);
    }
    kado_test::ScriptedAcModel noTrans(10);
    noTrans.drop_trans_model();
    kado_test::ScriptedAcModel noArrays(10);
    noArrays.trans().drop_arrays();
    kado_test::ensure_master_logger();
    Kado::Logger logger("Search");
    for (auto* am : {&noTrans, &noArrays}) {
        // A new core is used for each model, so the refusal of the first cannot affect the second.
        Kado::ViteCore core;
        EXPECT_EQ(core.init(Kado::ParamSet(), am, logger), 0);
    }
    // A parameter set without a graph.
    Kado::ViteCore core;
    Kado::ViteCoreShareData share;
    EXPECT_EQ(core.load_vocab(share, Kado::ParamSet(), 0.0f), 0);
}

// The graph itself is well formed and is read without an error. Only the load refuses it, so
// graphOk is checked first to show which of the two steps said no.
TEST(ViteCoreTest, AGarbageEntryArcIsRefusedWithoutTheGarbageSearch)
{
    std::string const image =
        compile_grammar("--grammar",
                        "nulls 3\nword a 0\nedge 0 1 a\nexternal 1 2 1 0\nreenter 2 2\nstart 0\n"
                        "final 2\n");
    ASSERT_FALSE(image.empty());
    CoreRig rig(image, 3);
    ASSERT_TRUE(rig.graphOk);
    EXPECT_EQ(rig.loaded, 0);
}

// A later set is merged into the values in force: keys it names are replaced, all others stay both
// in the fields and in the stored set.
TEST(ViteCoreTest, ParametersKeepTheirValuesWhenALaterSetLacksThem)
{
    CoreRig rig(compile_grammar("--arcs", kArithmetic), 10,
                Params({{"max_beam_size", "12.5"}, {"Command-Timeout", "300"}}));
    rig.core->set_params(Params({{"word_beam", "7"}}));
    EXPECT_EQ(rig.core->beamFloatM, 12.5f);
    EXPECT_EQ(rig.core->wordBeamFloatM, 7.0f);
    EXPECT_EQ(rig.core->commandTimeoutM, 300);
    EXPECT_EQ(rig.core->paramsM.find_string("max_beam_size", ""), "12.5");
    EXPECT_EQ(rig.core->paramsM.find_string("word_beam", ""), "7");
    // "max_active_states" above the graph's states is lowered at the load.
    EXPECT_EQ(rig.core->maxActiveStatesM, 4);
}

// ---------------------------------------------------------------- the copying trace pass

// Whether p points into the count records at from.
bool Within(TraceBackStruct const* p, TraceBackStruct const* from, long count)
{
    // Comparing pointers into different arrays with < has no specified result, while std::less
    // gives a total order. The test needs that, as p usually lies outside the array.
    std::less<TraceBackStruct const*> const before;
    return !before(p, from) && before(p, from + count);
}

// The fields of a record that two passes must agree on: the previous record
// by its state and frame.
struct RecordView {
    // Two cores keep their records at different addresses, so the previous pointer itself cannot
    // be compared. Its state and frame stand for it.
    int32_t lexeme, state, frame;
    float score;
    int32_t previousState, previousFrame;
    bool operator==(RecordView const& o) const
    {
        return lexeme == o.lexeme && state == o.state && frame == o.frame && score == o.score &&
               previousState == o.previousState && previousFrame == o.previousFrame;
    }
};

std::ostream& operator<<(std::ostream& out, RecordView const& r)
{
    return out << "{" << r.lexeme << " s" << r.state << " t" << r.frame << " " << r.score << " <- s"
               << r.previousState << " t" << r.previousFrame << "}";
}

RecordView ViewOf(TraceBackStruct const* r)
{
    TraceBackStruct const* p = r->previous;
    // A record without a previous one, such as the root, gets -1 for both fields, a value no real
    // state or frame has.
    return RecordView{r->lexeme, r->state,          FrameOf(r),
                      r->score,  p ? p->state : -1, p ? FrameOf(p) : -1};
}

// The records of per-frame entry f.
std::vector<RecordView> FrameRecords(Kado::ViteCore const& core, int f)
{
    std::vector<RecordView> out;
    for (long k = 0; k < core.frameTraceCountM[f]; ++k)
        out.push_back(ViewOf(&core.frameFirstTraceM[f][k]));
    return out;
}

// The current list: state, score, label and record of every entry.
struct ListEntry {
    // The state word is taken with its flags, so two lists that differ only in a word-exit flag
    // count as different.
    int32_t state, label;
    float score;
    RecordView record;
    bool operator==(ListEntry const& o) const
    {
        return state == o.state && label == o.label && score == o.score && record == o.record;
    }
};

std::ostream& operator<<(std::ostream& out, ListEntry const& e)
{
    return out << "[s" << e.state << " l" << e.label << " " << e.score << " " << e.record << "]";
}

std::vector<ListEntry> List(Kado::ViteCore const& core)
{
    std::vector<ListEntry> out;
    for (int32_t i = 0; i < core.activeCountM; ++i)
        out.push_back(ListEntry{core.curStateM[i], core.curLabelM[i], core.curScoreM[i],
                                ViewOf(core.curTraceM[i])});
    return out;
}

// No record of the arena and no list entry points into the core's own array.
void ExpectNoLinkIntoTheOwnArray(Kado::ViteCore const& core)
{
    // The copying pass builds its records in this array and then moves them to the arena. The
    // array is reused, so any pointer left into it would later show the records of another frame.
    TraceBackStruct const* own = core.latticeRecordsM.get();
    for (int f = 0; f < core.frameTraceCountM.size(); ++f)
        for (long k = 0; k < core.frameTraceCountM[f]; ++k) {
            // Both the record's own place and its link are checked. A record can be copied
            // correctly while its previous pointer still leads to the old place of a record from
            // the same pass.
            TraceBackStruct const& r = core.frameFirstTraceM[f][k];
            EXPECT_FALSE(Within(&r, own, core.latticeCapacityM));
            EXPECT_FALSE(Within(r.previous, own, core.latticeCapacityM));
        }
    for (int32_t i = 0; i < core.activeCountM; ++i)
        EXPECT_FALSE(Within(core.curTraceM[i], own, core.latticeCapacityM));
}

std::vector<int> Repeat4(std::vector<int> const& words)
{
    std::vector<int> units;
    for (int w : words)
        for (int k = 0; k < 4; ++k)
            units.push_back(w);
    return units;
}

// Each step is followed by a retrace, copying in one core and in place in the other. With a
// threshold that drops nothing, scores, lists, records and the final path must agree exactly,
// though the records lie at different addresses.
TEST(ViteCoreLatticeCopyTest, WithoutAThresholdBothPassesGiveTheSameRecordsAndPath)
{
    struct Case {
        char const* mode;
        std::string grammar;
        int leaves;
        std::vector<int> winners;  // per frame, the unit whose leaves score 0
    } const cases[] = {
        {"--words", kLoopWords, 12, Repeat4({0, 1, 3, 2, 0, 3, 1})},
        {"--grammar", kTwoWordLoop, 6, Repeat4({0, 1, 1, 0})},
        // Word ends into X1 and X2, and X1 on into X2.
        {"--arcs",
         "states 1 3\nword a 0\nword b 1\narc 1 0 0 exit\narc 0 2 0 -1\narc 0 3 1 -3\n"
         "arc 2 3 2 -0.5\nstart 1\nfinal 3\n",
         1,
         {0, 0, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.grammar);
        std::string const image = compile_grammar(c.mode, c.grammar);
        CoreRig copy(image, c.leaves), inPlace(image, c.leaves);
        ASSERT_EQ(copy.loaded, 1);
        // For the grammars with three leaves per unit this selects the unit's leaves. The last
        // case has a single leaf, number 0, which always scores 0.
        auto frames = ScoreFrames(int(c.winners.size()), c.leaves, [&](int t, int id) {
            return id / 3 == c.winners[size_t(t)] ? 0.0f : -4.0f;
        });
        ScriptedObsModel obsCopy(c.leaves, frames), obsInPlace(c.leaves, frames);
        copy.start();
        inPlace.start();
        for (size_t t = 0; t < c.winners.size(); ++t) {
            copy.step(obsCopy);
            inPlace.step(obsInPlace);
            ASSERT_TRUE(copy.retrace(true, kNo));
            ASSERT_TRUE(inPlace.retrace(false, kNo));
            EXPECT_EQ(copy.core->bestWordEndScoreM, inPlace.core->bestWordEndScoreM);
            EXPECT_EQ(copy.core->bestWordEndIndexM, inPlace.core->bestWordEndIndexM);
            EXPECT_EQ(copy.core->bestScoreM, inPlace.core->bestScoreM);
            // The lists are compared after every frame, not just at the end, because the next step
            // extends these entries and a difference would spread from there.
            EXPECT_EQ(List(*copy.core), List(*inPlace.core)) << "frame " << t;
        }
        Kado::ViteCore const& a = *copy.core;
        Kado::ViteCore const& b = *inPlace.core;
        ASSERT_EQ(a.frameTraceCountM.size(), b.frameTraceCountM.size());
        ASSERT_EQ(a.frameFirstTraceM.size(), b.frameFirstTraceM.size());
        long records = 0;
        for (int f = 0; f < a.frameTraceCountM.size(); ++f) {
            // Only whether a frame has records is compared here. The addresses themselves differ
            // between the cores.
            EXPECT_EQ(a.frameFirstTraceM[f] == nullptr, b.frameFirstTraceM[f] == nullptr);
            EXPECT_EQ(FrameRecords(a, f), FrameRecords(b, f)) << "frame entry " << f;
            records += a.frameTraceCountM[f];
        }
        // Guards against a comparison of two empty traces, which would pass without testing
        // anything.
        EXPECT_GT(records, 0);
        ExpectNoLinkIntoTheOwnArray(a);

        Kado::BasicSearchResult<float> fromCopy, fromInPlace;
        ASSERT_TRUE(copy.core->finish_utterance(fromCopy, 1));
        ASSERT_TRUE(inPlace.core->finish_utterance(fromInPlace, 1));
        ASSERT_EQ(fromCopy.get_hyp_count(), 1);
        ASSERT_EQ(fromInPlace.get_hyp_count(), 1);
        EXPECT_EQ(Spellings(fromCopy), Spellings(fromInPlace));
        EXPECT_EQ(fromCopy.get_score(0), fromInPlace.get_score(0));
        EXPECT_EQ(fromCopy.get_end_frame(0), fromInPlace.get_end_frame(0));
        for (int i = 0; i < fromCopy.get_tok_count(0); ++i) {
            EXPECT_EQ(fromCopy(0, i)->get_end_frame(), fromInPlace(0, i)->get_end_frame());
            EXPECT_EQ(fromCopy(0, i)->get_score(), fromInPlace(0, i)->get_score());
        }
    }
}

// The epsilon arc reaches X2 with -1 - 0.5 = -1.5, and both passes hold it against the threshold.
// Word ends are held against it only when copying, so "b" at -3 is dropped there and stays in
// place.
TEST(ViteCoreLatticeCopyTest, TheThresholdDropsAWordEndOnlyFromTheCopyingPass)
{
    // Word ends a -> X1 (2) at -1 and b -> X2 (3) at -3; X1 -> X2 at -1.5.
    char const graph[] =
        "states 1 3\nword a 0\nword b 1\narc 1 0 0 exit\narc 0 2 0 -1\narc 0 3 1 -3\n"
        "arc 2 3 2 -0.5\nstart 1\nfinal 3\n";
    struct Case {
        float threshold;
        // At -2 the in-place pass keeps "a", "b" and the epsilon record. At -1.2 the epsilon
        // record at -1.5 drops out as well, which leaves the two word ends.
        size_t records;  // of the in-place pass; "b" is the second
    } const cases[] = {{-2.0f, 3}, {-1.2f, 2}};
    for (Case const& c : cases) {
        std::string const image = compile_grammar("--arcs", graph);
        CoreRig copy(image, 1), inPlace(image, 1);
        ScriptedObsModel obsCopy(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
        ScriptedObsModel obsInPlace(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
        copy.start();
        inPlace.start();
        copy.step(obsCopy);
        inPlace.step(obsInPlace);
        ASSERT_TRUE(copy.retrace(true, c.threshold));
        ASSERT_TRUE(inPlace.retrace(false, c.threshold));
        std::vector<RecordView> kept = FrameRecords(*inPlace.core, 1);
        ASSERT_EQ(kept.size(), c.records);
        EXPECT_EQ(kept[1].lexeme, 1);
        EXPECT_EQ(kept[1].score, -3.0f);
        // Taking "b" out of the in-place records gives exactly what the copying pass must have
        // filed, with the order of the others unchanged.
        kept.erase(kept.begin() + 1);
        EXPECT_EQ(FrameRecords(*copy.core, 1), kept) << c.threshold;
        EXPECT_EQ(copy.core->frameTraceCountM[1], long(c.records - 1));
        ExpectNoLinkIntoTheOwnArray(*copy.core);
    }
}

TEST(ViteCoreLatticeCopyTest, TheOwnArrayGrowsByAFactorOf1Point4AndEveryRecordArrives)
{
    struct Case {
        // The array starts with 100 places and grows to 140 and then 196. Exactly 100 records need
        // no growth, 101 need one, and 150 need two, since 140 is still too small.
        int records;
        int32_t capacity;
    } const cases[] = {{50, 100}, {100, 100}, {101, 140}, {150, 196}};
    for (Case const& c : cases) {
        CoreRig rig(compile_grammar("--arcs", WordEnds(c.records)), 1);
        ScriptedObsModel obs(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
        rig.start();
        // The array is not allocated until a copying pass needs it, so a core that has only been
        // started has a capacity of 0.
        EXPECT_EQ(rig.core->latticeCapacityM, 0);
        rig.step(obs);
        ASSERT_TRUE(rig.retrace(true, kNo));
        EXPECT_EQ(rig.core->latticeCapacityM, c.capacity) << c.records;
        ASSERT_EQ(rig.core->frameTraceCountM[1], c.records);
        // Growth happens in the middle of a pass. Checking lexeme, state and frame of each record
        // shows that those written before the array moved came along.
        TraceBackStruct const* first = rig.core->frameFirstTraceM[1];
        for (int k = 0; k < c.records; ++k) {
            EXPECT_EQ(first[k].lexeme, k);
            EXPECT_EQ(first[k].state, 2);
            EXPECT_EQ(FrameOf(&first[k]), 1);
        }
        ExpectNoLinkIntoTheOwnArray(*rig.core);
        // The entry of X holds the first of the equal records.
        int const x = rig.position_of(2);
        ASSERT_GE(x, 0);
        EXPECT_EQ(rig.core->curTraceM[x], &first[0]);
    }
}

// A retrace files a new block behind the records the step has already made. Two places of bucket 0
// are taken, so eight records just fit behind them, nine or ten move together to the start of
// bucket 1, and eleven fit nowhere.
TEST(ViteCoreLatticeCopyTest, TheBlockGoesWholeIntoOneBucket)
{
    // Buckets of ten records.  Without lattice records the step files the
    // root and the one record of X in bucket 0: eight places remain.
    long const record = long(sizeof(TraceBackStruct));
    struct Case {
        int records;
        bool placed;
        int32_t bucket;  // holding the block
        long offset;     // records before the block in its bucket
    } const cases[] = {{8, true, 0, 2}, {9, true, 1, 0}, {10, true, 1, 0}, {11, false, 0, 0}};
    for (Case const& c : cases) {
        CoreRig rig(compile_grammar("--arcs", WordEnds(c.records)), 1,
                    Params({{"generate_lattice", "0"}, {"nbest_size", "0"}}), 10 * record);
        ScriptedObsModel obs(1, ScoreFrames(1, 1, [](int, int) { return 0.0f; }));
        rig.start();
        ASSERT_EQ(rig.step(obs), 0);
        ASSERT_EQ(rig.core->generateLatticeM, 0);
        // The return value tells whether the block was placed. After a failure bucket 0 is still
        // the current one, so no bucket was used up in the attempt.
        EXPECT_EQ(rig.retrace(true, kNo), c.placed) << c.records;
        EXPECT_EQ(rig.arena.current_bucket, c.bucket);
        EXPECT_EQ(rig.arena.no_new_bucket, 0);
        if (!c.placed) {
            EXPECT_EQ(rig.core->get_error_info().get_code(), -2);
            EXPECT_NE(rig.core->get_error_info().get_message().find("do not fit one arena bucket"),
                      std::string::npos);
            EXPECT_EQ(rig.core->frameFirstTraceM[1], nullptr);
            EXPECT_EQ(rig.core->frameTraceCountM[1], 0);
            // When the block cannot be placed the null entries are taken off the list, which
            // leaves the emitting states only, and the frame has no records. The next step then
            // returns the same error.
            EXPECT_EQ(rig.core->activeCountM, rig.core->emittingCountM);
            EXPECT_EQ(rig.step(obs), -2);
            continue;
        }
        TraceBackStruct const* first = rig.core->frameFirstTraceM[1];
        EXPECT_EQ(first,
                  reinterpret_cast<TraceBackStruct*>(rig.arena.buckets[c.bucket]) + c.offset);
        ASSERT_EQ(rig.core->frameTraceCountM[1], c.records);
        for (int k = 0; k < c.records; ++k)
            EXPECT_EQ(first[k].lexeme, k);
        // The next free place follows directly on the last copied record, so the block takes no
        // more room than its records need.
        EXPECT_EQ(rig.arena.next_free, reinterpret_cast<char const*>(first + c.records));
        ExpectNoLinkIntoTheOwnArray(*rig.core);
    }
}

// The records of the frames on the paths of frame entry f's best records,
// counted through the trace view.
long NecessaryTraces(Kado::TraceRecordContainer& view, int f)
{
    // A frame past the end or without records has no best path and counts 0. Returning here also
    // avoids iterating from a null pointer.
    if (f > view.get_max_time() || view.begin(f) == nullptr) return 0;
    float best = kNo;
    for (Kado::TraceRecordIterator it = view.begin(f); it != view.end(f); ++it)
        best = std::max(best, it->score);
    std::set<int> frames;
    // Several records can share the best score, and the path of each is followed to the root. The
    // set holds a frame once even when many paths cross it.
    for (Kado::TraceRecordIterator it = view.begin(f); it != view.end(f); ++it)
        if (it->score == best)
            for (TraceBackStruct const* r = it; r; r = r->previous)
                frames.insert(FrameOf(r));
    long count = 0;
    for (int g : frames)
        count += view.end(g) - view.begin(g);
    return count;
}

TEST(ViteCoreLatticeCopyTest, UsefulTracesCountTheFramesOnTheBestPathsAndChangeNothing)
{
    std::vector<int> const units = Repeat4({0, 1, 3, 2, 0, 3, 1});
    CoreRig rig(compile_grammar("--words", kLoopWords), 12);
    ScriptedObsModel obs(12, WinnerFrames(units));
    rig.start();
    rig.run(obs, int(units.size()));
    Kado::ViteCore& core = *rig.core;
    Kado::TraceRecordContainer view(&core);
    // Writes down everything the count could disturb: the list, the address and number of each
    // frame's records, the position in the arena and the root. Comparing two strings then shows
    // any change at once.
    auto state = [&] {
        std::ostringstream s;
        for (ListEntry const& e : List(core))
            s << e;
        for (int f = 0; f < core.frameTraceCountM.size(); ++f)
            s << f << ":" << core.frameFirstTraceM[f] << "/" << core.frameTraceCountM[f] << " ";
        s << static_cast<void*>(rig.arena.next_free) << " " << rig.arena.bytes_used << " "
          << rig.arena.current_bucket << " " << core.rootTraceM;
        return s.str();
    };
    std::string const before = state();
    int const last = view.get_max_time();
    // Covers the start, frames inside, the last two, and one beyond the end, where the count must
    // be 0 instead of reading outside the per-frame arrays.
    for (int f : {0, 4, 9, last - 1, last, last + 3}) {
        long const expected = NecessaryTraces(view, f);
        // For these two frames the expected count must be above 0, so the comparison below cannot
        // pass merely because both sides are 0.
        if (f == 9 || f == last) {
            EXPECT_GT(expected, 0) << f;
        }
        for (int level : {1, 0}) {
            // The count is printed only with debugging on; at level 0 the call writes nothing to
            // standard output.
            core.debugLevelM = level;
            testing::internal::CaptureStdout();
            core.count_usefull_traces(f);
            std::string const out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out, level ? "Number of necessary traces: " + std::to_string(expected) + "\n"
                                 : std::string())
                << f;
        }
    }
    EXPECT_EQ(state(), before);
}

// Positions are kept in pages of 64 states that are set up on first use. The capacity is the
// number of pages: for 1000 states 1000 / 64 + 1 = 16.
TEST(VirtMapTest, PagesArePooledAndSlotsFindPositionZero)
{
    Kado::VirtMap map;
    map.reserve_states(1000);
    EXPECT_EQ(map.capacity(), 1000u / 64 + 1);
    map.set(5, 0);
    map.set(700, 3);
    // Position 0 is a valid value and must differ from an empty slot, for which find gives -1.
    // State 6 shows the empty slot on a page that exists.
    EXPECT_EQ(map.find(5), 0);
    EXPECT_EQ(map.find(700), 3);
    EXPECT_EQ(map.find(6), -1);
    EXPECT_EQ(map.allocated(), 2u);
    map.clear(5);
    map.clear(700);
    // Both slots are cleared before the reset. It returns 10, the page of state 700 and the higher
    // of the two in use.
    EXPECT_EQ(map.reset(), 700u / 64);
    map.set(999, 1);
    map.set(64, 2);
    // States 999 and 64 fall on pages 15 and 1, which had no memory so far. They take over the two
    // pages given back, so the number allocated stays at 2.
    EXPECT_EQ(map.allocated(), 2u);  // both pages from the pool
    EXPECT_EQ(map.find(999), 1);
    EXPECT_EQ(map.find(64), 2);
    // State 65 shares its page with state 64. The reused page must show no position for it.
    EXPECT_EQ(map.find(65), -1);
    map.clear(999);
    map.clear(64);
    map.reset();
    // A smaller request keeps the table.
    map.reserve_states(10);
    EXPECT_EQ(map.capacity(), 1000u / 64 + 1);
}

}  // namespace ViteCore_test
}  // namespace
