// The template definitions of adapt_fmllr_algo_kado.h.
#ifndef KADO_ADAPT_FMLLR_ALGO_IMPL_KADO_H
#define KADO_ADAPT_FMLLR_ALGO_IMPL_KADO_H

#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "adapt_fmllr_algo_kado.h"
#include "logger_kado.h"
#include "matrix_util_kado.h"
#include "printf_kado.h"
#include "rank16_update.h"
#include "vector_kadolx.h"

namespace Kado {

// Sums the coefficient rows of the class's Gaussians, weighted by their posteriors for the frame
// x. A row holds a constant, d linear and d quadratic values. l receives the weighted linear part
// and q the quadratic part times -2. Returns the sum of the posteriors used.
template <class Model>
float calc_scale(Model* model, float const* x, int cls, float* q, float* l, float threshold)
{
    float* post = nullptr;
    int n = 0;
    model->calc_posteriors(x, cls, post, n);
    int const d = model->get_dim();
    // Cleared before the test of n, so the caller reads zeros, not old values, when there are no
    // posteriors.
    vec_setval(d, q, 0.0f);
    vec_setval(d, l, 0.0f);
    float count = 0.0f;
    if (n <= 0) return count;
    Matrix<float> const& coefficients = model->get_coefficients();
    // The rows of a class are contiguous, so posterior g belongs to row first + g.
    int const first = model->get_class_map()[size_t(cls)];
    for (int g = 0; g < n; ++g) {
        float const gamma = post[g];
        // Skipped Gaussians are left out of count as well, which keeps the occupancy in step with
        // q and l.
        if (threshold > gamma) continue;
        count += gamma;
        float const* row = coefficients[uint32_t(first + g)];
        cblas_saxpy(d, gamma, row + 1, 1, l, 1);
        cblas_saxpy(d, -2.0f * gamma, row + 1 + d, 1, q, 1);
    }
    return count;
}

// Adds the buffered frames to the statistics, one G and one K for each output dimension j: G_j +=
// sum_i q_ij x_i x_i^T and K_j += sum_i l_ij x_i, where x_i is the extended input frame [1, x].
// The weights come from the adapted frames, the products from the unadapted ones. Empties the
// buffer and returns the occupancy added.
template <class Model>
float FeatBuffer::update_stats(std::vector<std::vector<float>>& G,
                               std::vector<std::vector<float>>& K, Model* model, float threshold)
{
    int const n = cur_buf_size;
    if (n == 0) return 0.0f;
    int const d = iDimM;
    int const E = d + 1;
    float count = 0.0f;
    // Rows through data(): with d = 0 the q and l rows are empty and the
    // frames hold only their leading 1.
    for (int i = 0; i < n; ++i)
        count += calc_scale(model, adaptedM.data() + size_t(i) * E + 1, labelsM[size_t(i)],
                            qM.data() + size_t(i) * d, lM.data() + size_t(i) * d, threshold);
    // This branch works on exactly 16 frames, so it relies on a full buffer being 16 long. It lays
    // the work block out with frames as columns, the other branch with frames as rows.
    if (n == max_buf_size && iSseM == 1) {
        for (int j = 0; j < d; ++j) {
            // Column i of the work block := sqrt(q_ij) [1, x_i] (written, not
            // added to zeros: the same values).
            for (int i = 0; i < 16; ++i) {
                float const* row = &inputM[size_t(i) * E];
                // The square root lets a plain product of the block with itself carry the weight.
                // With q = 4 the row [1, 3] becomes [2, 6], whose products 4, 12, 36 are 4 times
                // 1, 3, 9. It needs q >= 0.
                float const s = std::sqrt(qM[size_t(i) * d + j]);
                for (int t = 0; t < E; ++t)
                    workM[size_t(t) * 16 + i] = s * row[t];
                cblas_saxpy(E, lM[size_t(i) * d + j], row, 1, K[size_t(j)].data(), 1);
            }
            rank_16_update(E, G[size_t(j)].data(), workM);
        }
    } else {
        for (int j = 0; j < d; ++j) {
            // Copied again for each j, because the scaling below overwrites the work block with
            // the weights of one dimension.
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
    // Missing or unfit statistics are not fatal: they are logged and replaced by zeros, so that
    // estimation starts without prior counts.
    if (!load_stats(params, reason)) {
        KADO_TRACE(*getLogger(), WARNING, SPrintf("Failed initialization of stats: %s") << reason);
        KADO_TRACE(*getLogger(), WARNING, std::string("Initializing stats to zero."));
        uint32_t const E = uint32_t(iExtDimM);
        // Only one triangle of each symmetric G is stored: for d = 2, E is 3 and a row holds 6
        // values.
        g_stats.AssignConst(uint32_t(d), E * (E + 1) / 2, 0.0f);
        k_stats.AssignConst(uint32_t(d), E, 0.0f);
        priorCountM = 0.0f;
    }
    size_t const E = size_t(iExtDimM);
    for (int j = 0; j < d; ++j) {
        gM[size_t(j)].assign(E * E, 0.0f);
        kM[size_t(j)].assign(E, 0.0f);
    }
    // Has to follow both the loading and the sizing of gM and kM, because it copies the prior
    // statistics into them.
    reset();
    // The work matrices serve the XtSX call in Fmaplr::update.
    size_t const P = size_t(XtSX_padded_size(d, d + 1));
    if (P > 0) {
        for (std::vector<float>* w : {&w1M, &w2M, &w3M, &w4M})
            w->assign(P * P, 0.0f);
    }
}

template <class Model>
Fmllr<Model>::~Fmllr()
{
    // The matrices may be views of the object's bytes, so they are detached before the handle is
    // released.
    g_stats.set_external(0, 0, nullptr);
    k_stats.set_external(0, 0, nullptr);
    ObjectBuilderReleaseG(statsHandleM);
}

// Reads a float count, then the packed K matrix, then the packed G matrix. On success statsHandleM
// keeps the object alive for the views. On failure both matrices are detached, the handle is
// released and reason is set.
template <class Model>
bool Fmllr<Model>::load_stats(ParamSet const& params, std::string& reason)
{
    ObjectBuilderHandle* handle = CreateFmllrObject("stats_file", params, "FmllrStats", reason);
    if (!handle) return false;
    char const* data = handle->get_data();
    int64_t const size = handle->get_size();
    // The offset of G is known only after K has been unpacked. A negative result here is carried
    // on, so that G is not read from a wrong place.
    int const kBytes = size < 4 ? -1 : unpack_memory_kado(k_stats, data + 4, size - 4);
    int const gBytes =
        kBytes < 0 ? -1 : unpack_memory_kado(g_stats, data + 4 + kBytes, size - 4 - kBytes);
    uint32_t const E = uint32_t(iExtDimM);
    // The parts must use up the data exactly; left over bytes are refused too.
    if (gBytes < 0 || 4 + int64_t(kBytes) + gBytes != size) {
        reason = "stats_file data are not a count and two matrices.";
    } else if (k_stats.x_size() != uint32_t(iDimM) || k_stats.y_size() != E ||
               g_stats.x_size() != uint32_t(iDimM) || g_stats.y_size() != E * (E + 1) / 2) {
        reason = (SPrintf("stats_file data do not match dimension %d.") << iDimM).str();
    } else {
        // Copied bytewise, as the data pointer need not be aligned for a float.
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

// Returns to the prior statistics, or to zeros if none were loaded, and forgets what has been
// accumulated in gM, kM and betaM.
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
        // Row i of the packed triangle starts at the diagonal and holds E - i values. For E = 3
        // the rows of 3, 2 and 1 values go to offsets 0, 4 and 8. Nothing below the diagonal is
        // written.
        for (int i = 0; i < E; ++i) {
            vec_copy(E - i, packed, g + size_t(i) * E + i);
            packed += E - i;
        }
    }
}

// Derives a diagonal preconditioner, one value for each entry of the d x E transform: 1 /
// sqrt(|G_j(i,i) / beta + t|), where t is the squared entry of A^-T and 0 for the offset. With G =
// 300, beta = 100 and t = 1 this gives 0.5. Returns -1 and leaves P as it was if Wt has no inverse
// or a value is unusable.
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
            // Reading the inverse with its indices swapped gives the transposed inverse. Column 0
            // of T stays 0, as the offset does not enter the determinant.
            float const v = M[size_t(k) * d + i];
            T[size_t(i) * E + 1 + k] = v * v;
        }
    // Into T: a zero occupancy or a zero diagonal of G gives values that are
    // no numbers or infinite, which must not replace a usable P.
    for (int j = 0; j < d; ++j) {
        float const* g = gM[size_t(j)].data();
        for (int i = 0; i < E; ++i) {
            float const sum = g[size_t(i) * E + i] / betaM + T[size_t(j) * E + i];
            T[size_t(j) * E + i] = 1.0f / std::sqrt(std::fabs(sum));
        }
    }
    if (!PreconditionerUsable(T.data(), d)) return -1;
    vec_copy(int(T.size()), T.data(), P);
    return 0;
}

// --- the MAP estimator

template <class Model>
Fmaplr<Model>::Fmaplr(int d, Model* model, ParamSet const& params, int max_iter)
    : Fmllr<Model>(d, model, params, max_iter), iBasisM(1), priorHandleM(nullptr)
{
    std::string reason;
    // With a zero prior H_j equals G_j, Z is zero and M is 1, so update() works on the data
    // statistics alone. A basis of 1 keeps the matrix sizes valid.
    if (!load_prior(params, reason)) {
        KADO_TRACE(*getLogger(), WARNING, SPrintf("Failed initialization of prior: %s") << reason);
        KADO_TRACE(*getLogger(), WARNING, std::string("Initializing prior to zeros."));
        size_t const n = size_t(d) * size_t(d + 1);
        iBasisM = 1;
        dPriorM = KadoLx::vector<float>(n, 0.0f);
        yPriorM = KadoLx::vector<float>(n, 0.0f);
        kPriorM = KadoLx::vector<float>(n, 0.0f);
    }
}

template <class Model>
Fmaplr<Model>::~Fmaplr()
{
    // The vectors are dropped while the object they were unpacked from is still held.
    drop_vector_kado(dPriorM);
    drop_vector_kado(yPriorM);
    drop_vector_kado(kPriorM);
    ObjectBuilderReleaseG(priorHandleM);
}

// Reads an int32 basis size and then the vectors D, Y and K, in that order. D and K hold n = d (d
// + 1) values and Y holds basis times n: for d = 2 and a basis of 3 these are 6, 6 and 18. The
// handle is kept on success and released on failure.
template <class Model>
bool Fmaplr<Model>::load_prior(ParamSet const& params, std::string& reason)
{
    ObjectBuilderHandle* handle =
        CreateFmllrObject("prior_model_file", params, "FmllrPrior", reason);
    if (!handle) return false;
    char const* data = handle->get_data();
    int64_t const size = handle->get_size();
    int32_t basis = 0;
    int64_t used = -1;
    if (size >= 4) {
        std::memcpy(&basis, data, sizeof(basis));
        used = 4;
        for (KadoLx::vector<float>* part : {&dPriorM, &yPriorM, &kPriorM}) {
            int const bytes = unpack_memory_kado(*part, data + used, size - used);
            if (bytes < 0) {
                // Marks the failure: -1 cannot equal the size tested below.
                used = -1;
                break;
            }
            used += bytes;
        }
    }
    // Computed in 64 bits, so that a large basis value read from the data cannot overflow the
    // product.
    int64_t const n = int64_t(this->iDimM) * this->iExtDimM;
    if (used != size) {
        reason = "prior_model_file data are not a count and three vectors.";
    } else if (basis < 1 || int64_t(dPriorM.size()) != n || int64_t(kPriorM.size()) != n ||
               int64_t(yPriorM.size()) != int64_t(basis) * n) {
        reason = (SPrintf("prior_model_file data do not match dimension %d.") << this->iDimM).str();
    } else {
        iBasisM = basis;
        priorHandleM = handle;
        return true;
    }
    drop_vector_kado(dPriorM);
    drop_vector_kado(yPriorM);
    drop_vector_kado(kPriorM);
    ObjectBuilderReleaseG(handle);
    return false;
}

template <class Model>
void Fmaplr<Model>::basis_blocks(float const* C, float* Z) const
{
    int const d = this->iDimM;
    int const E = this->iExtDimM;
    int const I = iBasisM;
    size_t const n = size_t(d) * size_t(E);
    // Row block j: Y_j, E x I, (i, r) = Y[r][j E + i].
    for (int r = 0; r < I; ++r)
        vec_copy(int(n), &yPriorM[size_t(r) * n], 1, Z + r, I);
    if (C == nullptr) return;
    // Relative: the prior sees the rows C v_j of the increment composed with
    // the current transform, so the basis acts on v_j through C^T Y_j.
    std::vector<float> block(size_t(E) * size_t(I));
    for (int j = 0; j < d; ++j) {
        float* zj = Z + size_t(j) * size_t(E) * size_t(I);
        // The product is written back over zj, so its input has to be a copy.
        vec_copy(E * I, zj, block.data());
        matrixT_matrix(E, E, I, 1.0f, C, E, block.data(), I, 0.0f, zj, I);
    }
}

// Flushes the buffer into the statistics, builds the system of data and prior, and runs the
// iterations. mode true estimates the transform itself, false an increment that is composed with
// At and b. Returns 1 when too little is new, -1 when an inverse fails and otherwise 0. changed
// alone tells whether At and b were written.
template <class Model>
int Fmaplr<Model>::update(bool mode, float* At, float* b, bool& changed)
{
    changed = false;
    this->betaM += this->bufferM.update_stats(this->gM, this->kM, this->modelM, this->thresholdM);
    // Goes on only if at least a twentieth of the occupancy is new. With a total of 1000 and 960
    // at the last update, 20 * 40 = 800 is below 1000 and the call returns; with 950 it goes on.
    if (this->betaM > 20.0f * (this->betaM - this->betaLastUpdateM)) return 1;

    int const d = this->iDimM;
    int const E = this->iExtDimM;
    int const I = iBasisM;
    size_t const EE = size_t(E) * size_t(E);
    size_t const n = size_t(d) * size_t(E);
    // Relative mode: C = [1, b^T; 0, A^T], the transposed extended current
    // transform [1, x] -> [1, A x + b].
    std::vector<float> C;
    if (!mode) {
        C.assign(EE, 0.0f);
        C[0] = 1.0f;
        vec_copy(d, b, &C[1]);
        for (int r = 0; r < d; ++r)
            vec_copy(d, At + size_t(r) * size_t(d), &C[size_t(1 + r) * size_t(E) + 1]);
    }
    // H_j := G_j + the prior precision, inverted.
    std::vector<float> H(size_t(d) * EE);
    for (int j = 0; j < d; ++j) {
        float* h = &H[size_t(j) * EE];
        float const* dj = &dPriorM[size_t(j) * size_t(E)];
        vec_copy(int(EE), this->gM[size_t(j)].data(), h);
        if (mode) {
            for (int i = 0; i < E; ++i)
                h[size_t(i) * size_t(E) + size_t(i)] += dj[i];
        } else {
            // Adds C^T D_j C one row of C at a time: the prior's diagonal precision applies to the
            // composed transform, so for the increment it becomes a full matrix.
            for (int k = 0; k < E; ++k)
                rank_one_update(E, dj[k], h, &C[size_t(k) * size_t(E)]);
        }
    }
    for (int j = 0; j < d; ++j)
        if (inverse_pd(E, &H[size_t(j) * EE]) != 0) return -1;
    // Z_j := H_j^-1 Y_j and M := 1 - sum_j Y_j^T H_j^-1 Y_j, inverted.
    std::vector<float> Z(n * size_t(I));
    basis_blocks(mode ? nullptr : C.data(), Z.data());
    std::vector<float> M(size_t(I) * size_t(I), 0.0f);
    for (int r = 0; r < I; ++r)
        M[size_t(r) * size_t(I) + size_t(r)] = 1.0f;
    // Z goes in as Y. The later steps need it to hold H^-1 Y when this loop is done.
    for (int j = 0; j < d; ++j)
        XtSX(I, E, -1.0f, &H[size_t(j) * EE], &Z[size_t(j) * size_t(E) * size_t(I)], M.data(), true,
             this->w1M.data(), this->w2M.data(), this->w3M.data(), this->w4M.data());
    // M is positive definite only while the basis takes away less than the precision H provides.
    // With H = 4 and Y = 1 it is 1 - 1/4; with Y = 2 it would be 0 and the update gives up.
    if (inverse_pd(I, M.data()) != 0) return -1;
    // f_j := K_j + k_j (relative: K_j + C^T k_j).
    std::vector<float> f(n);
    for (int j = 0; j < d; ++j) {
        float* fj = &f[size_t(j) * size_t(E)];
        float const* kj = &kPriorM[size_t(j) * size_t(E)];
        vec_copy(E, this->kM[size_t(j)].data(), fj);
        if (mode)
            cblas_saxpy(E, 1.0f, kj, 1, fj, 1);
        else
            matrixT_vec_gen(E, E, 1.0f, C.data(), kj, 1.0f, fj);
    }
    // The current transform, offset first.
    std::vector<float> W(n);
    for (int j = 0; j < d; ++j) {
        W[size_t(j) * size_t(E)] = b[j];
        vec_copy(d, At + j, d, &W[size_t(j) * size_t(E) + 1], 1);
    }
    int const r =
        estimate_fmllr(H.data(), Z.data(), M.data(), f.data(), mode, At, b, W.data(), changed);
    // An estimate the iterations accepted is valid even when a later
    // inverse failed: it is written, so that changed never reports a
    // transform that was not.
    if (!changed) return r;
    std::vector<float> composed;
    if (!mode) {
        composed.resize(n);
        // Composes the increment with the current transform, so that At and b again hold an
        // absolute transform.
        compute_wnew(d, composed.data(), W.data(), At, b);
        W.swap(composed);
    }
    for (int j = 0; j < d; ++j) {
        b[j] = W[size_t(j) * size_t(E)];
        vec_copy(d, &W[size_t(j) * size_t(E) + 1], 1, At + j, d);
    }
    // Moved only when a transform was written, so after a failed try the next call does not have
    // to wait for another twentieth of new occupancy.
    this->betaLastUpdateM = this->betaM;
    return r;
}

// The value to be minimized: -2 beta log det A + sum_j (w_j^T G_j w_j - 2 K_j^T w_j), plus the
// prior's w^T D w - |Y w|^2 - 2 k^T w. With d = 1, beta = 10, w = [0, 1], G(1,1) = 10, K = [0, 10]
// and no prior it is 10 - 20 = -10. err is set only on failure, so the caller has to clear it
// first.
template <class Model>
float Fmaplr<Model>::objfun(bool mode, float const* At, float const* b, float const* W, int& err)
{
    int const d = this->iDimM;
    int const E = this->iExtDimM;
    int const n = d * E;
    std::vector<float> L(size_t(d) * size_t(d));
    // inverse_gen works in place, so it gets a copy of the linear part and W stays intact.
    for (int j = 0; j < d; ++j)
        vec_copy(d, W + size_t(j) * size_t(E) + 1, &L[size_t(j) * size_t(d)]);
    float logdet = 0.0f;
    if (inverse_gen(d, L.data(), d, logdet) != 0) {
        err = -1;
        return 0.0f;
    }
    float F = -2.0f * this->betaM * logdet;
    for (int j = 0; j < d; ++j) {
        float const* wj = W + size_t(j) * size_t(E);
        F += xtSx(E, this->gM[size_t(j)].data(), wj) -
             2.0f * vec_dot(E, this->kM[size_t(j)].data(), wj);
    }
    // The prior sees the absolute transform.
    std::vector<float> composed;
    float const* Wp = W;
    if (!mode) {
        composed.resize(size_t(n));
        compute_wnew(d, composed.data(), W, At, b);
        Wp = composed.data();
    }
    std::vector<float> t(static_cast<size_t>(n));
    vec_mul(n, dPriorM.data(), Wp, t.data());
    F += vec_dot(n, t.data(), Wp);
    std::vector<float> u(static_cast<size_t>(iBasisM));
    matrix_vec_gen(iBasisM, n, 1.0f, yPriorM.data(), Wp, 0.0f, u.data());
    F -= vec_sumsquare(iBasisM, u.data());
    F -= 2.0f * vec_dot(n, Wp, kPriorM.data());
    return F;
}

// Computes the point to move towards, not a difference: dir = (H - Y Y^T)^-1 (beta [0, A^-T] + f),
// with the inverse taken at the current W. Where the gradient of objfun() is zero, dir equals W.
template <class Model>
int Fmaplr<Model>::get_new_dir(float const* Hinv, float const* Z, float const* Minv, float const* f,
                               float const* W, float* dir)
{
    int const d = this->iDimM;
    int const E = this->iExtDimM;
    int const I = iBasisM;
    int const n = d * E;
    size_t const EE = size_t(E) * size_t(E);
    // C = [1, 0; 0, A^T]: rows 1 .. d of its inverse are [0, row j of A^-T].
    std::vector<float> C(EE, 0.0f);
    C[0] = 1.0f;
    for (int r = 0; r < d; ++r)
        vec_copy(d, W + 1 + r, E, &C[size_t(1 + r) * size_t(E) + 1], 1);
    float logdet = 0.0f;
    if (inverse_gen(E, C.data(), E, logdet) != 0) return -1;
    // r_j := beta [0, row j of A^-T] + f_j.
    float* r = &C[size_t(E)];
    vec_scale(n, this->betaM, r);
    cblas_saxpy(n, 1.0f, f, 1, r, 1);
    for (int j = 0; j < d; ++j)
        matrix_vec_sym(E, Hinv + size_t(j) * EE, r + size_t(j) * size_t(E),
                       dir + size_t(j) * size_t(E));
    // dir += Z M^-1 Z^T r: the basis' part of (H - Y^T Y)^-1.
    std::vector<float> t(static_cast<size_t>(I)), u(static_cast<size_t>(I));
    // The Woodbury identity: (H - Y Y^T)^-1 = H^-1 + Z M^-1 Z^T. With H = 4 and Y = 1, Z is 1/4
    // and M^-1 is 4/3, and 1/4 + 1/12 = 1/3 = 1 / (4 - 1). This avoids inverting an n x n matrix.
    matrixT_vec_gen(n, I, 1.0f, Z, r, 0.0f, t.data());
    matrix_vec_sym(I, Minv, t.data(), u.data());
    matrix_vec_gen(n, I, 1.0f, Z, u.data(), 1.0f, dir);
    return 0;
}

// Improves W by a line search towards dir for up to iMaxIterM iterations. W holds the last
// accepted point even when -1 is returned, and changed says whether there was one.
template <class Model>
int Fmaplr<Model>::estimate_fmllr(float const* Hinv, float const* Z, float const* Minv,
                                  float const* f, bool mode, float const* At, float const* b,
                                  float* W, bool& changed)
{
    changed = false;
    int err = 0;
    float F = objfun(mode, At, b, W, err);
    if (err != 0) return err;
    int const n = this->iDimM * this->iExtDimM;
    std::vector<float> dir(size_t(n), 0.0f), T(size_t(n), 0.0f);
    for (int iter = 0; iter < this->iMaxIterM; ++iter) {
        if (get_new_dir(Hinv, Z, Minv, f, W, dir.data()) != 0) return -1;
        bool improved = false;
        // The steps tried are 0.4, 0.2, 0.1, 0.05 and 0.025, starting again at 0.4 in each
        // iteration.
        float step = 0.4f;
        for (int attempt = 0; attempt < 5 && !improved; ++attempt, step *= 0.5f) {
            vec_setval(n, T.data(), 0.0f);
            // T := step * dir + (1 - step) * W. With W = 1, dir = 2 and step 0.4 the trial is 1.4.
            cblas_saxpy(n, step, dir.data(), 1, T.data(), 1);
            cblas_saxpy(n, 1.0f - step, W, 1, T.data(), 1);
            float const trial = objfun(mode, At, b, T.data(), err);
            if (err != 0) return err;
            // The strict comparison also refuses a trial value that is not a number.
            if (F > trial) {
                changed = true;
                improved = true;
                vec_copy(n, T.data(), W);
                F = trial;
            }
        }
        // None of the steps lowered F: the next iteration would try the same.
        if (!improved) return 0;
    }
    return 0;
}

// --- the stochastic estimator

template <class Model>
StochFmllr<Model>::StochFmllr(Model* model, ParamSet const& params, int d, int U,
                              float learning_rate, float momentum, int iterations,
                              int online_precondition)
    : iBlockSizeM(U < 1 ? 1 : U),
      iDimM(d),
      iExtDimM(d + 1),
      iOnlinePreconditionM(online_precondition),
      iItersM(iterations),
      iPosM(0),
      learningRateM(learning_rate),
      momentumM(momentum),
      modelM(model),
      thresholdM(1e-6f),
      preconditionerHandleM(nullptr)
{
    KADO_ASSERT(d >= 0);
    KADO_ASSERT(model == nullptr || model->get_dim() == d);
    std::string reason;
    // Without a preconditioner there is no usable starting point, so construction fails here,
    // unlike in the estimators above. load_preconditioner() has released its handle by then, which
    // matters because the destructor does not run.
    if (!load_preconditioner(params, reason)) {
        KADO_TRACE(*getLogger(), ERROR,
                   SPrintf("Failed initialization of preconditioner: %s") << reason);
        KADO_THROW(std::runtime_error("StochFmllr: Could not initialize preconditioner."));
    }
    initMemory();
    // A copy of its own, which put_preconditioner() may overwrite while reset() can still return
    // to initialPM. The increment is still zero at this point: init() or reset() has to run before
    // the first frame.
    pM = KadoLx::vector<float>(initialPM.data(), initialPM.data() + initialPM.size());
}

template <class Model>
StochFmllr<Model>::~StochFmllr()
{
    drop_vector_kado(initialPM);
    ObjectBuilderReleaseG(preconditionerHandleM);
}

template <class Model>
bool StochFmllr<Model>::load_preconditioner(ParamSet const& params, std::string& reason)
{
    ObjectBuilderHandle* handle =
        CreateFmllrObject("preconditioner_file", params, "vector_float", reason);
    if (!handle) return false;
    int64_t const size = handle->get_size();
    int const bytes = unpack_memory_kado(initialPM, handle->get_data(), size);
    if (bytes < 0 || bytes != size) {
        reason = "preconditioner_file data are not a vector of floats.";
    } else if (int64_t(initialPM.size()) != int64_t(iDimM) * iExtDimM) {
        reason = (SPrintf("preconditioner_file data do not match dimension %d.") << iDimM).str();
    } else if (!PreconditionerUsable(initialPM.data(), iDimM)) {
        // The increment would start as 0 times infinity.
        reason =
            "preconditioner_file data hold a value that is not a finite number or a zero "
            "on the diagonal.";
    } else {
        preconditionerHandleM = handle;
        return true;
    }
    drop_vector_kado(initialPM);
    ObjectBuilderReleaseG(handle);
    return false;
}

// Gives the buffers their sizes: U frames of d values for a block, and d x E for what is shaped
// like the transform.
template <class Model>
void StochFmllr<Model>::initMemory()
{
    size_t const d = size_t(iDimM);
    size_t const E = size_t(iExtDimM);
    size_t const U = size_t(iBlockSizeM);
    qM.assign(d * U, 0.0f);
    lM.assign(U * d, 0.0f);
    framesM.assign(d * U, 0.0f);
    extFrameM.assign(E, 0.0f);
    labelsM.assign(U, 0);
    vM.assign(d * E, 0.0f);
    thetaM.assign(d * E, 0.0f);
    mM.assign(d * d, 0.0f);
    yM.assign(d, 0.0f);
    gM.assign(d * E, 0.0f);
    prevStepM.assign(d * E, 0.0f);
}

// Starts a new estimate with an empty block, no momentum and the identity as increment. The
// increment is V = P * theta entry by entry, so theta's diagonal is 1 / p: p = 0.5 gives theta = 2
// and V = 1.
template <class Model>
int StochFmllr<Model>::init()
{
    iPosM = 0;
    size_t const E = size_t(iExtDimM);
    vec_setval(int(thetaM.size()), thetaM.data(), 0.0f);
    for (size_t j = 0; j < size_t(iDimM); ++j)
        thetaM[j * E + j + 1] = 1.0f / pM[j * E + j + 1];
    vec_setval(int(gM.size()), gM.data(), 0.0f);
    vec_setval(int(prevStepM.size()), prevStepM.data(), 0.0f);
    return 0;
}

template <class Model>
int StochFmllr<Model>::reset()
{
    // Restored before init(), which divides by these values.
    vec_copy(int(pM.size()), initialPM.data(), pM.data());
    return init();
}

// Takes d x E values. theta is not rescaled, so init() has to follow if the increment is to be the
// identity under the new values.
template <class Model>
void StochFmllr<Model>::put_preconditioner(float const* src)
{
    vec_copy(int(pM.size()), src, pM.data());
}

// Stores the frame and runs the gradient steps once the block is full. With a block size of 4,
// three calls return 0 and the fourth returns the result of the steps. The block starts again
// either way.
template <class Model>
int StochFmllr<Model>::accumulate(float const* x, int label, float const* /*input*/)
{
    vec_copy(iDimM, x, &framesM[size_t(iPosM) * size_t(iDimM)]);
    labelsM[size_t(iPosM)] = label;
    if (++iPosM < iBlockSizeM) return 0;
    int const r = incremental_acc(iBlockSizeM);
    iPosM = 0;
    return r;
}

// Does iItersM steps of gradient ascent on theta with the n stored frames. The gradient by V is
// the sum over the frames of (l - q y) [1, x]^T plus n A^-T. Multiplying by P turns it into the
// gradient by theta.
template <class Model>
int StochFmllr<Model>::incremental_acc(int n)
{
    int const d = iDimM;
    int const E = iExtDimM;
    int const size = d * E;
    float* V = vM.data();
    float* g = gM.data();
    for (int iter = 0; iter < iItersM; ++iter) {
        vec_mul(size, pM.data(), thetaM.data(), V);
        for (int s = 0; s < n; ++s) {
            // Through data(): the rows are empty when d = 0.
            float const* x = framesM.data() + size_t(s) * size_t(d);
            float* q = qM.data() + size_t(s) * size_t(d);
            float* l = lM.data() + size_t(s) * size_t(d);
            // y := V [1, x].
            vec_copy(d, V, E, yM.data(), 1);
            matrix_vec_gen(d, d, 1.0f, V + 1, E, x, 1, 1.0f, yM.data(), 1);
            // The weights of the block come from its first iteration.
            if (iter == 0) calc_scale(modelM, yM.data(), labelsM[size_t(s)], q, l, thresholdM);
            extFrameM[0] = 1.0f;
            vec_copy(d, x, extFrameM.data() + 1);
            for (int i = 0; i < d; ++i) {
                float* gi = g + size_t(i) * size_t(E);
                cblas_saxpy(E, -q[i] * yM[size_t(i)], extFrameM.data(), 1, gi, 1);
                cblas_saxpy(E, l[i], extFrameM.data(), 1, gi, 1);
            }
        }
        // The log-determinant term: n times A^-T, A the increment's linear
        // part.
        for (int r = 0; r < d; ++r)
            vec_copy(d, V + size_t(r) * size_t(E) + 1, &mM[size_t(r) * size_t(d)]);
        float logdet = 0.0f;
        if (inverse_gen(d, mM.data(), d, logdet) != 0) {
            // The block is dropped: its gradient must not reach the next.
            vec_setval(size, g, 0.0f);
            return -1;
        }
        for (int i = 0; i < d; ++i)
            cblas_saxpy(d, float(n), &mM[size_t(i)], d, g + size_t(i) * size_t(E) + 1, 1);
        // Preconditioned step with momentum.
        vec_mul(size, g, pM.data(), g);
        // With momentum 0.9, a previous step of 0.1 and a scaled gradient of 0.2 the step is 0.29.
        // It is stored before the learning rate is applied, so the rate scales the momentum part
        // as well.
        cblas_saxpy(size, momentumM, prevStepM.data(), 1, g, 1);
        vec_copy(size, g, prevStepM.data());
        cblas_saxpy(size, learningRateM, g, 1, thetaM.data(), 1);
        vec_setval(size, g, 0.0f);
    }
    // theta moved after V was last computed, and update() reads V.
    vec_mul(size, pM.data(), thetaM.data(), V);
    return 0;
}

// Uses up the frames of a block that is not yet full, then composes the increment with At and b in
// place. theta and iPosM are not cleared here, so init() or reset() has to run before more frames
// come in; otherwise the same increment would be applied again.
template <class Model>
int StochFmllr<Model>::update(bool /*mode*/, float* At, float* b, bool& changed)
{
    changed = false;
    incremental_acc(iPosM);
    int const d = iDimM;
    int const E = iExtDimM;
    std::vector<float> W(size_t(d) * size_t(E));
    compute_wnew(d, W.data(), vM.data(), At, b);
    for (int j = 0; j < d; ++j) {
        b[j] = W[size_t(j) * size_t(E)];
        vec_copy(d, &W[size_t(j) * size_t(E) + 1], 1, At + j, d);
    }
    changed = true;
    return 0;
}

}  // namespace Kado

#endif
