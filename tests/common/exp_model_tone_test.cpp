// The exp-model observation model against real features: a model of three
// classes (low-level noise, line noise, the speech units) fitted to the
// cepstra of generated tone-language utterances and of a mains hum tells
// the speech frames of held-out utterances from their silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "om_gmm_diag_expmodel_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"
#include "tone_exp_model.h"
#include "tone_language.h"

namespace {

using kado_test::Features;
using kado_test::Split;
using Frames = kado_test::ToneFrames;
int const kDim = kado_tools::kToneDim;

TEST(ExpModelTone, TheSpeechClassWinsOnSpeechAndLosesOnSilence)
{
    kado_tools::ToneToolLogger();
    // The model below and the utterances in the loop come from this one language.
    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(7);
    kado_tools::ToneConditions const conditions;
    kado_tools::ExpModelRecipe const recipe = kado_test::ToneExpModel(language);

    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    builder.attach(params);
    params.insert("expmodel_file", "model");
    // Stored under the name that expmodel_file gives, and before a model is built, since the
    // model's constructor is handed only params and the source.
    builder.put_bytes("model", "ExpModel", kado_tools::ExpModelBlob(recipe));

    int speechFrames = 0, speechWins = 0, silenceFrames = 0, silenceLosses = 0;
    for (uint64_t seed = 1001; seed <= 1020; ++seed) {
        kado_tools::ToneUtterance const u =
            kado_tools::GenerateRandomToneUtterance(language, 3, conditions, seed);
        Frames frames, heldSilence, heldSpeech;
        ASSERT_TRUE(Features(u.samples, frames));
        Split(u, frames, heldSilence, heldSpeech);
        // Speech and silence frames are scored in separate runs, so the kind alone tells which
        // count a frame belongs to.
        for (int kind = 0; kind < 2; ++kind) {
            Frames const& set = kind == 0 ? heldSpeech : heldSilence;
            std::vector<kado_test::ScriptedFrame> script;
            for (auto const& frame : set)
                script.push_back({frame, Kado::dataOkE});
            // Declared before the model, which is given its address, so that it is destroyed after
            // it.
            kado_test::ScriptedFrameSource source(kDim, script, Kado::statusEofE, true);
            Kado::OMCtrlGmmDiagExpmodel model(params, &source);
            ASSERT_FALSE(model.get_error_info().is_error()) << model.get_error_info().get_message();
            ASSERT_TRUE(model.open_segment(Kado::ParamSet()));
            float scores[3];
            Kado::DataStatus status;
            // The loop also ends on an error, so the check after it is what tells the end of the
            // frames from a failure.
            while (model.read_frame(scores, true, &status) == Kado::statusOkE) {
                // scores[2] is the speech class, the other two are the noise classes. The
                // comparison is strict: scores of 1, 1, 1 are no win, which counts against the
                // model on speech and for it on silence.
                bool const wins = scores[2] > std::max(scores[0], scores[1]);
                if (kind == 0) {
                    ++speechFrames;
                    speechWins += wins;
                } else {
                    ++silenceFrames;
                    silenceLosses += !wins;
                }
            }
            ASSERT_FALSE(model.get_error_info().is_error());
        }
    }
    // Guards the divisions below and keeps a run without frames from passing.
    ASSERT_GT(speechFrames, 0);
    ASSERT_GT(silenceFrames, 0);
    double const speechRate = double(speechWins) / speechFrames;
    double const silenceRate = double(silenceLosses) / silenceFrames;
    std::printf(
        "speech class wins on %.1f %% of %d speech frames, loses on %.1f %% of %d "
        "silence frames\n",
        100 * speechRate, speechFrames, 100 * silenceRate, silenceFrames);
    // The rates are pooled over the frames of the 20 utterances, so a long utterance weighs more
    // than a short one; 95 wins in 100 speech frames just pass, 94 do not.
    EXPECT_GE(speechRate, 0.95);
    EXPECT_GE(silenceRate, 0.95);
}

}  // namespace
