// Control face of a processing module (CtrlBase), a running front-end module
// that joins the control face with the frame-source face (FrontEndCtrl<T>),
// and a configured module type that makes running modules (FrontEnd<T>).
//
// The task runtime and the engine composition drive modules only through
// CtrlBase: open and close a segment, compute ahead of the consumers, tell
// the buffered frame count, publish properties, save state, report errors.
#ifndef KADO_FRONT_END_KADO_H
#define KADO_FRONT_END_KADO_H

#include <string>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"

namespace Kado {

// The logger name a module takes from its parameters ("logger").
inline std::string LoggerNameG(ParameterSet const& params, char const* def)
{
    return params.find_string("logger", def);
}

class CtrlBase {
public:
    virtual ~CtrlBase() {}
    // Prepares the module for a new segment; true when it is ready.
    virtual bool open_segment(ParamSet const& params) = 0;
    virtual void close_segment() = 0;
    // Does the module's work ahead of its consumers.  The default fails
    // without an error text.
    virtual StatusCode compute(bool /*single*/, bool /*blocking*/) { return statusErrE; }
    virtual int get_buffered_frame_count() = 0;
    // The module's published properties.
    virtual ParamSet* get_properties() = 0;
    virtual ParamSet const* get_properties() const
    {
        return const_cast<CtrlBase*>(this)->get_properties();
    }
    // Saves the module's state; nothing to save by default.
    virtual bool get_state(ParamSet& /*state*/) { return true; }
    // The value in force of a segment parameter that the module keeps from
    // one segment to the next, named as the module reads it; false when the
    // module does not tell (by default).
    virtual bool get_segment_value(std::string const& /*name*/, std::string& /*value*/) const
    {
        return false;
    }
    virtual ErrorInfo& get_error_info() = 0;
};

template <class T>
class FrontEndCtrl : public FrontEndItf<T>, public CtrlBase {
public:
    // The logger is named by "logger" in params, "FrontEnd" when absent.
    explicit FrontEndCtrl(ParamSet const& params = ParamSet())
        : loggerM(LoggerNameG(params, "FrontEnd"))
    {}
    virtual ~FrontEndCtrl() {}

    // Refused on both faces: code 2, -2.
    int get_buffered_frame_count() override { return FrontEndItf<T>::get_buffered_frame_count(); }
    // Both faces answer with the one error record of the frame-source part.
    ErrorInfo& get_error_info() override { return this->errorInfoM; }

    bool open_segment(ParamSet const& params) override = 0;
    void close_segment() override {}
    // Makes the module read from input; refused by default (code 2, false).
    virtual bool set_input_front_end(FrontEndItf<T>* input);
    ParamSet* get_properties() override { return &propertiesM; }
    ParamSet const* get_properties() const override
    {
        return const_cast<FrontEndCtrl*>(this)->get_properties();
    }
    virtual int get_seek_range() const { return 0; }
    virtual bool is_thread_safe() const { return false; }
    // Reads ahead without copying: one frame with single, else until the
    // module answers anything but 1.  1 when the cursor moved on.
    StatusCode compute(bool single, bool blocking) override;

protected:
    ParamSet propertiesM;
    Logger loggerM;
};

// A configured module type: makes running modules of its type.
template <class T>
class FrontEnd {
public:
    virtual ~FrontEnd() {}
    // A new running module configured by params and reading from input; the
    // caller owns it.
    virtual FrontEndCtrl<T>* new_front_end_ctrl(ParamSet const& params,
                                                FrontEndItf<T>* input) const = 0;
};

// What a module says when the input it pulls a frame from fails it
// (PullFrameG, and PullScoresG for an observation model): its own texts,
// kept in its error record.
struct FramePull {
    // Names the module in "<module>: input dimension changed from %d to %d.".
    char const* module;
    // The line added to the input's own error record when the input fails.
    char const* on_error;
    // Records a status code the input may not answer; a "%d" in it takes the
    // code.
    char const* unsupported = "Status code (%d) from read_frame() is not supported.";
    int unsupported_code = errorInvalidValueE;
    // The value a "%d" in on_error takes (the frame being read, say).
    int on_error_arg = 0;
};

// The failures of a pull (PullFrameG, PullScoresG), out of its frame path:
// each records
// its reason in error and answers statusErrE.  The input's dimension changed
// from dim to now:
StatusCode FramePullDimChangedG(ErrorInfo& error, FramePull const& pull, int dim, int now);
// The input answered rc:
StatusCode FramePullFailedG(ErrorInfo& error, ErrorInfo const& input_error, int rc,
                            FramePull const& pull);

// Pulls one frame of dim values from input into frame, its status into
// *status when status is not null.  Answers statusOkE or statusEofE as the
// input does, and statusWaitE when the input has nothing yet and blocking is
// off.  Anything else is statusErrE with the reason in error: the input's
// dimension is no longer dim (reading would write past frame;
// errorStepFailedE), the
// input failed (its record, with pull.on_error added), it answered a wait
// although blocking was asked for, or a status code of no meaning
// (pull.unsupported).
template <class T>
inline StatusCode PullFrameG(FrontEndItf<T>& input, T* frame, int dim, bool blocking,
                             DataStatus* status, ErrorInfo& error, FramePull const& pull)
{
    int const now = input.get_dim();
    if (now != dim) return FramePullDimChangedG(error, pull, dim, now);
    int const rc = input.read_frame(frame, blocking, status);
    if (rc == statusOkE || rc == statusEofE) return static_cast<StatusCode>(rc);
    if (rc == statusWaitE && !blocking) return statusWaitE;
    return FramePullFailedG(error, input.get_error_info(), rc, pull);
}

template <class T>
bool FrontEndCtrl<T>::set_input_front_end(FrontEndItf<T>* /*input*/)
{
    this->record_error("'set_input_front_end()' not supported for this front end.",
                       errorNotSupportedE, KADO_HERE);
    return false;
}

template <class T>
StatusCode FrontEndCtrl<T>::compute(bool single, bool blocking)
{
    int const start = this->get_frame_index();
    int rc = this->read_frame(nullptr, blocking, nullptr);
    while (rc == statusOkE && !single)
        rc = this->read_frame(nullptr, blocking, nullptr);
    if (rc == statusErrE) {
        KADO_ADD_INFO(this->errorInfoM, "fe::compute()");
        return statusErrE;
    }
    if (!IsStatusCodeG(rc)) {
        this->record_error("read_frame() returned an invalid status: " + std::to_string(rc),
                           errorNotSupportedE, KADO_HERE);
        return statusErrE;
    }
    int const index = this->get_frame_index();
    StatusCode const result = index > start ? statusOkE : static_cast<StatusCode>(rc);
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("fe::compute()  %d -> %d , rc=%d")
                   << start << index << static_cast<int>(result));
    return result;
}

}  // namespace Kado

#endif
