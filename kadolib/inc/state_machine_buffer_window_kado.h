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
    {
    }

    bool set_params(ParamSet const& params)
    {
        iInputDimM = params.find_int_must("input_data_size");
        iRightSizeM = params.find_int("right_size", iRightSizeM);
        return true;
    }
    bool init(ParamSet const& params)
    {
        fInitM = false;
        set_params(params);
        if (!this->check_output("Pointer to output buffer is invalid (null). init() failed in "
                                "state machine buffer window.",
                                10)) {
            return false;
        }
        this->size_window(iRightSizeM + 1);
        return this->start_buffers(
            StateActiveE, true,
            "Input frame build buffer initialization failed for state machine buffer window.",
            "Output frame buffer initialization failed for state machine buffer window.");
    }
    bool reset()
    {
        return this->begin_reset(StateActiveE) &&
               this->finish_reset(
                   true, "Input frame build buffer reset() failed for state machine buffer window.");
    }
    bool set_input(FrameStatus status, FeatType* data, bool apply)
    {
        return this->step_input(status, data, apply, StateActiveE, StateEndE,
                                [&] { return set_input_applied(status, data); });
    }
    bool eval_output_frame_status(FeatBufferCircularDeque<FeatType>& build, FrameStatus& status)
    {
        return this->eval_status(build, status, false);
    }

private:
    using Base::buildM;
    using Base::errM;
    using Base::fInitM;
    using Base::frameM;
    using Base::iInputDimM;
    using Base::iRightSizeM;
    using Base::iWindowLenM;
    using Base::pOutputM;
    using Base::push;

    bool shift() { return this->pop_build("Pop from build buffer failed.", __FILE__, __LINE__); }
    bool set_input_applied(FrameStatus status, FeatType* data);
};

template <class FeatType>
bool StateMachineBufferWindow<FeatType>::set_input_applied(FrameStatus status, FeatType* data)
{
    FeatType const* none = nullptr;
    if (status == frameSpeechE) {
        if (!push(buildM, data, frameSpeechE, "Push in build buffer failed on speech frame.",
                  __FILE__, __LINE__)) {
            return false;
        }
        if (buildM.size() < iWindowLenM) return true;
        FrameStatus window = frameUndefinedE;
        if (!eval_output_frame_status(buildM, window)) {
            errM.add_info("Output frame status evaluation failed.", __FILE__, __LINE__);
            return false;
        }
        if (window == frameSpeechE) {
            if (!this->build_output_frame(buildM, frameM)) {
                errM.add_info("Output frame building failed.", __FILE__, __LINE__);
                return false;
            }
            if (!push(*pOutputM, &frameM[0], frameSpeechE,
                      "Push speech frame to output buffer failed.", __FILE__, __LINE__)) {
                return false;
            }
        } else if (!push(*pOutputM, none, frameSilenceE,
                         "Push silence frame to output buffer failed.", __FILE__, __LINE__)) {
            return false;
        }
        return shift();
    }
    if (status == frameSilenceE) {
        if (!push(buildM, none, frameSilenceE, "Push in build buffer failed on silence frame.",
                  __FILE__, __LINE__)) {
            return false;
        }
        if (buildM.size() < iWindowLenM) return true;
        if (!push(*pOutputM, none, frameSilenceE, "Push in output frame failed on silence frame.",
                  __FILE__, __LINE__)) {
            return false;
        }
        return shift();
    }
    return push(*pOutputM, none, frameEofE, "Push Eof frame in output buffer failed.", __FILE__,
                __LINE__);
}

}  // namespace Kado

#endif
