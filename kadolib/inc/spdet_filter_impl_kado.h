// SpdetFilter: gates a data stream (the primary input: the PCM connector's
// audio frames, or features) with the status stream of a speech detector
// (the secondary input: frames of dimension 0 that carry ok (2) for speech
// and silence (4)).  Until the detector reports the first speech frame of
// the segment the filter delivers the leading silence as status-only
// silence frames (the caller's values are not written), about one per data
// frame; then it moves the data input to the frame where speech starts and
// passes the data from there to the end of the segment.
//
// "frame_rate_ratio_pri2sec" is the number of detector frames per data
// frame: a count of detector frames divided by it (truncated) is a count of
// data frames.  It must be finite and above 0, or the segment is refused.
// With "ignore_speech_detector" a segment passes the data from its start.
//
// With "make_save_audio_callback" the client of "engine_callback" receives
// every data frame the filter skips (no samples, speech flag 0) at the
// change to speech, and every frame it passes with its speech flag; at the
// end of the data one more call carries the caller's array unchanged, so
// that the receiving side can close its speech label.  A refusing client
// fails the read.
//
// With "store_spdet_features" every detector frame read goes into a frame
// buffer of the filter's own (the sub-set "spdet_buffer" configures it: a
// ring with "circular" and "size"), as a frame of two zero values with the
// detector's status; while the data passes, the detector is read along up
// to the data's frame.  The buffer is marked ended when the detector or the
// data ends.
//
// A read asked as blocking answers a frame, the end or an error, never 0:
// detector frames that give no output frame (with a ratio above 1) are
// absorbed within the call, and an input that answers a blocking read with
// a wait fails it.  A non-blocking read answers 0 for each absorbed frame.
// A detector frame without any of the status bits 1, 2 and 4 fails the
// read.
#ifndef KADO_SPDET_FILTER_IMPL_KADO_H
#define KADO_SPDET_FILTER_IMPL_KADO_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "callback_kado.h"
#include "error_kado.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"

namespace Kado {

// The checks the two gating filters share.
namespace spdet_gate {

// Status bits that name what a detector frame is.
uint32_t const kKnownBitsC = uint32_t(dataInvalidE) | uint32_t(dataOkE) | uint32_t(dataSilenceE);

// True for a ratio of detector frames to data frames that counts can be
// divided by.
inline bool UsableRatio(float ratio) { return std::isfinite(ratio) && ratio > 0.0f; }

// Data frames that n detector frames make, truncated; held to the int range.
inline int32_t DataFrames(int32_t n, float ratio)
{
    double const frames = std::trunc(double(n) / double(ratio));
    if (frames >= double(INT32_MAX)) return INT32_MAX;
    if (frames <= 0.0) return 0;
    return static_cast<int32_t>(frames);
}

// Marks word silence: sets 4, clears 1 and 2, keeps the other bits.
inline void SetSilence(DataStatus& word)
{
    word.set_word((word.get_word() & ~uint32_t(dataInvalidE | dataOkE)) | dataSilenceE);
}

}  // namespace spdet_gate

// What the two gating filters share: the data (primary) and detector
// (secondary) inputs, neither owned nor ever opened or closed here; the
// settings "ignore_speech_detector" and "frame_rate_ratio_pri2sec" and
// their check at the segment's start.
template <class T>
class SpdetGate : public FrontEndCtrl<T> {
public:
    SpdetGate(SpdetGate const&) = delete;
    SpdetGate& operator=(SpdetGate const&) = delete;

    // Those of the data input.
    int get_dim() const override { return dataM ? dataM->get_dim() : 0; }
    int get_frame_index() const override { return dataM ? dataM->get_frame_index() : 0; }
    bool is_data_always_valid() const override { return false; }

protected:
    // name: the filter's type, which its messages begin with.
    SpdetGate(char const* name, FrontEndItf<T>* data, FrontEndItf<T>* detector)
        : FrontEndCtrl<T>(ParamSet()),
          nameM(name),
          detectorM(detector),
          dataM(data),
          ignoreM(false),
          ratioM(1.0f),
          openM(false)
    {}

    // A key absent from params keeps its value.
    void read_gate_params(ParamSet const& params)
    {
        ignoreM = params.find_bool("ignore_speech_detector", ignoreM);
        ratioM = static_cast<float>(params.find_float("frame_rate_ratio_pri2sec", ratioM));
    }

    // False with the reason in the error record for a missing input or an
    // unusable ratio.
    bool check_gate()
    {
        if (!dataM || !detectorM) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("%s: a data and a detector input are needed.") << nameM,
                           errorBadSetupE);
            return false;
        }
        if (!spdet_gate::UsableRatio(ratioM)) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("%s: frame_rate_ratio_pri2sec must be above 0: %f")
                               << nameM << static_cast<double>(ratioM),
                           errorInvalidValueE);
            return false;
        }
        return true;
    }

    // Where a detector read writes its values: the caller's array when the
    // detector's frame fits into a data frame, else a scratch frame.
    T* detector_target(T* values)
    {
        int const need = detectorM->get_dim();
        if (!values || need <= get_dim()) return values;
        if (scratchM.size() < size_t(need)) scratchM.resize(size_t(need));
        return scratchM.data();
    }

    void trace_rc(int rc)
    {
        KADO_TRACE(this->loggerM, DEBUG,
                   SPrintf("%s::read_frame() rc=(%d) get_frame_index()=(%d)")
                       << nameM << rc << get_frame_index());
    }

    char const* nameM;
    FrontEndItf<T>* detectorM;  // not owned
    FrontEndItf<T>* dataM;      // not owned
    bool ignoreM;
    float ratioM;
    std::vector<T> scratchM;
    bool openM;
};

template <class T>
class SpdetFilter : public SpdetGate<T> {
public:
    // Reads the settings (set_params); nothing is checked before
    // open_segment.
    SpdetFilter(ParamSet const& params, FrontEndItf<T>* data, FrontEndItf<T>* detector);
    ~SpdetFilter() override {}

    // The index does not move while the leading silence is delivered.
    using SpdetGate<T>::get_dim;
    using SpdetGate<T>::get_frame_index;
    StatusCode read_frame(T* values, bool blocking, DataStatus* status) override;
    // Takes the segment's settings; false with the reason in the error
    // record for a missing input or an unusable ratio.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override;

    // Re-reads the settings; a key absent from params keeps its value.
    void set_params(ParamSet const& params);

    // The detector-frame buffer (the second output when frames are stored).
    FrameBuffer<T>* get_spdet_buffer() { return &spdetBufferM; }
    bool is_passing() const { return passingM; }
    // Before the change to speech the detector's silence frames; after it
    // the data frame where passing started.
    int get_detector_silence_count() const { return detectorSilenceM; }
    int get_silence_frames_delivered() const { return silenceDeliveredM; }

private:
    StatusCode read_leading(T* values, bool blocking, DataStatus* status, DataStatus& word);
    StatusCode start_passing(DataStatus word);
    StatusCode read_passing(T* values, bool blocking, DataStatus* status, DataStatus word);
    // Reads the detector along up to the data's frame into the buffer.
    void follow_detector(bool blocking);
    bool store_detector_frame(T const* pair, DataStatus word);
    bool save_audio(T* values, int is_speech);
    StatusCode refuse_code(int rc, char const* input);

    using SpdetGate<T>::detectorM;
    using SpdetGate<T>::dataM;
    using SpdetGate<T>::ignoreM;
    using SpdetGate<T>::ratioM;
    using SpdetGate<T>::scratchM;
    using SpdetGate<T>::openM;
    using SpdetGate<T>::detector_target;
    using SpdetGate<T>::trace_rc;

    FrameBuffer<T> spdetBufferM;
    bool passingM;
    int32_t detectorSilenceM;
    int32_t silenceDeliveredM;
    CallBack* callbackM;  // not owned
    bool saveAudioM;
    bool storeM;
};

template <class T>
SpdetFilter<T>::SpdetFilter(ParamSet const& params, FrontEndItf<T>* data, FrontEndItf<T>* detector)
    : SpdetGate<T>("spdet_filter", data, detector),
      spdetBufferM(ParamSet(params, "spdet_buffer", false)),
      passingM(false),
      detectorSilenceM(0),
      silenceDeliveredM(0),
      callbackM(nullptr),
      saveAudioM(false),
      storeM(false)
{
    set_params(params);
}

template <class T>
void SpdetFilter<T>::set_params(ParamSet const& params)
{
    this->read_gate_params(params);
    callbackM = static_cast<CallBack*>(
        params.find_ptr("engine_callback", "Kado::CallBack*", static_cast<void*>(callbackM)));
    saveAudioM = params.find_bool("make_save_audio_callback", saveAudioM);
    storeM = params.find_bool("store_spdet_features", storeM);
}

template <class T>
bool SpdetFilter<T>::open_segment(ParamSet const& params)
{
    openM = false;
    set_params(params);
    passingM = ignoreM;
    detectorSilenceM = 0;
    silenceDeliveredM = 0;
    if (!this->check_gate()) return false;
    if (storeM) {
        spdetBufferM.set_dim(2);
        spdetBufferM.open_segment(ParamSet());
    }
    openM = true;
    return true;
}

template <class T>
void SpdetFilter<T>::close_segment()
{
    KADO_TRACE(this->loggerM, INFO, std::string(" Spdet_Filter ends here!"));
}

template <class T>
StatusCode SpdetFilter<T>::refuse_code(int rc, char const* input)
{
    KADO_SET_ERROR(this->errorInfoM,
                   SPrintf("spdet_filter: status code (%d) from read_frame() on the %s.")
                       << rc << input,
                   errorInvalidValueE);
    trace_rc(statusErrE);
    return statusErrE;
}

template <class T>
bool SpdetFilter<T>::store_detector_frame(T const* pair, DataStatus word)
{
    if (spdetBufferM.push_frame(pair, 2, word, false)) return true;
    KADO_COPY_ERROR(this->errorInfoM, spdetBufferM.get_error_info(),
                    "spdet_filter: the speech detector's frame could not be stored.");
    return false;
}

template <class T>
bool SpdetFilter<T>::save_audio(T* values, int is_speech)
{
    if (!callbackM || !saveAudioM) return true;
    AsrEngine::Callbacks* client = callbackM->get_client_call_back_ptr();
    if (!client || client->SaveAudioCallBack(values, dataM->get_dim(), is_speech)) return true;
    KADO_SET_ERROR(this->errorInfoM, "spdet_filter: error calling SaveAudioCallBack.",
                   errorGenericE);
    return false;
}

template <class T>
StatusCode SpdetFilter<T>::read_frame(T* values, bool blocking, DataStatus* status)
{
    if (!openM) {
        KADO_SET_ERROR(this->errorInfoM, "spdet_filter: read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    DataStatus word(dataInvalidE);
    if (!passingM) {
        // A failed change to speech stops here too.
        StatusCode const rc = read_leading(values, blocking, status, word);
        if (!passingM || rc != statusOkE) return rc;
    }
    return read_passing(values, blocking, status, word);
}

// The leading silence: detector frames until the first speech frame.  A
// blocking read goes on past the frames that deliver nothing.
template <class T>
StatusCode SpdetFilter<T>::read_leading(T* values, bool blocking, DataStatus* status,
                                        DataStatus& word)
{
    T const zeros[2] = {T(), T()};
    for (;;) {
        word = DataStatus(dataInvalidE);
        int const rc = detectorM->read_frame(detector_target(values), blocking, &word);
        if (status) *status = word;
        if (rc == statusEofE) {
            if (storeM) spdetBufferM.set_end_of_data();
            trace_rc(statusEofE);
            return statusEofE;
        }
        if (rc == statusErrE) {
            KADO_COPY_ERROR(this->errorInfoM, detectorM->get_error_info(),
                            SPrintf("Received status error code when read_frame() on previous "
                                    "front end frame %d (on speech detector).")
                                << get_frame_index());
            trace_rc(statusErrE);
            return statusErrE;
        }
        if (rc == statusWaitE) {
            if (!blocking) {
                trace_rc(statusWaitE);
                return statusWaitE;
            }
            KADO_COPY_ERROR(this->errorInfoM, detectorM->get_error_info(),
                            "Received wait status on read_frame() when blocking is requested.");
            trace_rc(statusErrE);
            return statusErrE;
        }
        if (rc != statusOkE) return refuse_code(rc, "speech detector");
        if (storeM && !store_detector_frame(zeros, word)) return statusErrE;
        if (word == dataSilenceE) {
            ++detectorSilenceM;
            if (double(silenceDeliveredM) * double(ratioM) < double(detectorSilenceM)) {
                ++silenceDeliveredM;
                return statusOkE;
            }
            if (!blocking) return statusWaitE;
            continue;
        }
        if (word == dataInvalidE) {
            KADO_SET_ERROR(this->errorInfoM, "Received dataInvalidE on previous front end.",
                           errorInvalidValueE);
            return statusErrE;
        }
        if (word == dataOkE) return start_passing(word);
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Received unknown status on speech detector frame %d.")
                           << (detectorM->get_frame_index() - 1),
                       errorInvalidValueE);
        return statusErrE;
    }
}

// The change to speech: the data input moves to the frame where speech
// starts; the frames skipped go to the client as silence without samples.
template <class T>
StatusCode SpdetFilter<T>::start_passing(DataStatus /*word*/)
{
    int32_t const start = spdet_gate::DataFrames(detectorSilenceM, ratioM);
    detectorSilenceM = start;
    passingM = true;
    if (!dataM->set_frame_index(start)) {
        KADO_COPY_ERROR(this->errorInfoM, dataM->get_error_info(),
                        "Received status error code when set_frame_index() on previous front "
                        "end.");
        return statusErrE;
    }
    KADO_TRACE(this->loggerM, DEBUG,
               SPrintf("spdet_filter::read_frame() switch to speech at frame(%d)")
                   << static_cast<int>(start));
    for (int32_t i = 0; i < start; ++i) {
        if (!save_audio(nullptr, 0)) return statusErrE;
    }
    return statusOkE;
}

template <class T>
void SpdetFilter<T>::follow_detector(bool blocking)
{
    while (detectorM->get_frame_index() < get_frame_index()) {
        int const before = detectorM->get_frame_index();
        T pair[2] = {T(), T()};
        T* target = pair;
        if (detectorM->get_dim() > 2) {
            if (scratchM.size() < size_t(detectorM->get_dim()))
                scratchM.resize(size_t(detectorM->get_dim()));
            target = scratchM.data();
            std::fill(scratchM.begin(), scratchM.end(), T());
        }
        DataStatus word(dataInvalidE);
        int const rc = detectorM->read_frame(target, blocking, &word);
        if (rc == statusEofE) {
            spdetBufferM.set_end_of_data();
            KADO_TRACE(this->loggerM, DEBUG,
                       std::string("spdet_filter:read_frame() spdet channel: EOF"));
            return;
        }
        if (rc != statusOkE) return;
        if (target != pair) std::copy(target, target + 2, pair);
        if (!spdetBufferM.push_frame(pair, 2, word, false)) return;
        KADO_TRACE(this->loggerM, DEBUG,
                   SPrintf("spdet_filter:read_frame() spdet channel: get_frame_index()=(%d) "
                           "DataStatus=(%d)")
                       << detectorM->get_frame_index() << static_cast<int>(word.get_word()));
        // A detector whose index does not move would hold the read here.
        if (detectorM->get_frame_index() <= before) return;
    }
}

template <class T>
StatusCode SpdetFilter<T>::read_passing(T* values, bool blocking, DataStatus* status,
                                        DataStatus word)
{
    int const rc = dataM->read_frame(values, blocking, &word);
    if (status) *status = word;
    if (rc == statusErrE) {
        KADO_COPY_ERROR(this->errorInfoM, dataM->get_error_info(),
                        "Received status error code when read_frame() on previous front end.");
        trace_rc(statusErrE);
        return statusErrE;
    }
    if (rc == statusWaitE) {
        if (!blocking) return statusWaitE;
        KADO_COPY_ERROR(this->errorInfoM, dataM->get_error_info(),
                        "Received wait status on read_frame() when blocking is requested.");
        return statusErrE;
    }
    if (rc != statusOkE && rc != statusEofE) return refuse_code(rc, "data input");
    if (storeM) {
        follow_detector(blocking);
        if (rc == statusEofE) {
            spdetBufferM.set_end_of_data();
            return statusEofE;
        }
    }
    KADO_TRACE(this->loggerM, DEBUG,
               SPrintf("spdet_filter::read_frame() data channel: get_frame_index()=(%d) "
                       "DataStatus=(%d)")
                   << get_frame_index() << static_cast<int>(word.get_word()));
    if (!save_audio(values, word == dataOkE ? 1 : 0)) return statusErrE;
    return static_cast<StatusCode>(rc);
}

}  // namespace Kado

#endif
