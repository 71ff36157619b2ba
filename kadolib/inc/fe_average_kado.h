// Averager: the front-end module "averager".  It replaces groups of N
// ("number_frame_averaging", default 3) consecutive input frames by their
// element-wise mean.  "averaging_method" "block" gives one output frame per
// N input frames (an incomplete last group is dropped); "moving" one per
// input frame from the N-th on, the mean of the last N frames (output t is
// aligned with the first frame of its group).  A group holding a silence
// frame comes out as a silence frame whose values are not written.  An
// empty method means "block", after a WARNING at the first open_segment.
#ifndef KADO_FE_AVERAGE_KADO_H
#define KADO_FE_AVERAGE_KADO_H

#include <string>

#include "front_end_kado.h"
#include "param_set_kado.h"
#include "state_machine_buffer_block_kado.h"
#include "state_machine_buffer_impl_kado.h"
#include "state_machine_buffer_window_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class Averager : public FrontEndCtrl<float> {
public:
    // The owner is not kept; input is not owned.
    Averager(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~Averager() override;
    Averager(Averager const&) = delete;
    Averager& operator=(Averager const&) = delete;

    // The input's dimension after a successful open_segment, else 0.
    int get_dim() const override { return iOutDimM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    // Re-reads both keys (current values as defaults) and starts afresh.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

private:
    void read_params(ParamSet const& params);
    bool init();

    FrontEndItf<float>* inputM;
    int iDimM;
    int iOutDimM;
    int iFrameIndexM;
    KadoLx::vector<float> inFrameM;
    KadoLx::vector<float> groupM;
    KadoLx::vector<float> meanM;
    std::string methodM;
    bool fMovingM;
    int iCountM;
    StateMachineBuffer<StateMachineBufferBlock<float>, float> blockM;
    StateMachineBuffer<StateMachineBufferWindow<float>, float> windowM;
    StateMachineBufferBase<float>* bufferM;
    bool fEndM;
};

}  // namespace Kado

#endif
