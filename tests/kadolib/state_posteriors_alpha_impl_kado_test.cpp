// The Viterbi aligner on hand-made graphs and scripted scores: pruning, tie
// breaking, frame ranges, silence, end of data, refusals and the reuse of a
// completed alignment.
#include "state_posteriors_alpha_impl_kado.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "alignment_fixture.h"
#include "kado_log_capture.h"

namespace {

using kado_test::HandState;
using kado_test::MakeChain;
using kado_test::MakeGraph;
using kado_test::ScoreFrames;
using kado_test::ScriptedObsModel;
using kado_test::ScriptedScoreFrame;
// Drives the Viterbi aligner through its life cycle: it is given a graph and a scripted
// observation model, open_segment() takes the parameters of a segment, compute() asks the model
// for frames and scores, and the getters then give the states frame by frame. bpArrayM holds the
// hypotheses kept at each frame, sp2realM the real numbers of the aligned frames. The frame count
// is -1 until an alignment is complete. Errors in the graph, the state range or the beam show at
// compute(), while an algorithm name can already be refused when the segment is opened.
typedef Kado::StatePost<Kado::StateGraphKado> Aligner;

// Numbers are passed as text too, such as 5.0 for the beam.
Kado::ParamSet Params(std::vector<std::pair<char const*, std::string>> const& entries)
{
    Kado::ParamSet params;
    for (auto const& e : entries)
        params.insert(e.first, e.second);
    return params;
}

std::string Message(Aligner& aligner) { return aligner.get_error_info().get_message(); }

// States of the aligned frames, -1 for silence.
std::vector<int> States(Aligner const& aligner)
{
    // Without a complete alignment the frame count is -1, so the loop does not run and the list
    // stays empty. A silence frame has an item count of -1 and no state to read, hence the test
    // before get_state_id(). Of a speech frame just item 0 is taken.
    std::vector<int> states;
    for (int f = 0; f < aligner.get_frame_count(); ++f)
        states.push_back(aligner.get_item_count(f) > 0 ? aligner.get_state_id(f, 0) : -1);
    return states;
}

// GoogleTest builds a new fixture object for each test, so the graph starts fresh there. Aligners
// are given its address and live inside the test bodies, so the graph outlives them; a loop that
// needs another graph changes this one in place before it makes the next aligner.
class StatePostTest : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
    Kado::StateGraphKado graph;
};

// Two parallel one-state paths, each final with its exit; frame 0 scores
// path 1 `gap` below path 0.  The beam of 5 keeps path 1 at exactly 5 below.
TEST_F(StatePostTest, BeamDropsHypothesesMoreThanTheBeamBelowTheBest)
{
    MakeGraph(graph, {{0, {{0, 0.0f}, {2, 0.0f}}, true}, {1, {{1, 0.0f}, {2, 0.0f}}, true}},
              {0, 1});
    for (float gap : {5.0f, 5.01f}) {
        SCOPED_TRACE(gap);
        // Self-loops and later scores are 0, so the gap from frame 0 stays the same to the end. At
        // a gap of 5 both paths have an entry at frame 1; at 5.01 path 1 is cut and one entry is
        // left. Path 0 wins either way.
        ScriptedObsModel model(2, ScoreFrames({{0.0f, -gap}, {0.0f, 0.0f}, {0.0f, 0.0f}}));
        Aligner aligner(Params({{"viterbi_log_beam", "5.0"}}), &graph, &model);
        ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
        ASSERT_EQ(aligner.compute(false, true), Kado::statusEofE) << Message(aligner);
        EXPECT_EQ(aligner.bpArrayM[1].size(), gap == 5.0f ? 2u : 1u);
        EXPECT_EQ(States(aligner), (std::vector<int>{0, 0, 0}));
    }
}

TEST_F(StatePostTest, TopNKeepsTheBestHypotheses)
{
    std::vector<HandState> states;
    std::vector<int> initial;
    std::vector<float> scores;
    for (int s = 0; s < 10; ++s) {
        // The arc to 10, the number of states, leads out of the graph and serves as the exit. With
        // no other arc than the self-loop, the ten hypotheses never meet, and the score of each is
        // the sum of its own leaf scores.
        states.push_back({s, {{s, 0.0f}, {10, 0.0f}}, true});
        initial.push_back(s);
        // The best are states 7, 2 and 5.
        scores.push_back(s == 7 ? -1.0f : s == 2 ? -2.0f : s == 5 ? -3.0f : -10.0f - float(s));
    }
    MakeGraph(graph, states, initial);
    ScriptedObsModel model(10, ScoreFrames({scores, scores}));
    Aligner aligner(Params({{"viterbi_top_N", "3"}}), &graph, &model);
    ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
    ASSERT_EQ(aligner.compute(false, true), Kado::statusEofE) << Message(aligner);
    // The cut to three applies to the first frame's list as well, before a transition has been
    // made. At frame 1 the sums are -2, -4 and -6 for states 7, 2 and 5, which gives the order
    // expected below.
    ASSERT_EQ(aligner.bpArrayM[0].size(), 3u);
    std::vector<int> kept;
    for (auto const& bp : aligner.bpArrayM[1])
        kept.push_back(bp.state);
    EXPECT_EQ(kept, (std::vector<int>{7, 2, 5}));
    EXPECT_EQ(States(aligner), (std::vector<int>{7, 7}));
}

// The first frame's list is ordered by score, ties in the order of the
// graph's initial states, whatever the number of initial states.
TEST_F(StatePostTest, FirstFrameListsOfAnyLengthSortAlike)
{
    for (int n : {10, 40}) {
        SCOPED_TRACE(n);
        std::vector<HandState> states;
        std::vector<int> initial;
        std::vector<float> scores;
        for (int s = 0; s < n; ++s) {
            states.push_back({s, {{s, 0.0f}, {n, 0.0f}}, true});
            // The initial states run backwards from n - 1 to 0, so that list order and state
            // number disagree. All states but 7 and 2 tie at -10: with n=10 the two places left go
            // to 9 and 8, with n=40 to 39 and 38. A sort that does not keep ties in order could
            // pass on the short list and fail on the long one.
            initial.push_back(n - 1 - s);
            scores.push_back(s == 7 ? -1.0f : s == 2 ? -2.0f : -10.0f);
        }
        MakeGraph(graph, states, initial);
        ScriptedObsModel model(n, ScoreFrames({scores, scores}));
        Aligner aligner(Params({{"viterbi_top_N", "4"}}), &graph, &model);
        ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
        ASSERT_EQ(aligner.compute(false, true), Kado::statusEofE) << Message(aligner);
        std::vector<int> first;
        for (auto const& bp : aligner.bpArrayM[0])
            first.push_back(bp.state);
        EXPECT_EQ(first, (std::vector<int>{7, 2, n - 1, n - 2}));
        EXPECT_EQ(States(aligner), (std::vector<int>{7, 7}));
    }
}

// An observation model that has no frame yet: a one-step call without
// blocking answers the wait and the next call goes on at the same frame; a
// blocking call that meets a wait fails instead of looping.
TEST_F(StatePostTest, AWaitingModelIsAskedAgainAtTheSameFrame)
{
    MakeChain(graph, {0, 1});
    std::vector<ScriptedScoreFrame> frames =
        ScoreFrames({{0.0f, -1.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}, {-1.0f, 0.0f}});
    // prep is what the model answers when it is asked to prepare this frame. The test changes it
    // later through frames(), as if the frame had arrived.
    frames[2].prep = Kado::statusWaitE;
    ScriptedObsModel model(2, frames);
    Aligner aligner(Kado::ParamSet(), &graph, &model);
    ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
    // Frames 0 and 1 take one call each. Frame 2 then answers the wait twice, and the frame count
    // stays at -1 because the alignment is not complete.
    EXPECT_EQ(aligner.compute(true, false), Kado::statusOkE) << Message(aligner);
    EXPECT_EQ(aligner.compute(true, false), Kado::statusOkE) << Message(aligner);
    EXPECT_EQ(aligner.compute(true, false), Kado::statusWaitE) << Message(aligner);
    EXPECT_EQ(aligner.compute(true, false), Kado::statusWaitE) << Message(aligner);
    EXPECT_EQ(aligner.get_frame_count(), -1);
    model.frames()[2].prep = Kado::statusOkE;
    EXPECT_EQ(aligner.compute(false, false), Kado::statusEofE) << Message(aligner);
    // After two waits frame 2 must be neither skipped nor taken twice, so the real frame numbers
    // are 0 to 3, once each.
    EXPECT_EQ(aligner.sp2realM, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(States(aligner), (std::vector<int>{0, 0, 1, 1}));

    model.frames()[2].prep = Kado::statusWaitE;
    // Opening the segment again starts over with the same aligner. The earlier result must not
    // show through when the new alignment fails, so the frame count is -1 again at the end.
    ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
    EXPECT_EQ(aligner.compute(false, true), Kado::statusErrE);
    EXPECT_NE(Message(aligner).find(
                  "Viterbi step returns statusWaitE while called with blocking option."),
              std::string::npos)
        << Message(aligner);
    EXPECT_EQ(aligner.get_frame_count(), -1);
}

TEST_F(StatePostTest, EqualScoresKeepTheEarlierPredecessor)
{
    // States 0 and 1 both lead to 2 with equal scores.
    MakeGraph(graph, {{0, {{2, 0.0f}}}, {1, {{2, 0.0f}}}, {2, {{2, 0.0f}, {3, 0.0f}}, true}},
              {0, 1});
    // With top-N the first frame's list is sorted, its ties in the graph's
    // order.
    for (char const* topN : {"0", "2"}) {
        // Turning the initial list round moves the answer from state 0 to state 1 although the
        // scores are the same. A tie thus goes to the predecessor that comes first in the list,
        // not to the one with the lower number, and a later one has to be strictly better to
        // replace it.
        for (std::vector<int> initial : {std::vector<int>{0, 1}, std::vector<int>{1, 0}}) {
            SCOPED_TRACE(topN);
            // Replaces the list of initial states alone; the states and arcs made by MakeGraph
            // stay.
            graph.initialStatesM.clear();
            for (int s : initial)
                graph.initialStatesM.push_back(s);
            ScriptedObsModel model(3, ScoreFrames({{-1.0f, -1.0f, -9.0f}, {-9.0f, -9.0f, 0.0f}}));
            Aligner aligner(Params({{"viterbi_top_N", topN}}), &graph, &model);
            ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
            ASSERT_EQ(aligner.compute(false, true), Kado::statusEofE) << Message(aligner);
            EXPECT_EQ(States(aligner), (std::vector<int>{initial[0], 2}));
        }
    }
}

// A hypothesis reached only by infinitely unlikely candidates (a leaf score
// or a transition weight of -inf) still has its state: it was read as state
// -1, outside the graph.
TEST_F(StatePostTest, InfiniteLogScoresStillGiveStates)
{
    // In both cases the way into state 1 sums to -inf, as adding finite scores to -inf changes
    // nothing. A search that starts its best score at -inf and asks for a strictly higher one
    // would accept no candidate, so the first candidate has to be taken even though it is not
    // better.
    float const inf = std::numeric_limits<float>::infinity();
    struct Case {
        char const* name;
        float weight;  // of the forward arc 0 -> 1
        std::vector<std::vector<float>> scores;
    } const cases[] = {
        {"first frame scores -inf", 0.0f, {{-inf, 0.0f}, {-1.0f, 0.0f}}},
        {"forward weight -inf", -inf, {{0.0f, -1.0f}, {-1.0f, 0.0f}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // State 0's self-loop is impossible: only the forward arc leads on.
        MakeGraph(graph, {{0, {{0, -inf}, {1, c.weight}}}, {1, {{1, 0.0f}, {2, 0.0f}}, true}}, {0});
        ScriptedObsModel model(2, ScoreFrames(c.scores));
        Aligner aligner(Kado::ParamSet(), &graph, &model);
        ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
        ASSERT_EQ(aligner.compute(false, true), Kado::statusEofE) << Message(aligner);
        EXPECT_EQ(States(aligner), (std::vector<int>{0, 1}));
        EXPECT_EQ(aligner.get_obs_id(1, 0), 1);
    }
}

TEST_F(StatePostTest, BeginStateStartsThereAlone)
{
    // Initial state 0 is ignored: the alignment starts in state 2.
    MakeGraph(graph,
              {{0, {{0, 0.0f}, {1, 0.0f}}},
               {1, {{1, 0.0f}, {2, 0.0f}}},
               {2, {{2, 0.0f}, {3, 0.0f}}, true},
               {3, {{3, 0.0f}, {4, 0.0f}}, true}},
              {0});
    ScriptedObsModel model(4, ScoreFrames({{0.0f, 0.0f, -5.0f, 0.0f}}));
    Aligner aligner(Kado::ParamSet(), &graph, &model);
    // end_frame is exclusive, so 1 means frame 0 alone. State 2 scores -5 against 0 for the others
    // and could not win if they were started as well. Reaching the end of the range answers
    // statusOkE; statusEofE means that the data ran out.
    ASSERT_TRUE(aligner.open_segment(Params({{"begin_state", "2"}, {"end_frame", "1"}})));
    ASSERT_EQ(aligner.compute(false, true), Kado::statusOkE) << Message(aligner);
    ASSERT_EQ(aligner.bpArrayM[0].size(), 1u);
    EXPECT_EQ(States(aligner), (std::vector<int>{2}));
    EXPECT_EQ(aligner.get_obs_id(0, 0), 2);
    // The frame has a single hypothesis, which therefore carries the whole probability.
    EXPECT_EQ(aligner.get_prob(0, 0), 1.0f);
}

TEST_F(StatePostTest, ChainAlignmentFollowsTheScores)
{
    MakeChain(graph, {0, 1, 2});
    // Frames 0-1 favour leaf 0, 2-3 leaf 1, 4-5 leaf 2.
    std::vector<std::vector<float>> scores;
    for (int f = 0; f < 6; ++f) {
        std::vector<float> s(3, -10.0f);
        // f / 2 gives 0 0 1 1 2 2. A frame spent on another leaf would cost 10, so the best path
        // follows this pattern and ends with a score of 0.
        s[size_t(f / 2)] = 0.0f;
        scores.push_back(s);
    }
    ScriptedObsModel model(3, ScoreFrames(scores));
    Aligner aligner(Kado::ParamSet(), &graph, &model);
    ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
    ASSERT_EQ(aligner.compute(false, true), Kado::statusEofE) << Message(aligner);
    EXPECT_EQ(States(aligner), (std::vector<int>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(aligner.pathScoreM, 0.0f);
    EXPECT_EQ(aligner.get_data_status(3).get_word(), uint32_t(Kado::dataOkE));

    // States that share a leaf have it scored once per frame: 1 + 1 + 1.
    MakeChain(graph, {0, 0, 0});
    ScriptedObsModel shared(1, ScoreFrames({{0}, {0}, {0}}));
    Aligner again(Kado::ParamSet(), &graph, &shared);
    ASSERT_TRUE(again.open_segment(Kado::ParamSet()));
    ASSERT_EQ(again.compute(false, true), Kado::statusEofE) << Message(again);
    // Reading a score for each state would give a higher count, because states 0 and 1 can both be
    // alive at frame 1 and all three at frame 2. The score of a leaf has to be kept for the other
    // states of the same frame.
    EXPECT_EQ(shared.scores_read(), 3);
}

TEST_F(StatePostTest, SilenceOnlyAndExitlessUtterances)
{
    // Set up before the first compute() so that its warnings are caught. Neither utterance is an
    // error: both end with statusEofE, and the log gives the reason for the missing states.
    kado_test::LogCapture capture("WARNING");
    MakeChain(graph, {0, 1});
    ScriptedObsModel silent(2, ScoreFrames({{0, 0}, {0, 0}, {0, 0}}, Kado::dataSilenceE));
    Aligner aligner(Kado::ParamSet(), &graph, &silent);
    ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
    ASSERT_EQ(aligner.compute(false, true), Kado::statusEofE) << Message(aligner);
    ASSERT_EQ(aligner.get_frame_count(), 3);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(aligner.get_data_status(f).get_word(), uint32_t(Kado::dataSilenceE));
        // -1 marks a silence frame. Code that loops over the items or indexes item 0 must test for
        // a positive count first.
        EXPECT_EQ(aligner.get_item_count(f), -1);
    }
    EXPECT_TRUE(capture.contains("No speech frame observed among (3) frames in utterance"));

    // No state may exit: the alignment is empty.
    MakeGraph(graph, {{0, {{0, 0.0f}, {1, 0.0f}}}, {0, {{1, 0.0f}}}}, {0});
    ScriptedObsModel speech(1, ScoreFrames({{0}, {0}}));
    Aligner exitless(Kado::ParamSet(), &graph, &speech);
    ASSERT_TRUE(exitless.open_segment(Kado::ParamSet()));
    ASSERT_EQ(exitless.compute(false, true), Kado::statusEofE) << Message(exitless);
    // A count of 0 differs from -1: the alignment ran to its end but holds nothing. Neither state
    // is marked as final, so at frame 1, the last one, there is no state from which to trace a
    // path back.
    EXPECT_EQ(exitless.get_frame_count(), 0);
    EXPECT_TRUE(capture.contains("Viterbi could not find an exit state at frame (1)."));
}

TEST_F(StatePostTest, FrameRangesAndBrokenData)
{
    MakeChain(graph, {0, 1});
    std::vector<std::vector<float>> scores(30, std::vector<float>{0.0f, -1.0f});
    struct Case {
        char const* name;
        int frames;    // scripted frames
        uint32_t bad;  // status word of frame 12 when not 0
        // end is the first frame left out: 10 and 20 give frames 10 to 19, ten in all. With 19
        // scripted frames the data covers 10 to 18, which is nine frames and statusEofE. With 18
        // it is an error, so data may fall one frame short of the range but not two.
        int start, end;
        int answer;  // of compute
        int count;   // aligned frames
        char const* message;
    } const cases[] = {
        {"frames 10 to 19", 30, 0, 10, 20, Kado::statusOkE, 10, nullptr},
        {"data ends one frame early", 19, 0, 10, 20, Kado::statusEofE, 9, nullptr},
        {"data ends two frames early", 18, 0, 10, 20, Kado::statusErrE, -1, "Viterbi step failed."},
        // One frame cannot pass two states: aligned, but empty.
        {"end frame 0: the first frame only", 30, 0, 0, 0, Kado::statusOkE, 0, nullptr},
        {"neither ok nor silence", 30, Kado::dataInvalidE, 10, 20, Kado::statusErrE, -1,
         "Observed data status (1) is not supported."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptedScoreFrame> frames =
            ScoreFrames(std::vector<std::vector<float>>(scores.begin(), scores.begin() + c.frames));
        // Frame 12 has to exist in the script and lie inside the range to have an effect. The one
        // row that sets bad has 30 frames and aligns from 10 to 20.
        if (c.bad) frames[12].status = c.bad;
        ScriptedObsModel model(2, frames);
        Aligner aligner(Kado::ParamSet(), &graph, &model);
        ASSERT_TRUE(aligner.open_segment(Params({{"obs_model_start_frame", std::to_string(c.start)},
                                                 {"end_frame", std::to_string(c.end)}})));
        EXPECT_EQ(aligner.compute(false, true), c.answer) << Message(aligner);
        EXPECT_EQ(aligner.get_frame_count(), c.count);
        if (c.count > 0) {
            // The getters count from 0 at the start of the range, while sp2realM gives the model's
            // own frame number, so its first entry is start.
            EXPECT_EQ(aligner.sp2realM.front(), c.start);
        }
        if (c.message) {
            EXPECT_NE(Message(aligner).find(c.message), std::string::npos) << Message(aligner);
        }
    }
}

TEST_F(StatePostTest, AlgorithmNamesAndTheirRefusals)
{
    MakeChain(graph, {0, 0});
    ScriptedObsModel model(1, ScoreFrames({{0}}));
    struct Case {
        char const* algorithm;
        bool opens;
        char const* message;  // of open_segment, or of compute when it opens
    } const cases[] = {
        {"FWBW", true, "Forward-Backward failed."},
        {"fwdbwd", true, "Forward-Backward failed."},
        {"uniform", false, "Error: uniform alignments not implemented yet.)"},
        {"fromfile", false, "Error in set_params()"},
        {"beam", false, "Error: invalid alignment algorithm specified (beam)."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.algorithm);
        Aligner aligner(Kado::ParamSet(), &graph, &model);
        Kado::ParamSet params = Params({{"alignment_algorithm", c.algorithm}});
        // The forward-backward names are accepted here and fail in compute(); the other names are
        // refused at once, so compute() is not called for them.
        ASSERT_EQ(aligner.open_segment(params), c.opens);
        if (c.opens) {
            EXPECT_EQ(aligner.compute(false, true), Kado::statusErrE);
        }
        // Position 0 means that the message begins with the expected text, with no other error
        // placed before it.
        EXPECT_EQ(Message(aligner).find(c.message), 0u) << Message(aligner);
        EXPECT_EQ(aligner.get_frame_count(), -1);
    }
    Aligner aligner(Kado::ParamSet(), &graph, &model);
    // The refusal comes from set_params() itself, so it also holds for a caller that does not go
    // through open_segment().
    EXPECT_FALSE(aligner.set_params(Params({{"alignment_algorithm", "fromfile"}})));
}

TEST_F(StatePostTest, HostileGraphsAreRefusedAtTheFirstCompute)
{
    struct Case {
        char const* name;
        std::vector<HandState> states;
        std::vector<int> initial;
        char const* message;
    } const cases[] = {
        {"no state", {}, {0}, "Error: number of states from state graph (0) should be > 0."},
        {"no initial state", {{0, {{1, 0.0f}}, true}}, {}, "Error: number of initial state (0)"},
        {"initial state outside",
         {{0, {{1, 0.0f}}, true}, {0, {}}},
         {2},
         "Error: initial state (2) is invalid"},
        {"observation id past the leaves",
         {{0, {{1, 0.0f}}}, {5, {{2, 0.0f}}, true}},
         {0},
         "Error: observation id (5) of state (1)"},
        {"negative observation id",
         {{-1, {{1, 0.0f}}}, {0, {{2, 0.0f}}, true}},
         {0},
         "Error: observation id (-1) of state (0)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        MakeGraph(graph, c.states, c.initial);
        // The model has two leaves, so observation ids 0 and 1 are valid while 5 and -1 are not.
        // In the same way an initial state of 2 lies just past a graph of two states.
        ScriptedObsModel model(2, ScoreFrames({{0, 0}}));
        Aligner aligner(Kado::ParamSet(), &graph, &model);
        // Opening succeeds even on a graph that cannot be used. compute() has to check the counts
        // and indices before it reads states or scores with them.
        ASSERT_TRUE(aligner.open_segment(Kado::ParamSet()));
        EXPECT_EQ(aligner.compute(false, true), Kado::statusErrE);
        EXPECT_EQ(Message(aligner).find(c.message), 0u) << Message(aligner);
    }
}

// The state range and the beam of a segment, at and around their bounds on a
// two-state chain whose last state exits to 2.
TEST_F(StatePostTest, StateRangesAndBeamsOutsideTheirBoundsAreRefused)
{
    MakeChain(graph, {0, 1});
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, std::string>> params;
        char const* message;  // null: aligned
    } const cases[] = {
        {"whole graph", {}, nullptr},
        {"last state as the end", {{"end_state", "1"}}, nullptr},
        {"beam 0", {{"viterbi_log_beam", "0"}}, nullptr},
        {"end state past the graph",
         {{"end_state", "2"}},
         "Error: Ending state  (2) is invalid ( i.e. >1)."},
        {"begin state at the end state",
         {{"begin_state", "1"}},
         "Error: Begin state (1) is invalid ( i.e. >= end state (1) )."},
        {"end state below the first", {{"end_state", "-2"}}, "Error: Begin state (0) is invalid"},
        // A range reaching below state 0 would count the exit as a state.
        {"begin state below 0", {{"begin_state", "-1"}}, "Error: Begin state (-1) is invalid"},
        {"negative beam",
         {{"viterbi_log_beam", "-1"}},
         "Viterbi log beam (-1.000) needs to be specified as an absolute value (positive)."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaf 0 is best at frame 0 and leaf 1 from then on, so the whole graph gives 0 1 1. A
        // beam of 0 keeps just the hypotheses that equal the best, and this path stays in because
        // its score is 0 at each frame.
        ScriptedObsModel model(2, ScoreFrames({{0.0f, -1.0f}, {-1.0f, 0.0f}, {-1.0f, 0.0f}}));
        Aligner aligner(Kado::ParamSet(), &graph, &model);
        // All rows open; the refusal comes from compute(). The begin state must be lower than the
        // end state, so a range covers at least two states: begin 1 is refused against the end
        // state 1, and an end of -2 is reported as begin state 0 being too high.
        ASSERT_TRUE(aligner.open_segment(Params(c.params)));
        Kado::StatusCode const answer = aligner.compute(false, true);
        if (!c.message) {
            EXPECT_EQ(answer, Kado::statusEofE) << Message(aligner);
            EXPECT_EQ(States(aligner), (std::vector<int>{0, 1, 1}));
            continue;
        }
        EXPECT_EQ(answer, Kado::statusErrE);
        EXPECT_EQ(Message(aligner).find(c.message), 0u) << Message(aligner);
        EXPECT_EQ(aligner.get_frame_count(), -1);
    }
}

TEST_F(StatePostTest, OnlyACompletedAlignmentIsReused)
{
    MakeChain(graph, {0, 1});
    std::vector<ScriptedScoreFrame> frames =
        ScoreFrames(std::vector<std::vector<float>>(8, std::vector<float>{0.0f, -1.0f}));
    frames[5].prep = Kado::statusErrE;
    ScriptedObsModel model(2, frames);
    Aligner aligner(Kado::ParamSet(), &graph, &model);
    // Frames 2 to 6, five in all, out of the eight scripted. Frame 5 lies inside, so its error
    // stops the alignment after three frames.
    Kado::ParamSet range = Params({{"obs_model_start_frame", "2"}, {"end_frame", "7"}});
    ASSERT_TRUE(aligner.open_segment(range));
    EXPECT_EQ(aligner.compute(false, true), Kado::statusErrE);
    EXPECT_NE(Message(aligner).find("Viterbi step called prep_frame for frame (5)"),
              std::string::npos);

    // The same range again: the partial alignment is not taken for a whole
    // one; the model is asked again and fails again.
    int const preps = model.preps();
    // Setting an unchanged range may bring back a finished result, so the aligner has to tell a
    // finished alignment from one that was cut short. The frame count of -1 shows that it does.
    ASSERT_TRUE(aligner.set_params(range));
    EXPECT_EQ(aligner.get_frame_count(), -1);
    EXPECT_EQ(aligner.compute(false, true), Kado::statusErrE);
    EXPECT_GT(model.preps(), preps);

    // Once complete, the same range answers without the model.
    model.frames()[5].prep = Kado::statusOkE;
    ASSERT_TRUE(aligner.set_params(range));
    EXPECT_EQ(aligner.compute(false, true), Kado::statusOkE) << Message(aligner);
    EXPECT_EQ(aligner.get_frame_count(), 5);
    // preps() grows when the model is asked for frames. That it keeps this value over the next
    // set_params() and compute() shows that the stored alignment answered.
    int const done = model.preps();
    ASSERT_TRUE(aligner.set_params(range));
    EXPECT_EQ(aligner.compute(false, true), Kado::statusOkE);
    EXPECT_EQ(model.preps(), done);
    EXPECT_EQ(aligner.get_frame_count(), 5);
    // Another range aligns again.
    ASSERT_TRUE(aligner.set_params(Params({{"obs_model_start_frame", "3"}, {"end_frame", "7"}})));
    // The start moves from 2 to 3, which leaves frames 3 to 6, four in all. A result kept for the
    // old range must not answer for the new one.
    EXPECT_EQ(aligner.compute(false, true), Kado::statusOkE);
    EXPECT_GT(model.preps(), done);
    EXPECT_EQ(aligner.get_frame_count(), 4);
    // Closing drops the alignment, and the getters then answer with marks instead of old values:
    // -1 frames, -2 items, where silence would give -1, and the invalid data status.
    aligner.close_segment();
    EXPECT_EQ(aligner.get_frame_count(), -1);
    EXPECT_EQ(aligner.get_item_count(0), -2);
    EXPECT_EQ(aligner.get_data_status(0).get_word(), uint32_t(Kado::dataInvalidE));
    // A closed alignment is not revived by the same range: it aligns again.
    Kado::ParamSet const later = Params({{"obs_model_start_frame", "3"}, {"end_frame", "7"}});
    int const closed = model.preps();
    ASSERT_TRUE(aligner.set_params(later));
    EXPECT_EQ(aligner.get_frame_count(), -1);
    EXPECT_EQ(aligner.compute(false, true), Kado::statusOkE);
    EXPECT_GT(model.preps(), closed);
    EXPECT_EQ(aligner.get_frame_count(), 4);
}

}  // namespace
