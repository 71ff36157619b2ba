// FrameBufferItf: one reader's cursor over a frame buffer.
#include <gtest/gtest.h>

#include "connector_log_capture.h"

#include <vector>

#include "frame_buffer_kado.h"

namespace {

using namespace Kado;

// A lag of -1 keeps silence frames stored, while 0 lets them be removed. The size goes in together
// with the circular flag, so a size passed with circular false does not reach the buffer.
ParamSet BufferParams(int lag, bool circular = false, int size = 0)
{
    ParamSet ps;
    ps.insert("compression_lag", lag);
    if (circular) {
        ps.insert("circular", true);
        ps.insert("size", size);
    }
    return ps;
}

// Writes one-value frames with the given status words; frame i holds i.
void Write(FrameBuffer<float>& buffer, std::vector<uint32_t> const& words)
{
    for (uint32_t w : words) {
        // The number comes from the buffer and not from a local counter, so it runs on across
        // calls and starts at 0 again after open_segment(). With frames 0 and 1 written, the next
        // value is 2.
        float const v = static_cast<float>(buffer.get_last_written_frame() + 1);
        ASSERT_TRUE(buffer.push_frame(&v, 1, DataStatus(w), false));
    }
}

TEST(FrameBufferItfTest, ReaderMadeLateStartsAtFrameZeroAndCountsWhatIsLeft)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    FrameBuffer<float> buffer(BufferParams(-1));
    Write(buffer, {2, 2, 2});
    FrameBufferItf<float> reader(&buffer);
    EXPECT_EQ(0, reader.get_frame_index());
    EXPECT_EQ(3, reader.get_avail_frame_count());
    float out = -1.0f;
    DataStatus status;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(statusOkE, reader.read_frame(&out, false, &status));
        EXPECT_EQ(static_cast<float>(i), out);
    }
    // Right after the last frame: nothing yet, then the end.
    EXPECT_EQ(0, reader.get_avail_frame_count());
    EXPECT_EQ(statusWaitE, reader.read_frame(&out, false, &status));
    buffer.set_end_of_data();
    // -1 tells the end apart from 0, which means that more frames may still come.
    EXPECT_EQ(-1, reader.get_avail_frame_count());
    EXPECT_EQ(statusEofE, reader.read_frame(&out, false, &status));
    // Neither the wait nor the end moved the cursor: it stays one past frame 2, the last one read.
    EXPECT_EQ(3, reader.get_frame_index());
}

TEST(FrameBufferItfTest, CopyingReadNeedsAnOutputArray)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    FrameBuffer<float> buffer(BufferParams(-1));
    Write(buffer, {2});
    FrameBufferItf<float> reader(&buffer);
    DataStatus status;
    // Frame 0 exists and a status pointer is given, so the null data pointer alone causes the
    // error. The reader keeps it in its own error info.
    EXPECT_EQ(statusErrE, reader.get_n_frames(0, 1, nullptr, &status));
    EXPECT_EQ(1, reader.get_error_info().get_code());
    EXPECT_EQ(0u, reader.get_error_info().get_message().find(
                      "'get_n_frames()' requires nonzero feature ptr argument."));
}

TEST(FrameBufferItfTest, SilenceFramesGiveTheirStatusOnly)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    // Stored silence (compression off) and a removed silence run.
    for (int lag : {-1, 0}) {
        FrameBuffer<float> buffer(BufferParams(lag));
        Write(buffer, {2, 4, 4, 2});
        FrameBufferItf<float> reader(&buffer);
        // -1 differs from the pushed values 0 to 3, so a write into out for a silent frame would
        // show.
        float out[2] = {-1.0f, -1.0f};
        DataStatus status[2] = {DataStatus(0), DataStatus(0)};
        EXPECT_EQ(2, reader.get_n_frames(1, 2, out, status)) << lag;
        EXPECT_EQ(-1.0f, out[0]) << lag;
        EXPECT_EQ(-1.0f, out[1]) << lag;
        for (DataStatus const& s : status) {
            EXPECT_TRUE(s.get_word() & dataSilenceE) << lag;
            EXPECT_FALSE(s.get_word() & dataOkE) << lag;
        }
        // get_n_frames() puts the cursor on the first frame asked for, here 1, not behind the two
        // frames it delivered.
        EXPECT_EQ(1, reader.get_frame_index()) << lag;
        // Two frames are asked for from 3 on, but frame 3 is the newest, so the count is 1.
        ASSERT_EQ(1, reader.get_n_frames(3, 2, out, status)) << lag;
        EXPECT_EQ(3.0f, out[0]) << lag;
    }
}

TEST(FrameBufferItfTest, ZeroCopyReadStopsWhereTheStatusChanges)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    FrameBuffer<float> buffer(BufferParams(-1));
    Write(buffer, {2, 2, 4, 2});
    FrameBufferItf<float> reader(&buffer);
    float* data = nullptr;
    DataStatus* words = nullptr;
    // A maximum of 0 sets no limit. Frames 0 and 1 share status 2 and frame 2 has 4, so one block
    // of two frames comes back.
    EXPECT_EQ(2, reader.get_n_frames_internal(0, data, 0, &words));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(1.0f, data[1]);
    EXPECT_EQ(2u, words->get_word());
    EXPECT_EQ(1, reader.get_n_frames_internal(0, data, 1, &words));
    // read_n_frames_internal() starts at the cursor and moves it by the count delivered, 0 + 2,
    // not by the 5 asked for.
    EXPECT_EQ(2, reader.read_n_frames_internal(data, 5, false, &words));
    EXPECT_EQ(2, reader.get_frame_index());
    EXPECT_EQ(1, reader.read_n_frames_internal(data, 5, false, &words));
    EXPECT_EQ(4u, words->get_word());
}

TEST(FrameBufferItfTest, RingReadStopsAtTheEndOfTheStorage)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    FrameBuffer<float> buffer(BufferParams(-1, true, 4));
    Write(buffer, {2, 2, 2, 2, 2});  // frames 2 to 4 are still held
    FrameBufferItf<float> reader(&buffer);
    float out[4] = {0, 0, 0, 0};
    // Frame 4 is held too, but it lies at the start of the four-slot storage (4 mod 4 = 0), so one
    // read delivers frames 2 and 3.
    ASSERT_EQ(2, reader.get_n_frames(2, 4, out, nullptr));
    EXPECT_EQ(2.0f, out[0]);
    EXPECT_EQ(3.0f, out[1]);
    // An overwritten frame is the buffer's overflow error.
    EXPECT_EQ(statusErrE, reader.get_n_frames(1, 1, out, nullptr));
    EXPECT_NE(std::string::npos, buffer.get_error_info().get_message().find("Buffer overflow"));
}

TEST(FrameBufferItfTest, ListedReadersGoBackToFrameZeroWithANewSegment)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    FrameBuffer<float> buffer(BufferParams(-1));
    // Made with new because add_reader() hands it to the buffer, which then owns it; the test must
    // not delete it.
    FrameBufferItf<float>* reader = new FrameBufferItf<float>(&buffer);
    buffer.add_reader(reader);
    Write(buffer, {2, 2});
    float out;
    ASSERT_EQ(statusOkE, reader->read_frame(&out, false, nullptr));
    ASSERT_EQ(statusOkE, reader->read_frame(&out, false, nullptr));
    buffer.open_segment(ParamSet());
    EXPECT_EQ(0, reader->get_frame_index());
    EXPECT_EQ(0, reader->get_avail_frame_count());
    Write(buffer, {2});
    ASSERT_EQ(statusOkE, reader->read_frame(&out, false, nullptr));
    EXPECT_EQ(0.0f, out);
}

TEST(FrameBufferItfTest, ShortFramesAreReadToo)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ParamSet ps;
    ps.insert("compression_lag", -1);
    FrameBuffer<short> buffer(ps);
    short* data = nullptr;
    DataStatus* status = nullptr;
    ASSERT_TRUE(buffer.fetch_frame(data, 2, status, false));
    // fetch_frame() has already counted the frame; its values and status are filled in place
    // through the pointers it returned.
    data[0] = 11;
    data[1] = 12;
    status->set_word(2);
    FrameBufferItf<short> reader(&buffer);
    short out[2] = {0, 0};
    ASSERT_EQ(statusOkE, reader.read_frame(out, false, nullptr));
    EXPECT_EQ(12, out[1]);
}

}  // namespace
