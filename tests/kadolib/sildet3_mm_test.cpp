// The energy silence tracker: seeding, the low-energy path, the spike
// filter, the trigger, re-sized histories, saved state, and a cross-check
// of every track value against an independent implementation.
#include "sildet3_mm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filters.h"
#include "test_util.h"

namespace {

using Kado::SilDet3;

// Inverse of 10 * log10(x), so the tests can speak in dB: 70 dB is 1e7, and 0 dB is 1.0, which is
// exactly the built-in energy_threshold.
double Energy(double db) { return std::pow(10.0, db / 10.0); }

// One frame's track values as TrackEnergy writes them. The checks below rely on slot 0 for the
// frame's own level, 1 for the floor and 3 for the spike-filtered level, all in dB, on slot 7 for
// the non-signal flag and on slot 8 for the caller's value handed back.
typedef std::vector<float> Record;

// A tracker with the settings the energy modules give it.
SilDet3 ModuleTracker(int spike = 3)
{
    SilDet3 t;
    t.Max_Initial_Floor = 55.0;
    // The length has to be in place before InitTracking, which sizes the histories from it.
    t.spike_filter_length = spike;
    t.InitTracking(0);
    t.InitTracking(2);
    return t;
}

// Runs one frame and returns its record; the tracker keeps its state, so the order of calls is the
// order of the audio.
Record Track(SilDet3& t, double energy, int* no_signal = nullptr, float value = 0.0f)
{
    // A fill of -99 makes a slot that TrackEnergy leaves unwritten stand out from a real value;
    // the flag starts at -1 for the same reason, since both 0 and 1 are answers.
    Record r(SilDet3::kTrackSize, -99.0f);
    int flag = -1;
    t.TrackEnergy(energy, flag, value, r.data());
    if (no_signal) *no_signal = flag;
    return r;
}

TEST(SilDet3Test, ConstructionSetsTheBuiltInOperatingPoint)
{
    SilDet3 t;
    EXPECT_DOUBLE_EQ(4.0 / 90.0, t.db_scale);
    EXPECT_EQ(1.0, t.energy_threshold);
    // Tracks are held as 10^(dB * db_scale), not as energies: 90 dB gives 10^(90 * 4 / 90) = 1e4,
    // and a mid_track of 1.0 stands for 0 dB.
    EXPECT_DOUBLE_EQ(1e4, t.initial_floor_cap);  // 90 dB
    EXPECT_EQ(20.0, t.SNR_last_notify);
    EXPECT_EQ(3, t.spike_filter_length);
    EXPECT_EQ(3u, t.level_history_db.size());
    EXPECT_EQ(3.0, t.SN_threshold);
    EXPECT_EQ(65.0, t.norm_energy);
    EXPECT_EQ(45.0, t.floor_energy);
    EXPECT_DOUBLE_EQ(30.0 / 90.0, t.adjust_low);
    EXPECT_EQ(30.0, t.snr_sum);
    EXPECT_DOUBLE_EQ(1e4, t.floor_track);
    EXPECT_EQ(1.0, t.mid_track);
}

// The cap limits the floor side only: a first frame of 70 dB puts the floor at the 55 dB of
// Max_Initial_Floor, while the level track takes the full 70.
TEST(SilDet3Test, FirstLoudFrameSeedsTheTracksUnderTheInitialFloorCap)
{
    SilDet3 t = ModuleTracker();
    int no_signal = -1;
    Record const r = Track(t, Energy(70.0), &no_signal);
    // Slots 1 and 2 sit at the cap and slot 3 at the frame's level. Slot 7 repeats the non-signal
    // flag, and slot 8 is the default value of 0 passed by Track.
    float const expected[9] = {70, 55, 55, 70, 0, 3, 10, 1, 0};
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(expected[k], r[k], 1e-4) << "value " << k;
    EXPECT_EQ(1, no_signal);
    EXPECT_EQ(1, t.silence_detected);
    EXPECT_EQ(0, t.signal_detected);
    EXPECT_EQ(1, t.snq_silence_frames);
    // The noise track has already moved toward the frame.
    EXPECT_GT(t.floor_energy, 55.0);
    // The upper bound keeps the step small: under 0.1 dB of the 15 dB gap between the seed and the
    // frame.
    EXPECT_LT(t.floor_energy, 55.1);
    EXPECT_EQ(t.floor_energy, t.noise_floor);
}

// Max_Initial_Floor is an upper limit, not a starting value: with 40 dB under the cap of 55, floor
// and level begin together at 40.
TEST(SilDet3Test, AFrameBelowTheCapSeedsAtItsOwnLevel)
{
    SilDet3 t = ModuleTracker();
    Record const r = Track(t, Energy(40.0));
    EXPECT_NEAR(40.0, r[1], 1e-4);
    EXPECT_NEAR(40.0, r[2], 1e-4);
    EXPECT_NEAR(40.0, r[3], 1e-4);
}

// The threshold itself belongs to the low path, and so does NaN, for which no comparison with the
// threshold holds. Such a frame still fills a history slot but seeds nothing and moves neither
// frame counter.
TEST(SilDet3Test, EnergiesAtOrBelowTheThresholdTakeTheLowEnergyPath)
{
    struct Case {
        char const* name;
        double energy;
        // Expected slot 0. A positive energy gets its true level, so 0.5 gives about -3.01 dB and
        // 1.0 gives 0; zero, negative and NaN energies have no usable logarithm and are recorded
        // as 0.
        float record0;
    };
    Case const cases[] = {
        {"threshold", 1.0, 0.0f},
        {"zero", 0.0, 0.0f},
        {"negative", -3.0, 0.0f},
        {"half", 0.5, static_cast<float>(10.0 * std::log10(0.5))},
        {"nan", std::numeric_limits<double>::quiet_NaN(), 0.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SilDet3 t = ModuleTracker();
        int no_signal = -1;
        Record const r = Track(t, c.energy, &no_signal, 7.0f);
        EXPECT_EQ(c.record0, r[0]);
        EXPECT_EQ(0, t.silence_detected);  // nothing seeded
        // The history advances even though nothing was seeded; the slot it filled is checked at
        // the end of the loop body, with track_rate as its weight and 0 dB as its level.
        EXPECT_EQ(1, t.level_history_index);
        EXPECT_EQ(0, t.snq_silence_frames + t.snq_speech_frames);
        EXPECT_EQ(1, no_signal);
        // The floor still stands at the built-in 1e4, which reads as 90 dB, because no frame has
        // brought it down to the cap or below.
        EXPECT_NEAR(90.0f, r[1], 1e-4);  // floor as reset
        EXPECT_EQ(0.0f, r[2]);
        EXPECT_EQ(0.0f, r[3]);
        EXPECT_EQ(1.0f, r[7]);
        // The 7.0 handed in comes back unchanged in the last slot, on the low path too.
        EXPECT_EQ(7.0f, r[8]);
        EXPECT_EQ(t.track_rate, t.level_weight_history[0]);
        EXPECT_EQ(0.0, t.level_history_db[0]);
    }
}

// A low frame after seeding closes a tenth of the gap between mid track and floor and leaves the
// floor alone: a mid track of 10 over a floor of 5 would become 9.5.
TEST(SilDet3Test, LowEnergyAfterSeedingDecaysTheMidTrackTowardTheFloor)
{
    SilDet3 t = ModuleTracker();
    for (int i = 0; i < 20; ++i)
        Track(t, Energy(40.0));
    for (int i = 0; i < 10; ++i)
        Track(t, Energy(70.0));
    double const floor_track = t.floor_track;
    double const mid = t.mid_track;
    // Without a gap the decay formula would hold even if the mid track never moved.
    ASSERT_GT(mid, floor_track);
    Record const r = Track(t, 0.0);
    EXPECT_DOUBLE_EQ(mid + (floor_track - mid) * 0.1, t.mid_track);
    EXPECT_EQ(floor_track, t.floor_track);
    double const q = t.floor_track / t.level_track;
    // The weight falls with the square of the floor-to-level ratio. 31 frames have gone in, so the
    // newest of the three slots is 30 % 3 = 0; an index of 0 would give -1 here, as % keeps the
    // sign in C++.
    EXPECT_DOUBLE_EQ(q * q * 0.1, t.level_weight_history[(t.level_history_index - 1) % 3]);
    EXPECT_EQ(0.0f, r[0]);
}

// A jump is believed only when all stored weights are jumps too. With a length of 3, loud frames 1
// to 3 each still find a quiet weight and the level stays at 40 dB; frame 4 finds none and the
// level goes to 80 in one step.
TEST(SilDet3Test, SpikeFilterHoldsTheLevelUntilTheHistoryIsFullOfJumps)
{
    for (int n : {1, 3, 5}) {
        SCOPED_TRACE(n);
        SilDet3 t = ModuleTracker(n);
        for (int i = 0; i < 30; ++i)
            Track(t, Energy(40.0));
        // Exact equality with this value below shows that the level is held, not merely slowed
        // down.
        double const quiet = t.level_track;
        // The first n loud frames find a quiet weight in the history.
        for (int i = 0; i < n; ++i) {
            Record const r = Track(t, Energy(80.0));
            EXPECT_EQ(quiet, t.level_track) << "loud frame " << i;
            EXPECT_NEAR(40.0, r[3], 1e-3);
        }
        // The next one finds only jumps.
        Track(t, Energy(80.0));
        // level_track is in the compressed scale, so 80 dB is 10^(80 * 4 / 90), about 3594; the
        // tolerance is one part in a million of that.
        EXPECT_NEAR(std::pow(10.0, 80.0 * 4.0 / 90.0), t.level_track, 1e-6 * t.level_track);
    }
}

// Length 0 is a valid setting and must work with empty vectors, so no path may index a history. It
// also changes the start: the seed is final at once, where a history allows a lower second seed.
TEST(SilDet3Test, WithoutSpikeFilterThereIsNoHistory)
{
    SilDet3 t = ModuleTracker(0);
    EXPECT_TRUE(t.level_history_db.empty());
    EXPECT_TRUE(t.level_weight_history.empty());
    EXPECT_TRUE(t.speech_weight_history.empty());
    for (int i = 0; i < 30; ++i)
        Track(t, Energy(40.0));
    // A jump moves the level at once.
    Track(t, Energy(80.0));
    EXPECT_NEAR(std::pow(10.0, 80.0 * 4.0 / 90.0), t.level_track, 1e-6 * t.level_track);

    // The first frames never clear the seeding: a falling start stays seeded.
    SilDet3 u = ModuleTracker(0);
    Track(u, Energy(80.0));
    Track(u, Energy(30.0));
    EXPECT_EQ(1, u.silence_detected);
    // The 30 dB frame would have pulled the floor to 30 had it seeded again; the floor stays
    // within 1 dB of the 55 dB cap.
    EXPECT_NEAR(55.0, u.floor_energy, 1.0);

    // With a history, a falling start within it seeds again at the lower level.
    SilDet3 v = ModuleTracker(3);
    // The second frame still falls within the history of three, so 30 dB replaces the first seed
    // in both floor and level.
    Track(v, Energy(80.0));
    Record const r = Track(v, Energy(30.0));
    EXPECT_NEAR(30.0, r[1], 1e-4);
    EXPECT_NEAR(30.0, r[3], 1e-4);
}

TEST(SilDet3Test, ATriggerAboveEveryLevelKeepsEveryFrameNonSignal)
{
    SilDet3 t = ModuleTracker();
    // ModuleTracker has already initialised the tracker, so both InitTracking calls are repeated
    // after the setting changes.
    t.trigger_level = 200.0;
    t.InitTracking(0);
    t.InitTracking(2);
    int speech = 0;
    for (int i = 0; i < 40; ++i) {
        int no_signal = -1;
        Track(t, Energy(30.0), &no_signal);
        // Adds 1 only for a flag of 0, the answer for a signal frame; a flag left at -1 would not
        // count.
        speech += no_signal == 0;
    }
    // The loudest run is in the middle, so the maximum checked below has to survive the quieter 70
    // dB run after it.
    for (int db : {60, 80, 70}) {
        for (int i = 0; i < 30; ++i) {
            int no_signal = -1;
            Track(t, Energy(db), &no_signal);
            speech += no_signal == 0;
        }
    }
    EXPECT_EQ(0, speech);
    EXPECT_EQ(0, t.signal_detected);
    // The highest spike-filtered level of the frames the trigger alone
    // rejected: the 80 dB run once the history held only it.
    EXPECT_NEAR(80.0, t.max_subthreshold_trigger, 1e-9);

    // The normal trigger lets the same audio through.
    SilDet3 u = ModuleTracker();
    for (int i = 0; i < 40; ++i)
        Track(u, Energy(30.0));
    int no_signal = 1;
    // The loop ends at the first signal frame, because the spike filter delays the answer past the
    // first loud ones; signal_detected is then read on that very frame.
    for (int i = 0; i < 30 && no_signal != 0; ++i)
        Track(u, Energy(80.0), &no_signal);
    EXPECT_EQ(0, no_signal);
    EXPECT_EQ(1, u.signal_detected);
}

// PromptPlaying chooses between two operating points and clears what was learnt under the previous
// one. Each field gets a value beforehand that differs from its expected result, so a field left
// untouched would show.
TEST(SilDet3Test, PromptPlayingSwitchesTheTriggerAndTheSnrEstimate)
{
    SilDet3 t = ModuleTracker();
    t.trigger_level = 5.0;
    t.play_trigger_level = 50.0;
    t.prompt_snr_estimate = 12.0;  // fixed in use; changed here to tell it apart
    t.max_subthreshold_trigger = 33.0;
    t.norm_SN = 0.5;
    t.PromptPlaying(1);
    EXPECT_EQ(50.0, t.trigger);
    EXPECT_EQ(12.0, t.snr_sum);
    EXPECT_EQ(1.0, t.norm_SN);
    EXPECT_EQ(0.0, t.max_subthreshold_trigger);
    t.PromptPlaying(0);
    EXPECT_EQ(5.0, t.trigger);
    EXPECT_EQ(30.0, t.snr_sum);
    t.PromptPlaying(2);  // anything but 1 is the normal point
    EXPECT_EQ(5.0, t.trigger);
}

// The vectors are re-sized in both directions, from 1 to 5 and then to 2. The frames after each
// change carry no value checks: they drive the index round the new length, where a stale index or
// size would reach outside the vectors.
TEST(SilDet3Test, HistoriesFollowTheSpikeFilterLengthAtEveryInitialisation)
{
    SilDet3 t = ModuleTracker(1);
    for (int i = 0; i < 10; ++i)
        Track(t, Energy(40.0 + i));
    t.spike_filter_length = 5;
    t.InitTracking(1);
    EXPECT_EQ(5u, t.level_history_db.size());
    EXPECT_EQ(5u, t.level_weight_history.size());
    EXPECT_EQ(5u, t.speech_weight_history.size());
    for (int i = 0; i < 200; ++i)
        Track(t, Energy(i % 50 < 25 ? 30.0 : 75.0));
    // Shrinking is the riskier direction, since a position valid for five slots can lie past the
    // end of two.
    t.spike_filter_length = 2;
    t.InitTracking(2);
    EXPECT_EQ(2u, t.speech_weight_history.size());
    for (int i = 0; i < 50; ++i)
        Track(t, Energy(i % 10 < 5 ? 30.0 : 75.0));
}

TEST(SilDet3Test, ContinuingStartsEveryTrackFromTheMidTrack)
{
    SilDet3 t = ModuleTracker();
    // Quiet and loud halves pull the tracks apart first, so their equality after InitTracking(1)
    // comes from the copy.
    for (int i = 0; i < 50; ++i)
        Track(t, Energy(i < 25 ? 35.0 : 70.0));
    t.InitTracking(1);
    EXPECT_EQ(t.mid_track, t.level_track);
    EXPECT_EQ(t.mid_track, t.floor_track);
    EXPECT_EQ(t.mid_track, t.speech_track);
    EXPECT_EQ(t.mid_track, t.noise_track);
    EXPECT_EQ(30.0, t.snr_sum);
    EXPECT_EQ(0, t.level_history_index);
}

// Energies of a few hundred frames with quiet stretches, bursts and a step.
std::vector<double> Scene(int frames)
{
    // The fixed seed gives the same energies on each run of the test.
    std::mt19937 rng(7);
    std::normal_distribution<double> jitter(0.0, 2.0);
    std::vector<double> e;
    for (int i = 0; i < frames; ++i) {
        double db = i < frames / 2 ? 30.0 : 38.0;
        // Bursts cover 20 frames in each 80. With 300 frames they lie at 40-59, 120-139, 200-219
        // and 280-299, and the quiet level steps from 30 to 38 dB at frame 150.
        if (i % 80 >= 40 && i % 80 < 60) db = 68.0;
        e.push_back(Energy(db + jitter(rng)));
    }
    return e;
}

// An unbroken run is compared with one that is saved after 100 frames, spoiled, restored and
// continued. Only the sixteen fields pass through the set; the histories and the other tracks come
// along with the object copy.
TEST(SilDet3Test, SavedStateRestoresTheSixteenFields)
{
    std::vector<double> const energies = Scene(300);
    SilDet3 whole = ModuleTracker();
    std::vector<Record> expected;
    for (double e : energies)
        expected.push_back(Track(whole, e));

    SilDet3 first = ModuleTracker();
    for (int i = 0; i < 100; ++i)
        Track(first, energies[i]);
    Kado::ParamSet saved;
    EXPECT_TRUE(first.get_state(saved));
    char const* const names[16] = {
        "mid_track.float",       "norm_energy.float",     "floor_energy.float",
        "adjust_low.float",      "display_floor.float",   "norm_SN.float",
        "norm_floor.float",      "signal_detected.int",   "silence_detected.int",
        "SN_threshold.float",    "snq_speech_frames.int", "snq_silence_frames.int",
        "signal_to_noise.float", "noise_floor.float",     "max_subthreshold_trigger.float",
        "SNR_last_notify.float"};
    Kado::ParamSet bare;
    for (char const* name : names) {
        std::string value;
        ASSERT_TRUE(saved.find(name, value)) << name;
        std::string const key(name);
        // get_state writes names with a type suffix while set_state reads them without, so
        // "mid_track.float" is cut at its last dot to "mid_track".
        bare.insert(key.substr(0, key.rfind('.')), value);
    }

    // A copy with every state field spoiled gets them back from the set.
    SilDet3 second = first;
    // None of these values would give the expected records, so a field that set_state skips shows
    // up in the frames that follow.
    second.mid_track = second.norm_energy = second.floor_energy = second.adjust_low = -1.0;
    second.display_floor = second.norm_SN = second.norm_floor = second.SN_threshold = -1.0;
    second.signal_to_noise = second.noise_floor = second.max_subthreshold_trigger = -1.0;
    second.SNR_last_notify = -1.0;
    second.signal_detected = second.silence_detected = 7;
    second.snq_speech_frames = second.snq_silence_frames = -5;
    EXPECT_TRUE(second.set_state(bare));
    for (int i = 100; i < 300; ++i) {
        // The comparison is exact, so the text form of each value must keep enough digits to
        // reproduce the records bit for bit.
        Record const r = Track(second, energies[i]);
        for (int k = 0; k < 9; ++k)
            ASSERT_EQ(expected[i][k], r[k]) << "frame " << i << " value " << k;
    }
    EXPECT_EQ(whole.snq_speech_frames, second.snq_speech_frames);
    EXPECT_EQ(whole.SNR_last_notify, second.SNR_last_notify);
    EXPECT_EQ(whole.max_subthreshold_trigger, second.max_subthreshold_trigger);
    // Guards the test itself: with no speech in the scene, equal speech counts would prove little.
    EXPECT_GT(whole.snq_speech_frames, 0);

    // Entries that are absent leave the fields as they are.
    SilDet3 third = first;
    EXPECT_TRUE(third.set_state(Kado::ParamSet()));
    EXPECT_EQ(first.mid_track, third.mid_track);
    EXPECT_EQ(first.snq_silence_frames, third.snq_silence_frames);
}

// A restored state that no tracker leaves behind is refused whole: with a
// mid track that is no number, 0, below 0 or infinite every track the
// next frames compute (floor, speech, signal to noise) was no number for the
// rest of the call, and get_state handed it on.
TEST(SilDet3Test, ARestoredStateThatNoTrackerLeavesIsRefused)
{
    SilDet3 first = ModuleTracker();
    // These are plain energies, not dB: 50.0 is about 17 dB and 5.0e6 about 67 dB.
    for (int i = 0; i < 60; ++i)
        Track(first, i < 30 ? 50.0 : 5.0e6);
    struct Case {
        char const* key;
        char const* value;
    };
    Case const cases[] = {{"mid_track", "nan"},      {"mid_track", "0"},
                          {"mid_track", "-5"},       {"mid_track", "inf"},
                          {"norm_energy", "nan"},    {"floor_energy", "-inf"},
                          {"adjust_low", "inf"},     {"display_floor", "nan"},
                          {"norm_SN", "nan"},        {"norm_floor", "inf"},
                          {"SN_threshold", "nan"},   {"signal_to_noise", "inf"},
                          {"noise_floor", "nan"},    {"max_subthreshold_trigger", "-inf"},
                          {"SNR_last_notify", "nan"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        SilDet3 t = first;
        Kado::ParamSet state;
        // Good entries travel with the bad one to show that refusal is all or nothing: 77 and 3.5
        // must not reach the tracker either.
        state.insert("snq_speech_frames", "77");
        state.insert("norm_SN", "3.5");
        state.insert(c.key, c.value);
        EXPECT_FALSE(t.set_state(state));
        EXPECT_EQ(first.mid_track, t.mid_track);
        EXPECT_EQ(first.norm_SN, t.norm_SN);
        EXPECT_EQ(first.snq_speech_frames, t.snq_speech_frames);
        EXPECT_EQ(first.SN_threshold, t.SN_threshold);
        // The segment start passes the refusal on and must not begin a new track either, hence the
        // check of level_track.
        EXPECT_FALSE(Kado::StartSilDet3SegmentG(state, false, t));
        EXPECT_EQ(first.level_track, t.level_track);
        // A new call does not read the state.
        state.insert("new-call", "true");
        EXPECT_TRUE(Kado::StartSilDet3SegmentG(state, false, t));
        for (int i = 0; i < 60; ++i) {
            Record const r = Track(t, i < 30 ? 50.0 : 5.0e6);
            for (int k = 0; k < SilDet3::kTrackSize; ++k)
                ASSERT_TRUE(std::isfinite(r[k])) << "frame " << i << " value " << k;
        }
    }
    // A small mid track is a state like any other.
    SilDet3 t = first;
    Kado::ParamSet state;
    state.insert("mid_track", "1e-300");
    EXPECT_TRUE(Kado::StartSilDet3SegmentG(state, false, t));
    // A continuing segment starts its tracks from the restored mid track, so the tiny value
    // arrives in level_track exactly; the limit is zero itself, not some small positive number.
    EXPECT_EQ(1e-300, t.level_track);
}

// The first frame after initialisation counts as silence, so the counter would go past the largest
// int, and signed overflow is undefined in C++.
TEST(SilDet3Test, CountersStopAtTheirLargestValue)
{
    SilDet3 t = ModuleTracker();
    t.snq_silence_frames = 2147483647;
    Track(t, Energy(50.0));
    EXPECT_EQ(2147483647, t.snq_silence_frames);
}

// 20 s of 8 kHz audio: a 30 dB noise floor, tone and noise bursts between 60
// and 75 dB, and a step of the floor half-way.
std::vector<float> SyntheticAudio()
{
    int const rate = 8000;
    std::mt19937 rng(20);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> audio(20 * rate);
    // Amplitude of a 500 Hz tone whose band-pass energy is about db.
    auto tone_amplitude = [](double db) { return std::sqrt(Energy(db) / 31.6) * 3.7; };
    for (size_t i = 0; i < audio.size(); ++i) {
        double const t = static_cast<double>(i) / rate;
        // The step is a factor of 2.5 in amplitude, or about 8 dB, at 11 s.
        double const floor_sigma = t < 11.0 ? 54.0 : 135.0;  // the step
        double v = floor_sigma * gauss(rng);
        int const second = static_cast<int>(t);
        double const within = t - second;
        if (second % 3 == 1 && within < 0.6) {
            // The level follows the second: the tones at 1, 4, 7 and 10 s get 65, 60, 75 and 70
            // dB, and the pattern then repeats.
            double const db = 60.0 + 5.0 * (second % 4);
            v += tone_amplitude(db) * std::sin(2.0 * M_PI * 480.0 * t);
        } else if (second % 3 == 2 && within > 0.2 && within < 0.5) {
            v += 2.9 * tone_amplitude(72.0) * gauss(rng);
        }
        audio[i] = static_cast<float>(v);
    }
    return audio;
}

// The same samples go to a Python script and through the C++ filter and tracker, and the nine
// values of each frame are compared in step.
TEST(SilDet3Test, AgreesWithTheIndependentImplementationOnEveryFrame)
{
    std::vector<float> const audio = SyntheticAudio();
    kado_test::TempDir dir;
    std::string const path = dir.file("audio.f32");
    {
        // The script gets the raw 4-byte floats in host order, so both sides start from identical
        // samples.
        std::string bytes(reinterpret_cast<char const*>(audio.data()), audio.size() * 4);
        kado_test::write_file(path, bytes);
    }
    std::string text;
    int const status =
        kado_test::run_python("tools/energy_tracker_reference.py", {path, "80"}, text);
    ASSERT_NE(-1, status);
    ASSERT_EQ(0, status);

    Kado::Filters filter(8000);
    SilDet3 tracker = ModuleTracker();
    std::istringstream in(text);
    int frames = 0, speech = 0;
    double low = 1e9, high = -1e9;
    // 160000 samples in steps of 80, which is 10 ms at 8 kHz, give 2000 frames; the bound would
    // drop an incomplete last one.
    for (size_t start = 0; start + 80 <= audio.size(); start += 80, ++frames) {
        float const* p = audio.data() + start;
        float const energy = filter.BandPassFilterM(p, 80, 0);
        int no_signal = -1;
        Record const r = Track(tracker, energy, &no_signal);
        speech += no_signal == 0;
        low = std::min(low, static_cast<double>(r[0]));
        high = std::max(high, static_cast<double>(r[0]));
        for (int k = 0; k < 9; ++k) {
            double reference = 0.0;
            // The reference text is one flat run of numbers, nine per frame. The assertions stop
            // at the first failure, since one missing number would shift all later comparisons.
            ASSERT_TRUE(in >> reference) << "frame " << frames;
            ASSERT_NEAR(reference, r[k], 1e-3) << "frame " << frames << " value " << k;
        }
    }
    double extra;
    // A number left over would mean that the reference made more frames than this loop.
    EXPECT_FALSE(in >> extra);
    EXPECT_EQ(2000, frames);
    // The scene is what it claims: quiet near 30 dB, bursts up to 75 dB,
    // with speech found and not found.
    EXPECT_LT(low, 33.0);
    EXPECT_GT(high, 72.0);
    EXPECT_LT(high, 78.0);
    // Both bounds are needed: out of 2000 frames, enough must fall on each side of the decision
    // for the agreement to cover both answers.
    EXPECT_GT(speech, 100);
    EXPECT_LT(speech, 1500);
}

}  // namespace
