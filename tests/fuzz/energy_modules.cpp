// The two energy modules over arbitrary samples and saved tracker state: no
// sample value (not-a-number, infinities, huge values), no state entry and
// no combination of lead, lag and input marks may crash them or reach
// undefined behaviour, and their deliveries must keep their promises.
//
// Layout of an input: byte 0 flags (1 sample input, 2 speech call-backs,
// 4 a refusing client, 8 "new-call", 16 "always_return_speech", 32 the first
// frames marked silence, 64 the prompt bit on every third frame, 128 a
// silence-marked frame in mid-segment), byte 1 "speech_lead", byte 2
// "speech_lag", byte 3 the number k of state entries, then k entries of 9
// bytes (field number, 8 bytes of value), then the samples (4 bytes each),
// used over and over for 300 frames of 80 samples.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callback_kado.h"
#include "energy_silence_trace.h"
#include "energy_trace_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_callbacks.h"
#include "scripted_frame_source.h"
#include "sildet3_mm.h"

namespace {

char const* const kFloatFields[] = {"mid_track",
                                    "norm_energy",
                                    "floor_energy",
                                    "adjust_low",
                                    "display_floor",
                                    "norm_SN",
                                    "norm_floor",
                                    "SN_threshold",
                                    "signal_to_noise",
                                    "noise_floor",
                                    "max_subthreshold_trigger",
                                    "SNR_last_notify"};
char const* const kIntFields[] = {"signal_detected", "silence_detected", "snq_speech_frames",
                                  "snq_silence_frames"};

int const kFrames = 300;
int const kShift = 80;

void Check(bool condition)
{
    if (!condition) std::abort();
}

// Reads the module to its end (or an error) and checks every delivery.
int Drain(Kado::FrontEndItf<float>& module, int dim, bool decided)
{
    std::vector<float> out(size_t(dim > 0 ? dim : 1));
    int delivered = 0;
    for (int i = 0; i < 2 * kFrames * kShift + 10; ++i) {
        Kado::DataStatus word(0xdeadu);
        int const rc = module.read_frame(out.data(), true, &word);
        if (rc != Kado::statusOkE) {
            Check(rc == Kado::statusEofE || rc == Kado::statusErrE);
            break;
        }
        if (decided) Check(word.get_word() == 2u || word.get_word() == 4u);
        ++delivered;
    }
    return delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 4) return 0;
    uint8_t const flags = data[0];
    int const lead = data[1] % 41;
    int const lag = data[2] % 41;
    size_t const entries = data[3] % 24;
    size_t pos = 4;

    Kado::ParamSet state;
    for (size_t e = 0; e < entries && pos + 9 <= size; ++e, pos += 9) {
        uint8_t const field = data[pos] % 16;
        uint64_t bits;
        std::memcpy(&bits, data + pos + 1, 8);
        if (field < 12) {
            double value;
            std::memcpy(&value, &bits, 8);
            state.insert(kFloatFields[field], value);
        } else {
            state.insert(kIntFields[field - 12], static_cast<int>(static_cast<int32_t>(bits)));
        }
    }

    std::vector<float> samples;
    for (; pos + 4 <= size; pos += 4) {
        float v;
        std::memcpy(&v, data + pos, 4);
        samples.push_back(v);
    }
    if (samples.empty()) samples.push_back(0.0f);

    bool const sample_mode = (flags & 1) != 0;
    std::vector<kado_test::ScriptedFrame> frames;
    size_t next = 0;
    for (int f = 0; f < kFrames; ++f) {
        uint32_t status = Kado::dataOkE;
        if ((flags & 32) && f < 3) status = Kado::dataSilenceE;
        if ((flags & 64) && f % 3 == 0) status |= 8u;
        if ((flags & 128) && f == kFrames / 2) status = Kado::dataSilenceE;
        std::vector<float> values(kShift);
        for (float& v : values)
            v = samples[next++ % samples.size()];
        if (sample_mode) {
            for (float v : values)
                frames.push_back({std::vector<float>(1, v), status});
        } else {
            frames.push_back({values, status});
        }
    }

    kado_test::ScriptedCallbacks client((flags & 4) == 0);
    kado_test::FixedFramePeriod period(15);
    Kado::CallBack callback(&client, &period);

    Kado::ParamSet params;
    params.insert("speech_lead", lead);
    params.insert("speech_lag", lag);
    params.insert("make_speech_callback", (flags & 2) != 0);
    params.insert("always_return_speech", (flags & 16) != 0);
    params.insert("frame_size", (flags & 8) ? 10 : -1);
    params.insert("engine_callback", "Kado::CallBack*", static_cast<void const*>(&callback));

    Kado::ParamSet segment(state);
    segment.insert("new-call", (flags & 8) != 0);
    // A state that no tracker leaves behind (a value that is no finite
    // number, a mid track not above 0) fails a segment that continues.
    Kado::SilDet3 probe;
    bool const state_ok = (flags & 8) != 0 || probe.set_state(state);

    {
        kado_test::ScriptedFrameSource source(sample_mode ? 1 : kShift, frames, Kado::statusEofE);
        Kado::EnergySilenceTrace module(params, nullptr, &source);
        Kado::FuserAssistFe<float>* tracks = module.get_energy_tracks();
        Kado::FuserAssistFe<float>* audio = module.get_filtered_audio();
        source.open_segment(Kado::ParamSet());
        bool const opened = module.open_segment(segment);
        Check(opened == (lead >= 1 && lag >= 1 && state_ok));
        if (opened) {
            tracks->open_segment(Kado::ParamSet());
            audio->open_segment(Kado::ParamSet());
            int const delivered = Drain(module, kShift, true);
            Check(delivered <= kFrames);
            // After an error the tracks stream may make the module read on.
            int const records = Drain(*tracks, 9, false);
            int const processed = module.get_buffered_frame_count();
            Check(processed <= kFrames);
            Check(records <= processed);
            Check(Drain(*audio, kShift, false) <= processed);

            // A second segment continuing from the saved state.
            Kado::ParamSet saved;
            Check(module.get_state(saved));
            Kado::ParamSet bare;
            for (char const* name : kFloatFields)
                bare.insert(name, saved.find_float(std::string(name) + ".float", 0.0));
            for (char const* name : kIntFields)
                bare.insert(name, saved.find_int(std::string(name) + ".int", 0));
            source.open_segment(Kado::ParamSet());
            if (module.open_segment(bare)) Drain(module, kShift, true);
        }
    }

    if (!sample_mode) {
        kado_test::ScriptedFrameSource source(kShift, frames, Kado::statusEofE);
        Kado::EnergyTrace module(params, nullptr, &source);
        Kado::FuserAssistFe<float>* tracks = module.get_energy_tracks();
        source.open_segment(Kado::ParamSet());
        bool const opened = module.open_segment(segment);
        Check(opened == state_ok);
        if (!opened) return 0;
        tracks->open_segment(Kado::ParamSet());
        int const delivered = Drain(module, kShift, false);
        Check(delivered == kFrames);  // every frame passes through
        Check(module.get_buffered_frame_count() == kFrames);
        Check(Drain(*tracks, 9, false) == kFrames);
    }
    return 0;
}
