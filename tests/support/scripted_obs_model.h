// An observation model fed from a script: per frame the answer of
// prep_frame, the status word and the scores of the ids.  Optionally
// seekable.  ScriptedObsModelType is a module type of such models, made from
// parameters, for registration under a test name.
#ifndef KADO_TESTS_SCRIPTED_OBS_MODEL_H
#define KADO_TESTS_SCRIPTED_OBS_MODEL_H

#include <cstdint>
#include <string>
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
    // The interface's answers until set_frame_count / set_fe_dim.
    int get_frame_count() const override
    {
        return countSetM ? frameCountM : Kado::ObsModelCtrl<float>::get_frame_count();
    }
    int get_fe_dim() const override
    {
        return dimSetM ? feDimM : Kado::ObsModelCtrl<float>::get_fe_dim();
    }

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
        ++opensM;
        indexM = 0;
        if (failOpenM) {
            Kado::SetErrorSubG(errorInfoM, "scripted open failure", 4, "scripted", 1);
            return false;
        }
        return true;
    }

    void close_segment() override { ++closesM; }
    void set_fail_open(bool fail) { failOpenM = fail; }
    // The id count the model announces from now on; the scores stay.
    void set_id_count(int ids) { idsM = ids; }

    // The frame count and the front-end dimension the model announces.
    void set_frame_count(int count)
    {
        frameCountM = count;
        countSetM = true;
    }
    void set_fe_dim(int dim)
    {
        feDimM = dim;
        dimSetM = true;
    }
    void set_input(Kado::FrontEndItfBase* input) { inputM = input; }
    Kado::FrontEndItfBase* input() const { return inputM; }
    int opens() const { return opensM; }
    int closes() const { return closesM; }

    int preps() const { return prepsM; }
    // The script, to change between runs.
    std::vector<ScriptedScoreFrame>& frames() { return framesM; }
    int scores_read() const { return scoresM; }
    Kado::Logger& logger() { return loggerM; }

private:
    int idsM;
    std::vector<ScriptedScoreFrame> framesM;
    bool seekableM;
    int indexM = 0;
    int prepsM = 0;
    int scoresM = 0;
    int frameCountM = -1;
    int feDimM = -1;
    bool countSetM = false;
    bool dimSetM = false;
    int opensM = 0;
    int closesM = 0;
    bool failOpenM = false;
    Kado::FrontEndItfBase* inputM = nullptr;
};

// A module type whose running models play "frames" ok frames (default 0) of
// "ids" scores (default 1), frame f scoring id i with f + i / 10.  They
// announce "frame_count" and "fe_dim" (default -1), fail to open with
// "fail_open", and publish "frames_per_sec" when it is given.  The running
// model's parameters are the type's with the runtime ones over them.
class ScriptedObsModelType : public Kado::ObsModel<float> {
public:
    explicit ScriptedObsModelType(Kado::ParamSet const& params) : paramsM(params) {}

    ScriptedObsModel* new_obs_model_ctrl(Kado::ParamSet const& runtime,
                                         Kado::FrontEndItfBase* input) const override
    {
        Kado::ParamSet params;
        params.insert(paramsM, std::string());
        params.insert(runtime, std::string());
        int const ids = params.find_int("ids", 1);
        int const count = params.find_int("frames", 0);
        std::vector<ScriptedScoreFrame> frames;
        for (int f = 0; f < count; ++f) {
            std::vector<float> scores;
            for (int i = 0; i < ids; ++i)
                scores.push_back(static_cast<float>(f) + static_cast<float>(i) / 10.0f);
            frames.push_back({Kado::statusOkE, Kado::dataOkE, scores});
        }
        ScriptedObsModel* model = new ScriptedObsModel(ids, frames, true, params);
        model->set_frame_count(params.find_int("frame_count", -1));
        model->set_fe_dim(params.find_int("fe_dim", -1));
        model->set_fail_open(params.find_bool("fail_open", false));
        model->set_input(input);
        double const rate = params.find_float("frames_per_sec", 0.0);
        if (rate > 0.0) model->get_properties()->insert("frames_per_sec", rate);
        return model;
    }

    Kado::ParamSet const& params() const { return paramsM; }

private:
    Kado::ParamSet paramsM;
};

}  // namespace kado_test

#endif
