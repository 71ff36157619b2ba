// Math_Lookup: the log-add table.
#include "math_lookup.h"

namespace Kado {

Math_Lookup::Math_Lookup() : dLimitM(0.0), dThresholdM(0.0), adTableM(), fBuiltM(0) {}

void Math_Lookup::init()
{
    double const step = 1.0 / cStepsPerUnitM;
    dLimitM = (8.0 - step) * (8.0 - step);
    dThresholdM = -step;
    if (fBuiltM) return;
    // Entry k holds log(1 + exp(-k / cStepsPerUnitM)), the gain over the larger of two logs that
    // far apart; entry 0 is log 2.
    for (int k = 0; k < cTableM; ++k)
        adTableM[k] = std::log(std::exp(-double(k) / cStepsPerUnitM) + 1.0);
    fBuiltM = 1;
}

}  // namespace Kado
