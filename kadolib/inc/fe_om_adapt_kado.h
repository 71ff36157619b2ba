// The front-end module "om_wrap": it turns the frames of its input into
// frames of observation-model scores, one value per leaf id of the model.
// A batch module: when a segment opens it runs the whole segment through
// the model and serves the scores afterwards.
//
// The module type holds the observation-model type made by NewObsModelG
// from the parameters under "om" ("om.type" chooses it); each running module
// holds a running model made from its own parameters under "om" and reading
// its input.  The frame rate ("frames_per_sec") is the input's, else the
// model's, else the segment's.
#ifndef KADO_FE_OM_ADAPT_KADO_H
#define KADO_FE_OM_ADAPT_KADO_H

#include <memory>

#include "fe_ctrl_buffer_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"

namespace Kado {

template <class T>
class FEObsModelWrap : public FrontEnd<T> {
public:
    // An unregistered "om.type" throws std::invalid_argument.
    explicit FEObsModelWrap(ParamSet const& params);
    ~FEObsModelWrap() override {}

    FrontEndCtrl<T>* new_front_end_ctrl(ParamSet const& params,
                                        FrontEndItf<T>* input) const override;

    ObsModel<T> const& get_obs_model() const { return *pomM; }

private:
    std::unique_ptr<ObsModel<T>> pomM;
};

template <class T>
class FECtrlObsModelWrap : public FECtrlBuffer<T> {
public:
    FECtrlObsModelWrap(ParamSet const& params, FEObsModelWrap<T> const* type,
                       FrontEndItf<T>* input);
    ~FECtrlObsModelWrap() override {}

    ObsModelCtrl<T>& get_control() { return *pcontrolM; }

protected:
    // Codes: the model's on a failed open or read; 5 the model expects
    // another input dimension; 1 the model cannot tell its leaf count; 8 the
    // model ends before the frame count it announced.
    bool process_segment(ParamSet const& params) override;

private:
    FEObsModelWrap<T> const* ptypeM;
    FrontEndItf<T>* inputM;
    std::unique_ptr<ObsModelCtrl<T>> pcontrolM;
};

extern template class FEObsModelWrap<float>;
extern template class FECtrlObsModelWrap<float>;

}  // namespace Kado

#endif
