// The template definitions of adapt_fmllr_algo_kado.h.
#ifndef KADO_ADAPT_FMLLR_ALGO_IMPL_KADO_H
#define KADO_ADAPT_FMLLR_ALGO_IMPL_KADO_H

#include <cblas.h>

#include <cmath>
#include <cstring>
#include <string>

#include "adapt_fmllr_algo_kado.h"
#include "logger_kado.h"
#include "matrix_util_kado.h"
#include "printf_kado.h"
#include "rank16_update.h"
#include "vector_kadolx.h"

namespace Kado {

template <class Model>
float calc_scale(Model* model, float const* x, int cls, float* q, float* l, float threshold)
{
    float* post = nullptr;
    int n = 0;
    model->calc_posteriors(x, cls, post, n);
    int const d = model->get_dim();
    vec_setval(d, q, 0.0f);
    vec_setval(d, l, 0.0f);
    float count = 0.0f;
    if (n <= 0) return count;
    Matrix<float> const& coefficients = model->get_coefficients();
    int const first = model->get_class_map()[size_t(cls)];
    for (int g = 0; g < n; ++g) {
        float const gamma = post[g];
        if (threshold > gamma) continue;
        count += gamma;
        float const* row = coefficients[uint32_t(first + g)];
        cblas_saxpy(d, gamma, row + 1, 1, l, 1);
        cblas_saxpy(d, -2.0f * gamma, row + 1 + d, 1, q, 1);
    }
    return count;
}

template <class Model>
float FeatBuffer::update_stats(std::vector<std::vector<float>>& G,
                               std::vector<std::vector<float>>& K, Model* model, float threshold)
{
    int const n = cur_buf_size;
    if (n == 0) return 0.0f;
    int const d = iDimM;
    int const E = d + 1;
    float count = 0.0f;
    for (int i = 0; i < n; ++i)
        count += calc_scale(model, &adaptedM[size_t(i) * E + 1], labelsM[size_t(i)],
                            &qM[size_t(i) * d], &lM[size_t(i) * d], threshold);
    if (n == max_buf_size && iSseM == 1) {
        for (int j = 0; j < d; ++j) {
            // Column i of the work block := sqrt(q_ij) [1, x_i] (written, not
            // added to zeros: the same values).
            for (int i = 0; i < 16; ++i) {
                float const* row = &inputM[size_t(i) * E];
                float const s = std::sqrt(qM[size_t(i) * d + j]);
                for (int t = 0; t < E; ++t)
                    workM[size_t(t) * 16 + i] = s * row[t];
                cblas_saxpy(E, lM[size_t(i) * d + j], row, 1, K[size_t(j)].data(), 1);
            }
            rank_16_update(E, G[size_t(j)].data(), workM);
        }
    } else {
        for (int j = 0; j < d; ++j) {
            vec_copy(n * E, inputM.data(), workM);
            for (int i = 0; i < n; ++i) {
                vec_scale(E, std::sqrt(qM[size_t(i) * d + j]), workM + size_t(i) * E);
                cblas_saxpy(E, lM[size_t(i) * d + j], &inputM[size_t(i) * E], 1,
                            K[size_t(j)].data(), 1);
            }
            rank_k_update(E, n, 1.0f, G[size_t(j)].data(), workM);
        }
    }
    cur_buf_size = 0;
    return count;
}

template <class Model>
Fmllr<Model>::Fmllr(int d, Model* model, ParamSet const& params, int max_iter)
    : gM(size_t(d)),
      kM(size_t(d)),
      betaM(0.0f),
      betaLastUpdateM(0.0f),
      iDimM(d),
      iExtDimM(d + 1),
      iMaxIterM(max_iter),
      bufferM(d),
      modelM(model),
      thresholdM(1e-6f),
      statsHandleM(nullptr),
      priorCountM(0.0f)
{
    KADO_ASSERT(d >= 0);
    KADO_ASSERT(model == nullptr || model->get_dim() == d);
    std::string reason;
    if (!load_stats(params, reason)) {
        KADO_TRACE(*getLogger(), WARNING, SPrintf("Failed initialization of stats: %s") << reason);
        KADO_TRACE(*getLogger(), WARNING, std::string("Initializing stats to zero."));
        uint32_t const E = uint32_t(iExtDimM);
        g_stats.AssignConst(uint32_t(d), E * (E + 1) / 2, 0.0f);
        k_stats.AssignConst(uint32_t(d), E, 0.0f);
        priorCountM = 0.0f;
    }
    size_t const E = size_t(iExtDimM);
    for (int j = 0; j < d; ++j) {
        gM[size_t(j)].assign(E * E, 0.0f);
        kM[size_t(j)].assign(E, 0.0f);
    }
    reset();
    size_t const P = size_t(XtSX_padded_size(d, d + 1));
    if (P > 0) {
        for (std::vector<float>* w : {&w1M, &w2M, &w3M, &w4M})
            w->assign(P * P, 0.0f);
    }
}

template <class Model>
Fmllr<Model>::~Fmllr()
{
    g_stats.set_external(0, 0, nullptr);
    k_stats.set_external(0, 0, nullptr);
    ObjectBuilderReleaseG(statsHandleM);
}

template <class Model>
bool Fmllr<Model>::load_stats(ParamSet const& params, std::string& reason)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG("stats_file", params, "FmllrStats", true);
    if (handle->fail()) {
        reason = handle->get_error_info().get_message();
        ObjectBuilderReleaseG(handle);
        return false;
    }
    char const* data = handle->get_data();
    int64_t const size = handle->get_size();
    int const kBytes = size < 4 ? -1 : unpack_memory_kado(k_stats, data + 4, size - 4);
    int const gBytes =
        kBytes < 0 ? -1 : unpack_memory_kado(g_stats, data + 4 + kBytes, size - 4 - kBytes);
    uint32_t const E = uint32_t(iExtDimM);
    if (gBytes < 0 || 4 + int64_t(kBytes) + gBytes != size) {
        reason = "stats_file data are not a count and two matrices.";
    } else if (k_stats.x_size() != uint32_t(iDimM) || k_stats.y_size() != E ||
               g_stats.x_size() != uint32_t(iDimM) || g_stats.y_size() != E * (E + 1) / 2) {
        reason = (SPrintf("stats_file data do not match dimension %d.") << iDimM).str();
    } else {
        std::memcpy(&priorCountM, data, sizeof(priorCountM));
        // The object is shared: nothing may write through the views.
        k_stats.set_read_only(true);
        g_stats.set_read_only(true);
        statsHandleM = handle;
        return true;
    }
    k_stats.set_external(0, 0, nullptr);
    g_stats.set_external(0, 0, nullptr);
    ObjectBuilderReleaseG(handle);
    return false;
}

template <class Model>
void Fmllr<Model>::reset()
{
    betaM = priorCountM;
    betaLastUpdateM = priorCountM;
    int const E = iExtDimM;
    Matrix<float> const& gPrior = g_stats;
    Matrix<float> const& kPrior = k_stats;
    for (int j = 0; j < iDimM; ++j) {
        vec_copy(E, kPrior[uint32_t(j)], kM[size_t(j)].data());
        float const* packed = gPrior[uint32_t(j)];
        float* g = gM[size_t(j)].data();
        for (int i = 0; i < E; ++i) {
            vec_copy(E - i, packed, g + size_t(i) * E + i);
            packed += E - i;
        }
    }
}

template <class Model>
int Fmllr<Model>::update_preconditioner(float* Wt, float* P)
{
    int const d = iDimM;
    int const E = iExtDimM;
    std::vector<float> M(size_t(d) * d);
    std::vector<float> T(size_t(d) * E, 0.0f);
    for (int i = 0; i < d; ++i)
        for (int c = 0; c < d; ++c)
            M[size_t(i) * d + c] = Wt[size_t(c) * d + i];
    float logdet = 0.0f;
    if (inverse_gen(d, M.data(), d, logdet) != 0) return -1;
    for (int i = 0; i < d; ++i)
        for (int k = 0; k < d; ++k) {
            float const v = M[size_t(k) * d + i];
            T[size_t(i) * E + 1 + k] = v * v;
        }
    for (int j = 0; j < d; ++j) {
        float const* g = gM[size_t(j)].data();
        for (int i = 0; i < E; ++i) {
            float const sum = g[size_t(i) * E + i] / betaM + T[size_t(j) * E + i];
            P[size_t(j) * E + i] = 1.0f / std::sqrt(std::fabs(sum));
        }
    }
    return 0;
}

}  // namespace Kado

#endif
