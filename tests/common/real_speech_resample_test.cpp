// The resampler that reads a recording faster than it was made: tones move
// by the speed with their amplitude kept, tones the faster reading would
// lift above the output's band vanish instead of folding back, lengths
// shrink by the speed, and full-scale input clips instead of wrapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "resample.h"

namespace {

constexpr double kRate = 16000.0;
constexpr double kTwoPi = 6.283185307179586;

std::vector<int16_t> Tone(double hz, double amplitude, size_t size)
{
    std::vector<int16_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = int16_t(std::lround(amplitude * std::sin(kTwoPi * hz * double(i) / kRate)));
    return out;
}

// The least-squares fit of a * cos + b * sin at hz over samples [from, to):
// the amplitude found and the root mean square of what the fit leaves.
struct Fit {
    double amplitude;
    double residual;
};

Fit FitTone(std::vector<int16_t> const& x, double hz, size_t from, size_t to)
{
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (size_t i = from; i < to; ++i) {
        double const c = std::cos(kTwoPi * hz * double(i) / kRate);
        double const s = std::sin(kTwoPi * hz * double(i) / kRate);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x[i] * c;
        xs += x[i] * s;
    }
    double const det = cc * ss - cs * cs;
    double const a = (xc * ss - xs * cs) / det;
    double const b = (xs * cc - xc * cs) / det;
    double left = 0;
    for (size_t i = from; i < to; ++i) {
        double const c = std::cos(kTwoPi * hz * double(i) / kRate);
        double const s = std::sin(kTwoPi * hz * double(i) / kRate);
        double const e = x[i] - a * c - b * s;
        left += e * e;
    }
    return {std::hypot(a, b), std::sqrt(left / double(to - from))};
}

double Rms(std::vector<int16_t> const& x, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
}

// Away from the ends, where the window reaches past the recording.
constexpr size_t kEdge = 200;

TEST(Resample, TonesInTheBandRiseByTheSpeedWithTheirAmplitude)
{
    constexpr double kAmplitude = 10000.0;
    struct Case {
        double speed;
        double hz;
    };
    // 6000 Hz read at 1.1 is 6600 Hz, inside the passband (0.9 of the lower
    // Nyquist frequency: 7200 Hz of the output).
    Case const cases[] = {{1.1, 100},  {1.1, 440},  {1.1, 1000}, {1.1, 3000},
                          {1.1, 5500}, {1.1, 6000}, {0.9, 1000}, {1.0, 2500}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " x " + std::to_string(c.hz) + " Hz");
        std::vector<int16_t> out;
        std::string error;
        ASSERT_TRUE(kado_tools::Resample(Tone(c.hz, kAmplitude, 16000), c.speed, out, error))
            << error;
        Fit const fit = FitTone(out, c.hz * c.speed, kEdge, out.size() - kEdge);
        // Within 0.05 % of the amplitude, and what the tone leaves at
        // least 80 dB down (rounding to 16 bits alone is near 90 dB; found
        // 0.003 % and 88 to 92 dB).  A tone elsewhere would leave it all.
        EXPECT_NEAR(fit.amplitude, kAmplitude, kAmplitude * 5e-4);
        EXPECT_LT(fit.residual, kAmplitude * 1e-4);
    }
}

TEST(Resample, TonesLiftedAboveTheBandDoNotFoldBack)
{
    constexpr double kAmplitude = 10000.0;
    // Read at 1.1, input above 8000 / 1.1 = 7273 Hz would pass the output's
    // Nyquist frequency and fold to 16000 - 1.1 f; the low-pass edge is at
    // 0.9 of the lower Nyquist, 6545 Hz of the input.  Stated: at least 80
    // dB down from 7000 Hz of the input on (found 89 dB or silence).
    double const tones[] = {7000, 7300, 7600, 7900};
    for (double hz : tones) {
        SCOPED_TRACE(std::to_string(hz) + " Hz");
        std::vector<int16_t> in = Tone(hz, kAmplitude, 16000), out;
        std::string error;
        ASSERT_TRUE(kado_tools::Resample(in, 1.1, out, error)) << error;
        double const left = Rms(out, kEdge, out.size() - kEdge);
        EXPECT_LT(left, Rms(in, kEdge, in.size() - kEdge) * std::pow(10.0, -80.0 / 20.0));
    }
}

TEST(Resample, LengthShrinksByTheSpeed)
{
    struct Case {
        size_t size;
        double speed;
    };
    Case const cases[] = {{0, 1.1},     {1, 1.1},     {2, 1.1},    {11, 1.1},
                          {16000, 1.1}, {48000, 1.1}, {1000, 0.9}, {1000, 2.0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " samples at " + std::to_string(c.speed));
        std::vector<int16_t> out;
        std::string error;
        ASSERT_TRUE(kado_tools::Resample(std::vector<int16_t>(c.size, 100), c.speed, out, error));
        double const expected = double(c.size) / c.speed;
        EXPECT_LE(std::abs(double(out.size()) - expected), 1.0);
        EXPECT_GE(double(out.size()), expected - 1e-9);
    }
}

TEST(Resample, RefusesSpeedsOutsideItsRange)
{
    double const speeds[] = {0.0, -1.1, 0.2, 4.5, std::nan("")};
    for (double speed : speeds) {
        std::vector<int16_t> out{1, 2, 3};
        std::string error;
        EXPECT_FALSE(kado_tools::Resample(std::vector<int16_t>(100, 5), speed, out, error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(out.empty());
    }
}

TEST(Resample, FullScaleOvershootClipsInsteadOfWrapping)
{
    // A full-scale square wave: the band limit rings past the 16-bit range
    // next to every edge.
    std::vector<int16_t> in(8000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (i / 80) % 2 == 0 ? int16_t(32767) : int16_t(-32768);
    std::vector<double> exact;
    std::vector<int16_t> out;
    std::string error;
    size_t clipped = 0;
    ASSERT_TRUE(kado_tools::ResampleValues(in, 1.1, exact, error));
    ASSERT_TRUE(kado_tools::Resample(in, 1.1, out, error, &clipped));
    ASSERT_EQ(out.size(), exact.size());
    size_t beyond = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        if (exact[i] > 32767.5) {
            ++beyond;
            EXPECT_EQ(out[i], 32767);
        } else if (exact[i] < -32768.5) {
            ++beyond;
            EXPECT_EQ(out[i], -32768);
        } else {
            EXPECT_LE(std::abs(out[i] - exact[i]), 0.5);
        }
    }
    EXPECT_GT(beyond, 0u) << "the square wave should overshoot";
    EXPECT_EQ(clipped, beyond);
}

}  // namespace
