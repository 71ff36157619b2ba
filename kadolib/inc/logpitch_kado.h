// LogPitch: a time-domain pitch estimator over analysis windows of samples,
// and PitchState, the kind of a saved estimator state.
//
// Each window passes an energy gate (RMS above 30), a voicing decision from
// its zero-crossing rate and its normalised lag-1 autocorrelation, and an
// autocorrelation peak search over the lag range [imin, imax].  A voiced
// window moves the running mean of the log pitch and the search range
// towards its own log pitch; an unvoiced one lets the output decay and puts
// the range back around the running mean.  The feature is the log pitch
// relative to its running mean (base 10), smoothed by a one-pole filter.
//
// The tracking state (running mean, range, last output) is published by
// get_state and taken back by put_state from segment parameters, which are
// untrusted: put_state checks every value before it changes anything.
#ifndef KADO_LOGPITCH_KADO_H
#define KADO_LOGPITCH_KADO_H

#include <cstdint>

#include "error_kado.h"
#include "param_set_kado.h"

namespace Kado {

// The lag search of one window x of n samples: the first lag of
// [imin, imax] with the largest positive autocorrelation
// R(L) = sum of x[i + L] * x[i] over i < n - L, 0 when none is positive; that
// largest value into *peak (0 for none).  Needs 1 <= imin and imax <= n - 1
// (an empty range finds nothing); allocates nothing.
int PitchLagSearchG(float const* x, int n, int imin, int imax, double* peak);

// The "state" entry of a saved estimator: start afresh, or restore.
enum PitchState : int { pitchStateInitE = 0, pitchStateRestoreE = 1 };

class LogPitch {
public:
    LogPitch();

    // Sets every field to its initial value and seeds drand48 (the dither of
    // training mode) with -1257892.  0 on success; -1 (with the reason in the
    // error record) when the window holds no lag range: window_size below 2
    // or a sampling rate whose initial range [imin, imax] is empty.
    int init(int sampling_rate, int window_size, int window_shift, int training);

    // Analyses window_size samples of window: writes the feature to *feature
    // and, when lag is given, the chosen lag in samples (0: unvoiced).
    // Answers 0.  window is read only; nothing is allocated.
    int Compute_Pitch(float* window, float* feature, float* lag);

    // Inserts the eight entries of the tracking state ("running_mean_log.float"
    // ... "state.int" = 1).
    bool get_state(ParamSet& state) const;

    // Without a "state" entry nothing changes.  "state" 0 re-runs init with
    // the estimator's own settings; 1 takes the seven tracking values.  false
    // (with the reason in the error record, the estimator unchanged) for any
    // other state, a missing or unreadable value, a float that is not finite
    // or a lag range outside 1 <= imin <= imax <= window_size - 1.
    bool put_state(ParamSet const& segment);

    // Whether a window of window_size samples is voiced enough for a lag
    // search: from its zero-crossing rate and its lag-1 correlation times
    // inverse_energy (1 / the window's energy).
    bool is_voicing_candidate(float const* x, float inverse_energy) const;

    ErrorInfo& get_error_info() { return errorInfoM; }

    float get_running_mean_log() const { return fRunningMeanLogM; }
    float get_smooth_logpitch() const { return fSmoothLogPitchM; }
    float get_prev_smooth_logpitch() const { return fPrevSmoothLogPitchM; }
    float get_min_logpitch() const { return fMinLogPitchM; }
    float get_max_logpitch() const { return fMaxLogPitchM; }
    int get_imin() const { return iMinLagM; }
    int get_imax() const { return iMaxLagM; }

private:
    // The lag range from the log-pitch bounds.
    void update_lag_range();

    float fSamplingRateM;
    float fEnergyThresholdM;
    float fLag1HighM;
    float fLag1LowM;
    float fPeakThresholdM;
    float fZeroCrossHighM;
    float fZeroCrossLowM;
    float fRunningMeanLogM;
    float fSmoothLogPitchM;
    float fPrevSmoothLogPitchM;
    float fSmoothCoefM;
    float fUnvoicedDecayM;
    float fMeanCoefM;
    float fDitherM;
    float fMinLogPitchM;
    float fMaxLogPitchM;
    float fHalfRangeM;
    float fTrackMarginM;
    float fTrackRateM;
    int32_t iMinLagM;
    int32_t iMaxLagM;
    int32_t iWindowShiftM;
    int32_t iWindowSizeM;
    float fInverseSizeM;
    int32_t iTrainingM;
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
