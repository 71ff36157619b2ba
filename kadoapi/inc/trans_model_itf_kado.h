// The acoustic model and its transition model as the searches see them.
//
// A transition distribution ("root") has two log-probabilities: element 0
// for staying on the same id (self-loop), element 1 for moving on.  Every
// id (acoustic leaf) belongs to one root.  The stored values are base-10
// logarithms multiplied by the model's scale factor (the acoustic weight):
// get_log_prob(d, e) / get_scale_factor() is the plain log-probability.
#ifndef KADO_TRANS_MODEL_ITF_KADO_H
#define KADO_TRANS_MODEL_ITF_KADO_H

#include "error_kado.h"
#include "param_set_kado.h"

namespace Kado {

// The root of every transition model; deleted through it.
class TransModelItfBase {
public:
    virtual ~TransModelItfBase() {}
};

template <class S>
class TransModelItf : public TransModelItfBase {
public:
    TransModelItf() {}

    // Number of distributions; -1 when unknown.
    virtual int get_distr_count() const { return -1; }
    // Number of elements of a distribution; -1 when unknown.
    virtual int get_elem_count(int /*distr*/) const { return -1; }
    // Log-probability of element elem of distribution distr.
    virtual S get_log_prob(int distr, int elem) = 0;
    // One value per id: element elem of the id's distribution.  Valid while
    // the model lives.  Not available here: error record set, null.
    virtual S* get_elem_log_probs(int /*elem*/)
    {
        KADO_SET_ERROR(errorInfoM, "TransModelItf::get_elem_log_probs()", errorGenericE);
        return nullptr;
    }
    // Rescales every stored value to a new acoustic weight; not supported here.
    virtual bool set_scale_factor(double /*factor*/) { return false; }
    virtual double get_scale_factor() const { return 1.0; }
    virtual ErrorInfo& get_error_info() { return errorInfoM; }

protected:
    ErrorInfo errorInfoM;
};

template <class S>
class AcModelItf {
public:
    AcModelItf() {}

    virtual TransModelItf<S>* get_trans_model() = 0;
    // Number of ids; -1 when unknown.
    virtual int get_id_count() const { return -1; }
    // The 0-based root of an id in 0 .. get_id_count() - 1; -1 when unknown.
    virtual int get_id_root(int /*id*/) const { return -1; }
    // Takes the parameters of a new segment ("ac_weight").
    virtual bool set_params(ParamSet const& /*params*/) { return true; }
    virtual ~AcModelItf() {}
    virtual ErrorInfo& get_error_info() { return errorInfoM; }

protected:
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
