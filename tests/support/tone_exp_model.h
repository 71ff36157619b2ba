// The three-class exp-model of the tone language for the tests: diagonal
// Gaussians fitted by k-means to the cepstra of generated utterances, split
// by their labels into silence and speech, and of a mains hum (line noise).
// Header only.
#ifndef KADO_TESTS_TONE_EXP_MODEL_H
#define KADO_TESTS_TONE_EXP_MODEL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "tone_language.h"

namespace kado_test {

using ToneFrames = std::vector<std::vector<float>>;
int const kToneExpDim = kado_tools::kToneDim;

// Diagonal Gaussians of frames by k-means (k at most the frame count),
// weighted by their shares, with a variance floor.
inline std::vector<kado_tools::ExpGaussian> Fit(ToneFrames const& frames, int k)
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
                for (int e = 0; e < kToneExpDim; ++e)
                    d += (frames[i][size_t(e)] - means[size_t(j)][size_t(e)]) *
                         (frames[i][size_t(e)] - means[size_t(j)][size_t(e)]);
                if (d < best) best = d, owner[i] = j;
            }
        }
        for (int j = 0; j < k; ++j) {
            std::vector<double> sum(size_t(kToneExpDim), 0.0);
            int n = 0;
            for (size_t i = 0; i < frames.size(); ++i) {
                if (owner[i] != j) continue;
                ++n;
                for (int e = 0; e < kToneExpDim; ++e)
                    sum[size_t(e)] += frames[i][size_t(e)];
            }
            if (n == 0) continue;
            for (int e = 0; e < kToneExpDim; ++e)
                means[size_t(j)][size_t(e)] = sum[size_t(e)] / n;
        }
    }
    std::vector<kado_tools::ExpGaussian> gaussians;
    for (int j = 0; j < k; ++j) {
        kado_tools::ExpGaussian g;
        g.mean = means[size_t(j)];
        g.var.assign(size_t(kToneExpDim), 0.0);
        int n = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (owner[i] != j) continue;
            ++n;
            for (int e = 0; e < kToneExpDim; ++e) {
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

inline bool Features(std::vector<int16_t> const& samples, ToneFrames& out)
{
    std::vector<float> features;
    std::string error;
    if (!kado_tools::ToneFeatures(samples, {}, features, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    for (size_t f = 0; f + kToneExpDim <= features.size(); f += kToneExpDim)
        out.emplace_back(features.begin() + long(f), features.begin() + long(f + kToneExpDim));
    return true;
}

// A mains hum (50 Hz and its odd harmonics) over faint white noise.
inline std::vector<int16_t> LineNoise(double seconds, uint32_t seed)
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

// The frames of utterances split by their labels: silence (its leaves) and
// speech.  Frames next to a change between the two are left out: their
// windows hold both.
inline void Split(kado_tools::ToneUtterance const& utterance, ToneFrames const& frames,
                  ToneFrames& silence, ToneFrames& speech)
{
    std::vector<int> const leaves = utterance.frame_leaves(int64_t(frames.size()));
    auto speaks = [&leaves](size_t f) {
        return !kado_tools::ToneLanguage::IsSilenceLeaf(leaves[f]);
    };
    for (size_t f = 0; f < frames.size(); ++f) {
        bool const isSpeech = speaks(f);
        bool const edge = (f > 0 && speaks(f - 1) != isSpeech) ||
                          (f + 1 < frames.size() && speaks(f + 1) != isSpeech);
        if (edge) continue;
        (isSpeech ? speech : silence).push_back(frames[f]);
    }
}

// The model of silence (4 Gaussians), line noise (2) and speech (16),
// fitted to the utterances of seeds 1 .. utterances of language.
inline kado_tools::ExpModelRecipe ToneExpModel(kado_tools::ToneLanguage const& language,
                                               int utterances = 40)
{
    kado_tools::ToneConditions const conditions;
    ToneFrames silence, line, speech;
    for (uint64_t seed = 1; seed <= uint64_t(utterances); ++seed) {
        kado_tools::ToneUtterance const u =
            kado_tools::GenerateRandomToneUtterance(language, 3, conditions, seed);
        ToneFrames frames;
        if (!Features(u.samples, frames)) break;
        Split(u, frames, silence, speech);
    }
    Features(LineNoise(3.0, 1), line);
    kado_tools::ExpModelRecipe recipe;
    recipe.dim = kToneExpDim;
    recipe.classes = {Fit(silence, 4), Fit(line, 2), Fit(speech, 16)};
    return recipe;
}

}  // namespace kado_test

#endif
