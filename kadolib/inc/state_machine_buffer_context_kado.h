// Context policy of the frame-assembly buffer: every speech frame comes out
// stacked with "left_size" frames before it and "right_size" frames after
// it, all within one run of speech frames (the frames between two silence
// frames, the start of the segment or the end of data).  Positions before
// the first frame of a run repeat that frame, positions after its last frame
// repeat the last one.  Each silence input yields one silence output after
// the outputs of the run it ends; the end of data yields one end frame after
// everything else.  An output frame is left + right + 1 input frames, oldest
// first.
//
// Example, left = right = 1, inputs a b c then silence:
//   [a a b] [a b c] [b c c] silence.
//
// Parameters: "input_data_size" (required), "left_size" and "right_size"
// (the previous init's value when absent, 0 at the first).
#ifndef KADO_STATE_MACHINE_BUFFER_CONTEXT_KADO_H
#define KADO_STATE_MACHINE_BUFFER_CONTEXT_KADO_H

#include <algorithm>

#include "error_kado.h"
#include "feat_buffer_circular_deque_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "state_machine_buffer_impl_kado.h"
#include "state_machine_buffer_policy_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <class FeatType>
class StateMachineBufferContext : public StateMachineBufferPolicy<FeatType> {
    using Base = StateMachineBufferPolicy<FeatType>;

public:
    enum State {
        StateStartE = 0,         // no frame of a run held; build deque empty
        StateDirectE = 1,        // in a run with right size 0
        StateRightContextE = 2,  // in a run, collecting the first frame's right context
        StateComputeE = 3,       // in a run with a full window
        StateEndE = 6            // end of data output; no input accepted
    };

    explicit StateMachineBufferContext(FeatBufferCircularDeque<FeatType>* output)
        : Base(output, StateStartE), iLeftSizeM(0), iRightCountM(0), iRightTargetM(0)
    {}

    bool set_params(ParamSet const& params)
    {
        iInputDimM = params.find_int_must("input_data_size");
        iLeftSizeM = params.find_int("left_size", iLeftSizeM);
        iRightSizeM = params.find_int("right_size", iRightSizeM);
        return true;
    }
    bool init(ParamSet const& params);
    bool reset();
    bool set_input(FrameStatus status, FeatType* data, bool apply);

    // Where one input frame leads: the next state and the count of right
    // context frames held.  The one state table of the policy; the dry run
    // and the applied run both take their transitions from it.
    struct Transition {
        int state;
        int rightCount;
    };
    static Transition next_state(int state, FrameStatus status, int right_count, int right_size);

    int get_right_count() const { return iRightCountM; }

private:
    using Base::buildM;
    using Base::errM;
    using Base::fInitM;
    using Base::frameM;
    using Base::iInputDimM;
    using Base::iNextStateM;
    using Base::iRightSizeM;
    using Base::iStateM;
    using Base::iWindowLenM;
    using Base::pOutputM;

    // The steps of the state table; each returns false with errM written.
    bool output_stacked(char const* file, int line);
    bool output_status(FrameStatus status, char const* context, char const* file, int line)
    {
        return this->push(*pOutputM, nullptr, status, context, file, line);
    }
    bool push_build(FeatType const* data, char const* context, char const* file, int line)
    {
        return this->push(buildM, data, frameSpeechE, context, file, line);
    }
    bool shift(char const* context, char const* file, int line)
    {
        return this->pop_build(context, file, line);
    }
    bool empty_build(char const* file, int line)
    {
        if (buildM.reset()) return true;
        return this->deque_failed(buildM, Base::Cause::keep,
                                  "Input frame build buffer reset() failed.", file, line);
    }
    // Emits the frames of the run still waiting for their right context.
    bool flush(char const* fill_context, char const* shift_context, char const* file, int line);
    bool set_input_applied(FrameStatus status, FeatType* data);

    int iLeftSizeM;
    int iRightCountM;
    int iRightTargetM;
};

template <class FeatType>
bool StateMachineBufferContext<FeatType>::init(ParamSet const& params)
{
    fInitM = false;
    set_params(params);
    if (!this->check_output("Output frame buffer initialization failed.", errorGenericE))
        return false;
    if (iLeftSizeM < 0 || iRightSizeM < 0) {
        // A negative context would stack frames that do not belong to the
        // frame being output.
        KADO_SET_ERROR(errM,
                       SPrintf("Context sizes must not be negative: left %d, right %d.")
                           << iLeftSizeM << iRightSizeM,
                       errorInvalidValueE);
        return false;
    }
    this->size_window(iLeftSizeM + iRightSizeM + 1);
    iRightCountM = 0;
    iRightTargetM = iRightSizeM + 1;
    return this->start_buffers(StateStartE, Base::Cause::replace,
                               "Input frame build buffer initialization failed.",
                               "Output frame buffer initialization failed.");
}

template <class FeatType>
bool StateMachineBufferContext<FeatType>::reset()
{
    if (!this->begin_reset(StateStartE)) return false;
    iRightCountM = 0;
    iRightTargetM = iRightSizeM + 1;
    return this->finish_reset(Base::Cause::replace, "Input frame build buffer reset() failed.");
}

template <class FeatType>
bool StateMachineBufferContext<FeatType>::output_stacked(char const* file, int line)
{
    if (!this->build_output_frame(buildM, frameM)) return false;
    if (!pOutputM->push_back(frameM, frameSpeechE)) {
        CopyErrorSubG(errM, pOutputM->get_error_info(),
                      "Push in output frame failed on speech frame.", file, line);
        return false;
    }
    return true;
}

template <class FeatType>
bool StateMachineBufferContext<FeatType>::flush(char const* fill_context, char const* shift_context,
                                                char const* file, int line)
{
    int const waiting = buildM.size() - iLeftSizeM;
    for (int n = 0; n < waiting; ++n) {
        while (buildM.size() < iWindowLenM) {
            if (!buildM.push_back_last()) {
                CopyErrorSubG(errM, buildM.get_error_info(), fill_context, file, line);
                return false;
            }
        }
        if (!output_stacked(file, line)) return false;
        if (!shift(shift_context, file, line)) return false;
    }
    return true;
}

template <class FeatType>
typename StateMachineBufferContext<FeatType>::Transition
StateMachineBufferContext<FeatType>::next_state(int state, FrameStatus status, int right_count,
                                                int right_size)
{
    if (status == frameEofE) return {StateEndE, right_count};
    bool const speech = status == frameSpeechE;
    switch (state) {
        case StateStartE:
            if (!speech) return {StateStartE, right_count};
            if (right_size == 0) return {StateDirectE, right_count};
            return {StateRightContextE, 1};
        case StateRightContextE:
            if (!speech) return {StateStartE, 0};
            if (right_count + 1 == right_size + 1) return {StateComputeE, right_count};
            return {StateRightContextE, right_count + 1};
        case StateDirectE:
        case StateComputeE:
            return {speech ? state : static_cast<int>(StateStartE), right_count};
        default:
            return {state, right_count};
    }
}

template <class FeatType>
bool StateMachineBufferContext<FeatType>::set_input(FrameStatus status, FeatType* data, bool apply)
{
    if (!StateMachineCheckInputG(fInitM, status, data, apply, iStateM == StateEndE, errM)) {
        return false;
    }
    Transition const next = next_state(iStateM, status, iRightCountM, iRightSizeM);
    iNextStateM = next.state;
    if (apply && !set_input_applied(status, data)) {
        iNextStateM = iStateM;
        return false;
    }
    iStateM = next.state;
    iRightCountM = next.rightCount;
    return true;
}

template <class FeatType>
bool StateMachineBufferContext<FeatType>::set_input_applied(FrameStatus status, FeatType* data)
{
    switch (iStateM) {
        case StateStartE:
            if (status == frameSpeechE) {
                // The left context repeats the first frame of the run.
                for (int i = 0; i <= iLeftSizeM; ++i) {
                    if (!push_build(data, "Push failed while creating left context.", KADO_HERE)) {
                        return false;
                    }
                }
                if (iRightSizeM > 0) return true;
                return output_stacked(KADO_HERE) &&
                       shift("Pop failed while shifting build buffer on speech frame.", KADO_HERE);
            }
            if (status == frameSilenceE) {
                return output_status(frameSilenceE, "Push in output frame failed on silence frame.",
                                     KADO_HERE);
            }
            return output_status(frameEofE, "Push in output frame failed on Eof frame.", KADO_HERE);

        case StateDirectE:
            if (status == frameSpeechE) {
                return push_build(data, "Push failed in build buffer on speech frame.",
                                  KADO_HERE) &&
                       output_stacked(KADO_HERE) &&
                       shift("Pop failed while shifting build buffer on speech frame.", KADO_HERE);
            }
            if (status == frameSilenceE) {
                return output_status(frameSilenceE, "Push in output frame failed on silence frame.",
                                     KADO_HERE) &&
                       empty_build(KADO_HERE);
            }
            return output_status(frameEofE, "Push in output frame failed on Eof frame.", KADO_HERE);

        case StateRightContextE:
        case StateComputeE: {
            bool const compute = iStateM == StateComputeE;
            if (status == frameSpeechE) {
                if (!push_build(data, "Push failed in build buffer on speech frame.", KADO_HERE)) {
                    return false;
                }
                if (buildM.size() < iWindowLenM) {
                    if (!compute) return true;
                    KADO_SET_ERROR(errM, "Buffer should not be empty in StateComputeE.",
                                   errorStepFailedE);
                    return false;
                }
                return output_stacked(KADO_HERE) &&
                       shift("Pop failed while shifting build buffer on speech frame.", KADO_HERE);
            }
            if (status == frameSilenceE) {
                return flush(compute
                                 ? "Push failed while creating fake right context for build buffer "
                                   "on silence frame."
                                 : "Push failed while creating fake right context in  build buffer "
                                   "on silence frame.",
                             "Pop failed while shifting build buffer on silence frame.",
                             KADO_HERE) &&
                       output_status(frameSilenceE, "Push in output frame failed on silence frame.",
                                     KADO_HERE) &&
                       empty_build(KADO_HERE);
            }
            return flush(compute ? "Push failed in build buffer on Eof frame."
                                 : "Push failed while creating fake right context in build buffer.",
                         "Pop failed while shifting build buffer on Eof frame.", KADO_HERE) &&
                   output_status(frameEofE, "Push in output frame failed on Eof frame.",
                                 KADO_HERE) &&
                   empty_build(KADO_HERE);
        }

        default:
            KADO_SET_ERROR(errM, "State machine in end state. No input should be observed.",
                           errorStepFailedE);
            return false;
    }
}

}  // namespace Kado

#endif
