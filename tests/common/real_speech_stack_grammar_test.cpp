// The word grammars of real speech as the stack decoder's finite-state
// grammars: word graphs of the grammar front (any start state, several
// final states, weights, null arcs) become buffers that the decoder's
// check takes, with the graph's paths kept; words become the transducer's
// phone strings, every dictionary variant.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fsgram.h"
#include "real_speech_stack.h"

namespace {
namespace real_speech_stack_grammar_test {

using kado_tools::GrammarShape;
using kado_tools::WordArc;
using kado_tools::WordGraph;

// The word strings of a shape up to max_words words (empty arcs walked,
// "<silence>" left out), from state 0 to the final state.
std::set<std::string> Phrases(GrammarShape const& shape, int max_words)
{
    // A depth-first walk with its own stack. Each entry carries the words so far, so two paths to
    // one state stay apart, and the set merges paths that spell the same string.
    std::set<std::string> out;
    struct Walk {
        int state;
        std::string words;
        int count;
        // Empty arcs taken since the last word. A word sets this back to 0, and a ninth empty arc
        // in a row is not followed. With the limit on words, this ends the walk even if the shape
        // has a cycle of empty arcs.
        int empties;
    };
    std::vector<Walk> stack = {{0, "", 0, 0}};
    while (!stack.empty()) {
        Walk const w = stack.back();
        stack.pop_back();
        // The last state is the only accepting one. A string that stops anywhere else is dropped,
        // however many words it has.
        if (w.state == shape.states - 1) out.insert(w.words);
        for (auto const& arc : shape.arcs) {
            // Silence arcs are skipped so that a shape gives the same phrases with silence and
            // without, and one expected set serves both.
            if (arc.from != w.state || arc.word == "<silence>") continue;
            if (arc.word.empty()) {
                if (w.empties < 8) stack.push_back({arc.next, w.words, w.count, w.empties + 1});
            } else if (w.count < max_words) {
                stack.push_back({arc.next, w.words.empty() ? arc.word : w.words + " " + arc.word,
                                 w.count + 1, 0});
            }
        }
    }
    return out;
}

TEST(RealSpeechStackGrammar, GraphsBecomeBuffersWithTheirPhrases)
{
    struct Case {
        char const* name;
        WordGraph graph;
        std::set<std::string> phrases;  // up to three words
    };
    // The empty arc from 1 to 0 makes "left" optional, hence "go" and "go left". As the start has
    // the highest number and the final state the lowest, a conversion that kept the graph's
    // numbering would fail the checks on state 0 and the last state.
    WordGraph late_start;  // start state 2, final state 0
    late_start.states = 3;
    late_start.start = 2;
    late_start.finals = {0};
    late_start.arcs = {{2, 1, "go", 0.0f}, {1, 0, "left", 0.0f}, {1, 0, "", 0.0f}};
    // State 1 both ends a phrase and goes on to "b", while the buffer's one final state may have
    // no arcs. Stopping after "a" therefore has to survive as a path of its own.
    WordGraph two_finals;  // "a" or "a b", state 1 final and not last
    two_finals.states = 3;
    two_finals.start = 0;
    two_finals.finals = {1, 2};
    two_finals.arcs = {{0, 1, "a", 0.0f}, {1, 2, "b", 0.0f}};
    Case const cases[] = {
        {"start state not 0", late_start, {"go", "go left"}},
        {"a final state with arcs", two_finals, {"a", "a b"}},
        {"word loop",
         kado_tools::WordLoop({"x", "y"}),
         {"x", "y", "x x", "x y", "y x", "y y", "x x x", "x x y", "x y x", "x y y", "y x x",
          "y x y", "y y x", "y y y"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The phrases must match for both settings; only the count of silence loops at the end of
        // this block differs.
        for (bool silence : {false, true}) {
            GrammarShape shape;
            std::string error;
            ASSERT_TRUE(kado_tools::StackGrammarShape(c.graph, silence, shape, error)) << error;
            EXPECT_EQ(Phrases(shape, 3), c.phrases);
            kado_tools::GrammarBuffer const buffer = kado_tools::WriteGrammarBuffer(shape);
            Kado::FsgLayout layout;
            std::string detail;
            // The check also fills layout, which the lines below read, so a fault has to stop the
            // test here.
            ASSERT_EQ(Kado::CheckGrammarBuffer(buffer.bytes.data(), int64_t(buffer.bytes.size()),
                                               layout, &detail),
                      Kado::FsgFault::none)
                << detail;
            // The final state is the last and has no arcs; no cycle of
            // empty arcs.
            Kado::FSGram_ const& g = layout.grammar;
            // Arcs are grouped by the state they leave, so a last state whose first arc index
            // equals the arc count owns none.
            EXPECT_EQ(g.first_arc(g.state_count - 1), g.arc_count);
            EXPECT_FALSE(Kado::EmptyArcsUnbounded(g));
            // Counts the arcs from state 0 back to itself that carry the word number one past the
            // vocabulary's count, which is how silence is written. The arcs of state 0 run up to
            // the first arc of state 1.
            int leading = 0;
            for (int i = 0; i < g.first_arc(1); ++i)
                leading += g.arc(i).word == layout.word_count + 1 && g.arc(i).next == 0;
            EXPECT_EQ(leading, silence ? 1 : 0);
        }
    }
}

TEST(RealSpeechStackGrammar, WeightsBecomeLog10TimesTwoFiftySix)
{
    WordGraph graph;
    graph.states = 2;
    graph.finals = {1};
    // Natural logs of 1, 0.5, 0.1 and of a probability too small to hold.
    graph.arcs = {
        {0, 1, "a", 0.0f}, {0, 1, "b", -0.693147f}, {0, 1, "c", -2.302585f}, {0, 1, "d", -1000.0f}};
    GrammarShape shape;
    std::string error;
    ASSERT_TRUE(kado_tools::StackGrammarShape(graph, false, shape, error)) << error;
    std::vector<std::tuple<std::string, int>> scores;
    for (auto const& arc : shape.arcs)
        scores.emplace_back(arc.word, arc.score);
    // A natural log x becomes x / ln 10 * 256: -0.693147 gives -77.06, so -77, and -2.302585 gives
    // -256. For -1000 the result is about -111000, which is held at the lowest 16-bit value. The
    // last, empty arc is not in the graph: the conversion adds it after the graph's own arcs, at
    // no cost.
    std::vector<std::tuple<std::string, int>> const want = {
        {"a", 0}, {"b", -77}, {"c", -256}, {"d", -32768}, {"", 0}};
    EXPECT_EQ(scores, want);
}

TEST(RealSpeechStackGrammar, RefusesGraphsOutOfRange)
{
    struct Case {
        char const* name;
        int states, start;
        std::vector<int32_t> finals;
        WordArc arc;
        // A part of the message that must appear, so that a graph refused for another reason does
        // not pass.
        char const* says;
    };
    // With two states the valid numbers are 0 and 1, so a start or final state of 2 tests the
    // first number beyond. In the first case the start, the final state and the arc are out of
    // range too, yet the message must name the missing states.
    Case const cases[] = {
        {"no states", 0, 0, {0}, {0, 0, "a", 0.0f}, "no states"},
        {"start beyond", 2, 2, {1}, {0, 1, "a", 0.0f}, "start state 2"},
        {"no final", 2, 0, {}, {0, 1, "a", 0.0f}, "no final state"},
        {"final beyond", 2, 0, {2}, {0, 1, "a", 0.0f}, "final state 2"},
        {"arc beyond", 2, 0, {1}, {0, 5, "a", 0.0f}, "to state 5"},
        {"arc from negative", 2, 0, {1}, {-1, 1, "a", 0.0f}, "from state -1"},
    };
    for (Case const& c : cases) {
        WordGraph graph;
        graph.states = c.states;
        graph.start = c.start;
        graph.finals = c.finals;
        graph.arcs = {c.arc};
        GrammarShape shape;
        std::string error;
        EXPECT_FALSE(kado_tools::StackGrammarShape(graph, true, shape, error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

TEST(RealSpeechStackGrammar, PronunciationsInTheTransducersPhones)
{
    kado_tools::PronunciationDictionary dictionary;
    std::string error;
    // "ten(2)" is a second variant of "ten", not a word of its own. "odd" reads without error
    // here, though its phones are not among the transducer's names below.
    ASSERT_TRUE(dictionary.read("ten T EH N\nten(2) T IH N\nof AH V\nodd AA D Q\n", error))
        << error;
    kado_tools::StackPhones phones;
    // A phone's number is its place in this list: AH is 3, EH 4, IH 5, N 6, T 7 and V 8.
    phones.names = {"|", "D$", "SIL", "AH", "EH", "IH", "N", "T", "V"};
    phones.silence = 2;
    phones.silence_word = 1;
    kado_tools::StackPronunciations prons;
    ASSERT_TRUE(kado_tools::MakeStackPronunciations({"ten", "of", "<silence>"}, dictionary, phones,
                                                    prons, error))
        << error;
    // "ten" has both variants in dictionary order, T EH N as 7 4 6 and T IH N as 7 5 6.
    // "<silence>" is not in the dictionary: its one phone is silence_word, 1, and not silence, 2.
    kado_tools::StackPronunciations const want = {
        {"ten", {{7, 4, 6}, {7, 5, 6}}}, {"of", {{3, 8}}}, {"<silence>", {{1}}}};
    EXPECT_EQ(prons, want);
    // One unknown word refuses the whole list, even though "ten" alone would convert.
    EXPECT_FALSE(
        kado_tools::MakeStackPronunciations({"ten", "six"}, dictionary, phones, prons, error));
    EXPECT_NE(error.find("\"six\" is not in the dictionary"), std::string::npos) << error;
    // Here the word is in the dictionary but its phones have no number, and the message names the
    // first of them, AA.
    EXPECT_FALSE(kado_tools::MakeStackPronunciations({"odd"}, dictionary, phones, prons, error));
    EXPECT_NE(error.find("phone AA"), std::string::npos) << error;
}

}  // namespace real_speech_stack_grammar_test
}  // namespace
