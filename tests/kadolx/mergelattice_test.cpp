/*
 * Exercises the merging of word lattices from several grammars into one union, the
 * forward-backward run over it, the confidence scores taken from the link posteriors, and the text
 * dump. The usual path is reset, add_lattice for each grammar, forward_backward, and then a look
 * at the total, the links or confidence_score; the order matters, since the confidences read what
 * the forward-backward run left behind. Expected values are worked out by hand on small lattices,
 * or come from a separate Python program that gets the union as text. Scores are base-10
 * logarithms, with arc scores scaled by apost_weight and final scores taken as they are.
 */
#include "mergelattice.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "basic_search_result.h"
#include "kado_log_capture.h"
#include "lattice_test_util.h"
#include "merge_lattice_test_util.h"
#include "televit_lattice_builder.h"
#include "test_util.h"
#include "trace_container.h"
#include "vite_core_rig.h"

namespace {

using Kado::BasicLattice;
using Kado::BasicSearchResult;
using Kado::LatticeArc;
using Kado::MergeLatLink;
using Kado::MergeLattice;
using Kado::TraceRecordContainer;
using kado_test::CoreRig;
using kado_test::MakeLattice;
using kado_test::TestArc;
using kado_test::TestHypothesis;
using kado_test::TestVocab;

using Grammar = kado_test::TestGrammar;

// The links of a merged lattice as (spelling text, baseform number, start,
// end) -> posterior.
typedef std::tuple<std::string, int, int, int> LinkKey;
// Replaces the spelling number by its text, so that expectations need not know the order in which
// spellings were numbered. Baseform numbers stay as they are and come from Bsf or from the words
// table.
std::map<LinkKey, double> Links(MergeLattice const& m)
{
    std::map<LinkKey, double> out;
    for (auto const& l : m.links)
        out[LinkKey(m.spellings[l.first.spelling], l.first.baseform, l.first.start, l.first.end)] =
            l.second;
    return out;
}

// The baseform number of a grammar's lexeme.
int Bsf(MergeLattice const& m, int grammar, int lexeme)
{
    // Throws std::out_of_range for a pair of grammar and lexeme that no added lattice brought in,
    // so a wrong expectation ends the test instead of entering a new word.
    return m.words[m.word_map.at({grammar, lexeme})].baseform;
}

// v refers into g, so g must be declared first.
struct MergeLatticeTest : ::testing::Test {
    MergeLatticeTest() { kado_test::ensure_master_logger(); }
    Grammar g;
    TestVocab& v = g.vocab;
};

TEST_F(MergeLatticeTest, ParametersAndTheirDefaults)
{
    // The braces matter: with parentheses this line would declare a function instead of an object.
    MergeLattice m{Kado::ParamSet()};
    EXPECT_EQ("Lattice", m.lattice_logger().get_name());
    EXPECT_EQ("Conf", m.confidence_logger().get_name());
    EXPECT_FLOAT_EQ(0.5f, m.apost_weight);
    EXPECT_FLOAT_EQ(0.11f, m.confidence_aposterior_weight);
    EXPECT_FLOAT_EQ(0.3f, m.confidence_score_weight);
    MergeLattice set(kado_test::Params({{"logger", "Lat2"},
                                        {"apost_weight", "0.25"},
                                        {"confidence_aposterior_weight", "0.2"},
                                        {"confidence_score_weight", "0.4"}}));
    EXPECT_EQ("Lat2", set.lattice_logger().get_name());
    EXPECT_FLOAT_EQ(0.25f, set.apost_weight);
    // A set without a key leaves its value.
    set.set_params(kado_test::Params({{"apost_weight", "0.75"}}));
    EXPECT_FLOAT_EQ(0.75f, set.apost_weight);
    EXPECT_FLOAT_EQ(0.2f, set.confidence_aposterior_weight);
    EXPECT_FLOAT_EQ(0.4f, set.confidence_score_weight);
}

// The arc scores sum to -12.75, so the total is 0.5 * -12.75 - 1.5 = -7.875. With a single path,
// each arc carries the whole probability and its link gets posterior 1.
TEST_F(MergeLatticeTest, OnePathHasTheTotalOfItsScoresAndPosteriorOne)
{
    BasicLattice<float> l =
        MakeLattice({{0, 1, v.no, -4.0f}, {1, 2, v.go, -6.5f}, {2, 3, v.stop, -2.25f}},
                    {0, 10, 20, 30}, {{3, -1.5f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    EXPECT_TRUE(m.add_lattice(l, g.container, 5));
    m.forward_backward();
    EXPECT_FLOAT_EQ(0.5f * (-4.0f - 6.5f - 2.25f) - 1.5f, m.total);
    std::map<LinkKey, double> const links = Links(m);
    ASSERT_EQ(3u, links.size());
    for (auto const& l : links)
        EXPECT_NEAR(1.0, l.second, 1e-5) << std::get<0>(l.first);
    EXPECT_EQ(1u, links.count(LinkKey("no", Bsf(m, 5, v.no), 0, 10)));
    EXPECT_EQ(1u, links.count(LinkKey("go", Bsf(m, 5, v.go), 10, 20)));
    EXPECT_EQ(1u, links.count(LinkKey("stop", Bsf(m, 5, v.stop), 20, 30)));
    // State 0 is the initial state, the others numbered in stored arc order
    // (stop 2 -> 3 first).
    ASSERT_EQ(4u, m.lattice.state_times.size());
    // The arcs are met as 2 -> 3, 1 -> 2, 0 -> 1, so state 2 (frame 20) becomes 1, state 3 (frame
    // 30) becomes 2 and state 1 becomes 3. The final state is therefore 2.
    EXPECT_EQ(20, m.lattice.state_times[1]);
    EXPECT_EQ(30, m.lattice.state_times[2]);
    EXPECT_EQ(2, m.lattice.final_states[0]);
    // Baseforms are numbered in the same scan, and the arc of "stop" is read first.
    EXPECT_EQ(0, Bsf(m, 5, v.stop));
    EXPECT_EQ(0, m.lattice.initial_state);
}

// ---- The independent forward-backward.

struct OracleAnswer {
    // The links are keyed by phones written as text, because the oracle knows nothing of the
    // baseform numbers that the merged lattice hands out.
    double total = 0;
    std::map<std::tuple<std::string, std::string, int, int>, double> links;
};

// The baseform of a merged word as a text of its phones.
std::string PhonesOf(Kado::BsfArray const& b)
{
    // The leading "b" keeps the text non-empty for a baseform without phones, which would
    // otherwise vanish from a line split at blanks. Phones 11 and 12 give "b.11.12".
    std::string s = "b";
    for (int32_t i = 0; i < b.size; ++i)
        s += "." + std::to_string(b.phones[i]);
    return s;
}

// Writes the union as text, has the Python oracle compute total and posteriors, and reads them
// back. Labels in the union are indices into m.words, not lexemes of a grammar, so spelling,
// baseform and transparency are looked up there.
OracleAnswer RunOracle(MergeLattice const& m)
{
    std::map<int, std::string> phones;
    // baseform_index leads from phones to number; this turns it round.
    for (auto const& b : m.baseform_index)
        phones[b.second] = PhonesOf(b.first);
    std::ostringstream in;
    in << "apost " << m.apost_weight << "\n";
    // States are written without a number: their position in the list is their number, so the
    // order must be kept.
    for (size_t s = 0; s < m.lattice.state_times.size(); ++s)
        in << "state " << m.lattice.state_times[s] << "\n";
    for (LatticeArc<float> const& a : m.lattice.arcs) {
        Kado::MergeLatLexStruct const& w = m.words[a.label];
        // Nine significant digits bring a float back unchanged, where the default six would not.
        // The setting stays on the stream, so the final scores below get it too.
        in.precision(9);
        in << "arc " << a.from_state << " " << a.to_state << " " << a.score << " "
           << m.spellings[w.spelling] << " " << phones[w.baseform] << " " << w.transparent << "\n";
    }
    for (size_t j = 0; j < m.lattice.final_states.size(); ++j)
        in << "final " << m.lattice.final_states[j] << " " << m.lattice.final_scores[j] << "\n";
    in << "initial " << m.lattice.initial_state << "\n";

    kado_test::TempDir dir;
    kado_test::write_file(dir.file("lattice.txt"), in.str());
    std::string printed;
    OracleAnswer answer;
    if (kado_test::run_python("tests/kadolx/merge_lattice_oracle.py", {dir.file("lattice.txt")},
                              printed) != 0) {
        // ADD_FAILURE rather than a fatal assertion, since those need a function returning void.
        // The empty answer then goes to the comparison.
        ADD_FAILURE() << "the oracle refused the lattice:\n" << in.str();
        return answer;
    }
    std::istringstream out(printed);
    std::string kind;
    // A line starting with "total" has one value; a line starting with another word is read as a
    // link with five fields.
    while (out >> kind) {
        if (kind == "total") {
            out >> answer.total;
        } else {
            std::string spelling, baseform;
            int start, end;
            double p;
            out >> spelling >> baseform >> start >> end >> p;
            answer.links[std::make_tuple(spelling, baseform, start, end)] = p;
        }
    }
    return answer;
}

// Compares both the total and the full set of links, matching baseforms by their phones.
void ExpectOracleAgrees(MergeLattice const& m)
{
    OracleAnswer const want = RunOracle(m);
    // The tolerance grows with the size of the total, as the rounding error of a float does: 1e-5
    // for a total near 0, about 7.4e-5 for one of -6.375.
    EXPECT_NEAR(want.total, m.total, 1e-5 * (1.0 + std::fabs(want.total)));
    std::map<int, std::string> phones;
    for (auto const& b : m.baseform_index)
        phones[b.second] = PhonesOf(b.first);
    std::map<std::tuple<std::string, std::string, int, int>, double> got;
    for (auto const& l : m.links)
        got[std::make_tuple(std::string(m.spellings[l.first.spelling]), phones[l.first.baseform],
                            l.first.start, l.first.end)] = l.second;
    // With equal sizes, finding each wanted key below also proves that there is no surplus link.
    ASSERT_EQ(want.links.size(), got.size());
    for (auto const& w : want.links) {
        auto const found = got.find(w.first);
        ASSERT_NE(got.end(), found) << std::get<0>(w.first) << " " << std::get<2>(w.first);
        EXPECT_NEAR(w.second, found->second, 1e-5) << std::get<0>(w.first);
    }
}

// In "two paths" the weighted path scores are -2.5 and -3.25, which gives "no" about 0.85 and "go"
// about 0.15. Both "stop" arcs cover frames 8 to 20 from different states, so they pool into one
// link. In "far apart" the paths score -1 and -750.5: a power of ten that small underflows to zero
// in a double, so the sums must be formed on logarithms.
TEST_F(MergeLatticeTest, TwoPathsAndADiamondAgreeWithTheIndependentForwardBackward)
{
    struct Case {
        char const* name;
        std::vector<TestArc> arcs;
        std::vector<int> times;
        std::vector<std::pair<int32_t, float>> finals;
    };
    // Lexemes are filled in below: -10 yes1, -11 yes2, -12 no, -13 go, -14
    // stop, -15 sil.
    std::vector<Case> cases = {
        {"two paths",
         {{0, 1, -12, -3.0f}, {0, 2, -13, -4.0f}, {1, 3, -14, -1.0f}, {2, 3, -14, -1.5f}},
         {0, 8, 8, 20},
         {{3, -0.5f}}},
        {"diamond",
         {{0, 1, -10, -2.0f},
          {0, 2, -11, -2.5f},
          {1, 3, -12, -3.0f},
          {2, 3, -12, -2.0f},
          {2, 4, -15, -1.0f},
          {3, 5, -13, -1.0f},
          {4, 5, -14, -6.0f}},
         {0, 9, 9, 18, 18, 30},
         {{5, -0.25f}}},
        {"far apart",
         {{0, 1, -12, -1.0f}, {0, 2, -13, -1500.0f}, {1, 3, -14, -1.0f}, {2, 3, -14, -1.0f}},
         {0, 10, 10, 20},
         {{3, 0.0f}}},
    };
    for (Case& c : cases) {
        int32_t const lex[] = {v.yes1, v.yes2, v.no, v.go, v.stop, v.sil};
        // A placeholder turns into an index by -label - 10, so -12 picks entry 2, v.no. The
        // entries of lex must keep the order given above the cases.
        for (TestArc& a : c.arcs)
            a.label = lex[-a.label - 10];
        BasicLattice<float> l = MakeLattice(c.arcs, c.times, c.finals);
        MergeLattice m{Kado::ParamSet()};
        m.reset();
        m.add_lattice(l, g.container, 1);
        // The same lattice as a second grammar.
        Grammar other;
        // Now every path occurs twice, which adds log10(2), about 0.301, to the total, while equal
        // links of the two grammars pool.
        m.add_lattice(l, other.container, 2);
        m.forward_backward();
        SCOPED_TRACE(c.name);
        ExpectOracleAgrees(m);
    }
}

// Takes lattices from real runs of the core, where scores, times and the number of arcs are not
// chosen by hand, and merges two of them under different handles.
TEST_F(MergeLatticeTest, LatticesOfCoreRunsAgreeWithTheIndependentForwardBackward)
{
    // Two slots of three competing words, with scores that change from
    // frame to frame.
    static char const kLoop[] =
        "nulls 3\n"
        "word yes 1\n"
        "word no 2\n"
        "word go 3\n"
        "edge 0 1 yes\n"
        "edge 0 1 no\n"
        "edge 0 1 go\n"
        "edge 1 2 yes\n"
        "edge 1 2 no -0.5\n"
        "edge 1 2 go\n"
        "start 0\n"
        "final 2 -0.25\n";
    std::string const image =
        kado_test::compile_grammar("--grammar", kLoop, {"--states-per-unit", "1"});
    MergeLattice m{kado_test::Params({{"apost_weight", "0.7"}})};
    m.reset();
    // Held outside the loop, so both cores outlive the forward-backward run and the comparison.
    std::vector<std::unique_ptr<CoreRig>> rigs;
    std::vector<BasicLattice<float>> lattices(2);
    Kado::TelevitLatticeBuilder builder(kado_test::Params({{"lattice_beam", "8"}}));
    for (int k = 0; k < 2; ++k) {
        rigs.emplace_back(new CoreRig(image, 4));
        CoreRig& rig = *rigs.back();
        ASSERT_EQ(1, rig.loaded);
        // Scores range from -1.0 to -2.4 in steps of 0.35: t = 1, id = 2, k = 0 gives 13 % 5 = 3
        // and thus -2.05. The run number k shifts the pattern, so the two runs do not see the same
        // scores.
        kado_test::ScriptedObsModel obs(4, kado_test::ScoreFrames(14, 4, [k](int t, int id) {
                                            return -1.0f - float((t * 7 + id * 3 + k) % 5) * 0.35f;
                                        }));
        ASSERT_TRUE(rig.start());
        rig.run(obs, 14);
        TraceRecordContainer traces(rig.core.get());
        builder.build_lattice(traces, lattices[size_t(k)]);
        // An empty lattice would let the comparison succeed without testing anything.
        ASSERT_FALSE(lattices[size_t(k)].arcs.empty());
        m.add_lattice(lattices[size_t(k)], traces, 10 + k);
    }
    m.forward_backward();
    EXPECT_GT(m.links.size(), 3u);
    ExpectOracleAgrees(m);
}

// A lattice without arcs is accepted but adds nothing, so the union keeps just the state 0 that
// reset gave it.
TEST_F(MergeLatticeTest, AUnionWithOnlyStateZeroIsLeftAlone)
{
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    BasicLattice<float> none;
    EXPECT_TRUE(m.add_lattice(none, g.container, 1));
    // A marker value: it must survive, which shows that forward_backward does not write the total
    // when there is no arc.
    m.total = 42.0f;
    m.forward_backward();
    EXPECT_EQ(42.0f, m.total);
    EXPECT_EQ(1, m.state_scores.size());
    EXPECT_EQ(0.0f, m.state_scores[0].score);
    EXPECT_TRUE(m.links.empty());
    EXPECT_EQ(1u, m.lattice.state_times.size());
    EXPECT_EQ(0, m.word_count);
    EXPECT_EQ(1, m.state_count);
}

TEST_F(MergeLatticeTest, AStateNoArcTouchesIsLeftOutOfTheUnion)
{
    // A grammar's lattice may hold a final state that no kept arc enters: it
    // lies on no path and takes no state number of the union.
    BasicLattice<float> l = MakeLattice({{0, 1, v.no, -4.0f}}, {0, 10}, {{1, -1.5f}});
    // Adds state 2 at frame 10 with a final score and no arc. The push_back calls return 0 on
    // success.
    ASSERT_EQ(0, l.state_times.push_back(10));
    ASSERT_EQ(0, l.final_states.push_back(2));
    ASSERT_EQ(0, l.final_scores.push_back(-0.5f));
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(l, g.container, 1);
    EXPECT_EQ(2, m.state_count);
    ASSERT_EQ(2u, m.lattice.state_times.size());
    EXPECT_EQ(10, m.lattice.state_times[1]);
    ASSERT_EQ(1u, m.lattice.final_states.size());
    EXPECT_EQ(1, m.lattice.final_states[0]);
    EXPECT_FLOAT_EQ(-1.5f, m.lattice.final_scores[0]);
    m.forward_backward();
    // The stray final score of -0.5 must not enter: the total is -2 - 1.5 = -3.5.
    EXPECT_FLOAT_EQ(0.5f * -4.0f - 1.5f, m.total);
    std::map<LinkKey, double> const links = Links(m);
    ASSERT_EQ(1u, links.size());
    EXPECT_NEAR(1.0, links.begin()->second, 1e-5);
}

// ---- Merging.

TEST_F(MergeLatticeTest, TheSameWordInTwoGrammarsPoolsItsPosteriorInOneLink)
{
    Grammar other;
    BasicLattice<float> a =
        MakeLattice({{0, 1, v.yes1, -2.0f}, {1, 2, v.sil, -1.0f}}, {0, 12, 15}, {{2, 0.0f}});
    BasicLattice<float> b =
        MakeLattice({{0, 1, v.yes1, -3.0f}, {0, 1, v.yes2, -3.0f}}, {0, 12}, {{1, -0.5f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(a, g.container, 1);
    m.add_lattice(b, other.container, 2);
    // yes1 and sil of grammar 1, yes1 and yes2 of grammar 2.
    ASSERT_EQ(4, m.word_count);
    auto const word = [&m](int grammar, int lexeme) { return m.word_map.at({grammar, lexeme}); };
    // Three word numbers over one spelling: a1 and b1 also agree in their baseform, b2 has
    // another.
    int const a1 = word(1, v.yes1), b1 = word(2, v.yes1), b2 = word(2, v.yes2);
    EXPECT_NE(a1, b1);
    EXPECT_EQ(m.words[a1].spelling, m.words[b1].spelling);
    EXPECT_EQ(m.words[a1].spelling, m.words[b2].spelling);
    EXPECT_EQ(m.words[a1].baseform, m.words[b1].baseform);
    EXPECT_NE(m.words[a1].baseform, m.words[b2].baseform);
    EXPECT_EQ(2, m.words[b1].grammar);
    EXPECT_EQ(v.yes2, m.words[b2].lexeme);
    EXPECT_NE(0, m.words[word(1, v.sil)].transparent);
    EXPECT_EQ(2, m.spelling_count);  // "yes", "sil"
    EXPECT_EQ(3, m.baseform_count);
    // Only state 0 is shared.
    EXPECT_EQ(4, m.state_count);
    // Each grammar keeps its own final state: two further states of the first lattice and one of
    // the second, with the common state 0, make the four above.
    ASSERT_EQ(2u, m.lattice.final_states.size());
    EXPECT_EQ(0, m.lattice.initial_state);

    m.forward_backward();
    std::map<LinkKey, double> const links = Links(m);
    // yes over 0..12 with yes1's baseform: grammar 1's arc and grammar 2's.
    ASSERT_EQ(2u, links.size());
    int const bsf1 = m.words[a1].baseform, bsf2 = m.words[b2].baseform;
    // The first grammar's path scores 0.5 * -3 = -1.5, each of the second's 0.5 * -3 - 0.5 = -2.
    // That makes 0.0316 + 2 * 0.01 = 0.0516 in all, so yes1 gets about 0.806, yes2 about 0.194,
    // and the total is about -1.287. The silence arc lies on a path but yields no link.
    double const pa = std::pow(10.0, -1.5), pb = std::pow(10.0, -2.0);  // path scores
    double const sum = pa + 2 * pb;
    EXPECT_NEAR((pa + pb) / sum, links.at(LinkKey("yes", bsf1, 0, 12)), 1e-5);
    EXPECT_NEAR(pb / sum, links.at(LinkKey("yes", bsf2, 0, 12)), 1e-5);
    EXPECT_NEAR(std::log10(sum), m.total, 1e-5);

    // map_words gives spelling numbers, without transparent words.
    KadoLx::vector<int> lexemes, out;
    for (int x : {v.yes1, v.sil, v.yes1})
        lexemes.push_back(x);
    // The result and the capacity follow the three lexemes given, whereas the size counts the two
    // that remain once the silence is dropped.
    EXPECT_EQ(3, m.map_words(lexemes, out, 1));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(m.words[a1].spelling, out[0]);
    EXPECT_EQ(3u, out.capacity());
}

TEST_F(MergeLatticeTest, EpsilonLexemesShareTheEmptyBaseform)
{
    Grammar other;
    BasicLattice<float> a =
        MakeLattice({{0, 1, v.no, -1.0f}, {1, 2, v.epsilon, 0.0f}}, {0, 10, 10}, {{2, 0.0f}});
    BasicLattice<float> b =
        MakeLattice({{0, 1, v.epsilon, 0.0f}, {1, 2, v.go, -1.0f}}, {0, 0, 10}, {{2, 0.0f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(a, g.container, 1);
    m.add_lattice(b, other.container, 2);
    int const e1 = m.word_map.at({1, v.epsilon}), e2 = m.word_map.at({2, v.epsilon});
    EXPECT_NE(e1, e2);
    EXPECT_EQ(m.words[e1].baseform, m.words[e2].baseform);
    EXPECT_STREQ("<epsilon>", m.spellings[m.words[e1].spelling]);
    // Stays -1 if no baseform of size 0 is found, which then fails the comparison below.
    int empty = -1;
    for (auto const& bsf : m.baseform_index)
        if (bsf.first.size == 0) empty = bsf.second;
    EXPECT_EQ(empty, m.words[e1].baseform);
    EXPECT_NE(0, m.words[e1].transparent);
    m.forward_backward();
    // No link for the transparent epsilon arcs.
    std::map<LinkKey, double> const links = Links(m);
    // What remains is "no" and "go", both over frames 0 to 10.
    EXPECT_EQ(2u, links.size());
    EXPECT_EQ(0u, links.count(LinkKey("<epsilon>", empty, 10, 10)));
}

TEST_F(MergeLatticeTest, AContributionOfExactlyAThousandthIsKept)
{
    // Two paths of one arc each: the final scores give path values x and
    // 997; with x = 1000 - 7 * 2^-14 the float total is exactly 1000, so the
    // second arc's log posterior is exactly -3.  One float step lower it is
    // just below -3.
    float const ulp = std::ldexp(1.0f, -14);
    // Between 512 and 1024 neighbouring floats lie 2^-14 apart. The second path adds log10(1 +
    // 10^-3), about 0.000434, to the larger value, and 7 * 2^-14 is about 0.000427, so the sum
    // lands within half a step of 1000 and rounds to it. Arc scores are 0, so the final scores
    // alone make the path values.
    float const x = 1000.0f - 7 * ulp;
    for (float second : {997.0f, 997.0f - ulp}) {
        BasicLattice<float> l = MakeLattice({{0, 1, v.no, 0.0f}, {0, 2, v.go, 0.0f}}, {0, 10, 10},
                                            {{1, x}, {2, second}});
        MergeLattice m{Kado::ParamSet()};
        m.reset();
        m.add_lattice(l, g.container, 1);
        m.forward_backward();
        EXPECT_EQ(1000.0f, m.total);
        std::map<LinkKey, double> const links = Links(m);
        LinkKey const go("go", Bsf(m, 1, v.go), 0, 10);
        EXPECT_EQ(1u, links.count(LinkKey("no", Bsf(m, 1, v.no), 0, 10)));
        // The limit itself is kept: 997 - 1000 = -3 gives 0.001, whereas one step lower gives
        // about -3.00006 and no link.
        if (second == 997.0f) {
            ASSERT_EQ(1u, links.count(go));
            EXPECT_DOUBLE_EQ(0.001, links.at(go));
        } else {
            EXPECT_EQ(0u, links.count(go));
        }
    }
}

TEST_F(MergeLatticeTest, ArcsOutOfOrderAreReportedAndTheRunsGoOn)
{
    kado_test::LogCapture log("WARNING");
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    BasicLattice<float> l =
        MakeLattice({{0, 1, v.no, -1.0f}, {1, 2, v.go, -1.0f}}, {0, 10, 20}, {{2, 0.0f}});
    m.add_lattice(l, g.container, 1);
    // Swapped in the union, because MakeLattice reports a test failure for arcs given out of
    // order. The forward run scans from the last arc and meets 1 -> 2 before state 1 has a score;
    // the backward run scans from the first and meets 0 -> 1 with the same gap. The marks in the
    // messages enclose that state.
    std::swap(m.lattice.arcs[0], m.lattice.arcs[1]);
    m.forward_backward();
    // The union's arcs go(1 -> 2), no(0 -> 1), swapped.
    EXPECT_TRUE(log.contains("Invalid arc position 1: >1< -> 2")) << log.text();
    EXPECT_TRUE(log.contains("Invalid arc position 0: 0 -> >1<")) << log.text();
    // Each run met its first arc before the scores it needs.
    EXPECT_EQ(-FLT_MAX, m.total);
}

// ---- Confidence.

TEST_F(MergeLatticeTest, ConfidenceNeedsArcsAndMarksAnEmptyHypothesisValid)
{
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.forward_backward();
    BasicSearchResult<float> r = TestHypothesis({{v.no, 0, 10, -1.0f}});
    m.confidence_score(r);
    EXPECT_FALSE(r.is_conf_score_valid());
    EXPECT_EQ(-1.0f, r.get_conf_score(0));
    EXPECT_EQ(-1.0f, r(0, 0)->get_conf_score());

    BasicLattice<float> l = MakeLattice({{0, 1, v.no, -1.0f}}, {0, 10}, {{1, 0.0f}});
    // Added without another reset, so the union grows from the state 0 it already has.
    m.add_lattice(l, g.container, 1);
    m.forward_backward();
    BasicSearchResult<float> none;
    m.confidence_score(none);
    EXPECT_FALSE(none.is_conf_score_valid());
    BasicSearchResult<float> empty = TestHypothesis({});
    m.confidence_score(empty);
    EXPECT_TRUE(empty.is_conf_score_valid());
    EXPECT_EQ(-1.0f, empty.get_conf_score(0));
}

// A token's confidence is its link posterior times 100, but one of at most six frames gets 100 and
// stays out of the average. The "no" token shows this, since its posterior alone would give 80.
TEST_F(MergeLatticeTest, TokensOfSixFramesGetAHundredAndAreNotCounted)
{
    // no (frames 0-6, 6 frames) against go in parallel, then stop (6-13, 7
    // frames) against yes1 with posteriors 0.8 and 0.2 each.
    float const d = 2.0f * std::log10(4.0f);  // 0.5 * d: 4 to 1
    BasicLattice<float> l = MakeLattice({{0, 1, v.no, -1.0f},
                                         {0, 1, v.go, -1.0f - d},
                                         {1, 2, v.stop, -2.0f},
                                         {1, 2, v.yes1, -2.0f - d}},
                                        {0, 6, 13}, {{2, 0.0f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(l, g.container, 1);
    m.forward_backward();
    BasicSearchResult<float> r = TestHypothesis({{v.no, 0, 6, -3.0f}, {v.stop, 6, 13, -3.5f}});
    m.confidence_score(r);
    EXPECT_TRUE(r.is_conf_score_valid());
    EXPECT_EQ(100.0f, r(0, 0)->get_conf_score());
    EXPECT_NEAR(80.0f, r(0, 1)->get_conf_score(), 1e-3);
    // Only the 7-frame token counts: A = (80 + 80) / 2 = 80; S = -6.5 / 13.
    double const want = (0.11 * 80.0 + 0.3 * 50.0) / 0.41;
    EXPECT_NEAR(want, r.get_conf_score(0), 1e-3);
    EXPECT_NEAR(58.05, r.get_conf_score(0), 0.01);
}

// With no token left for the posterior average, that part counts as 0 but its weight stays in the
// divisor, so the result is lower than the score confidence itself.
TEST_F(MergeLatticeTest, TransparentAndShortTokensLeaveOnlyTheScoreConfidence)
{
    BasicLattice<float> l =
        MakeLattice({{0, 1, v.sil, -1.0f}, {1, 2, v.no, -1.0f}}, {0, 20, 25}, {{2, 0.0f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(l, g.container, 1);
    m.forward_backward();
    // A token of a pair the result never entered (grammar 9) counts as
    // transparent.
    BasicSearchResult<float> r = TestHypothesis({{v.sil, 0, 20, -4.0f}, {v.no, 20, 25, -1.0f}});
    r(0, 1)->set_vocabulary_handle(1);
    m.confidence_score(r);
    EXPECT_EQ(0.0f, r(0, 0)->get_conf_score());
    EXPECT_EQ(100.0f, r(0, 1)->get_conf_score());
    // Here -5 / 25 = -0.2 gives 80, and 80 * 0.3 / 0.41 is about 58.5.
    double const b = 100.0 * (-5.0 / 25.0) + 100.0;
    EXPECT_NEAR(b * 0.3 / 0.41, r.get_conf_score(0), 1e-3);

    // Handle 9 was never added. The token gets 0 like a transparent one, although it is long
    // enough to count and "no" is known for grammar 1.
    BasicSearchResult<float> stranger = TestHypothesis({{v.no, 0, 25, -5.0f}}, 9);
    m.confidence_score(stranger);
    EXPECT_EQ(0.0f, stranger(0, 0)->get_conf_score());
    EXPECT_NEAR(b * 0.3 / 0.41, stranger.get_conf_score(0), 1e-3);
    // The lookup must not insert the pair, as operator[] on a map would.
    EXPECT_EQ(0u, m.word_map.count({9, v.no}));  // not entered
}

// The weights are logged after normalizing: 0.11 / 0.41 = 0.27 and 0.3 / 0.41 = 0.73. A score of
// -5 over 10 frames gives 50, and 0.268 * 100 + 0.732 * 50 = 63.41.
TEST_F(MergeLatticeTest, ConfidenceLogLines)
{
    // Opened at the most detailed level these tests use, and before the calls whose lines it has
    // to catch.
    kado_test::LogCapture log("VERBOSE");
    BasicLattice<float> l = MakeLattice({{0, 1, v.no, -1.0f}}, {0, 10}, {{1, 0.0f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(l, g.container, 1);
    m.forward_backward();
    BasicSearchResult<float> r = TestHypothesis({{v.no, 0, 10, -5.0f}});
    m.confidence_score(r);
    EXPECT_NEAR(100.0f, r(0, 0)->get_conf_score(), 1e-3);
    EXPECT_TRUE(log.contains("0>V2 confScore 100")) << log.text();
    EXPECT_TRUE(log.contains("The average score per frame: -0.500000")) << log.text();
    EXPECT_TRUE(
        log.contains("Search based confidence score: ( 63.41) = apost (100.00) * weight "
                     "(  0.27) + score  ( 50.00) * weight (  0.73) "))
        << log.text();
}

// ---- The dump.

TEST_F(MergeLatticeTest, PrintLatticeOfATwoGrammarUnion)
{
    Grammar other;
    BasicLattice<float> a = MakeLattice(
        {{0, 1, v.no, -1.5f}, {0, 2, v.go, -2.0f}, {1, 3, v.stop, -3.0f}, {2, 3, v.stop, -3.25f}},
        {0, 5, 6, 12}, {{3, -0.5f}});
    BasicLattice<float> b =
        MakeLattice({{0, 1, v.yes1, -4.0f}, {1, 2, v.sil, -0.125f}}, {0, 9, 12}, {{2, 0.0f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(a, g.container, 1);
    m.add_lattice(b, other.container, 2);
    kado_test::TempDir dir;
    FILE* file = std::fopen(dir.file("dump.txt").c_str(), "w");
    ASSERT_NE(nullptr, file);
    // Arcs leaving state 0 come first, in stored order, then the others from the last stored to
    // the first. A line gives from, to, the frame of the to state, the word and the negated score;
    // a final state gives its number and negated score, so 0.0 prints as -0.000.
    m.print_lattice(file);
    // Closing writes out what is still buffered; the file is read back right after.
    std::fclose(file);
    // Grammar 1's arcs are stored stop(2->3), stop(1->3), go(0->2),
    // no(0->1): its states 2, 3, 1 become 1, 2, 3.  Grammar 2's are stored
    // sil(1->2), yes(0->1): its states 1, 2 become 4, 5.  The union's arcs:
    // 1->2, 3->2, 0->1, 0->3, 4->5, 0->4.
    EXPECT_EQ(
        "# input-voc: /dynamic/\n"
        "# output-voc: /dynamic/\n"
        "0\t1\tt:6\tgo\t2.000\n"
        "0\t3\tt:5\tno\t1.500\n"
        "0\t4\tt:9\tyes\t4.000\n"
        "4\t5\tt:12\tsil\t0.125\n"
        "3\t2\tt:12\tstop\t3.000\n"
        "1\t2\tt:12\tstop\t3.250\n"
        "2\t0.500\n"
        "5\t-0.000\n",
        kado_test::read_file(dir.file("dump.txt")));
}

// The two calls divide the work: cleanup gives back the storage of the word, score and link
// tables, and reset empties the union and puts back its state 0 at frame 0.
TEST_F(MergeLatticeTest, ResetAndCleanupEmptyTheTables)
{
    BasicLattice<float> l = MakeLattice({{0, 1, v.no, -1.0f}}, {0, 10}, {{1, 0.0f}});
    MergeLattice m{Kado::ParamSet()};
    m.reset();
    m.add_lattice(l, g.container, 1);
    m.forward_backward();
    m.cleanup();
    EXPECT_EQ(0, m.words.capacity());
    EXPECT_EQ(0, m.spellings.capacity());
    EXPECT_EQ(0, m.state_scores.capacity());
    EXPECT_TRUE(m.links.empty() && m.word_map.empty() && m.spelling_index.empty() &&
                m.baseform_index.empty());
    EXPECT_EQ(1u, m.lattice.arcs.size());  // the union stays until reset
    m.reset();
    EXPECT_TRUE(m.lattice.arcs.empty());
    // Capacity 0 shows that the storage was released and not just marked unused; an owning vector
    // can then grow again for the next add_lattice.
    EXPECT_EQ(0u, m.lattice.arcs.capacity());
    EXPECT_TRUE(m.lattice.arcs.is_owner());
    ASSERT_EQ(1u, m.lattice.state_times.size());
    EXPECT_EQ(0, m.lattice.state_times[0]);
    EXPECT_TRUE(m.lattice.final_states.empty() && m.lattice.final_scores.empty());
    EXPECT_EQ(1, m.state_count);
    EXPECT_EQ(0, m.word_count);
}

TEST(VectorClearTest, AViewBecomesAnEmptyOwningVector)
{
    int const block[] = {1, 2, 3};
    KadoLx::vector<int> view;
    // init makes the vector a view of memory that it does not own, so clearing it must drop the
    // pointer without freeing or changing the block.
    view.init(3, block);
    ASSERT_FALSE(view.is_owner());
    Kado::VectorClearG(view);
    EXPECT_TRUE(view.is_owner());
    EXPECT_EQ(0u, view.capacity());
    EXPECT_EQ(0u, view.size());
    EXPECT_EQ(2, block[1]);
    KadoLx::vector<float> owning;
    for (float x : {1.0f, 2.0f})
        owning.push_back(x);
    // For a vector that owns its storage the same call has to release it, hence the capacity of 0.
    Kado::VectorClearG(owning);
    EXPECT_EQ(0u, owning.capacity());
}

}  // namespace
