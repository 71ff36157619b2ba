#include "det_nbest_impl_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "basic_search_result.h"
#include "kado_log_capture.h"
#include "lattice_test_util.h"

namespace {

using Kado::BasicLattice;
using Kado::BasicSearchResult;
using Kado::DetNbest;
using Kado::LexVocabNorm;
using kado_test::MakeLattice;
using kado_test::TestArc;
using kado_test::TestVocab;

typedef DetNbest<LexVocabNorm> Nbest;
typedef int (Nbest::*Procedure)(BasicLattice<float>&, LexVocabNorm&, Kado::SearchResult<float>&,
                                int);

constexpr int kHandle = 7;

// A result whose hypothesis 0 holds the given lexemes, its score and the
// vocabulary handle in every token and in its summary.
BasicSearchResult<float> BestResult(std::vector<int32_t> const& lexemes, float score,
                                    int handle = kHandle)
{
    BasicSearchResult<float> r;
    r.allocate_hyp(1);
    r.allocate_tok(0, int(lexemes.size()));
    for (size_t t = 0; t < lexemes.size(); ++t) {
        r(0, int(t))->set_token(lexemes[t]);
        r(0, int(t))->set_vocabulary_handle(handle);
    }
    r.set_score(0, score);
    r.set_vocabulary_handle(0, handle);
    return r;
}

Kado::ParamSet Beam(double beam)
{
    Kado::ParamSet p;
    p.insert("residual_beam", std::to_string(beam));
    return p;
}

// A listed sequence: its words, space separated, and its score.
struct Listed {
    std::string words;
    float score;
};

std::vector<Listed> List(Nbest& nb)
{
    std::vector<Listed> out;
    for (int32_t i = 0; i < nb.nbest_list.size(); ++i) {
        Kado::DetNbestArc const& f = nb.search_arcs[nb.nbest_list[i]];
        std::string words;
        for (long at = f.parent; nb.search_arcs[at].label != -1; at = nb.search_arcs[at].parent) {
            if (!words.empty()) words += " ";
            words += nb.vocab->spelling(nb.search_arcs[at].label);
        }
        out.push_back(Listed{words, f.score});
    }
    return out;
}

std::vector<std::string> Words(std::vector<Listed> const& list)
{
    std::vector<std::string> out;
    for (Listed const& l : list)
        out.push_back(l.words);
    return out;
}

// The spellings of a stored hypothesis.
std::string HypWords(BasicSearchResult<float>& r, int h)
{
    std::string words;
    for (int t = 0; t < r.get_tok_count(h); ++t) {
        if (t) words += " ";
        words += r(h, t)->get_spelling();
    }
    return words;
}

// What every stored hypothesis must show: token scores that add up to the
// hypothesis score, contiguous frames from 0, the input's handle in every
// token and in the summary.
void CheckStored(BasicSearchResult<float>& r, int from, int handle)
{
    for (int h = from; h < r.get_hyp_count(); ++h) {
        SCOPED_TRACE("hypothesis " + std::to_string(h));
        float sum = 0.0f;
        EXPECT_EQ(r.get_start_frame(h), 0);
        EXPECT_EQ(r.get_vocabulary_handle(h), handle);
        int previousEnd = 0;
        ASSERT_GT(r.get_tok_count(h), 0);
        for (int t = 0; t < r.get_tok_count(h); ++t) {
            sum += r(h, t)->get_score();
            EXPECT_EQ(r(h, t)->get_vocabulary_handle(), handle);
            EXPECT_LE(r(h, t)->get_start_frame(), r(h, t)->get_end_frame());
            EXPECT_LE(r(h, t)->get_start_frame(), previousEnd);
            previousEnd = r(h, t)->get_end_frame();
        }
        EXPECT_NEAR(sum, r.get_score(h), 1e-4);
        EXPECT_EQ(r.get_end_frame(h), previousEnd);
    }
}

struct NbestTest : ::testing::Test {
    NbestTest() : log("DEBUG"), norm(vocab.lexvocab()) {}
    kado_test::LogCapture log;
    TestVocab vocab;
    LexVocabNorm norm;
};

// The behaviours both procedures share run for both.
struct SharedTest : NbestTest, ::testing::WithParamInterface<bool> {
    int run(Nbest& nb, BasicLattice<float>& lattice, BasicSearchResult<float>& result, int n)
    {
        Procedure const p = GetParam() ? &Nbest::compute2 : &Nbest::compute;
        return (nb.*p)(lattice, norm, result, n);
    }
};

INSTANTIATE_TEST_SUITE_P(Procedures, SharedTest, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return std::string(info.param ? "Merged" : "Plain");
                         });

// ---- The vocabulary policy.

TEST_F(NbestTest, LexVocabNormMakesOneWordOfOneSpellingAndDropsTransparentLexemes)
{
    ASSERT_TRUE(vocab.ok);
    EXPECT_EQ(norm.word(vocab.yes1), norm.word(vocab.yes2));
    EXPECT_NE(norm.word(vocab.yes1), norm.word(vocab.no));
    EXPECT_STREQ(norm.spelling(norm.word(vocab.yes2)), "yes");
    EXPECT_STREQ(norm.spelling(-1), "<epsilon>");
    struct Case {
        char const* name;
        long lexeme;
        bool transparent;
        bool word;
    } const cases[] = {
        {"plain word", vocab.no, false, true},   {"second pronunciation", vocab.yes2, false, true},
        {"silence", vocab.sil, true, true},      {"garbage", vocab.garbage, true, true},
        {"epsilon", vocab.epsilon, true, false}, {"past the table", vocab.epsilon + 1, true, false},
        {"negative", -1, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(norm.is_transparent(c.lexeme), c.transparent);
        EXPECT_EQ(norm.word(c.lexeme) >= 0, c.word);
    }
}

TEST_F(NbestTest, ConstructorReadsTheResidualBeam)
{
    EXPECT_FLOAT_EQ(Nbest(Kado::ParamSet()).residual_beam, 5.0f);
    Nbest nb(Beam(2.5));
    EXPECT_FLOAT_EQ(nb.residual_beam, 2.5f);
    EXPECT_EQ(nb.trace_arcs, 1);
    EXPECT_EQ(nb.vocab, nullptr);
}

// ---- Shared behaviour of compute and compute2.

TEST_P(SharedTest, LatticeWithoutArcsEmptiesTheListAndLeavesTheResult)
{
    Nbest nb{Kado::ParamSet()};
    BasicLattice<float> full =
        MakeLattice({{0, 1, vocab.yes1, -1.0f}, {0, 1, vocab.no, -2.0f}}, {0, 10}, {{1, 0.0f}});
    BasicSearchResult<float> result = BestResult({vocab.yes1}, -1.0f);
    run(nb, full, result, 5);
    ASSERT_EQ(nb.nbest_list.size(), 2);
    ASSERT_EQ(result.get_hyp_count(), 2);

    BasicLattice<float> none;
    EXPECT_EQ(run(nb, none, result, 5), 1);
    EXPECT_EQ(nb.nbest_list.size(), 0);
    EXPECT_EQ(result.get_hyp_count(), 2);
    EXPECT_EQ(HypWords(result, 1), "no");
}

TEST_P(SharedTest, PathWithoutWordsIsNeitherListedNorStoredButCanBeTheBest)
{
    // The silence path scores best; "yes" lies below it.
    BasicLattice<float> lattice =
        MakeLattice({{0, 1, vocab.sil, -1.0f}, {0, 1, vocab.yes1, -2.0f}}, {0, 10}, {{1, 0.0f}});
    struct Case {
        char const* name;
        std::vector<int32_t> best;
        int n;
        std::vector<std::string> listed;
        bool found;
    } const cases[] = {
        // A best without words is the silence path: found at once, and n = 0
        // ends the search there.
        {"best without words, n 0", {vocab.sil}, 0, {}, true},
        {"best without tokens, n 0", {}, 0, {}, true},
        {"best without words, n 1", {vocab.sil}, 1, {"yes"}, true},
        {"best yes, n 0", {vocab.yes1}, 0, {"yes"}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        log.forget();
        Nbest nb{Kado::ParamSet()};
        BasicSearchResult<float> result = BestResult(c.best, -1.0f);
        run(nb, lattice, result, c.n);
        EXPECT_EQ(Words(List(nb)), c.listed);
        EXPECT_EQ(result.get_hyp_count(), 1);
        EXPECT_EQ(log.contains("Best found: 1"), c.found);
    }
}

TEST_P(SharedTest, PronunciationsOfOneWordMakeOneArcWithTheLexemeOfTheSmallestState)
{
    // yes2 leaves state 1, yes1 state 2: one word, one arc, one sequence,
    // standing for yes2 although yes1 lies on the better path.  Between
    // state 2 and 3 two parallel arcs: the first visited (the smaller
    // stored index, given later in time order) gives the lexeme.
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel arcs" : "two states");
        std::vector<TestArc> arcs = {{0, 1, vocab.sil, -0.1f},
                                     {0, 2, vocab.sil, -0.2f},
                                     {1, 3, vocab.yes2, -1.0f},
                                     {2, 3, vocab.yes1, -0.5f}};
        if (parallel) {
            arcs[2] = {2, 3, vocab.yes1, -0.5f};
            arcs[3] = {2, 3, vocab.yes2, -1.0f};
        }
        BasicLattice<float> lattice = MakeLattice(arcs, {0, 3, 4, 10}, {{3, 0.0f}});
        Nbest nb{Kado::ParamSet()};
        BasicSearchResult<float> result = BestResult({vocab.no}, -0.7f);
        run(nb, lattice, result, -1);
        std::vector<Listed> const list = List(nb);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].words, "yes");
        EXPECT_FLOAT_EQ(list[0].score, -0.7f);
        Kado::DetNbestArc const& word = nb.search_arcs[nb.search_arcs[nb.nbest_list[0]].parent];
        EXPECT_EQ(word.lexeme, vocab.yes2);
        int words = 0;
        for (int32_t i = 0; i < nb.search_arcs.size(); ++i)
            words += nb.search_arcs[i].label >= 0;
        EXPECT_EQ(words, 1);
    }
}

TEST_P(SharedTest, TransparentAndGarbageLexemesAreDroppedFromTheSequences)
{
    BasicLattice<float> lattice = MakeLattice({{0, 1, vocab.sil, -0.5f},
                                               {1, 2, vocab.yes2, -1.0f},
                                               {2, 3, vocab.garbage, -2.0f},
                                               {3, 4, vocab.no, -1.0f},
                                               {4, 5, vocab.epsilon, 0.0f}},
                                              {0, 5, 20, 40, 60, 60}, {{5, -0.25f}});
    Nbest nb{Kado::ParamSet()};
    // The input's best carries the transparent lexemes too; they are not
    // among its best words either.
    BasicSearchResult<float> result =
        BestResult({vocab.sil, vocab.yes1, vocab.garbage, vocab.no}, -4.75f);
    run(nb, lattice, result, 1);
    std::vector<Listed> const list = List(nb);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].words, "yes no");
    EXPECT_FLOAT_EQ(list[0].score, -4.75f);
    EXPECT_TRUE(log.contains("Best found: 1"));
}

// Between two words a ladder of 48 rungs of transparent arcs: every state x
// leads on to x + 1 (-0.25) and to x + 2 (-0.75).  The ladder holds more
// paths than any memory, all with the same words; the walk over transparent
// arcs queues a state again only with a better score, so the sequence comes
// out at once, with the score of its best path (single steps).
TEST_P(SharedTest, ALadderOfTransparentArcsGivesItsSequenceOnce)
{
    int const rungs = 48;
    int const top = 1 + rungs;  // ladder states 1 .. top
    std::vector<TestArc> arcs = {{0, 1, vocab.yes1, -1.0f}};
    for (int x = 1; x < top; ++x) {
        arcs.push_back({x, x + 1, vocab.epsilon, -0.25f});
        if (x + 2 <= top) arcs.push_back({x, x + 2, vocab.epsilon, -0.75f});
    }
    arcs.push_back({top, top + 1, vocab.no, -1.0f});
    std::vector<int> times(size_t(top) + 2, 20);
    times[0] = 0;
    times[size_t(top) + 1] = 40;
    BasicLattice<float> lattice = MakeLattice(arcs, times, {{top + 1, -0.25f}});
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.yes1, vocab.no}, -14.25f);
    run(nb, lattice, result, 5);
    std::vector<Listed> const list = List(nb);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].words, "yes no");
    EXPECT_FLOAT_EQ(list[0].score, -14.25f);
    EXPECT_TRUE(log.contains("Best found: 1"));
}

TEST_P(SharedTest, OfTwoGroupsWithEqualTotalTheLaterIsExpandedFirst)
{
    BasicLattice<float> lattice =
        MakeLattice({{0, 1, vocab.yes1, -1.0f}, {0, 1, vocab.no, -1.0f}}, {0, 10}, {{1, 0.0f}});
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.go}, -1.0f);
    run(nb, lattice, result, -1);
    // Groups are made in order of word; the later one has the larger arc
    // index and is taken first.
    bool const yesFirst = norm.word(vocab.yes1) < norm.word(vocab.no);
    EXPECT_EQ(Words(List(nb)), (yesFirst ? std::vector<std::string>{"no", "yes"}
                                         : std::vector<std::string>{"yes", "no"}));
}

// Four one-word sequences: yes -1, no -2, go -3, stop -4.
struct FourWords {
    explicit FourWords(TestVocab const& v)
        : lattice(MakeLattice({{0, 1, v.yes1, -1.0f},
                               {0, 1, v.no, -2.0f},
                               {0, 1, v.go, -3.0f},
                               {0, 1, v.stop, -4.0f}},
                              {0, 10}, {{1, 0.0f}}))
    {}
    BasicLattice<float> lattice;
};

TEST_P(SharedTest, ViterbiBestFoundLaterMovesToTheFrontAndTheOthersTakeItsScore)
{
    FourWords four(vocab);
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.stop}, -4.0f);
    run(nb, four.lattice, result, 2);
    std::vector<Listed> const list = List(nb);
    ASSERT_EQ(Words(list), (std::vector<std::string>{"stop", "yes", "no", "go"}));
    for (Listed const& l : list)
        EXPECT_FLOAT_EQ(l.score, -4.0f);
    EXPECT_TRUE(log.contains("Fixing n-best"));
    // Entries 1 to 3 are stored behind the input's hypothesis.
    ASSERT_EQ(result.get_hyp_count(), 4);
    EXPECT_EQ(HypWords(result, 1), "yes");
    EXPECT_EQ(HypWords(result, 2), "no");
    EXPECT_EQ(HypWords(result, 3), "go");
    for (int h = 1; h < 4; ++h)
        EXPECT_FLOAT_EQ(result.get_score(h), -4.0f);
    CheckStored(result, 1, kHandle);
}

TEST_P(SharedTest, ViterbiBestNeverFoundLeavesTheSearchOrder)
{
    FourWords four(vocab);
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.yes1, vocab.no}, -1.0f);
    run(nb, four.lattice, result, 2);
    std::vector<Listed> const list = List(nb);
    ASSERT_EQ(Words(list), (std::vector<std::string>{"yes", "no", "go", "stop"}));
    EXPECT_FLOAT_EQ(list[3].score, -4.0f);
    EXPECT_FALSE(log.contains("Fixing n-best"));
    // Entry 0 is taken to be the input's hypothesis 0 and is not written.
    ASSERT_EQ(result.get_hyp_count(), 4);
    EXPECT_EQ(HypWords(result, 1), "no");
    EXPECT_EQ(HypWords(result, 3), "stop");
    EXPECT_FLOAT_EQ(result.get_score(3), -4.0f);
    CheckStored(result, 1, kHandle);
}

TEST_P(SharedTest, WithoutInputHypothesisEverySequenceIsListedAndNothingStored)
{
    FourWords four(vocab);
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result;
    EXPECT_EQ(run(nb, four.lattice, result, 1), 1);
    EXPECT_TRUE(
        log.contains("Unable to find the best hypothesis in the input result structure,\n"
                     "n-best consistency check not performed"));
    EXPECT_EQ(Words(List(nb)), (std::vector<std::string>{"yes", "no", "go", "stop"}));
    EXPECT_EQ(result.get_hyp_count(), 0);
}

TEST_P(SharedTest, HypothesisWithoutTokensGivesTheHandleOfItsSummary)
{
    FourWords four(vocab);
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result;
    result.allocate_hyp(1);
    result.set_vocabulary_handle(0, 11);
    result.set_score(0, -1.5f);
    run(nb, four.lattice, result, 1);
    // No best words: only a sequence without words could match, so the
    // search runs to the end.
    EXPECT_EQ(Words(List(nb)), (std::vector<std::string>{"yes", "no", "go", "stop"}));
    ASSERT_EQ(result.get_hyp_count(), 4);
    EXPECT_EQ(HypWords(result, 1), "no");
    EXPECT_FLOAT_EQ(result.get_score(1), -2.0f);
    CheckStored(result, 1, 11);
}

TEST_P(SharedTest, CountOfSequencesWanted)
{
    FourWords four(vocab);
    struct Case {
        int n;
        std::vector<int32_t> best;
        std::vector<std::string> listed;
    } const cases[] = {
        // n = 0 ends the search once the best is taken.
        {0, {vocab.no}, {"no", "yes"}},
        {0, {vocab.yes1}, {"yes"}},
        {1, {vocab.yes1}, {"yes"}},
        {3, {vocab.yes1}, {"yes", "no", "go"}},
        // A negative n is never reached.
        {-1, {vocab.yes1}, {"yes", "no", "go", "stop"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n));
        Nbest nb{Kado::ParamSet()};
        BasicSearchResult<float> result = BestResult(c.best, -1.0f);
        run(nb, four.lattice, result, c.n);
        EXPECT_EQ(Words(List(nb)), c.listed);
        EXPECT_EQ(result.get_hyp_count(), int(c.listed.size()));
    }
}

TEST_P(SharedTest, SequenceAboveTheViterbiBestIsCutToItAtItsFirstToken)
{
    // "yes" -3 and "go no" -4; the input's best, "stop" at -5, is not in
    // the lattice.
    BasicLattice<float> lattice = MakeLattice({{0, 3, vocab.yes1, -3.0f},
                                               {0, 1, vocab.go, -2.5f},
                                               {1, 2, vocab.sil, 0.0f},
                                               {2, 3, vocab.no, -1.5f}},
                                              {0, 20, 25, 50}, {{3, 0.0f}});
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.stop}, -5.0f);
    run(nb, lattice, result, -1);
    std::vector<Listed> const list = List(nb);
    ASSERT_EQ(Words(list), (std::vector<std::string>{"yes", "go no"}));
    EXPECT_FLOAT_EQ(list[1].score, -4.0f);
    ASSERT_EQ(result.get_hyp_count(), 2);
    EXPECT_FLOAT_EQ(result.get_score(1), -5.0f);
    ASSERT_EQ(result.get_tok_count(1), 2);
    EXPECT_FLOAT_EQ(result(1, 0)->get_score(), -3.5f);
    EXPECT_FLOAT_EQ(result(1, 1)->get_score(), -1.5f);
    EXPECT_EQ(result(1, 0)->get_token(), vocab.go);
    EXPECT_EQ(result(1, 1)->get_token(), vocab.no);
    CheckStored(result, 1, kHandle);
}

TEST_P(SharedTest, TokensSpanFromTheStartOfEachWordToTheStartOfTheNext)
{
    // The better "stop" stands for the input's best; "yes no go" is
    // stored, its words starting at frames 5, 40 and 90, the first final
    // state at 130.
    BasicLattice<float> lattice = MakeLattice({{0, 4, vocab.stop, -0.5f},
                                               {0, 1, vocab.sil, -0.25f},
                                               {1, 2, vocab.yes1, -1.0f},
                                               {2, 3, vocab.no, -1.0f},
                                               {3, 4, vocab.go, -1.0f}},
                                              {0, 5, 40, 90, 130}, {{4, 0.0f}});
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.stop}, -0.5f);
    run(nb, lattice, result, 2);
    ASSERT_EQ(result.get_hyp_count(), 2);
    EXPECT_EQ(HypWords(result, 1), "yes no go");
    int const expected[3][2] = {{0, 40}, {40, 90}, {90, 130}};
    ASSERT_EQ(result.get_tok_count(1), 3);
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(result(1, t)->get_start_frame(), expected[t][0]);
        EXPECT_EQ(result(1, t)->get_end_frame(), expected[t][1]);
    }
    EXPECT_EQ(result.get_end_frame(1), 130);
    EXPECT_FLOAT_EQ(result.get_score(1), -3.25f);
    // The first token holds what lies before its word too.
    EXPECT_FLOAT_EQ(result(1, 0)->get_score(), -1.25f);
    EXPECT_EQ(result(1, 0)->get_token(), vocab.yes1);
    EXPECT_EQ(result(1, 0)->get_spelling(), "yes");
    CheckStored(result, 1, kHandle);
}

TEST_P(SharedTest, WordWhoseBestRecordLiesAfterItsSuccessorsStartsAtItsEnd)
{
    // go yes no: "no" starts best at frame 50 (state 2), "yes" best at 60
    // (state 3, behind a silence), so "yes" ends at 50 and starts there.
    BasicLattice<float> lattice = MakeLattice({{0, 6, vocab.stop, -0.5f},
                                               {0, 1, vocab.go, -1.0f},
                                               {1, 2, vocab.yes1, -5.0f},
                                               {1, 3, vocab.sil, 0.0f},
                                               {2, 6, vocab.no, -1.0f},
                                               {3, 4, vocab.yes1, 0.0f},
                                               {4, 6, vocab.no, -3.0f}},
                                              {0, 10, 50, 60, 70, 100, 100}, {{6, 0.0f}});
    Nbest nb(Beam(20.0));
    BasicSearchResult<float> result = BestResult({vocab.stop}, -0.5f);
    run(nb, lattice, result, 2);
    ASSERT_EQ(result.get_hyp_count(), 2);
    EXPECT_EQ(HypWords(result, 1), "go yes no");
    EXPECT_FLOAT_EQ(result.get_score(1), -4.0f);
    int const expected[3][2] = {{0, 60}, {50, 50}, {50, 100}};
    ASSERT_EQ(result.get_tok_count(1), 3);
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(result(1, t)->get_start_frame(), expected[t][0]);
        EXPECT_EQ(result(1, t)->get_end_frame(), expected[t][1]);
    }
    CheckStored(result, 1, kHandle);
}

TEST_P(SharedTest, ResidualBeamKeepsAnExtensionExactlyAtItsEdge)
{
    struct Case {
        float below;  // the best path of "no" below the best, yes
        bool kept;
    } const cases[] = {{5.0f, true}, {5.0078125f, false}, {4.5f, true}, {7.0f, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.below);
        // The best path (yes) scores -0.5; "no" reaches the initial state
        // through a silence, which its forward score holds.
        BasicLattice<float> lattice = MakeLattice({{0, 1, vocab.sil, -0.25f},
                                                   {1, 2, vocab.yes1, -0.25f},
                                                   {1, 2, vocab.no, -0.25f - c.below}},
                                                  {0, 5, 30}, {{2, 0.0f}});
        Nbest nb{Kado::ParamSet()};
        BasicSearchResult<float> result = BestResult({vocab.yes1}, -0.5f);
        run(nb, lattice, result, -1);
        std::vector<std::string> const expected =
            c.kept ? std::vector<std::string>{"yes", "no"} : std::vector<std::string>{"yes"};
        EXPECT_EQ(Words(List(nb)), expected);
    }
}

// ---- compute2: merged determinised states.

// yes and no both lead back from the final state 5 to states 1 and 2,
// each of which "go" reaches from the initial state.
BasicLattice<float> TwoSets(TestVocab const& v, float yes1, float yes2, float no1, float no2,
                            bool noToThree = false)
{
    std::vector<TestArc> arcs = {{0, 1, v.go, -1.0f},  {0, 2, v.go, -1.0f}, {1, 5, v.yes1, yes1},
                                 {2, 5, v.yes1, yes2}, {1, 5, v.no, no1},   {2, 5, v.no, no2}};
    if (noToThree) {
        arcs.insert(arcs.begin() + 2, TestArc{0, 3, v.go, -1.5f});
        arcs.push_back(TestArc{3, 5, v.no, no2});
    }
    return MakeLattice(arcs, {0, 10, 12, 14, 20, 30}, {{5, 0.0f}});
}

TEST_F(NbestTest, EquivalentStatesAreMergedAndExpandedOnce)
{
    BasicLattice<float> lattice = TwoSets(vocab, -1.0f, -1.3f, -2.0f, -2.3f);
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.go, vocab.yes1}, -2.0f);
    nb.compute2(lattice, norm, result, -1);
    EXPECT_EQ(log.count("Nbest state equivalent to 1"), 1) << log.text();
    // States 0, the one of yes and no, and the one of go before them.
    EXPECT_EQ(log.count("Determinization step needed"), 3);
    std::vector<Listed> const list = List(nb);
    ASSERT_EQ(Words(list), (std::vector<std::string>{"go yes", "go no"}));
    EXPECT_FLOAT_EQ(list[0].score, -2.0f);
    EXPECT_FLOAT_EQ(list[1].score, -3.0f);
    // The plain search makes a state for each.
    log.forget();
    Nbest plain{Kado::ParamSet()};
    BasicSearchResult<float> again = BestResult({vocab.go, vocab.yes1}, -2.0f);
    plain.compute(lattice, norm, again, -1);
    EXPECT_EQ(Words(List(plain)), Words(list));
    EXPECT_FALSE(log.contains("Nbest state equivalent"));
}

TEST_F(NbestTest, RelativeScoresAreComparedInSteps)
{
    struct Case {
        float below1;  // of the yes set
        float below2;  // of the no set
        bool equivalent;
    } const cases[] = {
        {0.049f, 0.051f, false},  // 0.98 and 1.02 truncate to 0 and 1
        {0.06f, 0.09f, true},     // 1.2 and 1.8 both to 1
        {0.0f, 0.04f, true},     {0.0f, 0.0f, true}, {0.2f, 0.1f, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.below1) + " " + std::to_string(c.below2));
        log.forget();
        BasicLattice<float> lattice =
            TwoSets(vocab, -1.0f, -1.0f - c.below1, -2.0f, -2.0f - c.below2);
        Nbest nb{Kado::ParamSet()};
        BasicSearchResult<float> result = BestResult({vocab.go, vocab.yes1}, -2.0f);
        nb.compute2(lattice, norm, result, -1);
        // The sets of yes and no make state 1 (and 2 when apart).
        EXPECT_EQ(log.contains("Nbest state equivalent to 1"), c.equivalent);
        EXPECT_EQ(Words(List(nb)), (std::vector<std::string>{"go yes", "go no"}));
    }
}

TEST_F(NbestTest, OneMoreRecordMakesAnotherState)
{
    BasicLattice<float> lattice = TwoSets(vocab, -1.0f, -1.3f, -2.0f, -2.3f, true);
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.go, vocab.yes1}, -2.0f);
    nb.compute2(lattice, norm, result, -1);
    // The sets of yes and no stay apart (states 1 and 2); only the two
    // states of "go", each holding the initial state alone, are one.
    EXPECT_FALSE(log.contains("Nbest state equivalent to 1"));
    EXPECT_FALSE(log.contains("Nbest state equivalent to 2"));
    EXPECT_TRUE(log.contains("Nbest state equivalent to 3"));
    EXPECT_EQ(Words(List(nb)), (std::vector<std::string>{"go yes", "go no"}));
}

TEST_F(NbestTest, EquivalentSetWithHigherScoresReplacesTheStoredOnes)
{
    // The group made first (the smaller spelling offset) scores lower; the
    // second one, equivalent, replaces its scores and its reference score,
    // so both sequences keep their own scores.
    bool const yesFirst = norm.word(vocab.yes1) < norm.word(vocab.no);
    float const first = -2.0f, second = -1.0f;
    BasicLattice<float> lattice = yesFirst
                                      ? TwoSets(vocab, first, first - 0.3f, second, second - 0.3f)
                                      : TwoSets(vocab, second, second - 0.3f, first, first - 0.3f);
    Nbest nb{Kado::ParamSet()};
    std::string const better = yesFirst ? "go no" : "go yes";
    std::string const worse = yesFirst ? "go yes" : "go no";
    BasicSearchResult<float> result =
        BestResult({vocab.go, yesFirst ? vocab.no : vocab.yes1}, -2.0f);
    nb.compute2(lattice, norm, result, -1);
    EXPECT_EQ(log.count("Nbest state equivalent to 1"), 1);
    std::vector<Listed> const list = List(nb);
    ASSERT_EQ(Words(list), (std::vector<std::string>{better, worse}));
    EXPECT_FLOAT_EQ(list[0].score, -2.0f);
    EXPECT_FLOAT_EQ(list[1].score, -3.0f);
}

// Three slots of four words each: 64 sequences.
BasicLattice<float> ThreeSlots(TestVocab const& v)
{
    std::vector<TestArc> arcs;
    int32_t const words[4] = {v.yes1, v.no, v.go, v.stop};
    for (int slot = 0; slot < 3; ++slot)
        for (int w = 0; w < 4; ++w)
            arcs.push_back(
                TestArc{slot, slot + 1, words[w], -0.5f * float(w) - 0.125f * float(slot)});
    return MakeLattice(arcs, {0, 10, 20, 30}, {{3, 0.0f}});
}

TEST_F(NbestTest, BestAbsentFromTheLatticeIsGivenUpAfterTwentySequences)
{
    BasicLattice<float> lattice = ThreeSlots(vocab);
    struct Case {
        int n;
        int listed;
    } const cases[] = {{1, 21}, {5, 21}, {21, 21}, {22, 22}, {30, 30}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.n);
        log.forget();
        Nbest nb(Beam(100.0));
        BasicSearchResult<float> result =
            BestResult({vocab.yes1, vocab.yes1, vocab.yes1, vocab.yes1}, -1.0f);
        nb.compute2(lattice, norm, result, c.n);
        EXPECT_EQ(nb.nbest_list.size(), c.listed);
        EXPECT_EQ(log.count("Best path not found within the top 20, n-best may be corrupted"), 1);
        EXPECT_EQ(result.get_hyp_count(), c.listed);
    }
    // The plain search waits for the best to the end.
    Nbest plain(Beam(100.0));
    BasicSearchResult<float> result =
        BestResult({vocab.yes1, vocab.yes1, vocab.yes1, vocab.yes1}, -1.0f);
    plain.compute(lattice, norm, result, 5);
    EXPECT_EQ(plain.nbest_list.size(), 64);
}

TEST_F(NbestTest, CleanupGivesTheStorageBack)
{
    FourWords four(vocab);
    Nbest nb{Kado::ParamSet()};
    BasicSearchResult<float> result = BestResult({vocab.yes1}, -1.0f);
    nb.compute2(four.lattice, norm, result, -1);
    EXPECT_GT(nb.search_arcs.capacity(), 0);
    EXPECT_GT(nb.det_arcs.capacity(), 0);
    nb.cleanup();
    EXPECT_EQ(nb.search_arcs.capacity(), 0);
    EXPECT_EQ(nb.det_arcs.capacity(), 0);
    EXPECT_EQ(nb.state_scores.capacity(), 0);
    EXPECT_EQ(nb.nbest_list.capacity(), 0);
    EXPECT_EQ(nb.state_records.capacity(), 0);
    // The next call grows them again.
    BasicSearchResult<float> again = BestResult({vocab.yes1}, -1.0f);
    nb.compute(four.lattice, norm, again, -1);
    EXPECT_EQ(Words(List(nb)), (std::vector<std::string>{"yes", "no", "go", "stop"}));
}

// ---- Reference check against every path of small random lattices.

struct RandomLattice {
    std::vector<TestArc> arcs;
    std::vector<int> times;
    std::vector<std::pair<int32_t, float>> finals;
};

// Scores are multiples of 1/1024 below 4 in size, so that every sum the
// searches and the enumeration make is exact.
RandomLattice MakeRandom(std::mt19937& rng, TestVocab const& v)
{
    int32_t const labels[] = {v.yes1, v.yes2, v.no, v.go, v.stop, v.sil, v.garbage, v.epsilon};
    std::uniform_int_distribution<int> stateCount(3, 7);
    std::uniform_int_distribution<int> score(0, 4095);
    std::uniform_int_distribution<int> label(0, 7);
    std::uniform_int_distribution<int> fanout(1, 3);
    RandomLattice r;
    int const n = stateCount(rng);
    for (int s = 0; s < n; ++s)
        r.times.push_back(5 * s);
    for (int s = 0; s + 1 < n; ++s) {
        int const k = fanout(rng);
        for (int i = 0; i < k; ++i) {
            std::uniform_int_distribution<int> to(s + 1, std::min(n - 1, s + 3));
            r.arcs.push_back(TestArc{s, to(rng), labels[label(rng)], -float(score(rng)) / 1024.0f});
        }
    }
    r.finals.push_back({n - 1, -float(score(rng)) / 4096.0f});
    if (n > 3 && label(rng) < 3) r.finals.push_back({n - 2, -float(score(rng)) / 1024.0f});
    return r;
}

// Every complete path: the best score of each word sequence, and the best
// path's lexemes.
struct Enumeration {
    std::map<std::string, float> best;
    std::vector<int32_t> bestPath;
    float bestScore = -FLT_MAX;
};

Enumeration Enumerate(RandomLattice const& r, LexVocabNorm const& norm)
{
    Enumeration e;
    std::vector<int32_t> path;
    std::function<void(int32_t, float)> walk = [&](int32_t s, float score) {
        for (auto const& f : r.finals) {
            if (f.first != s) continue;
            float const total = score + f.second;
            std::string words;
            for (int32_t l : path) {
                if (norm.is_transparent(l)) continue;
                if (!words.empty()) words += " ";
                words += norm.spelling(norm.word(l));
            }
            auto const it = e.best.find(words);
            if (it == e.best.end() || total > it->second) e.best[words] = total;
            if (total > e.bestScore) {
                e.bestScore = total;
                e.bestPath = path;
            }
        }
        for (TestArc const& a : r.arcs) {
            if (a.from != s) continue;
            path.push_back(a.label);
            walk(a.to, score + a.score);
            path.pop_back();
        }
    };
    walk(0, 0.0f);
    return e;
}

// Sorted within runs of equal score, so that lists that differ only in the
// order of ties compare equal.
std::vector<Listed> TiesSorted(std::vector<Listed> list)
{
    std::stable_sort(list.begin(), list.end(), [](Listed const& a, Listed const& b) {
        return a.score != b.score ? a.score > b.score : a.words < b.words;
    });
    return list;
}

TEST_F(NbestTest, RandomLatticesAgreeWithEveryPathEnumerated)
{
    ASSERT_TRUE(vocab.ok);
    std::mt19937 rng(20261212u);
    float const beam = 2.0f;
    int compared = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("lattice " + std::to_string(round));
        RandomLattice const r = MakeRandom(rng, vocab);
        Enumeration const e = Enumerate(r, norm);
        BasicLattice<float> lattice = MakeLattice(r.arcs, r.times, r.finals);
        if (e.best.empty()) continue;

        Nbest nb(Beam(beam));
        BasicSearchResult<float> result = BestResult(e.bestPath, e.bestScore);
        nb.compute(lattice, norm, result, 1000);
        std::vector<Listed> const list = List(nb);
        std::map<std::string, int> seen;
        for (size_t i = 0; i < list.size(); ++i) {
            Listed const& l = list[i];
            EXPECT_EQ(++seen[l.words], 1) << "listed twice: " << l.words;
            auto const it = e.best.find(l.words);
            ASSERT_NE(it, e.best.end()) << "no path carries " << l.words;
            if (it->second >= e.bestScore - beam) {
                EXPECT_EQ(l.score, it->second) << l.words;
            } else {
                EXPECT_LE(l.score, it->second) << l.words;
            }
            if (i > 0) {
                EXPECT_LE(l.score, list[i - 1].score) << l.words;
            }
        }
        for (auto const& b : e.best) {
            if (!b.first.empty() && b.second >= e.bestScore - beam) {
                EXPECT_EQ(seen.count(b.first), 1u) << "missing " << b.first << " " << b.second;
            }
        }

        log.forget();
        Nbest merged(Beam(beam));
        BasicSearchResult<float> result2 = BestResult(e.bestPath, e.bestScore);
        merged.compute2(lattice, norm, result2, 1000);
        if (log.contains("Nbest state equivalent")) continue;
        ++compared;
        std::vector<Listed> const list2 = TiesSorted(List(merged));
        std::vector<Listed> const sorted = TiesSorted(list);
        ASSERT_EQ(Words(list2), Words(sorted));
        for (size_t i = 0; i < list2.size(); ++i)
            EXPECT_EQ(list2[i].score, sorted[i].score) << list2[i].words;
        ASSERT_EQ(result2.get_hyp_count(), result.get_hyp_count());
    }
    // Many lattices have no equivalent states.
    EXPECT_GT(compared, 80) << compared;
}

}  // namespace
