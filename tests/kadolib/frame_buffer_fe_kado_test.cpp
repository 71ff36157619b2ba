// FrameBufferFe: a frame buffer that pulls its input on demand, its extra
// readers and its registration as a front-end type.
#include "frame_buffer_fe_kado.h"

#include <gtest/gtest.h>

#include "connector_log_capture.h"

#include <memory>

#include "fe_fuser_assist_fe_impl_kado_doubles.h"
#include "object_factory_kado.h"

namespace {

using namespace Kado;
using kado_test::ScriptedSource;
using kado_test::SideStreamModule;

// The input: primary frames {1000 + i}, one value each.
struct FrameBufferFeFixture : ::testing::Test {
    // The front end gets the address of input, which is declared before it and therefore is
    // constructed earlier and destroyed later.
    FrameBufferFeFixture() : fe(Params(), nullptr, &input) {}
    // Static, so that the plain TEST cases below can use the same parameters without an instance
    // of the fixture.
    static ParamSet Params()
    {
        ParamSet ps;
        ps.insert("compression_lag", -1);
        return ps;
    }
    kado_test::ConnectorLogCapture log{"VERBOSE"};
    SideStreamModule input;
    FrameBufferFe<float> fe;
    // No scripted frame has this value, so finding it unchanged proves that a read wrote nothing.
    float out = -1.0f;
};

TEST_F(FrameBufferFeFixture, ReadsTheInputOnDemandAndCountsItsFrames)
{
    input.ready = 3;
    input.ended = true;
    EXPECT_EQ(1, fe.get_dim());  // the input's, while the buffer has none
    ASSERT_EQ(statusOkE, fe.read_frame(&out, false, nullptr));
    EXPECT_EQ(1000.0f, out);
    // One frame was asked for and one was read: the buffer does not run ahead of its consumer.
    EXPECT_EQ(1, input.reads);

    // Counting reads the input up to its end but leaves the consumer's position at frame 1.
    EXPECT_EQ(3, fe.get_frame_count());
    EXPECT_EQ(1, fe.get_frame_index());
    EXPECT_TRUE(fe.is_end_of_data());
    // From here on the remaining frames and the end status must come from the buffer, so the
    // number of input reads may not change.
    int const reads = input.reads;
    ASSERT_EQ(statusOkE, fe.read_frame(&out, false, nullptr));
    ASSERT_EQ(statusOkE, fe.read_frame(&out, false, nullptr));
    EXPECT_EQ(1002.0f, out);
    EXPECT_EQ(statusEofE, fe.read_frame(&out, false, nullptr));
    EXPECT_EQ(reads, input.reads);
}

TEST_F(FrameBufferFeFixture, InputThatWaitsPublishesNothing)
{
    input.ready = 0;
    EXPECT_EQ(statusWaitE, fe.read_frame(&out, false, nullptr));
    EXPECT_EQ(-1, fe.get_last_published_frame());
    // The failed attempt must not leave a frame counted as written, or the next read would find a
    // slot without data.
    EXPECT_EQ(-1, fe.get_last_written_frame());
    EXPECT_EQ(-1.0f, out);
}

TEST_F(FrameBufferFeFixture, FrameCountOfAnInputThatIsNotDoneIsUnknown)
{
    input.ready = 2;
    ASSERT_EQ(statusOkE, fe.read_frame(&out, false, nullptr));
    // The count call still pulls what is available. The read published frame 0, this call adds
    // frame 1 and then finds the input waiting, so the total stays unknown although the last
    // published frame is now 1.
    EXPECT_EQ(-1, fe.get_frame_count());
    EXPECT_EQ(1, fe.get_frame_index());
    EXPECT_EQ(1, fe.get_last_published_frame());
    // An unknown count is a normal answer and must not be recorded as an error.
    EXPECT_EQ(0, fe.get_error_info().get_code());
}

TEST_F(FrameBufferFeFixture, ExtraReadersAreIndependentAndPullTheInput)
{
    input.ready = 2;
    input.ended = true;
    // Each call returns a new reader with a position of its own, not a shared one.
    FuserAssistFe<float>* a = fe.get_itf();
    FuserAssistFe<float>* b = fe.get_itf();
    ASSERT_NE(a, b);
    fe.open_segment(ParamSet());
    EXPECT_EQ(1, a->get_dim());

    // The first reader runs ahead of the front end's own consumer.
    EXPECT_EQ(statusWaitE, a->read_frame(&out, false, nullptr));
    EXPECT_EQ(0, fe.get_frame_index());
    // The same call that has just returned statusWaitE now delivers frame 0, so code using a
    // reader has to take that status as a request to try again.
    ASSERT_EQ(statusOkE, a->read_frame(&out, false, nullptr));
    EXPECT_EQ(1000.0f, out);
    ASSERT_EQ(statusOkE, a->read_frame(&out, true, nullptr));
    EXPECT_EQ(1001.0f, out);
    EXPECT_EQ(statusEofE, a->read_frame(&out, true, nullptr));

    // The first reader is already at the end, yet this one starts at frame 0 and gets it at once,
    // because the frame is in the buffer by now.
    ASSERT_EQ(statusOkE, b->read_frame(&out, false, nullptr));
    EXPECT_EQ(1000.0f, out);
    ASSERT_EQ(statusOkE, fe.read_frame(&out, false, nullptr));
    EXPECT_EQ(1000.0f, out);

    // A new segment puts every reader back to frame 0.
    fe.open_segment(ParamSet());
    EXPECT_EQ(0, a->get_frame_index());
    EXPECT_EQ(0, b->get_frame_index());
    // The buffered frames are dropped as well, not just the positions.
    EXPECT_EQ(-1, fe.get_last_published_frame());
}

TEST(FrameBufferFeTest, InputErrorTakesTheReservedFrameBack)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ScriptedSource input;
    // One good frame, followed by a failure on the second read.
    input.script = {statusOkE, statusErrE};
    input.error_text = "input broke";
    FrameBufferFe<float> fe(FrameBufferFeFixture::Params(), nullptr, &input);
    float out;
    ASSERT_EQ(statusOkE, fe.read_frame(&out, false, nullptr));
    EXPECT_EQ(statusErrE, fe.read_frame(&out, false, nullptr));
    // Frame 0 remains. The place taken for frame 1 before the input was read has been given back,
    // otherwise this would be 1.
    EXPECT_EQ(0, fe.get_last_written_frame());
    std::string const& message = fe.get_error_info().get_message();
    // The error is reported under the method that does the pulling, not under read_frame, and the
    // input's own text is kept inside it.
    EXPECT_EQ(0u, message.find("FrameBufferFe::get_avail_frame_count()"));
    EXPECT_NE(std::string::npos, message.find("input broke"));
    // After an error the status code is returned in place of a count.
    EXPECT_EQ(statusErrE, fe.get_frame_count());
}

TEST(FrameBufferFeTest, RegisteredTypeMakesAFrameBufferFrontEnd)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ParamSet ps;
    ps.insert("type", "frame_buffer_FeFeatType");
    ps.insert("compression_lag", -1);
    // The size is given twice, 3 with the type and 7 when the controller is made. The later one
    // must win, while the lag, given only here, must be kept.
    ps.insert("size", 3);
    std::unique_ptr<FrontEnd<float>> type(NewFrontEndG<float>(ps));
    // The cast fails if the name is registered for some other front end.
    ASSERT_NE(nullptr, dynamic_cast<FrontEndTrivial<FrameBufferFe<float>>*>(type.get()));

    SideStreamModule input;
    input.ready = 1;
    ParamSet runtime;
    runtime.insert("size", 7);
    std::unique_ptr<FrontEndCtrl<float>> ctrl(type->new_front_end_ctrl(runtime, &input));
    auto* fe = dynamic_cast<FrameBufferFe<float>*>(ctrl.get());
    ASSERT_NE(nullptr, fe);
    EXPECT_EQ(&input, fe->get_input());
    EXPECT_EQ(7, fe->get_buffer_size());
    EXPECT_EQ(-1, fe->get_compression_lag());
    float out;
    ASSERT_EQ(statusOkE, fe->read_frame(&out, false, nullptr));
    EXPECT_EQ(1000.0f, out);
}

TEST(FrameBufferFeTest, ShortFramesArePulledToo)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    // A minimal input with two frames, 40 and 41. Either output pointer may be null, and the
    // position advances even when no values are wanted.
    class ShortSource : public FrontEndItf<short> {
    public:
        int get_dim() const override { return 1; }
        int get_frame_index() const override { return index; }
        StatusCode read_frame(short* out, bool, DataStatus* status) override
        {
            if (index == 2) return statusEofE;
            if (out) out[0] = static_cast<short>(40 + index);
            if (status) status->set_word(2);
            ++index;
            return statusOkE;
        }
        int index = 0;
    } input;
    FrameBufferFe<short> fe(FrameBufferFeFixture::Params(), nullptr, &input);
    // Counting first brings both frames into the buffer, so the reader made afterwards gets them
    // without a statusWaitE, and it still starts at frame 0.
    EXPECT_EQ(2, fe.get_frame_count());
    FuserAssistFe<short>* reader = fe.get_itf();
    short out = 0;
    ASSERT_EQ(statusOkE, reader->read_frame(&out, false, nullptr));
    ASSERT_EQ(statusOkE, reader->read_frame(&out, false, nullptr));
    // The second read has overwritten the first value, leaving 40 + 1.
    EXPECT_EQ(41, out);
}

}  // namespace
