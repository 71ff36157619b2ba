// The built-in modules' shared parameter checks and their registrations.
#include "fe_core_kado.h"

#include "object_factory_kado.h"

namespace Kado {

// Reads and checks the half-open coefficient range [min, max) of the sub-range modules, and
// registers the built-in modules by name.
void ReadSubRangeParamsG(ParamSet const& params, char const* prefix, int& first, int& end)
{
    first = params.find_int("min", 0);
    end = params.find_int("max", -1);
    // An end of -1 stands for the input dimension, which is not known yet, so CheckSubRangeG()
    // completes the check later.
    if (first < 0 || (end != -1 && end <= first)) {
        KADO_THROW(std::invalid_argument(std::string(prefix) +
                                         ": invalid/missing values for 'min'/'max' params."));
    }
}

int CheckSubRangeG(int first, int end, int dim, char const* prefix)
{
    int const effective = end == -1 ? dim : end;
    // For dimension 13, the range 2 to -1 becomes 2 to 13, while an end of 14 or a start of 13
    // throws.
    if (!(first < effective && effective <= dim)) {
        KADO_THROW(
            std::invalid_argument(std::string(prefix) + ": invalid value for 'min'/'max' param."));
    }
    return effective;
}

namespace {

ObjectFactory<FrontEndTrivial<FECtrlSubRangeOnline<float>>, FrontEnd<float>, 0>
    fetSubRangeOnlineFloatS("subrange_online");
ObjectFactory<FrontEndTrivial<FECtrlSubRangeBatch<float>>, FrontEnd<float>, 0>
    fetSubRangeBatchFloatS("subrange");
ObjectFactory<FrontEndTrivial<FECtrlFusion<float>>, FrontEnd<float>, 0> fetFusionFloatS("fusion");
ObjectFactory<FrontEndTrivial<FECtrlZero<float>>, FrontEnd<float>, 0> fetZeroFloatS("zero");
// The name matches the float module; the product type FrontEnd<int> tells them apart.
ObjectFactory<FrontEndTrivial<FECtrlZero<int>>, FrontEnd<int>, 0> fetZeroIntS("zero");
ObjectFactory<FrontEndTrivial<FECtrlIdentity<float>>, FrontEnd<float>, 0> fetIdentityFloatS(
    "identity");
ObjectFactory<FrontEndTrivial<FECtrlIdentity<int>>, FrontEnd<int>, 0> fetIdentityIntS("identity");

}  // namespace

}  // namespace Kado
