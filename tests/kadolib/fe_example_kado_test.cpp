// The example batch modules: the text reader, the window, mel binning, the
// cosine transform and scaling, alone and as one pipeline.
#include "fe_example_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fe_pipeline_kado.h"
#include "file_util_kado.h"
#include "kado_log_capture.h"
#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {
namespace fe_example_kado_test {

using namespace Kado;
using kado_test::invalid_argument_text;
using kado_test::message_text;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;
using Frames = std::vector<std::vector<float>>;

// Values are inserted as text, so modules have to convert numbers and flags themselves, just as
// with parameters read from a file. The pairs are inserted in the order given.
ParamSet Params(std::vector<std::pair<std::string, std::string>> const& entries)
{
    ParamSet params;
    for (auto const& e : entries)
        params.insert(e.first, e.second);
    return params;
}

// Every frame of an opened module, from its first.
Frames Drain(FrontEndCtrl<float>& module)
{
    Frames out;
    // The rewind makes the result independent of earlier reads. The check does not stop the test,
    // so a module that fails it is still read.
    EXPECT_TRUE(module.set_frame_index(0));
    // The buffer takes its size from the opened module; a dimension of 0 gives an empty buffer,
    // and frames are still counted.
    std::vector<float> frame(static_cast<size_t>(module.get_dim()));
    // Errors end the loop just like the end of the data, so callers compare the number of frames
    // or their contents.
    while (module.read_frame(frame.data(), true, nullptr) == statusOkE)
        out.push_back(frame);
    return out;
}

// A source of one-dimensional frames (samples) with the given properties.
std::unique_ptr<ScriptedFrameSource> Samples(std::vector<float> const& values, int dim = 1)
{
    std::vector<ScriptedFrame> frames;
    // The values are cut into groups of dim, and a remainder too short for a group is dropped: 7
    // values with dim 2 give 3 frames. dim must be at least 1, because the index advances by it.
    for (size_t i = 0; i + size_t(dim) <= values.size(); i += size_t(dim))
        frames.push_back(
            {std::vector<float>(values.begin() + long(i), values.begin() + long(i) + dim),
             dataOkE});
    // The caller keeps ownership and passes the bare pointer to a module, so the source has to be
    // declared before that module.
    return std::unique_ptr<ScriptedFrameSource>(
        new ScriptedFrameSource(dim, std::move(frames), statusEofE));
}

// Each sample equals its own index, so the first value of a window shows where the window started.
std::vector<float> Ramp(int n)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = float(i);
    return v;
}

// Tests here mostly construct the module classes directly, not by name. The type pointer is null
// in that case, so the module works from its own construction parameters. Text inputs are written
// to a directory held by the fixture.
class FEExampleTest : public kado_test::MasterLoggerTest {
protected:
    // Writes text to a file of the test directory; its path.
    std::string Write(std::string const& name, std::string const& text)
    {
        std::string const path = dir.file(name);
        kado_test::write_file(path, text);
        return path;
    }
    // Opens a "read_text" (construction params) on path.
    bool OpenText(FEExampleReadText& module, std::string const& path)
    {
        // The file name is an open parameter, so one reader can be opened repeatedly on different
        // files; settings such as the frame rate are given at construction.
        return module.open_segment(Params({{"file", path}}));
    }

    // GoogleTest builds a new fixture for each test, so files from one test do not appear in
    // another.
    kado_test::TempDir dir;
};

// --- read_text ---------------------------------------------------------------

TEST_F(FEExampleTest, ReadTextParsesTablesOfNumbers)
{
    // Used for numbers beyond the range of float: they are accepted as infinity with their sign,
    // not refused as broken fields.
    float const inf = std::numeric_limits<float>::infinity();
    struct Case {
        char const* name;
        std::string text;
        Frames frames;
    };
    // Blank lines, lines of white space and lines whose first visible character is '#' yield no
    // frame. A file with nothing else opens successfully with zero frames.
    Case const cases[] = {
        {"comment, indented and tabbed lines",
         "# x\n  1 2 3\n4.5\t-6e1\t+7\n",
         {{1, 2, 3}, {4.5f, -60, 7}}},
        {"empty file", "", {}},
        {"only blank and comment lines", "\n   \n\t\n  # 1 2\n#\n", {}},
        {"a carriage-return line is blank", "1 2\r\n\r\n3 4\r\n", {{1, 2}, {3, 4}}},
        {"no final newline", "5", {{5}}},
        {"overflow is infinity", "1e400 -1e400", {{inf, -inf}}},
        {"hash inside a line is ordinary text only as a comment start",
         " \t# 1 2 #\n7 8\n",
         {{7, 8}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, so neither the field count nor an error from the previous
        // text can carry over.
        FEExampleReadText module(ParamSet(), nullptr, nullptr);
        // The file name is reused between cases, so each text has to be opened and drained before
        // the next is written.
        ASSERT_TRUE(OpenText(module, Write("t.txt", c.text)))
            << module.get_error_info().get_message();
        EXPECT_EQ(c.frames, Drain(module));
    }
}

// A bad line fails the whole open, even when good lines came before it. The number of fields is
// set by the first data line, and later lines must match it.
TEST_F(FEExampleTest, ReadTextRefusesBrokenLines)
{
    struct Case {
        char const* name;
        std::string text;
        char const* format;
        char const* line;
    };
    // '#' starts a comment just at the beginning of a line; behind other fields it is part of a
    // field and fails as a number. A number with letters behind it fails as well, so "1.5x" is not
    // read as 1.5.
    Case const cases[] = {
        {"hash field", "1 2 #3\n", "Line has invalid field (%s): %s", "1 2 #3"},
        {"trailing letters", "1.5x\n", "Line has invalid field (%s): %s", "1.5x"},
        {"no number", "abc\n", "Line has invalid field (%s): %s", "abc"},
        {"fewer fields", "1 2 3\n4 5 6\n7 8\n", "Line has invalid number of fields (%s): %s",
         "7 8"},
        {"more fields", "1\n2 3\n", "Line has invalid number of fields (%s): %s", "2 3"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = Write("bad.txt", c.text);
        FEExampleReadText module(ParamSet(), nullptr, nullptr);
        EXPECT_FALSE(OpenText(module, path));
        EXPECT_EQ(6, module.get_error_info().get_code());
        // The expected text is built from the format: the first replacement uses up the first
        // "%s", so the second search finds the one meant for the line. Swapping the two would
        // exchange path and line.
        std::string expected = c.format;
        expected.replace(expected.find("%s"), 2, path);
        expected.replace(expected.find("%s"), 2, c.line);
        EXPECT_EQ(expected, message_text(module.get_error_info().get_message()));
    }
}

// A missing file name is a configuration error and throws; a file that cannot be opened is a
// run-time failure, where open returns false with an error message.
TEST_F(FEExampleTest, ReadTextFilesAndProperties)
{
    FEExampleReadText module(ParamSet(), nullptr, nullptr);
    EXPECT_EQ("FEExampleReadText: No input filename supplied for 'read_text' front-end module.",
              invalid_argument_text([&] { module.open_segment(ParamSet()); }));

    // The fixture's directory does not contain this file, so the open has to fail.
    std::string const missing = dir.file("missing.txt");
    EXPECT_FALSE(OpenText(module, missing));
    EXPECT_EQ(1, module.get_error_info().get_code());
    EXPECT_EQ("Couldn't open file for reading: " + missing,
              message_text(module.get_error_info().get_message()));

    // A compressed file reads like the plain one.
    std::string const packed = dir.file("t.txt.gz");
    {
        // The inner block ends the stream's life before the file is read. Without it, buffered
        // data might not have reached the file yet.
        std::unique_ptr<std::ostream> os(OpenOutputFileG(packed, true));
        *os << "# x\n1 2\n3 4\n";
    }
    ASSERT_TRUE(OpenText(module, packed)) << module.get_error_info().get_message();
    EXPECT_EQ((Frames{{1, 2}, {3, 4}}), Drain(module));

    // Unknown-origin text may not name a command.
    ParamSet untrusted;
    // The same key as a normal file name, but inserted with its origin, so it is the origin that
    // decides. Any refusal by exception is enough here; the exact text is not compared.
    untrusted.insert_untrusted("file", "echo 1 |", "package");
    EXPECT_NE("no exception", invalid_argument_text([&] { module.open_segment(untrusted); }));

    struct Rate {
        char const* value;
        bool published;
    };
    // A rate is published when it is above zero. This happens at construction, since the module is
    // not opened here.
    for (Rate const r : {Rate{"8000", true}, Rate{"0", false}, Rate{"-1", false}}) {
        SCOPED_TRACE(r.value);
        FEExampleReadText m(Params({{"frames_per_sec", r.value}}), nullptr, nullptr);
        // The fallback -7 differs from the rates in the table, so a missing property cannot be
        // mistaken for a published 0 or -1.
        EXPECT_EQ(r.published ? 8000.0 : -7.0,
                  m.get_properties()->find_float("frames_per_sec", -7.0));
    }

    // The capture must start before the reader is constructed, because the warning about the
    // unused input comes from the constructor.
    kado_test::LogCapture log("WARNING");
    auto input = Samples({1});
    FEExampleReadText withInput(ParamSet(), nullptr, input.get());
    EXPECT_TRUE(log.contains("Input module for 'read_text' front end ignored."));
}

// --- example_window ------------------------------------------------------------

// A text file of samples 0 ... n - 1, one a line.
std::string SampleText(int n)
{
    // One number a line means one sample a frame, the one-dimensional input the window module
    // requires.
    std::string text;
    for (int i = 0; i < n; ++i)
        text += std::to_string(i) + "\n";
    return text;
}

// The window module pulls samples from the reader, cuts overlapping frames and replaces the sample
// rate by the frame rate.
TEST_F(FEExampleTest, WindowCutsFramesFromReadText)
{
    kado_test::LogCapture log("VERBOSE");
    FEExampleReadText reader(Params({{"frames_per_sec", "8000"}}), nullptr, nullptr);
    // Without the Hamming weights the samples pass through unchanged and can be compared exactly.
    FEExampleWindow window(Params({{"hamming", "false"}}), nullptr, &reader);
    // The reader is opened by the test, before the window; the window's open then reads the
    // samples from it.
    ASSERT_TRUE(OpenText(reader, Write("s.txt", SampleText(1000))));
    ASSERT_TRUE(window.open_segment(ParamSet())) << window.get_error_info().get_message();
    Frames const frames = Drain(window);
    // At 8000 samples a second the window has 200 samples and the shift is 80, so 1000 samples
    // give (1000 - 200) / 80 + 1 = 11 frames. The last one covers samples 800 to 999.
    ASSERT_EQ(11u, frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        ASSERT_EQ(200u, frames[k].size());
        for (size_t i = 0; i < 200; ++i)
            ASSERT_EQ(float(80 * k + i), frames[k][i]) << k << " " << i;
    }
    // The input's frames_per_sec, 8000, was a sample rate. The output's is a frame rate, while the
    // sample spacing moves to sampling_period in units of 100 ns: 10000000 / 8000 = 1250.
    EXPECT_EQ(100.0, window.get_properties()->find_float("frames_per_sec", 0));
    EXPECT_EQ(1250.0, window.get_properties()->find_float("sampling_period", 0));
    EXPECT_TRUE(log.contains("I'm about to print out the sampling rate."));
    EXPECT_TRUE(log.contains("Sampling rate is 8000.0 samples/sec."));
}

// Window and shift are cut down to whole samples, and an incomplete window at the end is dropped.
TEST_F(FEExampleTest, WindowLengthShiftAndCount)
{
    struct Case {
        double rate;
        int samples;
        size_t frames;
        size_t length;
    };
    // For 11025 samples a second, 25 ms is 275.6 samples and 10 ms is 110.25, cut to 275 and 110.
    // With 604 samples, (604 - 275) / 110 gives 2, so 3 frames; 109 samples are left over, one
    // short of a fourth frame.
    Case const cases[] = {
        {16000, 400 + 160 * 3, 4, 400},        // L 400, S 160
        {11025, 275 + 110 * 2 + 109, 3, 275},  // L 275, S 110, both truncated
        {8000, 200, 1, 200},                   // N = L
        {8000, 199, 0, 0},                     // N = L - 1: no frame, segment opens
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rate);
        auto input = Samples(Ramp(c.samples));
        // The property must be set before the open, which is where the window module works out its
        // sizes from it.
        input->get_properties()->insert("frames_per_sec", c.rate);
        FEExampleWindow window(Params({{"hamming", "false"}}), nullptr, input.get());
        ASSERT_TRUE(window.open_segment(ParamSet())) << window.get_error_info().get_message();
        Frames const frames = Drain(window);
        ASSERT_EQ(c.frames, frames.size());
        // The shift is measured between two frames, so cases with one frame or none skip these
        // checks and do not index past the end.
        if (c.frames > 1) {
            EXPECT_EQ(c.length, frames[0].size());
            // The samples are a ramp, so the difference of the first values is the shift in
            // samples.
            EXPECT_EQ(frames[1][0] - frames[0][0], c.rate == 16000 ? 160.0f : 110.0f);
        }
        // The rate stays at the requested 100 even at 11025 samples a second, where the shift cut
        // to 110 samples does not match it exactly.
        EXPECT_EQ(100.0, window.get_properties()->find_float("frames_per_sec", 0));
        EXPECT_DOUBLE_EQ(10000000.0 / c.rate,
                         window.get_properties()->find_float("sampling_period", 0));
    }
}

TEST_F(FEExampleTest, HammingWeightsTheWindow)
{
    // 8000 samples/sec and a window of 25 samples (odd L).
    auto input = Samples(std::vector<float>(25 + 80, 3.0f));
    input->get_properties()->insert("frames_per_sec", 8000.0);
    // 31250 units of 100 ns at 1250 a sample make 25 samples. With a shift of 80, the 105 samples
    // give two frames.
    FEExampleWindow window(Params({{"window_size", "31250"}}), nullptr, input.get());
    ASSERT_TRUE(window.open_segment(ParamSet())) << window.get_error_info().get_message();
    Frames const frames = Drain(window);
    ASSERT_EQ(2u, frames.size());
    double const pi = std::acos(-1.0);
    for (auto const& f : frames) {
        ASSERT_EQ(25u, f.size());
        // At both ends the cosine is 1, so the weight is 0.54 - 0.46 = 0.08.
        EXPECT_FLOAT_EQ(3.0f * 0.08f, f.front());
        EXPECT_FLOAT_EQ(3.0f * 0.08f, f.back());
        // An odd length has a middle sample: at i = 12 the angle is pi and the weight 0.54 + 0.46
        // = 1.
        EXPECT_EQ(3.0f, f[12]);
        // The comparison is exact, so the expected value must be computed in double and rounded to
        // float once, at the end. The divisor 24 is the length less one, which puts both end
        // weights on the first and last sample.
        for (size_t i = 0; i < 25; ++i)
            EXPECT_EQ(static_cast<float>((0.54 - 0.46 * std::cos(2 * pi * double(i) / 24)) * 3.0),
                      f[i]);
    }
}

// These refusals come at open, with false and an error, not as exceptions. They share code 1, so
// the message is what tells them apart.
TEST_F(FEExampleTest, WindowRefusals)
{
    struct Case {
        char const* name;
        int dim;
        double rate;  // 0: no property
        std::vector<std::pair<std::string, std::string>> params;
        char const* message;
    };
    // A frame rate of 16000 over 8000 samples a second would shift by half a sample. A window size
    // of 1250 is one sample, and the Hamming formula would then divide by a length less one of 0.
    Case const cases[] = {
        {"two-dimensional input", 2, 8000, {}, "FEExampleWindow: requires 1-dim input."},
        {"no sample rate", 1, 0, {}, "FEExampleWindow: can't find sample rate."},
        {"frame rate above the sample rate",
         1,
         8000,
         {{"frames_per_sec", "16000"}},
         "FEExampleWindow: frame shift below one sample or too large."},
        {"frame rate 0",
         1,
         8000,
         {{"frames_per_sec", "0"}},
         "FEExampleWindow: frame shift below one sample or too large."},
        {"negative window",
         1,
         8000,
         {{"window_size", "-5"}},
         "FEExampleWindow: window length out of range."},
        {"hamming over one sample",
         1,
         8000,
         {{"window_size", "1250"}},
         "FEExampleWindow: Hamming window needs two samples or more."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Scaling by dim keeps 400 frames in each case, so a refusal cannot be put down to too few
        // samples.
        auto input = Samples(Ramp(400 * c.dim), c.dim);
        if (c.rate > 0) input->get_properties()->insert("frames_per_sec", c.rate);
        FEExampleWindow window(Params(c.params), nullptr, input.get());
        EXPECT_FALSE(window.open_segment(ParamSet()));
        EXPECT_EQ(1, window.get_error_info().get_code());
        EXPECT_EQ(c.message, message_text(window.get_error_info().get_message()));
    }
    // A one-sample window without Hamming is a copy of each sample.
    auto input = Samples(Ramp(3));
    input->get_properties()->insert("frames_per_sec", 8000.0);
    // The shift is 8000 / 8000 = 1 sample and the window one sample, so each input sample becomes
    // a frame of its own.
    FEExampleWindow single(
        Params({{"window_size", "1250"}, {"hamming", "false"}, {"frames_per_sec", "8000"}}),
        nullptr, input.get());
    ASSERT_TRUE(single.open_segment(ParamSet()));
    EXPECT_EQ((Frames{{0}, {1}, {2}}), Drain(single));
}

// With free_on_close the reader gives up its properties when the window closes it after reading.
// Opening the reader again does not bring back a rate that was set at construction, so the second
// window open fails.
TEST_F(FEExampleTest, FreeOnCloseDropsTheReadersRate)
{
    FEExampleReadText reader(Params({{"frames_per_sec", "8000"}, {"free_on_close", "true"}}),
                             nullptr, nullptr);
    FEExampleWindow window(ParamSet(), nullptr, &reader);
    std::string const path = Write("s.txt", SampleText(300));
    ASSERT_TRUE(OpenText(reader, path));
    ASSERT_TRUE(window.open_segment(ParamSet())) << window.get_error_info().get_message();
    // 300 samples hold (300 - 200) / 80 + 1 = 2 windows, which shows the first open found the
    // rate.
    EXPECT_EQ(2, window.get_frame_count());
    ASSERT_TRUE(OpenText(reader, path));
    EXPECT_FALSE(window.open_segment(ParamSet()));
    EXPECT_EQ("FEExampleWindow: can't find sample rate.",
              message_text(window.get_error_info().get_message()));
}

// --- example_melbin ----------------------------------------------------------

double Mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// The channel sums of one frame of D values computed from the triangles'
// definition: channel m rises from centre m - 1 (or 0) to centre m and falls
// to centre m + 1.
std::vector<double> ReferenceBins(std::vector<float> const& x, double period, int bins)
{
    // A frame is read as pairs of values, real and imaginary part side by side; an odd last value
    // is left out.
    int const pairs = int(x.size()) / 2;
    // The distance in Hz between neighbouring pairs, with the period in units of 100 ns: 512
    // values at 625 give 1e7 / 320000 = 31.25.
    double const step = 1e7 / (double(x.size()) * period);
    double const top = Mel(pairs * step);
    // The centres are evenly spaced on the mel scale. Index -1 gives 0 and index bins gives top,
    // which supply the outer edges of the first and last triangle.
    auto centre = [&](int m) { return m < 0 ? 0.0 : (m + 1) * top / (bins + 1); };
    std::vector<double> y(size_t(bins), 0.0);
    // Pair 0 is left out and contributes to no channel.
    for (int k = 1; k < pairs; ++k) {
        double const v = Mel(k * step);
        double const a = std::hypot(double(x[2 * k]), double(x[2 * k + 1]));
        for (int m = 0; m < bins; ++m) {
            double const lo = centre(m - 1), mid = centre(m), hi = centre(m + 1);
            // A value exactly on the centre belongs to the rising side, with weight 1. The strict
            // comparison in the other branch keeps it from being treated there.
            if (v >= lo && v <= mid)
                y[size_t(m)] += a * (v - lo) / (mid - lo);
            else if (v > mid && v <= hi)
                y[size_t(m)] += a * (hi - v) / (hi - mid);
        }
    }
    return y;
}

// Opens an example_melbin over one frame x at the sample period; its output.
std::vector<float> Bin(std::vector<float> const& x, double period, ParamSet const& params)
{
    // The whole vector becomes one frame, so the transform size D is x.size().
    auto input = Samples(x, int(x.size()));
    input->get_properties()->insert("sampling_period", period);
    FEExampleMelBin module(params, nullptr, input.get());
    EXPECT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    Frames const frames = Drain(module);
    EXPECT_EQ(1u, frames.size());
    // The count check above does not stop the helper, so an empty result must not be indexed here.
    return frames.empty() ? std::vector<float>() : frames[0];
}

TEST_F(FEExampleTest, MelBinsMatchTheTriangles)
{
    // 16000 samples/sec, a 512-point transform.
    EXPECT_NEAR(2840.04, Mel(256 * 31.25), 0.005);
    // 26 channels need 27 equal steps between 0 and the top, since both outer edges count.
    EXPECT_NEAR(105.19, Mel(256 * 31.25) / 27, 0.005);
    std::vector<float> x(512);
    // A fixed, uneven pattern of values from -50 to 62: repeatable from run to run, and different
    // enough that neighbouring pairs cannot be swapped unnoticed.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float((i * 7919) % 113) - 50.0f;
    std::vector<float> const y = Bin(x, 625, Params({{"log", "false"}}));
    std::vector<double> const ref = ReferenceBins(x, 625, 26);
    ASSERT_EQ(26u, y.size());
    // The tolerance grows with the sum, and the constant part covers channels whose sum is close
    // to zero.
    for (size_t m = 0; m < y.size(); ++m)
        EXPECT_NEAR(ref[m], y[m], 1e-4 * ref[m] + 1e-4) << m;
}

// Neighbouring triangles overlap so that their weights at one point add up to 1. A single nonzero
// pair makes this visible: its magnitude is split between two channels, or falls whole into one if
// it lies on a centre.
TEST_F(FEExampleTest, MelBinShares)
{
    // One pair k of magnitude 5 (3, 4).
    auto frame = [](int k) {
        std::vector<float> x(64, 0.0f);
        // The parts 3 and 4 give a magnitude of exactly 5, so using just one part, or the square,
        // would show.
        x[size_t(2 * k)] = 3;
        x[size_t(2 * k) + 1] = 4;
        return x;
    };
    // Between two centres (up to the last one) the two shares add up to the
    // magnitude.
    double const top = Mel(32 * 250.0);
    // 64 values at period 625 put pairs 250 Hz apart. Pair 1 is at about 344 mel, already past the
    // first centre at about 316. The loop stops at the last centre, 8 * top / 9, beyond which one
    // falling side remains and the sum drops below 5.
    for (int k = 1; Mel(k * 250.0) <= 8 * top / 9; ++k) {
        std::vector<float> const y = Bin(frame(k), 625, Params({{"log", "false"}, {"bins", "8"}}));
        double sum = 0;
        for (float v : y)
            sum += v;
        EXPECT_NEAR(5.0, sum, 1e-5) << k;
    }
    // A pair on a centre: solve for the sample period that puts pair 8 of
    // 32 on centre 2 of 8 channels.
    double lo = 10, hi = 100000;
    // Centre 2 is the third of nine steps, hence 3/9 of the top. The offset is positive for short
    // periods, where the mel curve is strongly bent, and negative for long ones, where it is
    // nearly straight.
    auto offset = [](double period) {
        double const step = 1e7 / (64 * period);
        return Mel(8 * step) - 3 * Mel(32 * step) / 9;
    };
    // Bisection: a positive offset means the period is still too short, so the lower bound moves
    // up. 200 halvings go beyond the precision of double, so lo and hi end up next to each other.
    for (int i = 0; i < 200; ++i) {
        double const mid = (lo + hi) / 2;
        (offset(mid) > 0 ? lo : hi) = mid;
    }
    std::vector<float> const y = Bin(frame(8), lo, Params({{"log", "false"}, {"bins", "8"}}));
    ASSERT_EQ(8u, y.size());
    // On its own centre the pair counts fully in channel 2, and it sits at the outer edge of
    // channels 1 and 3, where the weight is 0.
    for (size_t m = 0; m < 8; ++m)
        EXPECT_NEAR(m == 2 ? 5.0 : 0.0, y[m], 1e-6) << m;
}

TEST_F(FEExampleTest, MelBinLogEdgesAndShapes)
{
    // One pair (D 4) shared by one channel: its magnitude is chosen from the
    // reference share so that the channel sums to the value wanted.
    std::vector<float> unit(4, 0.0f);
    // With four values there are two pairs, and pair 0 is left out, so this one value determines
    // the channel. Its share is about 0.49.
    unit[2] = 1.0f;
    double const share = ReferenceBins(unit, 625, 1)[0];
    // The share is a divisor below, so a value near zero has to stop the test here.
    ASSERT_GT(share, 0.1);
    struct Case {
        double sum;
        float expected;
    };
    // The logarithm is floored at 0: a sum of 0.5 would give about -0.69 but must come out as 0. A
    // sum of 1 gives 0 by itself, and e gives 1.
    for (Case const c : {Case{0.5, 0.0f}, Case{1.0, 0.0f}, Case{std::exp(1.0), 1.0f}}) {
        std::vector<float> x(4, 0.0f);
        x[2] = float(c.sum / share);
        std::vector<float> const y = Bin(x, 625, Params({{"bins", "1"}}));
        ASSERT_EQ(1u, y.size());
        EXPECT_NEAR(c.expected, y[0], 1e-6) << c.sum;
    }
    // D below 4: no usable pair.
    EXPECT_EQ(std::vector<float>(26, 0.0f), Bin({7, 7, 7}, 625, Params({{"log", "false"}})));
    // "bins" 0: frames of dimension 0.
    EXPECT_TRUE(Bin(std::vector<float>(8, 1.0f), 625, Params({{"bins", "0"}})).empty());

    // The source has no sampling_period, and the bins cannot be placed without it, so the open
    // must fail and not assume a value.
    auto input = Samples(std::vector<float>(8, 1.0f), 8);
    FEExampleMelBin module(ParamSet(), nullptr, input.get());
    EXPECT_FALSE(module.open_segment(ParamSet()));
    EXPECT_EQ(1, module.get_error_info().get_code());
    EXPECT_EQ("FEExampleMelBin: input module missing 'sampling_period' property.",
              message_text(module.get_error_info().get_message()));
}

// --- example_dct and example_scale --------------------------------------------

Frames Dct(std::vector<float> const& x, int dim, char const* coeffs)
{
    // x may hold several frames of dim values each; they are transformed one by one.
    auto input = Samples(x, dim);
    FEExampleDCT module(Params({{"coeffs", coeffs}}), nullptr, input.get());
    EXPECT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    return Drain(module);
}

TEST_F(FEExampleTest, DctCoefficients)
{
    // A constant input gives zeros from the first output on, so the constant term is not among the
    // coefficients.
    Frames const flat = Dct(std::vector<float>(16, 2.5f), 16, "15");
    ASSERT_EQ(1u, flat.size());
    ASSERT_EQ(15u, flat[0].size());
    for (float c : flat[0])
        EXPECT_NEAR(0.0, c, 1e-5);

    // D 1, x 1, more coefficients than values: 0, -sqrt 2, 0, sqrt 2.
    Frames const one = Dct({1}, 1, "4");
    // The values fit sqrt(2 / D) times the sum of x[j] * cos(pi * n * (j + 0.5) / D) with n
    // starting at 1. For D = 1 and x = 1 that is sqrt 2 times the cosine of 90, 180, 270 and 360
    // degrees.
    ASSERT_EQ(1u, one.size());
    float const r2 = float(std::sqrt(2.0));
    // The zeros are compared with an absolute tolerance, since the cosine of a rounded pi/2 is not
    // exactly 0 and a relative comparison would fail.
    EXPECT_NEAR(0.0, one[0][0], 1e-6);
    EXPECT_FLOAT_EQ(-r2, one[0][1]);
    EXPECT_NEAR(0.0, one[0][2], 1e-6);
    EXPECT_FLOAT_EQ(r2, one[0][3]);

    auto input = Samples({1, 2});
    // The module accepts the negative count when it is made; the exception comes at open, when the
    // output buffer is sized.
    FEExampleDCT negative(Params({{"coeffs", "-1"}}), nullptr, input.get());
    EXPECT_EQ("FEBuffer: negative size argument.",
              invalid_argument_text([&] { negative.open_segment(ParamSet()); }));

    // Frames without values have no transform.
    std::vector<ScriptedFrame> empty(2, ScriptedFrame{{}, dataOkE});
    // Two frames of dimension 0. The source is built by hand because Samples needs a dimension of
    // at least 1.
    ScriptedFrameSource none(0, empty, statusEofE);
    FEExampleDCT dct(ParamSet(), nullptr, &none);
    EXPECT_FALSE(dct.open_segment(ParamSet()));
    EXPECT_EQ("FEExampleDCT: input frames without values.",
              message_text(dct.get_error_info().get_message()));
}

// A "type" among the run-time parameters picks another factory than the one belonging to the type
// object. That factory sees the run-time parameters but not those given at construction.
TEST_F(FEExampleTest, ScaleByFactorAndThroughTheAlternativeFactory)
{
    struct Case {
        char const* name;
        ParamSet construction;
        ParamSet run_time;
        float factor;
    };
    // In the last case the construction factor 2 must not reach the module made by the alternative
    // factory, so the default of 1 applies.
    Case const cases[] = {
        {"default", ParamSet(), ParamSet(), 1.0f},
        {"nearest float", Params({{"factor", "0.1"}}), ParamSet(), 0.1f},
        {"run-time factor", ParamSet(), Params({{"factor", "3"}}), 3.0f},
        {"alt with run-time factor", ParamSet(),
         Params({{"type", "example_scale_alt"}, {"factor", "2"}}), 2.0f},
        {"alt does not see construction", Params({{"factor", "2"}}),
         Params({{"type", "example_scale_alt"}}), 1.0f},
    };
    std::vector<float> const values = {1.5f, -3.0f, 7.25f, 0.3f};
    for (char const* typeName : {"example_scale", "example_dct"}) {
        for (Case const& c : cases) {
            // Without a run-time type, "example_dct" would make a transform and not a scaler, so
            // just the cases that switch the factory apply to it.
            if (std::string(typeName) != "example_scale" &&
                c.run_time.find_string("type", "").empty())
                continue;
            SCOPED_TRACE(std::string(typeName) + ": " + c.name);
            // The table is const, and the type name differs between the two outer passes, so each
            // one adds it to a copy.
            ParamSet construction = c.construction;
            construction.insert("type", typeName);
            std::unique_ptr<FrontEnd<float>> type(NewFrontEndG<float>(construction));
            auto input = Samples(values, 2);
            std::unique_ptr<FrontEndCtrl<float>> module(
                type->new_front_end_ctrl(c.run_time, input.get()));
            // Checked for both type names: even a type object for "example_dct" has to hand out a
            // scaler here.
            ASSERT_NE(nullptr, dynamic_cast<FEExampleScale*>(module.get()));
            ASSERT_TRUE(module->open_segment(ParamSet()));
            Frames const frames = Drain(*module);
            ASSERT_EQ(2u, frames.size());
            // The flat index is mapped back to frame and element: i = 3 is element 1 of frame 1.
            // Both sides are single float products, so they can be compared exactly.
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_EQ(c.factor * values[i], frames[i / 2][i % 2]);
        }
    }
}

// --- the chain -------------------------------------------------------------------

TEST_F(FEExampleTest, PipelineFromParameterTextGivesCepstra)
{
    std::string const path = Write("s.txt", SampleText(8000));
    // A name before the dot directs a parameter to one module of the chain; "modules" lists them
    // in the order the data passes through. Modules without an entry run on their defaults.
    std::string const text =
        "modules = \"read_text + example_window + example_melbin + example_dct + example_scale\";\n"
        "read_text.frames_per_sec = 16000;\n"
        "example_scale.factor = 0.5;\n";
    std::istringstream is(text);
    ParamSet params;
    params.read_stream(is, "chain", "chain");
    // The pipeline object is declared before the chain made from it, so the chain is destroyed
    // first.
    FEPipeline<float> pipeline(params);
    std::unique_ptr<FrontEndCtrl<float>> chain(pipeline.new_front_end_ctrl(ParamSet(), nullptr));
    // The prefix works at open as well: the path reaches the reader, whose file name is an open
    // parameter.
    ASSERT_TRUE(chain->open_segment(Params({{"read_text.file", path}})))
        << chain->get_error_info().get_message();
    // No "coeffs" was given, so the transform's default of 12 sets the width, and the scaling
    // after it leaves that unchanged.
    EXPECT_EQ(12, chain->get_dim());
    // 8000 samples, windows of 400 every 160: 48 frames.
    Frames const frames = Drain(*chain);
    ASSERT_EQ(48u, frames.size());
    // The values themselves are covered by the tests of the single modules. Here it is enough that
    // no infinity or NaN comes through the chain, for instance from a logarithm.
    for (auto const& f : frames)
        for (float c : f)
            ASSERT_TRUE(std::isfinite(c));
}

}  // namespace fe_example_kado_test
}  // namespace
