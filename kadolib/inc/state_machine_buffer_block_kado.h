// Block policy of the frame-assembly buffer: non-overlapping blocks of
// "right_size" + 1 consecutive input frames.  Every full block (counted from
// init or reset) yields one output frame, speech with the block's values
// (oldest first) when all its frames are speech, silence otherwise.  The end
// of data yields the end frame; a partly filled block produces nothing.
//
// Parameters: "input_data_size" (required), "right_size" (the previous
// init's value when absent, 0 at the first).
#ifndef KADO_STATE_MACHINE_BUFFER_BLOCK_KADO_H
#define KADO_STATE_MACHINE_BUFFER_BLOCK_KADO_H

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
class StateMachineBufferBlock : public StateMachineBufferPolicy<FeatType> {
    using Base = StateMachineBufferPolicy<FeatType>;

public:
    enum State { StateActiveE = 0, StateEndE = 1 };

    explicit StateMachineBufferBlock(FeatBufferCircularDeque<FeatType>* output)
        : Base(output, StateActiveE)
    {}

    bool init(ParamSet const& params)
    {
        this->fInitM = false;
        this->set_params(params);
        if (!this->check_output("Output frame buffer initialization failed.", errorGenericE))
            return false;
        this->size_window(this->iRightSizeM + 1);
        return this->start_buffers(StateActiveE, Base::Cause::keep,
                                   "Frame build buffer initialization failed.",
                                   "Output frame buffer initialization failed.");
    }
    bool reset()
    {
        return this->begin_reset(StateActiveE) &&
               this->finish_reset(Base::Cause::replace, "Input frame build buffer reset() failed.");
    }
    bool set_input(FrameStatus status, FeatType* data, bool apply)
    {
        return this->step_input(status, data, apply, StateActiveE, StateEndE,
                                [&] { return set_input_applied(status, data); });
    }
    bool eval_output_frame_status(FeatBufferCircularDeque<FeatType>& build, FrameStatus& status)
    {
        return this->eval_status(build, status, Base::Cause::keep);
    }

private:
    bool empty_build()
    {
        if (this->buildM.reset()) return true;
        return this->deque_failed(this->buildM, Base::Cause::replace,
                                  "Input frame build buffer reset() failed.", KADO_HERE);
    }
    bool set_input_applied(FrameStatus status, FeatType* data);
};

template <class FeatType>
bool StateMachineBufferBlock<FeatType>::set_input_applied(FrameStatus status, FeatType* data)
{
    static typename Base::WindowSteps const steps = {
        {
            "Push speech frame in build buffer failed.",
            "Push silence frame in build buffer failed.",
            "Error building output frame on speech frame.",
            "Push in output frame failed on speech frame.",
            "Push in output frame failed on silence frame.",
            "Push in output frame failed on silence frame.",
            "Push in output frame failed on Eof frame.",
        },
        Base::Cause::keep,
        Base::AtEnd::dropWindow};
    // A block is emptied after its output and at the end of data.
    return this->apply_window(status, data, steps, [this] { return empty_build(); });
}

}  // namespace Kado

#endif
