#include "televit_lattice_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "trace_container.h"
#include "vite_core_rig.h"

namespace {
namespace televit_lattice_builder_test {

using Kado::BasicLattice;
using Kado::LatticeArc;
using Kado::TelevitLatticeBuilder;
using Kado::TraceBackStruct;
using Kado::TraceRecordContainer;
using kado_test::compile_grammar;
using kado_test::CoreRig;
using kado_test::Params;
using kado_test::ScoreFrames;

// Builds the lattice of a core's traces and checks what every build must
// give: the order of the arcs (no "Invalid arc position" error) and the
// closing line with the lattice's counts.
void Build(TelevitLatticeBuilder& builder, Kado::ViteCore& core, BasicLattice<float>& lattice,
           kado_test::LogCapture& log)
{
    log.forget();
    TraceRecordContainer traces(&core);
    builder.build_lattice(traces, lattice);
    EXPECT_FALSE(log.contains("Invalid arc position")) << log.text();
    if (!lattice.arcs.empty()) {
        EXPECT_TRUE(log.contains("Lattice built: " + std::to_string(lattice.state_times.size()) +
                                 " states " + std::to_string(lattice.arcs.size()) + " arcs"))
            << log.text();
        EXPECT_EQ(lattice.initial_state, lattice.arcs[lattice.arcs.size() - 1].from_state);
    }
    EXPECT_EQ(lattice.final_states.size(), lattice.final_scores.size());
}

// States and lexemes of the grammar kTwoWays below.
constexpr int32_t kN0 = 4, kN1 = 5, kN2 = 6, kN3 = 7;
constexpr int32_t kX = 0, kW = 1, kEps = 2;

// Records laid by hand into a core's per-frame tables.  Frame f holds the
// records of frames[f], in order; the root is kept apart, as the core does.
struct LaidTraces {
    explicit LaidTraces(std::vector<int> const& counts) : frames(counts.size())
    {
        for (size_t f = 0; f < counts.size(); ++f)
            frames[f].resize(size_t(counts[f]));
    }
    TraceBackStruct& at(int frame, int i) { return frames[size_t(frame)][size_t(i)]; }
    TraceBackStruct* lay(int frame, int i, int32_t lexeme, int32_t state, float score,
                         TraceBackStruct* previous)
    {
        TraceBackStruct& r = at(frame, i);
        r = TraceBackStruct{lexeme, state, frame, score, 0, previous};
        return &r;
    }
    void install(Kado::ViteCore& core)
    {
        core.frameFirstTraceM.resize(frames.size(), 0);
        core.frameTraceCountM.resize(frames.size(), 0);
        for (size_t f = 0; f < frames.size(); ++f) {
            core.frameFirstTraceM[long(f)] = frames[f].empty() ? nullptr : frames[f].data();
            core.frameTraceCountM[long(f)] = long(frames[f].size());
        }
    }
    TraceBackStruct root{-1, kN0, 0, 0.0f, 0, nullptr};
    std::vector<std::vector<TraceBackStruct>> frames;
};

// Two ways into the word w: from null state 1 (no cost) and from null state 2
// (cost -1.0), both ending in the final state 3 (final cost -0.25).  One
// emitting state per word: x from 0 to 1 is state 0, x from 0 to 2 state 1,
// w from 1 state 2, w from 2 state 3; null state k is 4 + k.
char const kTwoWays[] =
    "nulls 4\n"
    "word x 1\n"
    "word w 2\n"
    "edge 0 1 x\n"
    "edge 0 2 x\n"
    "edge 1 3 w\n"
    "edge 2 3 w -1.0\n"
    "start 0\n"
    "final 3 -0.25\n";

struct LaidFixture {
    explicit LaidFixture(Kado::ParamSet const& params = Kado::ParamSet())
        : log("DEBUG"),
          rig(compile_grammar("--grammar", kTwoWays, {"--states-per-unit", "1"}), 3),
          builder(params)
    {}
    kado_test::LogCapture log;
    CoreRig rig;
    TelevitLatticeBuilder builder;
    BasicLattice<float> lattice;
};

TEST(TelevitLatticeBuilderTest, ParametersAndTheirDefaults)
{
    kado_test::LogCapture log("DEBUG");
    TelevitLatticeBuilder defaults{Kado::ParamSet()};
    EXPECT_EQ(defaults.logger().get_name(), "Lattice");
    EXPECT_TRUE(defaults.apply_final_scores());
    EXPECT_FALSE(defaults.add_incomplete_to_lattice());
    EXPECT_EQ(defaults.debug_lat(), 1);
    EXPECT_FLOAT_EQ(defaults.lattice_beam(), 5.0f);
    EXPECT_EQ(defaults.max_time_arcs(), 400);
    EXPECT_TRUE(defaults.safety_prune());
    TelevitLatticeBuilder set(Params({{"logger", "Lat2"},
                                      {"apply_final_scores", "false"},
                                      {"add_incomplete_to_lattice", "true"},
                                      {"debug_lat", "2"},
                                      {"lattice_beam", "7.5"},
                                      {"max_time_arcs", "9"},
                                      {"safety_prune", "false"}}));
    EXPECT_EQ(set.logger().get_name(), "Lat2");
    EXPECT_FALSE(set.apply_final_scores());
    EXPECT_TRUE(set.add_incomplete_to_lattice());
    EXPECT_EQ(set.debug_lat(), 2);
    EXPECT_FLOAT_EQ(set.lattice_beam(), 7.5f);
    EXPECT_EQ(set.max_time_arcs(), 9);
    EXPECT_FALSE(set.safety_prune());
}

TEST(TelevitLatticeBuilderTest, SafetyPruneNarrowsTheBeamWithManyTracesPerFrame)
{
    struct Case {
        char const* beam;
        int perFrame;
        char const* adjusting;  // null: no adjusting line
        bool counted;           // "Traces per frame" logged
    } const cases[] = {
        {"3.5", 900, nullptr, false},
        {"5.0", 900, "Adjusting lattice beam from  5.00 to 3.00", true},
        {"5.0", 500, "Adjusting lattice beam from  5.00 to 4.00", true},
        {"5.0", 400, nullptr, true},
    };
    for (Case const& c : cases) {
        LaidFixture fx(Params({{"lattice_beam", c.beam}}));
        LaidTraces laid({c.perFrame, c.perFrame});
        for (int i = 0; i < c.perFrame; ++i) {
            TraceBackStruct* start = laid.lay(0, i, kEps, kN1, -1.0f, &laid.root);
            laid.lay(1, i, kW, kN3, -2.0f - 0.001f * float(i), start);
        }
        laid.install(*fx.rig.core);
        Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
        std::string const text = fx.log.text();
        EXPECT_EQ(text.find("Traces per frame " + std::to_string(c.perFrame)) != std::string::npos,
                  c.counted)
            << c.beam << " " << c.perFrame;
        if (c.adjusting)
            EXPECT_TRUE(fx.log.contains(c.adjusting)) << text;
        else
            EXPECT_FALSE(fx.log.contains("Adjusting lattice beam")) << text;
        EXPECT_EQ(fx.log.count("Adjusting lattice beam"), c.adjusting ? 1 : 0);
        // One final state; one arc for every start record kept.
        EXPECT_EQ(fx.lattice.final_states.size(), 1u);
    }
}

TEST(TelevitLatticeBuilderTest, ALastFrameTraceExactlyOneBeamBelowBestIsKept)
{
    LaidFixture fx(Params({{"apply_final_scores", "false"}}));
    LaidTraces laid({0, 1, 3});
    TraceBackStruct* a = laid.lay(1, 0, kX, kN1, -10.0f, &laid.root);
    laid.lay(2, 0, kW, kN3, -20.0f, a);
    laid.lay(2, 1, kEps, kN2, -25.0f, a);   // exactly one beam below
    laid.lay(2, 2, kEps, kN0, -25.25f, a);  // further
    laid.install(*fx.rig.core);
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    ASSERT_EQ(fx.lattice.final_states.size(), 2u);
    EXPECT_EQ(fx.lattice.final_states[0], 0);
    EXPECT_EQ(fx.lattice.final_states[1], 1);
    EXPECT_FLOAT_EQ(fx.lattice.final_scores[0], 0.0f);
    EXPECT_FLOAT_EQ(fx.lattice.final_scores[1], 0.0f);
    EXPECT_TRUE(fx.log.contains("Adding path: -25.000 -> " + std::to_string(kN2)));
}

TEST(TelevitLatticeBuilderTest, AForwardMapArcExactlyOneBeamBelowBestIsDropped)
{
    // The word w ends in state 3 coming from state 1; state 2, active in the
    // same frame, could have read w too (cost -1.0).  Its arc lies
    // best - (s2 + link + backward) below the best path: 5.0 (dropped) or
    // 4.5 (kept).
    struct Case {
        float s2;
        bool kept;
    } const cases[] = {{-14.0f, false}, {-13.5f, true}};
    for (Case const& c : cases) {
        LaidFixture fx;
        LaidTraces laid({0, 2, 1});
        TraceBackStruct* a = laid.lay(1, 0, kX, kN1, -10.0f, &laid.root);
        laid.lay(1, 1, kX, kN2, c.s2, &laid.root);
        laid.lay(2, 0, kW, kN3, -20.0f, a);
        laid.install(*fx.rig.core);
        Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
        BasicLattice<float> const& l = fx.lattice;
        ASSERT_EQ(l.final_states.size(), 1u);
        EXPECT_FLOAT_EQ(l.final_scores[0], -0.25f);
        if (!c.kept) {
            ASSERT_EQ(l.arcs.size(), 2u);
            ASSERT_EQ(l.state_times.size(), 3u);
            continue;
        }
        // States: final (2, 3), (1, 1), (1, 2) from the forward map, (0, 0).
        ASSERT_EQ(l.state_times.size(), 4u);
        EXPECT_EQ(std::vector<int>(l.state_times.begin(), l.state_times.end()),
                  (std::vector<int>{2, 1, 1, 0}));
        ASSERT_EQ(l.arcs.size(), 4u);
        struct Want {
            int from, to, label;
            float score;
        } const want[] = {
            {1, 0, kW, -10.0f}, {2, 0, kW, -11.0f}, {3, 1, kX, -10.0f}, {3, 2, kX, c.s2}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(l.arcs[i].from_state, want[i].from) << i;
            EXPECT_EQ(l.arcs[i].to_state, want[i].to) << i;
            EXPECT_EQ(l.arcs[i].label, want[i].label) << i;
            EXPECT_FLOAT_EQ(l.arcs[i].score, want[i].score) << i;
        }
        EXPECT_EQ(l.initial_state, 3);
        EXPECT_TRUE(fx.log.contains("\t-11.000 *")) << fx.log.text();
    }
}

TEST(TelevitLatticeBuilderTest, RecordsOfOneStateInOneFrame)
{
    // Two last-frame traces at the final state make one final state; a trace
    // whose predecessor has the same frame and state makes no arc.
    LaidFixture fx(Params({{"debug_lat", "2"}}));
    LaidTraces laid({0, 2, 3});
    TraceBackStruct* a = laid.lay(1, 0, kX, kN1, -10.0f, &laid.root);
    TraceBackStruct* b = laid.lay(1, 1, kX, kN2, -12.0f, &laid.root);
    TraceBackStruct* p = laid.lay(2, 0, kW, kN3, -20.0f, a);
    laid.lay(2, 1, kW, kN3, -19.0f, b);
    laid.lay(2, 2, kEps, kN3, -20.0f, p);
    laid.install(*fx.rig.core);
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    BasicLattice<float> const& l = fx.lattice;
    ASSERT_EQ(l.final_states.size(), 1u);
    EXPECT_FLOAT_EQ(l.final_scores[0], -0.25f);
    // w from (1, 1) and from (1, 2), the forward map's w from (1, 2) through
    // the record of (1, 1), x into both: five arcs, none labelled epsilon.
    ASSERT_EQ(l.arcs.size(), 5u);
    for (LatticeArc<float> const& arc : l.arcs)
        EXPECT_NE(arc.label, kEps);
    EXPECT_TRUE(fx.log.contains("from:" + std::to_string(kN1) + "  t:1 -> to:" +
                                std::to_string(kN3) + "  t:2   link:-10.000 beam:1.000 "))
        << fx.log.text();
}

TEST(TelevitLatticeBuilderTest, ACompletePathWithoutArcsGivesNoLattice)
{
    LaidFixture fx;
    LaidTraces laid({0, 1});
    TraceBackStruct* a = laid.lay(1, 0, kEps, kN3, -10.0f, &laid.root);
    laid.at(1, 0).previous = a;  // its own predecessor: same frame, same state
    laid.install(*fx.rig.core);
    fx.lattice.arcs.push_back(LatticeArc<float>{0, 1, 2, 3.0f});
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    EXPECT_TRUE(fx.lattice.arcs.empty());
    EXPECT_TRUE(fx.lattice.state_times.empty());
    EXPECT_TRUE(fx.lattice.final_states.empty());
    EXPECT_TRUE(fx.lattice.final_scores.empty());
}

TEST(TelevitLatticeBuilderTest, EveryFinalStateAtTheBeamsEdgeIsEnteredByAnArc)
{
    // An incomplete trace takes the best path's final cost; at these scores
    // (best - s) - f and best - (s + f) round to either side of the beam.
    // The trace is a final state exactly when its word arc is in the
    // lattice: a final state no arc enters is no path.
    LaidFixture fx(Params({{"add_incomplete_to_lattice", "true"}}));
    LaidTraces laid({0, 2, 2});
    TraceBackStruct* a = laid.lay(1, 0, kX, kN1, -100.0f, &laid.root);
    TraceBackStruct* b = laid.lay(1, 1, kX, kN2, -101.0f, &laid.root);
    laid.lay(2, 0, kW, kN3, -122.849998f, a);
    laid.lay(2, 1, kW, kN2, -127.849998f, b);
    laid.install(*fx.rig.core);
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    BasicLattice<float> const& l = fx.lattice;
    ASSERT_FALSE(l.arcs.empty());
    for (int f : l.final_states) {
        bool entered = false;
        for (LatticeArc<float> const& arc : l.arcs)
            entered = entered || arc.to_state == f;
        EXPECT_TRUE(entered) << "final state " << f << "\n" << fx.log.text();
    }
}

// ---- Lattices of traces made by the core.

// Two words compete from the start state 0 into state 1, which leads on to
// the final state 2 over an epsilon arc.
char const kCompeting[] =
    "nulls 3\n"
    "word yes 1\n"
    "word no 2\n"
    "edge 0 1 yes\n"
    "edge 0 1 no\n"
    "edge 1 2 <epsilon> -1.0\n"
    "start 0\n"
    "final 2 -0.5\n";

struct CoreFixture {
    CoreFixture(char const* grammar, int frames, Kado::ParamSet const& params)
        : log("DEBUG"),
          rig(compile_grammar("--grammar", grammar, {"--states-per-unit", "1"}), 3),
          obs(3, ScoreFrames(frames, 3,
                             [](int, int id) {
                                 return id == 1 ? -1.0f : id == 2 ? -1.5f : -9.0f;
                             })),
          builder(params)
    {
        EXPECT_EQ(rig.loaded, 1);
        EXPECT_TRUE(rig.start());
        rig.run(obs, frames);
    }
    // The records of the last frame.
    std::vector<TraceBackStruct*> last_frame()
    {
        TraceRecordContainer traces(rig.core.get());
        int const t = traces.get_max_time();
        std::vector<TraceBackStruct*> out;
        for (Kado::TraceRecordIterator it = traces.begin(t); it != traces.end(t); ++it)
            out.push_back(it);
        return out;
    }
    kado_test::LogCapture log;
    CoreRig rig;
    kado_test::ScriptedObsModel obs;
    TelevitLatticeBuilder builder;
    BasicLattice<float> lattice;
};

TEST(TelevitLatticeBuilderTest, CompetingWordsAreBothInTheLatticeWithTheirTraceScores)
{
    CoreFixture fx(kCompeting, 3, Kado::ParamSet());
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    BasicLattice<float> const& l = fx.lattice;
    // The final state 2 only; the words end in state 1 of the last frame.
    ASSERT_EQ(l.final_states.size(), 1u);
    EXPECT_FLOAT_EQ(l.final_scores[0], -0.5f);
    int const yes = 0, no = 1, epsilon = 2;
    std::vector<TraceBackStruct*> const last = fx.last_frame();
    int words[3] = {0, 0, 0};
    for (LatticeArc<float> const& arc : l.arcs) {
        ASSERT_GE(arc.label, 0);
        ASSERT_LE(arc.label, 2);
        ++words[arc.label];
        // The arc's score is the difference of its trace's score and its
        // predecessor's.
        bool matched = false;
        for (TraceBackStruct* p : last)
            if (p->lexeme == arc.label && p->previous && arc.score == p->score - p->previous->score)
                matched = true;
        EXPECT_TRUE(matched) << arc.label << " " << arc.score;
    }
    EXPECT_EQ(words[yes], 1);
    EXPECT_EQ(words[no], 1);
    EXPECT_EQ(words[epsilon], 1);
    EXPECT_TRUE(fx.log.contains("Lattice built: 3 states 3 arcs")) << fx.log.text();
}

TEST(TelevitLatticeBuilderTest, WithoutFinalScoresEveryLastFrameStateMayBeFinal)
{
    CoreFixture fx(kCompeting, 3, Params({{"apply_final_scores", "false"}}));
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    BasicLattice<float> const& l = fx.lattice;
    // Best is the yes trace in state 1 (-3.0), not the final state's path.
    ASSERT_EQ(l.final_states.size(), 2u);
    for (float f : l.final_scores)
        EXPECT_EQ(f, 0.0f);
    EXPECT_TRUE(fx.log.contains("Adding path: -3.000 -> ")) << fx.log.text();
}

TEST(TelevitLatticeBuilderTest, IncompleteTracesBecomeFinalWithTheBestPathsFinalCost)
{
    CoreFixture fx(kCompeting, 3, Params({{"add_incomplete_to_lattice", "true"}}));
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    BasicLattice<float> const& l = fx.lattice;
    ASSERT_EQ(l.final_states.size(), 2u);
    EXPECT_FLOAT_EQ(l.final_scores[0], -0.5f);
    EXPECT_FLOAT_EQ(l.final_scores[1], -0.5f);
}

TEST(TelevitLatticeBuilderTest, WithoutACompletePathThereIsNoLattice)
{
    char const kTwoWords[] =
        "nulls 3\n"
        "word yes 1\n"
        "word no 2\n"
        "edge 0 1 yes\n"
        "edge 1 2 no\n"
        "start 0\n"
        "final 2\n";
    for (char const* incomplete : {"false", "true"}) {
        CoreFixture fx(kTwoWords, 1, Params({{"add_incomplete_to_lattice", incomplete}}));
        fx.lattice.state_times.push_back(4);
        Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
        EXPECT_TRUE(fx.lattice.arcs.empty());
        EXPECT_TRUE(fx.lattice.state_times.empty());
        EXPECT_TRUE(fx.log.contains("ViteCore:compute_lattice: no complete path found"))
            << incomplete;
        EXPECT_FALSE(fx.log.contains("Lattice built"));
    }
    // With final scores off the same traces make a lattice.
    CoreFixture fx(kTwoWords, 1, Params({{"apply_final_scores", "false"}}));
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    EXPECT_EQ(fx.lattice.arcs.size(), 1u);
}

TEST(TelevitLatticeBuilderTest, AtMostOneFrameGivesNoLatticeAndNoMessage)
{
    CoreFixture fx(kCompeting, 0, Params({{"safety_prune", "false"}}));
    Build(fx.builder, *fx.rig.core, fx.lattice, fx.log);
    EXPECT_TRUE(fx.lattice.arcs.empty());
    EXPECT_FALSE(fx.log.contains("no complete path"));
    EXPECT_FALSE(fx.log.contains("Lattice built"));
}

}  // namespace televit_lattice_builder_test
}  // namespace
