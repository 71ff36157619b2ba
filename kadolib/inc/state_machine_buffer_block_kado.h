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
#include "vector_kadolx.h"

namespace Kado {

template <class FeatType>
class StateMachineBufferBlock {
public:
    enum State { StateActiveE = 0, StateEndE = 1 };

    explicit StateMachineBufferBlock(FeatBufferCircularDeque<FeatType>* output)
        : iInputDimM(0),
          iOutputDimM(0),
          iRightSizeM(0),
          iWindowLenM(0),
          iStateM(StateActiveE),
          iNextStateM(StateActiveE),
          pOutputM(output),
          fInitM(false)
    {
    }
    StateMachineBufferBlock(StateMachineBufferBlock const&) = delete;
    StateMachineBufferBlock& operator=(StateMachineBufferBlock const&) = delete;

    bool set_params(ParamSet const& params)
    {
        iInputDimM = params.find_int_must("input_data_size");
        iRightSizeM = params.find_int("right_size", iRightSizeM);
        return true;
    }
    bool init(ParamSet const& params);
    bool reset();
    bool set_input(FrameStatus status, FeatType* data, bool apply);
    bool build_output_frame(FeatBufferCircularDeque<FeatType>& build, KadoLx::vector<FeatType>& out)
    {
        return StateMachineBuildOutputFrameG(build, out, iInputDimM, errM);
    }
    bool eval_output_frame_status(FeatBufferCircularDeque<FeatType>& build, FrameStatus& status)
    {
        int const rc = StateMachineEvalOutputFrameStatusG(build, status, errM);
        if (rc == 1) {
            CopyErrorSubG(errM, build.get_error_info(), "Random acces error on build buffer.",
                          __FILE__, __LINE__);
        }
        return rc == 0;
    }

    int get_output_dim() const { return iOutputDimM; }
    int get_input_dim() const { return iInputDimM; }
    int get_window_length() const { return iWindowLenM; }
    int get_state() const { return iStateM; }
    ErrorInfo& get_error_info() { return errM; }

private:
    bool push(FeatBufferCircularDeque<FeatType>& deque, FeatType const* data, FrameStatus status,
              char const* context, char const* file, int line)
    {
        if (deque.push_back(data, status)) return true;
        CopyErrorSubG(errM, deque.get_error_info(), context, file, line);
        return false;
    }
    bool empty_build()
    {
        if (buildM.reset()) return true;
        SetErrorSubG(errM, "Input frame build buffer reset() failed.", -1, __FILE__, __LINE__);
        return false;
    }
    bool set_input_applied(FrameStatus status, FeatType* data);

    int iInputDimM;
    int iOutputDimM;
    int iRightSizeM;
    int iWindowLenM;
    int iStateM;
    int iNextStateM;
    FeatBufferCircularDeque<FeatType>* pOutputM;
    FeatBufferCircularDeque<FeatType> buildM;
    KadoLx::vector<FeatType> frameM;
    bool fInitM;
    ErrorInfo errM;
};

template <class FeatType>
bool StateMachineBufferBlock<FeatType>::init(ParamSet const& params)
{
    fInitM = false;
    set_params(params);
    if (pOutputM == nullptr) {
        SetErrorSubG(errM, "Output frame buffer initialization failed.", -1, __FILE__, __LINE__);
        return false;
    }
    iWindowLenM = iRightSizeM + 1;
    iOutputDimM = StateMachineOutputDimG(iWindowLenM, iInputDimM);
    frameM.clear();
    if (iOutputDimM > 0) frameM.resize(static_cast<size_t>(iOutputDimM), FeatType(0));
    iStateM = StateActiveE;
    iNextStateM = StateActiveE;
    if (!buildM.init(iInputDimM, iWindowLenM, false)) {
        CopyErrorSubG(errM, buildM.get_error_info(), "Frame build buffer initialization failed.",
                      __FILE__, __LINE__);
        return false;
    }
    if (!pOutputM->init(iOutputDimM, iWindowLenM, false)) {
        CopyErrorSubG(errM, pOutputM->get_error_info(),
                      "Output frame buffer initialization failed.", __FILE__, __LINE__);
        return false;
    }
    fInitM = true;
    return true;
}

template <class FeatType>
bool StateMachineBufferBlock<FeatType>::reset()
{
    if (!fInitM) {
        SetErrorSubG(errM, "Cannot call reset() if init() has not been called before", -1, __FILE__,
                     __LINE__);
        return false;
    }
    frameM.resize(static_cast<size_t>(iOutputDimM), FeatType(0));
    std::fill(frameM.begin(), frameM.end(), FeatType(0));
    iStateM = StateActiveE;
    iNextStateM = StateActiveE;
    if (!empty_build()) return false;
    if (!pOutputM->reset()) {
        CopyErrorSubG(errM, pOutputM->get_error_info(),
                      "State machine reset fails because output frame buffer reset() failed.",
                      __FILE__, __LINE__);
        return false;
    }
    return true;
}

template <class FeatType>
bool StateMachineBufferBlock<FeatType>::set_input(FrameStatus status, FeatType* data, bool apply)
{
    if (!StateMachineCheckInputG(fInitM, status, data, apply, iStateM == StateEndE, errM)) {
        return false;
    }
    iNextStateM = status == frameEofE ? StateEndE : StateActiveE;
    if (apply && !set_input_applied(status, data)) {
        iNextStateM = iStateM;
        return false;
    }
    iStateM = iNextStateM;
    return true;
}

template <class FeatType>
bool StateMachineBufferBlock<FeatType>::set_input_applied(FrameStatus status, FeatType* data)
{
    FeatType const* none = nullptr;
    if (status == frameSpeechE) {
        if (!push(buildM, data, frameSpeechE, "Push speech frame in build buffer failed.", __FILE__,
                  __LINE__)) {
            return false;
        }
        if (buildM.size() < iWindowLenM) return true;
        FrameStatus block = frameUndefinedE;
        if (!eval_output_frame_status(buildM, block)) {
            errM.add_info("Output frame status evaluation failed.", __FILE__, __LINE__);
            return false;
        }
        if (block == frameSpeechE) {
            if (!build_output_frame(buildM, frameM)) {
                errM.add_info("Error building output frame on speech frame.", __FILE__, __LINE__);
                return false;
            }
            if (!push(*pOutputM, &frameM[0], frameSpeechE,
                      "Push in output frame failed on speech frame.", __FILE__, __LINE__)) {
                return false;
            }
        } else if (!push(*pOutputM, none, frameSilenceE,
                         "Push in output frame failed on silence frame.", __FILE__, __LINE__)) {
            return false;
        }
        return empty_build();
    }
    if (status == frameSilenceE) {
        if (!push(buildM, none, frameSilenceE, "Push silence frame in build buffer failed.",
                  __FILE__, __LINE__)) {
            return false;
        }
        if (buildM.size() < iWindowLenM) return true;
        if (!push(*pOutputM, none, frameSilenceE, "Push in output frame failed on silence frame.",
                  __FILE__, __LINE__)) {
            return false;
        }
        return empty_build();
    }
    if (!push(*pOutputM, none, frameEofE, "Push in output frame failed on Eof frame.", __FILE__,
              __LINE__)) {
        return false;
    }
    return empty_build();
}

}  // namespace Kado

#endif
