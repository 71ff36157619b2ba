// An observation model fed from a script: per frame the answer of
// prep_frame, the status word and the scores of the ids.  Optionally
// seekable.
#ifndef KADO_TESTS_SCRIPTED_OBS_MODEL_H
#define KADO_TESTS_SCRIPTED_OBS_MODEL_H

#include <cstdint>
#include <vector>

#include "obs_model_itf_kado.h"

namespace kado_test {

struct ScriptedScoreFrame {
    int prep;  // answer of prep_frame
    uint32_t status;
    std::vector<float> scores;
};

class ScriptedObsModel : public Kado::ObsModelCtrl<float> {
public:
    ScriptedObsModel(int ids, std::vector<ScriptedScoreFrame> frames, bool seekable = true,
                     Kado::ParamSet const& params = Kado::ParamSet())
        : Kado::ObsModelCtrl<float>(params),
          idsM(ids),
          framesM(std::move(frames)),
          seekableM(seekable)
    {}

    int get_id_count() const override { return idsM; }
    int get_frame_index() const override { return indexM; }

    Kado::StatusCode prep_frame(bool, Kado::DataStatus* status) override
    {
        ++prepsM;
        if (indexM < 0 || indexM >= static_cast<int>(framesM.size())) return Kado::statusEofE;
        ScriptedScoreFrame const& frame = framesM[indexM];
        if (frame.prep == Kado::statusErrE)
            Kado::SetErrorSubG(errorInfoM, "scripted model failure", 9, "scripted", 1);
        if (status) status->set_word(frame.status);
        return static_cast<Kado::StatusCode>(frame.prep);
    }

    float get_log_prob(int id) override
    {
        ++scoresM;
        return framesM[indexM].scores.at(id);
    }

    bool advance_frame() override
    {
        ++indexM;
        return true;
    }

    bool set_frame_index(int frame) override
    {
        if (!seekableM) return Kado::ObsModelCtrl<float>::set_frame_index(frame);
        indexM = frame;
        return true;
    }

    bool open_segment(Kado::ParamSet const&) override
    {
        indexM = 0;
        return true;
    }

    int preps() const { return prepsM; }
    int scores_read() const { return scoresM; }
    Kado::Logger& logger() { return loggerM; }

private:
    int idsM;
    std::vector<ScriptedScoreFrame> framesM;
    bool seekableM;
    int indexM = 0;
    int prepsM = 0;
    int scoresM = 0;
};

}  // namespace kado_test

#endif
