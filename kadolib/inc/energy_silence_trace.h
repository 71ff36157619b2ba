// EnergySilenceTrace: the energy-based speech and silence detection module.
// Besides its primary output (the module itself, read as a frame source)
// it fills two buffers while it processes frames: the speech buffer (the
// audio frames with their final status) and the tracks buffer (one
// energy-track frame per processed frame).  The side-output getters hand
// these out as streams kept in step with the module: a reader that runs
// ahead makes the module process the next frame through its primary
// interface.
//
// This header holds the module's buffers, its side-output streams and their
// getters.  The frame processing (the module's frame-source and segment
// operations) is declared pure here and supplied by the module's processing
// part.
#ifndef KADO_ENERGY_SILENCE_TRACE_H
#define KADO_ENERGY_SILENCE_TRACE_H

#include "fe_fuser_assist_fe_impl_kado.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

class EnergySilenceTrace : public FrontEndCtrl<float> {
public:
    // The speech buffer is built from the parameter sub-set "speech_buffer",
    // the tracks buffer from "tracks_buffer".  input is not owned.
    EnergySilenceTrace(ParamSet const& params, FrontEnd<float> const* owner,
                       FrontEndItf<float>* input);
    // Deletes the side-output streams and the filtered-audio reader.
    ~EnergySilenceTrace() override;

    EnergySilenceTrace(EnergySilenceTrace const&) = delete;
    EnergySilenceTrace& operator=(EnergySilenceTrace const&) = delete;

    // The energy tracks: a stream over the tracks buffer (read through the
    // buffer's own cursor) whose primary is this module.  Once per module;
    // a second call logs "get_energy_tracks can only be called once." at
    // WARNING and returns null.  The module owns the stream.
    FuserAssistFe<float>* get_energy_tracks();
    // The filtered audio: a new reader over the speech buffer, in a stream
    // whose primary is this module.  Once per module; a second call logs
    // "can get_filtered_audio only once." at WARNING and returns null.  The
    // module owns the stream and the reader.
    FuserAssistFe<float>* get_filtered_audio();

    FrontEndItf<float>* get_input() const { return input; }

protected:
    FrontEndItf<float>* input;  // not owned
    FrameBuffer<float> speech_buffer;
    FrameBuffer<float> tracks_buffer;
    FuserAssistFe<float>* energy_tracks;           // owned; null until handed out
    FuserAssistFe<float>* filtered_audio;          // owned; null until handed out
    FrameBufferItf<float>* filtered_audio_reader;  // owned; behind filtered_audio
};

}  // namespace Kado

#endif
