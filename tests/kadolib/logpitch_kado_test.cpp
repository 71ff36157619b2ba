// LogPitch: the pitch estimator on windows made here, at 8000 samples per
// second, a window of 240 samples and a shift of 80.
#include "logpitch_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "master_logger_test.h"

namespace {
namespace logpitch_kado_test {

using Kado::LogPitch;
using Kado::ParamSet;

// One shift is 80 / 8000 = 10 ms. The longest lag a window of 240 samples admits is 239, the upper
// limit quoted in the refusal message of the restore test.
int const kRate = 8000;
int const kSize = 240;
int const kShift = 80;

// The tracker's constants as it keeps them (single precision).
float const kMean0 = static_cast<float>(std::log10(160.0));
// Half the width of the pitch range in log10: 160 Hz divided and multiplied by 1.732 gives 92.4 to
// 277.1 Hz. The literal is rounded to float before the logarithm, because the tests compare some
// bounds for exact equality.
float const kHalf = static_cast<float>(std::log10(static_cast<double>(1.732f)));
float const kMargin = static_cast<float>(std::log10(static_cast<double>(1.25f)));
// About 0.36593, the weight of the previous output in the smoothing; the new value gets the
// remaining 0.63407.
float const kSmooth = static_cast<float>(std::exp(-0.32 * M_PI));
// About 0.96907, the factor applied to the output in an unvoiced window. The first-window test
// uses the same number as the weight of the old running mean.
float const kDecay = static_cast<float>(std::exp(-0.01 * M_PI));

// Pulses of height 1000 every period samples, from the first sample.
std::vector<float> PulseTrain(int period)
{
    std::vector<float> x(kSize, 0.0f);
    // A period of 40 puts six pulses in the window, at 0, 40 .. 200. The RMS is sqrt(6 * 1000^2 /
    // 240), about 158, well above the gate at 30, so such a window can only be unvoiced because of
    // its lag.
    for (int i = 0; i < kSize; i += period)
        x[i] = 1000.0f;
    return x;
}

// A restored state: log pitch bounds around mean, the given lags and last
// output.
ParamSet Restore(float mean, float prev, int imin, int imax)
{
    ParamSet s;
    // State 1 marks the set as carrying values; a set without this key leaves the estimator as it
    // is. The keys are given without the type suffix that get_state writes.
    s.insert("state", 1);
    s.insert("running_mean_log", static_cast<double>(mean));
    s.insert("smooth_logpitch", static_cast<double>(prev));
    s.insert("min_logpitch", static_cast<double>(mean - kHalf));
    s.insert("max_logpitch", static_cast<double>(mean + kHalf));
    s.insert("prev_smooth_logpitch", static_cast<double>(prev));
    s.insert("imin", imin);
    s.insert("imax", imax);
    return s;
}

struct LogPitchTest : kado_test::MasterLoggerTest {
    void SetUp() override
    {
        // The base fixture is set up first, then the estimator, so that a test body starts from a
        // freshly initialised state without dither (last argument 0).
        kado_test::MasterLoggerTest::SetUp();
        ASSERT_EQ(0, pitch.init(kRate, kSize, kShift, 0));
    }
    LogPitch pitch;
};

TEST_F(LogPitchTest, InitialRangeIs28To86)
{
    // The lags are the rate over the pitch bounds, rounded down: 8000 / 277.12 = 28.9 gives 28 and
    // 8000 / 92.38 = 86.6 gives 86.
    EXPECT_EQ(28, pitch.get_imin());
    EXPECT_EQ(86, pitch.get_imax());
    EXPECT_FLOAT_EQ(kMean0, pitch.get_running_mean_log());
    EXPECT_EQ(0.0f, pitch.get_prev_smooth_logpitch());
}

TEST_F(LogPitchTest, AFirstVoicedWindowAt200HzMovesMeanRangeAndOutput)
{
    std::vector<float> x = PulseTrain(40);
    float feature = -7.0f, lag = -7.0f;
    EXPECT_EQ(0, pitch.Compute_Pitch(x.data(), &feature, &lag));
    EXPECT_EQ(40.0f, lag);
    double const p = std::log10(200.0);
    // A lag of 40 is 200 Hz, so p = 2.30103 and the mean moves from 2.20412 to about 2.20712. The
    // output is taken against the mean after this update: 0.63407 * (2.30103 - 2.20712) is about
    // 0.0595, with a previous output of 0.
    double const m = 0.96907 * std::log10(160.0) + (1.0 - 0.96907) * p;
    EXPECT_NEAR(m, pitch.get_running_mean_log(), 1e-6);
    EXPECT_NEAR((1.0 - 0.36593) * (p - m), feature, 1e-6);
    EXPECT_EQ(feature, pitch.get_prev_smooth_logpitch());

    double const low0 = kMean0 - kHalf;
    double const high0 = kMean0 + kHalf;
    double const margin = std::log10(1.25);
    // Both bounds move a fifth of the way towards the pitch widened by the margin: low from
    // 1.96557 to about 2.0133, high from 2.44267 to about 2.4337. The higher pitch bound gives the
    // shorter lag, so the range 28 .. 86 narrows to 29 .. 77.
    double const low = low0 + 0.2 * ((p - margin) - low0);
    double const high = high0 + 0.2 * ((p + margin) - high0);
    EXPECT_NEAR(low, pitch.get_min_logpitch(), 1e-6);
    EXPECT_NEAR(high, pitch.get_max_logpitch(), 1e-6);
    EXPECT_EQ(static_cast<int>(std::floor(kRate * std::pow(10.0, -high))), pitch.get_imin());
    EXPECT_EQ(static_cast<int>(std::floor(kRate * std::pow(10.0, -low))), pitch.get_imax());
}

// Windows that are unvoiced after a restored state: the output decays before
// smoothing and the range is recentred on the running mean.
TEST_F(LogPitchTest, QuietAndRejectedWindowsAreUnvoiced)
{
    float const mean = static_cast<float>(std::log10(200.0));
    struct Case {
        char const* name;
        std::vector<float> window;
        // The lag range put into the restored state. A peak on either limit is rejected, so 40 as
        // imin or as imax makes the 200 Hz train unvoiced although it is loud enough.
        int imin, imax;
    } const cases[] = {
        {"digital_silence", std::vector<float>(kSize, 0.0f), 28, 86},
        // RMS 30.0 exactly: not above the gate.
        {"rms_30", std::vector<float>(kSize, 30.0f), 28, 86},
        // The pulse train's peak (lag 40) at either end of the range.
        {"peak_at_imin", PulseTrain(40), 40, 86},
        {"peak_at_imax", PulseTrain(40), 28, 40},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new init and restore for every case keeps the decay of one case out of the next.
        ASSERT_EQ(0, pitch.init(kRate, kSize, kShift, 0));
        ASSERT_TRUE(pitch.put_state(Restore(mean, 0.5f, c.imin, c.imax)));
        std::vector<float> x = c.window;
        float feature = -7.0f, lag = -7.0f;
        pitch.Compute_Pitch(x.data(), &feature, &lag);
        EXPECT_EQ(0.0f, lag);
        // The decayed value is 0.5 * 0.96907 = 0.48454, and smoothing it with the previous 0.5
        // gives about 0.4902.
        float const decayed = 0.5f * kDecay;
        EXPECT_FLOAT_EQ(kSmooth * 0.5f + (1.0f - kSmooth) * decayed, feature);
        EXPECT_EQ(mean, pitch.get_running_mean_log());
        EXPECT_EQ(mean - kHalf, pitch.get_min_logpitch());
        EXPECT_EQ(mean + kHalf, pitch.get_max_logpitch());
        double const high = static_cast<double>(mean + kHalf);
        double const low = static_cast<double>(mean - kHalf);
        // Around 200 Hz the bounds are 115.5 and 346.4 Hz, which gives lags 23 .. 69 whatever
        // range was restored. The cast truncates, the same as floor for these positive values.
        EXPECT_EQ(static_cast<int>(kRate * std::pow(10.0, -high)), pitch.get_imin());
        EXPECT_EQ(static_cast<int>(kRate * std::pow(10.0, -low)), pitch.get_imax());
    }
    // Without a lag output the feature is the same.
    ASSERT_EQ(0, pitch.init(kRate, kSize, kShift, 0));
    std::vector<float> x = PulseTrain(40);
    float feature = 0.0f;
    pitch.Compute_Pitch(x.data(), &feature, nullptr);
    EXPECT_GT(feature, 0.0f);
}

TEST_F(LogPitchTest, UnvoicedOutputDecaysTowardsZero)
{
    std::vector<float> voiced = PulseTrain(40);
    std::vector<float> quiet(kSize, 1.0f);
    float feature = 0.0f;
    pitch.Compute_Pitch(voiced.data(), &feature, nullptr);
    float last = feature;
    for (int i = 0; i < 400; ++i) {
        pitch.Compute_Pitch(quiet.data(), &feature, nullptr);
        // The strict comparisons in every window catch an output that stalls, jumps to zero or
        // changes sign, which a check after the 400 windows (4 s at this shift) would miss.
        ASSERT_LT(feature, last) << "window " << i;
        ASSERT_GT(feature, 0.0f) << "window " << i;
        last = feature;
    }
    EXPECT_LT(feature, 1e-3f);
}

TEST_F(LogPitchTest, TrainingDitherRestartsWithEveryInit)
{
    std::vector<float> quiet(kSize, 0.0f);
    std::vector<float> first, second;
    // Both runs use the same estimator, so equal outputs show that init resets the dither sequence
    // along with the tracker. The nonzero outputs from an all-zero window show that the dither was
    // really added.
    for (std::vector<float>* run : {&first, &second}) {
        ASSERT_EQ(0, pitch.init(kRate, kSize, kShift, 1));
        for (int i = 0; i < 5; ++i) {
            float feature = 0.0f;
            pitch.Compute_Pitch(quiet.data(), &feature, nullptr);
            run->push_back(feature);
        }
    }
    EXPECT_EQ(first, second);
    for (float v : first) {
        EXPECT_NE(0.0f, v);
        EXPECT_LT(std::fabs(v), 0.0025f);
    }
}

TEST_F(LogPitchTest, StateRoundTripsAndRestoreRefusesWhatIsOutsideItsDomain)
{
    std::vector<float> x = PulseTrain(40);
    float feature = 0.0f;
    pitch.Compute_Pitch(x.data(), &feature, nullptr);
    ParamSet saved;
    ASSERT_TRUE(pitch.get_state(saved));
    std::vector<std::string> names;
    for (Kado::ParamIter it = saved.begin(); it; ++it)
        names.push_back(it.get_name());
    // The names carry a type suffix and come in this order; "state.int" is last.
    EXPECT_EQ((std::vector<std::string>{"running_mean_log.float", "smooth_logpitch.float",
                                        "min_logpitch.float", "max_logpitch.float",
                                        "prev_smooth_logpitch.float", "imin.int", "imax.int",
                                        "state.int"}),
              names);
    EXPECT_EQ(1, saved.find_int("state.int", 0));

    // Refused: the estimator keeps what it had.
    struct Case {
        char const* name;
        char const* key;
        char const* value;  // null: the key is removed
        char const* message;
    } const cases[] = {
        {"no_imax", "imax", nullptr, "required value \"imax\" is missing"},
        {"no_mean", "running_mean_log", nullptr, "required value \"running_mean_log\""},
        {"state_2", "state", "2", "state (2) is neither 0"},
        {"state_text", "state", "one", "\"state\" is not an integer"},
        {"imax_500", "imax", "500", "lag range (28 .. 500) is not within 1 .. 239"},
        {"imin_0", "imin", "0", "lag range (0 .. 86)"},
        {"imin_above_imax", "imin", "87", "lag range (87 .. 86)"},
        {"nan", "min_logpitch", "nan", "\"min_logpitch\" (nan) is not a finite float"},
        {"beyond_float", "prev_smooth_logpitch", "1e39", "is not a finite float"},
        {"not_a_number", "smooth_logpitch", "x1", "\"smooth_logpitch\" is not a number"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, pitch.init(kRate, kSize, kShift, 0));
        // Mean 2.3 and output 0.25 differ from the initial 2.20412 and 0, so a restore that stores
        // some values before it finds the bad one is noticed below.
        ParamSet s = Restore(2.3f, 0.25f, 28, 86);
        if (c.value) {
            s.insert(c.key, c.value);
        } else {
            s.erase(c.key);
        }
        // Cleared first, so that the code and message read below belong to this put_state.
        pitch.get_error_info().clear();
        EXPECT_FALSE(pitch.put_state(s));
        EXPECT_EQ(4, pitch.get_error_info().get_code());
        EXPECT_NE(std::string::npos, pitch.get_error_info().get_message().find(c.message))
            << pitch.get_error_info().get_message();
        EXPECT_EQ(kMean0, pitch.get_running_mean_log());
        EXPECT_EQ(0.0f, pitch.get_prev_smooth_logpitch());
        EXPECT_EQ(86, pitch.get_imax());
    }

    // No "state": nothing changes; the saved values come back exactly.
    ASSERT_TRUE(pitch.put_state(ParamSet()));
    EXPECT_EQ(kMean0, pitch.get_running_mean_log());
}

TEST_F(LogPitchTest, InitRefusesAnEmptyLagRange)
{
    struct Case {
        // At 100000 the shortest lag is 100000 / 277.12, about 360, beyond the 239 that the window
        // admits. Windows of 1 and 0 samples leave no lag of at least 1.
        int rate, size;
    } const cases[] = {{0, 240}, {-8000, 240}, {100000, 240}, {8000, 1}, {8000, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.size));
        LogPitch p;
        EXPECT_EQ(-1, p.init(c.rate, c.size, 80, 0));
        EXPECT_EQ(4, p.get_error_info().get_code());
    }
    // A low rate with one lag left still works.
    LogPitch low;
    EXPECT_EQ(0, low.init(100, 240, 80, 0));
    // 100 / 277.12 rounds down to 0 and is raised to 1, the smallest lag; 100 / 92.38 = 1.08 gives
    // 1 at the other end, so one lag remains.
    EXPECT_EQ(1, low.get_imin());
    EXPECT_EQ(1, low.get_imax());
}

}  // namespace logpitch_kado_test
}  // namespace
