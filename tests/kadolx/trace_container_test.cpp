// The trace record view over a Viterbi core: per-frame ranges, the frame
// count, the average records per frame, and the lexeme, word and final-cost
// questions answered by the core's graph.
#include "trace_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vite_core_rig.h"

namespace {
namespace trace_container_test {

using Kado::TraceBackStruct;
using Kado::TraceRecordContainer;
using Kado::TraceRecordIterator;
using kado_test::compile_grammar;
using kado_test::CoreRig;
using kado_test::ScoreFrames;
using kado_test::ScriptedObsModel;

// "a" (leaves 0-2) and the transparent "sil" (3-5) in a loop.
std::string LoopImage() { return compile_grammar("--words", "a 0\nsil * 1\n"); }

// Walks the range of each frame after a seven-frame run and compares the number of records visited
// with the core's own counts, so a range that drops or repeats records changes the total.
TEST(TraceRecordContainerTest, FramesAreRangesOverTheRecordsOfEachPass)
{
    CoreRig rig(LoopImage(), 6);
    // The leaves of "a" score 0 and those of "sil" score -2 in every frame, so "a" is the better
    // path throughout.
    ScriptedObsModel obs(6, ScoreFrames(7, 6, [](int, int id) { return id < 3 ? 0.0f : -2.0f; }));
    rig.start();
    TraceRecordContainer view(rig.core.get());
    EXPECT_EQ(view.get_max_time(), 0);
    rig.run(obs, 7);
    EXPECT_EQ(view.get_max_time(), 7);
    long total = 0;
    // The bound is inclusive: frame 0 exists before any step, so seven steps leave eight ranges, 0
    // to 7.
    for (int f = 0; f <= view.get_max_time(); ++f) {
        TraceRecordIterator it = view.begin(f);
        TraceRecordIterator const end = view.end(f);
        // An empty frame gives null for both ends, so the loop below runs zero times instead of
        // starting from a null pointer.
        EXPECT_EQ(it == nullptr, end == nullptr);
        for (; it != end; ++it) {
            EXPECT_EQ(it->frame, f);
            ++total;
        }
    }
    long sum = 0;
    for (int f = 0; f < rig.core->frameTraceCountM.size(); ++f)
        sum += rig.core->frameTraceCountM[f];
    EXPECT_EQ(total, sum);
    // The first two frames end no word: their ranges are empty.
    EXPECT_EQ(view.begin(1), nullptr);
    EXPECT_EQ(view.end(1), nullptr);
    // "a" has three states, one leaf each, so frame 3 is the earliest at which it can end and
    // leave a record.
    EXPECT_NE(view.begin(3), nullptr);
}

TEST(TraceRecordContainerTest, TracesPerFrameTruncatesTheMean)
{
    CoreRig rig(LoopImage(), 6);
    rig.start();
    TraceRecordContainer view(rig.core.get());
    struct Case {
        std::vector<long> counts;
        int perFrame;
        int maxTime;
    } const cases[] = {{{3, 0, 4}, 2, 2}, {{}, 0, -1}, {{1, 2}, 1, 1}, {{5}, 5, 0}};
    // The divisor is the number of entries, frame 0 included: {3, 0, 4} gives 7 / 3, cut to 2,
    // with 2 as the last index. No entries must give 0 and not divide by zero, and the last time
    // is then -1.
    for (auto const& c : cases) {
        // Drops the counts of the previous case; the one view reads the core's live vector, so it
        // needs no rebuilding.
        rig.core->frameTraceCountM.resize(0, 0);
        for (long v : c.counts)
            rig.core->frameTraceCountM.push_back(v);
        EXPECT_EQ(view.traces_per_frame(), c.perFrame);
        EXPECT_EQ(view.get_max_time(), c.maxTime);
    }
}

TEST(TraceRecordContainerTest, LexemeAndWordQuestionsFollowTheVocabulary)
{
    CoreRig rig(LoopImage(), 6);
    TraceRecordContainer view(rig.core.get());
    int32_t const epsilon = rig.graph.epsilon_lexeme();
    // The two words take lexeme ids 0 and 1, and epsilon is the next id after them.
    ASSERT_EQ(epsilon, 2);
    EXPECT_TRUE(view.is_epsilon(epsilon));
    EXPECT_FALSE(view.is_epsilon(0));
    EXPECT_TRUE(view.is_transparent(epsilon));
    EXPECT_FALSE(view.is_transparent(0));
    EXPECT_TRUE(view.is_transparent(1));
    EXPECT_EQ(view.lexeme2word(epsilon), -1);
    EXPECT_EQ(view.lexeme2word(-1), -1);
    EXPECT_STREQ(view.spelling_of_word(-1), "<epsilon>");
    EXPECT_STREQ(view.spelling_of_word(view.lexeme2word(0)), "a");
    EXPECT_STREQ(view.spelling_of_word(view.lexeme2word(1)), "sil");
    EXPECT_STREQ(view.spelling_of_lexeme(1), rig.graph.spelling_of_lexeme(1));
    short const* phones = nullptr;
    EXPECT_EQ(view.get_baseform(1, &phones), 1);
    ASSERT_NE(phones, nullptr);
    short unit;
    std::memcpy(&unit, phones, sizeof unit);
    EXPECT_EQ(unit, 1);
    EXPECT_EQ(view.lexeme2baseformid(0), rig.graph.lexvocab()->baseform_index(0));
    // Lexemes that are no words: the root's -1 and the epsilon id.
    EXPECT_EQ(view.get_baseform(-1, &phones), 0);
    // The pointer still held the phones of "sil" from the call above, so null here shows that the
    // failing lookup clears it.
    EXPECT_EQ(phones, nullptr);
    EXPECT_EQ(view.lexeme2baseformid(epsilon), -1);
    EXPECT_FALSE(view.is_transparent(-1));
    // Starts at a value that is no state, so the check on next below proves that it was written.
    long next = -1;
    float cost = 1.0f;
    int32_t const loop = rig.graph.start_state();
    EXPECT_EQ(view.find_forward_lexeme(0, loop, next, cost), 1);
    EXPECT_EQ(next, loop);
    EXPECT_EQ(view.find_forward_lexeme(0, 0, next, cost), 0);  // an emitting state
}

TEST(TraceRecordContainerTest, FinalCostOfARecordsState)
{
    CoreRig rig(
        compile_grammar("--grammar", "nulls 2\nword a 0\nedge 0 1 a\nstart 0\nfinal 1 -0.75\n"), 3);
    TraceRecordContainer view(rig.core.get());
    // The second null state, number 1 in the grammar text, comes after the emitting states, hence
    // nstates() + 1. The record's own -3.0 must not enter the final cost.
    TraceBackStruct record{0, rig.graph.nstates() + 1, 4, -3.0f, 0, nullptr};
    TraceRecordIterator it = &record;
    EXPECT_EQ(view.final_cost(it), -0.75f);
    record.state = rig.graph.start_state();
    // A state that is not final costs the lowest finite float; the iterator points at record, so
    // it sees the changed state.
    EXPECT_EQ(view.final_cost(it), -3.4028235e38f);
}

}  // namespace trace_container_test
}  // namespace
