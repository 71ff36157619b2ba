// ProdFFT: windows of the input samples into power spectra, checked against
// the direct DFT of each window computed here in double.
#include "fe_prod_fft_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assembly_frames.h"
#include "fe_signal_module_test.h"
#include "kado_log_capture.h"
#include "master_logger_test.h"
#include "scripted_frame_source.h"

namespace {
namespace fe_prod_fft_kado_test {

using Kado::DataStatus;
using Kado::ParamSet;
using Kado::ProdFFT;
using Kado::StatusCode;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;
using ::testing::HasSubstr;

using kado_test::Delivered;
using kado_test::Keys;
using kado_test::Params;
using kado_test::ReadAll;

// Window t of the samples as the module analyses it: w * y over the first
// window_size samples from t * shift, y pre-emphasised with a (the sample
// before the segment counts as 0), zero-padded to n.
std::vector<double> ExpectedPower(std::vector<float> const& x, int t, int shift,
                                  std::vector<double> const& window, double a, int n)
{
    // Starts as n zeros, so the part beyond the window is the padding. The window must not be
    // longer than n.
    std::vector<double> z(n, 0.0);
    int const start = t * shift;
    // x must reach to the end of window t, that is to t * shift + window.size() samples; nothing
    // here checks it.
    for (size_t i = 0; i < window.size(); ++i) {
        double y = x[start + i];
        // The first sample of a later window is reduced by the sample just before that window, not
        // by 0, because pre-emphasis runs over the segment and not over each window by itself.
        if (a > 0.0) y -= a * (start + i > 0 ? static_cast<double>(x[start + i - 1]) : 0.0);
        // The pre-emphasised sample is rounded to float before the window is applied in double.
        z[i] = window[i] * static_cast<float>(y);
    }
    return kado_test::DirectPower(z, n);
}

struct ProdFFTTest : kado_test::MasterLoggerTest {};

struct SpectrumCase {
    char const* name;
    Keys keys;
    // These numbers repeat what the keys set, or the module's defaults where the keys are silent,
    // so both must be changed together.
    int shift;
    int window;
    int fft;
    // Pre-emphasis factor for the reference, where 0 switches it off.
    double a;
};

class ProdFFTSpectra : public ::testing::TestWithParam<SpectrumCase> {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
};

TEST_P(ProdFFTSpectra, EveryWindowIsThePowerSpectrumOfItsSamples)
{
    SpectrumCase const& c = GetParam();
    int const inputs = 12;
    std::vector<float> const audio = kado_test::TestAudio(inputs * c.shift);
    ScriptedFrameSource source(c.shift, kado_test::FramesOf(audio, c.shift), Kado::statusEofE);
    ProdFFT module(Params(c.keys), nullptr, &source);
    // The dimension is unknown until the settings have been checked in the open, and is then half
    // the FFT size: 128 for 256 points, without the bin at half the sampling rate.
    EXPECT_EQ(0, module.get_dim());
    ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    EXPECT_EQ(c.fft / 2, module.get_dim());

    // Rounded up to whole frames: (256 + 79) / 80 = 4 for the defaults and (400 + 159) / 160 = 3
    // for the padded case.
    int const per_window = (c.window + c.shift - 1) / c.shift;
    // No output before a whole window has arrived.
    std::vector<float> out(c.fft / 2);
    // One blocking read pulls in as many input frames as the first window needs and no more, which
    // the read count then confirms.
    ASSERT_EQ(Kado::statusOkE, module.read_frame(out.data(), true, nullptr));
    EXPECT_EQ(per_window, source.reads());
    EXPECT_EQ(1, module.get_frame_index());
    kado_test::ExpectSpectrumNear(
        out, ExpectedPower(audio, 0, c.shift, kado_test::HammingWindow(c.window), c.a, c.fft), 1e-4,
        0);

    Delivered const rest = ReadAll(module);
    EXPECT_EQ(Kado::statusEofE, rest.last);
    // 12 inputs with 4 per window give 9 windows. One has been read above, so 8 remain.
    ASSERT_EQ(static_cast<size_t>(inputs - per_window), rest.frames.size());
    for (size_t i = 0; i < rest.frames.size(); ++i) {
        int const t = static_cast<int>(i) + 1;
        // The word 2 marks an ordinary window; silence would show as 4.
        EXPECT_EQ(2u, rest.words[i]);
        kado_test::ExpectSpectrumNear(
            rest.frames[i],
            ExpectedPower(audio, t, c.shift, kado_test::HammingWindow(c.window), c.a, c.fft), 1e-4,
            t);
    }
    EXPECT_EQ(inputs - per_window + 1, module.get_frame_index());
    // The end is lasting: asking again gives the same answer and not an error.
    EXPECT_EQ(Kado::statusEofE, module.read_frame(out.data(), true, nullptr));
}

// The padded case is the one where window and FFT size differ, 400 against 512, so it alone
// exercises the zeros behind the window.
INSTANTIATE_TEST_SUITE_P(
    Settings, ProdFFTSpectra,
    ::testing::Values(SpectrumCase{"defaults", {}, 80, 256, 256, 0.0},
                      SpectrumCase{
                          "preemphasis", {{"preemphasis_factor", "0.97"}}, 80, 256, 256, 0.97},
                      SpectrumCase{"zero_padding",
                                   {{"sampling_rate", "16000"},
                                    {"window_size", "400"},
                                    {"window_shift", "160"},
                                    {"fft_size", "512"}},
                                   160,
                                   400,
                                   512,
                                   0.0},
                      // Not a window type: Hamming's table.
                      SpectrumCase{"unknown_type", {{"window_type", "hann"}}, 80, 256, 256, 0.0}),
    [](::testing::TestParamInfo<SpectrumCase> const& info) { return info.param.name; });

struct KnownAnswerCase {
    char const* name;
    // Just its sign matters for the module, which gets the factor 1.0 when it is above 0 and 0.0
    // otherwise.
    double a;
    // Expected power per bin for windows 0 and 1 (bin 0, other bins).
    double first_dc, first_other, later_dc, later_other;
};

class ProdFFTKnownAnswers : public ::testing::TestWithParam<KnownAnswerCase> {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
};

TEST_P(ProdFFTKnownAnswers, RectangularWindowOfAConstant)
{
    KnownAnswerCase const& k = GetParam();
    float const c = 3.0f;
    // Six frames of 80 samples give 6 - 4 + 1 = 3 windows: one at the start of the segment and two
    // later ones.
    ScriptedFrameSource source(80, kado_test::FramesOf(std::vector<float>(80 * 6, c), 80),
                               Kado::statusEofE);
    ProdFFT module(
        Params({{"window_type", "rectangular"}, {"preemphasis_factor", k.a > 0 ? "1.0" : "0.0"}}),
        nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const d = ReadAll(module);
    ASSERT_EQ(3u, d.frames.size());
    for (size_t t = 0; t < d.frames.size(); ++t) {
        // The first window is special because the sample before the segment counts as 0. With
        // factor 1 it keeps 3 - 0 = 3 in front of zeros, a single pulse with power 9 in each bin,
        // while later windows are 3 - 3 = 0 throughout.
        double const dc = t == 0 ? k.first_dc : k.later_dc;
        double const other = t == 0 ? k.first_other : k.later_other;
        // The added 1 keeps the allowance at 0.001 where the expected power is 0; for 589824 it
        // grows to about 590.
        EXPECT_NEAR(dc, d.frames[t][0], 1e-3 * (dc + 1.0)) << "window " << t;
        for (int bin = 1; bin < 128; ++bin)
            ASSERT_NEAR(other, d.frames[t][bin], 1e-3 * (other + 1.0))
                << "window " << t << " bin " << bin;
    }
}

// Without pre-emphasis the 256 samples of 3 add up to 768 in bin 0, and they cancel in the other
// bins.
INSTANTIATE_TEST_SUITE_P(
    Constants, ProdFFTKnownAnswers,
    ::testing::Values(KnownAnswerCase{"plain", 0.0, 768.0 * 768.0, 0.0, 768.0 * 768.0, 0.0},
                      KnownAnswerCase{"preemphasis_one", 1.0, 9.0, 9.0, 0.0, 0.0}),
    [](::testing::TestParamInfo<KnownAnswerCase> const& info) { return info.param.name; });

struct InitFailureCase {
    char const* name;
    Keys keys;
    int input_dim;
    char const* message;
    // Text of a warning that must come along with the error. An empty string means that the case
    // does not look for one.
    char const* warning;
};

class ProdFFTInitFailures : public ::testing::TestWithParam<InitFailureCase> {};

TEST_P(ProdFFTInitFailures, FirstOpenFailsWithTheCheckAndTriesAgainLater)
{
    InitFailureCase const& c = GetParam();
    kado_test::LogCapture log("WARNING");
    ScriptedFrameSource source(c.input_dim, ScriptedFrameSource::numbered(8, c.input_dim),
                               Kado::statusEofE);
    ProdFFT module(Params(c.keys), nullptr, &source);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_EQ(4, module.get_error_info().get_code());
        std::string const& message = module.get_error_info().get_message();
        EXPECT_THAT(message, HasSubstr(c.message));
        EXPECT_THAT(message, HasSubstr("Initialization failed in open segment."));
        // A failed open must not publish a dimension, or the next module could size itself by it.
        EXPECT_EQ(0, module.get_dim());
    }
    if (*c.warning) {
        // One warning for each of the two attempts, so the check is repeated in full and not
        // skipped the second time.
        EXPECT_EQ(2, log.count(c.warning));
    }
    // Nothing can be read from a module that never opened.
    EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
    // The source has frames to offer, but a read after a failed open must stop before asking for
    // them.
    EXPECT_EQ(0, source.reads());
}

// Settings beside the broken one are chosen so that an earlier check does not get in the way: a
// window of 160 fits into 200 points, which leaves the power of 2 as the fault. Size 1 is refused
// too, although it is 2 to the power 0. The usual Hamming formula divides by the window size less
// one, so a single sample has no such window. An input of dimension 1 is a stream, for which no
// match with the shift is demanded.
INSTANTIATE_TEST_SUITE_P(
    Checks, ProdFFTInitFailures,
    ::testing::Values(
        InitFailureCase{"not_power_of_two",
                        {{"window_size", "160"}, {"fft_size", "200"}},
                        80,
                        "Error: fft size (200) is not a power of 2.",
                        ""},
        InitFailureCase{"fft_size_one",
                        {{"window_size", "1"}, {"fft_size", "1"}},
                        80,
                        "Error: fft size (1) is not a power of 2.",
                        ""},
        InitFailureCase{"window_above_fft",
                        {{"fft_size", "128"}},
                        80,
                        "Error: Window size (256) is greater than fft size (128).",
                        ""},
        InitFailureCase{"window_zero",
                        {{"window_size", "0"}},
                        80,
                        "Error: Window size (0) is not greater than 0.",
                        ""},
        InitFailureCase{"hamming_of_one",
                        {{"window_size", "1"}},
                        80,
                        "Hamming window creation failed for window size (1).",
                        ""},
        InitFailureCase{"no_dimension",
                        {},
                        0,
                        "Dimension for features from previous front end is not valid (0). It "
                        "should be at least >= 1.",
                        ""},
        InitFailureCase{"shift_not_frame_size",
                        {},
                        100,
                        "Error: Window shift (80) and dimension of frames (100) from previous "
                        "front end should match.",
                        "Number of dimension for previous front end (100) > 1\nIt is generally "
                        "expected that the window shift will be of (100) samples instead of "
                        "specified (80) samples."},
        InitFailureCase{"stream_without_shift",
                        {{"window_shift", "0"}},
                        1,
                        "Error: Window shift (0) is not greater than 0.",
                        ""}),
    [](::testing::TestParamInfo<InitFailureCase> const& info) { return info.param.name; });

TEST(ProdFFTWindowType, UnknownTypeWarnsAndRectangularWorksWithOneSample)
{
    {
        // The capture lives just within this block, so that the ordinary logger can be set up
        // again for the second half.
        kado_test::LogCapture log("WARNING");
        ScriptedFrameSource source(80, ScriptedFrameSource::numbered(4, 80), Kado::statusEofE);
        ProdFFT module(Params({{"window_type", "hann"}}), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(1, log.count("Window type (hann) is not supported. Use hamming window."));
    }
    kado_test::ensure_master_logger();
    // window_size 1: every window is the square of its first sample.
    std::vector<float> const audio = kado_test::TestAudio(80 * 3);
    ScriptedFrameSource source(80, kado_test::FramesOf(audio, 80), Kado::statusEofE);
    // Two points give 2 / 2 = 1 bin. That bin is the sum of the sample and one padding zero, so
    // its power is the sample squared.
    ProdFFT module(
        Params({{"window_type", "rectangular"}, {"window_size", "1"}, {"fft_size", "2"}}), nullptr,
        &source);
    ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    Delivered const d = ReadAll(module);
    ASSERT_EQ(3u, d.frames.size());
    for (int t = 0; t < 3; ++t) {
        ASSERT_EQ(1u, d.frames[t].size());
        // Windows still advance by 80 samples, so the first sample of each input frame is used and
        // the other 79 have no effect.
        EXPECT_FLOAT_EQ(audio[80 * t] * audio[80 * t], d.frames[t][0]);
    }
}

TEST_F(ProdFFTTest, BlockingReadOnAWaitingInputFails)
{
    // No frames at all: the source answers wait from the first read on. The module hands this on
    // when not blocking and makes it an error when blocking.
    ScriptedFrameSource source(80, {}, Kado::statusWaitE);
    ProdFFT module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(Kado::statusWaitE, module.read_frame(nullptr, false, nullptr));
    EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
    EXPECT_THAT(module.get_error_info().get_message(),
                HasSubstr("Received wait status on read_frame() when blocking is requested."));

    // The same for a stream input, in mid-frame.
    ScriptedFrameSource stream(1, kado_test::FramesOf(std::vector<float>(10, 1.0f), 1),
                               Kado::statusWaitE);
    ProdFFT collector(ParamSet(), nullptr, &stream);
    ASSERT_TRUE(collector.open_segment(ParamSet()));
    EXPECT_EQ(Kado::statusErrE, collector.read_frame(nullptr, true, nullptr));
    EXPECT_THAT(collector.get_error_info().get_message(),
                HasSubstr("Received wait status on read_frame() when blocking is requested."));
}

TEST_F(ProdFFTTest, WaitsAtEveryInputFrameLoseNothing)
{
    std::vector<float> const audio = kado_test::TestAudio(80 * 9);
    ScriptedFrameSource plain(80, kado_test::FramesOf(audio, 80), Kado::statusEofE);
    ProdFFT reference(ParamSet(), nullptr, &plain);
    ASSERT_TRUE(reference.open_segment(ParamSet()));
    // Frames without any wait in between serve as the measure for both interrupted runs below.
    Delivered const expected = ReadAll(reference);

    ScriptedFrameSource waiting(80, kado_test::FramesOf(audio, 80), Kado::statusEofE);
    // One wait before each of the nine frames, so the module is interrupted at each stage of
    // filling its window.
    std::vector<int> answers;
    for (int i = 0; i < 9; ++i) {
        answers.push_back(Kado::statusWaitE);
        answers.push_back(Kado::statusOkE);
    }
    waiting.script_answers(answers);
    ProdFFT module(ParamSet(), nullptr, &waiting);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // Reads without blocking, since a wait would otherwise be an error. The frames must be exactly
    // equal, not just close, because the same samples go through the same steps.
    Delivered const got = ReadAll(module, false);
    EXPECT_EQ(Kado::statusEofE, got.last);
    // 9 - 4 + 1 = 6 windows; a lost or doubled input frame would change the count.
    ASSERT_EQ(6u, got.frames.size());
    EXPECT_EQ(expected.frames, got.frames);

    // A stream input waiting between samples gives the same frames too.
    ScriptedFrameSource stream(1, kado_test::FramesOf(audio, 1), Kado::statusEofE);
    // 720 samples with a wait before each one, so a partly collected frame must survive from one
    // call to the next.
    std::vector<int> every_sample;
    for (size_t i = 0; i < audio.size(); ++i) {
        every_sample.push_back(Kado::statusWaitE);
        every_sample.push_back(Kado::statusOkE);
    }
    stream.script_answers(every_sample);
    ProdFFT collector(ParamSet(), nullptr, &stream);
    ASSERT_TRUE(collector.open_segment(ParamSet()));
    EXPECT_EQ(expected.frames, ReadAll(collector, false).frames);
}

TEST_F(ProdFFTTest, InvalidAndFailingInputsAreErrors)
{
    ScriptedFrameSource source(80, ScriptedFrameSource::numbered(2, 80), Kado::statusErrE);
    // Added behind two good frames, so the invalid one arrives third, before the first window of
    // four is complete.
    source.add_frame({std::vector<float>(80, 0.0f), Kado::dataInvalidE});
    ProdFFT module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
    EXPECT_THAT(module.get_error_info().get_message(),
                HasSubstr("Received frame with dataInvalidE status."));

    ScriptedFrameSource failing(80, ScriptedFrameSource::numbered(1, 80), Kado::statusErrE);
    ProdFFT reader(ParamSet(), nullptr, &failing);
    ASSERT_TRUE(reader.open_segment(ParamSet()));
    EXPECT_EQ(Kado::statusErrE, reader.read_frame(nullptr, true, nullptr));
    std::string const& message = reader.get_error_info().get_message();
    EXPECT_THAT(message, HasSubstr("Error status code received while reading frame."));
    // The report keeps both reasons, the module's own line and the one from the source, and takes
    // over the source's code 7.
    EXPECT_THAT(message, HasSubstr("scripted source failure"));
    EXPECT_EQ(7, reader.get_error_info().get_code());
}

// A frame whose word marks it neither speech, silence nor invalid fails the
// read with the window's reason; the next segment starts from a clean window
// and gives the spectra of its own samples only.
TEST_F(ProdFFTTest, AFrameOfNoKnownMarkFailsOnlyItsSegment)
{
    std::vector<float> const audio = kado_test::TestAudio(80 * 9);
    std::vector<ScriptedFrame> frames = kado_test::FramesOf(audio, 80);
    // The second frame loses its mark, so the failure comes when the window already holds one good
    // frame that must be forgotten later.
    frames[1].status = 0;
    ScriptedFrameSource source(80, frames, Kado::statusEofE);
    ProdFFT module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
    EXPECT_THAT(module.get_error_info().get_message(),
                HasSubstr("Error while pushing frame into window buffer."));
    int const used = source.get_frame_index();
    // The bad frame counts as used by the source. The next segment therefore begins with the third
    // frame.
    ASSERT_EQ(2, used);

    // The source is not opened again, so it goes on from where it stopped. The reference gets the
    // same 7 frames as a segment of its own.
    std::vector<float> const rest(audio.begin() + 80 * used, audio.end());
    ScriptedFrameSource plain(80, kado_test::FramesOf(rest, 80), Kado::statusEofE);
    ProdFFT reference(ParamSet(), nullptr, &plain);
    ASSERT_TRUE(reference.open_segment(ParamSet()));
    Delivered const expected = ReadAll(reference);
    ASSERT_FALSE(expected.frames.empty());

    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const got = ReadAll(module);
    EXPECT_EQ(Kado::statusEofE, got.last);
    // Equality shows that neither the good frame nor the bad one from the failed segment is left
    // in the window.
    EXPECT_EQ(expected.frames, got.frames);
}

TEST_F(ProdFFTTest, SilenceWindowsPassUncomputedAndShortSegmentsGiveNothing)
{
    std::vector<ScriptedFrame> frames = ScriptedFrameSource::numbered(6, 80);
    // Frame 4 is the fifth, so the first window is still clear of it and the other two include it.
    frames[4].status = Kado::dataSilenceE;
    ScriptedFrameSource source(80, frames, Kado::statusEofE);
    ProdFFT module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const d = ReadAll(module);
    // Windows 0..3, 1..4 (silence), 2..5 (silence).
    ASSERT_EQ(3u, d.frames.size());
    EXPECT_EQ(2u, d.words[0]);
    for (int t = 1; t < 3; ++t) {
        EXPECT_EQ(4u, d.words[t]);
        // The silent windows are delivered and counted, but the caller's buffer keeps its fill of
        // -7.
        EXPECT_EQ(std::vector<float>(128, -7.0f), d.frames[t]) << "out was written";
    }
    EXPECT_EQ(3, module.get_frame_index());
    // The caller's other bits stay; the status bits are replaced.
    DataStatus word(8u | Kado::dataInvalidE);
    EXPECT_EQ(Kado::statusEofE, module.read_frame(nullptr, true, &word));

    // Three frames are 240 samples, fewer than the 256 of a window. The segment then ends without
    // output, and nothing is padded to complete it.
    ScriptedFrameSource short_source(80, ScriptedFrameSource::numbered(3, 80), Kado::statusEofE);
    ProdFFT short_module(ParamSet(), nullptr, &short_source);
    ASSERT_TRUE(short_module.open_segment(ParamSet()));
    EXPECT_EQ(Kado::statusEofE, short_module.read_frame(nullptr, true, nullptr));
    EXPECT_EQ(Kado::statusEofE, short_module.read_frame(nullptr, true, nullptr));
    EXPECT_EQ(0, short_module.get_frame_index());
}

TEST_F(ProdFFTTest, StatusBitsOfTheCallerAreKept)
{
    ScriptedFrameSource source(80, ScriptedFrameSource::numbered(5, 80), Kado::statusEofE);
    source.add_frame({std::vector<float>(80, 1.0f), Kado::dataSilenceE});
    ProdFFT module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // Carries both a foreign bit and two status marks. Both marks must go when the first window
    // reports dataOkE, and bit 256 must stay.
    DataStatus word(256u | Kado::dataInvalidE | Kado::dataSilenceE);
    ASSERT_EQ(Kado::statusOkE, module.read_frame(nullptr, true, &word));
    EXPECT_EQ(256u | Kado::dataOkE, word.get_word());
    // The silent frame is the sixth input, so the second window, over frames 1 to 4, is still
    // ordinary and the third holds it. The word is used again without a reset, so dataOkE must be
    // replaced in turn.
    ASSERT_EQ(Kado::statusOkE, module.read_frame(nullptr, true, &word));
    ASSERT_EQ(Kado::statusOkE, module.read_frame(nullptr, true, &word));
    EXPECT_EQ(256u | Kado::dataSilenceE, word.get_word());
}

TEST_F(ProdFFTTest, ASecondSegmentOverTheSameAudioGivesTheSameFrames)
{
    std::vector<float> const audio = kado_test::TestAudio(80 * 8);
    ScriptedFrameSource source(80, kado_test::FramesOf(audio, 80), Kado::statusEofE);
    // Pre-emphasis is switched on because it carries a sample from one frame to the next. If that
    // sample outlived the segment, the first value of the second run would differ.
    ProdFFT module(Params({{"preemphasis_factor", "0.97"}}), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const first = ReadAll(module);
    ASSERT_EQ(5u, first.frames.size());
    // The source is opened again first so that it starts over; opening the module alone would not
    // rewind it.
    ASSERT_TRUE(source.open_segment(ParamSet()));
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // The frame count belongs to the segment and starts from 0 again.
    EXPECT_EQ(0, module.get_frame_index());
    EXPECT_EQ(first.frames, ReadAll(module).frames);
}

TEST_F(ProdFFTTest, AOneSampleStreamGivesTheFramesOfItsFrames)
{
    std::vector<float> const audio = kado_test::TestAudio(80 * 10);
    ScriptedFrameSource frames(80, kado_test::FramesOf(audio, 80), Kado::statusEofE);
    ProdFFT reference(ParamSet(), nullptr, &frames);
    ASSERT_TRUE(reference.open_segment(ParamSet()));
    Delivered const expected = ReadAll(reference);
    ASSERT_EQ(7u, expected.frames.size());

    // Plus a partial frame that the end drops.
    std::vector<float> longer = audio;
    // Half a frame more than the reference has. It must yield no eighth window and must not alter
    // the seventh.
    longer.insert(longer.end(), 40, 5.0f);
    ScriptedFrameSource stream(1, kado_test::FramesOf(longer, 1), Kado::statusEofE);
    ProdFFT module(ParamSet(), nullptr, &stream);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const got = ReadAll(module);
    EXPECT_EQ(Kado::statusEofE, got.last);
    // The module gathers single samples into frames of the window shift, here 80, so the result is
    // the same as for whole frames.
    EXPECT_EQ(expected.frames, got.frames);
}

TEST_F(ProdFFTTest, ASilenceSampleMarksOnlyTheWindowsHoldingItsFrame)
{
    std::vector<float> const audio = kado_test::TestAudio(80 * 12);
    ScriptedFrameSource frames(80, kado_test::FramesOf(audio, 80), Kado::statusEofE);
    ProdFFT reference(ParamSet(), nullptr, &frames);
    ASSERT_TRUE(reference.open_segment(ParamSet()));
    Delivered const expected = ReadAll(reference);

    std::vector<ScriptedFrame> samples = kado_test::FramesOf(audio, 1);
    // Sample 403 lies in frame 403 / 80 = 5, and one silent sample is enough to mark that whole
    // frame.
    samples[80 * 5 + 3].status = Kado::dataSilenceE;
    ScriptedFrameSource stream(1, samples, Kado::statusEofE);
    ProdFFT module(ParamSet(), nullptr, &stream);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    Delivered const got = ReadAll(module);
    ASSERT_EQ(9u, got.frames.size());
    for (int t = 0; t < 9; ++t) {
        // Window t covers frames t to t + 3, so frame 5 is in windows 2 to 5. The spectra of those
        // are not compared, because silent windows are not computed.
        bool const holds_frame_5 = t >= 2 && t <= 5;
        EXPECT_EQ(holds_frame_5 ? 4u : 2u, got.words[t]) << "window " << t;
        if (!holds_frame_5) {
            EXPECT_EQ(expected.frames[t], got.frames[t]) << "window " << t;
        }
    }
}

TEST(ProdFFTSamplingRate, MissingOrDifferentInputRateIsWarnedAndTheOwnIsPublished)
{
    kado_test::LogCapture log("WARNING");
    // A source that is not a running module publishes nothing.
    kado_test::AssemblySource plain(80);
    ProdFFT module(ParamSet(), nullptr, &plain);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(1, log.count("Sampling rate from previous module (-1) is different than sampling "
                           "rate in FFT module (8000).\nUse sampling rate defined in FFT module "
                           "by default :(8000)."));
    EXPECT_EQ(8000, module.get_properties()->find_int("sampling_rate", 0));

    ScriptedFrameSource source(80, {}, Kado::statusEofE);
    source.get_properties()->insert("sampling_rate", 16000);
    ProdFFT other(Params({{"sampling_rate", "11025"}}), nullptr, &source);
    ASSERT_TRUE(other.open_segment(ParamSet()));
    EXPECT_EQ(1, log.count("Sampling rate from previous module (16000) is different than "
                           "sampling rate in FFT module (11025)."));
    EXPECT_EQ(11025, other.get_properties()->find_int("sampling_rate", 0));

    // Clears the earlier warnings, so that the count of 0 below speaks for this open alone.
    log.forget();
    source.get_properties()->insert("sampling_rate", 11025);
    // The input's rate is looked up at each open and not kept from the first one, so the corrected
    // value silences the warning.
    ASSERT_TRUE(other.open_segment(ParamSet()));
    EXPECT_EQ(0, log.count("Sampling rate from previous module"));
}

TEST(FrontEndOutputTypeDetect, ClassifiesBySizeAndValidity)
{
    kado_test::ensure_master_logger();
    // Differs from the scripted source just in its promise of valid data, the second property that
    // decides the type.
    struct AlwaysValid : ScriptedFrameSource {
        using ScriptedFrameSource::ScriptedFrameSource;
        bool is_data_always_valid() const override { return true; }
    };
    ScriptedFrameSource stream(1, {}, Kado::statusEofE);
    AlwaysValid valid_stream(1, {}, Kado::statusEofE);
    ScriptedFrameSource frames(80, {}, Kado::statusEofE);
    // Two is the smallest size that counts as frames; one value per frame makes a stream.
    AlwaysValid valid_frames(2, {}, Kado::statusEofE);
    kado_test::AssemblySource plain(1);
    struct Case {
        Kado::FrontEndItf<float>* source;
        Kado::FrontEndOutputType expected;
    } const cases[] = {{&stream, Kado::feOutputStreamE},
                       {&valid_stream, Kado::feOutputStreamAlwaysValidE},
                       {&frames, Kado::feOutputFramesE},
                       {&valid_frames, Kado::feOutputFramesAlwaysValidE},
                       {&plain, Kado::feOutputStreamE}};
    for (Case const& c : cases) {
        // The variable starts with a value other than the expected one, so a detector that
        // returned true without writing to it would be noticed.
        Kado::FrontEndOutputType type = Kado::feOutputFramesAlwaysValidE;
        if (c.expected == type) type = Kado::feOutputStreamE;
        EXPECT_TRUE(Kado::FrontEndOutputTypeDetectG<float>(c.source, type));
        EXPECT_EQ(c.expected, type);
    }
    ScriptedFrameSource empty(0, {}, Kado::statusEofE);
    Kado::FrontEndOutputType type = Kado::feOutputFramesE;
    EXPECT_FALSE(Kado::FrontEndOutputTypeDetectG<float>(&empty, type));
    EXPECT_FALSE(Kado::FrontEndOutputTypeDetectG<float>(nullptr, type));
    // A refused source, whether of size 0 or null, leaves the caller's variable as it was.
    EXPECT_EQ(Kado::feOutputFramesE, type);
}

}  // namespace fe_prod_fft_kado_test
}  // namespace
