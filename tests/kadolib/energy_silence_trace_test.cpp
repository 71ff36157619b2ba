// The energy silence trace module: the side-output streams (with the
// processing played by small subclasses that fill the buffers one audio frame
// and one track frame per frame), the lead and hang-over over scripted
// judgements, the module on audio, and its engine call-backs.
#include "energy_silence_trace.h"
#include "energy_trace_kado.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "callback_kado.h"
#include "connector_log_capture.h"
#include "filters.h"
#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "scripted_callbacks.h"
#include "scripted_frame_source.h"
#include "sildet3_mm.h"
#include "test_util.h"

namespace {

using namespace Kado;

// Processing of frame i: audio frame {i, i} into the speech buffer, track
// frame {10 i, ..} into the tracks buffer.  It can process `ready` frames.
template <class Module>
class ProcessingDouble : public Module {
public:
    // The input is null because read_frame() below makes the frames itself. Params() has to be
    // static, since it is called for the base's argument before this object exists.
    ProcessingDouble() : Module(Params(), nullptr, nullptr) {}
    static ParamSet Params()
    {
        ParamSet ps;
        ps.insert("speech_buffer.compression_lag", -1);
        ps.insert("tracks_buffer.compression_lag", -1);
        return ps;
    }
    int get_dim() const override { return 2; }
    // The module's position is the read position of the speech buffer, so set_frame_index() on the
    // module moves that buffer's own reader.
    int get_frame_index() const override { return this->speech_buffer.get_frame_index(); }
    bool set_frame_index(int frame) override { return this->speech_buffer.set_frame_index(frame); }
    // Processes at most one frame per call, and only when the reader has gone past the last frame
    // written; a frame that is already buffered is returned without touching the processed count.
    // Once all ready frames are used up it answers statusWaitE and leaves both buffers as they
    // are.
    StatusCode read_frame(float* out, bool, DataStatus* status) override
    {
        int const index = get_frame_index();
        if (index > this->speech_buffer.get_last_written_frame()) {
            if (processed >= ready) return statusWaitE;
            float const audio[2] = {static_cast<float>(processed), static_cast<float>(processed)};
            float track[9];
            for (int k = 0; k < 9; ++k)
                track[k] = 10.0f * processed + k;
            // Both buffers get their frame in the same call, so index i in the tracks buffer
            // belongs to index i in the speech buffer.
            this->speech_buffer.push_frame(audio, 2, DataStatus(2), false);
            this->tracks_buffer.push_frame(track, 9, DataStatus(2), false);
            ++processed;
        }
        return this->speech_buffer.read_frame(out, false, status);
    }
    // The tracks stream is opened along with the module here, so a test that opens the module can
    // read the stream directly. The filtered audio stream is not, and its test opens it by hand.
    bool open_segment(ParamSet const&) override
    {
        this->speech_buffer.open_segment(ParamSet());
        this->tracks_buffer.open_segment(ParamSet());
        if (this->energy_tracks) this->energy_tracks->open_segment(ParamSet());
        return true;
    }

    // Counts the frames made so far and is also the value written into the next one.
    int processed = 0;
    // Starts at zero, so a test has to raise it before the module can deliver anything.
    int ready = 0;
};

template <class Module>
struct EnergyTracksTest : ::testing::Test {};

// The typed tests below run once for each of these modules, so what they expect has to hold for
// both.
typedef ::testing::Types<EnergySilenceTrace, EnergyTrace> EnergyModules;
TYPED_TEST_SUITE(EnergyTracksTest, EnergyModules);

TYPED_TEST(EnergyTracksTest, TracksAreHandedOutOnceAndFollowTheModule)
{
    kado_test::ConnectorLogCapture log("WARNING");
    ProcessingDouble<TypeParam> module;
    module.ready = 3;
    // The stream is taken before the segment opens. The second request, after the opening, gets a
    // null pointer and a single warning, and the first stream is unaffected by it.
    FuserAssistFe<float>* tracks = module.get_energy_tracks();
    ASSERT_NE(nullptr, tracks);
    module.open_segment(ParamSet());
    EXPECT_EQ(nullptr, module.get_energy_tracks());
    EXPECT_EQ(1, log.count("get_energy_tracks can only be called once."));

    // The first stream keeps working: reading it runs the module on.
    float track[9] = {0};
    // A read that may not block runs the module by one frame and then answers wait, even though
    // that frame is now buffered; the next call fetches it. The module's own index is still 0, so
    // driving it through the stream does not use up its frames.
    EXPECT_EQ(statusWaitE, tracks->read_frame(track, false, nullptr));
    EXPECT_EQ(1, module.processed);
    EXPECT_EQ(0, module.get_frame_index());
    ASSERT_EQ(statusOkE, tracks->read_frame(track, false, nullptr));
    EXPECT_EQ(0.0f, track[0]);
    // A blocking read processes frame 1 and returns it in the same call: the values are 10 * 1 +
    // k, so 10 at the front and 18 at index 8.
    ASSERT_EQ(statusOkE, tracks->read_frame(track, true, nullptr));
    EXPECT_EQ(10.0f, track[0]);
    EXPECT_EQ(8.0f + 10.0f, track[8]);

    // The module's own consumer still starts at frame 0.
    float audio[2];
    ASSERT_EQ(statusOkE, module.read_frame(audio, false, nullptr));
    EXPECT_EQ(0.0f, audio[0]);
}

// Values are handed over as text, so that a test can pass entries such as nan or 1e999 through the
// same parsing as ordinary settings.
ParamSet TrackerParams(std::vector<std::pair<char const*, char const*>> const& entries)
{
    ParamSet ps;
    for (auto const& kv : entries)
        ps.insert(kv.first, kv.second);
    return ps;
}

// Tracker settings that are no finite number, or a spike filter whose
// histories (allocated and scanned at every frame) would not fit in memory
// or in real time, are refused by both energy modules: at construction
// every segment then fails, in a segment's parameters that segment fails
// and the tracker keeps the settings it had.
TYPED_TEST(EnergyTracksTest, HostileTrackerSettingsAreRefused)
{
    struct Case {
        char const* key;
        char const* value;
    };
    // The length 1001 is one above the largest accepted value, which the end of this test tries as
    // 1000. The text 1e999 is a well-formed number but lies beyond the range of a double.
    Case const cases[] = {{"Sildet3_spike_filter_length", "2000000000"},
                          {"Sildet3_spike_filter_length", "1001"},
                          {"Sildet3_SN_threshold_init", "nan"},
                          {"Sildet3_SSil_threshold", "inf"},
                          {"Sildet3_trigger_level", "-inf"},
                          {"Sildet3_play_trigger_level", "nan"},
                          {"Sildet3_SNR_initial_estimate", "1e999"},
                          {"Sildet3_Max_Initial_Floor", "nan"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        ParamSet hostile;
        hostile.insert(c.key, c.value);
        {
            kado_test::ScriptedFrameSource source(80, {}, statusEofE);
            TypeParam module(hostile, nullptr, &source);
            // After a refusal at construction the tracker holds a filter length of 3, and its
            // level history has that same size, so the two agree even in a module that will not
            // open.
            EXPECT_EQ(3, module.get_tracker().spike_filter_length);
            EXPECT_EQ(3u, module.get_tracker().level_history_db.size());
            source.open_segment(ParamSet());
            EXPECT_FALSE(module.open_segment(ParamSet()));
            EXPECT_TRUE(kado_test::contains(module.get_error_info().get_message(), c.key));
            // A later segment of good parameters does not undo the refusal.
            EXPECT_FALSE(module.open_segment(TrackerParams({{"new-call", "true"}})));
        }
        kado_test::ScriptedFrameSource source(80, {}, statusEofE);
        // The module starts from 5 and 4, which differ from the length of 3 seen above and from
        // the 7 offered below, so the checks can tell a kept setting from a default and from a
        // wrongly taken one.
        TypeParam module(TrackerParams({{"Sildet3_spike_filter_length", "5"},
                                        {"Sildet3_SN_threshold_init", "4"}}),
                         nullptr, &source);
        source.open_segment(ParamSet());
        ASSERT_TRUE(module.open_segment(ParamSet()));
        // A good value beside the refused one is not taken either.
        bool const spike = std::string(c.key) == "Sildet3_spike_filter_length";
        // Each refused entry travels with a good one set to 7. When the filter length is the bad
        // entry, the good one is the threshold, otherwise it is the filter length. Either way both
        // must read 5 and 4 afterwards, so the parameters are taken as a whole or not at all.
        EXPECT_FALSE(module.open_segment(TrackerParams(
            {{c.key, c.value},
             {spike ? "Sildet3_SN_threshold_init" : "Sildet3_spike_filter_length", "7"}})));
        EXPECT_TRUE(kado_test::contains(module.get_error_info().get_message(), c.key));
        EXPECT_EQ(5, module.get_tracker().spike_filter_length);
        EXPECT_EQ(4.0, module.get_tracker().SN_threshold_init);
        EXPECT_TRUE(std::isfinite(module.get_tracker().SSil_threshold));
        EXPECT_TRUE(std::isfinite(module.get_tracker().Max_Initial_Floor));
        // A new call sets the tracker up again from its settings, so the history size and the
        // working threshold show that the refused segment left nothing behind to be picked up
        // later.
        ASSERT_TRUE(module.open_segment(TrackerParams({{"new-call", "true"}})));
        EXPECT_EQ(5u, module.get_tracker().level_history_db.size());
        EXPECT_EQ(4.0, module.get_tracker().SN_threshold);
    }
    // The bound itself is taken.
    kado_test::ScriptedFrameSource source(80, {}, statusEofE);
    TypeParam module(TrackerParams({{"Sildet3_spike_filter_length", "1000"}}), nullptr, &source);
    source.open_segment(ParamSet());
    EXPECT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(1000u, module.get_tracker().level_history_db.size());
}

// A segment that continues from a restored tracker state holding a value
// that is no finite number fails to open in both energy modules, and leaves
// the tracker as the last segment did; the next call opens.
TYPED_TEST(EnergyTracksTest, AHostileRestoredStateFailsTheSegment)
{
    kado_test::ScriptedFrameSource source(80, {}, statusEofE);
    TypeParam module(ParamSet(), nullptr, &source);
    source.open_segment(ParamSet());
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // Remembered before the refused segments, because each of them must leave exactly this value
    // in place.
    double const mid = module.get_tracker().mid_track;
    // Zero and negative values are finite but refused too: a restored mid track has to be
    // positive.
    for (char const* value : {"nan", "0", "-1", "inf"}) {
        SCOPED_TRACE(value);
        // The other two entries are valid by themselves. Neither may stick when the mid track is
        // refused, so the frame count stays 0 and the threshold stays at 20 instead of 7.
        EXPECT_FALSE(module.open_segment(TrackerParams(
            {{"mid_track", value}, {"snq_speech_frames", "9"}, {"Sildet3_SSil_threshold", "7"}})));
        EXPECT_TRUE(kado_test::contains(module.get_error_info().get_message(), "mid track"));
        EXPECT_EQ(20.0, module.get_tracker().SSil_threshold);
        EXPECT_EQ(mid, module.get_tracker().mid_track);
        EXPECT_EQ(0, module.get_tracker().snq_speech_frames);
    }
    // With new-call the tracker starts afresh, so a bad saved mid track does not stop the segment.
    // The line after it shows the normal case, where a good mid track becomes the starting value
    // of the level track.
    EXPECT_TRUE(module.open_segment(TrackerParams({{"mid_track", "nan"}, {"new-call", "true"}})));
    EXPECT_TRUE(module.open_segment(TrackerParams({{"mid_track", "20"}})));
    EXPECT_EQ(20.0, module.get_tracker().level_track);
}

TEST(EnergySilenceTraceTest, FilteredAudioIsHandedOutOnceAsAReaderOfTheSpeechBuffer)
{
    kado_test::ConnectorLogCapture log("WARNING");
    ProcessingDouble<EnergySilenceTrace> module;
    module.ready = 2;
    // Like the tracks, the filtered audio is given out a single time, and the second request
    // returns null with one warning. Taking one stream does not use up the other.
    FuserAssistFe<float>* audio = module.get_filtered_audio();
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(nullptr, module.get_filtered_audio());
    EXPECT_EQ(1, log.count("can get_filtered_audio only once."));
    // Both getters are independent of each other.
    ASSERT_NE(nullptr, module.get_energy_tracks());

    module.open_segment(ParamSet());
    audio->open_segment(ParamSet());
    float out[2] = {-1.0f, -1.0f};
    ASSERT_EQ(statusOkE, audio->read_frame(out, true, nullptr));
    EXPECT_EQ(0.0f, out[0]);
    ASSERT_EQ(statusOkE, audio->read_frame(out, true, nullptr));
    EXPECT_EQ(1.0f, out[0]);
    EXPECT_EQ(statusErrE, audio->read_frame(out, true, nullptr));  // nothing more to process
    // The audio stream has a read position of its own: it has passed both frames while the
    // module's consumer is still at frame 0.
    EXPECT_EQ(0, module.get_frame_index());
}

// The module's objects make loggers.
struct SpeechLeadLagTest : kado_test::MasterLoggerTest {};
struct EnergySilenceTraceModuleTest : kado_test::MasterLoggerTest {};
struct EnergySilenceTraceCallBackTest : kado_test::MasterLoggerTest {};

// ---------------------------------------------------------------------------
// Lead and hang-over over scripted judgements.

typedef std::vector<std::pair<int, int>> Ranges;  // [first, last] pairs

// Both ends of a range are included, and an empty list contains no frame, which is how the
// silence-only cases are written.
bool InRanges(Ranges const& ranges, int i)
{
    for (auto const& r : ranges)
        if (i >= r.first && i <= r.second) return true;
    return false;
}

// Frames judged speech in `speech`, `count` frames, then the end of data.
// Returns the final status of every frame; release[i] is the release limit
// after frame i was judged.
struct LeadLagRun {
    std::vector<uint32_t> status;
    std::vector<int> release;
};

// Feeds the machine one frame at a time: the frame goes into the buffer first and is judged
// afterwards, since the machine changes the statuses of frames already stored there. The release
// limit is noted after each frame.
LeadLagRun RunLeadLag(Ranges const& speech, int count, int lag = 25, int lead = 25)
{
    FrameBuffer<float> buffer{ParamSet()};
    buffer.open_segment(ParamSet());
    SpeechLeadLag machine;
    // Lag and lead are set before reset(), and reset() is called before the first frame.
    machine.speech_lag = lag;
    machine.speech_lead = lead;
    machine.reset();
    LeadLagRun run;
    for (int i = 0; i < count; ++i) {
        float const value = static_cast<float>(i);
        EXPECT_TRUE(buffer.push_frame(&value, 1, DataStatus(dataOkE), false));
        machine.frame(buffer, InRanges(speech, i));
        run.release.push_back(machine.release_limit);
    }
    // The end of data settles the frames still waiting for a decision. The release limit then
    // equals the frame count, so no frame is held back for ever.
    machine.end(buffer);
    EXPECT_EQ(SpeechLeadLag::endE, machine.state);
    EXPECT_EQ(count, machine.release_limit);
    EXPECT_TRUE(buffer.is_end_of_data());
    // Statuses are collected only after end(), because a frame's status can still change from
    // silence to speech while it lies within the reach of a later onset.
    for (int i = 0; i < count; ++i)
        run.status.push_back(buffer.get_n_data_status(i)->get_word());
    return run;
}

TEST_F(SpeechLeadLagTest, FinalStatusesFollowTheLeadAndTheHangOver)
{
    struct Case {
        char const* name;
        Ranges speech;  // judged speech
        int count;
        int lag, lead;
        Ranges expected;  // delivered as speech
    };
    // The lead includes the onset frame and the hang-over starts after the frame that ended
    // speech. An onset at 100 with lead 25 starts delivery at 100 - 25 + 1 = 76; speech last
    // judged at 110 with lag 25 ends at 110 + 1 + 25 = 136. Ranges are cut at frame 0 and at the
    // last frame.
    Case const cases[] = {
        {"onset at 100", {{100, 100}}, 200, 25, 25, {{76, 126}}},
        {"speech 100 to 110", {{100, 110}}, 200, 25, 25, {{76, 136}}},
        {"onset near the start", {{10, 12}}, 100, 25, 25, {{0, 38}}},
        {"speech resumes in the hang-over", {{50, 52}, {60, 61}}, 150, 25, 25, {{26, 87}}},
        {"silence only", {}, 80, 25, 25, {}},
        {"end in the hang-over", {{90, 95}}, 110, 25, 25, {{66, 109}}},
        {"end in speech", {{90, 109}}, 110, 25, 25, {{66, 109}}},
        {"lead and lag of 1", {{20, 22}}, 40, 1, 1, {{20, 24}}},
        {"lead 3 lag 2", {{20, 20}, {30, 31}}, 60, 2, 3, {{18, 23}, {28, 34}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LeadLagRun const run = RunLeadLag(c.speech, c.count, c.lag, c.lead);
        for (int i = 0; i < c.count; ++i) {
            // Status 2 marks a frame delivered as speech and 4 one delivered as silence; no other
            // final status is accepted.
            uint32_t const expected = InRanges(c.expected, i) ? 2u : 4u;
            EXPECT_EQ(expected, run.status[i]) << "frame " << i;
        }
    }
}

TEST_F(SpeechLeadLagTest, FramesAreReleasedOnlyWithTheirFinalStatus)
{
    LeadLagRun const run = RunLeadLag({{100, 110}}, 200);
    // The first frame waits until the 26th frame has been read.
    EXPECT_EQ(0, run.release[24]);
    // While there is silence the limit after frame i is i - 24. An onset at frame 25 would reach
    // back to frame 1, so frame 0 is then out of reach and can be released as silence.
    EXPECT_EQ(1, run.release[25]);
    EXPECT_EQ(75, run.release[99]);    // frame 74 is decided silence
    EXPECT_EQ(101, run.release[100]);  // the onset releases its lead at once
    EXPECT_EQ(112, run.release[111]);  // the frame that ended speech
    EXPECT_EQ(137, run.release[136]);  // the last hang-over frame
    // Back in silence: nothing more until speech_lead frames have passed.
    EXPECT_EQ(137, run.release[161]);
    // The same distance holds after speech: an onset at frame 162 would reach back to 138, so
    // frame 137, the first one after the hang-over, is now decided.
    EXPECT_EQ(138, run.release[162]);
    // The limit may never move back, because a consumer may already have read the frames below it.
    for (size_t i = 1; i < run.release.size(); ++i)
        EXPECT_GE(run.release[i], run.release[i - 1]);
}

// ---------------------------------------------------------------------------
// The module on audio.

// Frames of 80 samples: noise near 30 dB, with a 500 Hz tone of about 70 dB
// in the frames of `loud`.
std::vector<kado_test::ScriptedFrame> Audio(int count, Ranges const& loud, uint32_t status = 2)
{
    // The fixed seed makes every call with the same arguments return the same samples. Tests rely
    // on this when they call Audio() a second time to compare with what was delivered.
    std::mt19937 rng(5);
    // A deviation of 50 gives a mean square of 2500, about 34 dB before any filtering. The tone's
    // amplitude of 6000 gives 1.8e7, about 73 dB.
    std::normal_distribution<double> gauss(0.0, 50.0);
    std::vector<kado_test::ScriptedFrame> frames;
    for (int f = 0; f < count; ++f) {
        kado_test::ScriptedFrame frame{std::vector<float>(80), status};
        for (int k = 0; k < 80; ++k) {
            double v = gauss(rng);
            // The phase comes from the sample's position in the whole signal, so the tone runs on
            // without a jump from one loud frame to the next. Noise is drawn for loud and quiet
            // frames alike, which keeps it the same whatever the loud ranges are.
            if (InRanges(loud, f)) v += 6000.0 * std::sin(2.0 * M_PI * 500.0 * (f * 80 + k) / 8000);
            frame.values[k] = static_cast<float>(v);
        }
        frames.push_back(frame);
    }
    return frames;
}

// The samples of frames as one-sample frames.
std::vector<kado_test::ScriptedFrame> Samples(std::vector<kado_test::ScriptedFrame> const& frames)
{
    // Every sample takes over the status of the frame it came from, so marks such as the prompt
    // bit survive the split.
    std::vector<kado_test::ScriptedFrame> samples;
    for (auto const& frame : frames)
        for (float v : frame.values)
            samples.push_back({std::vector<float>(1, v), frame.status});
    return samples;
}

struct Delivered {
    std::vector<std::vector<float>> values;
    std::vector<uint32_t> status;
    int last = 0;  // the answer that ended the reading
};

// Reads with blocking on until an answer other than ok and keeps that answer in last. The limit
// stops a module that never ends; last is then still 0.
Delivered ReadAll(FrontEndItf<float>& module, int dim, int limit = 100000)
{
    Delivered d;
    for (int i = 0; i < limit; ++i) {
        // The output and the status word are filled with values the module does not deliver, so a
        // test can see whether a read wrote to them. Silence frames are recognised by the -7 that
        // is left standing.
        std::vector<float> out(dim, -7.0f);
        DataStatus word(0xdead);
        int const rc = module.read_frame(out.data(), true, &word);
        if (rc != statusOkE) {
            d.last = rc;
            break;
        }
        d.values.push_back(out);
        d.status.push_back(word.get_word());
    }
    return d;
}

ParamSet ModuleParams(std::vector<std::pair<char const*, char const*>> const& extra = {})
{
    ParamSet ps;
    for (auto const& kv : extra)
        ps.insert(kv.first, kv.second);
    return ps;
}

// Ties a scripted input to the module under test. The source is declared before the module because
// the module is given its address; it is therefore built first and destroyed last.
struct ModuleFixture {
    explicit ModuleFixture(std::vector<kado_test::ScriptedFrame> frames, int dim = 80,
                           ParamSet const& params = ParamSet())
        : source(dim, std::move(frames), statusEofE), module(params, nullptr, &source)
    {}
    bool open(ParamSet const& params = ParamSet())
    {
        // The source is opened before the module, since the module takes the input's dimension
        // when its segment opens. Opening again also lets the same frames be read in a further
        // segment.
        source.open_segment(ParamSet());
        return module.open_segment(params);
    }
    kado_test::ScriptedFrameSource source;
    EnergySilenceTrace module;
};

TEST_F(EnergySilenceTraceModuleTest, SpeechIsFoundWithItsLeadAndHangOver)
{
    ModuleFixture f(Audio(200, {{100, 129}}));
    ASSERT_TRUE(f.open());
    EXPECT_EQ(80, f.module.get_dim());
    Delivered const d = ReadAll(f.module, 80);
    EXPECT_EQ(statusEofE, d.last);
    ASSERT_EQ(200u, d.status.size());
    int first = -1, last = -1;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(d.status[i] == 2u || d.status[i] == 4u) << i;
        if (d.status[i] == 2u) {
            if (first < 0) first = i;
            last = i;
        }
    }
    // The tone starts at 100 and the decision soon after, 25 frames of
    // lead before it; the hang-over runs at least 25 frames past the tone,
    // and the end of the data is silence.
    EXPECT_GE(first, 75);
    // With a lead of 25 a decision at frame 100 puts the first speech frame at 76, so this bound
    // allows the decision to come up to four frames after the tone starts.
    EXPECT_LE(first, 80);
    // The tone's last frame is 129; one frame that ends speech and 25 of hang-over give 129 + 1 +
    // 25 = 155 at the earliest.
    EXPECT_GE(last, 155);
    EXPECT_LT(last, 199);
    // The delivered speech has to be one stretch without gaps.
    for (int i = first; i <= last; ++i)
        EXPECT_EQ(2u, d.status[i]) << i;
    // Speech frames carry the input's samples; silence frames leave out alone.
    EXPECT_EQ(f.source.get_frame_index(), 200);
    auto const audio = Audio(200, {{100, 129}});
    EXPECT_EQ(audio[first].values, d.values[first]);
    EXPECT_EQ(std::vector<float>(80, -7.0f), d.values[0]);
    // Reading on after the end gives the end of data again, and the output and status pointers may
    // be null.
    EXPECT_EQ(statusEofE, f.module.read_frame(nullptr, true, nullptr));
    EXPECT_EQ(200, f.module.get_buffered_frame_count());
}

TEST_F(EnergySilenceTraceModuleTest, AlwaysReturnSpeechDeliversEveryFrameAsSpeech)
{
    // The input is noise only, so without the setting these frames would be silence and their
    // samples would not be copied out.
    ModuleFixture f(Audio(60, {}), 80, ModuleParams({{"always_return_speech", "true"}}));
    ASSERT_TRUE(f.open());
    Delivered const d = ReadAll(f.module, 80);
    ASSERT_EQ(60u, d.status.size());
    auto const audio = Audio(60, {});
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(2u, d.status[i]);
        EXPECT_EQ(audio[i].values, d.values[i]);
    }
}

TEST_F(EnergySilenceTraceModuleTest, ThePromptBitIsNotPassedOn)
{
    // Every input frame carries the prompt bit and module marks above it.
    ModuleFixture f(Audio(120, {{40, 70}}, 2u | 8u | 64u));
    ASSERT_TRUE(f.open());
    Delivered const d = ReadAll(f.module, 80);
    ASSERT_EQ(120u, d.status.size());
    int speech = 0;
    // The delivered word is exactly 2 or 4. Any further input bit would show up here as another
    // number.
    for (uint32_t s : d.status) {
        EXPECT_TRUE(s == 2u || s == 4u) << s;
        speech += s == 2u;
    }
    // Both kinds must occur, otherwise the loop above would have checked only one of the two ways
    // a status is written.
    EXPECT_GT(speech, 0);
    EXPECT_LT(speech, 120);
}

// A prompt that starts again in mid-segment puts the tracker back in its
// prompt-playing operating point, and its end takes it out again.
TEST_F(EnergySilenceTraceModuleTest, ThePromptBitSwitchesTheOperatingPointBothWays)
{
    std::vector<kado_test::ScriptedFrame> frames = Audio(40, {});
    // The prompt bit changes every ten frames: frames 0 to 9 and 20 to 29 carry it, 10 to 19 and
    // 30 to 39 do not.
    for (size_t f = 0; f < frames.size(); ++f)
        frames[f].status = (f / 10) % 2 == 0 ? 2u | 8u : 2u;
    // The two trigger levels are far apart, so the trigger value tells which operating point is in
    // force. The lead of 1 keeps processing just one frame ahead of reading.
    ModuleFixture f(frames, 80,
                    ModuleParams({{"Sildet3_play_trigger_level", "44"},
                                  {"Sildet3_trigger_level", "2"},
                                  {"speech_lead", "1"},
                                  {"speech_lag", "1"}}));
    ASSERT_TRUE(f.open());
    // With a lead of one frame, reading frame i has processed frame i + 1.
    struct Step {
        int read;  // the frame read last
        double trigger;
    } const steps[] = {{4, 44.0}, {14, 2.0}, {24, 44.0}, {34, 2.0}};
    // Carried over from step to step, so the frames are read in one pass. Each step stops in the
    // middle of a block of ten, where the one frame of look-ahead still has the same prompt bit.
    int next = 0;
    for (Step const& s : steps) {
        SCOPED_TRACE(s.read);
        for (; next <= s.read; ++next)
            ASSERT_EQ(statusOkE, f.module.read_frame(nullptr, true, nullptr));
        EXPECT_EQ(s.trigger, f.module.get_tracker().trigger);
    }
}

TEST_F(EnergySilenceTraceModuleTest, SilenceMarkedInputBeforeTheFirstFrameIsPassedOnAtOnce)
{
    auto frames = Audio(40, {});
    for (int i = 0; i < 3; ++i)
        frames[i].status = 4u;
    ModuleFixture f(frames);
    ASSERT_TRUE(f.open());
    // These reads do not block and still succeed at once. Each one takes a single input frame and
    // returns it as silence, without buffering it or counting it as a frame of the module.
    for (int i = 0; i < 3; ++i) {
        std::vector<float> out(80, -7.0f);
        DataStatus word;
        ASSERT_EQ(statusOkE, f.module.read_frame(out.data(), false, &word)) << i;
        EXPECT_EQ(4u, word.get_word());
        EXPECT_EQ(std::vector<float>(80, -7.0f), out);
        EXPECT_EQ(0, f.module.get_frame_index());
        EXPECT_EQ(0, f.module.get_buffered_frame_count());
        EXPECT_EQ(i + 1, f.source.get_frame_index());
    }
    // Then the frames are processed and buffered.
    Delivered const d = ReadAll(f.module, 80);
    // Three of the 40 input frames were passed through, so 37 are left, and numbering in the
    // module begins with the first of them.
    EXPECT_EQ(37u, d.status.size());
    EXPECT_EQ(37, f.module.get_buffered_frame_count());
}

TEST_F(EnergySilenceTraceModuleTest, SilenceMarkedInputAfterTheFirstFrameIsAnError)
{
    auto frames = Audio(40, {});
    // The mark sits well after processing has started. After frame 29 the release limit is 29 - 24
    // = 5, so five frames still come out before the error does.
    frames[30].status = 4u;
    ModuleFixture f(frames);
    ASSERT_TRUE(f.open());
    Delivered const d = ReadAll(f.module, 80);
    EXPECT_EQ(statusErrE, d.last);
    EXPECT_EQ(5u, d.status.size());  // frames 0 to 4 were decided by frame 29
    std::string const message = f.module.get_error_info().get_message();
    EXPECT_TRUE(kado_test::contains(message, "Recieved error status on call get_frames()"));
    EXPECT_TRUE(kado_test::contains(message, "input frame marked silence"));
}

TEST_F(EnergySilenceTraceModuleTest, InputErrorsCarryTheModulesContext)
{
    ModuleFixture f(Audio(10, {}));
    // The input fails after its ten frames. Frame 0 needs 26 frames read before it is decided, so
    // already the first read runs into the failure.
    f.source.set_after(statusErrE);
    ASSERT_TRUE(f.open());
    EXPECT_EQ(statusErrE, f.module.read_frame(nullptr, true, nullptr));
    std::string const message = f.module.get_error_info().get_message();
    // The message has to hold the module's own context as well as the source's reason, so that a
    // failure can be followed back to the input.
    EXPECT_TRUE(kado_test::contains(message, "Recieved error status on call get_frames()"));
    EXPECT_TRUE(kado_test::contains(message, "EnergySilenceTrace::get_frames()"));
    EXPECT_TRUE(kado_test::contains(message, "scripted source failure"));
}

// The frame and the samples are read into room for the dimension the input
// had when the segment opened: an input that grew since is refused before
// it writes past that room.
TEST_F(EnergySilenceTraceModuleTest, AnInputWhoseDimensionChangedIsRefused)
{
    struct Case {
        char const* name;
        int dim;
        int now;
    } const cases[] = {{"frames", 80, 160}, {"samples", 1, 2}, {"frames to samples", 80, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const frames = Audio(40, {});
        ModuleFixture f(c.dim == 1 ? Samples(frames) : frames, c.dim);
        ASSERT_TRUE(f.open());
        f.source.set_dim(c.now);
        // The number of reads is compared after the refusal: it must not have grown, which shows
        // the dimension is checked before the input is asked for data.
        int const reads = f.source.reads();
        EXPECT_EQ(statusErrE, f.module.read_frame(nullptr, true, nullptr));
        std::string const reason = "EnergySilenceTrace: input dimension changed from " +
                                   std::to_string(c.dim) + " to " + std::to_string(c.now) + ".";
        EXPECT_TRUE(kado_test::contains(f.module.get_error_info().get_message(), reason))
            << f.module.get_error_info().get_message();
        EXPECT_EQ(reads, f.source.reads());
        // The next segment takes the input as it is now.
        if (c.now == 1) {
            // A dimension of 1 is accepted as sample input, so the case that went from frames to
            // samples opens again. The changed dimensions of 160 and 2 are not tried.
            EXPECT_TRUE(f.open());
        }
    }
}

TEST_F(EnergySilenceTraceModuleTest, SampleInputGivesTheFramesOfFrameInput)
{
    auto const frames = Audio(150, {{60, 90}});
    ModuleFixture by_frame(frames);
    ModuleFixture by_sample(Samples(frames), 1);
    FuserAssistFe<float>* frame_tracks = by_frame.module.get_energy_tracks();
    FuserAssistFe<float>* sample_tracks = by_sample.module.get_energy_tracks();
    ASSERT_TRUE(by_frame.open());
    ASSERT_TRUE(by_sample.open());
    // The module reports the frame size it delivers, 80, and not the input's dimension of 1.
    EXPECT_EQ(80, by_sample.module.get_dim());
    Delivered const a = ReadAll(by_frame.module, 80);
    Delivered const b = ReadAll(by_sample.module, 80);
    ASSERT_EQ(150u, a.status.size());
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.values, b.values);
    // The streams are opened only after the modules have been read to the end, so the tracks come
    // out of frames that are already buffered.
    frame_tracks->open_segment(ParamSet());
    sample_tracks->open_segment(ParamSet());
    // This reads the sample module's tracks to the end, which is why the next check first sets
    // that stream back to frame 0 before reading it again.
    EXPECT_EQ(a.values.size(), ReadAll(*sample_tracks, 9).values.size());
    EXPECT_EQ(ReadAll(*frame_tracks, 9).values,
              (sample_tracks->set_frame_index(0), ReadAll(*sample_tracks, 9).values));
}

TEST_F(EnergySilenceTraceModuleTest, SampleInputWaitsWithAPartialFrame)
{
    auto const frames = Audio(30, {});
    auto samples = Samples(frames);
    // 130 samples are one whole frame of 80 and 50 samples of the next.
    std::vector<kado_test::ScriptedFrame> first(samples.begin(), samples.begin() + 130);
    // With every frame delivered as speech there is no lead to wait for, so frame 0 can be read as
    // soon as its 80 samples are in.
    ModuleFixture f(first, 1, ModuleParams({{"always_return_speech", "true"}}));
    f.source.set_after(statusWaitE);
    ASSERT_TRUE(f.open());
    std::vector<float> out(80);
    EXPECT_EQ(statusOkE, f.module.read_frame(out.data(), false, nullptr));
    EXPECT_EQ(frames[0].values, out);
    // 50 samples of the second frame are held until the rest arrives.
    EXPECT_EQ(statusWaitE, f.module.read_frame(out.data(), false, nullptr));
    // The 30 samples missing from the second frame arrive. The frame must equal the original one,
    // so the 50 samples held during the wait were neither lost nor read twice.
    for (size_t i = 130; i < 160; ++i)
        f.source.add_frame(samples[i]);
    EXPECT_EQ(statusOkE, f.module.read_frame(out.data(), false, nullptr));
    EXPECT_EQ(frames[1].values, out);
}

TEST_F(EnergySilenceTraceModuleTest, BlockingIsPassedOnToTheInput)
{
    ModuleFixture f(Audio(40, {}));
    ASSERT_TRUE(f.open());
    // One read with blocking on takes many frames from the input, because the lead has to pass
    // first, and each of those reads must carry the flag.
    f.module.read_frame(nullptr, true, nullptr);
    for (bool b : f.source.blocking_flags())
        EXPECT_TRUE(b);
}

TEST_F(EnergySilenceTraceModuleTest, RefusedSettings)
{
    kado_test::LogCapture log("WARNING");
    {
        // A dimension of 40 is neither that of single samples nor the frame size of 80, so the
        // segment is refused.
        kado_test::ScriptedFrameSource source(40, {}, statusEofE);
        EnergySilenceTrace module(ParamSet(), nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_EQ("Illegal frame dimension on the input: 40",
                  kado_test::message_text(module.get_error_info().get_message()));
    }
    struct Case {
        char const* key;
        char const* value;
    };
    Case const cases[] = {{"frame_shift", "0"}, {"speech_lag", "0"}, {"speech_lead", "-2"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        kado_test::ScriptedFrameSource source(80, {}, statusEofE);
        EnergySilenceTrace module(ModuleParams({{c.key, c.value}}), nullptr, &source);
        // A bad setting is already reported by the constructor through the error info. The object
        // still exists, but opening a segment and reading both fail.
        EXPECT_NE(0, module.get_error_info().get_code());
        EXPECT_TRUE(kado_test::contains(module.get_error_info().get_message(), c.key));
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_EQ(statusErrE, module.read_frame(nullptr, true, nullptr));
        // A segment may put lag and lead right.
        if (std::string(c.key) != "frame_shift") {
            // The segment's own lag or lead replaces the refused one, so the module becomes
            // usable. The frame shift is left out because a segment cannot change it.
            EXPECT_TRUE(module.open_segment(ModuleParams({{c.key, "3"}})));
        }
    }
    // A refused value in a segment's parameters.
    ModuleFixture f(Audio(10, {}));
    EXPECT_FALSE(f.open(ModuleParams({{"speech_lead", "0"}})));
    EXPECT_EQ(statusErrE, f.module.read_frame(nullptr, true, nullptr));
    // The refused values do not stay: the next segment (the next client's)
    // opens with the values in force before.
    EXPECT_TRUE(f.open()) << kado_test::message_text(f.module.get_error_info().get_message());
    // The lead of 7 is valid but comes with a refused lag. Both must still be 25 afterwards, so a
    // refused segment changes neither of them.
    EXPECT_FALSE(f.open(ModuleParams({{"speech_lag", "-1"}, {"speech_lead", "7"}})));
    ASSERT_TRUE(f.open());
    EXPECT_EQ(25, f.module.get_lead_lag().speech_lead);
    EXPECT_EQ(25, f.module.get_lead_lag().speech_lag);
    // frame_shift is fixed at construction.
    log.forget();
    // A different frame shift does not fail the segment: it is ignored with a warning, and the
    // frame size stays 80.
    EXPECT_TRUE(f.open(ModuleParams({{"speech_lead", "25"}, {"frame_shift", "160"}})));
    EXPECT_EQ(80, f.module.get_dim());
    EXPECT_EQ(1, log.count("frame_shift is fixed at construction (80)"));
}

TEST_F(EnergySilenceTraceModuleTest, SetFrameIndexStaysWithinTheFramesRead)
{
    ModuleFixture f(Audio(100, {}));
    ASSERT_TRUE(f.open());
    std::vector<float> out(80);
    ASSERT_EQ(statusOkE, f.module.read_frame(out.data(), true, nullptr));
    int const read = f.module.get_buffered_frame_count();
    // Frame 0 is decided once frame 25 has been read, so a single read leaves 26 frames in the
    // buffer.
    EXPECT_EQ(26, read);
    // Positions from 0 up to and including the number of frames read are allowed; the upper end
    // stands just behind the last frame.
    EXPECT_FALSE(f.module.set_frame_index(read + 1));
    EXPECT_FALSE(f.module.set_frame_index(-1));
    EXPECT_TRUE(f.module.set_frame_index(read));
    EXPECT_EQ(read, f.module.get_frame_index());
    EXPECT_TRUE(f.module.set_frame_index(0));
    DataStatus word;
    // Going back delivers frame 0 a second time with the same final status.
    ASSERT_EQ(statusOkE, f.module.read_frame(out.data(), true, &word));
    EXPECT_EQ(4u, word.get_word());
    EXPECT_EQ(1, f.module.get_frame_index());
}

// The energy of every frame and its track record, computed apart.
std::vector<std::vector<float>> ReferenceTracks(std::vector<kado_test::ScriptedFrame> const& frames,
                                                std::vector<float>* energies = nullptr)
{
    // Repeats the module's processing with the filter and tracker used directly, as a standard to
    // compare with. Both keep state from frame to frame, so the frames must be given in order and
    // from the start of the segment.
    Kado::Filters filter(8000);
    Kado::SilDet3 tracker;
    // Set before the tracker is initialised, so that the initialisation already works with this
    // value.
    tracker.Max_Initial_Floor = 55.0;
    tracker.InitTracking(0);
    tracker.InitTracking(2);
    tracker.PromptPlaying(1);
    // The tracker starts in the prompt-playing point, so a first frame without the prompt bit
    // switches it off before its energy is tracked.
    bool playing = true;
    std::vector<std::vector<float>> records;
    for (auto const& frame : frames) {
        bool const bit8 = (frame.status & 8u) != 0;
        // Called only when the bit changes, and before the frame's energy is tracked, so the frame
        // that brings the change is already handled in the new operating point.
        if (playing != bit8) tracker.PromptPlaying(bit8 ? 1 : 0);
        playing = bit8;
        float const* p = frame.values.data();
        float const e = filter.BandPassFilterM(p, 80, 0);
        if (energies) energies->push_back(e);
        std::vector<float> r(9);
        int no_signal = 0;
        tracker.TrackEnergy(e, no_signal, 0.0f, r.data());
        records.push_back(r);
    }
    return records;
}

TEST_F(EnergySilenceTraceModuleTest, StreamsGiveTheTracksAndTheDeliveredAudio)
{
    auto const frames = Audio(150, {{50, 80}});
    ModuleFixture f(frames);
    FuserAssistFe<float>* tracks = f.module.get_energy_tracks();
    FuserAssistFe<float>* audio = f.module.get_filtered_audio();
    ASSERT_TRUE(f.open());
    tracks->open_segment(ParamSet());
    audio->open_segment(ParamSet());
    EXPECT_EQ(9, tracks->get_dim());
    EXPECT_EQ(80, audio->get_dim());

    // The tracks stream runs the module on by itself.
    Delivered const t = ReadAll(*tracks, 9);
    EXPECT_EQ(statusEofE, t.last);
    ASSERT_EQ(150u, t.values.size());
    EXPECT_EQ(0, f.module.get_frame_index());  // the module's consumer is put back
    // The comparison is exact, without a tolerance: the same operations on the same samples in the
    // same order have to give the same floats.
    std::vector<std::vector<float>> const expected = ReferenceTracks(frames);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(expected[i], t.values[i]) << i;
        EXPECT_EQ(2u, t.status[i]);
    }

    // All 150 frames were processed while the tracks were read. The module's consumer now gets
    // them from the buffer, and the audio stream must give the same statuses and values.
    Delivered const d = ReadAll(f.module, 80);
    Delivered const a = ReadAll(*audio, 80);
    EXPECT_EQ(d.status, a.status);
    EXPECT_EQ(d.values, a.values);
    EXPECT_EQ(150u, a.status.size());
}

// The sixteen saved entries under their bare names.
ParamSet BareState(FrontEndCtrl<float>& module)
{
    // Entries are saved under a name with a type suffix, such as mid_track.float, but a segment
    // takes them by the bare name. The part from the last dot on is therefore cut off.
    ParamSet saved;
    EXPECT_TRUE(module.get_state(saved));
    ParamSet bare;
    int n = 0;
    for (std::string name :
         {"mid_track.float", "norm_energy.float", "floor_energy.float", "adjust_low.float",
          "display_floor.float", "norm_SN.float", "norm_floor.float", "signal_detected.int",
          "silence_detected.int", "SN_threshold.float", "snq_speech_frames.int",
          "snq_silence_frames.int", "signal_to_noise.float", "noise_floor.float",
          "max_subthreshold_trigger.float", "SNR_last_notify.float"}) {
        std::string value;
        // An entry that is not found would be inserted with an empty value; the count of 16 at the
        // end makes such a loss fail the test.
        if (saved.find(name, value)) ++n;
        bare.insert(name.substr(0, name.rfind('.')), value);
    }
    EXPECT_EQ(16, n);
    return bare;
}

TEST_F(EnergySilenceTraceModuleTest, SegmentsContinueTheTrackerUnlessTold)
{
    auto const frames = Audio(150, {{50, 80}});
    ModuleFixture f(
        frames, 80,
        ModuleParams({{"Sildet3_play_trigger_level", "44"}, {"Sildet3_trigger_level", "2"}}));
    ASSERT_TRUE(f.open());
    // The two trigger levels of 44 and 2 show which operating point is active. A segment opens in
    // the prompt-playing one, and the first frame without the prompt bit ends it.
    EXPECT_EQ(44.0, f.module.get_tracker().trigger);  // prompt-playing point
    ReadAll(f.module, 80);
    EXPECT_EQ(2.0, f.module.get_tracker().trigger);  // left at the first frame without bit 8
    // A copy, because the module's tracker changes with the next segment. The reference taken
    // further down follows the module instead.
    Kado::SilDet3 const after = f.module.get_tracker();
    // The signal must have been detected here; otherwise the later checks for 0 after a reset
    // would prove nothing.
    ASSERT_EQ(1, after.signal_detected);

    // Continued: the saved entries come back, the tracks restart from the mid track.
    ParamSet const state = BareState(f.module);
    ASSERT_TRUE(f.open(state));
    Kado::SilDet3 const& t = f.module.get_tracker();
    EXPECT_EQ(after.norm_energy, t.norm_energy);
    EXPECT_EQ(after.snq_speech_frames, t.snq_speech_frames);
    EXPECT_EQ(after.mid_track, t.level_track);
    EXPECT_EQ(after.mid_track, t.floor_track);
    EXPECT_EQ(44.0, t.trigger);
    EXPECT_EQ(0, f.module.get_frame_index());
    EXPECT_EQ(0, f.module.get_buffered_frame_count());
    // Without the entries the tracker simply goes on.
    ASSERT_TRUE(f.open());
    EXPECT_EQ(1, f.module.get_tracker().signal_detected);

    // "new-call" starts afresh, and so does every segment with "segment_reset".
    ASSERT_TRUE(f.open(ModuleParams({{"new-call", "true"}})));
    EXPECT_EQ(0, f.module.get_tracker().signal_detected);
    EXPECT_EQ(0, f.module.get_tracker().snq_speech_frames);
    // Reading the audio again brings the tracker out of its fresh state, so the next opening has
    // something to reset.
    ReadAll(f.module, 80);
    ASSERT_TRUE(f.open(ModuleParams({{"segment_reset", "true"}})));
    EXPECT_EQ(0, f.module.get_tracker().signal_detected);
    ReadAll(f.module, 80);
    // Opened without any parameter, the segment still starts afresh: segment_reset stays in force
    // once it has been given.
    ASSERT_TRUE(f.open());
    EXPECT_EQ(0, f.module.get_tracker().signal_detected);
}

TEST_F(EnergySilenceTraceModuleTest, RegisteredUnderItsName)
{
    ParamSet ps;
    ps.insert("type", "energy_silence_trace");
    ps.insert("speech_lead", "7");
    // The factory makes an object that holds the type's settings, and that object makes the
    // running module on an input. The lead of 7 was given to the type only, so finding it in the
    // running module shows that the settings are handed down.
    std::unique_ptr<FrontEnd<float>> type(Kado::NewFrontEndG<float>(ps));
    ASSERT_NE(nullptr, type);
    kado_test::ScriptedFrameSource source(80, {}, statusEofE);
    std::unique_ptr<FrontEndCtrl<float>> running(type->new_front_end_ctrl(ParamSet(), &source));
    auto* module = dynamic_cast<EnergySilenceTrace*>(running.get());
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(7, module->get_lead_lag().speech_lead);
    EXPECT_EQ(source.get_dim(), module->get_dim());
}

// ---------------------------------------------------------------------------
// Engine call-backs.

struct CallBackFixture : ModuleFixture {
    // The base is built before the members, so the module receives the address of a call-back
    // object that is not constructed yet. That address must not be used until this constructor has
    // finished.
    CallBackFixture(std::vector<kado_test::ScriptedFrame> frames, ParamSet params)
        : ModuleFixture(std::move(frames), 80, WithCallBack(params, &callback)),
          period(15),
          callback(&client, &period)
    {}
    static ParamSet WithCallBack(ParamSet params, Kado::CallBack* cb)
    {
        // The entry is stored with its type name next to the pointer. The parameters are taken by
        // value, so the caller's set is not changed.
        params.insert("engine_callback", "Kado::CallBack*", cb);
        return params;
    }
    // The client and the period are declared before the call-back because it is built from their
    // addresses.
    kado_test::ScriptedCallbacks client;
    kado_test::FixedFramePeriod period;
    Kado::CallBack callback;
};

TEST_F(EnergySilenceTraceCallBackTest, EveryProcessedFrameReportsItsEnergy)
{
    auto const frames = Audio(80, {{30, 50}});
    std::vector<float> energies;
    ReferenceTracks(frames, &energies);
    // A positive frame size sets the time per frame. With -1 the time comes from the fixed period
    // of 15, so frame 3 is reported at 45 in the first run and at 30 in the second.
    for (int frame_size : {-1, 10}) {
        SCOPED_TRACE(frame_size);
        CallBackFixture f(frames,
                          ModuleParams({{"frame_size", std::to_string(frame_size).c_str()}}));
        ASSERT_TRUE(f.open());
        ReadAll(f.module, 80);
        ASSERT_EQ(80u, f.client.audio.size());
        int const ms = frame_size > 0 ? frame_size : 15;
        for (int i = 0; i < 80; ++i) {
            EXPECT_EQ(i * ms, f.client.audio[i].time);
            // The client gets the energy as an integer with the fraction cut off, not rounded.
            EXPECT_EQ(static_cast<int>(energies[i]), f.client.audio[i].value);
        }
        EXPECT_TRUE(f.client.speech.empty());  // not asked for
    }
}

TEST_F(EnergySilenceTraceCallBackTest, DeliveredFramesReportTheirDecision)
{
    auto const frames = Audio(120, {{50, 70}});
    CallBackFixture f(frames,
                      ModuleParams({{"make_speech_callback", "true"}, {"frame_size", "10"}}));
    ASSERT_TRUE(f.open());
    Delivered const d = ReadAll(f.module, 80);
    // These calls belong to delivery and not to processing: there is one for each frame read, and
    // its value agrees with the status the reader got.
    ASSERT_EQ(120u, f.client.speech.size());
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(i * 10, f.client.speech[i].time);
        EXPECT_EQ(d.status[i] == 2u ? 1 : 0, f.client.speech[i].value) << i;
    }
}

TEST_F(EnergySilenceTraceCallBackTest, ARefusedSpeechCallBackIsAnError)
{
    CallBackFixture f(Audio(60, {}), ModuleParams({{"make_speech_callback", "true"}}));
    // The client turns down every call. Here the refusal comes back to the reader as an error,
    // unlike the refused audio call in the next test.
    f.client.set_accept(false);
    ASSERT_TRUE(f.open());
    std::vector<float> out(80, -7.0f);
    DataStatus word;
    EXPECT_EQ(statusErrE, f.module.read_frame(out.data(), true, &word));
    EXPECT_EQ("EnergySilenceTrace: error calling SpeechCallBack.",
              kado_test::message_text(f.module.get_error_info().get_message()));
    // The frame was consumed and its status written.
    EXPECT_EQ(1, f.module.get_frame_index());
    EXPECT_EQ(4u, word.get_word());
}

TEST_F(EnergySilenceTraceCallBackTest, ARefusedAudioCallBackIsLoggedAndProcessingGoesOn)
{
    kado_test::LogCapture log("ERROR");
    auto const frames = Audio(40, {});
    std::vector<float> energies;
    ReferenceTracks(frames, &energies);
    CallBackFixture f(frames, ParamSet());
    f.client.set_accept(false);
    ASSERT_TRUE(f.open());
    Delivered const d = ReadAll(f.module, 80);
    EXPECT_EQ(statusEofE, d.last);
    EXPECT_EQ(40u, d.status.size());
    // Every one of the 40 frames is logged as refused, and still all are delivered and the reading
    // ends with the normal end of data.
    EXPECT_EQ(40, log.count("Error on audio callback call: AudioCallBack("));
    std::string const first = "Error on audio callback call: AudioCallBack(0," +
                              std::to_string(static_cast<int>(energies[0])) + ").";
    EXPECT_EQ(1, log.count(first)) << log.text();
}

TEST_F(EnergySilenceTraceCallBackTest, LoudAudioReachesTheClientAsTheLargestInteger)
{
    // A full-scale 500 Hz square wave: a band-pass energy of about 3.4e9.
    std::vector<kado_test::ScriptedFrame> frames;
    // The wave changes sign every 8 samples, so a period has 16, which is 500 Hz at 8000 samples a
    // second. A frame holds five whole periods, so the wave runs on evenly across frames.
    for (int f = 0; f < 30; ++f) {
        kado_test::ScriptedFrame frame{std::vector<float>(80), 2u};
        for (int k = 0; k < 80; ++k)
            frame.values[k] = (k / 8) % 2 == 0 ? 32767.0f : -32768.0f;
        frames.push_back(frame);
    }
    std::vector<float> energies;
    ReferenceTracks(frames, &energies);
    // Makes sure the case is a real one: the energy must be above INT_MAX, 2147483647, so that it
    // does not fit in the integer given to the client. Converting it without a limit would be
    // undefined.
    ASSERT_GT(energies[10], 3.0e9f);
    kado_test::LogCapture log("ERROR");
    CallBackFixture f(frames, ParamSet());
    f.client.set_accept(false);
    ASSERT_TRUE(f.open());
    ReadAll(f.module, 80);
    ASSERT_EQ(30u, f.client.audio.size());
    EXPECT_EQ(INT_MAX, f.client.audio[10].value);
    // The log names the frame by its index, 10, and not by its time, which the fixed period of 15
    // would make 150.
    EXPECT_EQ(1, log.count("AudioCallBack(10," + std::to_string(INT_MAX) + ")."));
}

}  // namespace
