// FuserAssist<T, S>: a side stream (the secondary) kept in step with an
// observation model (the primary).  The model fills the secondary while it
// prepares and advances its frames; when the secondary has no frame yet, the
// fuser makes the model produce it and puts the model back where it was.
//
// The fuser owns neither object, and opens, closes or computes neither.
#ifndef KADO_FE_FUSER_ASSIST_IMPL_KADO_H
#define KADO_FE_FUSER_ASSIST_IMPL_KADO_H

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"

namespace Kado {

template <class T, class S = float>
class FuserAssist : public FrontEndCtrl<T> {
public:
    // params is not used.
    FuserAssist(ParamSet const& params, ObsModelItf<S>* primary, FrontEndItf<T>* secondary);
    ~FuserAssist() override {}

    // The secondary's dimension, taken at open_segment.
    int get_dim() const override { return dimensionM; }
    int get_frame_index() const override { return secondaryM->get_frame_index(); }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool has_internal_buffer() const override { return secondaryM->has_internal_buffer(); }
    // Zero-copy read of up to n frames; the model produces what the
    // secondary lacks, and the secondary is then read again from its index.
    int read_n_frames_internal(T*& data, int n, bool blocking, DataStatus** status) override;
    bool set_frame_index(int frame) override { return secondaryM->set_frame_index(frame); }
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

    ObsModelItf<S>* get_primary() const { return primaryM; }
    FrontEndItf<T>* get_secondary() const { return secondaryM; }
    // The status word written by the last secondary read that wrote one.
    DataStatus get_last_status() const { return lastStatusM; }

private:
    template <class Source>
    void copy_error(Source* source, char const* text, int frame, char const* file, int line)
    {
        CopyErrorSubG(this->errorInfoM, source->get_error_info(), (SPrintf(text) << frame).str(),
                      file, line);
    }
    // The failure path of read_frame: the debug trace, then -2.
    StatusCode fail(int m0, int s0);

    ObsModelItf<S>* primaryM;    // not owned
    FrontEndItf<T>* secondaryM;  // not owned
    int dimensionM;
    DataStatus lastStatusM;
};

template <class T, class S>
FuserAssist<T, S>::FuserAssist(ParamSet const& /*params*/, ObsModelItf<S>* primary,
                               FrontEndItf<T>* secondary)
    : primaryM(primary), secondaryM(secondary), dimensionM(0), lastStatusM(dataInvalidE)
{}

template <class T, class S>
bool FuserAssist<T, S>::open_segment(ParamSet const& /*params*/)
{
    dimensionM = secondaryM->get_dim();
    return true;
}

template <class T, class S>
StatusCode FuserAssist<T, S>::fail(int m0, int s0)
{
    KADO_TRACEF(this->loggerM, DEBUG,
                "fuser_assist::read_frame() rc=(%d) get_frame_index()=(%d) "
                "primary_frame=(%d) secondary_frame=(%d)",
                static_cast<int>(statusErrE), get_frame_index(), m0, s0);
    return statusErrE;
}

template <class T, class S>
StatusCode FuserAssist<T, S>::read_frame(T* out, bool blocking, DataStatus* status)
{
    int const m0 = primaryM->get_frame_index();
    int const s0 = secondaryM->get_frame_index();

    int r = secondaryM->read_frame(out, blocking, status);
    if (r == statusErrE) {
        copy_error(secondaryM, "Error reading secondary stream frame %d", s0, KADO_HERE);
        return fail(m0, s0);
    }
    if (status) lastStatusM = *status;

    if (r == statusWaitE) {
        if (m0 != s0 && !primaryM->set_frame_index(s0)) {
            copy_error(primaryM, "Error setting primary stream to frame %d", s0, KADO_HERE);
            return fail(m0, s0);
        }
        if (primaryM->read_frame(nullptr, blocking, status) == statusErrE) {
            copy_error(primaryM, "Error reading primary stream frame %d", s0, KADO_HERE);
            return fail(m0, s0);
        }
        r = secondaryM->read_frame(out, blocking, status);
        if (r == statusErrE) {
            copy_error(secondaryM, "Error reading secondary stream frame %d", s0, KADO_HERE);
            return fail(m0, s0);
        }
        if (status) lastStatusM = *status;
        // A model that did not move beyond m0 is left where it is: its
        // consumers position it themselves.
        if (primaryM->get_frame_index() > m0 && !primaryM->set_frame_index(m0)) {
            copy_error(primaryM, "Error setting primary stream to frame %d", m0, KADO_HERE);
            return fail(m0, s0);
        }
    }

    KADO_TRACEF(this->loggerM, DEBUG,
                "fuser_assit::read_frame() rc=(%d) data_status=(%d) "
                "get_frame_index()=(%d)",
                r, static_cast<int>(lastStatusM.get_word()), get_frame_index());
    return static_cast<StatusCode>(r);
}

template <class T, class S>
int FuserAssist<T, S>::read_n_frames_internal(T*& data, int n, bool blocking, DataStatus** status)
{
    int const m0 = primaryM->get_frame_index();
    int const s0 = secondaryM->get_frame_index();

    int k = secondaryM->read_n_frames_internal(data, n, blocking, status);
    if (k < 0) {
        copy_error(secondaryM, "Error reading secondary stream frame %d", s0, KADO_HERE);
        return k;
    }
    if (k >= n) return k;

    // The model makes the frames from s0 + k on.
    int const first = s0 + k;
    if (m0 != first && !primaryM->set_frame_index(first)) {
        copy_error(primaryM, "Error setting primary stream to frame %d", first, KADO_HERE);
        return statusErrE;
    }
    for (int count = k; count < n; ++count) {
        int const r = primaryM->read_frame(nullptr, blocking, nullptr);
        if (r == statusErrE) {
            copy_error(primaryM, "Error reading primary stream frame %d", first, KADO_HERE);
            return statusErrE;
        }
        if (r != statusOkE) break;
    }
    if (primaryM->get_frame_index() > m0 && !primaryM->set_frame_index(m0)) {
        copy_error(primaryM, "Error setting primary stream to frame %d", m0, KADO_HERE);
        return statusErrE;
    }
    if (!secondaryM->set_frame_index(s0)) {
        copy_error(secondaryM, "Error setting secondary stream to frame %d", s0, KADO_HERE);
        return statusErrE;
    }
    int const count = secondaryM->read_n_frames_internal(data, n, blocking, status);
    if (count < 0) {
        copy_error(secondaryM, "Error reading secondary stream frame %d", s0, KADO_HERE);
    }
    return count;
}

}  // namespace Kado

#endif
