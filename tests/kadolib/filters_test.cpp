// The band-pass filter in front of the energy tracker.
#include "filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Kado::Filters;

TEST(FiltersTest, CoefficientsFor8000Hz)
{
    // The constructor derives b, c, a and gain from the sample rate. EXPECT_DOUBLE_EQ tolerates
    // only a few units in the last place, so even a reordered or narrowed calculation would show
    // up here.
    Filters const filter(8000);
    EXPECT_DOUBLE_EQ(0.7010258511838919, filter.b);
    EXPECT_DOUBLE_EQ(0.6478175473176415, filter.c);
    EXPECT_DOUBLE_EQ(8.00000011920929, filter.a);
    EXPECT_NEAR(31.6227766, filter.gain, 1e-7);
    EXPECT_EQ(500.0f, filter.centre_frequency);
    // d, e and f are the running state, not coefficients, and have to start at zero.
    EXPECT_EQ(0.0, filter.d);
    EXPECT_EQ(0.0, filter.e);
    EXPECT_EQ(0.0, filter.f);
}

// Builds a sine that starts at phase zero, sampled 8000 times a second. At 500 Hz a period takes
// 16 samples, so sample 4 is the first peak and 80 samples hold five whole periods.
std::vector<float> Tone(int count, double frequency, double amplitude)
{
    std::vector<float> samples(count);
    for (int i = 0; i < count; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * i / 8000.0));
    return samples;
}

TEST(FiltersTest, StateCarriesOverFromOneCallToTheNext)
{
    std::vector<float> const samples = Tone(80, 500.0, 1000.0);
    Filters whole(8000);
    float const* p = samples.data();
    whole.BandPassFilterM(p, 80, 0);
    double const d = whole.d, e = whole.e, f = whole.f;

    // The cut after 40 samples falls at two and a half periods, so the second call can match the
    // whole run only if it continues from the state the first one left.
    Filters halves(8000);
    float const* first = samples.data();
    float const* second = samples.data() + 40;
    float const e1 = halves.BandPassFilterM(first, 40, 0);
    float const e2 = halves.BandPassFilterM(second, 40, 0);
    EXPECT_EQ(samples.data(), first);  // the pointer is not advanced
    // Exact equality is intended: splitting a block must not change the sequence of operations on
    // the state.
    EXPECT_EQ(d, halves.d);
    EXPECT_EQ(e, halves.e);
    EXPECT_EQ(f, halves.f);
    // The energy is the mean power: the whole frame's is the mean of the two.
    Filters again(8000);
    float const* q = samples.data();
    float const all = again.BandPassFilterM(q, 80, 0);
    EXPECT_NEAR(all, (e1 + e2) / 2.0f, 1e-4f * all);
}

TEST(FiltersTest, ResetClearsTheStateFirst)
{
    std::vector<float> const samples = Tone(80, 500.0, 1000.0);
    Filters fresh(8000);
    float const* p = samples.data();
    float const first = fresh.BandPassFilterM(p, 80, 0);
    // Same samples, but this call starts from the state left by the one before, hence a different
    // energy.
    float const carried = fresh.BandPassFilterM(p, 80, 0);
    EXPECT_NE(first, carried);
    EXPECT_EQ(first, fresh.BandPassFilterM(p, 80, 1));
    // The call above has left state behind again, so there is something for InitFilteringM to
    // clear; it must have the same effect as passing 1 as the last argument.
    fresh.InitFilteringM();
    EXPECT_EQ(first, fresh.BandPassFilterM(p, 80, 0));
}

TEST(FiltersTest, PassesTheCentreBandAndDampsTheOthers)
{
    // Mean power after the filter, relative to the input's, at 500 Hz and
    // far from it; the filter settles over the first frames.
    auto gain_at = [](double frequency) {
        std::vector<float> const samples = Tone(8000, frequency, 100.0);
        Filters filter(8000);
        float const* p = samples.data();
        filter.BandPassFilterM(p, 4000, 0);
        float const* tail = samples.data() + 4000;
        // A sine of amplitude A has mean power A * A / 2, here 5000, so the quotient is a power
        // ratio and not an amplitude ratio.
        return filter.BandPassFilterM(tail, 4000, 0) / (100.0 * 100.0 / 2.0);
    };
    double const centre = gain_at(500.0);
    EXPECT_GT(centre, 10.0 * gain_at(3000.0));
    EXPECT_GT(centre, 10.0 * gain_at(50.0));
}

TEST(FiltersTest, SilenceHasNoEnergyAndNoSamplesGiveZero)
{
    std::vector<float> const zeros(80, 0.0f);
    Filters filter(8000);
    float const* p = zeros.data();
    EXPECT_EQ(0.0f, filter.BandPassFilterM(p, 80, 1));
    // A mean over zero samples must not become 0 / 0: a NaN would fail this comparison.
    EXPECT_EQ(0.0f, filter.BandPassFilterM(p, 0, 0));
}

}  // namespace
