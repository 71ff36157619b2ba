// TransModelVelt: the transition model of the older model-file family.
//
// "transition_model" (vector of float vectors) holds the plain
// probabilities of every distribution, 2 or 3 values each; "cpmapp"
// (int vector) the 1-based distribution of every id.  Both are read
// without sharing, because the loaded tables and the 0-based roots are
// made in place.
#ifndef KADO_TM_VELT_KADO_H
#define KADO_TM_VELT_KADO_H

#include <cstdint>
#include <string>

#include "error_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "trans_model_itf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class TransModelVelt : public TransModelItf<float> {
public:
    // Loads both objects through the builders of params and the weight
    // "ac_weight" (default 1.0).  A failure leaves the reason in the error
    // record; a missing "cpmapp" throws std::invalid_argument.
    explicit TransModelVelt(ParameterSet const& params);
    ~TransModelVelt() override;
    TransModelVelt(TransModelVelt const&) = delete;
    TransModelVelt& operator=(TransModelVelt const&) = delete;

    int get_distr_count() const override { return static_cast<int>(distrLogProbsM.size()); }
    // -1 (not known) for a distribution the model does not have: the arcs
    // asked for come from files of their own.
    int get_elem_count(int distr) const override
    {
        if (distr < 0 || size_t(distr) >= distrLogProbsM.size()) return -1;
        return static_cast<int>(distrLogProbsM[size_t(distr)].size());
    }
    float get_log_prob(int distr, int elem) override { return distrLogProbsM[distr][elem]; }
    // The per-id row of element 0 or 1.
    float* get_elem_log_probs(int elem) override;
    // Rescales to a new weight; false (nothing changed) for a weight that is
    // not a finite value above 0.
    bool set_scale_factor(double factor) override;
    double get_scale_factor() const override { return dScaleM; }

    // Takes a new "ac_weight" (the current one when absent).
    bool set_params(ParameterSet const& params);

    // Reads a "cpmapp" object into roots, a view of the handle's bytes made
    // 0-based in place.  Code 5 in err (with context) when the object's size
    // does not match or a value lies outside 1 .. distributions.
    static bool ReadRootsG(KadoLx::vector<int32_t>& roots, ObjectBuilderHandle const& handle,
                           int distributions, ErrorInfo& err, char const* context);
    // The handle of "cpmapp" from the builders of params, without sharing.
    // A failed handle is released and std::invalid_argument thrown.
    static ObjectBuilderHandle* CreateCpmappG(ParamSet const& params);

private:
    bool load(ParamSet const& params);
    bool rescale(double factor);

    // [distribution][element], two elements each.
    KadoLx::vector<KadoLx::vector<float>> distrLogProbsM;
    // [element][id]: row e, entry k = distrLogProbsM[root(k)][e].
    KadoLx::vector<KadoLx::vector<float>> idLogProbsM;
    double dScaleM;
    ObjectBuilderHandle* pHandleM;
};

}  // namespace Kado

#endif
