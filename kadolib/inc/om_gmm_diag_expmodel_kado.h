// OMCtrlGmmDiagExpmodel: an observation model that scores each frame of a
// feature stream against the classes of an ExpModel, one log-likelihood per
// class (natural logarithm, larger is better).  The model-based speech
// detectors read its three class scores: classes 0 and 1 are non-speech,
// class 2 is speech.
//
// prep_frame pulls the frame at the position into the model's buffer once,
// get_log_prob scores that frame, advance_frame moves on.  Only frames marked ok are scored;
// silence and invalid frames pass with their status and no scores.
#ifndef KADO_OM_GMM_DIAG_EXPMODEL_KADO_H
#define KADO_OM_GMM_DIAG_EXPMODEL_KADO_H

#include <vector>

#include "expmodel_kado.h"
#include "front_end_itf_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"

namespace Kado {

class OMCtrlGmmDiagExpmodel : public ObsModelCtrl<float> {
public:
    // The score of a frame that cannot be scored (not prepared, not ok, a
    // class the model does not have).
    static constexpr float cNoScoreM = -3.4028235e38f;

    // Loads the model named by "expmodel_file" in params.  Errors go to the
    // error record ("Failed to initialize model: %s", an input of another
    // dimension than the model's); the maker checks it and discards the
    // model.  input is not owned and never opened or closed here.
    OMCtrlGmmDiagExpmodel(ParamSet const& params, FrontEndItf<float>* input);
    ~OMCtrlGmmDiagExpmodel() override;
    OMCtrlGmmDiagExpmodel(OMCtrlGmmDiagExpmodel const&) = delete;
    OMCtrlGmmDiagExpmodel& operator=(OMCtrlGmmDiagExpmodel const&) = delete;

    // The model's class count.
    int get_id_count() const override { return modelM.get_class_count(); }
    int get_frame_index() const override { return currentFrameM; }
    // Pulls the frame at the position into the buffer, once per frame.
    StatusCode prep_frame(bool blocking, DataStatus* status) override;
    // The class's log-likelihood for the prepared frame; cNoScoreM when no
    // ok frame is prepared at the position or the class is unknown.
    float get_log_prob(int id) override;
    bool advance_frame() override;
    // Prepares, scores into values (C values, when values is given and the
    // frame is ok) and advances.
    StatusCode read_frame(float* values, bool blocking, DataStatus* status) override;
    int get_fe_dim() const override { return modelM.get_dim(); }
    // Back to frame 0 with no frame held; params are not read.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

private:
    // The input's dimension against the model's; false with the error set.
    bool check_input_dim();
    void trace_result(int rc);

    FrontEndItf<float>* inputM;
    ExpModel modelM;
    // The frame most recently read (the model's dimension).
    std::vector<float> frameM;
    // The frame to be scored next, and the frame the buffer holds (-1: none).
    int currentFrameM = 0;
    int currentReadFrameM = -1;
    DataStatus dataStatusM;
    // Set once the input has shown the model's dimension.
    bool dimCheckedM = false;
};

}  // namespace Kado

#endif
