// Matching hypotheses in the merged lattice: DetNbest<MergeVocabNorm>.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "det_nbest_impl_kado.h"
#include "kado_log_capture.h"
#include "lattice_test_util.h"
#include "merge_lattice_test_util.h"
#include "mergelattice.h"

namespace {

using Kado::BasicLattice;
using Kado::DetNbest;
using Kado::MergeLattice;
using Kado::MergeVocabNorm;
using kado_test::MakeLattice;
using kado_test::TestArc;
using kado_test::TestGrammar;

// Names the instantiation under test once: the matcher reads word properties through
// MergeVocabNorm, so a norm bound to the merged lattice must be handed to its match().
typedef DetNbest<MergeVocabNorm> Matcher;

// Copies into a std::vector so that EXPECT_EQ can compare with a literal list; KVec() goes the
// other way.
std::vector<int> Vec(KadoLx::vector<int> const& v) { return std::vector<int>(v.begin(), v.end()); }

KadoLx::vector<int> KVec(std::vector<int> const& v)
{
    KadoLx::vector<int> out;
    for (int x : v)
        out.push_back(x);
    return out;
}

// The merged lattice of grammars (handle, lattice), its words and a
// matcher.
struct MatchFixture : ::testing::Test {
    // Empty parameter sets leave the lattice and the matcher on their defaults, the residual beam
    // included. The log is declared first, so it is built before them and destroyed after them.
    MatchFixture() : log("WARNING"), merged(Kado::ParamSet()), matcher(Kado::ParamSet()) {}

    // Lattices of arcs given with the word texts of the test vocabulary.
    BasicLattice<float> Lattice(std::vector<std::pair<std::pair<int, int>, std::string>> const& a,
                                std::vector<int> const& times, float final = 0.0f)
    {
        std::vector<TestArc> arcs;
        for (auto const& x : a) {
            // Lexemes come from g1.vocab whichever grammar the lattice will stand for, and Words()
            // does the same, so the two agree on the numbers.
            int32_t const lexeme =
                x.second == "<eps>" ? g1.vocab.epsilon : g1.vocab.lexeme(x.second);
            arcs.push_back(TestArc{x.first.first, x.first.second, lexeme, -1.0f});
        }
        // The final state is the target of the arc listed last, so the arc that ends the path has
        // to come last: {0,1} then {1,2} makes state 2 final. With no arcs it is state 0.
        int32_t const last = arcs.empty() ? 0 : arcs.back().to;
        return MakeLattice(arcs, times, {{last, final}});
    }

    void Merge(std::vector<std::pair<int, BasicLattice<float>*>> const& grammars)
    {
        // Dropping the previous union lets a test merge again with the same fixture.
        merged.reset();
        TestGrammar* containers[] = {&g1, &g2};
        int k = 0;
        // Containers alternate by position, not by handle: the first lattice gets g1's, the second
        // g2's, a third would get g1's again.
        for (auto const& g : grammars)
            merged.add_lattice(*g.second, containers[k++ % 2]->container, g.first);
        // Runs once after the last lattice is in, since the scores it computes have to cover the
        // whole union.
        merged.forward_backward();
    }

    // The spelling numbers of words of grammar handle.
    KadoLx::vector<int> Words(std::vector<std::string> const& texts, int handle)
    {
        KadoLx::vector<int> lexemes, out;
        for (std::string const& t : texts)
            lexemes.push_back(g1.vocab.lexeme(t));
        merged.map_words(lexemes, out, handle);
        // A word that did not map would shorten the list and shift the sentence, so the sizes are
        // compared here.
        EXPECT_EQ(texts.size(), out.size());
        return out;
    }

    // The words are a copy, so the caller's list stays as it was; grammars carries the result out,
    // and on failure keeps what the caller put in. The norm is built per call over the current
    // union, and cleanup() lets one test match several times.
    bool Match(KadoLx::vector<int> words, KadoLx::vector<int>& grammars)
    {
        MergeVocabNorm norm(&merged);
        bool const ok = matcher.match(merged.lattice, norm, words, grammars);
        matcher.cleanup();
        return ok;
    }

    kado_test::LogCapture log;
    TestGrammar g1, g2;
    MergeLattice merged;
    Matcher matcher;
};

TEST_F(MatchFixture, MergeVocabNormReadsTheMergedWordTable)
{
    BasicLattice<float> a = Lattice({{{0, 1}, "sil"}, {{1, 2}, "no"}}, {0, 3, 9});
    Merge({{4, &a}});
    MergeVocabNorm norm(&merged);
    // The table is keyed by (handle, lexeme) and yields the merged word number that the norm
    // takes. at() throws if the pair was not merged, which fails the test at once.
    int const sil = merged.word_map.at({4, g1.vocab.sil});
    int const no = merged.word_map.at({4, g1.vocab.no});
    EXPECT_TRUE(norm.is_transparent(sil));
    EXPECT_FALSE(norm.is_transparent(no));
    EXPECT_EQ(4, norm.grammar(no));
    EXPECT_STREQ("no", norm.spelling(norm.word(no)));
    EXPECT_STREQ("sil", norm.spelling(norm.word(sil)));
}

TEST_F(MatchFixture, NothingToMatchIsAMatch)
{
    // The 99 is a marker: an empty list afterwards shows that a successful match cleared it.
    KadoLx::vector<int> grammars = KVec({99});
    BasicLattice<float> a = Lattice({{{0, 1}, "no"}}, {0, 9});
    Merge({{1, &a}});
    EXPECT_TRUE(Match(KadoLx::vector<int>(), grammars));
    EXPECT_TRUE(grammars.empty());

    // The other way to have nothing to match: one word against a lattice without content.
    merged.reset();
    grammars = KVec({99});
    EXPECT_TRUE(Match(KVec({0}), grammars));
    EXPECT_TRUE(grammars.empty());
    // Match() has already run cleanup(), so this checks what is left behind between matches.
    EXPECT_EQ(0, matcher.nbest_list.size());
}

TEST_F(MatchFixture, TheSameSentenceInTwoGrammarsGivesBothHandlesAscending)
{
    // The word boundaries (8 and 7) and the final scores differ on purpose; only the words have to
    // agree. The handles are merged as 7, 3 and expected as 3, 7.
    BasicLattice<float> a = Lattice({{{0, 1}, "no"}, {{1, 2}, "go"}}, {0, 8, 15});
    BasicLattice<float> b = Lattice({{{0, 1}, "no"}, {{1, 2}, "go"}}, {0, 7, 15}, -0.5f);
    Merge({{7, &a}, {3, &b}});
    KadoLx::vector<int> grammars;
    // Spelling numbers are shared by the grammars, so the numbers looked up through handle 7 find
    // the path of handle 3 too.
    EXPECT_TRUE(Match(Words({"no", "go"}, 7), grammars));
    EXPECT_EQ((std::vector<int>{3, 7}), Vec(grammars));
    EXPECT_FALSE(log.contains("match() failed"));
}

TEST_F(MatchFixture, OnlyTheGrammarsCarryingTheSentenceFromTheStartAreListed)
{
    BasicLattice<float> a = Lattice({{{0, 1}, "no"}, {{1, 2}, "go"}}, {0, 8, 15});
    BasicLattice<float> b =
        Lattice({{{0, 1}, "yes"}, {{1, 2}, "no"}, {{2, 3}, "go"}}, {0, 4, 8, 15});
    // "no go" also ends grammar 2's path, but there it begins after "yes", so only grammar 1 is
    // listed for it.
    Merge({{1, &a}, {2, &b}});
    KadoLx::vector<int> grammars;
    EXPECT_TRUE(Match(Words({"no", "go"}, 1), grammars));
    EXPECT_EQ((std::vector<int>{1}), Vec(grammars));
    EXPECT_TRUE(Match(Words({"yes", "no", "go"}, 2), grammars));
    EXPECT_EQ((std::vector<int>{2}), Vec(grammars));
}

TEST_F(MatchFixture, SequencesTheLatticeDoesNotCarryFromItsStartFail)
{
    BasicLattice<float> a =
        Lattice({{{0, 1}, "yes"}, {{1, 2}, "no"}, {{2, 3}, "go"}}, {0, 4, 8, 15});
    Merge({{1, &a}});
    struct Case {
        char const* name;
        std::vector<std::string> words;
    };
    Case const cases[] = {
        {"only the end of the path", {"no", "go"}},
        {"an extra word at the end", {"yes", "no", "go", "stop"}},
        {"an extra word at the start", {"stop", "yes", "no", "go"}},
        {"a word the lattice lacks", {"yes", "stop", "go"}},
    };
    for (Case const& c : cases) {
        KadoLx::vector<int> lexemes, words;
        for (std::string const& t : c.words)
            lexemes.push_back(g1.vocab.lexeme(t));
        // "stop" is no word of this union: give it a spelling number no arc
        // carries.
        for (size_t i = 0; i < lexemes.size(); ++i) {
            // A known word gives its spelling through the word table; an unknown one gets
            // spelling_count, one past the last number in use when numbers run from 0.
            auto const w = merged.word_map.find({1, lexemes[i]});
            words.push_back(w == merged.word_map.end() ? merged.spelling_count
                                                       : merged.words[w->second].spelling);
        }
        // Here the marker has to survive: a failed match leaves the caller's list alone, while a
        // successful one replaces it.
        KadoLx::vector<int> grammars = KVec({99});
        // Forgets the messages of the previous case, so the one found below belongs to this case.
        log.forget();
        EXPECT_FALSE(Match(words, grammars)) << c.name;
        EXPECT_EQ((std::vector<int>{99}), Vec(grammars)) << c.name;
        EXPECT_TRUE(log.contains("DetNbestImpl::match() failed")) << c.name;
    }
}

TEST_F(MatchFixture, ASentenceAfterALeadingSilenceMatches)
{
    BasicLattice<float> a =
        Lattice({{{0, 1}, "sil"}, {{1, 2}, "no"}, {{2, 3}, "go"}}, {0, 5, 9, 15});
    // Silence is transparent to the matcher, so the path "sil no go" spells "no go". True with an
    // empty list is therefore a valid outcome, and a caller can't take a match to mean that a
    // grammar was named.
    Merge({{1, &a}});
    KadoLx::vector<int> grammars = KVec({99});
    EXPECT_TRUE(Match(Words({"no", "go"}, 1), grammars));
    // No record of the first word lies at the initial state.
    EXPECT_TRUE(grammars.empty());
    EXPECT_FALSE(log.contains("match() failed"));
}

TEST_F(MatchFixture, APathOutsideTheResidualBeamFails)
{
    // The second grammar's path is 10 below the best: outside a beam of 5.
    BasicLattice<float> a = Lattice({{{0, 1}, "no"}, {{1, 2}, "go"}}, {0, 8, 15});
    BasicLattice<float> b = Lattice({{{0, 1}, "yes"}, {{1, 2}, "stop"}}, {0, 8, 15}, -10.0f);
    // Both paths have two arcs of -1, so they score -2 and -2 - 10 = -12. The gap of 10 comes from
    // the final score alone.
    Merge({{1, &a}, {2, &b}});
    KadoLx::vector<int> grammars = KVec({99});
    EXPECT_FALSE(Match(Words({"yes", "stop"}, 2), grammars));
    // The same matcher still finds the path inside the beam after the failure before it.
    EXPECT_TRUE(Match(Words({"no", "go"}, 1), grammars));
    EXPECT_EQ((std::vector<int>{1}), Vec(grammars));
}

}  // namespace
