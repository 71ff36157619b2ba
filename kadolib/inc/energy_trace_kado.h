// EnergyTrace: the energy-tracking module (composer type "energy_trace").
// It passes its input frames through unchanged, with their status words,
// and runs the energy tracker on the band-pass energy of every valid frame
// (status with dataOkE), so that the nine track values of every frame form a
// second stream.  It takes no decision of its own, holds no frame back and
// makes no call-backs; a segment starts in the tracker's normal operating
// point.  The track record of a frame without dataOkE is zeros; every
// record carries the status word of its input frame.
//
// The input frames stay in the speech buffer, whose reader cursor is the
// module's frame index: after a rewind the buffered frames are delivered
// again without reading the input.  The energy tracks are handed out once
// as a stream kept in step with the module: a reader that runs ahead makes
// the module read the next frame through its primary interface.
//
// Parameters, read at construction and again (current values as defaults)
// at every segment start: "segment_reset" and the tracker's "Sildet3_*"
// settings; at segment start "new-call" true (or "segment_reset") starts the
// tracker afresh, otherwise it continues from the saved state entries.
#ifndef KADO_ENERGY_TRACE_KADO_H
#define KADO_ENERGY_TRACE_KADO_H

#include <cstdint>
#include <string>

#include "fe_fuser_assist_fe_impl_kado.h"
#include "filters.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "sildet3_mm.h"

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

    // The input's dimension, taken at each segment start.
    int get_dim() const override { return input_dim; }
    int get_frame_index() const override { return speech_buffer.get_frame_index(); }
    int get_buffered_frame_count() override { return speech_buffer.get_last_written_frame() + 1; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool has_internal_buffer() const override { return true; }
    // Any frame up to the last one read plus 1.
    bool set_frame_index(int index) override;
    // Always succeeds; any input dimension is accepted.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}
    bool get_state(ParamSet& state) override { return tracker.get_state(state); }

    // The energy tracks: a stream over the tracks buffer whose primary is
    // this module.  Once per module; a second call logs "get_energy_tracks
    // can only be called once." at WARNING and returns null.  The module
    // owns the stream.
    FuserAssistFe<float>* get_energy_tracks();

    FrontEndItf<float>* get_input() const { return input; }
    SilDet3 const& get_tracker() const { return tracker; }

protected:
    // The parameters in force; the reason the tracker's settings were
    // refused (they are then kept as they were), empty when accepted.
    std::string read_params(ParamSet const& params);

    int32_t input_dim;
    FrontEndItf<float>* input;  // not owned
    bool segment_reset;
    FrameBuffer<float> speech_buffer;
    FrameBuffer<float> tracks_buffer;
    SilDet3 tracker;
    Filters band_filter;
    FuserAssistFe<float>* energy_tracks;  // owned; null until handed out
    // Why the tracker's settings given at construction were refused: every
    // segment then fails to open.  Empty when they were accepted.
    std::string construction_refusal;
};

}  // namespace Kado

#endif
