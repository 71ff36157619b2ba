// The pitch estimator of the "pitch_det" module.
#include "logpitch_kado.h"

#include <cmath>
#include <cstdlib>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Estimates pitch per window by autocorrelation and turns it into a smoothed log pitch relative to
// a running mean. init() has to come first, as it sets the window size and the lag range.
// Compute_Pitch() then tests a window for voicing, searches the lag range for a peak, and updates
// the mean, the smoothed value and the pitch bounds, from which update_lag_range() derives the
// lags for the next window. Results therefore depend on the order of the windows. get_state() and
// put_state() carry this history from one estimator to another.
double const kPiC = 3.14159265358979323846;

// Constants of the tracker, all single precision.
float Log10F(double v) { return static_cast<float>(std::log10(v)); }
float const kInitialMeanC = Log10F(160.0);
// As logs, products become sums: the search starts out between 160 / 1.732 = 92.4 Hz and 160 *
// 1.732 = 277.1 Hz.
float const kHalfRangeC = Log10F(static_cast<float>(1.732));
float const kTrackMarginC = Log10F(static_cast<float>(1.25));
// About 0.366, and 0.969 for the next one: the shares of an old value that survive one window.
float const kSmoothCoefC = static_cast<float>(std::exp(-0.32 * kPiC));
float const kDecayC = static_cast<float>(std::exp(-0.01 * kPiC));

// The sum of x[i + lag] * x[i] over i = 0 .. count - 1 in four interleaved
// partial sums (the products of two floats are exact in double).
double LagProduct(float const* x, int lag, int count)
{
    float const* const y = x + lag;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += static_cast<double>(y[i]) * x[i];
        s1 += static_cast<double>(y[i + 1]) * x[i + 1];
        s2 += static_cast<double>(y[i + 2]) * x[i + 2];
        s3 += static_cast<double>(y[i + 3]) * x[i + 3];
    }
    for (; i < count; ++i)
        s0 += static_cast<double>(y[i]) * x[i];
    // Rounding depends on the order of addition, so another grouping or number of partial sums can
    // change results slightly. The caller must keep lag + count within the array.
    return (s0 + s1) + (s2 + s3);
}

// How a restored value was found.
enum Found { foundE, absentE, unreadableE };

// Asks for presence first, so that a missing value and one of the wrong type can be told apart.
template <class T>
Found FindEntry(ParamSet const& segment, char const* name, T& value)
{
    if (!segment.find_sub(name, true, false)) return absentE;
    return segment.find(name, value, true) ? foundE : unreadableE;
}

}  // namespace

LogPitch::LogPitch()
    : fSamplingRateM(8000.0f),
      fEnergyThresholdM(30.0f),
      fLag1HighM(0.7f),
      fLag1LowM(0.3f),
      fPeakThresholdM(0.4f),
      fZeroCrossHighM(0.7f),
      fZeroCrossLowM(0.3f),
      fRunningMeanLogM(kInitialMeanC),
      fSmoothLogPitchM(0.0f),
      fPrevSmoothLogPitchM(0.0f),
      fSmoothCoefM(kSmoothCoefC),
      fUnvoicedDecayM(kDecayC),
      fMeanCoefM(kDecayC),
      fDitherM(0.005f),
      fMinLogPitchM(kInitialMeanC - kHalfRangeC),
      fMaxLogPitchM(kInitialMeanC + kHalfRangeC),
      fHalfRangeM(kHalfRangeC),
      fTrackMarginM(kTrackMarginC),
      fTrackRateM(0.2f),
      iMinLagM(1),
      iMaxLagM(0),
      iWindowShiftM(0),
      iWindowSizeM(0),
      fInverseSizeM(0.0f),
      iTrainingM(0)
{}

// Resets the history and returns 0, or -1 if no lag can be searched. At 8000 Hz the lags are
// 28..86; a window of 20 samples cuts the upper end to 19, which is an error. The members have
// already been changed by then.
int LogPitch::init(int sampling_rate, int window_size, int window_shift, int training)
{
    fSamplingRateM = static_cast<float>(sampling_rate);
    fRunningMeanLogM = kInitialMeanC;
    fSmoothLogPitchM = 0.0f;
    fPrevSmoothLogPitchM = 0.0f;
    fMinLogPitchM = kInitialMeanC - kHalfRangeC;
    fMaxLogPitchM = kInitialMeanC + kHalfRangeC;
    iWindowShiftM = window_shift;
    iWindowSizeM = window_size;
    fInverseSizeM = window_size > 0 ? 1.0f / static_cast<float>(window_size) : 0.0f;
    iTrainingM = training;
    // A fixed seed makes the training dither repeatable. The generator is shared by the whole
    // process, so this also restarts it for other users of drand48().
    srand48(-1257892);
    update_lag_range();
    if (window_size < 2 || iMinLagM > iMaxLagM) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Sampling rate (%d) and window size (%d) leave no lag to search "
                               "(%d .. %d).")
                           << sampling_rate << window_size << static_cast<int>(iMinLagM)
                           << static_cast<int>(iMaxLagM),
                       errorBadSetupE);
        return -1;
    }
    return 0;
}

// A high pitch means a short lag, so the upper pitch bound gives the smallest lag and the lower
// bound the largest. The largest is capped at window size - 1, which leaves one product in the
// sum. The range can come out empty, and the search then finds nothing.
void LogPitch::update_lag_range()
{
    // In double, and clamped before the conversion: the bounds may come from
    // a restored state.
    double const shortest = fSamplingRateM * std::pow(10.0, -static_cast<double>(fMaxLogPitchM));
    double const longest = fSamplingRateM * std::pow(10.0, -static_cast<double>(fMinLogPitchM));
    double const last = iWindowSizeM - 1;
    // Written as a negation so that a NaN also takes this branch and is not converted to an
    // integer.
    if (!(shortest >= 1.0)) {
        iMinLagM = 1;
    } else {
        iMinLagM = shortest < 2147483647.0 ? static_cast<int32_t>(shortest) : 2147483647;
    }
    if (!(longest <= last)) {
        iMaxLagM = static_cast<int32_t>(last);
    } else {
        iMaxLagM = longest > -2147483648.0 ? static_cast<int32_t>(longest) : -2147483647 - 1;
    }
}

// Voiced sound changes sign rarely and has similar neighbouring samples. With the initial
// thresholds, 80 sign changes in 200 samples give z = 0.4, which is not below 0.3, so r must
// exceed 0.3; below 0.3 the rate alone is enough. A sample of 0 counts as not positive.
bool LogPitch::is_voicing_candidate(float const* x, float inverse_energy) const
{
    int const n = iWindowSizeM;
    int crossings = 0;
    bool before = x[0] > 0.0f;
    for (int i = 1; i < n; ++i) {
        bool const now = x[i] > 0.0f;
        crossings += now != before;
        before = now;
    }
    float const z = static_cast<float>(crossings) * fInverseSizeM;
    double const r = LagProduct(x, 1, n - 1) * inverse_energy;
    return r > fLag1HighM || z < fZeroCrossLowM || (z < fZeroCrossHighM && r > fLag1LowM);
}

// Returns 0 with a peak of 0 if no sum is positive. On a tie the shorter lag wins. The sums are
// not scaled by their number of terms, so longer lags, having fewer terms, are at a disadvantage.
int PitchLagSearchG(float const* x, int n, int imin, int imax, double* peak)
{
    int best = 0;
    double best_value = 0.0;
    if (imin < 1) imin = 1;
    if (imax > n - 1) imax = n - 1;
    for (int lag = imin; lag <= imax; ++lag) {
        double const value = LagProduct(x, lag, n - lag);
        if (value > best_value) {
            best_value = value;
            best = lag;
        }
    }
    *peak = best_value;
    return best;
}

int LogPitch::Compute_Pitch(float* window, float* feature, float* lag)
{
    float const* const x = window;
    int const n = iWindowSizeM;
    double energy = 0.0;
    for (int i = 0; i < n; ++i)
        energy += static_cast<double>(x[i]) * x[i];
    // Infinite for an all-zero window, but its rms of 0 then fails the threshold of 30 set at
    // construction, and the value is not used.
    float const inverse_energy = static_cast<float>(1.0 / energy);
    double const rms = std::sqrt(energy / n);
    if (lag) *lag = 0.0f;

    int voiced_lag = 0;
    if (rms > fEnergyThresholdM && is_voicing_candidate(x, inverse_energy)) {
        double peak = 0.0;
        // imax <= N - 1 always, so every sum has at least one term.
        int const candidate = PitchLagSearchG(x, n, iMinLagM, iMaxLagM, &peak);
        // The ends of the range are no peaks.
        if (peak * inverse_energy > fPeakThresholdM && candidate > iMinLagM &&
            candidate < iMaxLagM) {
            voiced_lag = candidate;
        }
    }

    float value;
    if (voiced_lag > 0) {
        if (lag) *lag = static_cast<float>(voiced_lag);
        // A lag of 50 at 8000 Hz is 160 Hz, or about 2.204 as a log.
        float const p = Log10F(static_cast<double>(fSamplingRateM) / voiced_lag);
        // The mean takes in this window before it is subtracted, so the value is slightly smaller
        // than the distance to the old mean.
        fRunningMeanLogM = fMeanCoefM * fRunningMeanLogM + (1.0f - fMeanCoefM) * p;
        value = p - fRunningMeanLogM;
        // Both bounds move a fifth of the way towards a band of factor 1.25 around this pitch. At
        // 200 Hz the lower one goes from 1.966 to 2.013, so the search narrows while speech stays
        // voiced.
        fMinLogPitchM += fTrackRateM * ((p - fTrackMarginM) - fMinLogPitchM);
        fMaxLogPitchM += fTrackRateM * ((p + fTrackMarginM) - fMaxLogPitchM);
    } else {
        // Without voicing the last output fades towards 0 by about 3 percent before smoothing.
        // Training adds noise of at most 0.0025 either way, and the bounds return to the full
        // range around the mean.
        value = fPrevSmoothLogPitchM * fUnvoicedDecayM;
        if (iTrainingM) value += static_cast<float>((drand48() - 0.5) * fDitherM);
        fMinLogPitchM = fRunningMeanLogM - fHalfRangeM;
        fMaxLogPitchM = fRunningMeanLogM + fHalfRangeM;
    }
    update_lag_range();
    fSmoothLogPitchM = value;
    // Roughly 0.366 of the previous output plus 0.634 of the new value; for an unvoiced window
    // after 0.1, 0.0969 is smoothed to about 0.098.
    float const smoothed = fSmoothCoefM * fPrevSmoothLogPitchM + (1.0f - fSmoothCoefM) * value;
    fSmoothLogPitchM = smoothed;
    fPrevSmoothLogPitchM = smoothed;
    if (feature) *feature = smoothed;
    return 0;
}

// Writes the state code for restoring, so that put_state() takes these values back instead of
// starting afresh.
bool LogPitch::get_state(ParamSet& state) const
{
    state.insert("running_mean_log.float", static_cast<double>(fRunningMeanLogM));
    state.insert("smooth_logpitch.float", static_cast<double>(fSmoothLogPitchM));
    state.insert("min_logpitch.float", static_cast<double>(fMinLogPitchM));
    state.insert("max_logpitch.float", static_cast<double>(fMaxLogPitchM));
    state.insert("prev_smooth_logpitch.float", static_cast<double>(fPrevSmoothLogPitchM));
    state.insert("imin.int", static_cast<int>(iMinLagM));
    state.insert("imax.int", static_cast<int>(iMaxLagM));
    state.insert("state.int", static_cast<int>(pitchStateRestoreE));
    return true;
}

// Without a "state" entry nothing changes and the call succeeds. The code for a fresh start runs
// init() with the current settings; the one for restoring needs all seven values.
bool LogPitch::put_state(ParamSet const& segment)
{
    int state = pitchStateInitE;
    Found const found = FindEntry(segment, "state", state);
    if (found == absentE) return true;
    if (found == unreadableE) {
        KADO_SET_ERROR(errorInfoM, "Restore state: \"state\" is not an integer.", errorBadSetupE);
        return false;
    }
    KADO_TRACE(*getLogger(), INFO, SPrintf("Restore state: %d") << state);
    if (state == pitchStateInitE) {
        return init(static_cast<int>(fSamplingRateM), iWindowSizeM, iWindowShiftM, iTrainingM) == 0;
    }
    if (state != pitchStateRestoreE) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Restore state: state (%d) is neither 0 (start afresh) nor 1 "
                               "(restore).")
                           << state,
                       errorBadSetupE);
        return false;
    }
    // Everything is read and checked before anything changes.
    char const* const float_names[] = {"running_mean_log", "smooth_logpitch", "min_logpitch",
                                       "max_logpitch", "prev_smooth_logpitch"};
    char const* const int_names[] = {"imin", "imax"};
    float floats[5];
    int ints[2];
    for (int k = 0; k < 7; ++k) {
        char const* const name = k < 5 ? float_names[k] : int_names[k - 5];
        Found read;
        if (k < 5) {
            double value = 0.0;
            read = FindEntry(segment, name, value);
            floats[k] = static_cast<float>(value);
            // Tested after narrowing: 1e300 is finite as a double but infinite as a float, and
            // would spoil each later window through the mean.
            if (read == foundE && !std::isfinite(floats[k])) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("Restore state: \"%s\" (%g) is not a finite float.")
                                   << name << value,
                               errorBadSetupE);
                return false;
            }
        } else {
            read = FindEntry(segment, name, ints[k - 5]);
        }
        if (read == absentE) {
            segment.missing_error(name);
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Restore state: required value \"%s\" is missing.") << name,
                           errorBadSetupE);
            return false;
        }
        if (read == unreadableE) {
            KADO_SET_ERROR(errorInfoM, SPrintf("Restore state: \"%s\" is not a number.") << name,
                           errorBadSetupE);
            return false;
        }
    }
    // Checked against the current window, so a state saved with a longer window can be refused: an
    // upper lag of 250 does not fit 200 samples, where 199 is the limit.
    if (ints[0] < 1 || ints[0] > ints[1] || ints[1] > iWindowSizeM - 1) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Restore state: lag range (%d .. %d) is not within 1 .. %d.")
                           << ints[0] << ints[1] << static_cast<int>(iWindowSizeM - 1),
                       errorBadSetupE);
        return false;
    }
    fRunningMeanLogM = floats[0];
    fSmoothLogPitchM = floats[1];
    fMinLogPitchM = floats[2];
    fMaxLogPitchM = floats[3];
    fPrevSmoothLogPitchM = floats[4];
    // The lags are taken as saved and not derived from the bounds, so the next window is searched
    // over the saved range.
    iMinLagM = ints[0];
    iMaxLagM = ints[1];
    return true;
}

}  // namespace Kado
