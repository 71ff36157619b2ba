// The two speech-gated filters over arbitrary detector and data streams:
// every read of either input answers a scripted code (a frame with any
// status word, a wait, an error or a code of no meaning), with arbitrary
// ratios and switches, blocking or not.  No run may crash or reach
// undefined behaviour; every run is refused at open_segment or ends in -1
// or -2, and stays there; a blocking read never answers 0; an error leaves
// its reason; stored detector frames never outnumber the detector frames
// read and are marked ended at the end.
//
// Layout of an input: byte 0 flags (1 the mnr filter, 2
// "ignore_speech_detector", 4 "store_spdet_features", 8
// "make_save_audio_callback", 16 non-blocking reads, 32 a refusing client,
// 64 a data input that cannot seek, 128 the detector-frame buffer as a ring
// of 8 frames); byte 1: low 4 bits the ratio's index in a table, bit 4 the
// detector ends in an error, bit 5 the data ends in an error, bits 6-7 the
// detector's dimension (0, 1, 3 or 5; the data's is 2); byte 2 the number of
// detector reads scripted, then one byte per detector read, then one byte
// per data read.  A read's byte: bits 0-2 the status word, bit 3 a further
// status bit, bits 4-5 the answer (0 and 1 a frame, 2 a wait, 3 bit 6 set
// an error, else the code 5).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "callback_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_callbacks.h"
#include "spdet_filter_impl_kado.h"
#include "spdet_mnr_filter_impl_kado.h"

namespace {

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken speech-gated filter invariant: %s\n", what);
        std::abort();
    }
}

// A stream whose reads answer the scripted bytes in turn, then the final
// code; a frame holds dim copies of its number.
class Script : public Kado::FrontEndCtrl<float> {
public:
    Script(int dim, std::vector<uint8_t> reads, int after, bool seekable)
        : dimM(dim), readsM(std::move(reads)), afterM(after), seekableM(seekable)
    {}
    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        ++readCountM;
        if (posM >= readsM.size()) return finish(afterM);
        uint8_t const b = readsM[posM++];
        int const kind = (b >> 4) & 3;
        if (kind == 2) return Kado::statusWaitE;
        if (kind == 3) return finish((b & 0x40) ? Kado::statusErrE : 5);
        for (int e = 0; out && e < dimM; ++e)
            out[e] = static_cast<float>(indexM);
        if (status) status->set_word((b & 7u) | ((b & 8u) ? 0x100u : 0u));
        ++indexM;
        ++framesM;
        return Kado::statusOkE;
    }
    bool set_frame_index(int frame) override
    {
        if (!seekableM || frame < 0) return Kado::FrontEndCtrl<float>::set_frame_index(frame);
        indexM = frame;
        return true;
    }
    bool open_segment(Kado::ParamSet const&) override { return true; }
    int frames() const { return framesM; }
    int reads() const { return readCountM; }

private:
    Kado::StatusCode finish(int code)
    {
        if (code == Kado::statusErrE) record_error("scripted failure", 7, "fuzz", 1);
        return static_cast<Kado::StatusCode>(code);
    }

    int dimM;
    std::vector<uint8_t> readsM;
    int afterM;
    bool seekableM;
    size_t posM = 0;
    int indexM = 0;
    int framesM = 0;
    int readCountM = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 3) return 0;
    uint8_t const flags = data[0];
    uint8_t const shape = data[1];
    size_t const detectorReads = std::min<size_t>(data[2], size - 3);
    std::vector<uint8_t> const detectorScript(data + 3, data + 3 + detectorReads);
    std::vector<uint8_t> dataScript(data + 3 + detectorReads, data + size);
    if (dataScript.size() > 4000) dataScript.resize(4000);

    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    double const ratios[16] = {1.0, 2.0,  0.5, 3.0,  1.5, 0.0, -1.0, nan,
                               inf, 0.25, 8.0, 0.01, 1.0, 2.5, -inf, 1e30};
    int const detectorDims[4] = {0, 1, 3, 5};

    Script detector(detectorDims[shape >> 6], detectorScript,
                    (shape & 16) ? Kado::statusErrE : Kado::statusEofE, true);
    Script input(2, dataScript, (shape & 32) ? Kado::statusErrE : Kado::statusEofE, !(flags & 64));
    kado_test::ScriptedCallbacks client(!(flags & 32));
    kado_test::FixedFramePeriod period(10);
    Kado::CallBack callback(&client, &period);

    Kado::ParamSet params;
    params.insert("frame_rate_ratio_pri2sec", ratios[shape & 15]);
    params.insert("ignore_speech_detector", (flags & 2) != 0);
    params.insert("store_spdet_features", (flags & 4) != 0);
    params.insert("make_save_audio_callback", (flags & 8) != 0);
    params.insert("engine_callback", "Kado::CallBack*", &callback);
    if (flags & 128) {
        params.insert("spdet_buffer.circular", true);
        params.insert("spdet_buffer.size", 8);
    }

    bool const mnr = (flags & 1) != 0;
    Kado::SpdetFilter<float>* gate = nullptr;
    Kado::FrontEndCtrl<float>* filter = nullptr;
    if (mnr)
        filter = new Kado::SpdetMNRFilter<float>(params, &input, &detector);
    else
        filter = gate = new Kado::SpdetFilter<float>(params, &input, &detector);
    bool const usable = std::isfinite(float(ratios[shape & 15])) && ratios[shape & 15] > 0.0;
    bool const opened = filter->open_segment(Kado::ParamSet());
    Check(opened == usable, "open_segment refuses exactly the unusable ratios");
    if (!opened) {
        Check(filter->get_error_info().is_error(), "refusal with a reason");
        delete filter;
        return 0;
    }

    bool const blocking = !(flags & 16);
    int const limit = 2 * int(detectorScript.size() + dataScript.size()) + 16;
    int last = Kado::statusOkE;
    for (int i = 0; i < limit; ++i) {
        float values[2] = {-1.0f, -1.0f};
        Kado::DataStatus word(0);
        last = filter->read_frame(values, blocking, &word);
        Check(Kado::IsStatusCodeG(last), "a read answers one of the four codes");
        if (blocking) Check(last != Kado::statusWaitE, "a blocking read never waits");
        if (last == Kado::statusEofE || last == Kado::statusErrE) break;
    }
    Check(last == Kado::statusEofE || last == Kado::statusErrE, "the run ends");
    if (last == Kado::statusErrE) Check(filter->get_error_info().is_error(), "error with a reason");
    if (last == Kado::statusEofE) {
        int const again = filter->read_frame(nullptr, blocking, nullptr);
        Check(again == Kado::statusEofE || again == Kado::statusErrE, "the end stays");
    }
    if (gate && (flags & 4)) {
        Kado::FrameBuffer<float>* buffer = gate->get_spdet_buffer();
        Check(buffer->get_last_published_frame() + 1 <= detector.frames(),
              "one stored frame per detector frame");
        if (last == Kado::statusEofE) Check(buffer->is_end_of_data(), "stored frames ended");
    }
    if (flags & 2) Check(detector.reads() == 0 || (gate && (flags & 4)), "ignored detector");
    filter->close_segment();
    delete filter;
    return 0;
}
