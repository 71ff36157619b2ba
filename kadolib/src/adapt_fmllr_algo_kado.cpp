// The staging buffer of the fMLLR statistics and the library's
// instantiations of the statistics and the estimators for ExpModel.
#include "adapt_fmllr_algo_kado.h"

#include <cmath>
#include <cstdint>

#include "adapt_fmllr_algo_impl_kado.h"
#include "expmodel_kado.h"

namespace Kado {

// A returned handle belongs to the caller, who releases it. On failure the message is copied into
// reason before the release, because it is read through the handle, and null is returned.
ObjectBuilderHandle* CreateFmllrObject(std::string const& name, ParamSet const& params,
                                       std::string const& type, std::string& reason)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(name, params, type, true);
    if (!handle->fail()) return handle;
    reason = handle->get_error_info().get_message();
    ObjectBuilderReleaseG(handle);
    return nullptr;
}

bool AllFinite(float const* v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// P holds d rows of d + 1 values, with the diagonal shifted one column to the right. For d = 2 the
// elements tested against zero are 1 and 5 of 6.
bool PreconditionerUsable(float const* P, int d)
{
    size_t const E = size_t(d) + 1;
    if (!AllFinite(P, size_t(d) * E)) return false;
    for (size_t j = 0; j < size_t(d); ++j)
        if (P[j * E + j + 1] == 0.0f) return false;
    return true;
}

FeatBuffer::FeatBuffer(int d)
    : max_buf_size(16),
      cur_buf_size(0),
      iDimM(d),
      adaptedM(size_t(16) * size_t(d + 1), 0.0f),
      inputM(size_t(16) * size_t(d + 1), 0.0f),
      labelsM(16, 0),
      qM(size_t(16) * size_t(d), 0.0f),
      lM(size_t(16) * size_t(d), 0.0f),
      workStoreM(size_t(16) * size_t(d + 1) + 4, 0.0f),
      workM(nullptr),
      iSseM(0)
{
    // Aligned upward by at most 15 bytes inside the 16 spare ones.
    uintptr_t const at = reinterpret_cast<uintptr_t>(workStoreM.data());
    // An address 4 past a 16-byte boundary gives 12 bytes, or 3 floats. The outer remainder turns
    // the 16 of an aligned address into 0.
    workM = workStoreM.data() + ((16 - at % 16) % 16) / sizeof(float);
    size_t const E = size_t(d + 1);
    for (size_t i = 0; i < 16; ++i) {
        adaptedM[i * E] = 1.0f;
        inputM[i * E] = 1.0f;
    }
    set_sse(true);
}

// Asking for the fast path has effect only where the rank-16 update is available.
void FeatBuffer::set_sse(bool on) { iSseM = on && rank16_update_available() ? 1 : 0; }

// The caller must empty a full buffer before the next call. Copying starts at element 1 of a row,
// so the constant 1 set by the constructor stays in element 0.
void FeatBuffer::store(float const* adapted, int label, float const* input)
{
    KADO_ASSERT(cur_buf_size < max_buf_size);
    size_t const row = size_t(cur_buf_size) * size_t(iDimM + 1);
    vec_copy(iDimM, adapted, adaptedM.data() + row + 1);
    vec_copy(iDimM, input, inputM.data() + row + 1);
    labelsM[size_t(cur_buf_size)] = label;
    ++cur_buf_size;
}

// These explicit instantiations emit the template code for ExpModel here, so other sources can
// link against it.
template float calc_scale<ExpModel>(ExpModel*, float const*, int, float*, float*, float);
template float FeatBuffer::update_stats<ExpModel>(std::vector<std::vector<float>>&,
                                                  std::vector<std::vector<float>>&, ExpModel*,
                                                  float);
template class Fmllr<ExpModel>;
template class Fmaplr<ExpModel>;
template class StochFmllr<ExpModel>;

}  // namespace Kado
