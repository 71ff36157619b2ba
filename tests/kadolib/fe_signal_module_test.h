// What the tests of the spectral modules share: oracles computed directly in
// double (the power spectrum by the O(N^2) sum of the DFT, the Hamming
// window), test audio, parameter sets and reading a module out.
#ifndef KADO_TESTS_FE_SIGNAL_MODULE_TEST_H
#define KADO_TESTS_FE_SIGNAL_MODULE_TEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "param_set_kado.h"

#include "scripted_frame_source.h"

namespace kado_test {

typedef std::vector<std::pair<std::string, std::string>> Keys;

inline Kado::ParamSet Params(Keys const& keys)
{
    Kado::ParamSet params;
    for (auto const& key : keys)
        params.insert(key.first, key.second);
    return params;
}

// Everything a module delivers until it answers anything but 1 (waits are
// read through when not blocking); values not written stay -7.
struct Delivered {
    std::vector<std::vector<float>> frames;
    std::vector<uint32_t> words;
    int last = 0;
};

inline Delivered ReadAll(Kado::FrontEndItf<float>& module, bool blocking = true)
{
    Delivered d;
    std::vector<float> out(module.get_dim() > 0 ? module.get_dim() : 1, -7.0f);
    for (int guard = 0; guard < 100000; ++guard) {
        Kado::DataStatus status;
        std::fill(out.begin(), out.end(), -7.0f);
        d.last = module.read_frame(out.data(), blocking, &status);
        if (d.last == Kado::statusWaitE && !blocking) continue;
        if (d.last != Kado::statusOkE) break;
        d.frames.push_back(out);
        d.words.push_back(status.get_word());
    }
    return d;
}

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
