// FmllrCtrl: adapts the features to the current caller during a call.  After
// each recognised utterance compute aligns the best hypothesis (the forced
// alignment control), accumulates the aligned frames into the fMLLR wrapper
// and lets it rewrite the feature transform, a dim x (dim + 1) matrix
// [A | b] that the front end's matrix-multiply module applies to the
// following frames.  The composition owns that matrix and hands it to both
// under "matrix_pointer".
//
// A segment's parameters: "enable-adaptation" (kept until a segment gives it
// again), "new-call" (back to the identity) and, otherwise, a saved state of
// the wrapper, which open_segment restores.  An estimate whose square part
// strays more than "max_delta_from_identity" from the identity is thrown
// away.
//
// A control whose init failed refuses its calls: open_segment false,
// compute -2.
#ifndef KADO_FMLLR_CTRL_KADO_H
#define KADO_FMLLR_CTRL_KADO_H

#include <string>

#include "adapt_fmllr_kado.h"
#include "align_ctrl_kado.h"
#include "basic_search_result.h"
#include "clock_timer.h"
#include "front_end_kado.h"
#include "matrix_kado.h"
#include "param_set_kado.h"
#include "search_itf_kado.h"
#include "semaphore_kado.h"
#include "task_kado.h"

namespace Kado {

class FmllrCtrl;

// The producer through which a task of the composition runs an FmllrCtrl
// once per utterance, after the search: while the task that produces the
// search's result has not finished, its own task waits on that task's
// semaphore; then it computes the control once, answers the control's
// result in the task's terms (a frame count above 0 is "produced", 0, -1
// and -2 stay as they are) and, at every later call of the segment, the
// end of data, which finishes its task.  The control's open_segment starts
// a new segment.  Owned by its control; the task only points to it.
class FmllrCtrlProducer : public CtrlBase {
public:
    explicit FmllrCtrlProducer(FmllrCtrl& control) : controlM(control) {}
    FmllrCtrlProducer(FmllrCtrlProducer const&) = delete;
    FmllrCtrlProducer& operator=(FmllrCtrlProducer const&) = delete;

    // task: the task this producer runs in; search: the semaphore of the
    // search's producer.  Neither is owned.
    void attach(Task* task, Semaphore* search)
    {
        taskM = task;
        searchM = search;
    }
    // The next compute belongs to a new segment.
    void new_segment() { doneM = false; }

    bool open_segment(ParamSet const&) override { return true; }
    void close_segment() override {}
    StatusCode compute(bool single, bool blocking) override;
    int get_buffered_frame_count() override { return 0; }
    ParamSet* get_properties() override { return &propertiesM; }
    // The control's error record (a refused wait is copied into it).
    ErrorInfo& get_error_info() override;

private:
    FmllrCtrl& controlM;
    Task* taskM = nullptr;
    Semaphore* searchM = nullptr;
    bool doneM = false;
    ParamSet propertiesM;
};

// The timer "fmllr" of kadotimer, set by the first init: the adaptation work
// of each utterance, one hit per adapted utterance.
extern ClockTimerUnit* fmllrTimerS;

class FmllrCtrl : public CtrlBase {
public:
    FmllrCtrl() : producerM(*this) {}
    ~FmllrCtrl() override;
    FmllrCtrl(FmllrCtrl const&) = delete;
    FmllrCtrl& operator=(FmllrCtrl const&) = delete;

    // Keeps the streams, the search and the aligner (none owned), finds the
    // shared transform under "matrix_pointer" and makes the wrapper from
    // params.  False with the error record set; every later call is
    // refused with that reason.
    bool init(ParamSet const& params, FrontEndItf<float>* unadapted, FrontEndItf<float>* adapted,
              SearchCtrl<float>* search, AlignCtrl* aligner);

    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}
    // Adapts on the search's result: the search's buffered frame count;
    // 0 without a hypothesis; 1 when adaptation is off or the dictionary
    // is missing; -1 when the alignment fails; -2 without a result (or
    // without a working set-up).
    StatusCode compute(bool single, bool blocking) override;
    int get_buffered_frame_count() override { return 0; }
    ParamSet* get_properties() override { return &propertiesM; }
    // The wrapper's state while adaptation is on.
    bool get_state(ParamSet& state) override;
    ErrorInfo& get_error_info() override { return errorInfoM; }

    // Wrapper reset and identity transform.
    void reset();
    // The largest |A(i, j) - delta(i, j)| over the square part.
    float distance_from_identity() const;

    // The producer that runs this control in a task of the composition.
    FmllrCtrlProducer& get_producer() { return producerM; }

    FmllrWrap* get_estimator() { return estimatorM; }
    Matrix<float>* get_transform() { return transformM; }
    int get_dimension() const { return dimensionM; }
    bool is_enabled() const { return enabledM; }

private:
    bool init_sub(ParamSet const& params, FrontEndItf<float>* unadapted,
                  FrontEndItf<float>* adapted, SearchCtrl<float>* search, AlignCtrl* aligner);
    bool ready();
    StatusCode compute_sub();
    void make_identity();

    FrontEndItf<float>* unadaptedM = nullptr;
    FrontEndItf<float>* adaptedM = nullptr;
    SearchCtrl<float>* searchM = nullptr;
    // Why the last init failed ("" when it did not).
    std::string initFailureM;
    AlignCtrl* alignerM = nullptr;
    FmllrWrap* estimatorM = nullptr;
    Matrix<float>* transformM = nullptr;
    ErrorInfo errorInfoM;
    int dimensionM = 0;
    bool enabledM = true;
    ParamSet propertiesM;
    float maxDeltaM = 1.0f;
    BasicSearchResult<float> resultM;
    FmllrCtrlProducer producerM;
};

}  // namespace Kado

#endif
