/*
 * Turns the frames of a front end into one score per class of a model. prep_frame pulls the
 * current frame into a buffer, get_log_prob scores that buffered frame for one class, and
 * advance_frame moves on; read_frame does all of this in one call. Two counters tie them together:
 * the frame wanted and the frame held. Scores are given only while the two agree, so after each
 * advance prep_frame has to succeed again first.
 */
#include "om_gmm_diag_expmodel_kado.h"

#include "printf_kado.h"

namespace Kado {

OMCtrlGmmDiagExpmodel::OMCtrlGmmDiagExpmodel(ParamSet const& params, FrontEndItf<float>* input)
    : inputM(input), modelM(params)
{
    dataStatusM = dataSilenceE;
    // The constructor reports failure through errorInfoM and returns early, so a caller has to
    // look there before using the object.
    if (modelM.get_error_info().is_error()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Failed to initialize model: %s")
                           << modelM.get_error_info().get_message(),
                       errorGenericE);
        return;
    }
    frameM.assign(static_cast<size_t>(modelM.get_dim()), 0.0f);
    if (!inputM) {
        KADO_SET_ERROR(errorInfoM, "OMCtrlGmmDiagExpmodel: no input front end.", errorBadArgumentE);
        return;
    }
    // An input that does not know its dimension yet is checked at its first
    // frame.
    if (inputM->get_dim() > 0) check_input_dim();
}

OMCtrlGmmDiagExpmodel::~OMCtrlGmmDiagExpmodel() {}

bool OMCtrlGmmDiagExpmodel::check_input_dim()
{
    int const dim = inputM->get_dim();
    if (dim != modelM.get_dim()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("OMCtrlGmmDiagExpmodel: input dimension %d differs from the "
                               "model's %d")
                           << dim << modelM.get_dim(),
                       errorBadSetupE);
        return false;
    }
    // The mark is set only on a match, so a wrong dimension is checked and reported again at the
    // next attempt.
    dimCheckedM = true;
    return true;
}

StatusCode OMCtrlGmmDiagExpmodel::prep_frame(bool blocking, DataStatus* status)
{
    // A repeated call for the held frame answers from the stored status and pulls nothing more
    // from the input.
    if (currentReadFrameM == currentFrameM) {
        if (status) *status = dataStatusM;
        return statusOkE;
    }
    // A model that failed to load has no frame buffer to read into.
    if (!inputM || modelM.get_class_count() <= 0) {
        KADO_SET_ERROR(errorInfoM, "OMCtrlGmmDiagExpmodel: no model or no input.",
                       errorStepFailedE);
        return statusErrE;
    }
    if (!dimCheckedM && !check_input_dim()) return statusErrE;
    // The input is repositioned only when it stands elsewhere, so reading frame after frame needs
    // no seek.
    if (inputM->get_frame_index() != currentFrameM && !inputM->set_frame_index(currentFrameM)) {
        KADO_COPY_ERROR(errorInfoM, inputM->get_error_info(),
                        SPrintf("Error setting front end frame to %d") << currentFrameM);
        return statusErrE;
    }
    // The model keeps the frame's status even when the caller gives no word.
    DataStatus local;
    DataStatus* word = status ? status : &local;
    FramePull const pull{"OMCtrlGmmDiagExpmodel", "Error reading frame %d",
                         "OMCtrlGmmDiagExpmodel: Unknown return code %d from front end "
                         "read_frame.",
                         errorInvalidValueE, currentFrameM};
    StatusCode const rc =
        PullFrameG(*inputM, frameM.data(), modelM.get_dim(), blocking, word, errorInfoM, pull);
    // Both the stored status and the held frame number stay as they were, so the next call tries
    // the same frame again.
    if (rc != statusOkE) return rc;
    dataStatusM = *word;
    currentReadFrameM = currentFrameM;
    return statusOkE;
}

float OMCtrlGmmDiagExpmodel::get_log_prob(int id)
{
    // A score needs the current frame in the buffer and an ordinary data status; silence and a
    // frame not yet read give cNoScoreM.
    if (currentReadFrameM != currentFrameM || dataStatusM != dataOkE) return cNoScoreM;
    float* posteriors = nullptr;
    int count = 0;
    float const score = modelM.calc_posteriors(frameM.data(), id, posteriors, count);
    // A count of 0 means that the model computed nothing for this id, so the returned score is not
    // used.
    return count > 0 ? score : cNoScoreM;
}

bool OMCtrlGmmDiagExpmodel::advance_frame()
{
    ++currentFrameM;
    return true;
}

StatusCode OMCtrlGmmDiagExpmodel::read_frame(float* values, bool blocking, DataStatus* status)
{
    StatusCode const rc = prep_frame(blocking, status);
    if (rc == statusErrE) {
        KADO_ADD_INFO(errorInfoM, "OMCtrlGmmDiagExpmodel::read_frame()");
        return statusErrE;
    }
    if (rc != statusOkE) {
        trace_result(rc);
        return rc;
    }
    // Silence and invalid frames pass with their status and no scores.
    if (values && dataStatusM == dataOkE) {
        int const count = modelM.get_class_count();
        for (int i = 0; i < count; ++i)
            values[i] = get_log_prob(i);
    }
    // The advance must follow the scoring loop: once the counters differ, get_log_prob would
    // return cNoScoreM for each class.
    advance_frame();
    if (status) *status = dataStatusM;
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("om_gmm_diag_expmodel::read_frame() rc=(%d) data_status=(%d) "
                       "get_frame_index()=(%d)")
                   << static_cast<int>(statusOkE) << static_cast<int>(dataStatusM.get_word())
                   << currentFrameM);
    return statusOkE;
}

void OMCtrlGmmDiagExpmodel::trace_result(int rc)
{
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("om_gmm_diag_expmodel::read_frame() rc=(%d) get_frame_index()=(%d)")
                   << rc << currentFrameM);
}

bool OMCtrlGmmDiagExpmodel::open_segment(ParamSet const&)
{
    currentFrameM = 0;
    // The -1 forces a fresh read of frame 0, even if the last segment stopped while holding its
    // own frame 0. The dimension check is not repeated.
    currentReadFrameM = -1;
    dataStatusM = dataSilenceE;
    return true;
}

}  // namespace Kado
