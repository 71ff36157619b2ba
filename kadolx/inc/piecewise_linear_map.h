#ifndef KADO_PIECEWISE_LINEAR_MAP_H
#define KADO_PIECEWISE_LINEAR_MAP_H

#include <string>

#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// Maps a number through breakpoints read from text: linear between two
// breakpoints, the end values held outside them.  Both searches bring their
// raw hypothesis confidence onto the reported scale with it.
class PiecewiseLinearMap {
public:
    PiecewiseLinearMap() = default;

    // Reads "input" (positions) and "output" (values) of params, each a list
    // joined by '+', and replaces the breakpoints.  True when the result is a
    // valid map: as many values as positions, at least two breakpoints,
    // strictly increasing positions, every number finite (as a float).  When
    // the two lists differ in length the previous breakpoints stay; otherwise
    // the pairs parsed before a bad number stay.  Reports nothing itself: the
    // caller decides.
    bool set_mapping(ParamSet const& params);

    // Whether text, one list of the map, could be part of a valid map on its
    // own: at least two finite numbers, strictly increasing when they are
    // positions.
    static bool check_list(std::string const& text, bool positions);

    // The mapped value.  Without breakpoints the argument itself; a NaN stays
    // NaN.
    float compute(float x) const;

    KadoLx::vector<float> const& inputs() const { return inputsM; }
    KadoLx::vector<float> const& outputs() const { return outputsM; }

private:
    KadoLx::vector<float> inputsM;
    KadoLx::vector<float> outputsM;
};

}  // namespace Kado

#endif
