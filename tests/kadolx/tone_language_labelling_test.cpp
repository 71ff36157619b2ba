// The tone language end to end up to the labeler: a model trained on
// generated speech through the system's own front end, packed into a
// package image and served to the rank labeler, labels held-out audio
// (other seeds) with the leaf of the right state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "labeler_package.h"
#include "rlabelbq_kado.h"
#include "tone_language.h"

namespace {

using kado_tools::ToneConditions;
using kado_tools::ToneLanguage;
using kado_tools::ToneUtterance;

// One trained model for the whole suite.
struct Trained {
    ToneLanguage language;
    kado_test::LabelerPackage package;
    std::vector<float> init_mean;
    std::string error;
    bool ok = false;
};

Trained& Model()
{
    static Trained* trained = [] {
        auto* t = new Trained;
        kado_test::ensure_master_logger();
        t->language = kado_tools::MakeToneLanguage(1);
        kado_tools::ToneTraining training;
        kado_tools::LabelerModelRecipe recipe;
        if (!kado_tools::TrainToneModel(t->language, training, recipe, t->init_mean, t->error))
            return t;
        if (!kado_tools::BuildLabelerModel(recipe, t->package.model, t->error)) return t;
        t->package.image = kado_tools::TonePackageImage(t->package.model, t->init_mean);
        t->package.load();
        t->ok = true;
        return t;
    }();
    return *trained;
}

// The share of frames whose best leaf is the leaf of the generated state,
// over count utterances drawn from seeds from first on.
double FrameAccuracy(Kado::RLabelBQ& labeler, ToneConditions const& conditions, uint64_t first,
                     int count)
{
    ToneLanguage const& language = Model().language;
    int32_t const length = labeler.get_list_length();
    std::vector<short> ranks(size_t(4 * length));
    std::vector<float> scores(size_t(4 * length));
    short* r[4];
    float* s[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = ranks.data() + k * length;
        s[k] = scores.data() + k * length;
    }
    int64_t right = 0, total = 0;
    for (int u = 0; u < count; ++u) {
        ToneUtterance const utterance =
            kado_tools::GenerateRandomToneUtterance(language, 3, conditions, first + uint64_t(u));
        std::vector<float> features;
        std::string error;
        EXPECT_TRUE(kado_tools::ToneFeatures(utterance.samples, Model().init_mean, features, error))
            << error;
        int64_t const frames = int64_t(features.size()) / kado_tools::kToneDim;
        std::vector<int> const leaves = utterance.frame_leaves(frames);
        for (int64_t f = 0; f + 4 <= frames; f += 4) {
            labeler.compute(features.data() + f * kado_tools::kToneDim, r, s, nullptr);
            for (int k = 0; k < 4; ++k) {
                // Silence's three states are one sound: any of its leaves
                // is right in silence.
                int const truth = leaves[size_t(f + k)];
                right += r[k][0] == truth || (ToneLanguage::IsSilenceLeaf(r[k][0]) &&
                                              ToneLanguage::IsSilenceLeaf(truth));
                ++total;
            }
        }
    }
    return total > 0 ? double(right) / double(total) : 0.0;
}

TEST(ToneLanguage, GenerationIsDeterministicAndTheBoundariesCoverTheAudio)
{
    ToneLanguage const language = kado_tools::MakeToneLanguage(1);
    EXPECT_EQ(language.units, 10);
    ASSERT_EQ(language.words.size(), 15u);
    std::set<std::vector<int>> distinct;
    for (kado_tools::ToneWord const& word : language.words) {
        EXPECT_GE(word.units.size(), 2u);
        EXPECT_LE(word.units.size(), 4u);
        distinct.insert(word.units);
    }
    EXPECT_EQ(distinct.size(), language.words.size());

    ToneConditions const conditions;
    ToneUtterance const a = kado_tools::GenerateToneUtterance(language, {3, 7}, conditions, 42);
    ToneUtterance const b = kado_tools::GenerateToneUtterance(language, {3, 7}, conditions, 42);
    ToneUtterance const c = kado_tools::GenerateToneUtterance(language, {3, 7}, conditions, 43);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
    // Contiguous segments from 0 to the end; the words' units in order,
    // each with its three states; silence at both ends, each stretch of it
    // in three states too, the thirds of the stretch.
    ASSERT_FALSE(a.segments.empty());
    EXPECT_EQ(a.segments.front().begin, 0);
    EXPECT_EQ(a.segments.back().end, int64_t(a.samples.size()));
    EXPECT_EQ(a.segments.front().unit, 0);
    EXPECT_EQ(a.segments.back().unit, 0);
    std::vector<int> units;
    for (size_t i = 0; i < a.segments.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(a.segments[i].begin, a.segments[i - 1].end);
        }
        EXPECT_GE(a.segments[i].end - a.segments[i].begin,
                  (a.segments[i].unit == 0 ? 3 : 4) * kado_tools::kToneShift / 2);
        EXPECT_EQ(a.segments[i].state, i == 0 ? 0 : (a.segments[i - 1].state + 1) % 3);
        if (a.segments[i].unit != 0 && a.segments[i].state == 0)
            units.push_back(a.segments[i].unit);
    }
    EXPECT_EQ(a.segments.back().state, 2);
    std::vector<int> expected = language.words[3].units;
    expected.insert(expected.end(), language.words[7].units.begin(), language.words[7].units.end());
    EXPECT_EQ(units, expected);
}

TEST(ToneLanguage, TheFrontEndGivesOneFrameEveryShift)
{
    kado_test::ensure_master_logger();
    ToneLanguage const language = kado_tools::MakeToneLanguage(1);
    ToneUtterance const u = kado_tools::GenerateToneUtterance(language, {0}, ToneConditions(), 5);
    std::vector<float> features;
    std::string error;
    ASSERT_TRUE(kado_tools::ToneFeatures(u.samples, {}, features, error)) << error;
    int64_t const frames = int64_t(features.size()) / kado_tools::kToneDim;
    EXPECT_EQ(frames, int64_t(u.samples.size()) / kado_tools::kToneShift - 3);
}

TEST(ToneLanguage, PackageCarriesTheLabelerObjectsAndTheComposition)
{
    Trained& trained = Model();
    ASSERT_TRUE(trained.ok) << trained.error;
    kado_tools::LabelerModel const& model = trained.package.model;
    EXPECT_TRUE(model.exact);
    EXPECT_EQ(model.num_leaves(), trained.language.leaves());
    EXPECT_EQ(model.dim(), kado_tools::kToneDim);
    // The parameter text: the composition description.
    Kado::ParamSet text;
    Kado::PackageMngr manager(trained.package.image.data(), trained.package.image.size() * 4);
    manager.extractParamDump(text, "", "");
    EXPECT_EQ(text.find_string("rec.fft.type", ""), "prod_fft");
    EXPECT_EQ(text.find_string("rec.norm.type", ""), "block_adaptive_mnr2");
    EXPECT_EQ(text.find_string("package_translate.rec.labeler.cnfg", ""), "cnfg");
    EXPECT_EQ(text.find_string("package_translate.rec.norm.init_file", ""), "mnr_init");
    EXPECT_EQ(int(trained.init_mean.size()), kado_tools::kToneDim);
    // Every leaf has a Gaussian and a transition from the data.
    std::set<int> leaves;
    for (kado_tools::LabelerGaussian const& g : model.level3)
        leaves.insert(g.leaf);
    EXPECT_EQ(int(leaves.size()), trained.language.leaves());
    ASSERT_EQ(int(model.transition_model.size()), trained.language.leaves());
}

// Frame accuracy of the best leaf on held-out audio, clean, at 10 dB SNR
// and 20 dB below the training level.
TEST(ToneLanguage, HeldOutFramesGetTheLeafOfTheirState)
{
    Trained& trained = Model();
    ASSERT_TRUE(trained.ok) << trained.error;
    Kado::RLabelBQ labeler;
    // The labeler's settings from the package's composition description.
    Kado::ParamSet text;
    Kado::PackageMngr manager(trained.package.image.data(), trained.package.image.size() * 4);
    manager.extractParamDump(text, "", "");
    ASSERT_TRUE(text.find_float("rec.labeler.delta_1", 0.0) > 0.0);
    trained.package.params.insert("delta_1", text.find_float("rec.labeler.delta_1", 0.0));
    trained.package.params.insert("delta_2", text.find_float("rec.labeler.delta_2", 0.0));
    ASSERT_TRUE(labeler.init(trained.package.params)) << labeler.get_error_info().get_message();
    struct Case {
        char const* name;
        double snr_db, level_db;
        double least;
    } const cases[] = {
        {"clean", 200.0, 0.0, 0.95},
        {"10 dB SNR", 10.0, 0.0, 0.9},
        {"20 dB lower", 20.0, -20.0, 0.95},
    };
    for (Case const& c : cases) {
        ToneConditions conditions;
        conditions.snr_db = c.snr_db;
        conditions.level_db = c.level_db;
        conditions.level_range_db = 0.0;
        double const accuracy = FrameAccuracy(labeler, conditions, 900000, 40);
        std::printf("frame accuracy %s: %.4f\n", c.name, accuracy);
        ::testing::Test::RecordProperty(std::string("accuracy ") + c.name,
                                        std::to_string(accuracy));
        EXPECT_GE(accuracy, c.least) << c.name;
    }
}

}  // namespace
