// Oracles for the spectral modules, computed directly in double: the power
// spectrum by the O(N^2) sum of the DFT, the Hamming window, and test audio.
#ifndef KADO_TESTS_SPECTRUM_REFERENCE_H
#define KADO_TESTS_SPECTRUM_REFERENCE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "scripted_frame_source.h"

namespace kado_test {

double const kPi = 3.14159265358979323846;

// |X_k|^2 of the N values z (zero-padded), k = 0 .. N/2 - 1.
inline std::vector<double> DirectPower(std::vector<double> const& z, int n)
{
    std::vector<double> power(n / 2);
    for (int k = 0; k < n / 2; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int i = 0; i < n && i < static_cast<int>(z.size()); ++i) {
            double const angle = -2.0 * kPi * static_cast<double>(k) * i / n;
            re += z[i] * std::cos(angle);
            im += z[i] * std::sin(angle);
        }
        power[k] = re * re + im * im;
    }
    return power;
}

inline std::vector<double> HammingWindow(int w)
{
    std::vector<double> table(w);
    for (int n = 0; n < w; ++n)
        table[n] = 0.54 - 0.46 * std::cos(2.0 * kPi * n / (w - 1));
    return table;
}

// Samples of a chirp with a little noise, deterministic, amplitude ~1000.
inline std::vector<float> TestAudio(int count, uint32_t seed = 1)
{
    std::vector<float> samples(count);
    uint32_t state = seed;
    for (int i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        double const noise = static_cast<double>(state >> 8) / (1u << 24) - 0.5;
        samples[i] = static_cast<float>(800.0 * std::sin(2.0 * kPi * (0.01 + 0.00002 * i) * i) +
                                        100.0 * noise);
    }
    return samples;
}

// samples cut into frames of size (an incomplete rest is dropped), dataOkE.
inline std::vector<ScriptedFrame> FramesOf(std::vector<float> const& samples, int size)
{
    std::vector<ScriptedFrame> frames;
    for (size_t i = 0; i + size <= samples.size(); i += size)
        frames.push_back(
            {std::vector<float>(samples.begin() + i, samples.begin() + i + size), Kado::dataOkE});
    return frames;
}

// Expects every value within tolerance * (the largest value of expected).
inline void ExpectSpectrumNear(std::vector<float> const& actual,
                               std::vector<double> const& expected, double tolerance, int frame)
{
    ASSERT_EQ(expected.size(), actual.size()) << "frame " << frame;
    double largest = 0.0;
    for (double v : expected)
        largest = std::max(largest, std::fabs(v));
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(expected[k], actual[k], tolerance * largest)
            << "frame " << frame << " bin " << k;
}

}  // namespace kado_test

#endif
