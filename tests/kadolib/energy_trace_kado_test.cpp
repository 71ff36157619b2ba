// The energy trace module: frames pass through unchanged while the tracker
// runs on the valid ones; rewinds, waits, errors and segments.
#include "energy_trace_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "filters.h"
#include "master_logger_test.h"
#include "scripted_frame_source.h"
#include "sildet3_mm.h"
#include "test_util.h"

namespace {

using namespace Kado;
using kado_test::ScriptedFrame;

struct EnergyTraceTest : kado_test::MasterLoggerTest {};

// Frames of 80 samples, a tone in [loud_from, loud_to); every fifth frame
// before loud_from carries status `other` instead of ok.
std::vector<ScriptedFrame> Frames(int count, int loud_from, int loud_to, uint32_t other)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss(0.0, 50.0);
    std::vector<ScriptedFrame> frames;
    for (int f = 0; f < count; ++f) {
        uint32_t const status = f < loud_from && f % 5 == 4 ? other : 2u;
        ScriptedFrame frame{std::vector<float>(80), status};
        for (int k = 0; k < 80; ++k) {
            double v = gauss(rng);
            if (f >= loud_from && f < loud_to)
                v += 6000.0 * std::sin(2.0 * M_PI * 500.0 * (f * 80 + k) / 8000);
            frame.values[k] = static_cast<float>(v);
        }
        frames.push_back(frame);
    }
    return frames;
}

struct Fixture {
    explicit Fixture(std::vector<ScriptedFrame> frames, ParamSet const& params = ParamSet())
        : source(80, std::move(frames), statusEofE), module(params, nullptr, &source)
    {}
    bool open(ParamSet const& params = ParamSet())
    {
        source.open_segment(ParamSet());
        return module.open_segment(params);
    }
    kado_test::ScriptedFrameSource source;
    EnergyTrace module;
};

TEST_F(EnergyTraceTest, FramesPassThroughAndValidOnesAreTracked)
{
    std::vector<ScriptedFrame> const frames = Frames(120, 60, 90, 1u | 8u | 32u);
    Fixture f(frames);
    FuserAssistFe<float>* tracks = f.module.get_energy_tracks();
    ASSERT_TRUE(f.open());
    tracks->open_segment(ParamSet());
    EXPECT_EQ(80, f.module.get_dim());
    EXPECT_EQ(9, tracks->get_dim());

    for (int i = 0; i < 120; ++i) {
        std::vector<float> out(80, -7.0f);
        DataStatus word;
        ASSERT_EQ(statusOkE, f.module.read_frame(out.data(), true, &word)) << i;
        EXPECT_EQ(frames[i].status, word.get_word());
        EXPECT_EQ(frames[i].values, out) << i;
    }
    EXPECT_EQ(statusEofE, f.module.read_frame(nullptr, true, nullptr));

    // The reference: the tracker in its normal point over the valid frames.
    Filters filter(8000);
    SilDet3 tracker;
    tracker.Max_Initial_Floor = 55.0;
    tracker.InitTracking(0);
    tracker.InitTracking(2);
    tracker.PromptPlaying(0);
    int signal = 0;
    for (int i = 0; i < 120; ++i) {
        std::vector<float> record(9, -7.0f);
        DataStatus word;
        ASSERT_EQ(statusOkE, tracks->read_frame(record.data(), true, &word)) << i;
        EXPECT_EQ(frames[i].status, word.get_word());
        std::vector<float> expected(9, 0.0f);
        if (frames[i].status & 2u) {
            float const* p = frames[i].values.data();
            int no_signal = 1;
            tracker.TrackEnergy(filter.BandPassFilterM(p, 80, 0), no_signal, 0.0f, expected.data());
            signal += no_signal == 0;
        }
        EXPECT_EQ(expected, record) << i;
    }
    EXPECT_GT(signal, 0);
    EXPECT_EQ(statusEofE, tracks->read_frame(nullptr, true, nullptr));
}

TEST_F(EnergyTraceTest, RewindDeliversBufferedFramesWithoutReading)
{
    std::vector<ScriptedFrame> const frames = Frames(20, 0, 0, 2u);
    Fixture f(frames);
    ASSERT_TRUE(f.open());
    std::vector<float> out(80);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(statusOkE, f.module.read_frame(out.data(), true, nullptr));
    int const reads = f.source.reads();
    EXPECT_EQ(10, f.module.get_buffered_frame_count());
    EXPECT_FALSE(f.module.set_frame_index(11));
    EXPECT_TRUE(f.module.set_frame_index(3));
    for (int i = 3; i < 10; ++i) {
        ASSERT_EQ(statusOkE, f.module.read_frame(out.data(), true, nullptr));
        EXPECT_EQ(frames[i].values, out);
    }
    EXPECT_EQ(reads, f.source.reads());
    ASSERT_EQ(statusOkE, f.module.read_frame(out.data(), true, nullptr));
    EXPECT_EQ(frames[10].values, out);
    EXPECT_EQ(reads + 1, f.source.reads());
}

TEST_F(EnergyTraceTest, AWaitLeavesBothBuffersAsTheyWere)
{
    Fixture f(Frames(3, 0, 0, 2u));
    FuserAssistFe<float>* tracks = f.module.get_energy_tracks();
    f.source.set_after(statusWaitE);
    ASSERT_TRUE(f.open());
    tracks->open_segment(ParamSet());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(statusOkE, f.module.read_frame(nullptr, false, nullptr));
    EXPECT_EQ(statusWaitE, f.module.read_frame(nullptr, false, nullptr));
    EXPECT_EQ(3, f.module.get_buffered_frame_count());
    EXPECT_EQ(3, f.module.get_frame_index());
    // The tracks stream has exactly the three records.
    std::vector<float> record(9);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(statusOkE, tracks->read_frame(record.data(), false, nullptr));
    EXPECT_EQ(statusWaitE, tracks->read_frame(record.data(), false, nullptr));
    // The next frame is read when it comes.
    f.source.add_frame(Frames(4, 0, 0, 2u)[3]);
    EXPECT_EQ(statusOkE, f.module.read_frame(nullptr, false, nullptr));
    EXPECT_EQ(4, f.module.get_buffered_frame_count());
}

TEST_F(EnergyTraceTest, InputErrorsCarryTheContextAndTheEndIsFinal)
{
    Fixture f(Frames(2, 0, 0, 2u));
    f.source.set_after(statusErrE);
    ASSERT_TRUE(f.open());
    EXPECT_EQ(statusOkE, f.module.read_frame(nullptr, true, nullptr));
    EXPECT_EQ(statusOkE, f.module.read_frame(nullptr, true, nullptr));
    EXPECT_EQ(statusErrE, f.module.read_frame(nullptr, true, nullptr));
    std::string const message = f.module.get_error_info().get_message();
    EXPECT_TRUE(kado_test::contains(message, "StatusCode::read_frame()")) << message;
    EXPECT_TRUE(kado_test::contains(message, "scripted source failure")) << message;
    EXPECT_EQ(2, f.module.get_buffered_frame_count());

    // After the end, -1 again without reading the input.
    f.source.set_after(statusEofE);
    EXPECT_EQ(statusEofE, f.module.read_frame(nullptr, true, nullptr));
    int const reads = f.source.reads();
    f.source.add_frame(Frames(1, 0, 0, 2u)[0]);
    EXPECT_EQ(statusEofE, f.module.read_frame(nullptr, true, nullptr));
    EXPECT_EQ(reads, f.source.reads());
    EXPECT_EQ(2, f.module.get_buffered_frame_count());
}

// An input that breaks its reading contract fails the read and is not read
// further, the reason in the error record, the frames read so far kept: a
// dimension that grew after the segment opened (an unchecked read would
// write past the buffer's frame), a wait on a blocking read, a status code
// of no meaning.  A wait on a non-blocking read waits.
TEST_F(EnergyTraceTest, AnInputBreakingItsContractFailsTheRead)
{
    struct Case {
        char const* name;
        int dim;     // the input's dimension once a frame was read
        int answer;  // its answer to the next read
        bool blocking;
        StatusCode rc;
        char const* reason;  // null: no error
    };
    Case const cases[] = {
        {"the dimension grew", 160, statusOkE, true, statusErrE,
         "EnergyTrace: input dimension changed from 80 to 160."},
        {"a wait on a blocking read", 80, statusWaitE, true, statusErrE,
         "Received wait status on read_frame() when blocking is requested."},
        {"a wait on a non-blocking read", 80, statusWaitE, false, statusWaitE, nullptr},
        {"a status code of no meaning", 80, 5, true, statusErrE,
         "Status code (5) from read_frame() is not supported."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(Frames(3, 0, 0, 2u));
        ASSERT_TRUE(f.open());
        ASSERT_EQ(statusOkE, f.module.read_frame(nullptr, true, nullptr));
        f.source.set_dim(c.dim);
        f.source.script_answers({c.answer});
        int const reads = f.source.reads();
        EXPECT_EQ(c.rc, f.module.read_frame(nullptr, c.blocking, nullptr));
        ErrorInfo const& error = f.module.get_error_info();
        if (c.reason)
            EXPECT_TRUE(kado_test::contains(error.get_message(), c.reason)) << error.get_message();
        else
            EXPECT_FALSE(error.is_error()) << error.get_message();
        EXPECT_EQ(reads + (c.dim == 80 ? 1 : 0), f.source.reads());
        EXPECT_EQ(1, f.module.get_buffered_frame_count());
        EXPECT_EQ(1, f.module.get_frame_index());
    }
}

TEST_F(EnergyTraceTest, SegmentsStartInTheNormalOperatingPoint)
{
    ParamSet params;
    params.insert("Sildet3_play_trigger_level", "44");
    params.insert("Sildet3_trigger_level", "2");
    Fixture f(Frames(100, 40, 70, 2u | 8u), params);
    ASSERT_TRUE(f.open());
    EXPECT_EQ(2.0, f.module.get_tracker().trigger);
    while (f.module.read_frame(nullptr, true, nullptr) == statusOkE) {}
    EXPECT_EQ(2.0, f.module.get_tracker().trigger);  // the prompt bit is not looked at
    int const speech = f.module.get_tracker().snq_speech_frames;
    ASSERT_GT(speech, 0);

    // Continued without saved entries, then afresh with "new-call".
    ASSERT_TRUE(f.open());
    EXPECT_EQ(speech, f.module.get_tracker().snq_speech_frames);
    EXPECT_EQ(f.module.get_tracker().mid_track, f.module.get_tracker().level_track);
    ParamSet fresh;
    fresh.insert("new-call", "true");
    ASSERT_TRUE(f.open(fresh));
    EXPECT_EQ(0, f.module.get_tracker().snq_speech_frames);
    ParamSet state;
    EXPECT_TRUE(f.module.get_state(state));
    EXPECT_EQ(16u, state.size());
}

}  // namespace
