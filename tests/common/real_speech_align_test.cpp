// Forced alignment of real speech: the pieces that turn an alignment into
// word times and read the peer's (tables of cases), and, with the public
// model and the peer recogniser installed, the word boundaries of the five
// read sentences and the five cards recordings against the peer's.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "real_speech_align.h"
#include "real_speech_stack.h"
#include "speech_set.h"
#include "test_util.h"
#include "tone_language.h"

namespace {
namespace real_speech_align_test {

using kado_tools::TimedWord;

// Turns the words into one string, such as "a 0-3; b 4-7; ", so that a single comparison covers
// words and frames and a failure prints both sides readably. Both frame numbers are inclusive.
std::string Show(std::vector<TimedWord> const& words)
{
    std::string text;
    for (TimedWord const& w : words)
        text += w.word + " " + std::to_string(w.first) + "-" + std::to_string(w.last) + "; ";
    return text;
}

TEST(RealSpeechAlignWords, WordsTakeTheFramesOfTheirStates)
{
    struct Case {
        char const* name;
        // The state of each frame, counted through all the words of the utterance; -1 marks a
        // frame without one. Such a frame inside a word does not split it: in the last case frame
        // 2 lies within "a", which still runs from 0 to 3.
        std::vector<int> frame_states;
        // Running sums of these counts give each word its states: {3, 3} gives "a" states 0 to 2
        // and "b" 3 to 5, so in the first case frames 0 to 3 belong to "a". With {3, 0, 3} the
        // empty word owns nothing and "c" starts at state 3.
        std::vector<int> states_per_word;
        std::vector<TimedWord> expected;
    } const cases[] = {
        {"two words, three states each",
         {0, 0, 1, 2, 3, 4, 4, 5},
         {3, 3},
         {{"a", 0, 3}, {"b", 4, 7}}},
        {"frames before and after the aligned span",
         {-1, -1, 0, 1, 2, 3, 4, 5, -1},
         {3, 3},
         {{"a", 2, 4}, {"b", 5, 7}}},
        {"a word that no frame reached is left out",
         {0, 1, 2, 6, 7, 8},
         {3, 3, 3},
         {{"a", 0, 2}, {"c", 3, 5}}},
        {"a word of no states gets no time",
         {0, 1, 2, 3, 4, 5},
         {3, 0, 3},
         {{"a", 0, 2}, {"c", 3, 5}}},
        {"a frame without an item inside a word",
         {0, 1, -1, 2, 3, 4, 5},
         {3, 3},
         {{"a", 0, 3}, {"b", 4, 6}}},
    };
    for (Case const& c : cases) {
        std::vector<std::string> words;
        // Words are named by position, so an expected list of "a" and "c" shows that it was the
        // middle word that dropped out.
        for (size_t i = 0; i < c.states_per_word.size(); ++i)
            words.push_back(std::string(1, char('a' + i)));
        std::vector<TimedWord> got;
        std::string error;
        ASSERT_TRUE(kado_tools::WordsOfStates(c.frame_states, words, c.states_per_word, got, error))
            << c.name << ": " << error;
        EXPECT_EQ(Show(got), Show(c.expected)) << c.name;
    }
}

TEST(RealSpeechAlignWords, BrokenAlignmentsAreRefused)
{
    struct Case {
        char const* name;
        std::vector<int> frame_states;
        std::vector<int> states_per_word;
        // Kept apart from states_per_word because one case needs the two to differ in number.
        int words;
        // A fragment of the expected message, which ties each refusal to its own cause; rewording
        // the messages of WordsOfStates means changing these too. Two words of three states have
        // states 0 to 5, so 6 is the first beyond.
        char const* reason;
    } const cases[] = {
        {"a state beyond the words' states", {0, 1, 2, 6}, {3, 3}, 2, "beyond"},
        {"the path goes back", {0, 1, 2, 1}, {3, 3}, 2, "goes back"},
        {"words and counts differ in number", {0}, {3}, 2, "in number"},
        {"a negative count", {0}, {3, -1}, 2, "negative"},
    };
    for (Case const& c : cases) {
        std::vector<std::string> words(size_t(c.words), "w");
        std::vector<TimedWord> got;
        std::string error;
        EXPECT_FALSE(
            kado_tools::WordsOfStates(c.frame_states, words, c.states_per_word, got, error))
            << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

TEST(RealSpeechAlignWords, ThePeersTimesAreRead)
{
    // As the peer prints them with "-time yes": silence and fillers left
    // out, a variant's number taken off, seconds to frames.
    std::string const text =
        "he was not\n"
        "<sil> 0.000 0.200 1.000000\n"
        "he 0.210 0.320 1.000000\n"
        "was(2) 0.330 0.550 1.000000\n"
        "[NOISE] 0.560 0.600 1.000000\n"
        "++BREATH++ 0.610 0.700 1.000000\n"
        "not 0.710 1.140 0.990000\n"
        "</s> 1.150 1.300 1.000000\n";
    std::vector<TimedWord> words;
    std::string error;
    ASSERT_TRUE(kado_tools::ParsePeerTimes(text, words, error)) << error;
    // Frames are hundredths of a second, so 0.210 becomes 21. The end of "not" needs rounding: in
    // double arithmetic 1.14 * 100 falls just below 114, and cutting off the fraction would give
    // 113. The sentence on the first line carries no times and yields no word.
    EXPECT_EQ(Show(words), Show({{"he", 21, 32}, {"was", 33, 55}, {"not", 71, 114}}));

    // An end before its start, a negative start, a time that is no number, and "nan", which the C
    // library's number parsing accepts and which range checks can miss because comparisons with it
    // are false.
    for (char const* bad :
         {"he 0.5 0.2 1.0\n", "he -0.1 0.2 1.0\n", "he 0.1 x 1.0\n", "he nan 0.2 1.0\n"}) {
        EXPECT_FALSE(kado_tools::ParsePeerTimes(bad, words, error)) << bad;
    }
}

TEST(RealSpeechAlignWords, BoundariesAreComparedWordForWord)
{
    std::vector<double> d;
    std::string error;
    ASSERT_TRUE(kado_tools::BoundaryDifferences({{"a", 10, 20}, {"b", 21, 40}},
                                                {{"a", 12, 20}, {"b", 21, 35}}, d, error))
        << error;
    // Each word gives its start and then its end, the first list minus the second, in milliseconds
    // at 10 ms a frame: "a" starts at 10 against 12, so -20; "b" ends at 40 against 35, so 50.
    EXPECT_EQ(d, (std::vector<double>{-20.0, 0.0, 0.0, 50.0}));
    // The magnitudes in order are 0, 0, 20, 50, and with an even count the median is the mean of
    // the middle two, (0 + 20) / 2.
    EXPECT_DOUBLE_EQ(kado_tools::MedianAbsolute(d), 10.0);
    // The limit itself counts as within: 0, 0 and 20 make three of four.
    EXPECT_DOUBLE_EQ(kado_tools::ShareWithin(d, 20.0), 0.75);
    // Percentiles pick an actual value by rank, without interpolating as the median does: of four
    // values, 0.5 takes the 2nd, 0.75 the 3rd, and 0.9 (3.6, rounded up) the 4th.
    EXPECT_DOUBLE_EQ(kado_tools::PercentileAbsolute(d, 0.5), 0.0);
    EXPECT_DOUBLE_EQ(kado_tools::PercentileAbsolute(d, 0.75), 20.0);
    EXPECT_DOUBLE_EQ(kado_tools::PercentileAbsolute(d, 0.9), 50.0);
    EXPECT_FALSE(kado_tools::BoundaryDifferences({{"a", 1, 2}}, {{"b", 1, 2}}, d, error));
    EXPECT_FALSE(kado_tools::BoundaryDifferences({{"a", 1, 2}}, {}, d, error));
}

TEST(RealSpeechAlignWords, OneSentenceGrammarsAreDeterministic)
{
    // A word said twice in a row, and one word alone: every state has one
    // arc per word, silence may loop on every state, and the final state
    // is reached.
    for (std::vector<std::string> const& words :
         {std::vector<std::string>{"five", "five"}, std::vector<std::string>{"ten"},
          std::vector<std::string>{"he", "was", "not", "an", "ill", "disposed", "young", "man"}}) {
        kado_tools::GrammarShape shape;
        std::string error;
        ASSERT_TRUE(
            kado_tools::StackGrammarShape(kado_tools::OneSentenceGraph(words), false, shape, error))
            << error;
        // Pairs of start state and word. A repeated word is fine as long as its arcs leave
        // different states, which is what "five five" tries.
        std::set<std::pair<int, std::string>> seen;
        int silences = 0, spoken = 0;
        for (auto const& arc : shape.arcs) {
            // Arcs without a word count neither as spoken nor as silence.
            if (arc.word.empty()) continue;
            EXPECT_TRUE(seen.insert({arc.from, arc.word}).second)
                << "state " << arc.from << " has two arcs of " << arc.word;
            (arc.word == "<silence>" ? silences : spoken) += 1;
        }
        EXPECT_EQ(spoken, int(words.size()));
        // A sentence of n words is a chain of n + 1 states with one silence loop on each: "five
        // five" has 2 spoken arcs and 3 silences.
        EXPECT_EQ(silences, int(words.size()) + 1);
    }
}

// What the fixture's tests share. A non-empty skip means that something is not installed and the
// report was never filled; error is for an alignment that was tried and failed.
struct World {
    std::string skip;
    std::string error;
    std::unique_ptr<kado_test::TempDir> dir;
    kado_tools::RealAlignReport report;
};

World& TheWorld()
{
    // The static's initialiser runs on the first call only, so the alignment of all recordings and
    // the peer's run happen once, however many tests ask for the result.
    static World* w = [] {
        auto* world = new World;
        std::string const missing =
            kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
        if (!missing.empty()) {
            world->skip =
                "the public US-English model and test recordings are not installed "
                "(pocketsphinx-en-us, pocketsphinx-testdata): missing " +
                missing;
            return world;
        }
        if (!kado_tools::PeerInstalled()) {
            world->skip = "the peer recogniser (pocketsphinx_continuous) is not installed";
            return world;
        }
        kado_tools::ToneToolLogger();
        world->dir.reset(new kado_test::TempDir);
        // The outcome is taken from world->error, which SetUp checks; the report's text is printed
        // either way, so a failed run still shows how far it came.
        kado_tools::AlignAgainstPeer(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir,
                                     world->dir->path(), nullptr, world->report, world->error);
        std::printf("%s", world->report.text.c_str());
        return world;
    }();
    return *w;
}

class RealSpeechAlign : public testing::Test {
protected:
    void SetUp() override
    {
        World& w = TheWorld();
        // Checked before the error, and from SetUp, where a skip or a fatal failure also keeps the
        // test's body from running on an empty report.
        if (!w.skip.empty()) GTEST_SKIP() << w.skip;
        ASSERT_EQ(w.error, "");
    }
};

// Every recording aligned: its words in order, each inside the
// utterance, none overlapping the next.
TEST_F(RealSpeechAlign, AlignedWordsLieInsideTheirUtteranceWithoutOverlaps)
{
    World const& w = TheWorld();
    // A fatal check, since the loop below would pass without testing anything if the report were
    // empty.
    ASSERT_EQ(w.report.files.size(), 10u);
    for (kado_tools::AlignedFile const& f : w.report.files) {
        std::vector<std::string> words;
        for (TimedWord const& t : f.ours.words)
            words.push_back(t.word);
        // Equality with the reference also catches a word that no frame reached, as WordsOfStates
        // leaves such a word out without an error.
        EXPECT_EQ(words, f.item.reference) << f.item.name;
        for (size_t i = 0; i < f.ours.words.size(); ++i) {
            TimedWord const& t = f.ours.words[i];
            EXPECT_GE(t.first, 0) << f.item.name << " " << t.word;
            // Equal frames are allowed: a word may last a single frame.
            EXPECT_LE(t.first, t.last) << f.item.name << " " << t.word;
            // Strict, because last is inclusive and the final frame is frames - 1.
            EXPECT_LT(t.last, f.ours.frames) << f.item.name << " " << t.word;
            if (i + 1 < f.ours.words.size()) {
                // Strict again, so that no frame belongs to two words; gaps are allowed, as
                // silence may lie between them.
                EXPECT_LT(t.last, f.ours.words[i + 1].first) << f.item.name << " " << t.word;
            }
        }
    }
}

// Word starts and ends against the peer's over all ten recordings: the
// median difference at most 20 ms, 90 % within 50 ms.
TEST_F(RealSpeechAlign, WordBoundariesAgreeWithThePeers)
{
    World const& w = TheWorld();
    // A recording that could not be compared has no differences and would otherwise go unnoticed
    // in the pooled figures below; its problem text says why.
    for (kado_tools::AlignedFile const& f : w.report.files)
        EXPECT_FALSE(f.differences.empty()) << f.item.name << ": " << f.problem;
    // At 10 ms a frame the median may be off by two frames, and nine boundaries in ten by at most
    // five.
    EXPECT_LE(kado_tools::MedianAbsolute(w.report.differences), 20.0);
    EXPECT_GE(kado_tools::ShareWithin(w.report.differences, 50.0), 0.9);
}

}  // namespace real_speech_align_test
}  // namespace
