// The front-end module "om_wrap".
#include "fe_om_adapt_kado.h"

#include <algorithm>
#include <cstdint>

#include "error_kado.h"
#include "object_factory_kado.h"

namespace Kado {

// Builds the model once from the "om" parameters; the controls made by new_front_end_ctrl() all
// draw on it.
template <class T>
FEObsModelWrap<T>::FEObsModelWrap(ParamSet const& params)
    : pomM(NewObsModelG<T>(ParamSet(params, "om", true)))
{}

// The new control keeps a plain pointer to this object, so this object must outlive it.
template <class T>
FrontEndCtrl<T>* FEObsModelWrap<T>::new_front_end_ctrl(ParamSet const& params,
                                                       FrontEndItf<T>* input) const
{
    return new FECtrlObsModelWrap<T>(params, this, input);
}

// The model's control reads from the same input as this one, and ptypeM and inputM are stored
// without ownership.
template <class T>
FECtrlObsModelWrap<T>::FECtrlObsModelWrap(ParamSet const& params, FEObsModelWrap<T> const* type,
                                          FrontEndItf<T>* input)
    : FECtrlBuffer<T>(params, input), ptypeM(type), inputM(input)
{
    KADO_ASSERT(ptypeM);
    pcontrolM.reset(
        ptypeM->get_obs_model().new_obs_model_ctrl(ParamSet(params, "om", true), input));
}

// Runs the model over a whole segment and stores its output in the buffer, one row per frame and
// one column per ID.
template <class T>
bool FECtrlObsModelWrap<T>::process_segment(ParamSet const& params)
{
    ErrorInfo& error = this->errorInfoM;
    FEBuffer<T>& buffer = this->get_buffer();
    ObsModelCtrl<T>& control = *pcontrolM;
    auto fail_with_model = [&] {
        error = control.ObsModelItf<T>::get_error_info();
        buffer.clear();
        return false;
    };
    // The control is opened before its dimension, ID count and frame count are asked for.
    if (!control.open_segment(params)) return fail_with_model();
    int const feDim = control.get_fe_dim();
    // A negative dimension from the model skips this check; otherwise an input must exist and
    // match it.
    if (feDim >= 0 && (!inputM || feDim != inputM->get_dim())) {
        KADO_SET_ERROR(error, "FE has mismatched dim for obs model", errorMismatchE);
        return false;
    }
    int const ids = control.get_id_count();
    if (ids < 0) {
        KADO_SET_ERROR(error, "Obs model has unknown ID count", errorBadArgumentE);
        return false;
    }

    // Later sources win, each lookup taking the earlier result as its default: input, then model,
    // then segment parameters. With 100 from the input and 50 in params the rate is 50.
    double rate = 0.0;
    FrontEndCtrl<T>* inputCtrl = dynamic_cast<FrontEndCtrl<T>*>(inputM);
    if (ParamSet const* p = inputCtrl ? inputCtrl->get_properties() : nullptr)
        rate = p->find_float("frames_per_sec", 0.0);
    if (ParamSet const* p = control.get_properties()) rate = p->find_float("frames_per_sec", rate);
    rate = params.find_float("frames_per_sec", rate);
    if (rate > 0.0) this->get_properties()->insert("frames_per_sec", rate);

    int const announced = control.get_frame_count();
    auto read_into = [&](int frame) {
        // With zero IDs there is no row to fill, but frames are still read so that they are
        // counted.
        T* row = ids > 0 ? buffer.get_frame(frame) : nullptr;
        return control.read_frame(row, true, nullptr);
    };
    if (announced >= 0) {
        // The count is the input's word, which a damaged file can overstate:
        // the matrix grows geometrically with the frames read, up to it.
        buffer.set_size(0, ids);
        for (int i = 0; i < announced; ++i) {
            // For 50 announced frames the sizes are 16, 32 and 50, so a full read ends at the
            // exact count with nothing to cut back. The doubling is done in 64 bits because twice
            // a large frame number can exceed an int.
            if (i == buffer.get_frame_count())
                buffer.set_size(
                    int(std::min<int64_t>(announced, std::max<int64_t>(16, 2 * int64_t(i)))), ids);
            StatusCode const rc = read_into(i);
            if (rc == statusErrE) return fail_with_model();
            if (rc == statusEofE) {
                KADO_SET_ERROR(error, "Unexpected EOF in FE", errorInputViolationE);
                buffer.clear();
                return false;
            }
        }
    } else {
        // The count is not known in advance: the matrix grows geometrically
        // and is cut back to the frames read.
        int frames = 0;
        buffer.set_size(0, ids);
        for (;;) {
            if (frames == buffer.get_frame_count()) buffer.set_size(std::max(16, 2 * frames), ids);
            StatusCode const rc = read_into(frames);
            if (rc == statusErrE) return fail_with_model();
            // Here the end of input is the normal way out, whereas with an announced count it is
            // an error.
            if (rc == statusEofE) break;
            ++frames;
        }
        buffer.set_size(frames, ids);
    }
    control.close_segment();
    return true;
}

// The template bodies are in this source file, so the type used elsewhere is instantiated here.
template class FEObsModelWrap<float>;
template class FECtrlObsModelWrap<float>;

namespace {

ObjectFactory<FEObsModelWrap<float>, FrontEnd<float>, 0> const fetObsModelWrapS("om_wrap");

}  // namespace

}  // namespace Kado
