// Frame-assembly buffers: a module pushes one input frame at a time with its
// stream status and pops assembled output frames (frames stacked with
// context, sliding windows, blocks of frames).  The buffer is a generic
// driver over a policy (StateMachineType) that decides, frame by frame, what
// goes into the buffer's ring of output frames.
//
// Usage, per segment: init() with "input_data_size" and the policy's keys;
// then, to produce one frame, while the buffer is empty and the end of data
// has not been pushed, read one input frame and push it (a frame read with
// statusOkE with its data word, the end of data with statusEofE); then pop
// one frame.  A pop giving statusEofE ends the stream.
//
// Inside the buffer each frame carries a FrameStatus; only the three status
// bits of a pushed data word matter, module marks are not carried over.
#ifndef KADO_STATE_MACHINE_BUFFER_IMPL_KADO_H
#define KADO_STATE_MACHINE_BUFFER_IMPL_KADO_H

#include <algorithm>
#include <cstddef>

#include "error_kado.h"
#include "feat_buffer_circular_deque_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// Steps shared by the policies (StateMachineBufferContext, ...Window,
// ...Block).  Each writes err on failure and returns false.

// Concatenates the frames of build, oldest first, into out, which must hold
// input_dim values per frame held.
template <class FeatType>
bool StateMachineBuildOutputFrameG(FeatBufferCircularDeque<FeatType>& build,
                                   KadoLx::vector<FeatType>& out, int input_dim, ErrorInfo& err)
{
    int const count = build.size();
    if (count < 0 || input_dim <= 0 ||
        static_cast<long long>(out.size()) != static_cast<long long>(input_dim) * count) {
        KADO_SET_ERROR(err, "Mismatch dimension between input buffer and output buffer.",
                       errorInvalidValueE);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        FrameStatus status = frameUndefinedE;
        if (!build.at(i, &out[0] + static_cast<size_t>(i) * input_dim, status, true)) {
            KADO_SET_ERROR(err, "Random acces error on build buffer.", errorGenericE);
            return false;
        }
    }
    return true;
}

// The status of the frame that build would make: silence when any frame is
// silence, speech when all are speech (or build is empty).  An end frame or
// an unknown status fails.  Returns 0 on success, 1 when a frame could not
// be read (the deque's record holds why), 2 for a status that cannot be
// there (err holds why).
template <class FeatType>
int StateMachineEvalOutputFrameStatusG(FeatBufferCircularDeque<FeatType>& build,
                                       FrameStatus& status, ErrorInfo& err)
{
    int const count = build.size();
    for (int i = 0; i < count; ++i) {
        FrameStatus frame = frameUndefinedE;
        if (!build.at(i, nullptr, frame, false)) return 1;
        if (frame == frameSpeechE) continue;
        if (frame == frameSilenceE) {
            status = frameSilenceE;
            return 0;
        }
        if (frame == frameEofE) {
            KADO_SET_ERROR(err, "Frame status frameEofE should not have been encountered.",
                           errorInvalidValueE);
        } else {
            KADO_SET_ERROR(err, "Frame status value is not supported.", errorInvalidValueE);
        }
        return 2;
    }
    status = frameSpeechE;
    return 0;
}

// The checks that start every set_input of a policy: initialised, data given
// when apply is set, a status that a frame can carry, not in the end state.
template <class FeatType>
bool StateMachineCheckInputG(bool initialized, FrameStatus status, FeatType const* data, bool apply,
                             bool end_state, ErrorInfo& err)
{
    if (!initialized) {
        KADO_SET_ERROR(
            err, "initialization has not been performed yet, i.e. init() has never been called.",
            errorStepFailedE);
        return false;
    }
    if (apply && data == nullptr) {
        KADO_SET_ERROR(err, "Pointer to input data is invalid (null)", errorInvalidValueE);
        return false;
    }
    if (status != frameSpeechE && status != frameSilenceE && status != frameEofE) {
        KADO_SET_ERROR(err, "This value of frame status is not supported.", errorInvalidValueE);
        return false;
    }
    if (end_state) {
        KADO_SET_ERROR(err, "State machine in end state. No input should be observed.",
                       errorStepFailedE);
        return false;
    }
    return true;
}

// Window length times input dimension, or -1 when either is not positive or
// the product does not fit an int.
inline int StateMachineOutputDimG(int window, int input_dim)
{
    if (window <= 0 || input_dim <= 0) return -1;
    long long const dim = static_cast<long long>(window) * input_dim;
    return dim > 0x7fffffff ? -1 : static_cast<int>(dim);
}

template <class FeatType>
class StateMachineBufferBase {
public:
    virtual ~StateMachineBufferBase() {}
    virtual bool init(ParamSet const& params) = 0;
    virtual bool reset() = 0;
    // One input frame of get_input_dim() values and its stream status;
    // true when the policy accepted it.
    virtual bool push_frame(FeatType* feats, StatusCode status, DataStatus data) = 0;
    // The oldest output frame: out must hold get_output_dim() values and is
    // written for speech frames only; status and the data word receive the
    // frame's stream status (other bits of data are kept).
    virtual bool pop_frame(FeatType* out, StatusCode& status, DataStatus& data) = 0;
    // Output frames held; -1 before init.
    virtual int size() = 0;
    virtual bool empty() = 0;
    virtual int get_input_dim() = 0;
    virtual int get_output_dim() = 0;
    virtual ErrorInfo& get_error_info() { return errM; }

protected:
    ErrorInfo errM;
};

template <class StateMachineType, class FeatType>
class StateMachineBuffer : public StateMachineBufferBase<FeatType> {
public:
    StateMachineBuffer() : iInputDimM(0), iOutputDimM(0), policyM(&outputM) {}
    ~StateMachineBuffer() override {}
    StateMachineBuffer(StateMachineBuffer const&) = delete;
    StateMachineBuffer& operator=(StateMachineBuffer const&) = delete;

    // Reads "input_data_size" (required: a missing key throws).
    bool set_params(ParamSet const& params)
    {
        iInputDimM = params.find_int_must("input_data_size");
        return true;
    }

    bool init(ParamSet const& params) override;
    bool reset() override;
    bool push_frame(FeatType* feats, StatusCode status, DataStatus data) override;
    bool pop_frame(FeatType* out, StatusCode& status, DataStatus& data) override;
    int size() override { return outputM.size(); }
    bool empty() override { return outputM.size() == 0; }
    int get_input_dim() override { return iInputDimM; }
    int get_output_dim() override { return iOutputDimM; }

    // The policy, for its own error record and state.
    StateMachineType& get_policy() { return policyM; }

private:
    // A failed pop: statusErrE, and dataInvalidE set with the other bits kept.
    static void fail_pop(StatusCode& status, DataStatus& data)
    {
        status = statusErrE;
        data.set_word(data.get_word() | dataInvalidE);
    }

    // The output frame sized to the output dimension and filled with 0.
    bool size_output_frame()
    {
        if (outFrameM.resize(static_cast<size_t>(std::max(iOutputDimM, 0)), FeatType(0)) == 0) {
            return true;
        }
        KADO_SET_ERROR(this->errM, "Output frame buffer initialization failed.", errorGenericE);
        return false;
    }

    int iInputDimM;
    int iOutputDimM;
    KadoLx::vector<FeatType> outFrameM;
    FeatBufferCircularDeque<FeatType> outputM;
    StateMachineType policyM;
};

template <class StateMachineType, class FeatType>
bool StateMachineBuffer<StateMachineType, FeatType>::init(ParamSet const& params)
{
    set_params(params);
    if (!policyM.init(params)) return false;
    iOutputDimM = policyM.get_output_dim();
    outFrameM.clear();
    return size_output_frame();
}

template <class StateMachineType, class FeatType>
bool StateMachineBuffer<StateMachineType, FeatType>::reset()
{
    if (!policyM.reset()) return false;
    iOutputDimM = policyM.get_output_dim();
    outFrameM.clear();
    return size_output_frame();
}

template <class StateMachineType, class FeatType>
bool StateMachineBuffer<StateMachineType, FeatType>::push_frame(FeatType* feats, StatusCode status,
                                                                DataStatus data)
{
    if (feats == nullptr) {
        KADO_SET_ERROR(this->errM, "Pointer feats to input data is invalid (null).",
                       errorInvalidValueE);
        return false;
    }
    FrameStatus frame = frameUndefinedE;
    if (!ConvertStatusCodeDataStatusToFrameStatusG(status, data, frame)) {
        KADO_SET_ERROR(this->errM, "Error in converting to frame status.", errorInvalidValueE);
        return false;
    }
    if (frame != frameSpeechE && frame != frameSilenceE && frame != frameEofE) {
        KADO_SET_ERROR(this->errM, "This value of frame status is not supported.",
                       errorInvalidValueE);
        return false;
    }
    return policyM.set_input(frame, feats, true);
}

template <class StateMachineType, class FeatType>
bool StateMachineBuffer<StateMachineType, FeatType>::pop_frame(FeatType* out, StatusCode& status,
                                                               DataStatus& data)
{
    if (out == nullptr || outputM.size() == 0) {
        fail_pop(status, data);
        if (out == nullptr) {
            KADO_SET_ERROR(this->errM, "Pointer for output data is invalid (null).",
                           errorInvalidValueE);
        } else {
            KADO_ADD_INFO(this->errM, "Buffer is empty. no frame to \"pop\".");
        }
        return false;
    }
    FrameStatus frame = frameUndefinedE;
    FeatType* frame_values = outFrameM.size() > 0 ? &outFrameM[0] : nullptr;
    if (outputM.is_initialized() && static_cast<long long>(outFrameM.size()) != outputM.get_dim()) {
        // Only after a failed init or reset: the ring's frames do not fit.
        fail_pop(status, data);
        KADO_SET_ERROR(this->errM, "Output frame buffer initialization failed.", errorGenericE);
        return false;
    }
    if (!outputM.front(frame_values, frame, true)) {
        fail_pop(status, data);
        KADO_COPY_ERROR(this->errM, outputM.get_error_info(),
                        "Error on pop_frame() call of state machine buffer.");
        return false;
    }
    if (!outputM.pop_front()) {
        fail_pop(status, data);
        KADO_COPY_ERROR(this->errM, outputM.get_error_info(),
                        "Error pop_frame() call of state machine buffer.");
        return false;
    }
    if (!ConvertFrameStatusToStatusCodeDataStatusG(frame, status, data)) {
        fail_pop(status, data);
        KADO_SET_ERROR(this->errM, "Frame status conversion failed.", errorStepFailedE);
        return false;
    }
    if (data == dataOkE && status == statusOkE) {
        std::copy(outFrameM.begin(), outFrameM.end(), out);
    }
    return true;
}

}  // namespace Kado

#endif
