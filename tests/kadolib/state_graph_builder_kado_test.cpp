// The state graph builder on a counting transducer: the chain it makes, the
// context window each word's conversion sees, the weights, the refusals.
#include "state_graph_builder_kado.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alignment_fixture.h"
#include "kado_log_capture.h"
#include "scripted_ac_model.h"

namespace {
namespace state_graph_builder_kado_test {

using kado_test::CountingTransducer;
using kado_test::OneHypothesis;
using kado_test::TableDictionary;

// A transition model that counts its log-probability calls and gives
// distribution d the values -d - 0.25 (self-loop) and -d - 0.5 (forward).
class CountingTransModel : public Kado::TransModelItf<float> {
public:
    // The count ignores the distribution number and comes from a settable field, so one assignment
    // to elems changes the answer for all distributions.
    int get_elem_count(int) const override { return elems; }
    float get_log_prob(int distr, int elem) override
    {
        ++calls;
        // Quarters and halves are exact in binary floating point, so tests can compare weights
        // with EXPECT_EQ. Distribution 100 gives -100.25 for element 0 and -100.5 for any other
        // element.
        return -float(distr) - (elem == 0 ? 0.25f : 0.5f);
    }
    int elems = 2;
    int calls = 0;
};

// Everything one build needs, kept together so that successive builds reuse the same graph, result
// and builder. The builder is handed the address of trans, so a Rig should stay where it was
// constructed.
struct Rig {
    Rig(std::vector<int> units, int left, int right) : trans(std::move(units), left, right)
    {
        builder.use_transducer(&trans, trans.max_units());
    }
    bool build(std::vector<int> const& tokens)
    {
        OneHypothesis(result, tokens);
        return builder.build_from_lexemes(&graph, &result, &dictionary, &model);
    }

    // Declared before builder, so it is constructed before the builder receives its address and
    // destroyed after the builder.
    CountingTransducer trans;
    TableDictionary dictionary;
    CountingTransModel model;
    Kado::BasicSearchResult<float> result;
    Kado::StateGraphKado graph;
    Kado::StateGraphBuilder builder;
};

// Element 0 of a pronunciation yields no states of its own: three phones of 2 units give 6, three
// of 3 units give 9, together 15. The token -1 between the words adds nothing.
TEST(StateGraphBuilder, ChainOfTwoWordsHasOneStatePerAlloarc)
{
    // Phone 1 gives 2 units, phone 2 gives 3: [x 1 1 1] gives 6, [x 2 2 2] 9.
    Rig rig({1, 2, 3}, 0, 0);
    rig.dictionary.prons = {{4, {0, 1, 1, 1}}, {7, {0, 2, 2, 2}}};
    ASSERT_TRUE(rig.build({4, -1, 7})) << rig.builder.get_error_info().get_message();
    Kado::StateGraphKado const& g = rig.graph;
    ASSERT_EQ(g.get_state_count(), 15);
    ASSERT_EQ(g.get_initial_states().size(), 1u);
    EXPECT_EQ(g.get_initial_states()[0], 0);
    ASSERT_EQ(g.get_final_states().size(), 1u);
    EXPECT_EQ(g.get_final_states()[0], 14);
    std::vector<int> obs;
    for (int j = 0; j < 15; ++j) {
        obs.push_back(g.get_obs_id(j));
        EXPECT_EQ(g.is_state_final(j), j == 14) << j;
        // Fatal on purpose: the lines below dereference the iterator, which must not happen on a
        // state without arcs.
        ASSERT_EQ(g.arc_end(j) != g.arc_begin(j), true);
        auto a = g.arc_begin(j);
        // Arc order is part of the contract: the self-loop comes first, then the forward arc. The
        // last state has a forward arc too, and its destination 15 is one past the last state
        // index.
        EXPECT_EQ(a->get_dest(), j);
        ++a;
        EXPECT_EQ(a->get_dest(), j + 1);
        ++a;
        EXPECT_TRUE(a == g.arc_end(j));
    }
    // Unit u of phone p appears as 100 * p + u, so phone 1 repeats 100, 101 and phone 2 repeats
    // 200, 201, 202.
    EXPECT_EQ(obs, (std::vector<int>{100, 101, 100, 101, 100, 101, 200, 201, 202, 200, 201, 202,
                                     200, 201, 202}));
    EXPECT_EQ(rig.builder.alloarcsM.size(), 15u);

    // A shorter build on the same graph leaves no stale final flag.
    ASSERT_TRUE(rig.build({4}));
    // Only the first word is built now, 3 phones of 2 units, so the final state moves from 14 to
    // 5.
    ASSERT_EQ(rig.graph.get_state_count(), 6);
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(rig.graph.is_state_final(j), j == 5);
}

TEST(StateGraphBuilder, WeightsAreFlatOrTheTransitionModels)
{
    Rig rig({1, 1}, 0, 0);
    rig.dictionary.prons = {{0, {0, 1, 1}}};
    ASSERT_TRUE(rig.build({0}));
    // Flat weights are produced without asking the transition model at all, not by discarding its
    // answers.
    EXPECT_EQ(rig.model.calls, 0);
    for (int j = 0; j < rig.graph.get_state_count(); ++j)
        for (auto a = rig.graph.arc_begin(j); a != rig.graph.arc_end(j); ++a)
            EXPECT_EQ(a->get_weight(), 0.0f);

    Kado::ParamSet params;
    // Setting this parameter to false is what brings in the transition model's values; the build
    // above, with nothing set, gave flat zeros.
    params.insert("use_transition_prob", false);
    rig.builder.set_params(params);
    ASSERT_TRUE(rig.build({0}));
    // Alloarc 100 is its own arc: transitions -100.25 and -100.5.
    auto a = rig.graph.arc_begin(1);
    EXPECT_EQ(a->get_weight(), -100.25f);
    ++a;
    EXPECT_EQ(a->get_weight(), -100.5f);
    // Two states with two transitions each make 4 calls, all from the second build, since the
    // first left the counter at 0.
    EXPECT_EQ(rig.model.calls, 4);
}

TEST(StateGraphBuilder, EachWordSeesThePreviousWordsEndAsLeftContext)
{
    // L = 3: positions 0 and 1 the previous word's last two elements,
    // position 2 the word's own element 0, then its converted phones.
    Rig rig({0, 1, 1, 1, 1, 1, 1, 1}, 3, 1);
    rig.dictionary.prons = {{1, {2, 5, 6}}, {2, {3, 7}}, {3, {4}}, {4, {0, 1}}};
    ASSERT_TRUE(rig.build({1, 2}));
    ASSERT_EQ(rig.trans.windows.size(), 2u);
    // The window length is L + (elements - 1) + R, here 3 + 2 + 1 = 6. With no previous word,
    // positions 0 and 1 are 0, and the right context is 0 as well.
    EXPECT_EQ(rig.trans.windows[0], (std::vector<short>{0, 0, 2, 5, 6, 0}));
    // The 5 and 6 are the end of the first word; the right context stays 0.
    EXPECT_EQ(rig.trans.windows[1], (std::vector<short>{5, 6, 3, 7, 0}));

    // A first word of one element gives no conversion, and the next word's
    // position 0 stays 0.
    rig.trans.windows.clear();
    // Word 3 is just {4}, so its single element lands in position 1 of the next window. The
    // earlier build ended in other phones, and none of them may show up in position 0.
    ASSERT_TRUE(rig.build({3, 4}));
    ASSERT_EQ(rig.trans.windows.size(), 1u);
    EXPECT_EQ(rig.trans.windows[0], (std::vector<short>{0, 4, 0, 1, 0}));
}

TEST(StateGraphBuilder, WithoutLeftContextNothingIsWrittenBeforeTheWindow)
{
    // L = 0: element 0 lands in the spare slot (the sanitizer build would
    // catch a write in front of the window).
    Rig rig({1, 1, 1}, 0, 0);
    rig.dictionary.prons = {{1, {2, 1}}, {2, {1, 2, 2}}};
    ASSERT_TRUE(rig.build({1, 2}));
    ASSERT_EQ(rig.trans.windows.size(), 2u);
    EXPECT_EQ(rig.trans.windows[0], (std::vector<short>{1}));
    EXPECT_EQ(rig.trans.windows[1], (std::vector<short>{2, 2}));
    // One converted phone from the first word and two from the second, one unit each.
    EXPECT_EQ(rig.graph.get_state_count(), 3);
}

TEST(StateGraphBuilder, LongPronunciationsAndLargeGraphsBuild)
{
    // 600 alloarcs from one pronunciation (beyond a fixed 512-slot buffer),
    // then 40,000 states (beyond a 16-bit count).
    Rig rig({0, 1, 4}, 1, 1);
    // Element 0 is not converted, so 601 elements leave 600 phones of one unit each.
    rig.dictionary.prons[1] = std::vector<short>(601, 1);
    rig.dictionary.prons[1][0] = 0;
    // 10,000 converted phones of 4 units each give 40,000 states, above the 32,767 a signed 16-bit
    // integer can hold.
    rig.dictionary.prons[2] = std::vector<short>(10001, 2);
    ASSERT_TRUE(rig.build({1}));
    EXPECT_EQ(rig.graph.get_state_count(), 600);
    ASSERT_TRUE(rig.build({2}));
    ASSERT_EQ(rig.graph.get_state_count(), 40000);
    EXPECT_TRUE(rig.graph.is_state_final(39999));
    EXPECT_EQ((++rig.graph.arc_begin(39999))->get_dest(), 40000);
}

TEST(StateGraphBuilder, RefusalsLeaveTheGraphAsItWas)
{
    kado_test::ensure_master_logger();
    struct Case {
        char const* name;
        std::vector<int> tokens;
        int elems;
        char const* message;
    } const cases[] = {
        {"only a negative token id", {-1}, 2, "Alloarcs size (0), aborting state graph builder."},
        {"a word without pronunciation",
         {9},
         2,
         "Alloarcs size (0), aborting state graph builder."},
        {"three transitions", {1}, 3, "Transition model gives (3) transitions"},
        {"a phone the transducer lacks", {5}, 2, "Phone (7) of lexeme (5)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({0, 1}, 0, 0);
        rig.dictionary.prons = {{1, {0, 1}}, {2, {0, 1, 1}}, {5, {0, 7}}};
        // Builds a known graph of 2 states first. Lexeme 1 would give a single state, so a refused
        // build that still touched the graph would change the count.
        ASSERT_TRUE(rig.build({2}));
        // Set after the first build, which needs the usual two transitions to succeed.
        rig.model.elems = c.elems;
        EXPECT_FALSE(rig.build(c.tokens));
        // A find result of 0 means the message begins with the expected text; whatever follows is
        // left open.
        EXPECT_EQ(rig.builder.get_error_info().get_message().find(c.message), 0u)
            << rig.builder.get_error_info().get_message();
        EXPECT_EQ(rig.graph.get_state_count(), 2);
    }

    Rig rig({0, 1}, 0, 0);
    Kado::BasicSearchResult<float> empty;
    EXPECT_FALSE(rig.builder.build_from_lexemes(&rig.graph, &empty, &rig.dictionary, &rig.model));
    EXPECT_EQ(rig.builder.get_error_info().get_message().find(
                  "Search results do not have any hypotheses."),
              0u);
    EXPECT_FALSE(rig.builder.build_from_lexemes(nullptr, &empty, &rig.dictionary, &rig.model));
    EXPECT_EQ(rig.builder.get_error_info().get_code(), 10);
}

TEST(StateGraphBuilder, WithoutALoadedTransducerNothingIsBuilt)
{
    // The own transducer was never loaded, or its load was refused: the
    // builder must not walk its (missing or partial) trees.
    kado_test::ensure_master_logger();
    Rig rig({0, 1}, 0, 0);
    rig.dictionary.prons = {{1, {0, 1, 1}}};
    ASSERT_TRUE(rig.build({1}));
    // A null pointer detaches the rig's transducer and leaves the builder with its own, which has
    // not been loaded.
    rig.builder.use_transducer(nullptr, 0);
    EXPECT_FALSE(rig.builder.has_transducer());
    for (bool loadTried : {false, true}) {
        SCOPED_TRACE(loadTried);
        if (loadTried) {
            // Empty parameters make the load fail, and the build after it must be refused with the
            // same message as when no load was tried.
            EXPECT_NE(rig.builder.init_transducer(Kado::ParamSet()), 0);
        }
        EXPECT_FALSE(rig.build({1}));
        EXPECT_EQ(rig.builder.get_error_info().get_message().find(
                      "The baseform transducer of the state graph builder is not loaded."),
                  0u)
            << rig.builder.get_error_info().get_message();
        EXPECT_EQ(rig.graph.get_state_count(), 2);
    }
    // Attaching a transducer again is enough to recover; the refused load and builds leave nothing
    // behind that blocks it.
    rig.builder.use_transducer(&rig.trans, rig.trans.max_units());
    EXPECT_TRUE(rig.builder.has_transducer());
    EXPECT_TRUE(rig.build({1}));
}

TEST(StateGraphBuilder, OpenSegmentBuildsByLexemeOnly)
{
    kado_test::ensure_master_logger();
    Rig rig({0, 1}, 0, 0);
    rig.dictionary.prons = {{1, {0, 1, 1}}};
    OneHypothesis(rig.result, {1});
    // open_segment() takes only parameters, so its graph, result, dictionary and model have to be
    // set through these members beforehand.
    rig.builder.pGraphM = &rig.graph;
    rig.builder.pResultM = &rig.result;
    rig.builder.pDictionaryM = &rig.dictionary;
    rig.builder.pTransModelM = &rig.model;

    struct Case {
        char const* build_from;
        bool ok;
        char const* message;
    } const cases[] = {
        {"lexeme", true, ""},
        {"word", false, "Error from build_from_words() while called in open_segment()."},
        {"", false,
         "Error: Algorithm to use for state graph building () is unknown. Should be \"lexeme\" or "
         "\"word\"."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.build_from);
        // Cleared for each case so that a message left by an earlier one cannot satisfy the check.
        rig.builder.get_error_info().clear();
        Kado::ParamSet params;
        params.insert("build_from", c.build_from);
        EXPECT_EQ(rig.builder.open_segment(params), c.ok);
        // For the lexeme case the expected text is empty, which matches at 0 in any message, so
        // there the return value carries the test.
        EXPECT_EQ(rig.builder.get_error_info().get_message().find(c.message), 0u)
            << rig.builder.get_error_info().get_message();
    }
    // The lexeme case built these 2 states, and the two refused calls after it left them in place.
    EXPECT_EQ(rig.graph.get_state_count(), 2);
}

TEST(StateGraphBuilder, DebugLineOnlyAtDebugLevel)
{
    // TRACE is included because the line is tied to the DEBUG level itself: it must be absent
    // there just as at INFO.
    for (char const* level : {"DEBUG", "TRACE", "INFO"}) {
        SCOPED_TRACE(level);
        kado_test::LogCapture capture(level);
        Rig rig({0, 1}, 0, 0);
        rig.dictionary.prons = {{1, {0, 1, 1}}};
        ASSERT_TRUE(rig.build({1}));
        EXPECT_EQ(capture.count("Alloarcs sequence (2 arcs): 100 100 "),
                  std::string(level) == "DEBUG" ? 1 : 0);
    }
}

}  // namespace state_graph_builder_kado_test
}  // namespace
