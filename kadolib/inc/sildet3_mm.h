// SilDet3: the energy silence tracker.  It judges, frame by frame, whether a
// frame of audio carries a signal or only background, from one number per
// frame: the band-pass energy of the frame (see Filters).
//
// Levels are tracked in a compressed domain: a level of x dB is held as
// L = 10^((x - min_db) * db_scale), and to_db(L) = log10(L) / db_scale + min_db.
// Fields ending in _track hold compressed values, the other levels are dB.
// From a fast floor track, a spike-filtered level track, a mid track, a
// speech track and a noise track it derives a noise floor, a speech level,
// a signal-to-noise estimate and an adaptive decision threshold.
//
// Every frame gives a record of nine floats (TrackEnergy):
//   0 frame energy in dB (0 when the energy is not above 0)
//   1 floor track, 2 mid track, 3 level track (dB)
//   4 mid - floor
//   5 the decision threshold after this frame
//   6 the speech floor (noise floor + SNR - SSil_threshold) before this frame
//   7 0 for a frame judged signal, 1 otherwise
//   8 the caller's value
//
// The sixteen fields from mid_track to SNR_last_notify form the saved state
// (get_state / set_state).  A plain value class: no logging, no errors.
#ifndef KADO_SILDET3_MM_H
#define KADO_SILDET3_MM_H

#include <cstdint>
#include <string>
#include <vector>

#include "param_set_kado.h"

namespace Kado {

class SilDet3 {
public:
    // Values per track record.
    static int const kTrackSize = 9;

    // The built-in settings, then InitTracking(0) and InitTracking(2).
    SilDet3();

    // 0: derives the constants from the settings; 1: restarts the tracks from
    // mid_track (continuing an earlier segment); 2: resets every track.  In
    // every mode the histories are (re)sized for spike_filter_length and
    // cleared first, and the trigger in force becomes trigger_level.
    void InitTracking(int mode);
    // One frame of energy: no_signal becomes 0 for a frame judged signal, 1
    // otherwise; the track record goes to tracks unless it is null.
    void TrackEnergy(double energy, int& no_signal, float value, float* tracks);
    // 1: the operating point while a prompt is playing; anything else: the
    // normal one.
    void PromptPlaying(int playing);
    // Inserts the sixteen state fields as "<field>.float" / "<field>.int".
    bool get_state(ParamSet& out) const;
    // Reads the sixteen state fields under their bare names; an absent entry
    // leaves the field as it is.  A state that no tracker leaves behind (a
    // value that is no finite number, or a mid track not above 0, from
    // which every later track would be no number) is refused whole: false,
    // and no field changes.
    bool set_state(ParamSet const& in);

    // Saved state.
    double mid_track;
    double norm_energy;
    double floor_energy;
    double adjust_low;
    double display_floor;
    double norm_SN;
    double norm_floor;
    int32_t signal_detected;
    int32_t silence_detected;
    double SN_threshold;
    int32_t snq_speech_frames;
    int32_t snq_silence_frames;
    double signal_to_noise;
    double noise_floor;
    double max_subthreshold_trigger;
    double SNR_last_notify;

    // Working fields.
    double level_track;
    double floor_track;
    double speech_track;
    double noise_track;
    double snr_sum;
    std::vector<double> level_history_db;
    double trigger;
    double initial_floor_cap;
    double energy_threshold;
    double db_scale;
    std::vector<double> level_weight_history;
    std::vector<double> speech_weight_history;
    int32_t level_history_index;
    int32_t speech_history_index;

    // Settings.
    double track_rate;
    double energy_rate;
    double threshold_rate;
    double floor_rate;
    double max_db;
    double min_db;
    double SN_threshold_init;
    double threshold_pull;
    double SSil_threshold;
    double trigger_level;
    double play_trigger_level;
    double initial_norm_energy;
    double initial_snr_notify;
    double db_decades;
    double SNR_initial_estimate;
    double initial_norm_SN;
    double prompt_snr_estimate;
    double min_energy_db;
    double Max_Initial_Floor;
    int32_t spike_filter_length;

private:
    double to_db(double x) const;
    double from_db(double db) const;
    // The history length in force: 0 when the histories are not in use.
    int history_length() const;
};

// The seven keyed settings of a tracker from a module's parameters
// ("Sildet3_SN_threshold_init", "Sildet3_SSil_threshold",
// "Sildet3_trigger_level", "Sildet3_play_trigger_level",
// "Sildet3_SNR_initial_estimate", "Sildet3_Max_Initial_Floor",
// "Sildet3_spike_filter_length"), the current values as defaults.  The
// derived constants follow at the next InitTracking(0).  A value that is
// no finite number, or a spike filter longer than kSilDet3MaxSpikeFilterC
// frames (its histories are allocated and scanned at every frame), is
// refused: the tracker keeps every setting it had, *why (when given) names
// the setting, and the result is false.
int const kSilDet3MaxSpikeFilterC = 1000;
bool ReadSilDet3SettingsG(ParamSet const& params, SilDet3& tracker, std::string* why = nullptr);
// A module's segment start: afresh (modes 0 and 2) when "new-call" is true
// in params or reset is set; otherwise continuing from the saved state
// entries in params (set_state, then mode 1).  False when set_state
// refused the entries: the tracker is then left as it was.
bool StartSilDet3SegmentG(ParamSet const& params, bool reset, SilDet3& tracker);

}  // namespace Kado

#endif
