// EnergyTrace: the energy-tracking module.  It passes its input frames
// through and adds, for each frame it reads, the energy track of that frame
// to its tracks buffer.  The energy tracks are handed out once as a stream
// kept in step with the module: a reader that runs ahead makes the module
// read the next frame through its primary interface.
//
// This header holds the module's buffers, its side-output stream and its
// getter.  The frame processing (the module's frame-source and segment
// operations) is declared pure here and supplied by the module's processing
// part.
#ifndef KADO_ENERGY_TRACE_KADO_H
#define KADO_ENERGY_TRACE_KADO_H

#include "fe_fuser_assist_fe_impl_kado.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

class EnergyTrace : public FrontEndCtrl<float> {
public:
    // The speech buffer is built from the parameter sub-set "speech_buffer",
    // the tracks buffer from "tracks_buffer".  input is not owned.
    EnergyTrace(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    // Deletes the energy-track stream.
    ~EnergyTrace() override;

    EnergyTrace(EnergyTrace const&) = delete;
    EnergyTrace& operator=(EnergyTrace const&) = delete;

    // The energy tracks: a stream over the tracks buffer whose primary is
    // this module.  Once per module; a second call logs "get_energy_tracks
    // can only be called once." at WARNING and returns null.  The module
    // owns the stream.
    FuserAssistFe<float>* get_energy_tracks();

    FrontEndItf<float>* get_input() const { return input; }

protected:
    FrontEndItf<float>* input;  // not owned
    FrameBuffer<float> speech_buffer;
    FrameBuffer<float> tracks_buffer;
    FuserAssistFe<float>* energy_tracks;  // owned; null until handed out
};

}  // namespace Kado

#endif
