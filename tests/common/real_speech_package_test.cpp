// The installed US-English acoustic model converted once into a package:
// the engine accepts it, and the route-1 prototypes rank the tied states
// of real frames as the model's own stream-sum score does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "kado_log_capture.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "real_speech.h"
#include "rlabelbq_kado.h"
#include "speech_set.h"
#include "test_util.h"
#include "tied_states.h"
#include "tone_language.h"

namespace {

using namespace kado_tools;

std::string AcousticModel() { return AcousticModelFolder(kPublicModelDir); }

struct Converted {
    RealSpeechModel model;
    std::vector<TiedState> states;
    LabelerModel labeler;
    std::vector<uint32_t> image;
    // The mel filter file the package names (relative to its own folder),
    // in a folder of this process's own: the test programs run side by side.
    kado_test::TempDir dir;
    std::string mel;
    std::string error;
};

class RealSpeechPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::ifstream probe(AcousticModel() + "/mdef");
        if (!probe) return;
        ToneToolLogger();
        converted_ = new Converted();
        Converted& c = *converted_;
        std::string phones;
        LabelerModelRecipe recipe;
        if (!LoadRealSpeechModel(AcousticModel(), c.model, c.error) ||
            !ReadModelFile(AcousticModel() + "/mdef", phones, c.error) ||
            !ReadTiedStates(phones, c.states, c.error) ||
            !RouteOneRecipe(c.model, c.states, RouteOneSettings(), recipe, c.error) ||
            !BuildLabelerModel(recipe, c.labeler, c.error))
            return;
        c.mel = c.dir.path() + "/" + kRealMelFilterFile;
        std::ofstream(c.mel) << RealSpeechMelFilterFile(c.model);
        c.image = RealSpeechPackageImage(c.labeler, c.model, kRealMelFilterFile);
    }
    static void TearDownTestSuite()
    {
        delete converted_;
        converted_ = nullptr;
    }
    void SetUp() override
    {
        if (!converted_)
            GTEST_SKIP() << "the acoustic model is not installed: no " << AcousticModel();
        ASSERT_TRUE(converted_->error.empty()) << converted_->error;
    }
    static Converted* converted_;
};

Converted* RealSpeechPackage::converted_ = nullptr;

TEST_F(RealSpeechPackage, ModelConvertsAndTheEngineAcceptsThePackage)
{
    Converted const& c = *converted_;
    EXPECT_EQ(c.model.tied_states(), 5126);
    EXPECT_EQ(c.labeler.num_leaves(), 5126);
    // Every combination of the components of the three streams (the
    // silence states' own number of them), made a multiple of four by
    // repeats.
    RouteOneSettings const settings;
    int64_t prototypes = 0;
    for (TiedState const& t : c.states) {
        int64_t const k = t.silence ? settings.silence_best : settings.best;
        prototypes += k * k * k;
    }
    EXPECT_EQ(c.labeler.n3(), (prototypes + 3) / 4 * 4);
    EXPECT_EQ(c.labeler.dim(), 39);
    EngineDriver engine;
    std::string error;
    ASSERT_TRUE(engine.initialize(c.image.data(), c.image.size() * 4, error)) << error;
}

// The package names its mel filter file relative to its own folder: told
// the package's file, the engine reads the filter beside it (when the first
// segment opens); a package that names the filter by an absolute path, a
// host file, is refused.
TEST_F(RealSpeechPackage, TheMelFilterIsReadBesideThePackage)
{
    Converted const& c = *converted_;
    kado_test::LogCapture quiet("FATAL");
    std::vector<uint32_t> const absolute = RealSpeechPackageImage(c.labeler, c.model, c.mel);
    struct Case {
        char const* what;
        std::vector<uint32_t> const& image;
        std::string package_file;  // "": not told
        char const* error;         // "": the segment opens
    } const cases[] = {
        {"beside the package", c.image, c.dir.path() + "/real_speech.pkg", ""},
        {"no package file", c.image, "", "Unable to open mel filter file (real_speech.mel)"},
        {"absolute name", absolute, c.dir.path() + "/real_speech.pkg", "refused mel_filter name"},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.what);
        // The working folder of the test holds no filter file.
        if (k.package_file.empty() && std::ifstream(kRealMelFilterFile)) continue;
        Kado::ParamSet params;
        if (!k.package_file.empty()) params.insert("package_file", k.package_file);
        EngineDriver driver;
        std::string error;
        bool ok = driver.initialize(k.image.data(), k.image.size() * 4, error, params);
        if (ok) {
            std::vector<int16_t> samples(1600, 0);
            Kado::KadoLxEngine& engine = driver.engine();
            ok = engine.addAudio(samples.data(), int(samples.size()), false) &&
                 engine.run(Kado::runUntilIdleE) != -2;
            error = engine.errorInfoM.get_message();
        }
        if (*k.error) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(kado_test::contains(error, k.error)) << error;
        } else {
            EXPECT_TRUE(ok) << error;
        }
    }
}

// Spearman's rank correlation of two score lists.
double RankCorrelation(std::vector<double> const& a, std::vector<double> const& b)
{
    auto ranks = [](std::vector<double> const& v) {
        std::vector<size_t> order(v.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&v](size_t x, size_t y) { return v[x] < v[y]; });
        std::vector<double> r(v.size());
        for (size_t i = 0; i < order.size(); ++i)
            r[order[i]] = double(i);
        return r;
    };
    std::vector<double> const ra = ranks(a), rb = ranks(b);
    double const mean = (double(a.size()) - 1.0) / 2.0;
    double num = 0.0, da = 0.0, db = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        num += (ra[i] - mean) * (rb[i] - mean);
        da += (ra[i] - mean) * (ra[i] - mean);
        db += (rb[i] - mean) * (rb[i] - mean);
    }
    return num / std::sqrt(da * db);
}

// A state's stream mixture reduced to a few components keeps its whole
// weight and its mean (moment matching), every component's variances stay
// above the model's floor, and without rounds the components are the best
// codewords by weight.
TEST_F(RealSpeechPackage, ReducedStreamMixturesKeepWeightAndMean)
{
    Converted const& c = *converted_;
    GaussianParameters const& means = c.model.means;
    struct Case {
        int32_t state, stream, count, rounds;
    } const cases[] = {{0, 0, 4, 8}, {2000, 1, 4, 8}, {5125, 2, 3, 1}, {777, 0, 1, 4}};
    for (Case const& k : cases) {
        int32_t const book = c.states[size_t(k.state)].codebook;
        std::vector<StreamComponent> const parts =
            StreamComponents(c.model, book, k.stream, k.state, k.count, k.rounds);
        ASSERT_EQ(parts.size(), size_t(k.count)) << "state " << k.state;
        size_t const width = size_t(means.stream_dims[size_t(k.stream)]);
        double total = 0.0, merged = 0.0;
        std::vector<double> mean(width, 0.0), merged_mean(width, 0.0);
        for (int32_t w = 0; w < c.model.weights.codewords; ++w) {
            double const weight = std::exp(c.model.weights.log_weight(k.stream, w, k.state));
            total += weight;
            for (size_t d = 0; d < width; ++d)
                mean[d] += weight * means.values[means.offset(book, k.stream, w) + d];
        }
        for (StreamComponent const& x : parts) {
            double const weight = std::exp(x.log_weight);
            merged += weight;
            for (size_t d = 0; d < width; ++d) {
                merged_mean[d] += weight * x.mean[d];
                EXPECT_GE(x.var[d], 1e-4) << "state " << k.state;
            }
        }
        EXPECT_NEAR(merged, total, 1e-9 * total) << "state " << k.state;
        for (size_t d = 0; d < width; ++d)
            EXPECT_NEAR(merged_mean[d] / merged, mean[d] / total, 1e-6) << "state " << k.state;
        std::vector<StreamComponent> const plain =
            StreamComponents(c.model, book, k.stream, k.state, k.count, 0);
        std::vector<int32_t> const words = BestCodewords(c.model, k.stream, k.state, k.count);
        ASSERT_EQ(plain.size(), words.size());
        for (size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(plain[i].mean[0], means.values[means.offset(book, k.stream, words[i])]);
    }
}

// Fitted to frames drawn from a state's own mixtures, the prototypes'
// priors bring the best prototype's score nearer the exact stream sum on
// other frames of that state than the components' weights do: less bias
// and a smaller mean squared error, per prototype or by one shift of the
// whole state; without rounds the priors are the weights' sums.
TEST_F(RealSpeechPackage, FittedPriorsFollowTheExactStreamSum)
{
    Converted const& c = *converted_;
    RouteOneSettings const settings;
    struct Case {
        int32_t state;
        int32_t components;
    };
    // The first silence state: its broad mixtures with many components.
    int32_t silence = 0;
    while (silence + 1 < c.model.tied_states() && !c.states[size_t(silence)].silence)
        ++silence;
    Case const cases[] = {
        {silence, settings.silence_best}, {100, 3}, {2000, 3}, {4000, 2}, {5125, 4}};
    for (Case const& k : cases) {
        int32_t const book = c.states[size_t(k.state)].codebook;
        std::vector<std::vector<StreamComponent>> parts;
        for (int32_t stream = 0; stream < 3; ++stream)
            parts.push_back(StreamComponents(c.model, book, stream, k.state, k.components,
                                             settings.merge_iterations));
        std::vector<float> const fit = DrawStateFrames(c.model, book, k.state, 512, 1);
        std::vector<double> const plain = FitPrototypePriors(c.model, book, k.state, parts, fit, 0);
        std::vector<double> const fitted =
            FitPrototypePriors(c.model, book, k.state, parts, fit, 3);
        std::vector<double> const shifted =
            FitPrototypePriors(c.model, book, k.state, parts, fit, 0, true);
        std::vector<double> const half =
            FitPrototypePriors(c.model, book, k.state, parts, fit, 0, true, 0.5);
        size_t const n = parts[0].size() * parts[1].size() * parts[2].size();
        ASSERT_EQ(half.size(), n);
        for (size_t p = 0; p < n; ++p)
            EXPECT_NEAR(half[p] - plain[p], 0.5 * (shifted[p] - plain[p]), 1e-9);
        ASSERT_EQ(plain.size(), n);
        ASSERT_EQ(fitted.size(), n);
        ASSERT_EQ(shifted.size(), n);
        for (size_t p = 1; p < n; ++p)
            EXPECT_NEAR(shifted[p] - plain[p], shifted[0] - plain[0], 1e-9);
        for (size_t a = 0, p = 0; a < parts[0].size(); ++a)
            for (size_t b = 0; b < parts[1].size(); ++b)
                for (size_t e = 0; e < parts[2].size(); ++e, ++p)
                    EXPECT_NEAR(
                        plain[p],
                        parts[0][a].log_weight + parts[1][b].log_weight + parts[2][e].log_weight,
                        1e-9)
                        << "state " << k.state;
        // Held-out frames of the same state.
        std::vector<float> const test = DrawStateFrames(c.model, book, k.state, 256, 2);
        double bias[3] = {0.0, 0.0, 0.0}, square[3] = {0.0, 0.0, 0.0};
        for (size_t f = 0; f < test.size() / 39; ++f) {
            float const* x = &test[f * 39];
            double exact = 0.0;
            for (int32_t stream = 0; stream < 3; ++stream) {
                std::vector<double> terms;
                for (int32_t w = 0; w < c.model.weights.codewords; ++w) {
                    double v = c.model.weights.log_weight(stream, w, k.state);
                    size_t const at = c.model.means.offset(book, stream, w);
                    for (int32_t d = 0; d < 13; ++d) {
                        double const var = std::max(double(c.model.variances.values[at + d]), 1e-4);
                        double const e = x[stream * 13 + d] - c.model.means.values[at + d];
                        v -= 0.5 * (e * e / var + std::log(2.0 * M_PI * var));
                    }
                    terms.push_back(v);
                }
                double const top = *std::max_element(terms.begin(), terms.end());
                double sum = 0.0;
                for (double v : terms)
                    sum += std::exp(v - top);
                exact += top + std::log(sum);
            }
            std::vector<double> const* const priors[3] = {&plain, &fitted, &shifted};
            for (int i = 0; i < 3; ++i) {
                double best = -1e300;
                for (size_t a = 0, p = 0; a < parts[0].size(); ++a)
                    for (size_t b = 0; b < parts[1].size(); ++b)
                        for (size_t e = 0; e < parts[2].size(); ++e, ++p) {
                            double v = (*priors[i])[p];
                            StreamComponent const* const pick[3] = {&parts[0][a], &parts[1][b],
                                                                    &parts[2][e]};
                            for (int32_t stream = 0; stream < 3; ++stream)
                                for (int32_t d = 0; d < 13; ++d) {
                                    double const var = pick[stream]->var[size_t(d)];
                                    double const diff =
                                        x[stream * 13 + d] - pick[stream]->mean[size_t(d)];
                                    v -= 0.5 * (diff * diff / var + std::log(2.0 * M_PI * var));
                                }
                            best = std::max(best, v);
                        }
                bias[i] += exact - best;
                square[i] += (exact - best) * (exact - best);
            }
        }
        for (int i = 1; i < 3; ++i) {
            EXPECT_LT(std::fabs(bias[i]), std::fabs(bias[0])) << "state " << k.state << " " << i;
            EXPECT_LT(square[i], square[0]) << "state " << k.state << " " << i;
        }
        std::cout << "state " << k.state << ": mean gap " << bias[0] / 256 << " -> "
                  << bias[1] / 256 << " / " << bias[2] / 256 << ", squared " << square[0] / 256
                  << " -> " << square[1] / 256 << " / " << square[2] / 256 << "\n";
    }
}

// Refitted to frames drawn from a state's mixtures, each frame counting for
// its best component, the components score those frames better as the
// labeler scores them (the best component's log weight plus log density,
// summed over the frames; every round can only raise it), keep their
// count and their total weight, and their variances stay floored.
TEST_F(RealSpeechPackage, RefittedComponentsScoreTheirStatesFramesBetter)
{
    Converted const& c = *converted_;
    RouteOneSettings const settings;
    int32_t silence = 0;
    while (silence + 1 < c.model.tied_states() && !c.states[size_t(silence)].silence)
        ++silence;
    struct Case {
        int32_t state, stream, components;
    } const cases[] = {
        {silence, 0, settings.silence_best}, {100, 0, 3}, {2000, 1, 3}, {4000, 2, 2}, {5125, 0, 4}};
    for (Case const& k : cases) {
        int32_t const book = c.states[size_t(k.state)].codebook;
        std::vector<float> const frames = DrawStateFrames(c.model, book, k.state, 1024, 1);
        auto total = [&](std::vector<StreamComponent> const& parts) {
            double sum = 0.0;
            for (size_t f = 0; f < frames.size() / 39; ++f) {
                double best = -1e300;
                for (StreamComponent const& p : parts) {
                    double v = p.log_weight;
                    for (int32_t d = 0; d < 13; ++d) {
                        double const e =
                            frames[f * 39 + size_t(k.stream * 13 + d)] - p.mean[size_t(d)];
                        v -= 0.5 *
                             (e * e / p.var[size_t(d)] + std::log(2.0 * M_PI * p.var[size_t(d)]));
                    }
                    best = std::max(best, v);
                }
                sum += best;
            }
            return sum;
        };
        auto mass = [](std::vector<StreamComponent> const& parts) {
            double sum = 0.0;
            for (StreamComponent const& p : parts)
                sum += std::exp(p.log_weight);
            return sum;
        };
        std::vector<StreamComponent> parts = StreamComponents(
            c.model, book, k.stream, k.state, k.components, settings.merge_iterations);
        double const before = total(parts), weight = mass(parts);
        double last = before;
        for (int32_t round = 0; round < 4; ++round) {
            HardFitComponents(c.model, k.stream, frames, 1, parts);
            double const now = total(parts);
            EXPECT_GE(now, last - 1e-6 * std::fabs(last))
                << "state " << k.state << " round " << round;
            last = now;
        }
        EXPECT_GT(last, before) << "state " << k.state;
        ASSERT_EQ(parts.size(), size_t(k.components)) << "state " << k.state;
        EXPECT_NEAR(mass(parts), weight, 1e-9 * weight) << "state " << k.state;
        for (StreamComponent const& p : parts)
            for (double v : p.var)
                EXPECT_GE(v, 1e-4) << "state " << k.state;
    }
}

// Per frame of real speech, the tied states ranked by the best of their
// route-1 prototypes (exact Gaussians, before the band codebooks) against
// the model's stream-sum score.
TEST_F(RealSpeechPackage, RouteOneRanksTiedStatesAsTheStreamSumDoes)
{
    Converted const& c = *converted_;
    std::vector<int16_t> samples;
    std::string error;
    std::string const wav = "/usr/share/pocketsphinx/test/data/cards/001.wav";
    if (!kado_tools::ReadRecording(wav, samples, error)) GTEST_SKIP() << "no recording: " << error;
    std::vector<float> features;
    ASSERT_TRUE(RealSpeechFeatures(c.model, c.mel, samples, true, features, error)) << error;
    size_t const frames = features.size() / 39;
    ASSERT_GT(frames, 100u);
    int32_t const states = c.model.tied_states();
    // The components of every tied state's stream mixtures, as the package
    // makes its prototypes.
    RouteOneSettings const settings;
    std::vector<std::vector<std::vector<StreamComponent>>> parts(static_cast<size_t>(states));
    for (int32_t s = 0; s < states; ++s)
        for (int32_t stream = 0; stream < 3; ++stream)
            parts[size_t(s)].push_back(StreamComponents(c.model, c.states[size_t(s)].codebook,
                                                        stream, s, settings.best,
                                                        settings.merge_iterations));
    double sum = 0.0, worst = 1.0, top_sum = 0.0;
    int used = 0;
    size_t const stride = size_t(kado_test::sample_size(2, 4));
    for (size_t f = 0; f < frames; f += stride) {
        float const* x = &features[f * 39];
        std::vector<double> const exact = StreamSumScores(c.model, c.states, x);
        std::vector<double> route(exact.size());
        for (int32_t s = 0; s < states; ++s) {
            // The best combination is the best component of each stream.
            double total = 0.0;
            for (int32_t stream = 0; stream < 3; ++stream) {
                double top = -1e300;
                for (StreamComponent const& w : parts[size_t(s)][size_t(stream)]) {
                    double v = w.log_weight;
                    for (int32_t d = 0; d < 13; ++d) {
                        double const var = w.var[size_t(d)];
                        double const e = x[stream * 13 + d] - w.mean[size_t(d)];
                        v -= 0.5 * (e * e / var + std::log(2.0 * M_PI * var));
                    }
                    top = std::max(top, v);
                }
                total += top;
            }
            route[size_t(s)] = total;
        }
        double const r = RankCorrelation(exact, route);
        sum += r;
        worst = std::min(worst, r);
        // The states that matter to the search: the 100 best by the model.
        std::vector<size_t> order(exact.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::partial_sort(order.begin(), order.begin() + 100, order.end(),
                          [&exact](size_t a, size_t b) { return exact[a] > exact[b]; });
        std::vector<double> top_exact, top_route;
        for (size_t i = 0; i < 100; ++i) {
            top_exact.push_back(exact[order[i]]);
            top_route.push_back(route[order[i]]);
        }
        top_sum += RankCorrelation(top_exact, top_route);
        ++used;
    }
    double const mean = sum / used, top_mean = top_sum / used;
    std::cout << "route-1 against the stream sum, rank correlation per frame: all states mean "
              << mean << " (lowest " << worst << "), the model's best 100 mean " << top_mean
              << ", over " << used << " frames\n";
    // Measured on this recording: 0.85 and 0.61.
    EXPECT_GT(mean, 0.75);
    EXPECT_GT(top_mean, 0.5);
}

// A recording that ends in digital silence (exact zeros, as a recorder's
// or a synthesiser's pauses are): every mel filter of those frames reads
// the cepstrum module's floor, far below the recording's own noise.  The
// package's front end carries those frames on as the last frame above its
// floor, so no frame of the silence reads quieter than the recording's own
// quietest frame, and the silence does not drag the recording's mean.
TEST_F(RealSpeechPackage, DigitalSilenceReadsNoQuieterThanTheRecording)
{
    Converted const& c = *converted_;
    std::vector<int16_t> samples;
    std::string error;
    std::string const wav = "/usr/share/pocketsphinx/test/data/cards/001.wav";
    if (!kado_tools::ReadRecording(wav, samples, error)) GTEST_SKIP() << "no recording: " << error;
    std::vector<float> plain;
    ASSERT_TRUE(RealSpeechFeatures(c.model, c.mel, samples, true, plain, error)) << error;
    size_t const speech = samples.size() / 160;
    samples.resize(samples.size() + 60 * 160, 0);
    std::vector<float> padded;
    ASSERT_TRUE(RealSpeechFeatures(c.model, c.mel, samples, true, padded, error)) << error;
    size_t const frames = padded.size() / 39;
    ASSERT_GT(frames, speech + 40);
    // Feature 0 is the frame's own energy term: the quietest over the
    // frames whose window holds a sample of the recording (the last ones
    // only partly).  The drift is taken over the frames the silence
    // reaches through neither window nor context.
    float quietest = padded[0], plain_drift = 0.0f;
    for (size_t t = 0; t <= speech; ++t)
        quietest = std::min(quietest, padded[t * 39]);
    for (size_t t = 0; t + 8 < speech; ++t)
        plain_drift = std::max(plain_drift, std::fabs(padded[t * 39] - plain[t * 39]));
    std::cout << "energy term of the silence " << padded[(frames - 1) * 39] << ", quietest "
              << quietest << ", drift of the recording's frames " << plain_drift << "\n";
    for (size_t t = speech + 8; t < frames; ++t) {
        for (size_t d = 0; d < 39; ++d)
            ASSERT_TRUE(std::isfinite(padded[t * 39 + d])) << "frame " << t << " feature " << d;
        EXPECT_GE(padded[t * 39], quietest) << "frame " << t;
    }
    // Measured on this recording with 60 frames of silence: the silence
    // at -101 against the quietest frame's 21, the recording's frames
    // moved by 53, without the repair; with it the silence repeats the
    // last frame and the frames move by 11 (the copies enter the mean).
    EXPECT_LT(plain_drift, 20.0f);
}

// The labeler with the package's settings on real frames: its first leaf
// is among the model's ten best tied states in most frames, and the
// model's best state is nearly always listed.
TEST_F(RealSpeechPackage, LabelerRanksRealFramesNearTheModel)
{
    Converted const& c = *converted_;
    std::vector<int16_t> samples;
    std::string error;
    std::string const wav = "/usr/share/pocketsphinx/test/data/cards/005.wav";
    if (!kado_tools::ReadRecording(wav, samples, error)) GTEST_SKIP() << "no recording: " << error;
    std::vector<float> features;
    ASSERT_TRUE(RealSpeechFeatures(c.model, c.mel, samples, true, features, error)) << error;
    std::vector<uint32_t> const image = LabelerPackageImage(c.labeler, "");
    Kado::ParamSet params;
    Kado::PackageObjectBuilder builder;
    kado_tools::PublishLabelerPackage(image, builder, params);
    params.insert("delta_1", 50.0);
    params.insert("delta_2", 50.0);
    Kado::RLabelBQ labeler;
    ASSERT_TRUE(labeler.init(params)) << labeler.get_error_info().get_message();
    int32_t const leaves = labeler.get_list_length();
    ASSERT_EQ(leaves, c.model.tied_states());
    std::vector<short> ranks(size_t(4 * leaves));
    std::vector<float> scores(ranks.size());
    short* r[4];
    float* s[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = ranks.data() + k * leaves;
        s[k] = scores.data() + k * leaves;
    }
    size_t const frames = features.size() / 39;
    int checked = 0, near = 0, listed = 0;
    for (size_t f = 0; f + 4 <= frames; f += 8) {
        labeler.compute(&features[f * 39], r, s, nullptr);
        for (int k = 0; k < 4; ++k) {
            float const* x = &features[(f + size_t(k)) * 39];
            std::vector<double> const exact = StreamSumScores(c.model, c.states, x);
            size_t const best =
                size_t(std::max_element(exact.begin(), exact.end()) - exact.begin());
            int better = 0;
            for (double v : exact)
                better += v > exact[size_t(r[k][0])];
            near += better < 10;
            listed += std::find(r[k], r[k] + leaves, short(best)) != r[k] + leaves;
            ++checked;
        }
    }
    std::cout << "labeler on " << checked << " frames: first leaf among the model's best 10 in "
              << near << ", the model's best listed in " << listed << "\n";
    EXPECT_GE(near, checked * 6 / 10);
    EXPECT_GE(listed, checked * 95 / 100);
}

}  // namespace
