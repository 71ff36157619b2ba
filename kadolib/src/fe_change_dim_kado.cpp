// The front-end module type "change_dim" and the float instances of the
// stream-reshaping modules.
#include "fe_change_dim_kado.h"

#include "fe_fuser_kado.h"
#include "fe_merger_kado.h"
#include "object_factory_kado.h"

namespace Kado {

template class FeChangeDim<float>;
template class FeFuser<float>;
template class FeMerger<float>;

namespace {

// Module pipelines name the module "change_dim"; the module type keeps its
// construction parameters and merges the runtime parameters over them.
ObjectFactory<FrontEndTrivial<FeChangeDim<float>>, FrontEnd<float>, 0> feChangeDimS("change_dim");

}  // namespace

}  // namespace Kado
