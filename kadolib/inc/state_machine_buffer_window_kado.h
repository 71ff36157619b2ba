// Window policy of the frame-assembly buffer: sliding windows of
// "right_size" + 1 consecutive input frames, moving by one frame per input.
// The window slides over speech and silence alike; after the first
// "right_size" inputs every input yields one output, speech with the
// window's values (oldest first) when all its frames are speech, silence
// otherwise.  The end of data yields the end frame; windows still open then
// produce nothing.
//
// Parameters: "input_data_size" (required), "right_size" (the previous
// init's value when absent, 0 at the first).
#ifndef KADO_STATE_MACHINE_BUFFER_WINDOW_KADO_H
#define KADO_STATE_MACHINE_BUFFER_WINDOW_KADO_H

#include <algorithm>

#include "error_kado.h"
#include "feat_buffer_circular_deque_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "state_machine_buffer_impl_kado.h"
#include "state_machine_buffer_policy_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <class FeatType>
class StateMachineBufferWindow : public StateMachineBufferPolicy<FeatType> {
    using Base = StateMachineBufferPolicy<FeatType>;

public:
    enum State { StateActiveE = 0, StateEndE = 1 };

    explicit StateMachineBufferWindow(FeatBufferCircularDeque<FeatType>* output)
        : Base(output, StateActiveE)
    {}

    bool init(ParamSet const& params)
    {
        this->fInitM = false;
        this->set_params(params);
        if (!this->check_output("Pointer to output buffer is invalid (null). init() failed in "
                                "state machine buffer window.",
                                errorInvalidValueE)) {
            return false;
        }
        this->size_window(this->iRightSizeM + 1);
        return this->start_buffers(
            StateActiveE, Base::Cause::keep,
            "Input frame build buffer initialization failed for state machine buffer window.",
            "Output frame buffer initialization failed for state machine buffer window.");
    }
    bool reset()
    {
        return this->begin_reset(StateActiveE) &&
               this->finish_reset(Base::Cause::keep,
                                  "Input frame build buffer reset() failed for state machine "
                                  "buffer window.");
    }
    bool set_input(FrameStatus status, FeatType* data, bool apply)
    {
        return this->step_input(status, data, apply, StateActiveE, StateEndE,
                                [&] { return set_input_applied(status, data); });
    }
    bool eval_output_frame_status(FeatBufferCircularDeque<FeatType>& build, FrameStatus& status)
    {
        return this->eval_status(build, status, Base::Cause::replace);
    }

private:
    bool shift() { return this->pop_build("Pop from build buffer failed.", KADO_HERE); }
    bool set_input_applied(FrameStatus status, FeatType* data);
};

template <class FeatType>
bool StateMachineBufferWindow<FeatType>::set_input_applied(FrameStatus status, FeatType* data)
{
    static typename Base::WindowSteps const steps = {
        {
            "Push in build buffer failed on speech frame.",
            "Push in build buffer failed on silence frame.",
            "Output frame building failed.",
            "Push speech frame to output buffer failed.",
            "Push silence frame to output buffer failed.",
            "Push in output frame failed on silence frame.",
            "Push Eof frame in output buffer failed.",
        },
        Base::Cause::replace,
        Base::AtEnd::keepWindow};
    // The window moves on by one frame after each output.
    return this->apply_window(status, data, steps, [this] { return shift(); });
}

}  // namespace Kado

#endif
