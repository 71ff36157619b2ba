// The front-end module "cell_norm": whole-segment mean and energy
// normalisation.
#include "fe_cell_norm_kado.h"

#include <cstddef>

#include "object_factory_kado.h"

namespace Kado {

// Normalises a whole segment at once: the last coefficient is shifted and scaled relative to its
// maximum, and the others have their segment mean removed. process_segment() must collect the full
// input first, because both the means and the maximum depend on every frame.
FENorm::FENorm(ParamSet const& params, FrontEnd<float> const* /*owner*/, FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input)
{}

FENorm::~FENorm() {}

bool FENorm::process_segment(ParamSet const& /*params*/)
{
    FEBuffer<float> in;
    if (!ConvertFEToBufferG(get_input(), in, &get_error_info())) return false;
    int const frames = in.get_frame_count();
    int const dim = in.get_dim();
    if (frames > 0 && dim < 1) {
        KADO_SET_ERROR(get_error_info(), "cell_norm: input frames without coefficients.",
                       errorInvalidValueE);
        return false;
    }
    FEBuffer<float>& outBuffer = get_buffer();
    // The size is set before the early return, so an empty segment gives an empty output.
    outBuffer.set_size(frames, dim);
    if (frames == 0) return true;
    float const* x = in.get_data();
    float* y = outBuffer.get_data();
    size_t const stride = static_cast<size_t>(dim);
    // The bound leaves out the last coefficient; with dimension 1 the loop does not run.
    for (int d = 0; d + 1 < dim; ++d) {
        double sum = 0.0;
        for (int t = 0; t < frames; ++t)
            sum += x[size_t(t) * stride + size_t(d)];
        double const mean = sum / frames;
        for (int t = 0; t < frames; ++t) {
            size_t const i = size_t(t) * stride + size_t(d);
            y[i] = static_cast<float>(x[i] - mean);
        }
    }
    size_t const last = stride - 1;
    float top = x[last];
    for (int t = 1; t < frames; ++t) {
        float const e = x[size_t(t) * stride + last];
        if (e > top) top = e;
    }
    for (int t = 0; t < frames; ++t) {
        size_t const i = size_t(t) * stride + last;
        // The maximum maps to 1.0, a value 25 below it to 0.0 and one 50 below it to -1.0.
        y[i] = static_cast<float>((double(x[i]) - top) * 0.04 + 1.0);
    }
    return true;
}

namespace {

// Module pipelines name the module "cell_norm".
ObjectFactory<FrontEndTrivial<FENorm>, FrontEnd<float>, 0> fetCellNormS("cell_norm");

}  // namespace

}  // namespace Kado
