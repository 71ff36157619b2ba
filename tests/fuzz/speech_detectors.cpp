// The two model-based speech detectors over arbitrary class scores and
// status words of a scripted three-class model, with arbitrary settings: no
// score (not-a-number, infinities, huge values), no status word and no
// setting may crash them or reach undefined behaviour.  Every run is refused
// at open_segment or reads to its end (-1), with one status frame per model
// frame, each ok or silence, and the detectors' storage stays bounded.
//
// Layout of an input: byte 0 flags (1 a refusing client, 2 the block-average
// detector, 4 non-blocking reads, 8 a read error at the last frame), then
// seven 32-bit settings: "window_len", "min_decision_time",
// "max_decision_time", "slack", "lead", "lag", "frame_size" (each taken
// modulo a small range, or whole when its top bit is set), then 4 bytes of
// "threshold" (a float, both thresholds of the block detector), then frames
// of 13 bytes: a status byte (low 3 bits the word, bit 3 the prompt bit) and
// three float scores.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "callback_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_callbacks.h"
#include "scripted_obs_model.h"
#include "spdet.h"
#include "spdet_block_avg.h"

namespace {

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken speech detector invariant: %s\n", what);
        std::abort();
    }
}

int Setting(uint8_t const* p, int range)
{
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    if (bits & 0x80000000u) return static_cast<int>(bits);  // whole, maybe negative
    return static_cast<int>(bits % uint32_t(range)) - range / 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    size_t const head = 1 + 7 * 4 + 4;
    if (size < head) return 0;
    uint8_t const flags = data[0];
    int const window = Setting(data + 1, 40);
    int const min_time = Setting(data + 5, 24);
    int const max_time = Setting(data + 9, 24);
    int const slack = Setting(data + 13, 24);
    int const lead = Setting(data + 17, 40);
    int const lag = Setting(data + 21, 40);
    int const frame_size = Setting(data + 25, 64);
    float threshold;
    std::memcpy(&threshold, data + 29, 4);

    std::vector<kado_test::ScriptedScoreFrame> frames;
    for (size_t pos = head; pos + 13 <= size && frames.size() < 4000; pos += 13) {
        uint32_t word = data[pos] & 7u;
        if (data[pos] & 8u) word |= 0x100u;
        float v[3];
        std::memcpy(v, data + pos + 1, 12);
        frames.push_back({Kado::statusOkE, word, {v[0], v[1], v[2]}});
    }
    if ((flags & 8) && !frames.empty()) frames.back().prep = Kado::statusErrE;
    int const model_frames = static_cast<int>(frames.size());

    kado_test::ScriptedObsModel model(3, frames);
    kado_test::ScriptedCallbacks client(!(flags & 1));
    kado_test::FixedFramePeriod period(15);
    Kado::CallBack callback(&client, &period);

    Kado::ParamSet params;
    params.insert("window_len", window);
    params.insert("min_decision_time", min_time);
    params.insert("max_decision_time", max_time);
    params.insert("slack", slack);
    params.insert("threshold", static_cast<double>(threshold));
    params.insert("threshold_speech_to_silence", static_cast<double>(threshold));
    params.insert("threshold_silence_to_speech", static_cast<double>(threshold));
    params.insert("lead", lead);
    params.insert("lag", lag);
    params.insert("frame_size", frame_size);
    params.insert("engine_callback", "Kado::CallBack*", &callback);

    bool const block = (flags & 2) != 0;
    Kado::FrontEndCtrl<float>* detector = nullptr;
    Kado::SpDet* spdet = nullptr;
    Kado::SpDetBlockAvg* spdet_block = nullptr;
    if (block)
        detector = spdet_block = new Kado::SpDetBlockAvg(params, &model);
    else
        detector = spdet = new Kado::SpDet(params, &model);
    model.open_segment(Kado::ParamSet());
    if (!detector->open_segment(Kado::ParamSet())) {
        delete detector;
        return 0;
    }
    Check(detector->get_dim() == 0, "dimension 0");

    bool const blocking = !(flags & 4);
    float values[1] = {7.0f};
    int delivered = 0;
    int last = Kado::statusOkE;
    int const limit = 4 * model_frames + 16;
    for (int i = 0; i < limit; ++i) {
        Kado::DataStatus word(0);
        last = detector->read_frame(values, blocking, &word);
        if (last != Kado::statusOkE) break;
        ++delivered;
        bool const ok = word == Kado::dataOkE;
        bool const silence = word == Kado::dataSilenceE;
        Check(ok != silence, "ok or silence");
        Check(word != Kado::dataInvalidE, "not invalid");
        Check(detector->get_frame_index() == delivered, "frame index");
        // Storage bounded by the settings, not by the segment's length.
        if (spdet) {
            Check(spdet->window_pairs() <= window, "score window");
            long const reach = std::labs(long(slack)) + long(window) + long(max_time) + 8;
            Check(spdet->queued_decisions() <= reach, "decision queue");
        } else {
            Check(spdet_block->window_frames() <= window, "block window");
        }
    }
    Check(values[0] == 7.0f, "values untouched");
    if ((flags & 8) && model_frames > 0) {
        Check(last == Kado::statusErrE, "read error");
    } else if (block && (flags & 1) && model_frames > 0) {
        // The first raw decision meets the refusing client.
        Check(last == Kado::statusErrE, "read error");
    } else {
        Check(last == Kado::statusEofE, "end of data");
        Check(delivered == model_frames, "one status frame per model frame");
        Check(detector->read_frame(values, blocking, nullptr) == Kado::statusEofE, "end stays");
    }
    detector->close_segment();
    delete detector;
    return 0;
}
