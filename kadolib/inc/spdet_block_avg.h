// SpDetBlockAvg: the block-average speech detector ("spdet_block_avg").
// Like SpDet it reads three class log-likelihoods per frame from an
// observation model (classes 0 and 1 non-speech, class 2 speech) and gives a
// frame stream of dimension 0 whose frames carry only a status, ok (2) for
// speech and silence (4) for silence; the value array is never written.
//
// The raw decision for frame k compares the summed scores of the look-ahead
// window of frames k .. k + "window_len" - 1: in silence the speech sum must
// exceed the non-speech sum by more than window_len times
// "threshold_silence_to_speech", in speech the other way round with
// "threshold_speech_to_silence"; a frame marked silence (or not marked ok)
// anywhere in the window forces silence.  The last frames of a segment, whose
// window cannot be filled, take the last decision.  On the raw decisions it
// lays a lead ("lead" frames before the first speech of a segment become
// speech) and a hang-over ("lag" silence decisions during speech are still
// output as speech).  Every raw decision is reported to the engine's
// call-back object ("engine_callback"; without one nothing is called).
//
// open_segment refuses a negative lead or lag, a window below 1 frame (these
// three only logged, as before) and a model that does not give exactly three
// classes (with an error record).  At most window_len frames wait in the
// window; nothing else grows with the segment.
#ifndef KADO_SPDET_BLOCK_AVG_H
#define KADO_SPDET_BLOCK_AVG_H

#include <cstdint>

#include "front_end_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"
#include "spdet.h"

namespace Kado {

class CallBack;

class SpDetBlockAvg : public FrontEndCtrl<float> {
public:
    // Reads the settings, "frame_size" and "engine_callback"; om is not
    // owned and never opened or closed here.
    SpDetBlockAvg(ParamSet const& params, ObsModelItf<float>* om);
    ~SpDetBlockAvg() override;
    SpDetBlockAvg(SpDetBlockAvg const&) = delete;
    SpDetBlockAvg& operator=(SpDetBlockAvg const&) = delete;

    int get_dim() const override { return 0; }
    int get_frame_index() const override { return curFrameM; }
    // The status of the next output frame; values is not written.
    StatusCode read_frame(float* values, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    // Re-reads "threshold_silence_to_speech"; false on refused settings.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

    // The next raw decision into *status (data is not used).
    StatusCode process_frame(float* data, bool blocking, DataStatus* status);

    // Frames waiting in the window (diagnostics).
    int window_frames() const { return windowM.size(); }

private:
    struct Pending {
        SpDetScores scores;
        DataStatus status;
    };

    StatusCode output(DataStatus* status, bool speech);
    bool refuse(char const* format, int value);

    ObsModelItf<float>* omM;  // not owned
    int32_t curFrameM;
    int32_t _curFrameM;
    bool atEofM;
    bool inputEndedM;
    // Model frames taken in this segment.
    int32_t framesReadM;
    DataStatus windowStateM;
    float scoresM[3];
    int32_t nonspeech1M;
    int32_t nonspeech2M;
    int32_t speechClassM;
    int32_t windowLenM;
    float silenceThresholdM;  // speech to silence
    float speechThresholdM;   // silence to speech
    bool inSpeechM;
    bool speechSeenM;
    int32_t leadM;
    int32_t lagM;
    int32_t leadCountM;
    int32_t lagCountM;
    SpDetRing<Pending> windowM;
    CallBack* engineCallbackM;  // not owned
    int32_t frameSizeM;
    // Set by an open_segment that succeeded.
    bool openM;
};

}  // namespace Kado

#endif
