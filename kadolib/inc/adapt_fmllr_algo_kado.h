// The statistics of feature-space MLLR: one affine transform x -> A x + b of
// the d-value feature vector, estimated from aligned frames under an
// exponential-form Gaussian model (ExpModel).
//
// Layout used by the estimators: E = d + 1; an extended frame is [1, x] (the
// offset first) and row j of the transform is w_j = [b_j, A_j1 .. A_jd].
// The statistics, with per-frame, per-dimension weights from the posteriors
// of the Gaussians of the frame's class (seen through the current
// transform), are
//   G_j = sum_t q_tj [1, x_t] [1, x_t]^T  (E x E, upper triangle kept),
//         q_tj = sum_g gamma_tg / var_gj,
//   K_j = sum_t l_tj [1, x_t],  l_tj = sum_g gamma_tg mean_gj / var_gj,
//   beta = sum_t sum_g gamma_tg (the occupancy),
// over the Gaussians whose posterior is not below the threshold.
//
// The template definitions are in adapt_fmllr_algo_impl_kado.h; the library
// instantiates them for ExpModel.  A model type provides get_dim(),
// get_coefficients(), get_class_map() and calc_posteriors() as ExpModel does.
#ifndef KADO_ADAPT_FMLLR_ALGO_KADO_H
#define KADO_ADAPT_FMLLR_ALGO_KADO_H

#include <vector>

#include "matrix_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"

namespace Kado {

// The per-dimension weights of one frame x (d values) aligned to class cls:
// q[j] := sum_g -2 gamma_g quad_gj and l[j] := sum_g gamma_g lin_gj over the
// class's Gaussians whose posterior gamma_g is not below threshold.  Returns
// the sum of those posteriors; a class the model does not have gives zero
// weights and 0.
template <class Model>
float calc_scale(Model* model, float const* x, int cls, float* q, float* l, float threshold);

// Frames staged for the statistics, in blocks of 16: a full block goes into
// each G_j with one SSE pass (rank_16_update) when the processor has SSE,
// otherwise, and for partial blocks, through one ssyrk call.
class FeatBuffer {
public:
    explicit FeatBuffer(int d);
    FeatBuffer(FeatBuffer const&) = delete;
    FeatBuffer& operator=(FeatBuffer const&) = delete;

    // Stages one frame: the adapted frame (through the current transform)
    // that the posteriors come from, its class and the input frame that
    // enters the statistics (d values each).  The buffer must not be full.
    void store(float const* adapted, int label, float const* input);
    // Folds the staged frames into G and K (d arrays of E * E and of E
    // values), empties the buffer and returns the frames' occupancy (0 with
    // nothing staged).
    template <class Model>
    float update_stats(std::vector<std::vector<float>>& G, std::vector<std::vector<float>>& K,
                       Model* model, float threshold);

    // Whether full blocks take the SSE path: off forces the general path;
    // on has effect only on a processor with SSE.
    void set_sse(bool on);
    bool uses_sse() const { return iSseM == 1; }

    int const max_buf_size;
    int cur_buf_size;
    int const iDimM;
    // Row i: [1, adapted frame i] and [1, input frame i], 16 rows of E.
    std::vector<float> adaptedM;
    std::vector<float> inputM;
    std::vector<int> labelsM;
    // q and l of staged frame i: 16 rows of d.
    std::vector<float> qM;
    std::vector<float> lM;

private:
    // 16 * E floats, 16-byte aligned, inside workStoreM.
    std::vector<float> workStoreM;
    float* workM;
    int iSseM;
};

// The statistics of the batch estimator and their prior, the statistics
// object "FmllrStats" named by "stats_file": a float count, then K (d rows
// of E values) and G (d rows of E(E+1)/2 values, the packed upper triangles)
// as packed matrices.  An object that is missing, or whose parts do not
// match d or fill it exactly, gives zero statistics with count 0 (two
// warnings).  The object is held until destruction.
template <class Model>
class Fmllr {
public:
    // model (not owned) is of dimension d.
    Fmllr(int d, Model* model, ParamSet const& params, int max_iter);
    virtual ~Fmllr();
    Fmllr(Fmllr const&) = delete;
    Fmllr& operator=(Fmllr const&) = delete;

    // G, K and beta back to the prior; the staging buffer is kept.
    void reset();
    // The preconditioner of the stochastic estimator: P (d rows of E, offset
    // first) from the diagonals of G / beta and the squares of A^-T, where
    // Wt is the transposed transform (E rows of d: A^T, then b).  0, or -1
    // when A is singular (P unchanged).
    int update_preconditioner(float* Wt, float* P);

    // G_j (E * E, upper triangle maintained, the lower one stays 0) and K_j.
    std::vector<std::vector<float>> gM;
    std::vector<std::vector<float>> kM;
    float betaM;
    // beta when the batch estimator last changed the transform.
    float betaLastUpdateM;
    int const iDimM;
    int const iExtDimM;
    int iMaxIterM;
    FeatBuffer bufferM;
    Model* modelM;
    float thresholdM;
    // Work areas of XtSX for the padded shapes (P x P zeros), else empty.
    std::vector<float> w1M, w2M, w3M, w4M;
    ObjectBuilderHandle* statsHandleM;
    float priorCountM;
    // The prior: packed upper triangles of G_j and K_j, row j each.
    Matrix<float> g_stats;
    Matrix<float> k_stats;

private:
    // Takes the "stats_file" object; false (nothing kept) with the reason
    // when it cannot be used.
    bool load_stats(ParamSet const& params, std::string& reason);
};

}  // namespace Kado

#endif
