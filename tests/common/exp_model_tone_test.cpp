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
#include "tone_language.h"

namespace {

using Frames = std::vector<std::vector<float>>;
int const kDim = kado_tools::kToneDim;

// Diagonal Gaussians of frames by k-means (k at most the frame count),
// weighted by their shares, with a variance floor.
std::vector<kado_tools::ExpGaussian> Fit(Frames const& frames, int k)
{
    k = std::min<int>(k, static_cast<int>(frames.size()));
    std::vector<std::vector<double>> means;
    for (int j = 0; j < k; ++j) {
        std::vector<float> const& seed = frames[frames.size() * size_t(j) / size_t(k)];
        means.emplace_back(seed.begin(), seed.end());
    }
    std::vector<int> owner(frames.size(), 0);
    for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < frames.size(); ++i) {
            double best = 1e300;
            for (int j = 0; j < k; ++j) {
                double d = 0;
                for (int e = 0; e < kDim; ++e)
                    d += (frames[i][size_t(e)] - means[size_t(j)][size_t(e)]) *
                         (frames[i][size_t(e)] - means[size_t(j)][size_t(e)]);
                if (d < best) best = d, owner[i] = j;
            }
        }
        for (int j = 0; j < k; ++j) {
            std::vector<double> sum(size_t(kDim), 0.0);
            int n = 0;
            for (size_t i = 0; i < frames.size(); ++i) {
                if (owner[i] != j) continue;
                ++n;
                for (int e = 0; e < kDim; ++e)
                    sum[size_t(e)] += frames[i][size_t(e)];
            }
            if (n == 0) continue;
            for (int e = 0; e < kDim; ++e)
                means[size_t(j)][size_t(e)] = sum[size_t(e)] / n;
        }
    }
    std::vector<kado_tools::ExpGaussian> gaussians;
    for (int j = 0; j < k; ++j) {
        kado_tools::ExpGaussian g;
        g.mean = means[size_t(j)];
        g.var.assign(size_t(kDim), 0.0);
        int n = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (owner[i] != j) continue;
            ++n;
            for (int e = 0; e < kDim; ++e) {
                double const d = frames[i][size_t(e)] - g.mean[size_t(e)];
                g.var[size_t(e)] += d * d;
            }
        }
        if (n == 0) continue;
        for (double& v : g.var)
            v = std::max(v / n, 1e-2);
        g.weight = static_cast<double>(n) / frames.size();
        gaussians.push_back(g);
    }
    return gaussians;
}

bool Features(std::vector<int16_t> const& samples, Frames& out)
{
    std::vector<float> features;
    std::string error;
    if (!kado_tools::ToneFeatures(samples, {}, features, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    for (size_t f = 0; f + kDim <= features.size(); f += kDim)
        out.emplace_back(features.begin() + long(f), features.begin() + long(f + kDim));
    return true;
}

// A mains hum (50 Hz and its odd harmonics) over faint white noise.
std::vector<int16_t> LineNoise(double seconds, uint32_t seed)
{
    std::mt19937 engine(seed);
    std::normal_distribution<double> noise(0.0, 20.0);
    std::vector<int16_t> samples(size_t(seconds * kado_tools::kToneRate));
    for (size_t i = 0; i < samples.size(); ++i) {
        double const t = double(i) / kado_tools::kToneRate;
        double v = 0;
        for (int h = 1; h <= 9; h += 2)
            v += 1500.0 / h * std::sin(2 * M_PI * 50.0 * h * t);
        samples[i] = static_cast<int16_t>(std::lround(v + noise(engine)));
    }
    return samples;
}

// The frames of utterances split by their labels: silence (leaf 0) and
// speech.  Frames next to a change between the two are left out: their
// windows hold both.
void Split(kado_tools::ToneUtterance const& utterance, Frames const& frames, Frames& silence,
           Frames& speech)
{
    std::vector<int> const leaves = utterance.frame_leaves(int64_t(frames.size()));
    for (size_t f = 0; f < frames.size(); ++f) {
        bool const isSpeech = leaves[f] != 0;
        bool const edge = (f > 0 && (leaves[f - 1] != 0) != isSpeech) ||
                          (f + 1 < frames.size() && (leaves[f + 1] != 0) != isSpeech);
        if (edge) continue;
        (isSpeech ? speech : silence).push_back(frames[f]);
    }
}

TEST(ExpModelTone, TheSpeechClassWinsOnSpeechAndLosesOnSilence)
{
    kado_tools::ToneToolLogger();
    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(7);
    kado_tools::ToneConditions const conditions;
    Frames silence, line, speech;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        kado_tools::ToneUtterance const u =
            kado_tools::GenerateRandomToneUtterance(language, 3, conditions, seed);
        Frames frames;
        ASSERT_TRUE(Features(u.samples, frames));
        Split(u, frames, silence, speech);
    }
    ASSERT_TRUE(Features(LineNoise(3.0, 1), line));
    kado_tools::ExpModelRecipe recipe;
    recipe.dim = kDim;
    recipe.classes = {Fit(silence, 4), Fit(line, 2), Fit(speech, 16)};

    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    builder.attach(params);
    params.insert("expmodel_file", "model");
    builder.put_bytes("model", "ExpModel", kado_tools::ExpModelBlob(recipe));

    int speechFrames = 0, speechWins = 0, silenceFrames = 0, silenceLosses = 0;
    for (uint64_t seed = 1001; seed <= 1020; ++seed) {
        kado_tools::ToneUtterance const u =
            kado_tools::GenerateRandomToneUtterance(language, 3, conditions, seed);
        Frames frames, heldSilence, heldSpeech;
        ASSERT_TRUE(Features(u.samples, frames));
        Split(u, frames, heldSilence, heldSpeech);
        for (int kind = 0; kind < 2; ++kind) {
            Frames const& set = kind == 0 ? heldSpeech : heldSilence;
            std::vector<kado_test::ScriptedFrame> script;
            for (auto const& frame : set)
                script.push_back({frame, Kado::dataOkE});
            kado_test::ScriptedFrameSource source(kDim, script, Kado::statusEofE, true);
            Kado::OMCtrlGmmDiagExpmodel model(params, &source);
            ASSERT_FALSE(model.get_error_info().is_error()) << model.get_error_info().get_message();
            ASSERT_TRUE(model.open_segment(Kado::ParamSet()));
            float scores[3];
            Kado::DataStatus status;
            while (model.read_frame(scores, true, &status) == Kado::statusOkE) {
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
    ASSERT_GT(speechFrames, 0);
    ASSERT_GT(silenceFrames, 0);
    double const speechRate = double(speechWins) / speechFrames;
    double const silenceRate = double(silenceLosses) / silenceFrames;
    std::printf(
        "speech class wins on %.1f %% of %d speech frames, loses on %.1f %% of %d "
        "silence frames\n",
        100 * speechRate, speechFrames, 100 * silenceRate, silenceFrames);
    EXPECT_GE(speechRate, 0.95);
    EXPECT_GE(silenceRate, 0.95);
}

}  // namespace
