/*
 * Adapts a feature transform to the speech just recognised. init() borrows the matrix from the
 * parameters and builds the estimator that will fill it; open_segment() then starts from identity
 * or from a saved state. Once the search task has finished, the producer runs compute() a single
 * time per segment: the best hypothesis is aligned, the estimator gathers statistics from the
 * alignment, and the matrix is updated in place. A matrix that strays too far from identity is
 * thrown away. Failures are recorded in the control's errorInfoM, which the producer shares.
 */
#include "fmllr_ctrl_kado.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <string>

#include "adapt_fmllr_algo_impl_kado.h"
#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

// One timer for all controls, looked up again by each init.
ClockTimerUnit* fmllrTimerS = nullptr;

namespace {

char const kMatrixC[] = "Kado::Matrix<float>*";
// The registry keys its timers by the name's address.
char const kFmllrTimerNameC[] = "fmllr";

// Stops the timer on every way out of the timed work.
class TimerRun {
public:
    // A null timer is allowed and simply means that nothing is measured.
    explicit TimerRun(ClockTimerUnit* timer) : timerM(timer)
    {
        if (timerM) timerM->Start();
    }
    ~TimerRun()
    {
        if (timerM) timerM->Stop();
    }
    // A copy would stop the same timer a second time from its own destructor.
    TimerRun(TimerRun const&) = delete;
    TimerRun& operator=(TimerRun const&) = delete;

private:
    ClockTimerUnit* timerM;
};

}  // namespace

// The wrapper's only owner is this control.
FmllrWrap::~FmllrWrap()
{
    delete stochM;
    delete batchM;
    delete modelM;
}

FmllrCtrl::~FmllrCtrl() { delete estimatorM; }

// Keeps the text of a failed set-up apart from errorInfoM, because ready() overwrites that record
// and quotes the text in each later refusal.
bool FmllrCtrl::init(ParamSet const& params, FrontEndItf<float>* unadapted,
                     FrontEndItf<float>* adapted, SearchCtrl<float>* search, AlignCtrl* aligner)
{
    bool const ok = init_sub(params, unadapted, adapted, search, aligner);
    initFailureM = ok ? std::string() : errorInfoM.get_message();
    return ok;
}

bool FmllrCtrl::init_sub(ParamSet const& params, FrontEndItf<float>* unadapted,
                         FrontEndItf<float>* adapted, SearchCtrl<float>* search, AlignCtrl* aligner)
{
    // These four are borrowed and must outlive the control; the estimator is the only object
    // deleted here.
    unadaptedM = unadapted;
    adaptedM = adapted;
    searchM = search;
    alignerM = aligner;
    fmllrTimerS = kadotimer.sign(kFmllrTimerNameC);
    // The old estimator goes first, so that a repeated init that fails leaves none behind and
    // ready() refuses to work with it.
    delete estimatorM;
    estimatorM = nullptr;
    try {
        transformM =
            static_cast<Matrix<float>*>(params.find_ptr("matrix_pointer", kMatrixC, nullptr));
        if (!transformM) {
            KADO_SET_ERROR(errorInfoM, "Fmllr matrix not found", errorGenericE);
            return false;
        }
        // Zero means not known yet; the first enabled segment takes the dimension from the
        // unadapted front end.
        dimensionM = 0;
        if (!alignerM) {
            KADO_SET_ERROR(errorInfoM, "Pointer to Alignment control module is null.",
                           errorGenericE);
            return false;
        }
        // The aligner has to be checked before this line, which reads its pStatePostM. The
        // estimator stays in a local until it is known to be free of errors, and its message is
        // used before it is deleted.
        FmllrWrap* estimator = new FmllrWrap(params, adapted, unadapted, alignerM->pStatePostM);
        if (estimator->get_error_info().is_error()) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Failed to initialize FMLLR estimator: %s")
                               << estimator->get_error_info().get_message(),
                           errorGenericE);
            delete estimator;
            return false;
        }
        estimatorM = estimator;
        maxDeltaM = static_cast<float>(params.find_float("max_delta_from_identity", 1.0));
        return true;
    } catch (std::bad_alloc const&) {
        KADO_SET_ERROR(errorInfoM, "FmllrCtrl::init(): out of memory", errorNoMemoryE);
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, e.what(), errorGenericE);
    }
    // Reached only after an exception, which can also come after estimatorM was set, as when
    // reading max_delta_from_identity throws.
    delete estimatorM;
    estimatorM = nullptr;
    return false;
}

bool FmllrCtrl::ready()
{
    if (estimatorM && transformM && alignerM && unadaptedM && searchM) return true;
    // The reason the set-up failed stays with every refusal.
    KADO_SET_ERROR(errorInfoM,
                   "The fmllr control was not initialised" +
                       (initFailureM.empty() ? std::string(".") : ": " + initFailureM),
                   errorStepFailedE);
    return false;
}

// Sizes the matrix to d rows and d + 1 columns, the last column staying zero. For d = 2 the rows
// are 1 0 0 and 0 1 0.
void FmllrCtrl::make_identity()
{
    Matrix<float>& w = *transformM;
    uint32_t const d = uint32_t(dimensionM);
    w.AssignConst(d, d + 1, 0.0f);
    for (uint32_t i = 0; i < d; ++i)
        w(i, i) = 1.0f;
}

// Does nothing before a successful init. dimensionM must be set first, since make_identity() takes
// the size from it.
void FmllrCtrl::reset()
{
    if (!estimatorM || !transformM) return;
    estimatorM->reset();
    make_identity();
}

// Returns the largest absolute difference of a single element from identity. The extra last column
// is left out, because the columns stop at dimensionM: a diagonal element of 1.3 and another
// element of -0.4 give 0.4, whatever the last column holds.
float FmllrCtrl::distance_from_identity() const
{
    float distance = 0.0f;
    if (!transformM) return distance;
    Matrix<float> const& w = *transformM;
    uint32_t const rows = std::min(uint32_t(dimensionM), w.x_size());
    uint32_t const cols = std::min(uint32_t(dimensionM), w.y_size());
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) {
            float const delta = std::fabs(w(i, j) - (i == j ? 1.0f : 0.0f));
            // An element that is not a number is as far as can be.
            if (!std::isfinite(delta)) return INFINITY;
            if (delta > distance) distance = delta;
        }
    }
    return distance;
}

// Prepares the matrix and the aligner for a new segment. Exceptions are turned into an error
// record and false.
bool FmllrCtrl::open_segment(ParamSet const& params)
{
    // Done ahead of all checks, so the producer is told of the segment even when it is refused or
    // adaptation is off.
    producerM.new_segment();
    if (!ready()) return false;
    try {
        params.find("enable-adaptation", enabledM);
        // Being switched off is not an error; compute_sub() then returns statusOkE without
        // touching the matrix.
        if (!enabledM) return true;
        if (dimensionM == 0) {
            int const dim = unadaptedM->get_dim();
            if (dim == 0) {
                KADO_SET_ERROR(errorInfoM, "Feature dimension cannot be 0", errorGenericE);
                return false;
            }
            // The wrapper reads frames of its model's dimension.
            if (dim != estimatorM->get_dim()) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("Feature dimension (%d) differs from the dimension of the "
                                       "fmllr model (%d).")
                                   << dim << estimatorM->get_dim(),
                               errorMismatchE);
                return false;
            }
            dimensionM = dim;
            // Gives the matrix its size before put_state() below may be asked to fill it.
            reset();
        }
        Logger& log = *getLogger();
        // A new call starts again from identity; otherwise the adaptation goes on from the state
        // carried in the parameters, and failing to restore it refuses the segment.
        if (params.find_bool("new-call", false)) {
            KADO_TRACE(log, DEBUG, std::string("FmllrCtrl: new call."));
            reset();
        } else if (!estimatorM->put_state(params, *transformM)) {
            KADO_SET_ERROR(errorInfoM, "FmllrCtrl: the saved fmllr state cannot be restored.",
                           errorMissingObjectE);
            return false;
        }
        if (!alignerM->open_segment(params)) {
            KADO_COPY_ERROR(errorInfoM, alignerM->get_error_info(),
                            "Open segment failed for align_ctrl in fmllr_ctrl open_segment().");
            return false;
        }
        return true;
    } catch (std::bad_alloc const&) {
        KADO_SET_ERROR(errorInfoM, "FmllrCtrl::open_segment(): out of memory", errorNoMemoryE);
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, e.what(), errorGenericE);
    }
    return false;
}

// Both flags are ignored. This layer checks readiness and turns exceptions into statusErrE.
StatusCode FmllrCtrl::compute(bool, bool)
{
    if (!ready()) return statusErrE;
    try {
        return compute_sub();
    } catch (std::bad_alloc const&) {
        KADO_SET_ERROR(errorInfoM, "FmllrCtrl::compute(): out of memory", errorNoMemoryE);
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, e.what(), errorGenericE);
    }
    // An exception may have left compute_sub() before it cleared these two, and the aligner must
    // not keep pointers that were lent for one compute.
    alignerM->pResultM = nullptr;
    alignerM->pDictionaryM = nullptr;
    return statusErrE;
}

// Returns the number of buffered frames as the status on success, which
// FmllrCtrlProducer::compute() folds into statusOkE.
StatusCode FmllrCtrl::compute_sub()
{
    if (!enabledM) return statusOkE;
    int const frames = searchM->get_buffered_frame_count();
    if (!searchM->get_result(resultM, 1)) {
        KADO_SET_ERROR(errorInfoM, "Failed to get search result", errorGenericE);
        return statusErrE;
    }
    // No hypothesis, or one without tokens, gives nothing to align.
    if (resultM.get_hyp_count() < 1 || resultM.get_tok_count(0) < 1) return statusWaitE;
    // The tokens' lexemes are words of the grammar that found them, which
    // the tokens name; the hypothesis may name another grammar that carries
    // the same phrase.  Tokens that name none go by the hypothesis.
    int handle = resultM.get_vocabulary_handle(0);
    for (int t = 0; t < resultM.get_tok_count(0); ++t) {
        int const own = resultM(0, t)->get_vocabulary_handle();
        if (own == -1) continue;
        handle = own;
        break;
    }
    Dictionary<short>* dictionary = nullptr;
    if (!searchM->get_dictionary(handle, dictionary) || !dictionary) {
        KADO_SET_ERROR(errorInfoM, "Failed to get search dictionary.", errorGenericE);
        return statusOkE;
    }
    Logger& log = *getLogger();
    {
        TimerRun timed(fmllrTimerS);
        // The aligner takes its input through these members, so both must be set before its
        // compute().
        alignerM->pResultM = &resultM;
        alignerM->pDictionaryM = dictionary;
        StatusCode const aligned = alignerM->compute(true, true);
        // The result and the dictionary are this compute's only.
        alignerM->pResultM = nullptr;
        alignerM->pDictionaryM = nullptr;
        if (aligned == statusErrE) {
            KADO_COPY_ERROR(errorInfoM, alignerM->get_error_info(),
                            "Computation of alignments failed for fmllr_ctrl.");
            return statusEofE;
        }
        // Has to follow the alignment, which this accumulation relies on for startFrameM.
        estimatorM->accu(alignerM->startFrameM);
        // A failed update is only logged; the distance check below still runs on whatever the
        // matrix holds.
        if (!estimatorM->update(*transformM))
            KADO_TRACE(log, WARNING, std::string("No fmllr update"));
        float const distance = distance_from_identity();
        KADO_TRACE(log, INFO,
                   SPrintf("FmllrCtrl: Difference from identity: %f") << double(distance));
        // A distance equal to the limit is kept. With the default limit of 1.0, 1.2 causes a
        // reset, and so does the infinity returned for an element that is not finite.
        if (distance > maxDeltaM) {
            KADO_TRACE(log, INFO,
                       SPrintf("FmllrCtrl: Resetting fmllr due to large difference from "
                               "identity: %f")
                           << double(distance));
            reset();
        }
        if (GetLogLevelG() == DEBUG) {
            std::string line = "Fmllr diagonal elements:";
            Matrix<float> const& w = *transformM;
            uint32_t const n = std::min(std::min(uint32_t(dimensionM), w.x_size()), w.y_size());
            for (uint32_t i = 0; i < n; ++i)
                line += (SPrintf(" %.2f") << double(w(i, i))).str();
            KADO_TRACE(log, DEBUG, line);
        }
    }
    return static_cast<StatusCode>(frames);
}

// Tries once per segment, after the search task has finished. Until then it waits and returns
// statusWaitE, and the next call tests the task again.
StatusCode FmllrCtrlProducer::compute(bool single, bool blocking)
{
    if (doneM) return statusEofE;
    // Without a search or an owning task there is nothing to wait for; a missing search is then
    // reported by the control's ready().
    Task* const search_task = searchM ? searchM->get_owner() : nullptr;
    if (search_task && !search_task->isFinished()) {
        if (!taskM) {
            KADO_SET_ERROR(controlM.get_error_info(),
                           "FmllrCtrlProducer::compute(): no task to wait in.", errorGenericE);
            return statusErrE;
        }
        if (searchM->wait(taskM) == statusErrE) {
            KADO_COPY_ERROR(controlM.get_error_info(), searchM->get_error_info(),
                            "FmllrCtrlProducer::compute()");
            return statusErrE;
        }
        return statusWaitE;
    }
    // Set before the work, so that a compute that fails is not repeated when the task calls again.
    doneM = true;
    int const result = controlM.compute(single, blocking);
    // A positive result is a frame count, not a code: 250 frames become statusOkE. Zero and
    // negative values pass through as they are.
    return result > 0 ? statusOkE : static_cast<StatusCode>(result);
}

ErrorInfo& FmllrCtrlProducer::get_error_info() { return controlM.get_error_info(); }

// The counterpart of put_state() in open_segment(). With adaptation off or no estimator, nothing
// is written and the call still succeeds.
bool FmllrCtrl::get_state(ParamSet& state)
{
    if (!enabledM || !estimatorM || !transformM) return true;
    return estimatorM->get_state(state, *transformM);
}

}  // namespace Kado
