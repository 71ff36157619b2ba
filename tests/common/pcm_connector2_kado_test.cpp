// PcmConnector2: samples in, frames out, with the reading task waiting for
// audio instead of blocking.
#include "pcm_connector2_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "connector_log_capture.h"
#include "task_kado.h"
#include "test_util.h"

namespace {

using namespace Kado;

// Drives a PcmConnector2 from both ends: tests load packets of samples, then read whole frames
// back and compare values, status codes, counters and log messages. Loading and reading share one
// ring of frames, and a Task passed to the connector goes waiting when a read finds no complete
// frame and ready when a load completes one or ends the audio. Most samples are ramps, so a value
// in a frame tells where in the stream it came from. The fixture opens a segment before its tests
// run; the free-standing tests build their own connectors to vary format, frame length and ring
// size.
ParamSet ConnectorParams(std::string const& format, int frame_shift, int ring = 500)
{
    ParamSet ps;
    ps.insert("audio_format", format);
    ps.insert("frame_shift", frame_shift);
    // The ring is sized in frames, not samples: 500 with a frame_shift of 120 has room for 60000
    // samples.
    ps.insert("buffer.size", ring);
    return ps;
}

// Consecutive 16-bit samples first, first + 1, ...
std::vector<int16_t> Ramp(int first, int count)
{
    // Each value names its own place in the stream: with ramps from 0 and 120-sample frames, a
    // frame starting at 240 is frame 2. This holds only while first + count - 1 fits in 16 bits;
    // the longest ramp here ends at 11999.
    std::vector<int16_t> v(count);
    for (int i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>(first + i);
    return v;
}

// The member order matters. The log capture is built first so that it sees the connector being
// made, and the task comes before the connector that gets its address. Destruction runs the other
// way, so the connector goes while both still exist.
struct PcmFixture : ::testing::Test {
    // TEST_F builds the fixture without arguments, so its tests all run with these defaults; a
    // test needing another format, frame length or ring makes its own connector.
    explicit PcmFixture(std::string const& format = "short_linear", int frame_shift = 120,
                        int ring = 500)
        : log("DEBUG"), task("front_end"), pcm(ConnectorParams(format, frame_shift, ring), &task)
    {
        pcm.open_segment(ParamSet());
    }
    // The ramp dies when this returns, yet tests read the samples later, so the connector has to
    // take them over during the call. The result is the connector's own: the number of samples
    // taken, or an error status.
    int load(int first, int count, bool prompt = false)
    {
        std::vector<int16_t> const samples = Ramp(first, count);
        return pcm.load_data(samples.data(), count, prompt);
    }
    bool task_waits_on_connector()
    {
        // A waiting task alone would not show what it waits for, so the connector's semaphore must
        // list it too.
        auto const& w = pcm.get_semaphore()->get_waiters();
        return task.isWaiting() && std::find(w.begin(), w.end(), &task) != w.end();
    }

    kado_test::ConnectorLogCapture log;
    Task task;
    PcmConnector2 pcm;
    // The length matches the default frame_shift, since read_frame writes a whole frame through a
    // bare pointer; a longer frame would need a longer vector. The fill of -1 is a value no ramp
    // from 0 contains.
    std::vector<float> frame = std::vector<float>(120, -1.0f);
    DataStatus status;
};

TEST_F(PcmFixture, SamplesBecomeFramesAndTheReaderWaitsForTheRest)
{
    // 250 samples make two frames of 120 and leave 10 in the third, which is what get_fill reports
    // below.
    ASSERT_EQ(250, load(0, 250));
    EXPECT_TRUE(log.contains("PcmConnector2::load_data() 2 frames loaded, 2 total."));
    EXPECT_EQ(2, pcm.get_frames_loaded());
    EXPECT_EQ(10, pcm.get_fill());
    EXPECT_EQ(2, pcm.get_buffered_frame_count());

    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
        EXPECT_EQ(120.0f * f, frame[0]);
        EXPECT_EQ(120.0f * f + 119.0f, frame[119]);
        EXPECT_EQ(2u, status.get_word());
    }
    // The third frame is not complete: wait, blocking or not.
    EXPECT_EQ(statusWaitE, pcm.read_frame(frame.data(), true, &status));
    EXPECT_TRUE(task_waits_on_connector());
    // Zero means nothing to read yet. Once the audio has ended and nothing is left, the count is
    // -1 instead, so callers must not treat the two alike.
    EXPECT_EQ(0, pcm.get_buffered_frame_count());

    // Dropping the earlier messages makes the next check see only what the second load logs.
    log.forget();
    // The 10 samples left over and these 110 fill frame 2 exactly. Completing it is what wakes the
    // task, and the frame joins both packets: values 240 to 249 come from the first load, 250 to
    // 359 from the second.
    ASSERT_EQ(110, load(250, 110));
    EXPECT_TRUE(log.contains("PcmConnector2::load_data() 1 frames loaded, 3 total."));
    EXPECT_TRUE(task.isReady());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(240.0f, frame[0]);
    EXPECT_EQ(249.0f, frame[9]);
    EXPECT_EQ(250.0f, frame[10]);
    EXPECT_EQ(359.0f, frame[119]);
    EXPECT_EQ(3, pcm.get_frame_index());
}

TEST_F(PcmFixture, EmptyPacketEndsTheAudio)
{
    ASSERT_EQ(250, load(0, 250));
    ASSERT_EQ(statusOkE, pcm.read_frame(nullptr, false, nullptr));  // consumed, not copied
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    // This read puts the task to wait, so that the empty packet below has a waiter to wake.
    // Without that wake-up, a reader would sleep on after the last audio.
    EXPECT_EQ(statusWaitE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(0, pcm.load_data(nullptr, 0, false));
    EXPECT_TRUE(task.isReady());
    // The 10 samples of the partly filled frame are never delivered.
    EXPECT_EQ(statusEofE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(-1, pcm.get_buffered_frame_count());
    // A negative count takes nothing.
    EXPECT_EQ(-5, pcm.load_data(nullptr, -5, false));
}

TEST_F(PcmFixture, AudioAfterTheEndIsDeliveredThenTheEndAgain)
{
    // The end is announced before the audio here. The frame loaded afterwards is still delivered,
    // and the next read reports the end without a second empty packet, so loading does not
    // withdraw the announcement.
    EXPECT_EQ(0, pcm.load_data(nullptr, 0, false));
    ASSERT_EQ(120, load(0, 120));
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(statusEofE, pcm.read_frame(frame.data(), false, &status));
}

TEST_F(PcmFixture, PromptFramesCarryThePromptMark)
{
    ASSERT_EQ(120, load(0, 120, true));
    // The second frame is filled half by a prompt packet and half by an ordinary one. A frame has
    // a single status word, so the packet that completes it decides: 2 here, against 10 for the
    // frame that is prompt throughout.
    ASSERT_EQ(60, load(120, 60, true));
    ASSERT_EQ(60, load(180, 60, false));
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(10u, status.get_word());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(2u, status.get_word());  // the later packet's word
}

TEST_F(PcmFixture, SegmentStartMakesAnOldFrameFrameZero)
{
    // 12000 samples are 100 frames, all within the ring of 500. Moving the start to frame 40
    // leaves 60 frames counted from the new origin, and old frame 40 begins at sample 4800.
    ASSERT_EQ(12000, load(0, 12000));
    ParamSet start;
    start.insert("segment_start", 40);
    ASSERT_TRUE(pcm.open_segment(start));
    EXPECT_EQ(60, pcm.get_frames_loaded());
    EXPECT_EQ(40, pcm.get_segment_origin());
    EXPECT_EQ(40, pcm.get_properties()->find_int("segment_start", -1));
    EXPECT_EQ(0, pcm.get_frame_index());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(40.0f * 120.0f, frame[0]);

    // A second move adds to the origin.
    start.insert("segment_start", 10);
    // The start counts from the current segment's frame 0, not from the reader's position. One
    // frame has been read since the last move, yet the new origin is 40 + 10 = 50, not 51.
    ASSERT_TRUE(pcm.open_segment(start));
    EXPECT_EQ(50, pcm.get_segment_origin());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(50.0f * 120.0f, frame[0]);

    // A start beyond the newest frame is refused; the segment stays.
    start.insert("segment_start", 500);
    EXPECT_FALSE(pcm.open_segment(start));
    EXPECT_EQ(0u, pcm.get_error_info().get_message().find("PcmConnector2::open_segment()"));
    EXPECT_EQ(50, pcm.get_segment_origin());
}

TEST_F(PcmFixture, SegmentStartAfterTheEndStartsAfresh)
{
    ASSERT_EQ(12000, load(0, 12000));
    // The end of the audio changes what segment_start means: the same start of 40 that moves the
    // origin in an open stream is now dropped, and the segment begins empty at origin 0.
    pcm.load_data(nullptr, 0, false);
    ParamSet start;
    start.insert("segment_start", 40);
    ASSERT_TRUE(pcm.open_segment(start));
    EXPECT_TRUE(log.contains("PcmConnector: 60 samples of audio discarded"));
    EXPECT_TRUE(log.contains("Reference time of the segment start: 0"));
    EXPECT_EQ(0, pcm.get_segment_origin());
    EXPECT_EQ(0, pcm.get_frames_loaded());
    // Opening the segment must clear the end mark, or the reader would get the end status instead
    // of waiting for the new audio.
    EXPECT_FALSE(pcm.is_end_of_data());
    EXPECT_EQ(0, pcm.get_properties()->find_int("segment_start", -1));
    EXPECT_EQ(0, pcm.get_buffered_frame_count());
    // Starting the ramp at 7 tells new audio from old, whose first sample was 0.
    ASSERT_EQ(120, load(7, 120));
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(7.0f, frame[0]);
}

TEST_F(PcmFixture, SegmentStartPastAPartlyFilledFrameReadsAsNoFrame)
{
    ASSERT_EQ(250, load(0, 250));  // frames 0 and 1, and 10 samples of frame 2
    ParamSet start;
    start.insert("segment_start", 3);
    ASSERT_TRUE(pcm.open_segment(start));
    // Two complete frames less a start of 3 gives -1. The buffered count below is still 0, because
    // -1 there would mean that the audio has ended.
    EXPECT_EQ(-1, pcm.get_frames_loaded());
    EXPECT_EQ(0, pcm.get_buffered_frame_count());
    EXPECT_EQ(statusWaitE, pcm.read_frame(frame.data(), false, &status));
    // The old frame 2 completes but lies before the new start.
    ASSERT_EQ(110, load(250, 110));
    EXPECT_EQ(statusWaitE, pcm.read_frame(frame.data(), false, &status));
    // Old frame 3, samples 360 to 479, is the new frame 0 and the first one the reader may see.
    ASSERT_EQ(120, load(360, 120));
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(360.0f, frame[0]);
    EXPECT_EQ(479.0f, frame[119]);
}

TEST_F(PcmFixture, BufferedCountAfterReadsCountsWhatIsLeft)
{
    EXPECT_EQ(0, pcm.get_buffered_frame_count());
    ASSERT_EQ(360, load(0, 360));
    EXPECT_EQ(3, pcm.get_buffered_frame_count());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    // Three frames loaded less a read index of 2 leaves one to read.
    EXPECT_EQ(2, pcm.get_frame_index());
    EXPECT_EQ(1, pcm.get_buffered_frame_count());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(0, pcm.get_buffered_frame_count());
    pcm.load_data(nullptr, 0, false);
    EXPECT_EQ(-1, pcm.get_buffered_frame_count());
    // Repositioning reads again from there.
    ASSERT_TRUE(pcm.set_frame_index(1));
    // The end of the audio shows in the count only when nothing is left: back at frame 1, the
    // count is 3 - 1 = 2 again.
    EXPECT_EQ(2, pcm.get_buffered_frame_count());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(120.0f, frame[0]);
}

TEST_F(PcmFixture, SecondOutputIsHandedOutOnce)
{
    FrontEndItf<float>* second = pcm.get_itf();
    ASSERT_NE(nullptr, second);
    // There is one second output per connector, so the caller has to keep the first pointer;
    // asking again gives null and a log message.
    EXPECT_EQ(nullptr, pcm.get_itf());
    EXPECT_TRUE(log.contains("can get itf on bufferPM only once."));
    // The fixture's segment was opened before the second output existed, so another is opened
    // before that output is used.
    pcm.open_segment(ParamSet());
    EXPECT_EQ(120, second->get_dim());
}

TEST_F(PcmFixture, SecondOutputReadsCompleteFramesOnly)
{
    FrontEndItf<float>* second = pcm.get_itf();
    pcm.open_segment(ParamSet());
    ASSERT_EQ(250, load(0, 250));
    std::vector<float> other(120, -1.0f);
    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(statusOkE, second->read_frame(other.data(), false, &status));
        EXPECT_EQ(120.0f * f + 119.0f, other[119]);
    }
    // The third frame holds 10 samples: not delivered.
    other.assign(120, -1.0f);
    // A wait must leave the caller's buffer alone, hence the refill with -1 above: a partly copied
    // frame would show as 0 in the first element.
    EXPECT_EQ(statusWaitE, second->read_frame(other.data(), false, &status));
    EXPECT_EQ(-1.0f, other[0]);
    // Waiting on the second output leaves the main reader where it was.
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(0.0f, frame[0]);
    // Each output keeps its own read position: the second has used up both frames and waits while
    // the main reader has read only one.
    EXPECT_EQ(statusWaitE, second->read_frame(other.data(), false, &status));
    EXPECT_EQ(1, pcm.get_frame_index());
    ASSERT_EQ(statusOkE, pcm.read_frame(frame.data(), false, &status));
    EXPECT_EQ(120.0f, frame[0]);

    ASSERT_EQ(110, load(250, 110));
    ASSERT_EQ(statusOkE, second->read_frame(other.data(), false, &status));
    EXPECT_EQ(240.0f, other[0]);
    EXPECT_EQ(359.0f, other[119]);
    pcm.load_data(nullptr, 0, false);
    EXPECT_EQ(statusEofE, second->read_frame(other.data(), false, &status));
}

TEST_F(PcmFixture, ReadingSeveralFramesAtOnceIsRefused)
{
    // Three complete frames are loaded, so the refusal below cannot come from a lack of audio.
    ASSERT_EQ(360, load(0, 360));
    std::vector<float> out(360);
    EXPECT_EQ(statusErrE, pcm.read_n_frames(3, out.data(), false, nullptr));
    EXPECT_EQ(0u, pcm.get_error_info().get_message().find("Not implemented"));
    EXPECT_FALSE(pcm.has_internal_buffer());
    EXPECT_EQ(120, pcm.get_dim());
}

TEST(PcmConnectorTest, FormatsTakeTheirOwnSampleSizes)
{
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    // Values reach the reader unscaled: 30000 stays 30000 and is not brought into the range -1 to
    // 1. The same holds for 16-bit samples, so both formats share one scale.
    float const f[3] = {0.5f, -1.25f, 30000.0f};
    int16_t const s[3] = {-3, 0, 32767};
    uint8_t const mu[3] = {0x00, 0x7F, 0x80};
    uint8_t const a[3] = {0x55, 0xD5, 0x2A};
    struct Case {
        char const* format;
        // The data is untyped and the count passed with it is in samples, not bytes: 3 means 12
        // bytes of float but 3 bytes of mulaw.
        void const* data;
        float expected[3];
    } const cases[] = {
        {"float", f, {0.5f, -1.25f, 30000.0f}},
        {"short_linear", s, {-3.0f, 0.0f, 32767.0f}},
        {"mulaw", mu, {-32124.0f, 0.0f, 32124.0f}},
        {"alaw", a, {-8.0f, 8.0f, -32256.0f}},
    };
    for (Case const& c : cases) {
        PcmConnector2 pcm(ConnectorParams(c.format, 3), &task);
        pcm.open_segment(ParamSet());
        ASSERT_EQ(3, pcm.load_data(c.data, 3, false)) << c.format;
        float out[3] = {0, 0, 0};
        ASSERT_EQ(statusOkE, pcm.read_frame(out, false, nullptr)) << c.format;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c.expected[i], out[i]) << c.format << " " << i;
    }
}

TEST(PcmConnectorTest, G711CodeBytesOfNote)
{
    // The codes come in pairs that differ only in the top bit, and each pair decodes to opposite
    // values, such as -5504 and 5504 for alaw 0x00 and 0x80. A sign mistake in either table would
    // show here.
    struct Case {
        uint8_t code;
        int mulaw;
        int alaw;
    } const cases[] = {
        {0x00, -32124, -5504}, {0x7F, 0, -848}, {0x80, 32124, 5504},   {0xFF, 0, 848},
        {0x55, -716, -8},      {0xD5, 716, 8},  {0x2A, -5372, -32256}, {0xAA, 5372, 32256},
    };
    for (Case const& c : cases) {
        // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(c.mulaw, PcmConnector2::MulawToLinearG(c.code)) << int(c.code);
        EXPECT_EQ(c.alaw, PcmConnector2::AlawToLinearG(c.code)) << int(c.code);
    }
}

TEST(PcmConnectorTest, G711TablesMatchAnIndependentDecoder)
{
    std::string text;
    int const status = kado_test::run_python("tools/g711_decode.py", {}, text);
    ASSERT_NE(-1, status);
    ASSERT_EQ(0, status);
    // The script's output is read in a fixed order, 256 mulaw values and then 256 alaw values. Too
    // short an output fails the extraction and stops the test.
    std::istringstream in(text);
    std::vector<int> mulaw(256), alaw(256);
    for (int& v : mulaw)
        ASSERT_TRUE(in >> v);
    for (int& v : alaw)
        ASSERT_TRUE(in >> v);

    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int code = 0; code < 256; ++code) {
        EXPECT_EQ(mulaw[code], PcmConnector2::MulawToLinearG(static_cast<uint8_t>(code))) << code;
        EXPECT_EQ(alaw[code], PcmConnector2::AlawToLinearG(static_cast<uint8_t>(code))) << code;
    }

    // And through the connector, all 256 bytes at once.
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    for (char const* format : {"mulaw", "alaw"}) {
        // A frame of 256 samples lets each possible byte pass through in a single read.
        PcmConnector2 pcm(ConnectorParams(format, 256), &task);
        pcm.open_segment(ParamSet());
        std::vector<uint8_t> codes(256);
        for (int i = 0; i < 256; ++i)
            codes[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(256, pcm.load_data(codes.data(), 256, false));
        std::vector<float> out(256);
        ASSERT_EQ(statusOkE, pcm.read_frame(out.data(), false, nullptr));
        std::vector<int> const& expected = format[0] == 'm' ? mulaw : alaw;
        for (int i = 0; i < 256; ++i)
            EXPECT_EQ(static_cast<float>(expected[i]), out[i]) << format << i;
    }
}

// The sample width comes from the format: one of no known width is refused
// when the connector is made, before any audio could be read at a wrong
// width; so is a ring above its limit of samples.
TEST(PcmConnectorTest, UnknownFormatAndOversizedRingAreRefusedAtConstruction)
{
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    // Names are matched with their case, so "Mulaw" is as unknown as "pcm16".
    for (char const* format : {"Mulaw", "pcm16", ""}) {
        try {
            PcmConnector2 pcm(ConnectorParams(format, 120), &task);
            ADD_FAILURE() << "made a connector of format " << format;
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(
                std::string(e.what()).find(std::string("unknown audio_format \"") + format + "\""),
                std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(Kado::SampleWidthG("mulaw"), 1);
    EXPECT_EQ(Kado::SampleWidthG("alaw"), 1);
    EXPECT_EQ(Kado::SampleWidthG("short_linear"), 2);
    EXPECT_EQ(Kado::SampleWidthG("float"), 4);
    // A width of 0 stands for an unknown format.
    EXPECT_EQ(Kado::SampleWidthG("Mulaw"), 0);
    // 26843546 frames of 80 samples overflow an int; the limit is refused
    // one frame above it and taken at it.
    struct Case {
        // With frames of 80 samples, 209715 makes 16777200 samples and is taken, while 209716
        // makes 16777280 and is refused. 26843546 would make 2147483680, just above the largest
        // int, so a product computed in int could wrap and slip under the limit.
        int size;
        bool made;
    } const cases[] = {{26843546, false}, {209716, false}, {209715, true}, {0x7fffffff, false}};
    for (Case const& c : cases) {
        ParamSet const ps = ConnectorParams("short_linear", 80, c.size);
        bool made = false;
        try {
            PcmConnector2 pcm(ps, &task);
            made = true;
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find("buffer.size"), std::string::npos) << e.what();
        }
        EXPECT_EQ(made, c.made) << c.size;
    }
}

TEST(PcmConnectorTest, MissingAudioFormatMakesNoConnector)
{
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    ParamSet ps;
    ps.insert("frame_shift", 120);
    // The constructor throws the same type as for an unknown format, so a caller needs only one
    // handler for both.
    EXPECT_THROW({ PcmConnector2 pcm(ps, &task); }, std::invalid_argument);
}

TEST(PcmConnectorTest, AudioBeforeTheFirstSegmentIsKept)
{
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    // No segment is opened in this test: loading and reading must work on a connector fresh from
    // its constructor.
    PcmConnector2 pcm(ConnectorParams("short_linear", 2), &task);
    std::vector<int16_t> const samples = Ramp(5, 4);
    ASSERT_EQ(4, pcm.load_data(samples.data(), 4, false));
    float out[2];
    ASSERT_EQ(statusOkE, pcm.read_frame(out, false, nullptr));
    EXPECT_EQ(5.0f, out[0]);
}

// However the audio is cut into packets, the reader gets the same frames,
// each once, and the end of the audio, announced twice, ends the reading
// after the last complete frame.  The one-byte format takes odd byte counts.
TEST(PcmConnectorTest, PacketsOfAnySizeGiveTheSameFrames)
{
    kado_test::ConnectorLogCapture log("ERROR");
    int const shift = 4;
    int const total = 7 * shift + 3;  // seven frames and three samples more
    for (char const* format : {"short_linear", "mulaw"}) {
        bool const mulaw = format[0] == 'm';
        // Starting at -10 puts negative samples into the 16-bit run as well.
        std::vector<int16_t> const shorts = Ramp(-10, total);
        std::vector<uint8_t> bytes(total);
        std::vector<float> expected(total);
        for (int i = 0; i < total; ++i) {
            // The factor 37 is odd, so the 31 bytes all differ even after wrapping at 256 (i = 7
            // gives 264, stored as 8). A lost or repeated sample therefore cannot go unnoticed.
            bytes[i] = static_cast<uint8_t>(37 * i + 5);
            expected[i] = mulaw ? PcmConnector2::MulawToLinearG(bytes[i]) : shorts[i];
        }
        // The sizes cover packets below a frame, exactly a frame, across frame borders and the
        // whole audio at once. Packets of 9, for instance, arrive as 9, 9, 9 and 4.
        for (int packet : {1, 2, 3, shift, shift + 1, 2 * shift + 1, total}) {
            SCOPED_TRACE(std::string(format) + ", packets of " + std::to_string(packet));
            Task task("front_end");
            PcmConnector2 pcm(ConnectorParams(format, shift, 64), &task);
            pcm.open_segment(ParamSet());
            std::vector<float> got;
            float frame[shift];
            for (int first = 0; first < total; first += packet) {
                int const n = std::min(packet, total - first);
                void const* data = mulaw ? static_cast<void const*>(&bytes[first])
                                         : static_cast<void const*>(&shorts[first]);
                ASSERT_EQ(n, pcm.load_data(data, n, false));
                StatusCode rc;
                // Reading until nothing is left after each packet mixes loads and reads. With
                // packets of 1, three of four loads complete no frame; with a packet of 31, one
                // load gives seven.
                while ((rc = pcm.read_frame(frame, false, nullptr)) == statusOkE)
                    got.insert(got.end(), frame, frame + shift);
                ASSERT_EQ(statusWaitE, rc);
            }
            EXPECT_EQ(7, pcm.get_frames_loaded());
            EXPECT_EQ(3, pcm.get_fill());
            EXPECT_EQ(std::vector<float>(expected.begin(), expected.begin() + 7 * shift), got);
            EXPECT_EQ(0, pcm.load_data(nullptr, 0, false));
            EXPECT_EQ(0, pcm.load_data(nullptr, 0, false));
            EXPECT_EQ(statusEofE, pcm.read_frame(frame, false, nullptr));
            EXPECT_EQ(statusEofE, pcm.read_frame(frame, false, nullptr));
            EXPECT_EQ(-1, pcm.get_buffered_frame_count());
        }
    }
}

// An end of the audio before any audio ends the reading at once; the next
// segment waits for audio again.
TEST(PcmConnectorTest, EndBeforeAnyAudioThenANewSegment)
{
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    PcmConnector2 pcm(ConnectorParams("short_linear", 2), &task);
    float out[2];
    EXPECT_EQ(0, pcm.load_data(nullptr, 0, false));
    EXPECT_EQ(statusEofE, pcm.read_frame(out, false, nullptr));
    EXPECT_EQ(-1, pcm.get_buffered_frame_count());
    // A read that reports the end must not put the task to wait, as no audio may ever come to wake
    // it.
    EXPECT_TRUE(task.isReady());
    ASSERT_TRUE(pcm.open_segment(ParamSet()));
    EXPECT_EQ(0, pcm.get_buffered_frame_count());
    EXPECT_EQ(statusWaitE, pcm.read_frame(out, false, nullptr));
    EXPECT_TRUE(task.isWaiting());
    std::vector<int16_t> const samples = Ramp(3, 2);
    // Two samples are exactly one frame here, enough to wake the task.
    ASSERT_EQ(2, pcm.load_data(samples.data(), 2, false));
    EXPECT_TRUE(task.isReady());
    ASSERT_EQ(statusOkE, pcm.read_frame(out, false, nullptr));
    EXPECT_EQ(3.0f, out[0]);
}

TEST(PcmConnectorTest, FrameShiftWithoutSamplesIsRefused)
{
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    // A frame_shift of 0 passes the constructor, unlike an unknown format; the error appears only
    // when audio is loaded.
    PcmConnector2 pcm(ConnectorParams("short_linear", 0), &task);
    pcm.open_segment(ParamSet());
    std::vector<int16_t> const samples = Ramp(0, 4);
    EXPECT_EQ(statusErrE, pcm.load_data(samples.data(), 4, false));
}

TEST(PcmConnectorTest, ReaderLappedByTheRingGetsTheBuffersError)
{
    kado_test::ConnectorLogCapture log("ERROR");
    Task task("front_end");
    // The ring holds 4 frames of 2 samples and is given 10 frames in one load, so frame 0, where
    // the reader still stands, is overwritten.
    PcmConnector2 pcm(ConnectorParams("short_linear", 2, 4), &task);
    pcm.open_segment(ParamSet());
    std::vector<int16_t> const samples = Ramp(0, 20);
    // The samples are taken, but the reader's frame is gone.
    EXPECT_EQ(statusErrE, pcm.load_data(samples.data(), 20, false));
    EXPECT_EQ(0u, pcm.get_error_info().get_message().find("PcmConnector2::load_data()"));
    // An error from load_data does not mean that the audio was dropped: all 10 frames count as
    // loaded, so loading the packet again would add it twice.
    EXPECT_EQ(10, pcm.get_frames_loaded());
    float out[2];
    EXPECT_EQ(statusErrE, pcm.read_frame(out, false, nullptr));
    std::string const& message = pcm.get_error_info().get_message();
    EXPECT_EQ(0u, message.find("PcmConnector2::read_frame()"));
    EXPECT_NE(std::string::npos, message.find("Buffer overflow"));
    // Moved to a frame still held, it reads on.
    ASSERT_TRUE(pcm.set_frame_index(8));
    ASSERT_EQ(statusOkE, pcm.read_frame(out, false, nullptr));
    // Frame 8 begins at sample 8 * 2 = 16.
    EXPECT_EQ(16.0f, out[0]);
}

// A segment start at each edge of what was written: on the frame being
// filled (it becomes frame 0 once complete), right behind the last complete
// frame or behind the frame being filled (a segment of no frames until new
// audio), and one frame further (refused, the segment stays).  Both outputs
// follow the start.
TEST(PcmConnectorTest, SegmentStartsAtTheEdgesOfTheWrittenAudio)
{
    kado_test::ConnectorLogCapture log("ERROR");
    // The 16 samples make four frames of 4, and each case loads a part before the move and the
    // rest after it.
    std::vector<int16_t> const samples = Ramp(0, 16);
    float out[4];
    struct Case {
        char const* what;
        int loaded;   // samples before the new start
        int start;    // segment_start
        float first;  // the new frame 0 once the rest has arrived
    } const cases[] = {
        {"on the frame being filled", 10, 2, 8.0f},
        {"behind the last complete frame", 8, 2, 8.0f},
        {"behind the frame being filled", 10, 3, 12.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Task task("front_end");
        PcmConnector2 pcm(ConnectorParams("short_linear", 4, 8), &task);
        FrontEndItf<float>* second = pcm.get_itf();
        ASSERT_NE(nullptr, second);
        pcm.open_segment(ParamSet());
        ASSERT_EQ(c.loaded, pcm.load_data(samples.data(), c.loaded, false));
        ParamSet start;
        start.insert("segment_start", c.start);
        ASSERT_TRUE(pcm.open_segment(start)) << pcm.get_error_info().get_message();
        EXPECT_EQ(c.start, pcm.get_segment_origin());
        // Even with two samples already in the new frame 0, as in the first case, nothing counts
        // as buffered until that frame is complete.
        EXPECT_EQ(0, pcm.get_buffered_frame_count());
        EXPECT_EQ(statusWaitE, pcm.read_frame(out, false, nullptr));
        EXPECT_EQ(statusWaitE, second->read_frame(out, false, nullptr));

        int const rest = 16 - c.loaded;
        ASSERT_EQ(rest, pcm.load_data(samples.data() + c.loaded, rest, false));
        // The cast gives both list elements the same pointer type, which the braced list needs.
        // The main output is read to its end before the second starts, so the second must find its
        // frames untouched by those reads.
        for (FrontEndItf<float>* reader : {static_cast<FrontEndItf<float>*>(&pcm), second}) {
            // A start at sample 8 leaves two frames to read, 8 and 12; a start at 12 leaves one.
            for (float first = c.first; first < 16.0f; first += 4.0f) {
                ASSERT_EQ(statusOkE, reader->read_frame(out, false, nullptr)) << first;
                EXPECT_EQ(first, out[0]);
                EXPECT_EQ(first + 3.0f, out[3]);
            }
            EXPECT_EQ(statusWaitE, reader->read_frame(out, false, nullptr));
        }

        // One frame past the newest one is refused; the segment stays.
        int const written = 4 - c.start;
        start.insert("segment_start", written + 1);
        EXPECT_FALSE(pcm.open_segment(start));
        EXPECT_EQ(c.start, pcm.get_segment_origin());
        EXPECT_EQ(written, pcm.get_frames_loaded());
    }
}

}  // namespace
