// StripSil: only the valid frames pass, renumbered; the caller's status word
// is marked valid; waits, ends and errors of the input come through.
#include "fe_stripsil_kado.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fe_pipeline_kado.h"
#include "kado_log_capture.h"
#include "scripted_frame_source.h"

namespace {

using Kado::DataStatus;
using Kado::ParamSet;
using Kado::StripSil;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;

// Frames of dimension 2 holding their number, with the given status words.
std::vector<ScriptedFrame> frames_with(std::vector<uint32_t> const& words)
{
    std::vector<ScriptedFrame> frames;
    // A frame's value is its position in words, so out[0] tells a test which input frame came
    // through: words {4, 2} give the silent frame {0, 0} and the valid frame {1, 1}.
    for (size_t i = 0; i < words.size(); ++i)
        frames.push_back({{float(i), float(i)}, words[i]});
    return frames;
}

TEST(StripSil, PassesTheValidFramesRenumbered)
{
    kado_test::LogCapture log("INFO");
    // Word 2 is dataOkE and stands at positions 2, 3, 5 and 7. The other words, the 4s and also
    // the single 1 at position 6, must be dropped, which leaves four frames of the ten.
    ScriptedFrameSource source(2, frames_with({4, 4, 2, 2, 4, 2, 1, 2, 4, 4}), Kado::statusEofE);
    StripSil strip(ParamSet(), nullptr, &source);
    ASSERT_TRUE(strip.open_segment(ParamSet()));
    EXPECT_EQ(2, strip.get_dim());
    EXPECT_TRUE(strip.is_data_always_valid());
    std::vector<float> passed;
    std::vector<int> indexes;
    std::vector<float> out(2, -1.0f);
    DataStatus status;
    for (;;) {
        // The index is taken before each read, including the last one that meets the end, so four
        // deliveries give the five entries 0 to 4. Dropped frames must leave no gap in it.
        indexes.push_back(strip.get_frame_index());
        int const rc = strip.read_frame(out.data(), false, &status);
        if (rc != Kado::statusOkE) {
            EXPECT_EQ(Kado::statusEofE, rc);
            break;
        }
        EXPECT_EQ(uint32_t(Kado::dataOkE), status.get_word());
        passed.push_back(out[0]);
    }
    EXPECT_EQ(std::vector<float>({2, 3, 5, 7}), passed);
    EXPECT_EQ(std::vector<int>({0, 1, 2, 3, 4}), indexes);
    // The totals are logged on closing. Frames 8 and 9 are silent and nothing valid follows them,
    // yet they count among the ten, because the read that ended the segment had to pass over them.
    strip.close_segment();
    EXPECT_TRUE(log.contains("StripSil::close_segment():  input frames: 10 output frames 4"))
        << log.text();

    // A second segment counts afresh.
    source.open_segment(ParamSet());
    // The module is opened again after the test has reopened the source, so the same ten frames
    // are expected from the start and the index is back at 0.
    ASSERT_TRUE(strip.open_segment(ParamSet()));
    EXPECT_EQ(0, strip.get_frame_index());
    float* data = nullptr;
    DataStatus* words = nullptr;
    // Five frames are asked for, but one is delivered. The module sets data and words to storage
    // the caller did not supply; the silent frames 0 and 1 are skipped first, so the value found
    // there is 2.
    ASSERT_EQ(1, strip.read_n_frames_internal(data, 5, false, &words));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(2.0f, data[0]);
    ASSERT_NE(nullptr, words);
    EXPECT_TRUE(*words == Kado::dataOkE);
    EXPECT_EQ(1, strip.get_frame_index());
}

// The caller's word is marked valid, its other bits kept, whatever the read
// answers; the answers of the input come through.
TEST(StripSil, MarksTheCallersStatusWhateverTheAnswer)
{
    kado_test::LogCapture quiet("FATAL");
    uint32_t const prompt = 8;
    // Both the invalid and the silence bit are set beforehand. After the read they must be gone
    // and the valid bit set, while 8 and 0x100, which say nothing about validity, must survive.
    uint32_t const start = prompt | Kado::dataInvalidE | Kado::dataSilenceE | 0x100;
    struct Case {
        char const* name;
        int answer;  // scripted answer of the input's first read (1: a frame)
        int result;
    };
    Case const cases[] = {
        {"frame", Kado::statusOkE, Kado::statusOkE},
        {"wait", Kado::statusWaitE, Kado::statusWaitE},
        {"end", Kado::statusEofE, Kado::statusEofE},
        {"error", Kado::statusErrE, Kado::statusErrE},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFrameSource source(2, frames_with({2}), Kado::statusEofE);
        // The script governs the input's first read. The only frame is valid, so with answer 1 the
        // stripper returns after that one read and never gets to the scripted end.
        source.script_answers({c.answer});
        StripSil strip(ParamSet(), nullptr, &source);
        ASSERT_TRUE(strip.open_segment(ParamSet()));
        DataStatus status(start);
        // The data pointer is null on purpose: the answer and the status word must come out right
        // for a caller that wants no samples.
        EXPECT_EQ(c.result, strip.read_frame(nullptr, false, &status));
        EXPECT_EQ(prompt | 0x100 | Kado::dataOkE, status.get_word());
        if (c.result == Kado::statusErrE) {
            EXPECT_NE(std::string::npos,
                      strip.get_error_info().get_message().find("scripted source failure"))
                << strip.get_error_info().get_message();
            // Code 7 is the source's own error code, so the input's error record reaches the
            // caller with its code and its text.
            EXPECT_EQ(7, strip.get_error_info().get_code());
        }
    }
}

TEST(StripSil, WaitsKeepTheDroppedFramesCounted)
{
    kado_test::LogCapture log("INFO");
    {
        SCOPED_TRACE("non-blocking: the input's wait comes through");
        ScriptedFrameSource source(2, frames_with({4, 4}), Kado::statusWaitE);
        StripSil strip(ParamSet(), nullptr, &source);
        ASSERT_TRUE(strip.open_segment(ParamSet()));
        // One call makes three reads of the input: two silent frames are dropped, then the input
        // waits. The wait is returned at once instead of being retried inside the module.
        EXPECT_EQ(Kado::statusWaitE, strip.read_frame(nullptr, false, nullptr));
        EXPECT_EQ(std::vector<bool>({false, false, false}), source.blocking_flags());
        // The frame that comes later is the first one passed on.
        source.add_frame({{9, 9}, Kado::dataOkE});
        std::vector<float> out(2);
        EXPECT_EQ(Kado::statusOkE, strip.read_frame(out.data(), false, nullptr));
        EXPECT_EQ(9.0f, out[0]);
        strip.close_segment();
        // The input was read four times, but the wait brought no frame. The two frames dropped
        // before the wait and the valid one after it make 3, so the count has to outlive the call
        // that waited.
        EXPECT_TRUE(log.contains("input frames: 3 output frames 1")) << log.text();
    }
    {
        SCOPED_TRACE("blocking: the input is read blocking, and its wait is an error");
        ScriptedFrameSource source(2, frames_with({4, 4, 2}), Kado::statusWaitE);
        StripSil strip(ParamSet(), nullptr, &source);
        ASSERT_TRUE(strip.open_segment(ParamSet()));
        // The caller's blocking flag is handed to the input on every read, also on those whose
        // frames are dropped.
        EXPECT_EQ(Kado::statusOkE, strip.read_frame(nullptr, true, nullptr));
        EXPECT_EQ(std::vector<bool>({true, true, true}), source.blocking_flags());
        // The input has run out and answers a wait although it was asked to block. A blocking
        // caller must not be given a wait, so it becomes an error.
        EXPECT_EQ(Kado::statusErrE, strip.read_frame(nullptr, true, nullptr));
        EXPECT_NE(std::string::npos,
                  strip.get_error_info().get_message().find(
                      "Received wait status on read_frame() when blocking is requested."));
    }
}

TEST(StripSil, RefusesWhatItCannotRead)
{
    kado_test::LogCapture quiet("FATAL");
    {
        SCOPED_TRACE("an input of no dimension");
        ScriptedFrameSource source(0, {}, Kado::statusEofE);
        StripSil strip(ParamSet(), nullptr, &source);
        EXPECT_FALSE(strip.open_segment(ParamSet()));
        EXPECT_EQ(1, strip.get_error_info().get_code());
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with this text.
        EXPECT_EQ(0u, strip.get_error_info().get_message().rfind(
                          "StripSil: nonpositive feature dimension.", 0));
        // After a failed open the read is refused before the input is touched, hence the 0 reads
        // below.
        EXPECT_EQ(Kado::statusErrE, strip.read_frame(nullptr, false, nullptr));
        EXPECT_EQ(0, source.reads());
    }
    {
        SCOPED_TRACE("an input whose dimension grows in mid-segment");
        kado_test::ScriptedSegmentSource<float> source(4, 2);
        StripSil strip(ParamSet(), nullptr, &source);
        ASSERT_TRUE(strip.open_segment(ParamSet()));
        // The change comes after open_segment has accepted the input, so only the read itself can
        // notice it.
        source.set_dim(50);
        EXPECT_EQ(Kado::statusErrE, strip.read_frame(nullptr, false, nullptr));
        EXPECT_EQ(Kado::errorStepFailedE, strip.get_error_info().get_code());
    }
    {
        SCOPED_TRACE("an input answering a code outside the four");
        ScriptedFrameSource source(2, frames_with({2}), Kado::statusEofE);
        // The four answers are 1 for a frame, 0 for a wait, -1 for the end and -2 for an error. A
        // 3 must not be passed on as it is.
        source.script_answers({3});
        StripSil strip(ParamSet(), nullptr, &source);
        ASSERT_TRUE(strip.open_segment(ParamSet()));
        EXPECT_EQ(Kado::statusErrE, strip.read_frame(nullptr, false, nullptr));
        EXPECT_EQ(Kado::errorInvalidValueE, strip.get_error_info().get_code());
    }
}

// Both modules are found by name: in a pipeline of the identity, the test
// module answering a wait to a quarter of the reads at random (the frame
// read meanwhile is lost) and the stripper, every frame reaches the end as
// a valid frame or a wait, in order.
TEST(StripSil, RunsInAPipelineBuiltByName)
{
    kado_test::LogCapture quiet("FATAL");
    // Code 0 is the wait and 25 the percentage of reads it is forced on. No status is forced, so
    // fe_test still reads its input on a forced wait, and that is how the frame gets lost.
    std::istringstream text(
        "modules = \"identity + fe_test + stripsil\";\n"
        "fe_test.read_frame_status_code_int = 0;\n"
        "fe_test.read_frame_status_code_random_gen = 25;\n");
    Kado::FEPipeline<float> pipeline(ParamSet(text, "pipeline", "pipeline"));
    ASSERT_EQ(3, pipeline.get_module_count());
    ScriptedFrameSource source(2, ScriptedFrameSource::numbered(400, 2), Kado::statusEofE);
    std::unique_ptr<Kado::FrontEndCtrl<float>> running(
        pipeline.new_front_end_ctrl(ParamSet(), &source));
    ASSERT_NE(nullptr, running);
    ASSERT_TRUE(running->open_segment(ParamSet()));
    EXPECT_EQ(2, running->get_dim());
    std::vector<float> out(2);
    DataStatus status;
    int delivered = 0;
    int waits = 0;
    float last = -1.0f;
    int rc = 0;
    // Frames (1) and waits (0) keep the loop going, the end (-1) and errors (-2) leave it; rc then
    // tells which of the two it was.
    while ((rc = running->read_frame(out.data(), false, &status)) >= Kado::statusWaitE) {
        if (rc == Kado::statusWaitE) {
            ++waits;
            continue;
        }
        EXPECT_TRUE(status == Kado::dataOkE);
        // Lost frames leave gaps, so the values need only rise strictly; a repeated or reordered
        // frame would fail here.
        EXPECT_GT(out[0], last);
        last = out[0];
        ++delivered;
    }
    EXPECT_EQ(Kado::statusEofE, rc) << running->get_error_info().get_message();
    EXPECT_EQ(400, delivered + waits);
    // Waits do not advance the index of the last module, only delivered frames do.
    EXPECT_EQ(delivered, running->get_frame_index());
    // A quarter of 400 is 100, with a standard deviation of about 9, so the limits lie more than
    // three deviations away on either side.
    EXPECT_GT(waits, 70);
    EXPECT_LT(waits, 130);
    running->close_segment();
}

}  // namespace
