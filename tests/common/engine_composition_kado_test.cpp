/*
 * Drives a Kado::EngineComposition through a segment's life: controls and tasks are added by hand,
 * a segment is opened, samples are loaded, the scheduler is run, and results, state and errors are
 * read back. Samples go from load_data into the PCM connector, from there to the graph's task and,
 * in the last test, through a task connector to a second task. run answers 1 while a task is
 * ready, 0 when the remaining ones wait, -1 when all have finished and -2 on failure. Two local
 * controls help: one journals the order of calls, the other reads frames across the task boundary.
 */
#include "engine_composition_kado.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio_graph.h"
#include "basic_search_result.h"
#include "ctrl_container_kado.h"
#include "kado_log_capture.h"
#include "scripted_callbacks.h"
#include "scripted_control.h"
#include "scripted_search.h"
#include "semaphore_kado.h"
#include "task_connector_kado.h"

namespace {

using kado_test::ScriptedControl;
using kado_test::ScriptedSearch;

// A control that writes what happens to it into a shared journal.
class JournalControl : public Kado::CtrlBase {
public:
    // The two flags choose which call fails. The journal is held by reference and shared by the
    // controls of a test, so its entries show the order across controls.
    JournalControl(std::string name, std::vector<std::string>& journal, bool opens = true,
                   bool gives_state = true)
        : nameM(std::move(name)), journalM(journal), opensM(opens), givesStateM(gives_state)
    {}

    bool open_segment(Kado::ParamSet const& params) override
    {
        // Written before the refusal is decided, so a control that refuses still leaves its open
        // entry in the journal.
        journalM.push_back("open " + nameM);
        // Keeps a copy of what the composition passed in, for the test to inspect through seen().
        seenM = params;
        // Code 9 and this text are what the composition is expected to pass on when the open
        // fails.
        if (!opensM) Kado::SetErrorSubG(errorInfoM, nameM + " refused", 9, "journal", 1);
        return opensM;
    }
    void close_segment() override { journalM.push_back("close " + nameM); }
    bool get_state(Kado::ParamSet& state) override
    {
        // On failure the state set is left untouched and only the error is filled in.
        if (!givesStateM) {
            Kado::SetErrorSubG(errorInfoM, nameM + " has no state", 4, "journal", 1);
            return false;
        }
        // The key carries no control name. The composition adds it, so the value of control a is
        // found as a.value.
        state.insert("value", nameM + "-state");
        return true;
    }
    int get_buffered_frame_count() override { return 0; }
    Kado::ParamSet* get_properties() override { return &propertiesM; }
    Kado::ErrorInfo& get_error_info() override { return errorInfoM; }

    Kado::ParamSet const& seen() const { return seenM; }

private:
    std::string nameM;
    std::vector<std::string>& journalM;
    bool opensM;
    bool givesStateM;
    Kado::ParamSet seenM;
    Kado::ParamSet propertiesM;
    Kado::ErrorInfo errorInfoM;
};

// A consumer in a task of its own: reads the frames of its input one at a
// time and keeps the first value of each; it fails when it meets the frame
// fail_at of a segment.
class FrameReaderControl : public Kado::CtrlBase {
public:
    // dim sizes the buffer that read_frame writes into, so it must not be smaller than the input's
    // frame.
    FrameReaderControl(Kado::FrontEndItf<float>* input, int dim) : inputM(input), frameM(dim) {}

    bool open_segment(Kado::ParamSet const&) override
    {
        // Restarting the count makes failAt relative to the segment. firsts is not cleared here,
        // so a test that reads a second segment has to clear it.
        readM = 0;
        return true;
    }
    void close_segment() override {}
    Kado::StatusCode compute(bool single, bool) override
    {
        // Remembers whether this call has taken a frame, which decides how a later wait is
        // reported.
        bool produced = false;
        for (;;) {
            Kado::DataStatus status;
            Kado::StatusCode const rc = inputM->read_frame(frameM.data(), false, &status);
            // Running dry after at least one frame counts as success; the next call, which finds
            // nothing, reports the wait. Every other status, such as the end of the data, is
            // returned as it is, even if frames were taken before it.
            if (rc != Kado::statusOkE)
                return produced && rc == Kado::statusWaitE ? Kado::statusOkE : rc;
            // Checked after the read but before the value is kept. With failAt at 3, frames 0, 1
            // and 2 are recorded, and the fourth is consumed but not recorded. The default of -1
            // never matches, since the count starts at 0.
            if (readM == failAt) {
                Kado::SetErrorSubG(errorInfoM, "reader broke", 5, "reader", 1);
                return Kado::statusErrE;
            }
            ++readM;
            firsts.push_back(frameM[0]);
            produced = true;
            // A single step takes one frame per call. Otherwise the loop drains the input until it
            // waits, ends or fails.
            if (single) return Kado::statusOkE;
        }
    }
    int get_buffered_frame_count() override { return 0; }
    Kado::ParamSet* get_properties() override { return &propertiesM; }
    Kado::ErrorInfo& get_error_info() override { return errorInfoM; }

    int failAt = -1;
    std::vector<float> firsts;

private:
    // Borrowed: the reader never deletes its input.
    Kado::FrontEndItf<float>* inputM;
    std::vector<float> frameM;
    int readM = 0;
    Kado::ParamSet propertiesM;
    Kado::ErrorInfo errorInfoM;
};

class EngineCompositionTest : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }

    // A task with one scripted producer, owned by the composition.
    ScriptedControl* add_task(char const* name, std::vector<int> answers)
    {
        // The composition and its scheduler are told about the task separately. The test of
        // open_segment uses only the first call, and its task is still made ready.
        Kado::Task* task = new Kado::Task(name);
        composition.add_task(task);
        composition.get_scheduler().registerTask(task);
        // The answers are the statuses the control gives to its successive compute calls.
        ScriptedControl* control = new ScriptedControl(std::move(answers), name);
        // The control is entered twice: in the composition's controls, through which it is opened
        // and closed, and in the task as a producer, through which it is computed.
        composition.get_controls().append(name, control);
        task->addProducerComponent(control, name);
        return control;
    }

    // Declared before the composition, which takes its address.
    kado_test::ScriptedCallbacks client;
    Kado::EngineComposition composition{&client};
};

TEST_F(EngineCompositionTest, StartsEmptyAndBindsItsCallBack)
{
    // -1 stands for no segment start.
    EXPECT_EQ(composition.get_segment_start(), -1);
    EXPECT_EQ(composition.get_search(), nullptr);
    EXPECT_EQ(composition.get_pcm_connector(), nullptr);
    EXPECT_EQ(composition.get_call_back().get_client_call_back_ptr(), &client);
    EXPECT_EQ(composition.get_call_back().get_engine_ptr(), &composition);

    composition.set_frame_period(15);
    EXPECT_TRUE(composition.get_call_back().SpeechCallBack(40, -1, 1));
    ASSERT_EQ(client.speech.size(), 1u);
    // Frames are turned into time with the frame period: 40 frames of 15 give 600.
    EXPECT_EQ(client.speech[0].time, 600);
}

TEST_F(EngineCompositionTest, RunStepsTheScheduler)
{
    // A: ok, then finished; B: finished at once.
    add_task("A", {Kado::statusOkE, Kado::statusEofE});
    add_task("B", {Kado::statusEofE});
    EXPECT_EQ(composition.run(true), 1);   // A ran, B is ready
    EXPECT_EQ(composition.run(true), 1);   // A finished, B is ready
    EXPECT_EQ(composition.run(true), -1);  // B finished
    // A further call once everything has finished gives the same answer and no error.
    EXPECT_EQ(composition.run(false), -1);
}

TEST_F(EngineCompositionTest, RunAnswersZeroWhenNoTaskIsReady)
{
    Kado::Semaphore input;
    // Filled in after add_task, which returns the control and not the task. The hook below
    // captures it by reference and so sees the later value.
    Kado::Task* waiting = nullptr;
    ScriptedControl* control = add_task("A", {Kado::statusWaitE});
    waiting = composition.get_tasks()[0];
    // The hook puts the task on the semaphore during compute, so the wait status goes with a real
    // wait that a signal can end.
    control->on_compute([&] { input.wait(waiting); });
    EXPECT_EQ(composition.run(true), 0);
    EXPECT_TRUE(waiting->isWaiting());
    // Makes the task ready again. The second run computes it once more, the hook waits anew and
    // the answer is again 0.
    input.signal();
    EXPECT_EQ(composition.run(false), 0);
    EXPECT_EQ(control->computes(), 2u);
}

TEST_F(EngineCompositionTest, RunCopiesASchedulerFailure)
{
    add_task("A", {Kado::statusOkE, Kado::statusErrE});
    // Without single stepping, one call goes past the first success and on to the failure.
    EXPECT_EQ(composition.run(false), -2);
    std::string const& message = composition.get_error_info().get_message();
    // Position 0 means the composition puts its own context in front. The text about the failed
    // task follows it.
    EXPECT_EQ(message.find("EngineComposition::run()"), 0u);
    EXPECT_NE(message.find("A failed"), std::string::npos);
}

TEST_F(EngineCompositionTest, LoadDataHandsSamplesToTheConnector)
{
    int16_t samples[400] = {};
    // The answer is the same 1 as for a successful load, so a caller cannot tell the two apart by
    // it.
    EXPECT_EQ(composition.load_data(samples, 400, false), 1) << "no connector: ignored";

    Kado::ParamSet shared;
    kado_test::AudioGraph graph = kado_test::BuildAudioGraph(composition, shared, 80, 13);
    Kado::ParamSet segment;
    ASSERT_TRUE(composition.open_segment(segment)) << composition.get_error_info().get_message();
    // Running before any audio is loaded leaves the graph's task waiting. The load below has to
    // wake it.
    EXPECT_EQ(composition.run(false), 0) << "the graph waits for audio";
    EXPECT_TRUE(graph.task->isWaiting());

    EXPECT_EQ(composition.load_data(samples, 400, false), 1);
    EXPECT_TRUE(graph.task->isReady());
    EXPECT_EQ(composition.run(false), 0) << "the frames are taken, the graph waits again";
    // 400 samples at 80 per frame make 5 frames, all taken in that one run.
    EXPECT_EQ(graph.pcm->get_frame_index(), 5);

    // A negative count is refused with -2, but the segment goes on: the load of 0 samples below
    // still succeeds.
    EXPECT_EQ(composition.load_data(samples, -3, false), -2);
    EXPECT_TRUE(composition.get_error_info().is_error());

    EXPECT_EQ(composition.load_data(samples, 0, false), 1) << "end of the audio";
    EXPECT_TRUE(graph.pcm->is_end_of_data());
    // With the end marked, the same graph that answered 0 for lack of audio now finishes.
    EXPECT_EQ(composition.run(false), -1);
}

TEST_F(EngineCompositionTest, LoadDataFailsWhenTheConnectorTakesFewerSamples)
{
    Kado::ParamSet shared;
    kado_test::BuildAudioGraph(composition, shared, 80, 13);
    Kado::ParamSet segment;
    ASSERT_TRUE(composition.open_segment(segment));
    // The connector's ring holds 64 frames; nobody reads them.
    std::vector<int16_t> samples(80 * 100);
    // 8000 samples make 100 frames, more than the ring's 64, and run is not called to drain it. A
    // partial load is reported as a failure and not as a count.
    EXPECT_EQ(composition.load_data(samples.data(), static_cast<int>(samples.size()), false), -2);
    EXPECT_EQ(composition.get_error_info().get_message().find("Front enable to load the data"), 0u);
}

TEST_F(EngineCompositionTest, OpenSegmentPassesTheSegmentStartAndOpensInOrder)
{
    std::vector<std::string> journal;
    JournalControl* first = new JournalControl("first", journal);
    composition.get_controls().append("first", first);
    composition.get_controls().append("second", new JournalControl("second", journal));
    Kado::Task* task = new Kado::Task("t");
    composition.add_task(task);
    Kado::Semaphore semaphore;
    // Puts the task into the waiting state, so that the check after open_segment shows it was made
    // ready again without a signal.
    semaphore.wait(task);
    ASSERT_TRUE(task->isWaiting());

    Kado::ParamSet segment;
    // The prefix addresses one control: first sees this entry as plain gain.
    segment.insert("first.gain", 3);
    ASSERT_TRUE(composition.open_segment(segment));
    EXPECT_TRUE(task->isReady());
    // open_segment writes the start into the caller's own set, under the wildcard and under the
    // connector's name. The fallback is 0, so a result of -1 proves the entry is there.
    EXPECT_EQ(segment.find_int("*.segment_start", 0), -1);
    EXPECT_EQ(segment.find_int("pcm_connector.segment_start", 0), -1);
    EXPECT_EQ(first->seen().find_int("gain", 0), 3) << "each control sees its own view";
    EXPECT_EQ(first->seen().find_int("segment_start", 0), -1) << "wildcards are carried";
    EXPECT_EQ(journal, (std::vector<std::string>{"open first", "open second"}));

    journal.clear();
    composition.close_segment();
    // Closing runs against the order of opening, so a control is closed before those that were
    // opened ahead of it.
    EXPECT_EQ(journal, (std::vector<std::string>{"close second", "close first"}));
}

TEST_F(EngineCompositionTest, OpenSegmentStopsAtTheFirstRefusingControl)
{
    std::vector<std::string> journal;
    composition.get_controls().append("a", new JournalControl("a", journal));
    composition.get_controls().append("b", new JournalControl("b", journal, false));
    composition.get_controls().append("c", new JournalControl("c", journal));
    Kado::ParamSet segment;
    EXPECT_FALSE(composition.open_segment(segment));
    // c is never opened, and a, which did open, gets no close from the failed call.
    EXPECT_EQ(journal, (std::vector<std::string>{"open a", "open b"}));
    Kado::ErrorInfo const& error = composition.get_error_info();
    // The code comes from the refusing control. The message is built up from the composition's
    // prefix, the name of the module and the control's own text.
    EXPECT_EQ(error.get_code(), 9);
    std::string const& message = error.get_message();
    EXPECT_EQ(message.find("open segment failed."), 0u);
    EXPECT_NE(message.find("\nError for module 'b'."), std::string::npos);
    EXPECT_NE(message.find("b refused"), std::string::npos);
}

TEST_F(EngineCompositionTest, GetStateCollectsEveryControlUnderItsName)
{
    std::vector<std::string> journal;
    Kado::ParamSet state;
    EXPECT_TRUE(composition.get_state(state)) << "no controls";
    EXPECT_TRUE(state.empty());

    composition.get_controls().append("a", new JournalControl("a", journal));
    composition.get_controls().append("b", new JournalControl("b", journal));
    EXPECT_TRUE(composition.get_state(state));
    EXPECT_EQ(state.find_string("a.value", ""), "a-state");
    EXPECT_EQ(state.find_string("b.value", ""), "b-state");

    // The flags let this control open but refuse its state, which makes the whole get_state fail
    // although a and b can answer.
    composition.get_controls().append("c", new JournalControl("c", journal, true, false));
    Kado::ParamSet more;
    EXPECT_FALSE(composition.get_state(more));
    std::string const& message = composition.get_error_info().get_message();
    EXPECT_NE(message.find("Error for modulec"), std::string::npos);
    EXPECT_NE(message.find("c has no state"), std::string::npos);
}

TEST_F(EngineCompositionTest, GetResultShiftsFramesByTheConnectorsSegmentStart)
{
    struct Case {
        char const* what;
        int connector_start;  // <0: no connector property
        std::vector<ScriptedSearch::Hypothesis> hyps;
        // End frame of hypothesis 0 as the search gives it, without the shift, or -1 when there is
        // no hypothesis.
        int expect_next_start;
        // Kept apart from connector_start because a negative start shifts by 0.
        int shift;
    };
    // In the first case frames 10 to 50 come out as 110 to 150, while the next start stays 50. In
    // the second, the next start is 40 from hypothesis 0, not 35 from hypothesis 1.
    std::vector<Case> const cases = {
        {"start 100 shifts", 100, {{{10, 50}, {{10, 30}, {31, 50}}}}, 50, 100},
        {"two hypotheses", 20, {{{0, 40}, {{0, 40}}}, {{5, 35}, {{5, 20}, {21, 35}}}}, 40, 20},
        {"start 0 keeps", 0, {{{10, 50}, {{10, 50}}}}, 50, 0},
        {"negative start keeps", -5, {{{10, 50}, {{10, 50}}}}, 50, 0},
        {"no hypothesis", 100, {}, -1, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kado_test::ScriptedCallbacks other;
        Kado::EngineComposition comp(&other);
        Kado::ParamSet shared;
        kado_test::AudioGraph graph = kado_test::BuildAudioGraph(comp, shared, 80, 13);
        // Sets the property straight on the connector, so get_result finds a segment start without
        // a segment having been opened.
        graph.pcm->get_properties()->insert("segment_start", c.connector_start);
        ScriptedSearch search(c.hyps);
        comp.set_search(&search);

        Kado::BasicSearchResult<float> result;
        ASSERT_TRUE(comp.get_result(result, 5));
        // Has to be checked before open_segment below, which uses the value up and resets it to
        // -1.
        EXPECT_EQ(comp.get_segment_start(), c.expect_next_start);
        ASSERT_EQ(result.get_hyp_count(), static_cast<int>(c.hyps.size()));
        for (int h = 0; h < result.get_hyp_count(); ++h) {
            auto const& hyp = c.hyps[static_cast<size_t>(h)];
            EXPECT_EQ(result.get_start_frame(h), hyp.frames.start + c.shift);
            EXPECT_EQ(result.get_end_frame(h), hyp.frames.end + c.shift);
            ASSERT_EQ(result.get_tok_count(h), static_cast<int>(hyp.tokens.size()));
            // Tokens are shifted by the same amount as their hypothesis: with a start of 100, the
            // token from 10 to 30 becomes 110 to 130.
            for (int t = 0; t < result.get_tok_count(h); ++t) {
                EXPECT_EQ(result(h, t)->get_start_frame(),
                          hyp.tokens[static_cast<size_t>(t)].start + c.shift);
                EXPECT_EQ(result(h, t)->get_end_frame(),
                          hyp.tokens[static_cast<size_t>(t)].end + c.shift);
            }
        }
        // The next segment starts where hypothesis 0 ended (whether the
        // connector can go there without audio is the connector's business).
        Kado::ParamSet segment;
        // The answer is not checked, as only the start written into the set matters here.
        comp.open_segment(segment);
        EXPECT_EQ(segment.find_int("pcm_connector.segment_start", 0), c.expect_next_start);
        EXPECT_EQ(comp.get_segment_start(), -1);
    }
}

TEST_F(EngineCompositionTest, GetResultFailures)
{
    Kado::BasicSearchResult<float> result;
    EXPECT_FALSE(composition.get_result(result, 1)) << "no search";
    EXPECT_EQ(composition.get_error_info().get_code(), -1);

    ScriptedSearch search(std::vector<ScriptedSearch::Hypothesis>{{{1, 2}, {}}});
    // The search has a hypothesis to give, so the failure below comes from this call and not from
    // an empty result.
    search.fail_with("search broke");
    composition.set_search(&search);
    EXPECT_FALSE(composition.get_result(result, 1));
    // The code of the search's failure is passed on, while the composition puts its own context in
    // front of the text.
    EXPECT_EQ(composition.get_error_info().get_code(), 7);
    EXPECT_EQ(composition.get_error_info().get_message().find("EngineComposition::get_result()"),
              0u);
}

// A task that fails in the middle of an utterance stops the run; the next
// utterance starts clean in every task: its frames reach the consumer from
// its first one, each once, and none of the failed utterance's follows.
TEST_F(EngineCompositionTest, FailureInTheMiddleOfTheGraphLeavesTheNextUtteranceClean)
{
    // Serves as both sizes of the graph and as the reader's frame size, so the first values of
    // successive frames lie 4 apart.
    int const shift = 4;
    Kado::ParamSet shared;
    kado_test::AudioGraph graph = kado_test::BuildAudioGraph(composition, shared, shift, shift);
    auto* source = static_cast<Kado::FrontEndItf<float>*>(
        shared.find_ptr("buffer.output.secondary.itf", "Kado::FrontEndItf<float>*", nullptr));
    ASSERT_NE(source, nullptr);
    Kado::Task* back = new Kado::Task("back");
    composition.add_task(back);
    composition.get_scheduler().registerTask(back);
    // The link reads buffer's secondary output on behalf of the task back. It gets the semaphore
    // of the first producer in the graph's task, on which back can wait for more frames.
    auto* link =
        new Kado::TaskConnector<float>(source, back, &graph.task->getProducers()[0]->semaphoreM);
    // Appended ahead of the reader, so the link is opened before the control that pulls frames
    // from it and closed after it.
    composition.get_controls().append("link", link);
    auto* reader = new FrameReaderControl(link, shift);
    composition.get_controls().append("reader", reader);
    // Only the reader is a producer of back. The link does its work when the reader calls
    // read_frame.
    back->addProducerComponent(reader, "reader");

    // Opens a segment and loads a rising ramp in which sample i has the value first + i. Frame n
    // therefore begins with first + 4n, and each value kept by the reader tells which utterance
    // and frame it came from.
    auto utterance = [&](int first, int frames) {
        std::vector<int16_t> samples(static_cast<size_t>(frames * shift));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(first + static_cast<int>(i));
        Kado::ParamSet segment;
        EXPECT_TRUE(composition.open_segment(segment))
            << composition.get_error_info().get_message();
        EXPECT_EQ(composition.load_data(samples.data(), static_cast<int>(samples.size()), false),
                  1);
    };

    // The fourth frame, which begins with 1012, breaks the reader. The frames beginning with 1016
    // and 1020 are still unread at that point and must not turn up in the next utterance.
    reader->failAt = 3;
    utterance(1000, 6);
    EXPECT_EQ(composition.run(false), -2);
    EXPECT_NE(composition.get_error_info().get_message().find("reader broke"), std::string::npos);
    EXPECT_EQ(reader->firsts, (std::vector<float>{1000, 1004, 1008}));
    // The failed segment is closed like any other before the next one is opened.
    composition.close_segment();

    reader->failAt = -1;
    // open_segment restarts the reader's count but not this list.
    reader->firsts.clear();
    utterance(2000, 5);
    // A count of 0 marks the end of the audio and needs no samples, hence the null pointer.
    // Without it the run below would answer 0 and wait for more.
    EXPECT_EQ(composition.load_data(nullptr, 0, false), 1);
    EXPECT_EQ(composition.run(false), -1) << composition.get_error_info().get_message();
    // Five frames starting at 2000, each exactly once. A frame left over from the first utterance
    // would show up as a value below 2000.
    EXPECT_EQ(reader->firsts, (std::vector<float>{2000, 2004, 2008, 2012, 2016}));
}

}  // namespace
