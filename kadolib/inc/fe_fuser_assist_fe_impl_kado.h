// FuserAssistFe<T>: a module's side stream (the secondary) made readable on
// its own.  The secondary fills as a by-product of the module producing its
// primary frames; when it has no frame yet, the fuser makes the module (the
// primary, a frame source) produce the next frame through its primary
// interface, then puts the primary back where its own consumer left it.
//
// The fuser owns neither stream, and opens, closes or computes neither: they
// belong to their own tasks.
#ifndef KADO_FE_FUSER_ASSIST_FE_IMPL_KADO_H
#define KADO_FE_FUSER_ASSIST_FE_IMPL_KADO_H

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"

namespace Kado {

template <class T>
class FuserAssistFe : public FrontEndCtrl<T> {
public:
    // params is not used.
    FuserAssistFe(ParamSet const& params, FrontEndItf<T>* primary, FrontEndItf<T>* secondary);
    ~FuserAssistFe() override {}

    // The secondary's dimension, taken at open_segment.
    int get_dim() const override { return dimensionM; }
    // The secondary's cursor.
    int get_frame_index() const override { return secondaryM->get_frame_index(); }
    // Reads the secondary; when it has no frame yet, makes the primary
    // produce the frame at the secondary's index.  Without blocking the
    // answer is then 0 and the next read finds the frame; with blocking the
    // secondary is read again at once.
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool set_frame_index(int frame) override { return secondaryM->set_frame_index(frame); }
    // Takes the secondary's dimension; true.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

    FrontEndItf<T>* get_primary() const { return primaryM; }
    FrontEndItf<T>* get_secondary() const { return secondaryM; }

private:
    // Copies source's error record into this one with the context text.
    void copy_error(FrontEndItf<T>* source, char const* text, int frame, char const* file,
                    int line);
    // Puts the primary back on frame; false after an error.
    bool restore_primary(int frame);

    FrontEndItf<T>* primaryM;    // not owned
    FrontEndItf<T>* secondaryM;  // not owned
    int dimensionM;
};

template <class T>
FuserAssistFe<T>::FuserAssistFe(ParamSet const& /*params*/, FrontEndItf<T>* primary,
                                FrontEndItf<T>* secondary)
    : primaryM(primary), secondaryM(secondary), dimensionM(0)
{}

template <class T>
bool FuserAssistFe<T>::open_segment(ParamSet const& /*params*/)
{
    dimensionM = secondaryM->get_dim();
    return true;
}

template <class T>
void FuserAssistFe<T>::copy_error(FrontEndItf<T>* source, char const* text, int frame,
                                  char const* file, int line)
{
    CopyErrorSubG(this->errorInfoM, source->get_error_info(), (SPrintf(text) << frame).str(), file,
                  line);
}

template <class T>
bool FuserAssistFe<T>::restore_primary(int frame)
{
    if (primaryM->set_frame_index(frame)) return true;
    copy_error(primaryM, "Error setting primary stream to frame %d", frame, KADO_HERE);
    return false;
}

template <class T>
StatusCode FuserAssistFe<T>::read_frame(T* out, bool blocking, DataStatus* status)
{
    int const p0 = primaryM->get_frame_index();
    int const s0 = secondaryM->get_frame_index();

    int r = secondaryM->read_frame(out, blocking, status);
    if (r == statusErrE) {
        copy_error(secondaryM, "Error reading secondary stream frame %d", s0, KADO_HERE);
        return statusErrE;
    }
    if (r == statusOkE || r == statusEofE) return static_cast<StatusCode>(r);
    if (r != statusWaitE) {
        this->record_error(
            (SPrintf("FuserAssistFe: secondary stream returned an invalid status %d") << r).str(),
            errorGenericE, KADO_HERE);
        return statusErrE;
    }

    // The secondary has no frame yet: the primary produces frame s0.
    if (p0 != s0 && !primaryM->set_frame_index(s0)) {
        copy_error(primaryM, "Error setting primary stream to frame %d", s0, KADO_HERE);
        return statusErrE;
    }
    if (primaryM->read_frame(nullptr, blocking, status) == statusErrE) {
        copy_error(primaryM, "Error reading primary stream frame %d", s0, KADO_HERE);
        return statusErrE;
    }
    if (!blocking) return restore_primary(p0) ? statusWaitE : statusErrE;

    r = secondaryM->read_frame(out, true, status);
    if (r == statusErrE) {
        copy_error(secondaryM, "Error reading secondary stream frame %d", s0, KADO_HERE);
    } else if (r == statusWaitE) {
        this->record_error("FuserAssistFe: blocking read to read_frame returned wait.",
                           errorGenericE, KADO_HERE);
        r = statusErrE;
    }
    if (!restore_primary(p0)) return statusErrE;
    return static_cast<StatusCode>(r);
}

}  // namespace Kado

#endif
