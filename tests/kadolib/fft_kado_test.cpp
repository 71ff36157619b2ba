// FFT: the power spectrum of its data array against the direct DFT sum.
#include "fft_kado.h"

#include <gtest/gtest.h>

#include <vector>

#include "fe_signal_module_test.h"

namespace {

class FFTSizes : public ::testing::TestWithParam<int> {};

// The transform works in place: n samples go into the data array, and compute() replaces them with
// powers.
TEST_P(FFTSizes, PowerOfTheFirstHalfMatchesTheDirectSum)
{
    int const n = GetParam();
    Kado::FFT fft;
    ASSERT_TRUE(fft.init(n));
    EXPECT_EQ(n, fft.get_size());
    // Two floats more than samples leaves room for n / 2 + 1 complex bins.
    EXPECT_EQ(n + 2, fft.get_data_size());
    for (int i = 0; i < n + 2; ++i)
        ASSERT_EQ(0.0f, fft.get_data()[i]);
    std::vector<float> const audio = kado_test::TestAudio(n, 7);
    // Twice over, so that the prepared transform is reused.
    for (int round = 0; round < 2; ++round) {
        std::vector<double> z(audio.begin(), audio.end());
        // The second round needs different input, or results left from the first would pass.
        if (round == 1)
            for (double& v : z)
                v = -0.5 * v;
        for (int i = 0; i < n; ++i)
            fft.get_data()[i] = static_cast<float>(z[i]);
        fft.compute();
        // Bins 0 to n / 2 - 1 are compared; the one at n / 2 is left out.
        std::vector<float> power(fft.get_data(), fft.get_data() + n / 2);
        kado_test::ExpectSpectrumNear(power, kado_test::DirectPower(z, n), 1e-5, round);
    }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FFTSizes, ::testing::Values(2, 4, 8, 64, 256, 512));

TEST(FFTTest, ReinitialisingChangesTheLengthAndRefusesBelowTwo)
{
    Kado::FFT fft;
    EXPECT_EQ(nullptr, fft.get_data());
    ASSERT_TRUE(fft.init(8));
    ASSERT_TRUE(fft.init(4));
    EXPECT_EQ(4, fft.get_size());
    // A constant: all power in bin 0.
    for (int i = 0; i < 4; ++i)
        fft.get_data()[i] = 2.0f;
    fft.compute();
    // The four samples sum to 8, and the power is the square, 64, without scaling by the length.
    EXPECT_FLOAT_EQ(64.0f, fft.get_data()[0]);
    EXPECT_NEAR(0.0f, fft.get_data()[1], 1e-6);
    // A refused length also discards the previous set-up: size 0 and no data.
    EXPECT_FALSE(fft.init(1));
    EXPECT_EQ(0, fft.get_size());
    EXPECT_EQ(nullptr, fft.get_data());
}

}  // namespace
