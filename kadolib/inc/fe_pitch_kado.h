// PitchDet: the front-end module "pitch_det".  It cuts its input into blocks
// of "window_shift" samples, makes analysis windows of three consecutive
// blocks (the window of block t needs blocks t + 1 and t + 2), optionally
// pre-emphasises them, and delivers one pitch feature per window from its
// LogPitch estimator (logpitch_kado.h).
//
// The input is a sample stream (dimension 1), collected into blocks, or
// frames of exactly "window_shift" samples.  A block collected from samples
// is marked silence when one of its own samples is; a window holding a
// silence block is delivered as a silence frame without a value, and the
// estimator does not see it.
//
// Parameters (read at construction): "sampling_rate" (8000, published as a
// property), "pitch_training" (0; non-zero dithers unvoiced frames),
// "preemphasis_factor" (0.0; used when above 0), "window_shift" (80).  Every
// open_segment initialises the module afresh and then applies the estimator
// state found in the segment parameters ("state" and, for 1, the tracking
// values), which get_state publishes.
#ifndef KADO_FE_PITCH_KADO_H
#define KADO_FE_PITCH_KADO_H

#include <cstdint>
#include <memory>
#include <string>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "logpitch_kado.h"
#include "param_set_kado.h"
#include "state_machine_buffer_impl_kado.h"
#include "state_machine_buffer_window_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class PitchDet : public FrontEndCtrl<float> {
public:
    // The module type (owner) is not kept; input is not owned.
    PitchDet(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~PitchDet() override;

    // 1 once a segment has opened, 0 before.
    int get_dim() const override { return iOutputDimM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    // Publishes "sampling_rate", initialises everything and restores the
    // estimator state the segment names; false with the reason recorded.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}
    bool get_state(ParamSet& state) override;

    LogPitch& get_estimator() { return *estimatorM; }
    // The lag the estimator chose for the last frame with a value (0:
    // unvoiced).
    float get_last_lag() const { return fLastLagM; }

private:
    typedef StateMachineBuffer<StateMachineBufferWindow<float>, float> WindowBuffer;

    bool init();
    // Records text (code 4) as the reason init failed.
    bool init_failed(std::string const& text);
    // The next block: one input frame, or window_shift collected samples.
    StatusCode read_block(bool blocking, DataStatus& status);
    StatusCode collect_block(bool blocking, DataStatus& status);
    // Records context over the window buffer's failure and clears the
    // buffer's records.
    void record_window_error(char const* context);
    // Pre-emphasises the window (when asked for) and estimates its pitch.
    float compute_frame();
    void trace_result(int rc, int data_status);

    FrontEndItf<float>* inputM;
    int32_t iInputDimM;
    int32_t iOutputDimM;
    int32_t iFrameIndexM;
    int32_t iSamplingRateM;
    std::unique_ptr<LogPitch> estimatorM;
    int32_t iPitchTrainingM;
    int32_t iWindowSizeM;
    int32_t iWindowShiftM;
    float fPreemphasisM;
    float fPreemphasisMemoryM;
    KadoLx::vector<float> preemphasisedM;
    bool fInputFramesM;
    int32_t iBlocksPerWindowM;
    int32_t iSamplesInBlockM;
    DataStatus blockStatusM;
    KadoLx::vector<float> blockM;
    WindowBuffer windowBufferM;
    KadoLx::vector<float> windowM;
    bool fInputEndedM;
    bool fOpenM;
    float fLastLagM;
};

}  // namespace Kado

#endif
