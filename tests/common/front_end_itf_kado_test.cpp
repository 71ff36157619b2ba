// Frame-source defaults and the running-module base, driven through a
// scripted frame source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "master_logger_test.h"
#include "scripted_frame_source.h"
#include "scripted_log.h"
#include "test_util.h"

using Kado::DataStatus;
using Kado::ParamSet;
using kado_test::contains;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;

namespace {

// These fixtures add nothing of their own; their names group the tests, and the others inherit the
// logger set-up through the first.
class FrontEndItfReadNFrames : public kado_test::MasterLoggerTest {};
class FrontEndItfGetFrame : public FrontEndItfReadNFrames {};
class FrontEndItfGetNFrames : public FrontEndItfReadNFrames {};
class FrontEndItfInternal : public FrontEndItfReadNFrames {};
class FrontEndCtrlBase : public FrontEndItfReadNFrames {};
class FrontEndCtrlCompute : public FrontEndItfReadNFrames {};

struct ReadNCase {
    char const* name;
    int frames;
    Kado::StatusCode after;
    int n;
    int first;
    int second;
    int reads;  // read_frame calls over both requests
};

// A request returns the number of frames it got; with none it returns 0 for wait, -1 for end and
// -2 for an error. An error wins over frames already read, while an end or a wait after some
// frames is left for the next request to report.
TEST_F(FrontEndItfReadNFrames, CountsEndsAndWaits)
{
    // Two frames then end, with n 5: the first request makes three reads and returns 2, the second
    // makes one and returns -1, four in all. With n 3 and three frames the first request stops
    // without looking for the end. Counts of zero and below read nothing.
    ReadNCase const cases[] = {
        {"two frames then end", 2, Kado::statusEofE, 5, 2, -1, 4},
        {"two frames then wait", 2, Kado::statusWaitE, 5, 2, 0, 4},
        {"exactly n frames", 3, Kado::statusEofE, 3, 3, -1, 4},
        {"zero frames wanted", 2, Kado::statusEofE, 0, 0, 0, 0},
        {"negative count", 2, Kado::statusEofE, -3, 0, 0, 0},
        {"error after one frame", 1, Kado::statusErrE, 4, -2, -2, 3},
    };
    for (ReadNCase const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFrameSource source(2, ScriptedFrameSource::numbered(c.frames, 2), c.after);
        std::vector<float> out(2 * 8, -7.0f);
        std::vector<DataStatus> status(8);
        EXPECT_EQ(c.first, source.read_n_frames(c.n, out.data(), false, status.data()));
        EXPECT_EQ(c.second, source.read_n_frames(c.n, out.data(), false, status.data()));
        EXPECT_EQ(c.reads, source.reads());
    }
}

TEST_F(FrontEndItfReadNFrames, FillsValuesAndOneStatusWordPerFrame)
{
    std::vector<ScriptedFrame> frames = {{{1, 2}, Kado::dataOkE}, {{3, 4}, Kado::dataSilenceE}};
    ScriptedFrameSource source(2, frames, Kado::statusEofE);
    std::vector<float> out(6, -1.0f);
    // 99 and -1 are marks that show which places were not written: only two of the three frames
    // asked for exist.
    std::vector<DataStatus> status(3, DataStatus(99));
    ASSERT_EQ(2, source.read_n_frames(3, out.data(), true, status.data()));
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, -1, -1}), out);
    EXPECT_EQ(uint32_t(Kado::dataOkE), status[0].get_word());
    EXPECT_EQ(uint32_t(Kado::dataSilenceE), status[1].get_word());
    EXPECT_EQ(99u, status[2].get_word());  // not read, untouched
}

TEST_F(FrontEndItfReadNFrames, NullOutputStillConsumesAndReportsStatus)
{
    std::vector<ScriptedFrame> frames = {{{1}, Kado::dataOkE}, {{2}, Kado::dataSilenceE}};
    // Finishing in wait rather than end lets a frame be added later and read by the next request.
    ScriptedFrameSource source(1, frames, Kado::statusWaitE);
    std::vector<DataStatus> status(2);
    EXPECT_EQ(2, source.read_n_frames(2, nullptr, false, status.data()));
    EXPECT_EQ(2, source.get_frame_index());
    EXPECT_EQ(uint32_t(Kado::dataSilenceE), status[1].get_word());
    // Neither output given: frames are consumed all the same.
    source.add_frame({{3}, Kado::dataOkE});
    EXPECT_EQ(1, source.read_n_frames(4, nullptr, false, nullptr));
    EXPECT_EQ(3, source.get_frame_index());
}

TEST_F(FrontEndItfReadNFrames, InvalidReadAnswerIsAnError)
{
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(3, 1), Kado::statusEofE);
    // The first read answers well and the second gives 7, which is not a valid status: the request
    // fails with -2 although one frame was read.
    source.script_answers({Kado::statusOkE, 7});
    float out[4];
    EXPECT_EQ(-2, source.read_n_frames(3, out, false, nullptr));
    EXPECT_NE(0, source.get_error_info().get_code());
}

TEST_F(FrontEndItfGetFrame, NeedsRepositioning)
{
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(3, 1), Kado::statusEofE);
    float out = -1;
    DataStatus status;
    // Even the current frame: it is read, then putting the cursor back fails.
    EXPECT_EQ(Kado::statusErrE, source.get_frame(0, &out, &status));
    EXPECT_EQ(110, source.get_error_info().get_code());
    EXPECT_TRUE(contains(source.get_error_info().get_message(),
                         "'set_frame_index()' not supported for this front end."));
    // The frame was consumed in spite of the failure, so the cursor has moved from 0 to 1 and out
    // holds the value of frame 0.
    EXPECT_EQ(1, source.get_frame_index());
    EXPECT_EQ(0.0f, out);
}

TEST_F(FrontEndItfGetFrame, SeekableSourceStaysOnTheFrame)
{
    ScriptedFrameSource source(2, ScriptedFrameSource::numbered(10, 2), Kado::statusEofE, true);
    // Start at 3 and ask for 7: the cursor must end on 7, neither back at 3 nor at 8, where the
    // read leaves it.
    ASSERT_TRUE(source.set_frame_index(3));
    float out[2] = {-1, -1};
    DataStatus status;
    EXPECT_EQ(Kado::statusOkE, source.get_frame(7, out, &status));
    EXPECT_EQ(7, source.get_frame_index());
    EXPECT_EQ(7.0f, out[0]);
    EXPECT_EQ(7.0f, out[1]);
    EXPECT_TRUE(status == Kado::dataOkE);
    // One entry: a single read was made, and it was blocking.
    EXPECT_EQ(std::vector<bool>{true}, source.blocking_flags());
    // Beyond the end the end is reported.
    EXPECT_EQ(Kado::statusEofE, source.get_frame(12, out, &status));
}

TEST_F(FrontEndItfGetFrame, RefusesNullOutputAndBlockingWait)
{
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(2, 1), Kado::statusWaitE, true);
    EXPECT_EQ(Kado::statusErrE, source.get_frame(0, nullptr, nullptr));
    EXPECT_EQ(1, source.get_error_info().get_code());
    EXPECT_TRUE(contains(source.get_error_info().get_message(),
                         "'get_frame()' requires nonzero feature ptr argument."));
    EXPECT_EQ(0, source.reads());

    float out;
    // A source that cannot wait answers 0 to the blocking read: an error,
    // not a frame.
    EXPECT_EQ(Kado::statusErrE, source.get_frame(5, &out, nullptr));
    EXPECT_TRUE(contains(source.get_error_info().get_message(), "blocking read returned wait"));
}

TEST_F(FrontEndItfGetNFrames, ReadsFromTheFrameAndPutsTheCursorBack)
{
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(6, 1), Kado::statusEofE, true);
    float out[8];
    // Frames 2, 3 and 4 are read, which leaves the cursor at 5, and it is then set back to 2.
    EXPECT_EQ(3, source.get_n_frames(2, 3, out, nullptr));
    EXPECT_EQ(2, source.get_frame_index());
    EXPECT_EQ(2.0f, out[0]);
    EXPECT_EQ(4.0f, out[2]);
    // Fewer frames than asked: the count; none left: -1 and the cursor where
    // the read left it.
    EXPECT_EQ(2, source.get_n_frames(4, 5, out, nullptr));
    EXPECT_EQ(-1, source.get_n_frames(6, 5, out, nullptr));
    // Unlike read_n_frames, which takes a null output and still consumes frames, this call refuses
    // it with -2.
    EXPECT_EQ(-2, source.get_n_frames(0, 1, nullptr, nullptr));
    EXPECT_EQ(1, source.get_error_info().get_code());
    EXPECT_TRUE(contains(source.get_error_info().get_message(),
                         "'get_n_frames()' requires nonzero feature ptr argument."));
}

TEST_F(FrontEndItfInternal, RefusedWithoutInternalStorage)
{
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(3, 1), Kado::statusEofE);
    float* data = nullptr;
    DataStatus* status = nullptr;
    EXPECT_FALSE(source.has_internal_buffer());
    // Frame 0 is the current one, so no seek is needed and the refusal comes from the internal
    // read. The return is 0, so the refusal shows only in the error record.
    EXPECT_EQ(0, source.get_n_frames_internal(0, data, 1, &status));
    EXPECT_EQ(2, source.get_error_info().get_code());
    EXPECT_TRUE(contains(source.get_error_info().get_message(),
                         "'read_n_frames_internal()' not supported for this front end."));
    // Frame 2 needs a seek first, which this source cannot do, hence another code and a return of
    // -2.
    EXPECT_EQ(-2, source.get_n_frames_internal(2, data, 1, &status));
    EXPECT_EQ(110, source.get_error_info().get_code());
    EXPECT_EQ(-1, source.get_free_internal_frame_count());
}

TEST_F(FrontEndCtrlBase, RefusalsOnBothFaces)
{
    ScriptedFrameSource source(1, {}, Kado::statusEofE);
    // The same object seen through its other base, so that the two faces can be compared.
    Kado::CtrlBase& ctrl = source;
    EXPECT_EQ(-2, ctrl.get_buffered_frame_count());
    EXPECT_EQ(2, ctrl.get_error_info().get_code());
    EXPECT_TRUE(contains(ctrl.get_error_info().get_message(),
                         "'get_buferred_frame_count()' not supported for this front end."));
    // One error record behind both faces.
    EXPECT_EQ(&ctrl.get_error_info(), &source.Kado::FrontEndItf<float>::get_error_info());

    EXPECT_FALSE(source.set_input_front_end(&source));
    EXPECT_TRUE(contains(source.get_error_info().get_message(),
                         "'set_input_front_end()' not supported for this front end."));
    EXPECT_EQ(0, source.get_seek_range());
    EXPECT_FALSE(source.is_thread_safe());
    ParamSet state;
    EXPECT_TRUE(ctrl.get_state(state));
}

// Overrides only the non-const get_properties, to see whether the const one goes through it.
class OwnPropertiesSource : public ScriptedFrameSource {
public:
    OwnPropertiesSource() : ScriptedFrameSource(1, {}, Kado::statusEofE) { ownM.insert("x", 1); }
    ParamSet* get_properties() override { return &ownM; }
    ParamSet ownM;
};

TEST_F(FrontEndCtrlBase, ConstPropertiesFollowTheOverride)
{
    OwnPropertiesSource source;
    // Const references select the const overloads, and base types are needed because the override
    // hides those overloads in the derived class.
    Kado::FrontEndCtrl<float> const& module = source;
    Kado::CtrlBase const& ctrl = source;
    EXPECT_EQ(&source.ownM, module.get_properties());
    EXPECT_EQ(&source.ownM, ctrl.get_properties());
}

TEST_F(FrontEndCtrlBase, LoggerNamedByParameters)
{
    // No parameter names a logger here, so the default name is expected.
    ScriptedFrameSource plain(1, {}, Kado::statusEofE);
    EXPECT_EQ("FrontEnd", plain.logger().get_name());
}

struct ComputeCase {
    char const* name;
    int frames;
    Kado::StatusCode after;
    bool single;
    int first;
    int second;
    int reads;  // reads of the first call
};

// A call reads until the source stops giving frames, or once when single is set, and returns 1 if
// it got a frame, else 0 for wait or -1 for end. Four frames take five reads, the fifth meeting
// the end or the wait, which only the second call reports.
TEST_F(FrontEndCtrlCompute, ReadsAheadWithoutCopying)
{
    ComputeCase const cases[] = {
        {"single makes one read", 4, Kado::statusEofE, true, 1, 1, 1},
        {"all frames then end", 4, Kado::statusEofE, false, 1, -1, 5},
        {"all frames then wait", 4, Kado::statusWaitE, false, 1, 0, 5},
        {"nothing there", 0, Kado::statusWaitE, false, 0, 0, 1},
        {"ended at once", 0, Kado::statusEofE, true, -1, -1, 1},
    };
    for (ComputeCase const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFrameSource source(3, ScriptedFrameSource::numbered(c.frames, 3), c.after);
        EXPECT_EQ(c.first, source.compute(c.single, false));
        // Checked before the second call, since reads() keeps counting.
        EXPECT_EQ(c.reads, source.reads());
        EXPECT_EQ(c.second, source.compute(c.single, false));
        // The blocking argument, false here, must reach every read of both calls.
        for (bool blocking : source.blocking_flags())
            EXPECT_FALSE(blocking);
    }
}

TEST_F(FrontEndCtrlCompute, ErrorGetsContext)
{
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(2, 1), Kado::statusErrE);
    // Two good frames come before the failure, yet the result is -2. The three flags checked below
    // belong to the two frames and the failing read, each blocking as asked.
    EXPECT_EQ(-2, source.compute(false, true));
    std::string const& message = source.get_error_info().get_message();
    EXPECT_EQ(7, source.get_error_info().get_code());
    // Position 0 means the context goes in front, while the source's own code 7 and its text are
    // kept.
    EXPECT_EQ(0u, message.find("fe::compute()"));
    EXPECT_TRUE(contains(message, "scripted source failure"));
    EXPECT_EQ(std::vector<bool>({true, true, true}), source.blocking_flags());
}

}  // namespace

namespace {

TEST_F(FrontEndCtrlCompute, TracedAtDebug)
{
    kado_test::ScriptedLog log("DEBUG");
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(3, 1), Kado::statusEofE);
    EXPECT_EQ(1, source.compute(false, false));
    EXPECT_EQ(-1, source.compute(false, false));
    // The two numbers are the frame index before and after: the first call goes from 0 to 3, the
    // second finds only the end and stays at 3.
    EXPECT_EQ(1, log.count("fe::compute()  0 -> 3 , rc=1"));
    EXPECT_EQ(1, log.count("fe::compute()  3 -> 3 , rc=-1"));
}

}  // namespace
