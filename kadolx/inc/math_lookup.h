// Math_Lookup: the log-add of two natural-log values through a table.
#ifndef KADO_MATH_LOOKUP_H
#define KADO_MATH_LOOKUP_H

#include <cmath>
#include <cstdint>

namespace Kado {

class Math_Lookup {
public:
    static constexpr int cTableM = 2048;
    static constexpr int cStepsPerUnitM = 256;

    Math_Lookup();

    // Builds the table on the first call: T[k] = ln(1 + e^(-k/256)).
    void init();

    // ln(e^a + e^b): the larger value (a unless a - b <= -1/256) plus the
    // table entry of the difference rounded to 1/256, or the larger value
    // alone when the two lie 8 or more apart.  init must have run.
    double logadd(double const& a, double const& b) const
    {
        double d = a - b;
        double base = d <= dThresholdM ? b : a;
        if (!(d * d < dLimitM)) return base;
        // Here |d| < 8 - 1/256, so k <= 2047; the mask only tells the
        // compiler so.
        int k = static_cast<int>(std::nearbyint(cStepsPerUnitM * std::fabs(d)));
        return base + adTableM[k & (cTableM - 1)];
    }

    double table(int k) const { return adTableM[k]; }

private:
    double dLimitM;
    double dThresholdM;
    double adTableM[cTableM];
    int32_t fBuiltM;
};

}  // namespace Kado

#endif
