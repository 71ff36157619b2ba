// StripSil: the front-end module "stripsil".  It passes on only the input
// frames whose status carries dataOkE, so that its consumer sees the valid
// frames of a segment as one stream with consecutive frame indexes.  It
// takes no parameters, keeps the one frame in hand and counts the frames it
// read and passed on; close_segment logs both counts at INFO.
//
// Every frame it delivers is marked valid: the caller's status word gets
// dataOkE with dataInvalidE and dataSilenceE cleared (its other bits kept),
// whatever the read answers; the input frame's own word is not passed on.
//
// The input is read with the caller's blocking.  A wait, the end of data
// and an error of the input end the read with the input's answer; the
// frames dropped before them stay counted.  An input that answers a wait to
// a blocking read, changes its dimension in mid-segment or answers a status
// code outside the four is an error of this module.
#ifndef KADO_FE_STRIPSIL_KADO_H
#define KADO_FE_STRIPSIL_KADO_H

#include "front_end_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class StripSil : public FrontEndCtrl<float> {
public:
    // No parameter is read; input is not owned.
    StripSil(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~StripSil() override;
    StripSil(StripSil const&) = delete;
    StripSil& operator=(StripSil const&) = delete;

    // The input's dimension, asked each time.
    int get_dim() const override;
    // Frames passed on in this segment.
    int get_frame_index() const override { return output_frames; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return true; }
    bool has_internal_buffer() const override { return true; }
    // One frame at a time, whatever n asks: data points at the frame in
    // hand, *status (when status is not null) at its marked-valid word.
    int read_n_frames_internal(float*& data, int n, bool blocking, DataStatus** status) override;
    // The parameters are not read; the input is not opened.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override;

    int get_input_frames() const { return input_frames; }

private:
    // Reads input frames into frame_store until one with dataOkE is in hand.
    StatusCode find_valid_frame(bool blocking);

    KadoLx::vector<float> frame_store;
    FrontEndItf<float>* input;
    int output_frames;
    int input_frames;
    bool frame_pending;
    int dim;
    DataStatus validStatusM;
};

}  // namespace Kado

#endif
