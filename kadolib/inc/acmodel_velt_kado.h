// AcModelVelt: the acoustic model of the older model-file family, one per
// language: the number of ids, the root of every id and the transition
// model.
#ifndef KADO_ACMODEL_VELT_KADO_H
#define KADO_ACMODEL_VELT_KADO_H

#include <cstdint>

#include "error_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "tm_velt_kado.h"
#include "trans_model_itf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class AcModelVelt : public AcModelItf<float> {
public:
    // params: the language's parameter set.  A failure leaves the reason in
    // the error record; a missing "cpmapp" throws std::invalid_argument.
    explicit AcModelVelt(ParamSet const& params);
    ~AcModelVelt() override;
    AcModelVelt(AcModelVelt const&) = delete;
    AcModelVelt& operator=(AcModelVelt const&) = delete;

    TransModelItf<float>* get_trans_model() override { return &transModelM; }
    int get_id_count() const override { return static_cast<int>(idRootsM.size()); }
    int get_id_root(int id) const override { return idRootsM[id]; }
    bool set_params(ParamSet const& params) override;
    ErrorInfo& get_error_info() override { return ownErrorM; }

private:
    ErrorInfo ownErrorM;
    TransModelVelt transModelM;
    // A view of the "cpmapp" bytes, 0-based.
    KadoLx::vector<int32_t> idRootsM;
    ObjectBuilderHandle* pHandleM;
};

}  // namespace Kado

#endif
