// FmllrWrap: the one object through which the per-call adaptation feeds the
// fMLLR estimators.  After each utterance accu pairs the aligned frames with
// their classes; update turns the evidence into a new transform.
//
// The transform W that callers own is a Matrix<float> of d rows and E = d + 1
// columns, [A | b] with the offset in the last column (the adapted frame is
// A x + b).  The estimators keep each row offset first; the wrapper converts
// through its transposed copy (E x d: A^T, then b).
//
// Modes: frames are first buffered (feature buffer and class labels) until an
// utterance brings more than "min_num_frames_for_fmaplr_update" of them; the
// buffered frames then go into the batch statistics, and so do the following
// utterances' frames.  The first batch estimate that changes W once the frame
// count exceeds "stoch_switch_threshold" switches to stochastic estimation for
// good (threshold -1: stochastic from the start).
//
// The state (mode, buffers, preconditioner, transform) goes into the engine
// state through get_state and comes back through put_state.
//
// The destructor is defined with the per-call control (fmllr_ctrl_kado),
// the only owner of a wrapper.
#ifndef KADO_ADAPT_FMLLR_KADO_H
#define KADO_ADAPT_FMLLR_KADO_H

#include <cstdint>
#include <vector>

#include "adapt_fmllr_algo_kado.h"
#include "error_kado.h"
#include "expmodel_kado.h"
#include "front_end_kado.h"
#include "matrix_kado.h"
#include "param_set_kado.h"
#include "state_posteriors_itf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// The kind of a saved adaptation state, as the entry "state.int" holds it.
enum FmllrState : int32_t {
    fmllrStateStochasticE = 0,  // preconditioner and transform saved
    fmllrStateBufferingE = 1,   // feature buffer and labels saved
    fmllrStateNoneE = 2         // nothing worth saving
};

class FmllrWrap {
public:
    // Loads the model and makes the estimators from params.  The caller
    // tests get_error_info() afterwards: an error makes the wrapper unusable
    // (no model: "FmllrWrap:: expmodel init failed.", code 3; no usable
    // preconditioner: the stochastic estimator's reason).  Never throws for
    // a missing object.  adapted and input are the frames after and before
    // the current transform, sp the alignment; none is owned.
    FmllrWrap(ParamSet const& params, FrontEndItf<float>* adapted, FrontEndItf<float>* input,
              StatePosteriorsItf<float>* sp);
    ~FmllrWrap();
    FmllrWrap(FmllrWrap const&) = delete;
    FmllrWrap& operator=(FmllrWrap const&) = delete;

    // Accumulates the aligned utterance whose first frame in both front
    // ends is start.  Streams that disagree with each other or with the
    // alignment stop the accumulation (logged at ERROR, error record set).
    void accu(int start);
    // A new estimate written into W (d x E); true when W changed.  A W of
    // another shape is left alone (false).
    bool update(Matrix<float>& W);
    // Back to the prior statistics and the initial mode; W is not touched.
    void reset();
    // W := [identity | 0], d x E.
    void set_to_identity(Matrix<float>& W);
    // The alignment's frames with the ok bit.
    int num_speech_frames();
    // n > "min_num_frames_for_fmaplr_update".
    bool enough_data_for_fmaplr(int n) const { return n > minFramesM; }

    // Saves the state into out: pointer entries that refer to live members
    // and to W (always true).
    bool get_state(ParamSet& out, Matrix<float>& W);
    // Restores a state that get_state saved (its entries as parameters and
    // objects of in).  No "state": true, nothing changed.  False, logged at
    // ERROR, for an object that cannot be made or does not fit d; the state
    // is then left as it was.
    bool put_state(ParamSet const& in, Matrix<float>& W);

    ErrorInfo const& get_error_info() const { return errorM; }
    int get_dim() const { return dimM; }
    bool is_stochastic() const { return stochasticM; }
    int get_frame_count() const { return frameCountM; }
    int get_min_frames() const { return minFramesM; }
    Matrix<float> const& get_feature_buffer() const { return featureBufM; }
    KadoLx::vector<int> const& get_label_buffer() const { return labelBufM; }
    Fmaplr<ExpModel>* get_batch_estimator() { return batchM; }
    StochFmllr<ExpModel>* get_stochastic_estimator() { return stochM; }

private:
    // The work of accu.
    void accu_sub(int start);
    // Stops accu: an ERROR line and the error record.
    void broken(char const* what);
    // Folds a full staging buffer of the batch estimator into its
    // statistics.
    void fold_if_full();
    // The restore of states 1 and 2: estimators reset, buffers emptied.
    void clear_for_restore();
    bool put_state_sub(ParamSet const& in, Matrix<float>& W);

    ExpModel* modelM;
    Fmaplr<ExpModel>* batchM;
    StochFmllr<ExpModel>* stochM;
    FrontEndItf<float>* adaptedM;
    FrontEndItf<float>* inputM;
    StatePosteriorsItf<float>* spM;
    bool stochasticM;
    std::vector<float> inputFrameM;
    std::vector<float> adaptedFrameM;
    // E x d: rows 0 .. d-1 hold A^T, row d holds b.
    Matrix<float> transposedM;
    int dimM;
    int switchThresholdM;
    // Frames accumulated into an estimator since the last reset or restore.
    int frameCountM;
    Matrix<float> featureBufM;
    KadoLx::vector<int> labelBufM;
    int minFramesM;
    ErrorInfo errorM;
};

}  // namespace Kado

#endif
