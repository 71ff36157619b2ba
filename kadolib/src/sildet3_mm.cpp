// SilDet3: initialisation, operating points, frame tracking and saved state.
#include "sildet3_mm.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace Kado {

namespace {

// A write counter of the histories: grows by one per frame, and wraps to a
// value past the first frames of a segment instead of overflowing.
void AdvanceIndex(int32_t& index, int n)
{
    // The counter is used modulo n for the position, and a value up to n marks the start of a
    // segment. Restarting at n + 1, which is 4 for n = 3, keeps a long segment from looking new.
    if (index < INT32_MAX)
        ++index;
    else
        index = std::max(n, 0) + 1;
}

// A frame counter of the saved state: stops at its largest value.
void Count(int32_t& count)
{
    if (count < INT32_MAX) ++count;
}

}  // namespace

// The initialisers give the defaults of the settings, and the tracking values get theirs from the
// two InitTracking calls in the body.
SilDet3::SilDet3()
    : mid_track(1.0),
      norm_energy(0.0),
      floor_energy(0.0),
      adjust_low(0.0),
      display_floor(0.0),
      norm_SN(0.0),
      norm_floor(0.0),
      signal_detected(0),
      silence_detected(0),
      SN_threshold(0.0),
      snq_speech_frames(0),
      snq_silence_frames(0),
      signal_to_noise(0.0),
      noise_floor(0.0),
      max_subthreshold_trigger(0.0),
      SNR_last_notify(0.0),
      level_track(1.0),
      floor_track(1.0),
      speech_track(1.0),
      noise_track(1.0),
      snr_sum(0.0),
      trigger(0.0),
      initial_floor_cap(0.0),
      energy_threshold(0.0),
      db_scale(0.0),
      level_history_index(0),
      speech_history_index(0),
      track_rate(0.1),
      energy_rate(0.05),
      threshold_rate(0.01),
      floor_rate(0.002),
      max_db(90.0),
      min_db(0.0),
      SN_threshold_init(3.0),
      threshold_pull(0.1),
      SSil_threshold(20.0),
      trigger_level(0.0),
      play_trigger_level(0.0),
      initial_norm_energy(65.0),
      initial_snr_notify(20.0),
      db_decades(4.0),
      SNR_initial_estimate(30.0),
      initial_norm_SN(1.0),
      prompt_snr_estimate(30.0),
      min_energy_db(0.0),
      Max_Initial_Floor(90.0),
      spike_filter_length(3)
{
    // Mode 0 has to come first: it derives db_scale, which is still 0 here and which mode 2 needs
    // for from_db.
    InitTracking(0);
    InitTracking(2);
}

// The tracks are kept as levels, powers of ten of a scaled dB value, and x must be positive. to_db
// and from_db are inverses of each other.
double SilDet3::to_db(double x) const { return std::log10(x) / db_scale + min_db; }

// With the default range of 0 to 90 dB over 4 decades, 0 dB is level 1, 45 dB is 100 and 90 dB is
// 10000.
double SilDet3::from_db(double db) const { return std::pow(10.0, (db - min_db) * db_scale); }

int SilDet3::history_length() const { return static_cast<int>(level_history_db.size()); }

// Mode 0 derives the scales from the settings, mode 1 resumes from a restored state and mode 2
// starts afresh. Each mode also empties the histories and puts back the ordinary trigger.
void SilDet3::InitTracking(int mode)
{
    if (spike_filter_length >= 1) {
        size_t const n = static_cast<size_t>(spike_filter_length);
        level_history_db.assign(n, min_energy_db);
        level_weight_history.assign(n, track_rate);
        speech_weight_history.assign(n, track_rate);
    } else {
        // No history: the weights are not filtered.
        level_history_db.clear();
        level_weight_history.clear();
        speech_weight_history.clear();
    }
    level_history_index = 0;
    speech_history_index = 0;

    switch (mode) {
        case 0:
            // The defaults give 4 / 90, about 0.044 decades of level per dB.
            db_scale = db_decades / (max_db - min_db);
            energy_threshold = std::pow(10.0, min_energy_db / 10.0);
            initial_floor_cap = from_db(Max_Initial_Floor);
            SNR_last_notify = initial_snr_notify;
            break;
        case 1:
            // Of the level tracks only mid_track is part of the saved state, so the others restart
            // from it.
            level_track = mid_track;
            floor_track = mid_track;
            speech_track = mid_track;
            noise_track = mid_track;
            snr_sum = initial_norm_SN * SNR_initial_estimate;
            break;
        case 2:
            level_track = 1.0;
            mid_track = 1.0;
            speech_track = 1.0;
            // The floor starts at the top of the range; the first frame above the energy threshold
            // replaces it, because silence_detected is 0.
            floor_track = from_db(max_db);
            noise_track = floor_track;
            SN_threshold = SN_threshold_init;
            display_floor = 0.0;
            norm_floor = 0.0;
            signal_to_noise = 0.0;
            signal_detected = 0;
            silence_detected = 0;
            snq_speech_frames = 0;
            snq_silence_frames = 0;
            noise_floor = min_db;
            max_subthreshold_trigger = min_db;
            // The expected signal-to-noise ratio as a share of the dB range: 30 / 90 by default.
            // It scales how quickly the floor track moves.
            adjust_low = SNR_initial_estimate / (max_db - min_db);
            norm_energy = initial_norm_energy;
            floor_energy = initial_norm_energy - SSil_threshold;
            norm_SN = initial_norm_SN;
            snr_sum = SNR_initial_estimate * initial_norm_SN;
            break;
        default:
            break;
    }
    trigger = trigger_level;
}

// Changes the trigger and restarts the ratio estimate from the value expected with or without a
// prompt. The level tracks carry on untouched, and only the value 1 counts as playing.
void SilDet3::PromptPlaying(int playing)
{
    norm_SN = initial_norm_SN;
    if (playing == 1) {
        snr_sum = initial_norm_SN * prompt_snr_estimate;
        trigger = play_trigger_level;
    } else {
        snr_sum = initial_norm_SN * SNR_initial_estimate;
        trigger = trigger_level;
    }
    max_subthreshold_trigger = min_db;
}

// Takes one frame's linear energy and sets no_signal to 0 when the frame counts as speech. value
// plays no part in the tracking and is only copied to tracks.
void SilDet3::TrackEnergy(double energy, int& no_signal, float value, float* tracks)
{
    int const n = history_length();
    no_signal = 1;
    double floor_db = 0.0;
    double mid_db = 0.0;
    double level_db = 0.0;
    double speech_floor = 0.0;

    if (energy > energy_threshold) {
        double const frame_db = 10.0 * std::log10(energy);
        // Compresses the frame onto the scale of the tracks: an energy of 1e6 is 60 dB, which is
        // about level 464 with the defaults.
        double const L = from_db(frame_db);

        // Floor track: follows a falling level at once, a rising one slowly.
        {
            double const r = floor_track / L;
            double const J = std::pow(10.0, SN_threshold * db_scale);
            if (r <= J) {
                // r is below 1 for a rising level, and its square makes the climb slow. A frame at
                // twice the floor moves it by 0.25 * 0.333 * 0.1, under 1 percent of the gap, with
                // the starting values.
                double const w = std::min(r * r * adjust_low * track_rate, 0.5);
                floor_track += (L - floor_track) * w;
            } else {
                // For a frame more than SN_threshold dB below the floor, the step is the one taken
                // at exactly r = J. However quiet the frame, it pulls the floor no further than
                // that.
                double const w = std::min(adjust_low * track_rate * J * J, 0.5);
                floor_track *= 1.0 + w * (1.0 / J - 1.0);
            }
        }

        // Spike filter: the weight is the smallest of the last n frames, so a
        // single jump does not move the level track.
        double const ratio = L / level_track;
        // Louder frames weigh more: at the default rate a frame at twice the level track gets 0.4,
        // and one at four times reaches the cap of 1.
        double const wq = std::min(ratio * ratio * track_rate, 1.0);
        double m = wq;
        double mdb = frame_db;
        if (n >= 1) {
            for (int i = 0; i < n; ++i) {
                m = std::min(m, level_weight_history[i]);
                mdb = std::min(mdb, level_history_db[i]);
            }
            // The oldest entry is replaced only after the minimum was taken, so the minimum spans
            // n earlier frames and this one.
            int const pos = level_history_index % n;
            level_weight_history[pos] = wq;
            level_history_db[pos] = frame_db;
        }
        AdvanceIndex(level_history_index, n);
        // A full-weight jump not yet confirmed by the history leaves the track still. With n = 3,
        // a steady jump to four times the level is ignored for three frames and taken over whole
        // on the fourth.
        if (wq == 1.0 && m < 1.0) m = 0.0;
        level_track += (L - level_track) * m;

        // A frame less than SN_threshold above the mid track moves it at the plain rate. A louder
        // one is slowed by the share m / wq that the spike filter let through, down to 0 for an
        // unconfirmed jump; the test of wq avoids a division by zero.
        double const rate = to_db(mid_track) + SN_threshold > frame_db
                                ? track_rate
                                : (wq > 0.0 ? m * track_rate / wq : 0.0);
        double const P = mid_track + (L - mid_track) * rate;
        // The index has already advanced, so this covers the first n frames of a segment. A frame
        // quieter than the mid track reseeds the tracks, so a loud start does not stay as the
        // floor.
        if (level_history_index <= n && P > L) silence_detected = 0;

        // Seeding from the first frame above the threshold.
        if (silence_detected == 0) {
            silence_detected = 1;
            level_track = L;
            // The cap keeps a segment that opens with loud sound from starting with an equally
            // high floor. floor_energy is the same limit in dB.
            if (L > initial_floor_cap) {
                floor_track = initial_floor_cap;
                floor_energy = Max_Initial_Floor;
            } else {
                floor_track = L;
                floor_energy = frame_db;
            }
            mid_track = floor_track;
            noise_track = floor_track;
        } else {
            mid_track = P;
        }

        floor_db = to_db(floor_track);
        mid_db = to_db(mid_track);
        level_db = to_db(level_track);
        double const diff = mid_db - floor_db;
        // noise_floor is still the previous frame's value here. On the first frame after a fresh
        // start this is 0 + 30 - 20 = 10 dB with the defaults.
        speech_floor = noise_floor + snr_sum - SSil_threshold;

        bool const above = diff > SN_threshold && mid_db > speech_floor;
        // The trigger matters only until the first speech frame, since signal_detected then stays
        // set until mode 2 or a restored state changes it. mdb is a minimum over the history,
        // which starts at min_energy_db, so with the defaults the fourth frame is the earliest
        // that can pass.
        if (above && (signal_detected == 1 || mdb > trigger)) {
            signal_detected = 1;
            Count(snq_speech_frames);
            no_signal = 0;
            double const sr = L / speech_track;
            // The same spike filter as for the level track, with a counter of its own because this
            // history advances on speech frames only.
            double ws = std::min(sr * sr * track_rate, 1.0);
            if (n >= 1) {
                double m2 = ws;
                for (int i = 0; i < n; ++i)
                    m2 = std::min(m2, speech_weight_history[i]);
                speech_weight_history[speech_history_index % n] = ws;
                AdvanceIndex(speech_history_index, n);
                if (ws == 1.0 && m2 < 1.0) m2 = 0.0;
                ws = m2;
            }
            speech_track += (L - speech_track) * ws;
            norm_energy += (to_db(speech_track) - norm_energy) * energy_rate;
        } else {
            Count(snq_silence_frames);
            // Records the loudest sustained level that looked like speech but did not pass the
            // trigger.
            if (above && signal_detected == 0 && mdb > max_subthreshold_trigger)
                max_subthreshold_trigger = mdb;
            if (diff > 0.0) {
                // The threshold drifts toward diff plus a pull from the gap between speech and
                // floor energies. With 65 and 45 dB, diff 2 and threshold 3, the step is ((65 -
                // 47) * 0.1 + 2 - 3) * 0.01 = 0.008.
                SN_threshold +=
                    ((norm_energy - (diff + floor_energy)) * threshold_pull + diff - SN_threshold) *
                    threshold_rate;
            }
        }

        // Noise track, on frames at or below the threshold or the floor.
        if (diff <= SN_threshold || frame_db < floor_energy) {
            // The same two-way step as for the floor track, but without adjust_low, so the noise
            // track adapts faster while that share is below 1.
            double const r = noise_track / L;
            double const J = std::pow(10.0, db_scale * SN_threshold);
            if (J < r) {
                double const w = std::min(track_rate * J * J, 0.5);
                noise_track *= 1.0 + w * (1.0 / J - 1.0);
            } else {
                double const w = std::min(r * r * track_rate, 0.5);
                noise_track += (L - noise_track) * w;
            }
            floor_energy += (to_db(noise_track) - floor_energy) * energy_rate;
        }

        if (signal_detected != 0) {
            double const k = floor_rate;
            // norm_floor gathers the same weights as display_floor, and dividing by it later
            // removes the bias of starting from 0. After one frame at 45 dB they are 0.002 and
            // 0.09, and the quotient is 45.
            norm_floor += (1.0 - norm_floor) * k;
            display_floor += (floor_energy - display_floor) * k;
            double const v = norm_energy - floor_energy;
            // Here the weight starts at initial_norm_SN instead of 0, so the initial estimate
            // counts in the ratio and fades slowly.
            norm_SN += (1.0 - norm_SN) * k;
            snr_sum += (v - snr_sum) * k;
            adjust_low += (v / (max_db - min_db) - adjust_low) * threshold_rate;
        }
    } else {
        // Too little energy (also zero, negative and not-a-number): the mid
        // track decays toward the floor, nothing else is tracked.
        if (silence_detected == 1) mid_track += (floor_track - mid_track) * track_rate;
        floor_db = to_db(floor_track);
        mid_db = to_db(mid_track);
        level_db = to_db(level_track);
        double const diff = mid_db - floor_db;
        speech_floor = noise_floor + snr_sum - SSil_threshold;
        double weight = track_rate;
        if (silence_detected == 1) {
            // Speech is not cut off by one quiet frame: it goes on until the decaying mid track
            // comes within SN_threshold of the floor or drops to speech_floor.
            if (diff > SN_threshold && mid_db > speech_floor && signal_detected == 1) no_signal = 0;
            double const q = floor_track / level_track;
            weight = q * q * track_rate;
        }
        if (n >= 1) {
            int const pos = level_history_index % n;
            level_weight_history[pos] = weight;
            // Storing the minimum here means that the trigger test needs a full history of louder
            // frames again.
            level_history_db[pos] = min_energy_db;
        }
        AdvanceIndex(level_history_index, n);
    }

    if (signal_detected != 0) {
        signal_to_noise = snr_sum / norm_SN;
        noise_floor = display_floor / norm_floor;
    } else {
        signal_to_noise = 0.0;
        // Before any speech there is no averaged floor, so the current estimate stands in for it.
        noise_floor = floor_energy;
    }

    // The trace is optional; a caller that wants it must provide room for nine floats.
    if (tracks) {
        tracks[0] = energy > 0.0 ? static_cast<float>(10.0 * std::log10(energy)) : 0.0f;
        tracks[1] = static_cast<float>(floor_db);
        tracks[2] = static_cast<float>(mid_db);
        tracks[3] = static_cast<float>(level_db);
        tracks[4] = tracks[2] - tracks[1];
        tracks[5] = static_cast<float>(SN_threshold);
        tracks[6] = static_cast<float>(speech_floor);
        tracks[7] = no_signal != 0 ? 1.0f : 0.0f;
        tracks[8] = value;
    }
}

// Saves neither the settings, nor the histories, nor snr_sum, nor the level tracks besides
// mid_track; InitTracking(1) rebuilds what is missing after a restore.
bool SilDet3::get_state(ParamSet& out) const
{
    out.insert("mid_track.float", mid_track);
    out.insert("norm_energy.float", norm_energy);
    out.insert("floor_energy.float", floor_energy);
    out.insert("adjust_low.float", adjust_low);
    out.insert("display_floor.float", display_floor);
    out.insert("norm_SN.float", norm_SN);
    out.insert("norm_floor.float", norm_floor);
    out.insert("signal_detected.int", static_cast<int>(signal_detected));
    out.insert("silence_detected.int", static_cast<int>(silence_detected));
    out.insert("SN_threshold.float", SN_threshold);
    out.insert("snq_speech_frames.int", static_cast<int>(snq_speech_frames));
    out.insert("snq_silence_frames.int", static_cast<int>(snq_silence_frames));
    out.insert("signal_to_noise.float", signal_to_noise);
    out.insert("noise_floor.float", noise_floor);
    out.insert("max_subthreshold_trigger.float", max_subthreshold_trigger);
    out.insert("SNR_last_notify.float", SNR_last_notify);
    return true;
}

bool SilDet3::set_state(ParamSet const& in)
{
    // The values go into a copy, so a rejected state leaves this object unchanged. A key that is
    // absent keeps its current value.
    SilDet3 next(*this);
    next.mid_track = in.find_float("mid_track", mid_track);
    next.norm_energy = in.find_float("norm_energy", norm_energy);
    next.floor_energy = in.find_float("floor_energy", floor_energy);
    next.adjust_low = in.find_float("adjust_low", adjust_low);
    next.display_floor = in.find_float("display_floor", display_floor);
    next.norm_SN = in.find_float("norm_SN", norm_SN);
    next.norm_floor = in.find_float("norm_floor", norm_floor);
    next.signal_detected = in.find_int("signal_detected", signal_detected);
    next.silence_detected = in.find_int("silence_detected", silence_detected);
    next.SN_threshold = in.find_float("SN_threshold", SN_threshold);
    next.snq_speech_frames = in.find_int("snq_speech_frames", snq_speech_frames);
    next.snq_silence_frames = in.find_int("snq_silence_frames", snq_silence_frames);
    next.signal_to_noise = in.find_float("signal_to_noise", signal_to_noise);
    next.noise_floor = in.find_float("noise_floor", noise_floor);
    next.max_subthreshold_trigger =
        in.find_float("max_subthreshold_trigger", max_subthreshold_trigger);
    next.SNR_last_notify = in.find_float("SNR_last_notify", SNR_last_notify);
    double const values[] = {next.mid_track,
                             next.norm_energy,
                             next.floor_energy,
                             next.adjust_low,
                             next.display_floor,
                             next.norm_SN,
                             next.norm_floor,
                             next.SN_threshold,
                             next.signal_to_noise,
                             next.noise_floor,
                             next.max_subthreshold_trigger,
                             next.SNR_last_notify};
    for (double v : values) {
        // One NaN or infinity would spread through the running averages and never leave them, so
        // the whole state is refused.
        if (!std::isfinite(v)) return false;
    }
    // The mid track is a level (a power of ten): the tracks start from it.
    if (!(next.mid_track > 0.0)) return false;
    *this = next;
    return true;
}

// Reads and checks all settings before storing the first one, so a false return leaves the tracker
// as it was. why may be null.
bool ReadSilDet3SettingsG(ParamSet const& params, SilDet3& tracker, std::string* why)
{
    struct Setting {
        char const* key;
        double SilDet3::*field;
    } const settings[] = {{"Sildet3_SN_threshold_init", &SilDet3::SN_threshold_init},
                          {"Sildet3_SSil_threshold", &SilDet3::SSil_threshold},
                          {"Sildet3_trigger_level", &SilDet3::trigger_level},
                          {"Sildet3_play_trigger_level", &SilDet3::play_trigger_level},
                          {"Sildet3_SNR_initial_estimate", &SilDet3::SNR_initial_estimate},
                          {"Sildet3_Max_Initial_Floor", &SilDet3::Max_Initial_Floor}};
    double values[sizeof settings / sizeof settings[0]];
    size_t const count = sizeof settings / sizeof settings[0];
    for (size_t i = 0; i < count; ++i) {
        values[i] = params.find_float(settings[i].key, tracker.*settings[i].field);
        if (!std::isfinite(values[i])) {
            if (why) *why = std::string(settings[i].key) + " is not a finite number";
            return false;
        }
    }
    int const spike = params.find_int("Sildet3_spike_filter_length", tracker.spike_filter_length);
    // Only the upper side is limited; 0 or a negative length is accepted and means no spike
    // filter.
    if (spike > kSilDet3MaxSpikeFilterC) {
        if (why) {
            *why = "Sildet3_spike_filter_length " + std::to_string(spike) +
                   " is above the limit of " + std::to_string(kSilDet3MaxSpikeFilterC);
        }
        return false;
    }
    for (size_t i = 0; i < count; ++i)
        tracker.*settings[i].field = values[i];
    // The new length takes effect at the next InitTracking. Until then TrackEnergy goes by the
    // size of the existing history, so the two cannot disagree.
    tracker.spike_filter_length = spike;
    return true;
}

bool StartSilDet3SegmentG(ParamSet const& params, bool reset, SilDet3& tracker)
{
    // A fresh start runs mode 0 again, so scale settings changed since the last segment take
    // effect.
    if (params.find_bool("new-call", false) || reset) {
        tracker.InitTracking(0);
        tracker.InitTracking(2);
        return true;
    }
    // The restore has to come before mode 1, which copies the restored mid_track into the other
    // tracks. A refused state returns with the tracker unchanged.
    if (!tracker.set_state(params)) return false;
    tracker.InitTracking(1);
    return true;
}

}  // namespace Kado
