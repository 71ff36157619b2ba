// The pitch module over arbitrary samples and statuses from a scripted
// source, arbitrary settings and arbitrary restored estimator state: every
// segment is refused at its start with the reason recorded, or read to its
// end (-1), or to an error (-2) with the reason recorded; a delivered frame
// is speech with a finite value or silence with none.
//
// Layout of an input: byte 0 flags (1 sample stream, 2 "pitch_training",
// 4 not blocking, 8 the source ends in an error, 16 it ends in a wait,
// 32 an extreme "window_shift", 64 a second segment from the saved state),
// bytes 1-2 "window_shift" (int16), bytes 3-6 "sampling_rate" (int32),
// bytes 7-10 "preemphasis_factor" (float), byte 11 the number k of state
// entries, then k entries of 9 bytes (entry number, 8 bytes of value), then
// records of 5 bytes (status word byte, float sample).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fe_pitch_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_frame_source.h"

namespace {

char const* const kFloatEntries[] = {"running_mean_log", "smooth_logpitch", "min_logpitch",
                                     "max_logpitch", "prev_smooth_logpitch"};
char const* const kIntEntries[] = {"imin", "imax", "state"};

// Frames per segment at most (the search costs up to N^2 per frame).
int const kMaxFrames = 40;

void Check(bool condition)
{
    if (!condition) std::abort();
}

template <class T>
T Take(uint8_t const* data)
{
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// Reads a segment out; checks every delivery.
void Drain(Kado::PitchDet& module, bool blocking, int max_frames)
{
    int delivered = 0;
    for (int guard = 0; guard < 4 * max_frames + 8; ++guard) {
        float out = -7.0f;
        Kado::DataStatus word(0x100u);
        int const rc = module.read_frame(&out, blocking, &word);
        if (rc == Kado::statusWaitE && !blocking) return;
        if (rc == Kado::statusEofE) return;
        if (rc == Kado::statusErrE) {
            Check(module.get_error_info().is_error());
            return;
        }
        Check(rc == Kado::statusOkE);
        ++delivered;
        Check(delivered <= max_frames);
        Check(module.get_frame_index() == delivered);
        uint32_t const w = word.get_word();
        Check((w & 0x100u) != 0);
        if (w & Kado::dataOkE) {
            Check((w & (Kado::dataSilenceE | Kado::dataInvalidE)) == 0);
            Check(std::isfinite(out));
        } else {
            Check((w & (Kado::dataSilenceE | Kado::dataInvalidE)) == Kado::dataSilenceE);
            Check(out == -7.0f);
        }
    }
    Check(false);  // a segment that never ends
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 12) return 0;
    uint8_t const flags = data[0];
    int shift = Take<int16_t>(data + 1);
    if (flags & 32) {
        int const extremes[] = {0, -1, 2147483647, -2147483647 - 1, 715827883};
        shift = extremes[static_cast<uint16_t>(shift) % 5];
    } else if (shift > 256) {
        shift = 1 + shift % 256;
    }
    int const rate = Take<int32_t>(data + 3);
    float const preemphasis = Take<float>(data + 7);
    size_t const entries = data[11] % 16;
    size_t pos = 12;

    Kado::ParamSet segment;
    for (size_t e = 0; e < entries && pos + 9 <= size; ++e, pos += 9) {
        uint8_t const which = data[pos] % 8;
        if (which < 5) {
            segment.insert(kFloatEntries[which], Take<double>(data + pos + 1));
        } else {
            segment.insert(kIntEntries[which - 5], Take<int32_t>(data + pos + 1));
        }
    }

    bool const samples = (flags & 1) != 0;
    std::vector<kado_test::ScriptedFrame> frames;
    int const per_frame = samples || shift < 1 || shift > 256 ? 1 : shift;
    size_t const records = (size - pos) / 5;
    size_t const total = std::min<size_t>(records, size_t(kMaxFrames) * (samples ? 256 : 1));
    for (size_t r = 0; r < total; ++r) {
        uint8_t const* record = data + pos + 5 * r;
        std::vector<float> values(per_frame, Take<float>(record + 1));
        for (int i = 1; i < per_frame; ++i)
            values[i] = Take<float>(data + pos + 5 * ((r + i) % records) + 1);
        frames.push_back({values, record[0]});
    }
    Kado::StatusCode const after = (flags & 8)    ? Kado::statusErrE
                                   : (flags & 16) ? Kado::statusWaitE
                                                  : Kado::statusEofE;

    Kado::ParamSet params;
    params.insert("window_shift", shift);
    params.insert("sampling_rate", rate);
    params.insert("preemphasis_factor", static_cast<double>(preemphasis));
    params.insert("pitch_training", (flags & 2) ? 1 : 0);
    bool const blocking = (flags & 4) == 0;
    // At most this many windows: one per block.
    int const max_frames = static_cast<int>(samples && shift > 0 ? total / shift + 1 : total + 1);

    kado_test::ScriptedFrameSource source(samples ? 1 : per_frame, frames, after);
    Kado::PitchDet module(params, nullptr, &source);
    if (!module.open_segment(segment)) {
        Check(module.get_error_info().is_error());
        Check(module.read_frame(nullptr, blocking, nullptr) == Kado::statusErrE);
        return 0;
    }
    Check(module.get_dim() == 1);
    Drain(module, blocking, max_frames);

    if (flags & 64) {
        Kado::ParamSet saved;
        Check(module.get_state(saved));
        Kado::ParamSet bare;
        for (Kado::ParamIter it = saved.begin(); it; ++it) {
            std::string const& name = it.get_name();
            bare.insert(name.substr(0, name.rfind('.')), it.get_value());
        }
        source.open_segment(Kado::ParamSet());
        module.get_error_info().clear();
        if (module.open_segment(bare)) {
            Drain(module, blocking, max_frames);
        } else {
            Check(module.get_error_info().is_error());
        }
    }
    return 0;
}
