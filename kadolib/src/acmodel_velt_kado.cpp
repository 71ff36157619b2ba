// AcModelVelt: the transition model and the id-to-root map.
#include "acmodel_velt_kado.h"

#include "printf_kado.h"

namespace Kado {

// When the transition model fails, its message is wrapped into ownErrorM and pHandleM stays null,
// so the root map is read only beside a working model.
AcModelVelt::AcModelVelt(ParamSet const& params) : transModelM(params), pHandleM(nullptr)
{
    if (transModelM.get_error_info().is_error()) {
        KADO_SET_ERROR(ownErrorM,
                       SPrintf("Failed to initialize trans model: %s")
                           << transModelM.get_error_info().get_message(),
                       errorGenericE);
        return;
    }
    pHandleM = TransModelVelt::CreateCpmappG(params);
    TransModelVelt::ReadRootsG(idRootsM, *pHandleM, transModelM.get_distr_count(), ownErrorM,
                               "AcModelVelt()");
}

AcModelVelt::~AcModelVelt() { ObjectBuilderReleaseG(pHandleM); }

// A refused set leaves the cause in ownErrorM under this method's name; the roots read by the
// constructor are not read again.
bool AcModelVelt::set_params(ParamSet const& params)
{
    if (!transModelM.set_params(params)) {
        KADO_COPY_ERROR(ownErrorM, transModelM.get_error_info(), "AcModelVelt::set_params()");
        return false;
    }
    return true;
}

}  // namespace Kado
