#include "piecewise_linear_map.h"

#include <cmath>
#include <cstdlib>

#include "string_util_kado.h"

namespace Kado {

namespace {

// The whole of piece as a number; false when it holds none or more, or one
// that is no finite float (a map through it gives confidences that are no
// numbers).
bool ParseNumber(std::string const& piece, float* value)
{
    char const* begin = piece.c_str();
    char* end = nullptr;
    double const d = std::strtod(begin, &end);
    if (end == begin || *end != '\0') return false;
    float const f = static_cast<float>(d);
    if (!std::isfinite(f)) return false;
    *value = f;
    return true;
}

}  // namespace

bool PiecewiseLinearMap::set_mapping(ParamSet const& params)
{
    KadoLx::vector<std::string> in;
    KadoLx::vector<std::string> out;
    SplitStringBySpacesG(params.find_string("input", std::string()), in, '+');
    SplitStringBySpacesG(params.find_string("output", std::string()), out, '+');
    if (in.size() != out.size()) return false;

    inputsM.clear();
    outputsM.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        float position = 0.0f;
        float value = 0.0f;
        if (!ParseNumber(in[i], &position) || !ParseNumber(out[i], &value)) return false;
        inputsM.push_back(position);
        outputsM.push_back(value);
    }
    if (inputsM.size() < 2) return false;
    for (size_t i = 1; i < inputsM.size(); ++i)
        if (!(inputsM[i] > inputsM[i - 1])) return false;
    return true;
}

bool PiecewiseLinearMap::check_list(std::string const& text, bool positions)
{
    KadoLx::vector<std::string> pieces;
    SplitStringBySpacesG(text, pieces, '+');
    if (pieces.size() < 2) return false;
    float previous = 0.0f;
    for (size_t i = 0; i < pieces.size(); ++i) {
        float value = 0.0f;
        if (!ParseNumber(pieces[i], &value)) return false;
        if (positions && i > 0 && !(value > previous)) return false;
        previous = value;
    }
    return true;
}

float PiecewiseLinearMap::compute(float x) const
{
    size_t const n = inputsM.size() < outputsM.size() ? inputsM.size() : outputsM.size();
    if (n == 0 || std::isnan(x)) return x;
    if (inputsM[0] > x) return outputsM[0];
    if (x >= inputsM[n - 1]) return outputsM[n - 1];
    // On a valid map p[0] <= x < p[n-1] here, so some i in 1..n-1 has
    // p[i] > x; the bound keeps a refused map (a NaN position) inside.
    size_t i = 1;
    while (i < n - 1 && !(inputsM[i] > x))
        ++i;
    float const p0 = inputsM[i - 1];
    float const v0 = outputsM[i - 1];
    return v0 + (x - p0) * (outputsM[i] - v0) / (inputsM[i] - p0);
}

}  // namespace Kado
