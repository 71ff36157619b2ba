// PitchDet: the module over frame and sample streams, checked against the
// independent tracker tools/pitch_reference.py and against its estimator.
#include "fe_pitch_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fe_signal_module_test.h"
#include "kado_log_capture.h"
#include "master_logger_test.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {
namespace fe_pitch_kado_test {

using Kado::DataStatus;
using Kado::ParamSet;
using Kado::PitchDet;
using kado_test::Delivered;
using kado_test::Keys;
using kado_test::Params;
using kado_test::ReadAll;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;
using ::testing::HasSubstr;

// At 8000 Hz a shift of 80 samples is 10 ms. The estimators in these tests are set up with windows
// of three shifts, 240 samples, so n blocks of input give n - 2 windows.
int const kRate = 8000;
int const kShift = 80;

// Speech-like audio: a pulse train through a resonance, its pitch gliding
// 90 -> 250 -> 90 Hz in each voiced stretch, between gaps of noise only;
// noise 20 dB below the voiced level throughout.
std::vector<float> SpeechLike(double seconds)
{
    // The length must reach past the first pulse, at about 0.16 s; with no pulse, energy and count
    // are both zero and the gain is 0/0. The shortest signal asked for here is 0.2 s.
    int const count = static_cast<int>(seconds * kRate);
    std::vector<double> voiced(count, 0.0);
    // Pole radius and angle of a two-pole resonator at 600 Hz. A radius below 1 makes each pulse
    // ring and die away instead of growing.
    double const r = 0.95;
    double const theta = 2.0 * M_PI * 600.0 / kRate;
    double y1 = 0.0, y2 = 0.0, phase = 0.0;
    for (int i = 0; i < count; ++i) {
        double const t = static_cast<double>(i) / kRate;
        double const within = std::fmod(t, 1.0);
        bool const speaking = within > 0.15 && within < 0.85;
        double e = 0.0;
        if (speaking) {
            // A triangle over the stretch: glide 0 gives 90 Hz, 0.5 gives 250 Hz and 1 gives 90 Hz
            // again. In samples, the period runs from about 89 down to 32 and back.
            double const glide = (within - 0.15) / 0.7;  // 0 .. 1
            double const f0 = 90.0 + 160.0 * (1.0 - std::fabs(2.0 * glide - 1.0));
            // Adding up f0 / kRate, not testing i against a period, keeps the pulse spacing smooth
            // while the pitch moves. At 100 Hz the phase grows by 1/80 a sample, so a pulse falls
            // every 80 samples.
            phase += f0 / kRate;
            if (phase >= 1.0) {
                // The overshoot is kept, not reset to zero, so that periods which are not whole
                // samples do not drift.
                phase -= 1.0;
                e = 1.0;
            }
        }
        double const y = e + 2.0 * r * std::cos(theta) * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        voiced[i] = y;
    }
    double energy = 0.0;
    int speaking = 0;
    for (int i = 0; i < count; ++i) {
        // The exact zeros before the first pulse are left out, so leading silence does not lower
        // the measured level and raise the gain.
        if (voiced[i] != 0.0) {
            energy += voiced[i] * voiced[i];
            ++speaking;
        }
    }
    // Scales the RMS of the counted samples to 3000, the level the noise deviation of 300 is set
    // against.
    double const gain = 3000.0 / std::sqrt(energy / speaking);
    // A fixed seed gives the same audio for the same length on each call, which lets tests compare
    // separate runs sample for sample.
    std::mt19937 rng(64);
    std::normal_distribution<double> noise(0.0, 300.0);  // 20 dB below 3000
    std::vector<float> out(count);
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<float>(gain * voiced[i] + noise(rng));
    return out;
}

struct PitchDetTest : kado_test::MasterLoggerTest {};

// The module's feature and lag for every window of audio, read as frames.
struct Track {
    // Features and lags are filled in step, one entry of each per frame read. last holds the
    // status that ended the reading, or stays 0 when the segment did not open.
    std::vector<float> features;
    std::vector<float> lags;
    int last = 0;
};
// dim chooses how the same audio is delivered: kShift gives one block per frame, 1 gives single
// samples. Reading goes on until the first status other than statusOkE. A failed open returns an
// empty track, so callers check its length or last.
Track RunModule(std::vector<float> const& audio, Keys const& keys, int dim)
{
    ScriptedFrameSource source(dim, kado_test::FramesOf(audio, dim), Kado::statusEofE);
    PitchDet module(Params(keys), nullptr, &source);
    Track track;
    if (!module.open_segment(ParamSet())) return track;
    for (;;) {
        // Set anew before each read to a value that stands out, so a frame the module failed to
        // write shows up as -7 in the track and not as a copy of the previous feature.
        float out = -7.0f;
        DataStatus status;
        track.last = module.read_frame(&out, true, &status);
        if (track.last != Kado::statusOkE) break;
        track.features.push_back(out);
        // The lag is asked for straight after its frame, before the next read_frame can replace
        // it.
        track.lags.push_back(module.get_last_lag());
    }
    return track;
}

class PitchDetReference : public ::testing::TestWithParam<char const*> {
protected:
    // This suite derives from TestWithParam and not from the logger fixture, so it sets up the
    // master logger itself.
    void SetUp() override { kado_test::ensure_master_logger(); }
};

// Writes the audio to a file for the Python tracker, runs the module over the same samples in
// memory, and compares the two frame by frame. The tracker prints a feature and a lag for each
// frame.
TEST_P(PitchDetReference, AgreesWithTheIndependentTrackerOnEveryFrame)
{
    std::string const preemphasis = GetParam();
    std::vector<float> const audio = SpeechLike(3.0);
    kado_test::TempDir dir;
    std::string const path = dir.file("audio.f32");
    // The file holds the bare floats, 4 bytes each in the machine's own byte order and without a
    // header. The "80" and "8000" passed to the script have to stay equal to kShift and kRate.
    kado_test::write_file(
        path, std::string(reinterpret_cast<char const*>(audio.data()), audio.size() * 4));
    std::string text;
    int const status =
        kado_test::run_python("tools/pitch_reference.py", {path, "80", "8000", preemphasis}, text);
    ASSERT_EQ(0, status) << text;

    Track const track = RunModule(audio, {{"preemphasis_factor", preemphasis}}, kShift);
    EXPECT_EQ(Kado::statusEofE, track.last);
    // 3 s is 24000 samples or 300 blocks, hence 298 windows. The size is asserted because the loop
    // below runs over the module's frames.
    ASSERT_EQ(audio.size() / kShift - 2, track.features.size());
    std::istringstream in(text);
    int voiced = 0;
    float low = 1e9f, high = -1e9f;
    for (size_t t = 0; t < track.features.size(); ++t) {
        double feature = 0.0;
        int lag = -1;
        ASSERT_TRUE(in >> feature >> lag) << "frame " << t;
        // The feature may differ by 1e-4, since the two programs compute it separately and one
        // passes it through text. The lag is a whole number of samples and must match exactly.
        ASSERT_NEAR(feature, track.features[t], 1e-4) << "frame " << t;
        ASSERT_EQ(lag, static_cast<int>(track.lags[t])) << "frame " << t;
        // A lag above zero counts as voiced; unvoiced frames stay out of the low and high limits.
        if (lag > 0) {
            ++voiced;
            low = std::min(low, track.lags[t]);
            high = std::max(high, track.lags[t]);
        }
    }
    std::string extra;
    // Nothing may be left in the output: the loop alone would not notice a tracker that produced
    // more frames than the module.
    EXPECT_FALSE(in >> extra);
    // The scene is what it claims: voiced and unvoiced frames, the lags of
    // a wide glide.
    EXPECT_GT(voiced, 60);
    // With 298 frames in all, these limits rule out a track that is voiced nearly throughout or
    // hardly at all.
    EXPECT_LT(voiced, 250);
    // The glide's ends are lags of 8000 / 250 = 32 and 8000 / 90 = 89 samples, so a track that
    // follows it goes below 40 and above 70.
    EXPECT_LT(low, 40.0f);
    EXPECT_GT(high, 70.0f);

    // A sample stream gives the same track.
    Track const samples = RunModule(audio, {{"preemphasis_factor", preemphasis}}, 1);
    // Exact equality, with no tolerance: the way the input is cut up must not change even the last
    // bit of a result.
    EXPECT_EQ(track.features, samples.features);
    EXPECT_EQ(track.lags, samples.lags);
}

INSTANTIATE_TEST_SUITE_P(Preemphasis, PitchDetReference, ::testing::Values("0.97", "0"),
                         [](::testing::TestParamInfo<char const*> const& info) {
                             // Test names may hold only letters, digits and underscores, so "0.97"
                             // cannot be used as it is. Both values begin with '0', so the second
                             // character has to be checked too.
                             return std::string(
                                 info.param[0] == '0' && info.param[1] == '\0' ? "none" : "p097");
                         });

// One setup that open_segment must refuse. message and warning are matched as parts of the text,
// and an empty warning means that none is checked.
struct OpenFailureCase {
    char const* name;
    Keys keys;
    int input_dim;
    char const* message;
    char const* warning;
};

class PitchDetOpenFailures : public ::testing::TestWithParam<OpenFailureCase> {};

// A refused segment must leave the module unusable but well defined: error code 4, dimension 0,
// and reads that return an error without touching the input.
TEST_P(PitchDetOpenFailures, OpenSegmentFailsAndNothingCanBeRead)
{
    OpenFailureCase const& c = GetParam();
    kado_test::LogCapture log("WARNING");
    // Eight frames stand ready, so a failing read cannot be put down to an empty source.
    ScriptedFrameSource source(c.input_dim, ScriptedFrameSource::numbered(8, c.input_dim),
                               Kado::statusEofE);
    PitchDet module(Params(c.keys), nullptr, &source);
    EXPECT_FALSE(module.open_segment(ParamSet()));
    EXPECT_EQ(4, module.get_error_info().get_code());
    EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
    EXPECT_EQ(0, module.get_dim());
    if (*c.warning) {
        EXPECT_EQ(1, log.count(c.warning));
    }
    EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
    // Covers both the failed open and the read after it: neither may take a frame from the source.
    EXPECT_EQ(0, source.reads());
}

// The bad shifts are tried with input dimension 1, a sample stream, which fits any shift; with
// frames of 80 the mismatch of shift and dimension could be reported instead. The last two cases
// use the default shift of 80 with matching frames, so only the sampling rate is at fault.
INSTANTIATE_TEST_SUITE_P(
    Checks, PitchDetOpenFailures,
    ::testing::Values(
        OpenFailureCase{"frames_of_100",
                        {},
                        100,
                        "Error: Window shift (80) and dimension of frames (100) from previous "
                        "front end should match.",
                        "Number of dimension for previous front end (100) > 1\nIt is generally "
                        "expected that the window shift will be of (100) samples instead of "
                        "specified (80) samples."},
        OpenFailureCase{"no_dimension",
                        {},
                        0,
                        "Dimension for features from previous front end is not valid (0). It "
                        "should be at least >= 1.",
                        ""},
        OpenFailureCase{"shift_zero",
                        {{"window_shift", "0"}},
                        1,
                        "Error: Window shift (0) is not greater than 0.",
                        ""},
        OpenFailureCase{"shift_negative",
                        {{"window_shift", "-80"}},
                        1,
                        "Error: Window shift (-80) is not greater than 0.",
                        ""},
        OpenFailureCase{"shift_too_large",
                        {{"window_shift", "1000000000"}},
                        1,
                        "Error: Window shift (1000000000) makes a window too large.",
                        ""},
        OpenFailureCase{"no_lag_to_search",
                        {{"sampling_rate", "100000"}},
                        80,
                        "Sampling rate (100000) and window size (240) leave no lag to search",
                        ""},
        OpenFailureCase{"rate_zero", {{"sampling_rate", "0"}}, 80, "leave no lag to search", ""}),
    [](::testing::TestParamInfo<OpenFailureCase> const& info) { return info.param.name; });

// The rate published by the input is only compared with the module's own, never adopted. The test
// checks the warning, the property and then the features themselves.
TEST(PitchDetSamplingRate, ADifferentInputRateIsWarnedAndTheOwnIsKept)
{
    kado_test::LogCapture log("WARNING");
    std::vector<float> const audio = SpeechLike(0.5);
    ScriptedFrameSource source(kShift, kado_test::FramesOf(audio, kShift), Kado::statusEofE);
    // Has to be published before the module opens its segment, since the warning is expected from
    // that open.
    source.get_properties()->insert("sampling_rate", 16000);
    PitchDet module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(1, log.count("Sampling rate from previous module (16000) is different than "
                           "sampling rate in pitch module (8000).\nUse sampling rate defined in "
                           "pitch module by default :(8000)."));
    EXPECT_EQ(8000, module.get_properties()->find_int("sampling_rate", 0));
    EXPECT_EQ(1, module.get_dim());
    Delivered const got = ReadAll(module);
    kado_test::ensure_master_logger();
    // The same audio from a source that publishes no rate. Equal features show that 16000 did not
    // slip into the computation.
    Track const at8000 = RunModule(audio, {}, kShift);
    ASSERT_EQ(at8000.features.size(), got.frames.size());
    for (size_t t = 0; t < got.frames.size(); ++t)
        EXPECT_EQ(at8000.features[t], got.frames[t][0]) << "frame " << t;

    // The same rate, or none published, is not warned.
    log.forget();
    source.get_properties()->insert("sampling_rate", 8000);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    ScriptedFrameSource silent(kShift, {}, Kado::statusEofE);
    PitchDet other(ParamSet(), nullptr, &silent);
    ASSERT_TRUE(other.open_segment(ParamSet()));
    EXPECT_EQ(0, log.count("Sampling rate from previous module"));
}

// Runs the module beside a bare estimator that is given only the windows free of silence. The
// estimator carries state from window to window, so the later features agree only if the module
// skipped the silent ones too.
TEST_F(PitchDetTest, SilenceWindowsHaveNoValueAndLeaveTheEstimatorAlone)
{
    std::vector<float> const audio = SpeechLike(0.5);
    std::vector<ScriptedFrame> frames = kado_test::FramesOf(audio, kShift);
    // Window t covers blocks t to t + 2, so a silent block 10 makes windows 8, 9 and 10 silent.
    frames[10].status = Kado::dataSilenceE;
    ScriptedFrameSource source(kShift, frames, Kado::statusEofE);
    PitchDet module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));

    // What the estimator alone makes of the windows that are not silent.
    Kado::LogPitch alone;
    ASSERT_EQ(0, alone.init(kRate, 3 * kShift, kShift, 0));
    for (size_t t = 0; t + 2 < frames.size(); ++t) {
        SCOPED_TRACE(t);
        // The state before each read, to be compared with the state after it when the window is
        // silent.
        ParamSet before;
        module.get_state(before);
        float out = -7.0f;
        // The word starts with an extra bit, 256, and an invalid data status. The read must
        // replace the data status and leave the other bit as it was.
        DataStatus status(256u | Kado::dataInvalidE);
        ASSERT_EQ(Kado::statusOkE, module.read_frame(&out, true, &status));
        // Silent windows count as frames as well, so the index goes up on each read.
        EXPECT_EQ(static_cast<int>(t) + 1, module.get_frame_index());
        bool const silent = t >= 8 && t <= 10;
        if (silent) {
            EXPECT_EQ(256u | Kado::dataSilenceE, status.get_word());
            // For a silent window the caller's buffer is not written, so it still holds the -7 set
            // above.
            EXPECT_EQ(-7.0f, out);
            ParamSet after;
            module.get_state(after);
            for (Kado::ParamIter it = before.begin(); it; ++it)
                EXPECT_EQ(it.get_value(), after.find_string(it.get_name(), "")) << it.get_name();
        } else {
            EXPECT_EQ(256u | Kado::dataOkE, status.get_word());
            std::vector<float> window(audio.begin() + t * kShift, audio.begin() + (t + 3) * kShift);
            float expected = 0.0f;
            alone.Compute_Pitch(window.data(), &expected, nullptr);
            EXPECT_EQ(expected, out);
        }
    }
    EXPECT_EQ(Kado::statusEofE, module.read_frame(nullptr, true, nullptr));
}

// One silence-marked sample in block 3 marks the windows holding block 3
// (1, 2 and 3) and no others.
TEST_F(PitchDetTest, ASilenceSampleMarksOnlyTheWindowsHoldingItsBlock)
{
    std::vector<float> const audio = SpeechLike(0.2);
    Track const frames = RunModule(audio, {}, kShift);
    std::vector<ScriptedFrame> samples = kado_test::FramesOf(audio, 1);
    // Sample 3 * 80 + 17 = 257 lies inside block 3, which spans samples 240 to 319.
    samples[3 * kShift + 17].status = Kado::dataSilenceE;
    ScriptedFrameSource stream(1, samples, Kado::statusEofE);
    PitchDet module(ParamSet(), nullptr, &stream);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const got = ReadAll(module);
    EXPECT_EQ(Kado::statusEofE, got.last);
    ASSERT_EQ(audio.size() / kShift - 2, got.words.size());
    for (size_t t = 0; t < got.words.size(); ++t) {
        bool const holds_block_3 = t >= 1 && t <= 3;
        EXPECT_EQ(holds_block_3 ? 4u : 2u, got.words[t]) << "window " << t;
        // Only window 0 is compared. Windows 1 to 3 have no feature, and from window 4 on the
        // estimator has seen a different past than in the run without silence.
        if (t == 0) {
            EXPECT_EQ(frames.features[0], got.frames[t][0]);
        }
    }
}

// Training changes the features but has to do so repeatably: two runs over the same segment must
// not depend on what the rest of the process does with drand48.
TEST_F(PitchDetTest, TrainingRunsOverOneSegmentAreIdentical)
{
    std::vector<float> const audio = SpeechLike(1.0);
    Track const plain = RunModule(audio, {}, kShift);
    Track const first = RunModule(audio, {{"pitch_training", "1"}}, kShift);
    // Something else draws from the generator in between.
    srand48(7);
    drand48();
    Track const second = RunModule(audio, {{"pitch_training", "1"}}, kShift);
    ASSERT_FALSE(first.features.empty());
    EXPECT_EQ(first.features, second.features);
    // Without this check the test would also pass if pitch_training had no effect at all.
    EXPECT_NE(plain.features, first.features);
    EXPECT_EQ(plain.lags.size(), first.lags.size());
}

// Turns the output of get_state into input for open_segment: the names come out with a type suffix
// and go in without it, so "imin.int" becomes "imin". A name without a dot is kept whole, as
// substr then gets npos as its length.
ParamSet Bare(ParamSet const& saved)
{
    ParamSet bare;
    for (Kado::ParamIter it = saved.begin(); it; ++it) {
        std::string const& name = it.get_name();
        bare.insert(name.substr(0, name.rfind('.')), it.get_value());
    }
    return bare;
}

// Splits the audio between two modules and hands the state from one to the other. The second must
// go on as if a single estimator had seen all the windows.
TEST_F(PitchDetTest, SavedStateContinuesTheTrackExactly)
{
    std::vector<float> const audio = SpeechLike(1.0);
    // 8000 samples split into 4000 each, which is 50 whole blocks, so no samples are lost at the
    // cut.
    size_t const half = audio.size() / 2;
    std::vector<float> const first(audio.begin(), audio.begin() + half);
    std::vector<float> const second(audio.begin() + half, audio.end());

    ScriptedFrameSource source1(kShift, kado_test::FramesOf(first, kShift), Kado::statusEofE);
    PitchDet module1(ParamSet(), nullptr, &source1);
    ASSERT_TRUE(module1.open_segment(ParamSet()));
    ReadAll(module1);
    ParamSet saved;
    ASSERT_TRUE(module1.get_state(saved));

    // A new module restores it: get_state gives it back exactly.
    ScriptedFrameSource source2(kShift, kado_test::FramesOf(second, kShift), Kado::statusEofE);
    PitchDet module2(ParamSet(), nullptr, &source2);
    ASSERT_TRUE(module2.open_segment(Bare(saved))) << module2.get_error_info().get_message();
    ParamSet restored;
    ASSERT_TRUE(module2.get_state(restored));
    std::vector<std::string> names, values, expected_values;
    for (Kado::ParamIter it = restored.begin(); it; ++it) {
        names.push_back(it.get_name());
        values.push_back(it.get_value());
    }
    for (Kado::ParamIter it = saved.begin(); it; ++it)
        expected_values.push_back(it.get_value());
    // Names and order are both fixed here. The check of the last value below relies on state
    // coming last.
    EXPECT_EQ((std::vector<std::string>{"running_mean_log.float", "smooth_logpitch.float",
                                        "min_logpitch.float", "max_logpitch.float",
                                        "prev_smooth_logpitch.float", "imin.int", "imax.int",
                                        "state.int"}),
              names);
    EXPECT_EQ(expected_values, values);
    // State 1 marks values that are to be restored; 0 would make the segment start afresh.
    EXPECT_EQ("1", values.back());
    Delivered const continued = ReadAll(module2);

    // The estimator fed every window of both halves without a break.
    Kado::LogPitch uninterrupted;
    ASSERT_EQ(0, uninterrupted.init(kRate, 3 * kShift, kShift, 0));
    std::vector<float> expected;
    // Each half is cut into windows by itself, 48 apiece. The two windows that would straddle the
    // cut are left out, because neither module sees them.
    for (std::vector<float> const* part : {&first, &second}) {
        for (size_t t = 0; (t + 3) * kShift <= part->size(); ++t) {
            std::vector<float> window(part->begin() + t * kShift, part->begin() + (t + 3) * kShift);
            float feature = 0.0f;
            uninterrupted.Compute_Pitch(window.data(), &feature, nullptr);
            if (part == &second) expected.push_back(feature);
        }
    }
    ASSERT_EQ(expected.size(), continued.frames.size());
    for (size_t t = 0; t < expected.size(); ++t)
        EXPECT_EQ(expected[t], continued.frames[t][0]) << "frame " << t;
}

// Checks the two ways of not restoring: state 0 goes back to the initial values and the segment
// runs, while a bad state fails the segment and must not leave half of its values behind.
TEST(PitchDetState, StateZeroStartsAfreshAndRefusedStatesFailTheSegment)
{
    kado_test::LogCapture log("INFO");
    std::vector<float> const audio = SpeechLike(0.5);
    ScriptedFrameSource source(kShift, kado_test::FramesOf(audio, kShift), Kado::statusEofE);
    PitchDet module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const fresh = ReadAll(module);
    ParamSet saved;
    module.get_state(saved);
    // The state of a module that has opened a segment but read nothing, used below as the picture
    // of a fresh estimator.
    ParamSet initial;
    {
        PitchDet unused(ParamSet(), nullptr, &source);
        ASSERT_TRUE(unused.open_segment(ParamSet()));
        unused.get_state(initial);
    }

    ParamSet zero = Bare(saved);
    // The other saved values stay in the set, so the comparison with initial shows that state 0
    // makes the module ignore them.
    zero.insert("state", 0);
    log.forget();
    // ReadAll ran the source to its end; it is reopened so that there are frames again for the
    // comparison below.
    ASSERT_TRUE(source.open_segment(ParamSet()));
    ASSERT_TRUE(module.open_segment(zero));
    EXPECT_EQ(1, log.count("Restore state: 0"));
    ParamSet now;
    module.get_state(now);
    for (Kado::ParamIter it = initial.begin(); it; ++it)
        EXPECT_EQ(it.get_value(), now.find_string(it.get_name(), "")) << it.get_name();
    EXPECT_EQ(fresh.frames, ReadAll(module).frames);

    struct Case {
        char const* name;
        char const* key;
        char const* value;  // null: removed
        char const* message;
    } const cases[] = {
        {"state_1_without_imax", "imax", nullptr, "required value \"imax\" is missing"},
        {"state_2", "state", "2", "state (2) is neither 0"},
        {"imax_500", "imax", "500", "lag range"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the good saved state and spoils one key, so the refusal can only
        // come from that key.
        ParamSet s = Bare(saved);
        if (c.value) {
            s.insert(c.key, c.value);
        } else {
            s.erase(c.key);
        }
        ASSERT_TRUE(source.open_segment(ParamSet()));
        EXPECT_FALSE(module.open_segment(s));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
        // After a refusal the estimator must hold the initial values, neither those of the segment
        // before nor a part of the refused set.
        ParamSet kept;
        module.get_state(kept);
        for (Kado::ParamIter it = initial.begin(); it; ++it)
            EXPECT_EQ(it.get_value(), kept.find_string(it.get_name(), "")) << it.get_name();
    }
    // A later good segment works again.
    ASSERT_TRUE(source.open_segment(ParamSet()));
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(fresh.frames, ReadAll(module).frames);
}

TEST_F(PitchDetTest, InputFailuresAreErrorsAndWaitsLoseNothing)
{
    std::vector<float> const audio = SpeechLike(0.2);
    Track const expected = RunModule(audio, {}, kShift);

    // Waits between frames and between samples.
    for (int dim : {kShift, 1}) {
        SCOPED_TRACE(dim);
        ScriptedFrameSource source(dim, kado_test::FramesOf(audio, dim), Kado::statusEofE);
        std::vector<int> answers;
        // One wait before each delivery: 20 pairs for frames of 80, 1600 pairs for single samples.
        // In the second case waits also fall inside a block, where the samples already collected
        // have to be kept.
        for (size_t i = 0; i < audio.size() / dim; ++i) {
            answers.push_back(Kado::statusWaitE);
            answers.push_back(Kado::statusOkE);
        }
        source.script_answers(answers);
        PitchDet module(ParamSet(), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        // Passing false asks for reads that do not block, so a wait is an ordinary answer here;
        // the blocking cases below expect it to be an error.
        Delivered const got = ReadAll(module, false);
        EXPECT_EQ(Kado::statusEofE, got.last);
        ASSERT_EQ(expected.features.size(), got.frames.size());
        for (size_t t = 0; t < got.frames.size(); ++t)
            EXPECT_EQ(expected.features[t], got.frames[t][0]);
    }

    struct Case {
        char const* name;
        int dim;
        Kado::StatusCode after;
        int answer;  // scripted after the first block, 0: none
        char const* message;
    } const cases[] = {
        {"frames_fail", kShift, Kado::statusErrE, 0,
         "Received error status code while reading frame from previous front end."},
        {"samples_fail", 1, Kado::statusErrE, 0,
         "Received error status code from previous front end while collecting frame from "
         "stream front end."},
        {"frames_wait_blocking", kShift, Kado::statusWaitE, 0,
         "Received wait status on read_frame() when blocking is requested."},
        {"samples_wait_blocking", 1, Kado::statusWaitE, 0,
         "Received wait status on read_frame() when blocking is requested."},
        {"frames_status_5", kShift, Kado::statusEofE, 5,
         "Status code (5) from previous front end is not supported."},
        {"samples_status_5", 1, Kado::statusEofE, 5,
         "Status code (5) from previous front end is not supported."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Two blocks are one short of a window, so the first read has to go on to the status that
        // follows them and cannot return a frame before it.
        std::vector<float> const some(kShift * 2, 100.0f);
        ScriptedFrameSource source(c.dim, kado_test::FramesOf(some, c.dim), c.after);
        if (c.answer) source.script_answers({c.answer});
        PitchDet module(ParamSet(), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
    }

    // Nothing is read before a segment opens.
    ScriptedFrameSource source(kShift, kado_test::FramesOf(audio, kShift), Kado::statusEofE);
    PitchDet module(ParamSet(), nullptr, &source);
    EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
    EXPECT_THAT(module.get_error_info().get_message(), HasSubstr("before a successful"));
    // The source has frames to give, so a count of 0 shows that the module refused before asking
    // for input.
    EXPECT_EQ(0, source.reads());
}

// A window needs three blocks. With fewer the segment ends normally, not with an error, and no
// partial window is padded out.
TEST_F(PitchDetTest, ShortSegmentsEndWithoutFrames)
{
    for (int blocks : {0, 1, 2}) {
        SCOPED_TRACE(blocks);
        ScriptedFrameSource source(kShift, ScriptedFrameSource::numbered(blocks, kShift),
                                   Kado::statusEofE);
        PitchDet module(ParamSet(), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(Kado::statusEofE, module.read_frame(nullptr, true, nullptr));
        // Asking again after the end gives the same answer, and the frame index stays at 0.
        EXPECT_EQ(Kado::statusEofE, module.read_frame(nullptr, true, nullptr));
        EXPECT_EQ(0, module.get_frame_index());
    }
}

}  // namespace fe_pitch_kado_test
}  // namespace
