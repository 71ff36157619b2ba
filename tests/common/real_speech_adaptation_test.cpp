// The converter's objects of fMLLR adaptation read back through the
// library's own readers: the "ExpModel" file scores a frame as the log of
// its leaf's weighted Gaussians, whatever the recipe's order; refused
// recipes; the preconditioner from labelled frames as a "vector_float"
// file that the stochastic estimator loads; and the objects of the
// installed public model (skipped when it is missing).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "adapt_fmllr_algo_kado.h"
#include "adaptation_fixtures.h"
#include "adaptation_objects.h"
#include "expmodel_kado.h"
#include "file_object_builder_kado.h"
#include "front_end.h"
#include "labeler_model.h"
#include "param_set_kado.h"
#include "real_speech.h"
#include "speech_set.h"
#include "test_util.h"
#include "tied_states.h"

namespace {

using kado_tools::LabelerGaussian;
using kado_tools::LabelerModelRecipe;

// The library's file readers for the adaptation objects at these paths.
struct FileObjects {
    // The object keeps params pointing at its own files member, so it must outlive the models
    // built from it and must not be copied or moved: a copy's params would still hold the address
    // of the first object's files.
    FileObjects(std::string const& expmodel, std::string const& preconditioner = "")
    {
        params.insert("builder_type", "file");
        // The cast to ObjectBuilderItf comes before the one to void const* because a void pointer
        // forgets its type: a reader has to cast back to exactly the type that went in, and a
        // base's address need not equal that of the whole object.
        params.insert("file.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&files)));
        params.insert("expmodel_file", expmodel);
        // Without a path the key stays out of the set altogether, rather than naming an empty
        // file; the tests that only score frames use it so.
        if (!preconditioner.empty()) params.insert("preconditioner_file", preconditioner);
    }
    // Declared before params, so it is built first and destroyed last, and the address stored in
    // params stays good for as long as params exists.
    Kado::FileObjectBuilder files;
    Kado::ParamSet params;
};

// Checks nothing, neither the sizes of mean and var nor the range of leaf and weight, so that the
// refusal test can build its broken Gaussians with it too.
LabelerGaussian Gauss(int32_t leaf, double weight, std::vector<double> mean,
                      std::vector<double> var)
{
    LabelerGaussian g;
    g.leaf = leaf;
    g.weight = weight;
    g.mean = std::move(mean);
    g.var = std::move(var);
    return g;
}

// Three leaves of two dimensions, their Gaussians interleaved.
LabelerModelRecipe SmallRecipe()
{
    // The leaves come in the order 1, 0, 2, 1, 2, so a writer that took neighbours for one class
    // would fail the scores below. Within each leaf the weights sum to one: 1.0 for leaf 0, 0.25 +
    // 0.75 for leaf 1, 0.5 + 0.5 for leaf 2.
    LabelerModelRecipe r;
    r.dim = 2;
    r.gaussians = {Gauss(1, 0.25, {1.0, -1.0}, {0.5, 2.0}), Gauss(0, 1.0, {0.0, 0.0}, {1.0, 1.0}),
                   Gauss(2, 0.5, {-2.0, 0.5}, {0.3, 0.7}), Gauss(1, 0.75, {0.5, 0.0}, {1.5, 0.2}),
                   Gauss(2, 0.5, {2.0, 1.5}, {0.9, 1.1})};
    return r;
}

// log sum_g w_g N(x; mean_g, var_g) over the Gaussians of leaf.
double LeafLogLikelihood(LabelerModelRecipe const& r, int32_t leaf, float const* x)
{
    // Adds plain probabilities in double and takes the log once at the end. A leaf without
    // Gaussians gives log 0, minus infinity, and a frame very far from all the means would
    // underflow to the same, so callers pass frames near the means.
    double sum = 0.0;
    for (LabelerGaussian const& g : r.gaussians)
        if (g.leaf == leaf)
            sum += std::exp(kado_tools::ExpLogLikelihood({g.weight, g.mean, g.var}, x));
    return std::log(sum);
}

// Writes the recipe, reads it back through the file builder, and compares each leaf's score with
// the sum worked out directly from the recipe. For the frame (0, 0) and leaf 0, with zero mean,
// unit variances and weight 1, both should give -log(2 pi), about -1.838.
TEST(RealSpeechAdaptation, TheModelFileScoresEveryLeafByItsGaussians)
{
    kado_test::TempDir dir;
    LabelerModelRecipe const recipe = SmallRecipe();
    std::string error;
    ASSERT_TRUE(kado_tools::WriteExpModelFile(recipe, 3, dir.file("m"), error)) << error;
    FileObjects objects(dir.file("m"));
    Kado::ExpModel model(objects.params);
    ASSERT_EQ(model.get_error_info().get_code(), 0) << model.get_error_info().get_message();
    EXPECT_EQ(model.get_dim(), 2);
    EXPECT_EQ(model.get_class_count(), 3);
    float const frames[][2] = {{0.0f, 0.0f}, {1.0f, -1.0f}, {-2.0f, 0.4f}, {3.0f, 2.0f}};
    // Gaussians per leaf in leaf order. Comparing n with them catches a Gaussian filed under the
    // wrong leaf even where it would hardly move the score.
    int const sizes[] = {1, 2, 2};
    for (auto const& x : frames) {
        for (int leaf = 0; leaf < 3; ++leaf) {
            SCOPED_TRACE("leaf " + std::to_string(leaf));
            float* post = nullptr;
            int n = 0;
            float const got = model.calc_posteriors(x, leaf, post, n);
            // The library scores in float and the expected value is a double, hence a tolerance
            // instead of equality.
            EXPECT_NEAR(got, LeafLogLikelihood(recipe, leaf, x), 1e-4);
            EXPECT_EQ(n, sizes[leaf]);
        }
    }
}

TEST(RealSpeechAdaptation, RecipesThatMakeNoModelAreRefused)
{
    struct Case {
        char const* name;
        int32_t leaves;
        // Appended to SmallRecipe, which the test above shows to be accepted with three leaves;
        // the refusal therefore comes from this Gaussian or from the leaf count beside it.
        LabelerGaussian extra;
    };
    // In the first case the extra Gaussian is sound and the count is at fault: with 4 leaves, leaf
    // 3 has none. With 3 leaves the valid numbers are 0 to 2, so 3 is the first one beyond. The
    // last case matters because every ordered comparison with a NaN is false, so a test for
    // "variance <= 0" alone would let it through.
    Case const cases[] = {
        {"a leaf without Gaussians", 4, Gauss(1, 1.0, {0.0, 0.0}, {1.0, 1.0})},
        {"a leaf beyond the count", 3, Gauss(3, 1.0, {0.0, 0.0}, {1.0, 1.0})},
        {"a negative leaf", 3, Gauss(-1, 1.0, {0.0, 0.0}, {1.0, 1.0})},
        {"a dimension off", 3, Gauss(1, 1.0, {0.0}, {1.0})},
        {"a zero weight", 3, Gauss(1, 0.0, {0.0, 0.0}, {1.0, 1.0})},
        {"a zero variance", 3, Gauss(1, 1.0, {0.0, 0.0}, {1.0, 0.0})},
        {"a variance not a number", 3,
         Gauss(1, 1.0, {0.0, 0.0}, {1.0, std::numeric_limits<double>::quiet_NaN()})},
    };
    kado_test::TempDir dir;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LabelerModelRecipe recipe = SmallRecipe();
        recipe.gaussians.push_back(c.extra);
        std::string error;
        EXPECT_FALSE(kado_tools::WriteExpModelFile(recipe, c.leaves, dir.file("m"), error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // The recipe is good here; only the folder is absent, so the failure has to come from opening
    // the file.
    EXPECT_FALSE(
        kado_tools::WriteExpModelFile(SmallRecipe(), 3, dir.file("no/such/folder/m"), error));
}

// Labelled frames drawn from the recipe's Gaussians.
std::vector<kado_tools::LabelledFrames> DrawnFrames(LabelerModelRecipe const& r, int count)
{
    // Regroups the interleaved Gaussians into one list per leaf. The three classes are fixed, so a
    // recipe with a leaf outside 0 to 2 would index past the end.
    kado_tools::ExpModelRecipe classes;
    classes.dim = r.dim;
    classes.classes.resize(3);
    for (LabelerGaussian const& g : r.gaussians)
        classes.classes[size_t(g.leaf)].push_back({g.weight, g.mean, g.var});
    kado_tools::FrameGenerator generator(classes, 7);
    kado_tools::LabelledFrames u;
    std::vector<float> x(size_t(r.dim));
    for (int t = 0; t < count; ++t) {
        // Each turn adds one label and dim floats, so frame t starts at features[t * dim]; 500
        // frames of two dimensions make 500 labels and 1000 floats. The refusal test breaks this
        // very relation.
        u.labels.push_back(generator.next(x.data()));
        u.features.insert(u.features.end(), x.begin(), x.end());
    }
    return {u};
}

TEST(RealSpeechAdaptation, ThePreconditionerFileLoadsIntoTheStochasticEstimator)
{
    kado_test::TempDir dir;
    LabelerModelRecipe const recipe = SmallRecipe();
    std::string error;
    ASSERT_TRUE(kado_tools::WriteExpModelFile(recipe, 3, dir.file("m"), error)) << error;
    std::vector<float> p;
    kado_tools::PreconditionerReport report;
    ASSERT_TRUE(kado_tools::FmllrPreconditioner(dir.file("m"), 2, DrawnFrames(recipe, 500), p,
                                                report, error))
        << error;
    // The report counts every drawn frame, and as each frame shares a total of about one among its
    // leaf's Gaussians, the occupancy comes to the same 500 apart from rounding.
    EXPECT_EQ(report.frames, 500.0);
    EXPECT_NEAR(report.occupancy, 500.0, 1.0);
    // The size is dim * (dim + 1), here 2 * 3.
    ASSERT_EQ(p.size(), 6u);
    ASSERT_TRUE(kado_tools::WriteFloatVectorFile(p, dir.file("p"), error)) << error;
    FileObjects objects(dir.file("m"), dir.file("p"));
    Kado::ExpModel model(objects.params);
    ASSERT_EQ(model.get_error_info().get_code(), 0);
    std::unique_ptr<Kado::StochFmllr<Kado::ExpModel>> estimator;
    // Built inside the assertion so that a constructor that throws fails the test with a message.
    // The estimator takes the model's address; being declared after model and objects, it is
    // destroyed before them.
    ASSERT_NO_THROW(estimator.reset(
        new Kado::StochFmllr<Kado::ExpModel>(&model, objects.params, 2, 25, 0.1f, 0.9f, 2, 1)));
    estimator->reset();
    // Compared without tolerance: the floats must come back from the file exactly as they were
    // written.
    EXPECT_EQ(
        std::vector<float>(estimator->get_preconditioner(), estimator->get_preconditioner() + 6),
        p);
}

TEST(RealSpeechAdaptation, ThePreconditionerRefusesFramesItCannotUse)
{
    kado_test::TempDir dir;
    LabelerModelRecipe const recipe = SmallRecipe();
    std::string error;
    ASSERT_TRUE(kado_tools::WriteExpModelFile(recipe, 3, dir.file("m"), error)) << error;
    std::vector<kado_tools::LabelledFrames> const good = DrawnFrames(recipe, 50);
    // The broken sets are copies, so good stays whole for the cases where the dimension or the
    // model path is wrong. Label 3 is the first beyond classes 0 to 2, and dropping one float
    // leaves 99 where 50 frames need 100.
    auto bad_label = good;
    bad_label[0].labels[10] = 3;
    auto short_features = good;
    short_features[0].features.pop_back();
    struct Case {
        char const* name;
        std::string model;
        int dim;
        std::vector<kado_tools::LabelledFrames> frames;
    };
    Case const cases[] = {
        {"no frames", dir.file("m"), 2, {}},
        {"a label beyond the classes", dir.file("m"), 2, bad_label},
        {"features short of the labels", dir.file("m"), 2, short_features},
        {"another dimension", dir.file("m"), 3, good},
        {"no model file", dir.file("none"), 2, good},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with one element so that the check for an empty p shows that a refusal clears the
        // output and leaves no stale values.
        std::vector<float> p{1.0f};
        kado_tools::PreconditionerReport report;
        EXPECT_FALSE(kado_tools::FmllrPreconditioner(c.model, c.dim, c.frames, p, report, error));
        EXPECT_TRUE(p.empty());
        EXPECT_FALSE(error.empty());
    }
}

// The installed model's objects: one class per tied state holding that
// state's prototypes, the preconditioner from every development recording.
TEST(RealSpeechAdaptation, TheInstalledModelsObjectsReadBack)
{
    std::string const missing =
        kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
    if (!missing.empty())
        GTEST_SKIP() << "the public US-English model and test recordings are not installed: "
                     << missing;
    std::string const folder = kado_tools::AcousticModelFolder(kado_tools::kPublicModelDir);
    kado_tools::RealSpeechModel model;
    std::vector<kado_tools::TiedState> states;
    LabelerModelRecipe recipe;
    std::string error, bytes;
    // The && stops at the first step that fails, leaving its message in error. The order matters:
    // the tied states are read from the bytes of mdef, and the recipe needs both model and states.
    ASSERT_TRUE(
        kado_tools::LoadRealSpeechModel(folder, model, error) &&
        kado_tools::ReadModelFile(folder + "/mdef", bytes, error) &&
        kado_tools::ReadTiedStates(bytes, states, error) &&
        kado_tools::RouteOneRecipe(model, states, kado_tools::RouteOneSettings(), recipe, error))
        << error;
    kado_test::TempDir dir;
    std::string const mel = dir.file(kado_tools::kRealMelFilterFile);
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the next call is given its path.
    std::ofstream(mel) << kado_tools::RealSpeechMelFilterFile(model);
    kado_tools::PreconditionerReport report;
    ASSERT_TRUE(kado_tools::WriteRealAdaptationObjects(
        model, states, recipe, folder,
        std::string(kado_tools::kPublicModelDir) + "/cmudict-en-us.dict",
        kado_tools::kPublicDataDir, mel, dir.path(), report, error))
        << error;
    // Six recordings of some 12 s.
    EXPECT_GT(report.frames, 1000.0);

    FileObjects objects(dir.file(kado_tools::kRealExpModelFile),
                        dir.file(kado_tools::kRealPreconditionerFile));
    Kado::ExpModel exp(objects.params);
    ASSERT_EQ(exp.get_error_info().get_code(), 0) << exp.get_error_info().get_message();
    int const dim = kado_tools::kRealFeatures;
    ASSERT_EQ(exp.get_dim(), dim);
    ASSERT_EQ(exp.get_class_count(), model.tied_states());
    auto const& map = exp.get_class_map();
    // One entry more than there are classes, with the last equal to the number of Gaussians, as in
    // a table of running starts: classes of 1, 2 and 2 Gaussians would give 0, 1, 3, 5.
    ASSERT_EQ(size_t(map.size()), size_t(model.tied_states()) + 1);
    EXPECT_EQ(size_t(map[map.size() - 1]), recipe.gaussians.size());
    // A few leaves score a frame as their prototypes do.
    std::vector<float> x(static_cast<size_t>(dim));
    // Offsets of 0, 0.1 and 0.2 in turn keep the frame close to a real mean without lying exactly
    // on it.
    for (int d = 0; d < dim; ++d)
        x[size_t(d)] = float(recipe.gaussians[0].mean[size_t(d)]) + 0.1f * float(d % 3);
    for (int32_t leaf : {0, 1, model.tied_states() / 2, model.tied_states() - 1}) {
        SCOPED_TRACE("leaf " + std::to_string(leaf));
        float* post = nullptr;
        int n = 0;
        double const want = LeafLogLikelihood(recipe, leaf, x.data());
        // The tolerance grows with the score, since a float's error is relative: 1e-4 up to a
        // magnitude of 1, but 0.02 for a score of -200.
        EXPECT_NEAR(exp.calc_posteriors(x.data(), leaf, post, n), want,
                    1e-4 * std::max(1.0, std::abs(want)));
    }
    std::unique_ptr<Kado::StochFmllr<Kado::ExpModel>> estimator;
    ASSERT_NO_THROW(estimator.reset(
        new Kado::StochFmllr<Kado::ExpModel>(&exp, objects.params, dim, 25, 0.1f, 0.9f, 2, 1)));
    estimator->reset();
    float const* p = estimator->get_preconditioner();
    // The same dim * (dim + 1) entries as in the small model. A NaN fails this comparison as well
    // as a zero does.
    for (int i = 0; i < dim * (dim + 1); ++i)
        EXPECT_GT(p[i], 0.0f) << i;
}

}  // namespace
