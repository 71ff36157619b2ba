// Observation models: frame-synchronous sources of scores.  For the frame at
// its current position a model gives one log-likelihood (larger is better)
// for each of its ids, the acoustic leaves.  A consumer prepares the frame,
// asks for the scores it needs and advances to the next frame:
//
//   set_frame_index(frames already taken);      // the consumer owns the position
//   per frame: prep_frame(blocking, &status) == 1
//              -> get_log_prob(id) ..., advance_frame()
//
// ObsModelCtrl adds the module control operations of CtrlBase so that a task
// of the cooperative runtime can drive the model.  ObsModel is a configured
// model type, made by name through NewObsModelG, that makes running models.
// Used with S = float.
#ifndef KADO_OBS_MODEL_ITF_KADO_H
#define KADO_OBS_MODEL_ITF_KADO_H

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"

namespace Kado {

// The type in which observation models are handed to searches and aligners;
// every object passed this way must be an ObsModelItf<float>.
class ObsModelItfBase {
public:
    virtual ~ObsModelItfBase() {}
};

template <class S>
class ObsModelItf : public ObsModelItfBase {
public:
    ObsModelItf() {}
    virtual ~ObsModelItf() {}

    // Frames in the segment; -1 when unknown.
    virtual int get_frame_count() const { return -1; }
    // Number of ids (leaves); -1 when unknown.
    virtual int get_id_count() const { return -1; }
    virtual int get_frame_index() const = 0;
    // Refused by default (code 2, -2).
    virtual int get_buffered_frame_count();
    // Makes the scores of the frame at the position available and writes its
    // status word (status may be null).
    virtual StatusCode prep_frame(bool blocking, DataStatus* status) = 0;
    // Log-likelihood of id in the prepared frame.
    virtual S get_log_prob(int id) = 0;
    // Refused by default (code 2, false).
    virtual bool get_best_id(int& id, S& score);
    // Moves the position to the next frame.
    virtual bool advance_frame() = 0;
    // Prepares the frame, copies the scores of every id to out (when out is
    // given and the frame holds valid data) and advances.
    virtual StatusCode read_frame(S* out, bool blocking, DataStatus* status);
    virtual bool is_data_always_valid() const { return false; }
    virtual bool has_internal_buffer() const { return false; }
    // Zero-copy read; refused by default (code 2, -2).
    virtual StatusCode read_frame_internal(S*& out, bool blocking, DataStatus* status);
    virtual StatusCode get_frame_internal(int frame, S*& out, DataStatus* status);
    virtual int get_free_internal_frame_count() const { return -1; }
    virtual void release_frames_internal(int /*count*/) {}
    // Refused by default (code 110, false).
    virtual bool set_frame_index(int frame);
    // Positions on frame (when needed) and prepares it.
    virtual StatusCode set_prep_frame(int frame, DataStatus* status);
    // The score of id in frame, or -1.0e10 when the frame cannot be prepared.
    virtual S get_frame_log_prob(int frame, int id);
    // Reads one frame by number and leaves the position on that frame.
    virtual StatusCode get_frame(int frame, S* out, DataStatus* status);
    // No scaling supported by default.
    virtual bool set_scale_factor(double /*factor*/) { return false; }
    virtual double get_scale_factor() const { return 1.0; }
    virtual ErrorInfo& get_error_info() { return errorInfoM; }

protected:
    void record_error(std::string const& text, int code, char const* file, int line)
    {
        SetErrorSubG(errorInfoM, text, code, file, line);
    }

    ErrorInfo errorInfoM;
};

// A running observation model.
template <class S>
class ObsModelCtrl : public ObsModelItf<S>, public CtrlBase {
public:
    // The logger is named by "logger" in params, "ObsModel" when absent.
    explicit ObsModelCtrl(ParamSet const& params = ParamSet())
        : loggerM(LoggerNameG(params, "ObsModel"))
    {}
    virtual ~ObsModelCtrl() {}

    int get_buffered_frame_count() override { return ObsModelItf<S>::get_buffered_frame_count(); }
    // Both faces answer with the one error record of the interface part.
    ErrorInfo& get_error_info() override { return this->errorInfoM; }

    bool open_segment(ParamSet const& params) override = 0;
    void close_segment() override {}
    // Refused by default (code 2, false).
    virtual bool set_input_front_end(FrontEndItfBase* input);
    // The id named by token, a C integer literal (decimal, "0x" hexadecimal,
    // leading "0" octal) below the id count; -1 with code 1 otherwise.
    virtual int map_string_to_id(std::string const& token);
    virtual bool is_id_map_dynamic() const { return false; }
    // Dimension of the feature frames the model reads; -1 when not given.
    virtual int get_fe_dim() const { return -1; }
    ParamSet* get_properties() override { return &propertiesM; }
    ParamSet const* get_properties() const override
    {
        return const_cast<ObsModelCtrl*>(this)->get_properties();
    }
    virtual int get_seek_range() const { return 0; }
    virtual bool is_thread_safe() const { return false; }
    // Makes the model do its per-frame work ahead of its consumers and puts
    // the position back where it was.
    StatusCode compute(bool single, bool blocking) override;

protected:
    ParamSet propertiesM;
    Logger loggerM;
};

// A configured observation-model type.  Module types are registered by name
// in the ObsModel<S> registry (ObjectFactory<C, ObsModel<S>>) and made by
// NewObsModelG; they must outlive the running models they make.
template <class S>
class ObsModel {
public:
    virtual ~ObsModel() {}
    // A new running model configured by params and scoring the frames of
    // input (a FrontEndItf of the element type the model reads; may be
    // null for a model that needs none); the caller owns it.
    virtual ObsModelCtrl<S>* new_obs_model_ctrl(ParamSet const& params,
                                                FrontEndItfBase* input) const = 0;
};

// Pulls the scores of one frame from an observation model into scores, one
// for each of its count ids, the frame's status into *status when status is
// not null, as PullFrameG pulls a frame from a front end.  Answers statusOkE
// or statusEofE as the model does, and statusWaitE when it has nothing yet
// and blocking is off.  Anything else is statusErrE with the reason in
// error: the model's id count is no longer count (reading would write past
// scores; errorStepFailedE), the model failed (its record, with
// pull.on_error added), it answered a wait although blocking was asked for,
// or a status code of no meaning (pull.unsupported).
template <class S>
inline StatusCode PullScoresG(ObsModelItf<S>& model, S* scores, int count, bool blocking,
                              DataStatus* status, ErrorInfo& error, FramePull const& pull)
{
    int const now = model.get_id_count();
    if (now != count) return FramePullDimChangedG(error, pull, count, now);
    int const rc = model.read_frame(scores, blocking, status);
    if (rc == statusOkE || rc == statusEofE) return static_cast<StatusCode>(rc);
    if (rc == statusWaitE && !blocking) return statusWaitE;
    return FramePullFailedG(error, model.get_error_info(), rc, pull);
}

template <class S>
int ObsModelItf<S>::get_buffered_frame_count()
{
    record_error("'get_buferred_frame_count()' not supported for this obs model.",
                 errorNotSupportedE, KADO_HERE);
    return statusErrE;
}

template <class S>
bool ObsModelItf<S>::get_best_id(int& /*id*/, S& /*score*/)
{
    record_error("'get_best_id()' not supported for this obs model.", errorNotSupportedE,
                 KADO_HERE);
    return false;
}

template <class S>
StatusCode ObsModelItf<S>::read_frame(S* out, bool blocking, DataStatus* status)
{
    DataStatus local;
    local = dataInvalidE;
    if (!status) status = &local;
    // Errors recorded before this read (an earlier refusal, a bad token)
    // stay in the record; only an error recorded by this read fails it.
    int const codeBefore = errorInfoM.get_code();
    size_t const sizeBefore = errorInfoM.get_message().size();
    auto failed_here = [&] {
        return errorInfoM.get_code() != codeBefore || errorInfoM.get_message().size() != sizeBefore;
    };
    StatusCode const rc = prep_frame(blocking, status);
    if (rc != statusOkE) return rc;
    if (failed_here()) {
        // A model that prepares a frame must not record an error doing so.
        KADO_ADD_INFO(errorInfoM, "ObsModelItf: 'prep_frame()' succeeded with an error.");
        return statusErrE;
    }
    if (out && *status == dataOkE) {
        int const count = get_id_count();
        if (count < 0) {
            KADO_THROW(
                std::invalid_argument("ObsModelItf: number of leaves unknown for 'read_frame()'."));
        }
        for (int i = 0; i < count; ++i)
            out[i] = get_log_prob(i);
        if (failed_here()) return statusErrE;
    }
    return advance_frame() ? statusOkE : statusErrE;
}

template <class S>
StatusCode ObsModelItf<S>::read_frame_internal(S*& /*out*/, bool /*blocking*/,
                                               DataStatus* /*status*/)
{
    record_error("'read_frame_internal()' not supported for this obs model.", errorNotSupportedE,
                 KADO_HERE);
    return statusErrE;
}

template <class S>
bool ObsModelItf<S>::set_frame_index(int /*frame*/)
{
    record_error("'set_frame_index()' not supported for this obs model.", errorSeekNotSupportedE,
                 KADO_HERE);
    return false;
}

template <class S>
StatusCode ObsModelItf<S>::set_prep_frame(int frame, DataStatus* status)
{
    if (get_frame_index() != frame && !set_frame_index(frame)) return statusErrE;
    return prep_frame(true, status);
}

template <class S>
S ObsModelItf<S>::get_frame_log_prob(int frame, int id)
{
    if (set_prep_frame(frame, nullptr) == statusOkE) return get_log_prob(id);
    return static_cast<S>(-1.0e10f);
}

template <class S>
StatusCode ObsModelItf<S>::get_frame(int frame, S* out, DataStatus* status)
{
    if (!out) {
        record_error("'get_frame()' requires nonzero feature ptr argument.", errorBadArgumentE,
                     KADO_HERE);
        return statusErrE;
    }
    if (get_frame_index() != frame && !set_frame_index(frame)) return statusErrE;
    StatusCode const rc = read_frame(out, true, status);
    if (rc == statusErrE || rc == statusEofE) return rc;
    if (rc != statusOkE) {
        record_error("'get_frame()': blocking read returned wait.", errorGenericE, KADO_HERE);
        return statusErrE;
    }
    return set_frame_index(frame) ? statusOkE : statusErrE;
}

template <class S>
StatusCode ObsModelItf<S>::get_frame_internal(int frame, S*& out, DataStatus* status)
{
    if (get_frame_index() != frame && !set_frame_index(frame)) return statusErrE;
    StatusCode const rc = read_frame_internal(out, true, status);
    if (rc == statusErrE || rc == statusEofE) return rc;
    if (rc != statusOkE) {
        record_error("'get_frame_internal()': blocking read returned wait.", errorGenericE,
                     KADO_HERE);
        return statusErrE;
    }
    return set_frame_index(frame) ? statusOkE : statusErrE;
}

template <class S>
bool ObsModelCtrl<S>::set_input_front_end(FrontEndItfBase* /*input*/)
{
    this->record_error("'set_input_front_end()' not supported for this obs model.",
                       errorNotSupportedE, KADO_HERE);
    return false;
}

template <class S>
int ObsModelCtrl<S>::map_string_to_id(std::string const& token)
{
    int const count = this->get_id_count();
    char const* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    long const value = std::strtol(begin, &end, 0);
    bool const whole = end != begin && *end == '\0' && end == begin + token.size();
    if (whole && errno == 0 && value >= 0 && (count < 0 || value < count) && value <= 0x7fffffffL) {
        return static_cast<int>(value);
    }
    this->record_error("Invalid obs model token: " + token, errorBadArgumentE, KADO_HERE);
    return -1;
}

template <class S>
StatusCode ObsModelCtrl<S>::compute(bool single, bool blocking)
{
    int const start = this->get_frame_index();
    StatusCode rc = this->read_frame(nullptr, blocking, nullptr);
    while (rc == statusOkE && !single)
        rc = this->read_frame(nullptr, blocking, nullptr);
    if (!this->set_frame_index(start)) return statusErrE;
    return rc;
}

}  // namespace Kado

#endif
