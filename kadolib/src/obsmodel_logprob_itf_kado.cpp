// ObsModelLogProbItf: leaf scores from the labelled lists.
#include "obsmodel_logprob_itf_kado.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "printf_kado.h"

namespace Kado {

// The two buffers are held by reference and must outlive this object. Negative counts become 0, so
// that the per-id arrays get a valid size and every id is then refused.
ObsModelLogProbItf::ObsModelLogProbItf(ParamSet const& /*params*/, FrameBuffer<short>& ranks,
                                       FrameBuffer<float>& scores, int id_count, int list_length,
                                       LabelStep label)
    : ranksM(ranks),
      scoresM(scores),
      iIdCountM(std::max(id_count, 0)),
      iFrameIndexM(0),
      iListLengthM(std::max(list_length, 0)),
      iLoadedFrameM(-1),
      iLoadedLastFrameM(-1),
      scoresOfIdsM(size_t(iIdCountM), cNoScoreM),
      listedM(size_t(iIdCountM), 0),
      labelM(std::move(label))
{}

ObsModelLogProbItf::~ObsModelLogProbItf() = default;

bool ObsModelLogProbItf::open_segment(ParamSet const& /*params*/)
{
    iFrameIndexM = 0;
    // Without this, frame 0 of the new segment could pass for the frame 0 already loaded from the
    // previous one.
    iLoadedFrameM = -1;
    return true;
}

StatusCode ObsModelLogProbItf::prep_frame(bool blocking, DataStatus* status)
{
    if (iFrameIndexM < 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("ObsModelLogProbItf::prep_frame(): invalid frame index %d")
                           << iFrameIndexM,
                       errorBadArgumentE);
        return statusErrE;
    }
    if (iFrameIndexM > ranksM.get_last_published_frame()) {
        // The frame is not published yet, so the label step, if there is one, is asked to produce
        // it.
        if (labelM) {
            StatusCode const rc = labelM(iFrameIndexM, blocking);
            if (rc == statusErrE) {
                KADO_SET_ERROR(errorInfoM, "ObsModelLogProbItf::prep_frame(): labelling failed",
                               errorStepFailedE);
                return statusErrE;
            }
            // A step that succeeds may still not have published this frame. The caller then gets
            // end of file if the step or the buffer says the data is over, and otherwise is told
            // to wait.
            if (rc != statusOkE || iFrameIndexM > ranksM.get_last_published_frame())
                return rc == statusEofE || ranksM.is_end_of_data() ? statusEofE : statusWaitE;
        } else {
            return statusWaitE;
        }
    }
    if (status) *status = *ranksM.get_n_data_status(iFrameIndexM);
    return statusOkE;
}

bool ObsModelLogProbItf::load_frame()
{
    int const frame = iFrameIndexM;
    // The scores stay valid for repeated queries of one frame, but are rebuilt once another frame
    // has been published.
    if (frame == iLoadedFrameM && iLoadedLastFrameM == ranksM.get_last_published_frame())
        return true;
    // Dropping the mark first means that no failing return below can leave half-built scores
    // looking loaded.
    iLoadedFrameM = -1;
    if (frame < 0 || frame > ranksM.get_last_published_frame() ||
        frame > scoresM.get_last_published_frame())
        return false;
    short* ids = nullptr;
    float* scores = nullptr;
    DataStatus* words = nullptr;
    if (ranksM.get_n_frames_internal(frame, ids, 1, &words) <= 0 || !ids) return false;
    if (scoresM.get_n_frames_internal(frame, scores, 1, &words) <= 0 || !scores) return false;
    int const length = std::min({iListLengthM, ranksM.get_dim(), scoresM.get_dim()});
    if (length <= 0) return false;

    // The walk of the list: a listed id takes the score of its first
    // position; the list ends at an id -1 or a score that is not finite; an
    // id not met takes the last finite score passed (position 0's when
    // none).
    std::fill(listedM.begin(), listedM.end(), 0);
    // For ids 4, 2, -1 with scores -1, -3, -9, id 4 gets -1, id 2 gets -3 and every other id gets
    // -3. The -9 is not used, since the list ends before it.
    float worst = scores[0];
    bool remembered = false;
    for (int i = 0; i < length; ++i) {
        int const id = ids[i];
        if (id >= 0 && id < iIdCountM && !listedM[size_t(id)]) {
            listedM[size_t(id)] = 1;
            scoresOfIdsM[size_t(id)] = scores[i];
        }
        // The test stands after the assignment, so an id listed with a non-finite score keeps that
        // score, and before the update of worst, which therefore stays finite once a finite score
        // was passed.
        if (id == -1 || !std::isfinite(scores[i])) break;
        worst = scores[i];
        remembered = true;
    }
    if (!remembered) worst = scores[0];
    for (int id = 0; id < iIdCountM; ++id)
        if (!listedM[size_t(id)]) scoresOfIdsM[size_t(id)] = worst;
    iLoadedFrameM = frame;
    iLoadedLastFrameM = ranksM.get_last_published_frame();
    return true;
}

float ObsModelLogProbItf::get_log_prob(int id)
{
    // The range check comes before the load because id indexes the array directly.
    if (id < 0 || id >= iIdCountM) return cNoScoreM;
    if (!load_frame()) return cNoScoreM;
    return scoresOfIdsM[size_t(id)];
}

bool ObsModelLogProbItf::advance_frame()
{
    ++iFrameIndexM;
    return true;
}

bool ObsModelLogProbItf::set_frame_index(int frame)
{
    // The index is stored unchecked: a negative one is reported by the next prep_frame, and
    // load_frame refuses it.
    iFrameIndexM = frame;
    return true;
}

}  // namespace Kado
