// ObsModelLogProbItf: the labeler's own leaf scores as an observation model.
//
// A view over the frames that the rank observation model has labelled: its
// rank buffer holds each frame's list of leaf ids, best first, and its score
// buffer the labeler's scores of those leaves (log-likelihoods without the
// acoustic weight).  A listed leaf gets its score; every other leaf the
// worst finite score of the list, which ends at the first id -1.  The view
// labels nothing itself: a frame exists for it once the rank observation
// model has labelled it.  Given the model's labelling step, the view asks
// for a frame not stored yet, so that a search reading only the view is
// fed; the end of a segment is learned from the rank buffer.
#ifndef KADO_OBSMODEL_LOGPROB_ITF_KADO_H
#define KADO_OBSMODEL_LOGPROB_ITF_KADO_H

#include <functional>
#include <vector>

#include "frame_buffer_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"

namespace Kado {

class ObsModelLogProbItf : public ObsModelItf<float> {
public:
    // The answer for an id outside the id count or a frame not stored.
    static constexpr float cNoScoreM = -1.0e10f;

    // Labels up to a frame (frame, blocking): statusOkE once it is stored,
    // statusWaitE, statusEofE past the end, statusErrE.
    using LabelStep = std::function<StatusCode(int, bool)>;

    // params is not read; the buffers belong to the rank observation model,
    // and so does label (may be empty: the view then only waits).
    ObsModelLogProbItf(ParamSet const& params, FrameBuffer<short>& ranks,
                       FrameBuffer<float>& scores, int id_count, int list_length,
                       LabelStep label = LabelStep());
    ~ObsModelLogProbItf() override;

    // Frame index 0.
    bool open_segment(ParamSet const& params);

    int get_id_count() const override { return iIdCountM; }
    int get_frame_index() const override { return iFrameIndexM; }
    // 1 with the frame's rank-buffer status for a stored frame; for one not
    // stored yet (status untouched): with a labelling step, its answer (-1
    // past the end, 0 while the input waits), without one 0, also past the
    // end; -2 for a negative frame index.
    StatusCode prep_frame(bool blocking, DataStatus* status) override;
    float get_log_prob(int id) override;
    bool advance_frame() override;
    bool set_frame_index(int frame) override;

private:
    // Fills the score of every id for the current frame; false when the
    // frame's list is not stored.
    bool load_frame();

    FrameBuffer<short>& ranksM;
    FrameBuffer<float>& scoresM;
    int iIdCountM;
    int iFrameIndexM;
    int iListLengthM;
    // The frame whose scores scoresOfIdsM holds (-1: none).
    int iLoadedFrameM;
    // The rank buffer's frame count when the frame was loaded: a new segment
    // in the buffers empties them first.
    int iLoadedLastFrameM;
    std::vector<float> scoresOfIdsM;
    std::vector<unsigned char> listedM;
    LabelStep labelM;
};

}  // namespace Kado

#endif
