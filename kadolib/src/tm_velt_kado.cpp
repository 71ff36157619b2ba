// TransModelVelt: loading, the per-id rows and rescaling.
#include "tm_velt_kado.h"

#include <cmath>
#include <stdexcept>

#include "printf_kado.h"

namespace Kado {

namespace {

// Refuses NaN, infinities, zero and negative values. Zero must stay out because rescale divides by
// the weight in force.
bool ValidWeightS(double w) { return std::isfinite(w) && w > 0.0; }

// w x log10(p), in double precision on the float value, rounded to float.
float ScaledLogS(double w, float p) { return static_cast<float>(w * std::log10(double(p))); }

}  // namespace

// The result of load is not passed on: when it returns false the object still exists, and the
// reason is in errorInfoM. Only an exception makes construction fail.
TransModelVelt::TransModelVelt(ParameterSet const& params) : dScaleM(1.0), pHandleM(nullptr)
{
    ParamSet copy;
    static_cast<ParameterSet&>(copy) = params;
    try {
        load(copy);
    } catch (...) {
        // A missing "cpmapp": the destructor will not run.
        ObjectBuilderReleaseG(pHandleM);
        pHandleM = nullptr;
        throw;
    }
}

TransModelVelt::~TransModelVelt() { ObjectBuilderReleaseG(pHandleM); }

// Reports failure by throwing, unlike load's other error paths. The message is copied into text
// before the handle it comes from is released. On success the caller owns the handle and must
// release it.
ObjectBuilderHandle* TransModelVelt::CreateCpmappG(ParamSet const& params)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG("cpmapp", params, "vector_int", false);
    if (handle->fail()) {
        std::string const text = SPrintf("Unable to read cpmapp file: %s")
                                 << handle->get_error_info().get_message();
        ObjectBuilderReleaseG(handle);
        KADO_THROW(std::invalid_argument(text));
    }
    return handle;
}

// Turns the file's 1-based values into 0-based indexes into the distributions. With 3
// distributions {1, 3, 2} becomes {0, 2, 1}, while a 0 or a 4 is refused. On failure roots is
// dropped, so no half-converted list gets out.
bool TransModelVelt::ReadRootsG(KadoLx::vector<int32_t>& roots, ObjectBuilderHandle const& handle,
                                int distributions, ErrorInfo& err, char const* context)
{
    int64_t const size = handle.get_size();
    if (unpack_memory_kado(roots, handle.get_data(), size) != size) {
        drop_vector_kado(roots);
        KADO_SET_ERROR(err, SPrintf("%s: Size mismatch when reading cpmapp file") << context,
                       errorMismatchE);
        return false;
    }
    for (size_t k = 0; k < roots.size(); ++k) {
        int32_t root = roots[k];
        if (root < 1 || root > distributions) {
            KADO_SET_ERROR(err,
                           SPrintf("%s: cpmapp value %d of id %d outside 1 .. %d")
                               << context << root << static_cast<int>(k) << distributions,
                           errorMismatchE);
            drop_vector_kado(roots);
            return false;
        }
    }
    for (int32_t& root : roots)
        root -= 1;
    return true;
}

// Fills two tables of scaled log probabilities: distrLogProbsM per distribution, and idLogProbsM
// per id, looked up through the cpmapp roots. pHandleM stays held until the destructor.
bool TransModelVelt::load(ParamSet const& params)
{
    pHandleM = ObjectBuilderCreateG("transition_model", params, "vector_vector_float", false);
    if (pHandleM->fail()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to read transition probability model: %s")
                           << pHandleM->get_error_info().get_message(),
                       errorMissingObjectE);
        return false;
    }
    KadoLx::vector<KadoLx::vector<float>> probs;
    int64_t const size = pHandleM->get_size();
    if (unpack_memory_kado(probs, pHandleM->get_data(), size) != size) {
        KADO_SET_ERROR(errorInfoM, "TransModelVelt(): Size mismatch when reading trans probs file",
                       errorMismatchE);
        return false;
    }
    ObjectBuilderHandle* cpmapp = CreateCpmappG(params);
    KadoLx::vector<int32_t> roots;
    int const n = static_cast<int>(probs.size());
    // From here errors clear ok instead of returning, so that the single release of cpmapp at the
    // end is reached.
    bool ok = ReadRootsG(roots, *cpmapp, n, errorInfoM, "TransModelVelt()");
    double const w = params.find_float("ac_weight", 1.0);
    if (ok && !ValidWeightS(w)) {
        KADO_SET_ERROR(errorInfoM, SPrintf("TransModelVelt(): Invalid ac_weight: %g") << w,
                       errorMismatchE);
        ok = false;
    }
    if (ok) {
        dScaleM = w;
        distrLogProbsM.resize(size_t(n));
        for (int i = 0; i < n && ok; ++i) {
            KadoLx::vector<float> const& p = probs[size_t(i)];
            KadoLx::vector<float>& out = distrLogProbsM[size_t(i)];
            out.resize(2, 0.0f);
            // Each distribution is reduced to two values. With three entries, the first and last
            // probabilities are added before the logarithm: {0.5, 0.25, 0.25} at weight 1 gives
            // log10(0.25) = -0.602 and log10(0.75) = -0.125. A probability of 0 gives minus
            // infinity.
            if (p.size() == 3) {
                out[0] = ScaledLogS(w, p[1]);
                out[1] = ScaledLogS(w, p[0] + p[2]);
            } else if (p.size() == 2) {
                out[0] = ScaledLogS(w, p[0]);
                out[1] = ScaledLogS(w, p[1]);
            } else {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("Strange number of transitions  for feneme %d: %d")
                                   << i << static_cast<int>(p.size()),
                               errorMismatchE);
                ok = false;
            }
        }
    }
    if (ok) {
        size_t const m = roots.size();
        // Stored with the element first and the id second, so get_elem_log_probs can hand out one
        // contiguous row covering all ids. ReadRootsG has already bounded every root by the number
        // of distributions.
        idLogProbsM.resize(2);
        for (KadoLx::vector<float>& row : idLogProbsM)
            row.resize(m, 0.0f);
        for (size_t k = 0; k < m; ++k)
            for (size_t e = 0; e < 2; ++e)
                idLogProbsM[e][k] = distrLogProbsM[size_t(roots[k])][e];
    } else {
        drop_vector_kado(distrLogProbsM);
    }
    ObjectBuilderReleaseG(cpmapp);
    return ok;
}

// Returns a pointer into the table itself, not a copy; rescale changes the values behind it in
// place. After a failed load the table is empty, so any elem goes to the base class.
float* TransModelVelt::get_elem_log_probs(int elem)
{
    if (elem < 0 || size_t(elem) >= idLogProbsM.size())
        return TransModelItf<float>::get_elem_log_probs(elem);
    return idLogProbsM[size_t(elem)].begin();
}

// The factor is the new absolute weight, not a multiplier on the current one. As entries are
// weight x log10(p), multiplying by new/old is enough and the probabilities are not needed: going
// from 1 to 0.5 turns -0.602 into -0.301.
bool TransModelVelt::rescale(double factor)
{
    if (!ValidWeightS(factor)) {
        KADO_SET_ERROR(errorInfoM, SPrintf("TransModelVelt: Invalid ac_weight: %g") << factor,
                       errorMismatchE);
        return false;
    }
    if (factor == dScaleM) return true;
    long double const ratio = static_cast<long double>(factor) / dScaleM;
    // Both tables share dScaleM, so they must be scaled together, and before dScaleM is updated.
    for (auto* table : {&distrLogProbsM, &idLogProbsM})
        for (KadoLx::vector<float>& row : *table)
            for (float& v : row)
                v = static_cast<float>(v * ratio);
    dScaleM = factor;
    return true;
}

bool TransModelVelt::set_scale_factor(double factor) { return rescale(factor); }

bool TransModelVelt::set_params(ParameterSet const& params)
{
    // The current scale serves as the default, so parameters without ac_weight ask for no change.
    return rescale(params.find_float("ac_weight", dScaleM));
}

}  // namespace Kado
