/*
 * Adapts an fMLLR transform from aligned speech frames, normally with a batch estimator first and
 * a stochastic one after a switch. accu() reads two front ends in step with the alignment and
 * parks the frames, stages them for the batch estimator or hands them to the stochastic one;
 * update() turns what was gathered into a new W. The shared fields stochasticM and frameCountM
 * choose the path. get_state() exports what the current path can resume from, and put_state()
 * checks such a state before it replaces anything. A null stochM marks a wrapper whose
 * construction failed, and the methods that need the estimators test it first.
 */
#include "adapt_fmllr_kado.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "adapt_fmllr_algo_impl_kado.h"
#include "logger_kado.h"
#include "object_builder_itf_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// An object of the saved state, by name and type, its bytes copied to
// aligned storage (a package may place them anywhere); the handle is
// released at once.
class StateObject {
public:
    // A negative size counts as 0. The word count is rounded up and one more is added, so data()
    // points at storage even for an empty object: 5 bytes take (5 + 3) / 4 + 1 = 3 words.
    StateObject(ParamSet const& in, char const* name, char const* type)
    {
        ObjectBuilderHandle* handle = ObjectBuilderCreateG(name, in, type, true);
        failM = handle->fail();
        if (failM) {
            reasonM = handle->get_error_info().get_message();
        } else {
            sizeM = handle->get_size() < 0 ? 0 : handle->get_size();
            wordsM.assign((size_t(sizeM) + 3) / 4 + 1, 0u);
            if (sizeM > 0) std::memcpy(wordsM.data(), handle->get_data(), size_t(sizeM));
        }
        ObjectBuilderReleaseG(handle);
    }

    bool fail() const { return failM; }
    std::string const& reason() const { return reasonM; }
    char const* data() const { return reinterpret_cast<char const*>(wordsM.data()); }
    int size() const { return sizeM; }

private:
    bool failM = true;
    std::string reasonM;
    std::vector<uint32_t> wordsM;
    int sizeM = 0;
};

void LogError(std::string const& text) { KADO_TRACE(*getLogger(), ERROR, text); }

}  // namespace

// Each early return leaves stochM null and a record in errorM; accu(), update() and reset() then
// do nothing.
FmllrWrap::FmllrWrap(ParamSet const& params, FrontEndItf<float>* adapted, FrontEndItf<float>* input,
                     StatePosteriorsItf<float>* sp)
    : modelM(nullptr),
      batchM(nullptr),
      stochM(nullptr),
      adaptedM(adapted),
      inputM(input),
      spM(sp),
      stochasticM(false),
      dimM(0),
      switchThresholdM(0),
      frameCountM(0),
      minFramesM(0)
{
    modelM = new ExpModel();
    if (!modelM->init(params)) {
        KADO_SET_ERROR(errorM, "FmllrWrap:: expmodel init failed.", errorMissingObjectE);
        return;
    }
    dimM = modelM->get_dim();
    int const maxIter = params.find_int("max_iter", 10);
    batchM = new Fmaplr<ExpModel>(dimM, modelM, params, maxIter);
    // The default follows the dimension: 40 coefficients ask for more than 80 frames before the
    // first batch update.
    minFramesM = params.find_int("min_num_frames_for_fmaplr_update", 2 * dimM);
    int const onlinePrecondition = params.find_int("online_precondition", 1);
    int const iterations = params.find_int("stoch_iters", 2);
    float const momentum = static_cast<float>(params.find_float("stoch_momentum_term", 0.9));
    float const rate = static_cast<float>(params.find_float("stoch_learning_rate", 0.00004));
    int const updateSize = params.find_int("stoch_update_size", 25);
    try {
        stochM = new StochFmllr<ExpModel>(modelM, params, dimM, updateSize, rate, momentum,
                                          iterations, onlinePrecondition);
    } catch (std::bad_alloc const&) {
        // Lack of memory is passed on to the caller, unlike the other exceptions, which become an
        // error record.
        throw;
    } catch (std::exception const& e) {
        // Without its preconditioner the wrapper cannot adapt; its owner
        // reports the record instead of ending the engine's start-up.
        KADO_SET_ERROR(errorM, e.what(), errorMissingObjectE);
        return;
    }
    inputFrameM.assign(size_t(dimM), 0.0f);
    adaptedFrameM.assign(size_t(dimM), 0.0f);
    // One row per column of W: rows 0 to dimM - 1 hold the square part and row dimM the offset.
    transposedM.AssignConst(uint32_t(dimM + 1), uint32_t(dimM), 0.0f);
    switchThresholdM = params.find_int("stoch_switch_threshold", 0);
    // A threshold of -1 skips the batch estimator altogether. With the default 0, the first batch
    // update that yields a usable change also makes the switch.
    stochasticM = switchThresholdM == -1;
    stochM->reset();
    batchM->reset();
    frameCountM = 0;
    labelBufM.clear();
    featureBufM.AssignConst(0, 0, 0.0f);
}

void FmllrWrap::broken(char const* what)
{
    KADO_SET_ERROR(errorM, SPrintf("FmllrWrap::accu: %s") << what, errorInputViolationE);
}

// Has to follow every store into the staging buffer, because FeatBuffer::store() asserts that a
// row is free.
void FmllrWrap::fold_if_full()
{
    FeatBuffer& buffer = batchM->bufferM;
    if (buffer.cur_buf_size < buffer.max_buf_size) return;
    batchM->betaM += buffer.update_stats(batchM->gM, batchM->kM, modelM, batchM->thresholdM);
}

// Counts from the alignment alone, before a front end is read, so accu_sub() can choose its path
// up front. Without an alignment the count is 0.
int FmllrWrap::num_speech_frames()
{
    int count = 0;
    int const n = spM ? spM->get_frame_count() : 0;
    for (int f = 0; f < n; ++f) {
        if (spM->get_data_status(f) == dataOkE) ++count;
    }
    return count;
}

// Wrapping accu_sub() lets the trimming below run after each of its many returns, whether the
// utterance was read to its end or not.
void FmllrWrap::accu(int start)
{
    accu_sub(start);
    // An utterance stopped part way leaves rows made room for without a
    // label; the saved state pairs every buffered row with its label.
    size_t const labels = labelBufM.size();
    if (featureBufM.x_size() > labels) {
        if (labels == 0)
            featureBufM.AssignConst(0, 0, 0.0f);
        else
            featureBufM.resize(uint32_t(labels), uint32_t(dimM), 0.0f);
    }
}

void FmllrWrap::accu_sub(int start)
{
    // A wrapper without its estimators or inputs ignores the call and records no error.
    if (!stochM || !spM || !inputM || !adaptedM) return;
    // Frames are read into arrays of the model's dimension.
    if (inputM->get_dim() != dimM || adaptedM->get_dim() != dimM) {
        broken("the front ends' dimension differs from the model's.");
        return;
    }
    bool buffering = false;
    // The choice is made afresh for each utterance until frames have been counted. With a minimum
    // of 80 and 50 frames parked, an utterance of 30 speech frames gives 80 and is parked too,
    // while one of 31 gives 81 and starts the batch estimator.
    if (!stochasticM && frameCountM == 0) {
        int const buffered = static_cast<int>(labelBufM.size());
        int const total = num_speech_frames() + buffered;
        if (total > minFramesM) {
            FeatBuffer& staging = batchM->bufferM;
            // Only the input frame was kept while buffering, so each parked row serves as adapted
            // and as input frame.
            for (int r = 0; r < buffered; ++r) {
                float const* row = featureBufM[uint32_t(r)];
                staging.store(row, labelBufM[size_t(r)], row);
                fold_if_full();
            }
            frameCountM += buffered;
            // The moved rows must leave the buffers, or they would be accumulated twice and
            // get_state() would find frames both counted and parked.
            labelBufM.clear();
            featureBufM.AssignConst(0, 0, 0.0f);
        } else {
            buffering = true;
            // Room is made for the whole utterance at once, while the size of labelBufM remains
            // the index of the next row to fill.
            featureBufM.resize(uint32_t(total), uint32_t(dimM), 0.0f);
        }
    }

    int const n = spM->get_frame_count();
    // The front ends are placed at start but the alignment is read from 0, so alignment frame f
    // belongs to front-end frame start + f.
    if (!inputM->set_frame_index(start) || !adaptedM->set_frame_index(start)) {
        broken("the front ends cannot go to the utterance's first frame.");
        return;
    }
    float* const input = inputFrameM.data();
    float* const adapted = adaptedFrameM.data();
    int f = 0;
    for (; f < n; ++f) {
        DataStatus ds1;
        DataStatus ds2;
        // Both front ends are read on every pass, before either result is judged, to keep them at
        // the same frame.
        StatusCode const r1 = inputM->read_frame(input, true, &ds1);
        StatusCode const r2 = adaptedM->read_frame(adapted, true, &ds2);
        if (r1 == statusErrE || r2 == statusErrE) {
            broken("a front end failed to read a frame.");
            return;
        }
        if (r1 == statusEofE || r2 == statusEofE) {
            if (r1 != r2) {
                broken("one front end ended before the other.");
                return;
            }
            break;
        }
        if (r1 != statusOkE || r2 != statusOkE) {
            broken("a blocking read delivered no frame.");
            return;
        }
        if (ds1 == dataInvalidE && ds2 == dataInvalidE) {
            broken("both front ends delivered an invalid frame.");
            return;
        }
        if (ds1 == dataOkE) {
            // A speech frame must carry exactly one observation id, since that id is the class its
            // statistics go to.
            if (spM->get_data_status(f) != dataOkE || spM->get_item_count(f) != 1) {
                broken("a speech frame is not one aligned speech frame.");
                return;
            }
            int const cls = spM->get_obs_id(f, 0);
            if (stochasticM) {
                stochM->accumulate(adapted, cls, input);
            } else if (buffering) {
                size_t const row = labelBufM.size();
                // The front end and the alignment are counted separately, so a surplus speech
                // frame is stopped here before it is written past the last row.
                if (row >= featureBufM.x_size()) {
                    broken("more speech frames than the alignment counts.");
                    return;
                }
                std::copy(input, input + dimM, featureBufM[uint32_t(row)]);
                // push_back() reports failure through its return value; it is turned into the
                // exception the rest of the class lets through.
                if (labelBufM.push_back(cls) != 0) throw std::bad_alloc();
            } else {
                batchM->bufferM.store(adapted, cls, input);
                fold_if_full();
            }
            // Parked frames stay uncounted, which keeps frameCountM at 0 and lets the next
            // utterance decide again.
            if (!buffering) ++frameCountM;
        } else {
            if (ds2 == dataOkE || spM->get_data_status(f) != dataSilenceE) {
                broken("a non-speech frame is not aligned as silence.");
                return;
            }
        }
    }
    // A joint end of the front ends leaves the loop early with f below n. Frames accumulated up to
    // then are kept.
    if (f != n) broken("the front ends ended before the alignment.");
}

// Returns true when W was replaced. W must already be a writable dimM x (dimM + 1) matrix, since
// it is both the starting point and the target of the estimate.
bool FmllrWrap::update(Matrix<float>& W)
{
    if (!stochM) return false;
    uint32_t const d = uint32_t(dimM);
    if (W.x_size() != d || W.y_size() != d + 1 || W.is_read_only()) {
        KADO_SET_ERROR(errorM,
                       SPrintf("FmllrWrap::update: the transform is %d x %d, not %d x %d.")
                           << int(W.x_size()) << int(W.y_size()) << dimM << dimM + 1,
                       errorMismatchE);
        return false;
    }
    bool changed = false;
    // The batch path needs more than minFramesM counted frames; until then the statistics simply
    // go on growing over further calls of accu().
    if (!stochasticM && frameCountM <= minFramesM) return false;
    // The estimators work on the transpose, whose row d is the last column of W, the offset. W
    // itself is written only after the result has passed usable().
    transposedM.transpose(W);
    float* const at = transposedM[0];
    float* const b = transposedM[d];
    // An estimate holding a value that is no finite number (from a frame
    // holding one) is never applied: W stays as it was, and a stochastic
    // increment starts afresh below.
    auto usable = [this, d]() {
        if (AllFinite(transposedM.begin_ptr(), size_t(d + 1) * d)) return true;
        KADO_TRACE(*getLogger(), WARNING,
                   std::string("FmllrWrap::update: the estimate holds a value that is not a "
                               "finite number; the transform is kept."));
        return false;
    };
    if (stochasticM) {
        stochM->update(true, at, b, changed);
        if (changed && !usable()) changed = false;
        if (changed) W.transpose(transposedM);
    } else {
        batchM->update(true, at, b, changed);
        // An unusable estimate also blocks the switch, so the batch estimator stays in charge for
        // the next update.
        if (changed && !usable()) {
            changed = false;
        } else if (frameCountM <= switchThresholdM) {
            if (changed) W.transpose(transposedM);
        } else if (changed) {
            // From here on accu() feeds the stochastic estimator. Its preconditioner is filled
            // from the batch estimator first, because init() below starts the increment from it.
            stochasticM = true;
            batchM->update_preconditioner(transposedM.begin_ptr(), stochM->get_preconditioner());
            W.transpose(transposedM);
        }
    }
    // Tests the flag again, so an update that has just switched starts the stochastic increment
    // too. frameCountM is left alone and keeps growing towards the switch threshold.
    if (stochasticM)
        stochM->init();
    else
        batchM->bufferM.cur_buf_size = 0;
    return changed;
}

// Forgets the statistics and parked frames but does not touch W, which the caller resets through
// set_to_identity().
void FmllrWrap::reset()
{
    if (!stochM) return;
    stochasticM = switchThresholdM == -1;
    stochM->reset();
    batchM->reset();
    frameCountM = 0;
    labelBufM.clear();
    featureBufM.AssignConst(0, 0, 0.0f);
}

// The last column stays 0, so frames pass unchanged. For dimM = 2 the rows are 1 0 0 and 0 1 0.
void FmllrWrap::set_to_identity(Matrix<float>& W)
{
    W.AssignConst(uint32_t(dimM), uint32_t(dimM + 1), 0.0f);
    for (int i = 0; i < dimM; ++i)
        W(uint32_t(i), uint32_t(i)) = 1.0f;
}

// The vectors and W are inserted by address, not by value. Counted batch statistics are not
// exported: they are saved as the empty state, from which a restore begins anew.
bool FmllrWrap::get_state(ParamSet& out, Matrix<float>& W)
{
    if (stochM && stochasticM) {
        out.insert("state.int", int(fmllrStateStochasticE));
        out.insert("preconditioner.vector_float_ptr", "Kado::vector<float>*",
                   static_cast<void const*>(&stochM->pM));
        out.insert("fmllr_matrix.matrix_float_ptr", "Kado::Matrix<float>*",
                   static_cast<void const*>(&W));
    } else if (frameCountM != 0) {
        // Frames counted into an estimator leave nothing buffered.
        if (!labelBufM.empty()) LogError("FmllrWrap::get_state: frames counted and buffered.");
        out.insert("state.int", int(fmllrStateNoneE));
    } else if (!labelBufM.empty()) {
        out.insert("state.int", int(fmllrStateBufferingE));
        out.insert("label_buffer.vector_int_ptr", "Kado::vector<int>*",
                   static_cast<void const*>(&labelBufM));
        out.insert("feature_buffer.matrix_float_ptr", "Kado::Matrix<float>*",
                   static_cast<void const*>(&featureBufM));
    } else {
        out.insert("state.int", int(fmllrStateNoneE));
    }
    return true;
}

// Has no test for a null stochM; put_state() makes that test before it gets here.
void FmllrWrap::clear_for_restore()
{
    stochasticM = switchThresholdM == -1;
    stochM->reset();
    batchM->reset();
    frameCountM = 0;
    labelBufM.clear();
    featureBufM.AssignConst(0, 0, 0.0f);
}

bool FmllrWrap::put_state(ParamSet const& in, Matrix<float>& W)
{
    // A set without a saved state is a success that changes nothing, even when the estimators are
    // missing.
    if (!in.find("state")) return true;
    if (!stochM) return false;
    try {
        return put_state_sub(in, W);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& e) {
        // A state value that is not a number.
        LogError(SPrintf("Failed to restore the fmllr state: %s") << e.what());
    }
    return false;
}

// Each return of false comes before the first change, so a rejected state leaves the estimators,
// the parked frames and W as they were.
bool FmllrWrap::put_state_sub(ParamSet const& in, Matrix<float>& W)
{
    int const state = in.find_int_must("state");
    KADO_TRACE(*getLogger(), INFO, SPrintf("Restore state: %d") << state);
    uint32_t const d = uint32_t(dimM);
    uint32_t const E = d + 1;
    if (state == fmllrStateStochasticE) {
        // Both objects are checked before anything changes.
        StateObject preconditioner(in, "preconditioner", "vector_float");
        if (preconditioner.fail()) {
            LogError(SPrintf("Failed creation of preconditioner: %s") << preconditioner.reason());
            return false;
        }
        KadoLx::vector<float> p;
        int const pBytes = unpack_memory_kado(p, preconditioner.data(), preconditioner.size());
        // The unpacking must use up every byte and give d * E values: 1640 for a dimension of 40.
        bool const pFits = pBytes >= 0 && pBytes == preconditioner.size() && p.size() == d * E;
        StateObject matrix(in, "fmllr_matrix", "matrix_float");
        if (matrix.fail()) {
            drop_vector_kado(p);
            LogError(SPrintf("Failed creation of fmllr matrix: %s") << matrix.reason());
            return false;
        }
        Matrix<float> m;
        int const mBytes = unpack_memory_kado(m, matrix.data(), matrix.size());
        // A read-only W counts as a misfit here, since it is overwritten below.
        bool const mFits = mBytes >= 0 && mBytes == matrix.size() && m.x_size() == d &&
                           m.y_size() == E && !W.is_read_only();
        if (!pFits || !mFits) {
            drop_vector_kado(p);
            LogError(pFits ? "Restored fmllr matrix does not fit the model's dimension."
                           : "Restored preconditioner does not fit the model's dimension.");
            return false;
        }
        // The matrix is applied to every frame as it stands, and the
        // preconditioner's diagonal is inverted to start the increment.
        bool const pUsable = PreconditionerUsable(p.data(), dimM);
        if (!pUsable || !AllFinite(m.begin_ptr(), size_t(d) * E)) {
            drop_vector_kado(p);
            LogError(pUsable ? "Restored fmllr matrix holds a value that is not a finite number."
                             : "Restored preconditioner holds a value that is not a finite "
                               "number or a zero on the diagonal.");
            return false;
        }
        stochM->reset();
        stochasticM = true;
        // The order matters: p is dropped only after its values have been handed over, and init()
        // runs once the new preconditioner is in place.
        stochM->put_preconditioner(p.data());
        drop_vector_kado(p);
        W.AssignConst(d, E, 0.0f);
        std::copy(m.begin_ptr(), m.end_ptr(), W.begin_ptr());
        stochM->init();
    } else if (state == fmllrStateBufferingE) {
        StateObject labels(in, "label_buffer", "vector_int");
        if (labels.fail()) {
            LogError(SPrintf("Failed creation of label_buffer: %s") << labels.reason());
            return false;
        }
        KadoLx::vector<int> view;
        int const lBytes = unpack_memory_kado(view, labels.data(), labels.size());
        // The labels outlive this call in labelBufM, so they are copied into a vector of their own
        // and the unpacked one is dropped.
        KadoLx::vector<int> copy;
        if (lBytes >= 0 && !view.empty() && copy.insert(copy.end(), view.begin(), view.end()) != 0)
            throw std::bad_alloc();
        drop_vector_kado(view);
        StateObject features(in, "feature_buffer", "matrix_float");
        if (features.fail()) {
            LogError(SPrintf("Failed creation of feature_buffer: %s") << features.reason());
            return false;
        }
        Matrix<float> m;
        int const fBytes = unpack_memory_kado(m, features.data(), features.size());
        size_t const rows = copy.size();
        bool const fits = lBytes >= 0 && lBytes == labels.size() && fBytes >= 0 &&
                          fBytes == features.size() && m.x_size() == rows &&
                          (rows == 0 || m.y_size() == d);
        if (!fits) {
            // Rows that do not pair with the labels, or frames of another
            // width, would be read past their end.
            LogError(SPrintf("Restored feature_buffer (%d x %d) does not fit %d labels of "
                             "dimension %d.")
                     << int(m.x_size()) << int(m.y_size()) << int(rows) << dimM);
            return false;
        }
        if (rows > 0 && !AllFinite(m.begin_ptr(), rows * d)) {
            // One such frame would turn the call's statistics into no numbers.
            LogError("Restored feature_buffer holds a value that is not a finite number.");
            return false;
        }
        clear_for_restore();
        // The swap has to come after the clearing, which would otherwise empty the restored
        // labels.
        labelBufM.swap(copy);
        if (rows > 0) {
            featureBufM.AssignConst(uint32_t(rows), d, 0.0f);
            std::copy(m.begin_ptr(), m.end_ptr(), featureBufM.begin_ptr());
        }
        // Overrides what clear_for_restore() derives from a threshold of -1, because parked rows
        // are taken up only on the batch path.
        stochasticM = false;
        batchM->bufferM.cur_buf_size = 0;
        set_to_identity(W);
    } else if (state == fmllrStateNoneE) {
        clear_for_restore();
        set_to_identity(W);
    } else {
        LogError(SPrintf("Unknown fmllr state: %d") << state);
        return false;
    }
    KADO_TRACE(*getLogger(), INFO,
               SPrintf("debug: %d %d") << frameCountM << static_cast<int>(stochasticM));
    return true;
}

}  // namespace Kado
