// What the frame-assembly policies (StateMachineBufferContext, ...Window,
// ...Block) have in common: the sizes, the build deque that collects input
// frames, the output deque of the owning buffer, the output frame being
// assembled and the steps of init, reset and set_input that every policy
// takes.  A policy derives from StateMachineBufferPolicy and keeps its own
// parameters, states and state table.
#ifndef KADO_STATE_MACHINE_BUFFER_POLICY_KADO_H
#define KADO_STATE_MACHINE_BUFFER_POLICY_KADO_H

#include <algorithm>

#include "error_kado.h"
#include "feat_buffer_circular_deque_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "state_machine_buffer_impl_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <class FeatType>
class StateMachineBufferPolicy {
public:
    StateMachineBufferPolicy(StateMachineBufferPolicy const&) = delete;
    StateMachineBufferPolicy& operator=(StateMachineBufferPolicy const&) = delete;

    // Reads "input_data_size" (required: a missing key throws) and
    // "right_size" (the previous value when absent).  A policy with more
    // keys has its own set_params.
    bool set_params(ParamSet const& params)
    {
        iInputDimM = params.find_int_must("input_data_size");
        iRightSizeM = params.find_int("right_size", iRightSizeM);
        return true;
    }
    bool build_output_frame(FeatBufferCircularDeque<FeatType>& build, KadoLx::vector<FeatType>& out)
    {
        return StateMachineBuildOutputFrameG(build, out, iInputDimM, errM);
    }

    int get_output_dim() const { return iOutputDimM; }
    int get_input_dim() const { return iInputDimM; }
    int get_window_length() const { return iWindowLenM; }
    int get_state() const { return iStateM; }
    ErrorInfo& get_error_info() { return errM; }

protected:
    explicit StateMachineBufferPolicy(FeatBufferCircularDeque<FeatType>* output, int start_state)
        : iInputDimM(0),
          iOutputDimM(0),
          iRightSizeM(0),
          iWindowLenM(0),
          iStateM(start_state),
          iNextStateM(start_state),
          pOutputM(output),
          fInitM(false)
    {}
    ~StateMachineBufferPolicy() {}

    // What the error record of a failed deque operation holds.
    enum class Cause {
        keep,    // the deque's own record, under the context line
        replace  // the context alone (code -1)
    };
    // What the window steps do with the held frames after the end frame.
    enum class AtEnd { keepWindow, dropWindow };

    // Records a failed operation on deque.
    bool deque_failed(FeatBufferCircularDeque<FeatType>& deque, Cause cause, char const* context,
                      char const* file, int line)
    {
        if (cause == Cause::keep) {
            CopyErrorSubG(errM, deque.get_error_info(), context, file, line);
        } else {
            SetErrorSubG(errM, context, errorGenericE, file, line);
        }
        return false;
    }

    // init: false with text recorded under code when there is no output deque.
    bool check_output(char const* text, int code)
    {
        if (pOutputM != nullptr) return true;
        KADO_SET_ERROR(errM, text, code);
        return false;
    }
    // init: the window length, the output dimension and a zeroed output frame.
    void size_window(int window_len)
    {
        iWindowLenM = window_len;
        iOutputDimM = StateMachineOutputDimG(iWindowLenM, iInputDimM);
        frameM.clear();
        if (iOutputDimM > 0) frameM.resize(static_cast<size_t>(iOutputDimM), FeatType(0));
    }
    // init: the start state and both deques sized for one window; marks the
    // policy initialised when all went well.
    bool start_buffers(int start_state, Cause cause, char const* build_text,
                       char const* output_text)
    {
        iStateM = start_state;
        iNextStateM = start_state;
        if (!buildM.init(iInputDimM, iWindowLenM, false)) {
            return deque_failed(buildM, cause, build_text, KADO_HERE);
        }
        if (!pOutputM->init(iOutputDimM, iWindowLenM, false)) {
            return deque_failed(*pOutputM, cause, output_text, KADO_HERE);
        }
        fInitM = true;
        return true;
    }

    // reset: refused before init; otherwise a zeroed output frame and the
    // start state.
    bool begin_reset(int start_state)
    {
        if (!fInitM) {
            KADO_SET_ERROR(errM, "Cannot call reset() if init() has not been called before",
                           errorGenericE);
            return false;
        }
        frameM.resize(static_cast<size_t>(iOutputDimM), FeatType(0));
        std::fill(frameM.begin(), frameM.end(), FeatType(0));
        iStateM = start_state;
        iNextStateM = start_state;
        return true;
    }
    // reset: empties the build deque, then the output deque.
    bool finish_reset(Cause cause, char const* build_text)
    {
        if (!buildM.reset()) {
            return deque_failed(buildM, cause, build_text, KADO_HERE);
        }
        if (!pOutputM->reset()) {
            KADO_COPY_ERROR(
                errM, pOutputM->get_error_info(),
                "State machine reset fails because output frame buffer reset() failed.");
            return false;
        }
        return true;
    }

    // set_input of a policy with one active and one end state: the end of
    // data leads to end_state, any other frame to active_state; applied()
    // does the work when apply is set, and a failure keeps the state.
    template <class Applied>
    bool step_input(FrameStatus status, FeatType* data, bool apply, int active_state, int end_state,
                    Applied applied)
    {
        if (!StateMachineCheckInputG(fInitM, status, data, apply, iStateM == end_state, errM)) {
            return false;
        }
        iNextStateM = status == frameEofE ? end_state : active_state;
        if (apply && !applied()) {
            iNextStateM = iStateM;
            return false;
        }
        iStateM = iNextStateM;
        return true;
    }

    // The texts of the errors of apply_window, one per step that can fail.
    struct WindowTexts {
        char const* build_speech;        // a speech frame into the build deque
        char const* build_silence;       // a silence frame into the build deque
        char const* make_frame;          // assembling a speech output frame
        char const* out_speech;          // a speech output frame
        char const* out_window_silence;  // silence out for a window a speech input filled
        char const* out_silence;         // silence out for a window a silence input filled
        char const* out_eof;             // the end frame
    };
    // How a policy runs the window steps.
    struct WindowSteps {
        WindowTexts texts;
        Cause evalCause;  // what a failed status evaluation records
        AtEnd atEnd;      // whether done() also runs after the end frame
    };

    // The work of set_input for the policies that emit one frame per full
    // window of iWindowLenM input frames: speech with the window's values
    // when all its frames are speech, silence otherwise.  done() drops the
    // frames that are not needed again after each output, and after the end
    // frame too as steps.atEnd says.
    template <class Done>
    bool apply_window(FrameStatus status, FeatType const* data, WindowSteps const& steps, Done done)
    {
        WindowTexts const& texts = steps.texts;
        FeatType const* none = nullptr;
        if (status == frameSpeechE) {
            if (!push(buildM, data, frameSpeechE, texts.build_speech, KADO_HERE)) {
                return false;
            }
            if (buildM.size() < iWindowLenM) return true;
            FrameStatus window = frameUndefinedE;
            if (!eval_status(buildM, window, steps.evalCause)) {
                KADO_ADD_INFO(errM, "Output frame status evaluation failed.");
                return false;
            }
            if (window == frameSpeechE) {
                if (!build_output_frame(buildM, frameM)) {
                    KADO_ADD_INFO(errM, texts.make_frame);
                    return false;
                }
                if (!push(*pOutputM, &frameM[0], frameSpeechE, texts.out_speech, KADO_HERE)) {
                    return false;
                }
            } else if (!push(*pOutputM, none, frameSilenceE, texts.out_window_silence, KADO_HERE)) {
                return false;
            }
            return done();
        }
        if (status == frameSilenceE) {
            if (!push(buildM, none, frameSilenceE, texts.build_silence, KADO_HERE)) {
                return false;
            }
            if (buildM.size() < iWindowLenM) return true;
            if (!push(*pOutputM, none, frameSilenceE, texts.out_silence, KADO_HERE)) {
                return false;
            }
            return done();
        }
        if (!push(*pOutputM, none, frameEofE, texts.out_eof, KADO_HERE)) return false;
        return steps.atEnd == AtEnd::dropWindow ? done() : true;
    }

    // The status build's frames make (see StateMachineEvalOutputFrameStatusG).
    bool eval_status(FeatBufferCircularDeque<FeatType>& build, FrameStatus& status, Cause cause)
    {
        int const rc = StateMachineEvalOutputFrameStatusG(build, status, errM);
        if (rc == 1) {
            deque_failed(build, cause, "Random acces error on build buffer.", KADO_HERE);
        }
        return rc == 0;
    }

    bool push(FeatBufferCircularDeque<FeatType>& deque, FeatType const* data, FrameStatus status,
              char const* context, char const* file, int line)
    {
        if (deque.push_back(data, status)) return true;
        return deque_failed(deque, Cause::keep, context, file, line);
    }
    bool pop_build(char const* context, char const* file, int line)
    {
        if (buildM.pop_front()) return true;
        return deque_failed(buildM, Cause::keep, context, file, line);
    }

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

}  // namespace Kado

#endif
