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
// Two estimators turn the evidence into a transform: Fmaplr, the batch
// estimator over the statistics with a Gaussian prior over the transform,
// and StochFmllr, which takes preconditioned gradient steps on an increment
// after every block of frames.  Both take the current transform as At, its
// transposed linear part (d x d, At[c][r] = A[r][c]), and b, its offset (d
// values), and rewrite both in place.
//
// The template definitions are in adapt_fmllr_algo_impl_kado.h; the library
// instantiates them for ExpModel.  A model type provides get_dim(),
// get_coefficients(), get_class_map() and calc_posteriors() as ExpModel does.
#ifndef KADO_ADAPT_FMLLR_ALGO_KADO_H
#define KADO_ADAPT_FMLLR_ALGO_KADO_H

#include <string>
#include <vector>

#include "matrix_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// The shared object name of type from the builders params select; null,
// with the builder's reason, when it cannot be made.
ObjectBuilderHandle* CreateFmllrObject(std::string const& name, ParamSet const& params,
                                       std::string const& type, std::string& reason);

// The per-dimension weights of one frame x (d values) aligned to class cls:
// q[j] := sum_g -2 gamma_g quad_gj and l[j] := sum_g gamma_g lin_gj over the
// class's Gaussians whose posterior gamma_g is not below threshold.  Returns
// the sum of those posteriors; a class the model does not have gives zero
// weights and 0.
template <class Model>
float calc_scale(Model* model, float const* x, int cls, float* q, float* l, float threshold);

// Whether the n values at v are all finite numbers.
bool AllFinite(float const* v, size_t n);

// Whether P (d rows of E = d + 1, offset first) can serve the stochastic
// estimator: every value finite and none of the linear part's diagonal
// (row j, column j + 1) zero, since those are inverted to start the
// identity increment.
bool PreconditionerUsable(float const* P, int d);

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
    // when A is singular or the values would not make a usable
    // preconditioner (a zero occupancy or diagonal of G): P unchanged.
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

// The batch estimator with a maximum a-posteriori prior.  It minimises
//
//   F(W) = -2 beta log |det A| + sum_j (w_j^T G_j w_j - 2 K_j^T w_j)
//          + sum D W W - |Y vec W|^2 - 2 k^T vec W
//
// over the transform W (d rows w_j, offset first; vec W lists the rows) by
// iterations that each solve the stationarity equations with A^-T held at
// the current estimate and search the line towards that proposal with the
// steps 0.4, 0.2, 0.1, 0.05, 0.025.  The prior is the object "FmllrPrior"
// named by "prior_model_file": an int32 basis count I, then D (d E
// precisions), Y (I basis vectors of d E values) and k (d E values), each a
// packed float vector.  An object that is missing, or whose parts do not
// fill it exactly, match d or give I >= 1, counts as missing: two warnings
// and a zero prior with I = 1 (the estimate is then the maximum-likelihood
// one).  The vectors are views of the object, held until destruction.
template <class Model>
class Fmaplr : public Fmllr<Model> {
public:
    // The statistics of Fmllr(d, model, params, max_iter), then the prior.
    Fmaplr(int d, Model* model, ParamSet const& params, int max_iter);
    ~Fmaplr() override;

    // Folds the staged frames into the statistics and, when the occupancy
    // has grown by at least a twentieth of its total since the transform was
    // last written, estimates a new transform.  mode true: the statistics
    // come from input frames and the estimate is the new transform; false
    // (relative): they come from frames through the current transform, and
    // the estimate is composed with it.  Returns 0 (also when nothing
    // changed), 1 when skipped for too little new data, -1 when an inverse
    // failed.  changed: whether At and b were rewritten with a better
    // transform; after -1 with changed true they hold the last estimate the
    // iterations accepted before the failure.
    int update(bool mode, float* At, float* b, bool& changed);

    // The steps of update.  Hinv: the d inverses of H_j = G_j + prior
    // precision (E x E, upper triangles); Z: d E rows of I values, row block
    // j holding H_j^-1 Y_j; Minv: the inverse of M = 1 - sum_j Y_j^T H_j^-1
    // Y_j (I x I, upper triangle); f: d rows of E, K_j plus the prior's
    // linear term; W: the estimate, d rows of E, offset first.
    //
    // Iterates from W (at most max_iter times), rewriting it with every
    // step that lowers F; changed tells whether one did.  0, or -1 when an
    // inverse failed (W then holds the last accepted estimate).
    int estimate_fmllr(float const* Hinv, float const* Z, float const* Minv, float const* f,
                       bool mode, float const* At, float const* b, float* W, bool& changed);
    // F at W; in relative mode the prior sees W composed with the current
    // transform.  err := -1 (and 0 returned) when A is singular.
    float objfun(bool mode, float const* At, float const* b, float const* W, int& err);
    // dir (d x E) := the solution of (H - Y^T Y) dir = beta [0, A^-T] + f
    // with A the linear part of W.  0, or -1 when A is singular.
    int get_new_dir(float const* Hinv, float const* Z, float const* Minv, float const* f,
                    float const* W, float* dir);

    // The prior: D (d E), Y (I rows of d E) and k (d E), row j of the
    // transform at j E.
    KadoLx::vector<float> dPriorM;
    KadoLx::vector<float> yPriorM;
    KadoLx::vector<float> kPriorM;
    int iBasisM;
    ObjectBuilderHandle* priorHandleM;

private:
    // Takes the "prior_model_file" object; false (nothing kept) with the
    // reason when it cannot be used.
    bool load_prior(ParamSet const& params, std::string& reason);
    // The basis blocks Z (see estimate_fmllr) before the inverses are
    // applied: Y_j, or in relative mode C^T Y_j, C the transposed extended
    // current transform (E x E), for every row j.
    void basis_blocks(float const* C, float* Z) const;
};

// The stochastic estimator: blocks of U aligned frames that have passed
// through the current transform; after each block, iterations of gradient
// ascent with momentum on the log-likelihood of the block under an increment
// V (d x E, offset first), in preconditioned coordinates theta (V = P theta
// elementwise).  update composes V with the current transform.  The
// preconditioner P (d E positive values) is the object "preconditioner_file"
// of type "vector_float"; without one of d E values that PreconditionerUsable
// accepts the constructor logs
// "Failed initialization of preconditioner: %s" and throws the runtime error
// "StochFmllr: Could not initialize preconditioner.".
template <class Model>
class StochFmllr {
public:
    // model (not owned) is of dimension d.  A block size below 1 is taken
    // as 1.
    StochFmllr(Model* model, ParamSet const& params, int d, int U, float learning_rate,
               float momentum, int iterations, int online_precondition);
    ~StochFmllr();
    StochFmllr(StochFmllr const&) = delete;
    StochFmllr& operator=(StochFmllr const&) = delete;

    // Sizes and zero-fills the work arrays.
    void initMemory();
    // The identity increment, an empty block and no momentum; 0.
    int init();
    // P back to the preconditioner as loaded, then init(); 0.
    int reset();
    // Adds one frame (d values, through the current transform) of class
    // label; the block's steps run on its U-th frame.  The result of those
    // steps (-1 when the increment became singular: the block is dropped),
    // else 0.  The third argument is not read.
    int accumulate(float const* x, int label, float const* input);
    // The steps on the first n frames of the block: 0, or -1 when the
    // linear part of the increment is singular (the steps taken stay).
    int incremental_acc(int n);
    // Steps on the unfinished block, then At and b := V composed with them;
    // changed := true; 0.  mode is not looked at.
    int update(bool mode, float* At, float* b, bool& changed);

    // The working preconditioner (d E values).
    float* get_preconditioner() { return pM.data(); }
    // P := the d E values at src.
    void put_preconditioner(float const* src);

    KadoLx::vector<float> pM;
    int iBlockSizeM;
    int iDimM;
    int iExtDimM;
    // Stored; nothing depends on it.
    int iOnlinePreconditionM;
    int iItersM;
    int iPosM;
    float learningRateM;
    float momentumM;
    Model* modelM;
    // Per frame s of the block, at s d: q and l weights, the frame.
    std::vector<float> qM;
    std::vector<float> lM;
    std::vector<float> framesM;
    // [1, x] of the frame being processed.
    std::vector<float> extFrameM;
    std::vector<int> labelsM;
    // The increment as of the last completed step, and theta.
    std::vector<float> vM;
    std::vector<float> thetaM;
    // Work: the linear part of V and its inverse (d x d); the frame
    // through V (d).
    std::vector<float> mM;
    std::vector<float> yM;
    // The gradient, then the step; the previous step.
    std::vector<float> gM;
    std::vector<float> prevStepM;
    // The preconditioner as loaded: a view of the object.
    KadoLx::vector<float> initialPM;
    float thresholdM;
    ObjectBuilderHandle* preconditionerHandleM;

private:
    // Takes the "preconditioner_file" object; false (nothing kept) with the
    // reason when it cannot be used.
    bool load_preconditioner(ParamSet const& params, std::string& reason);
};

}  // namespace Kado

#endif
