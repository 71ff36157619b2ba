// ExpModel: loading and refusing model objects, class log-likelihoods and
// posteriors.
#include "expmodel_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "file_object_builder_kado.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "test_util.h"

namespace {

// A builder serving one "ExpModel" blob under "expmodel_file".
struct ModelFixture {
    // The model built from params keeps a handle on the builder until it is destroyed, so declare
    // the fixture before the model in each test: the model then goes first, while the builder is
    // still alive.
    explicit ModelFixture(std::string const& blob)
    {
        builder.attach(params);
        params.insert("expmodel_file", "model");
        builder.put_bytes("model", "ExpModel", blob);
    }
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
};

// Three classes of dimension 2: one Gaussian; two equal rows; two rows of
// scores near 1000.
std::string ThreeClassBlob()
{
    // Each row holds a constant, then one factor per x value, then one factor per squared x value.
    // That makes 1 + 2 * dimension columns, here 5, which is why an even column count is refused
    // further down.
    std::vector<float> const rows{
        -1.5f,   0.5f, -0.25f, -0.5f, -0.125f,  // class 0
        -2.0f,   1.0f, 1.0f,   -1.0f, -1.0f,    // class 1
        -2.0f,   1.0f, 1.0f,   -1.0f, -1.0f,    //
        1000.0f, 0.0f, 0.0f,   0.0f,  0.0f,     // class 2
        999.0f,  0.0f, 0.0f,   0.0f,  0.0f,     //
    };
    // The map holds the first row of each class and ends with the row count: class c owns rows
    // map[c] up to but not including map[c + 1]. With {0, 1, 3, 5}, class 1 owns rows 1 and 2.
    return kado_tools::PackedExpModel({0, 1, 3, 5}, 5, 5, rows);
}

TEST(ExpModelPosteriors, SingleEqualAndLargeScores)
{
    ModelFixture f(ThreeClassBlob());
    Kado::ExpModel model(f.params);
    // A constructor has no return value, so a failed load shows up only in the error record, which
    // has to be looked at before the model is used.
    ASSERT_EQ(model.get_error_info().get_code(), 0) << model.get_error_info().get_message();
    EXPECT_EQ(model.get_dim(), 2);
    EXPECT_EQ(model.get_class_count(), 3);

    // For this frame row 0 gives -1.5 + 1 + 0.25 - 2 - 0.125 = -2.375, and both rows of class 1
    // give -2 + 2 - 1 - 4 - 1 = -6.
    float const x[2] = {2.0f, -1.0f};
    float* post = nullptr;
    int n = -1;

    // One Gaussian: posterior 1 and its own score.
    double const score0 = -1.5 + 0.5 * 2 - 0.25 * -1 - 0.5 * 4 - 0.125 * 1;
    EXPECT_FLOAT_EQ(model.calc_posteriors(x, 0, post, n), float(score0));
    ASSERT_EQ(n, 1);
    EXPECT_EQ(post[0], 1.0f);

    // Two equal scores s: 0.5 each and s + log 2.
    double const s = -2.0 + 2 - 1 - 4 - 1;
    EXPECT_FLOAT_EQ(model.calc_posteriors(x, 1, post, n), float(s + std::log(2.0)));
    ASSERT_EQ(n, 2);
    EXPECT_EQ(post[0], 0.5f);
    EXPECT_EQ(post[1], 0.5f);
    // Kept to compare addresses after the next call. The array belongs to the model and is written
    // again for class 2, so a caller that needs the posteriors for longer must copy them.
    float* const first = post;

    // Scores near 1000 stay finite.
    float const big = model.calc_posteriors(x, 2, post, n);
    ASSERT_EQ(n, 2);
    // exp(1000) overflows even a double, so the sum has to be taken relative to the larger score:
    // 1000 + log(1 + exp(-1)) is about 1000.313, with posteriors of about 0.731 and 0.269.
    EXPECT_FLOAT_EQ(big, float(1000.0 + std::log1p(std::exp(-1.0))));
    EXPECT_FLOAT_EQ(post[0], float(1.0 / (1.0 + std::exp(-1.0))));
    EXPECT_FLOAT_EQ(post[1], float(std::exp(-1.0) / (1.0 + std::exp(-1.0))));
    // The same Gaussian count: the same array.
    EXPECT_EQ(post, first);
}

TEST(ExpModelPosteriors, ClassesOutsideTheMapGiveNoGaussians)
{
    ModelFixture f(ThreeClassBlob());
    Kado::ExpModel model(f.params);
    Kado::ExpModel empty;
    float const x[2] = {0.0f, 0.0f};
    // Valid classes here are 0 to 2, so 3 is the first one past the end; the empty model has no
    // valid class, not even 0.
    struct Case {
        Kado::ExpModel* model;
        int cls;
    } const cases[] = {{&model, -1}, {&model, 3}, {&model, 1 << 30}, {&empty, 0}};
    for (Case const& c : cases) {
        // The outputs start as a non-null pointer and a count of 7, so the checks pass only if the
        // call itself resets both. A caller can then loop up to n without testing the class first.
        float dummy = 0.0f;
        float* post = &dummy;
        int n = 7;
        EXPECT_EQ(c.model->calc_posteriors(x, c.cls, post, n),
                  -std::numeric_limits<float>::infinity());
        EXPECT_EQ(n, 0) << c.cls;
        EXPECT_EQ(post, nullptr);
    }
}

// A model written from Gaussians scores a frame as the log of their weighted
// densities, whichever form of the object it is read from.
TEST(ExpModelPosteriors, AgreesWithItsGaussiansInBothObjectForms)
{
    kado_tools::ExpModelRecipe const recipe = kado_tools::SeededExpModel(39, 3, 8, 5);
    ModelFixture blob(kado_tools::ExpModelBlob(recipe));
    Kado::ExpModel fromBlob(blob.params);
    ASSERT_EQ(fromBlob.get_error_info().get_code(), 0);

    kado_test::TempDir dir;
    kado_test::write_file(dir.file("model"), kado_tools::ExpModelObjectFile(recipe));
    Kado::FileObjectBuilder files;
    Kado::ParamSet fileParams;
    fileParams.insert("builder_type", "file");
    // The inner cast matters: a void pointer carries no type, and the address of the interface
    // part may differ from that of the whole object. Whoever reads the entry can only cast it back
    // to the type it was stored as.
    fileParams.insert("file.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&files)));
    fileParams.insert("expmodel_file", dir.file("model"));
    Kado::ExpModel fromFile(fileParams);
    ASSERT_EQ(fromFile.get_error_info().get_code(), 0) << fromFile.get_error_info().get_message();
    ASSERT_EQ(fromFile.get_dim(), 39);
    ASSERT_EQ(fromFile.get_class_count(), 3);

    kado_tools::FrameGenerator frames(recipe, 17);
    std::vector<float> x(39);
    for (int t = 0; t < 20; ++t) {
        int const cls = frames.next(x.data());
        std::vector<double> logs;
        // Starts below any score expected here, so the first Gaussian replaces it. Taking the top
        // score out before exp makes the largest term exactly 1, so the sum cannot underflow to
        // zero when all the scores are very negative.
        double top = -1e300;
        for (kado_tools::ExpGaussian const& g : recipe.classes[size_t(cls)]) {
            logs.push_back(kado_tools::ExpLogLikelihood(g, x.data()));
            top = std::max(top, logs.back());
        }
        double sum = 0.0;
        for (double l : logs)
            sum += std::exp(l - top);
        double const want = top + std::log(sum);

        float* post = nullptr;
        int n = 0;
        float const got = fromBlob.calc_posteriors(x.data(), cls, post, n);
        ASSERT_EQ(n, 8);
        // The tolerance grows with the score, since the model answers in float while the reference
        // is computed in double: a score of -100 may be off by about 0.2.
        EXPECT_NEAR(got, want, 2e-3 * (1.0 + std::fabs(want))) << "frame " << t;
        for (int g = 0; g < n; ++g)
            EXPECT_NEAR(post[g], std::exp(logs[size_t(g)] - want), 1e-3);
        std::vector<float> const posts(post, post + n);
        float* filePost = nullptr;
        // Compared exactly, not within a tolerance: both object forms must load to the same
        // coefficients and so give identical floats.
        EXPECT_EQ(fromFile.calc_posteriors(x.data(), cls, filePost, n), got);
        EXPECT_EQ(std::vector<float>(filePost, filePost + n), posts);
    }
}

// Takes the values by copy, so the shared rows of the caller stay as they were. The index is flat
// over rows of 5: 7 is row 1, column 2, and 5 is the constant of row 1.
std::vector<float> CoefficientsWith(std::vector<float> values, size_t i, float value)
{
    values[i] = value;
    return values;
}

TEST(ExpModelLoad, RefusedObjects)
{
    std::vector<float> const rows(2 * 5, 0.5f);
    std::string const good = kado_tools::PackedExpModel({0, 1, 2}, 2, 5, rows);
    std::string const unpack = "ExpModel(): Unable to unpack expmodel_file data.";
    std::string const map =
        "ExpModel(): class map of expmodel_file data does not rise to the row "
        "count.";
    // The blob opens with a 4-byte entry count, then 4 bytes per map entry, so 16 bytes end right
    // after a map of three, and four 0xff bytes make the count -1. A map has to rise at each step
    // and end exactly at the row count: {0, 1, 1, 2} ends correctly but leaves class 1 without
    // rows, and {0, 1, 3} points past the 2 rows.
    struct Case {
        char const* name;
        std::string blob;
        std::string text;
    } const cases[] = {
        {"trailing bytes", good + "xxxx", unpack},
        {"truncated", good.substr(0, good.size() - 4), unpack},
        {"map only", kado_tools::PackedExpModel({0, 1, 2}, 0, 0, {}).substr(0, 16), unpack},
        {"negative count",
         kado_tools::PackedExpModel({}, 2, 5, rows).replace(0, 4, "\xff\xff\xff\xff"), unpack},
        {"even columns", kado_tools::PackedExpModel({0, 1, 2}, 2, 4, std::vector<float>(8, 0.5f)),
         "ExpModel(): expmodel_file data has an even column count (4)."},
        {"no map entry", kado_tools::PackedExpModel({}, 2, 5, rows), map},
        {"falling", kado_tools::PackedExpModel({0, 2, 1, 2}, 2, 5, rows), map},
        {"repeated", kado_tools::PackedExpModel({0, 1, 1, 2}, 2, 5, rows), map},
        {"short of the rows", kado_tools::PackedExpModel({0, 1}, 2, 5, rows), map},
        {"past the rows", kado_tools::PackedExpModel({0, 1, 3}, 2, 5, rows), map},
        {"negative first", kado_tools::PackedExpModel({-1, 1, 2}, 2, 5, rows), map},
        // Every posterior of the class, and any transform estimated from
        // them, would be no number.
        {"no number",
         kado_tools::PackedExpModel({0, 1, 2}, 2, 5, CoefficientsWith(rows, 7, std::nanf(""))),
         "ExpModel(): expmodel_file data hold a coefficient that is not a finite number (row 1)."},
        {"infinite",
         kado_tools::PackedExpModel({0, 1, 2}, 2, 5, CoefficientsWith(rows, 3, -INFINITY)),
         "ExpModel(): expmodel_file data hold a coefficient that is not a finite number (row 0)."},
        {"infinite constant",
         kado_tools::PackedExpModel({0, 1, 2}, 2, 5, CoefficientsWith(rows, 5, INFINITY)),
         "ExpModel(): expmodel_file data hold a coefficient that is not a finite number (row 1)."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f(c.blob);
        Kado::ExpModel model;
        EXPECT_FALSE(model.init(f.params));
        // init on its own records code 3 with the exact reason, while the constructor below ends
        // with code 13 and a general message. Code that needs the reason should call init itself.
        EXPECT_EQ(model.get_error_info().get_code(), 3);
        EXPECT_EQ(kado_test::message_text(model.get_error_info().get_message()), c.text);
        // A refused object leaves nothing usable behind: no classes are counted, and class 0 is
        // answered like any class outside the map.
        EXPECT_EQ(model.get_class_count(), 0);
        float const x[2] = {0, 0};
        float* post = nullptr;
        int n = 1;
        model.calc_posteriors(x, 0, post, n);
        EXPECT_EQ(n, 0);

        Kado::ExpModel constructed(f.params);
        EXPECT_EQ(constructed.get_error_info().get_code(), 13);
        EXPECT_EQ(kado_test::message_text(constructed.get_error_info().get_message()),
                  "ExpModel:: init failed.");
    }
    ModelFixture f(good);
    Kado::ExpModel model;
    EXPECT_TRUE(model.init(f.params));
    EXPECT_EQ(model.get_class_count(), 2);
    // x_size() counts the rows, not the 5 columns.
    EXPECT_EQ(model.get_coefficients().x_size(), 2u);

    // A constant of minus infinity is a Gaussian of no weight: it loads and
    // takes no share of its class.
    ModelFixture noWeight(
        kado_tools::PackedExpModel({0, 2}, 2, 5, CoefficientsWith(rows, 5, -INFINITY)));
    Kado::ExpModel withNoWeight;
    ASSERT_TRUE(withNoWeight.init(noWeight.params)) << withNoWeight.get_error_info().get_message();
    float const x[2] = {0, 0};
    float* post = nullptr;
    int n = 0;
    // At x = 0 only the constants remain, 0.5 and minus infinity. The second term adds exp(-inf) =
    // 0, so the class score stays 0.5 and the posteriors are exactly 1 and 0.
    EXPECT_FLOAT_EQ(withNoWeight.calc_posteriors(x, 0, post, n), 0.5f);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(post[0], 1.0f);
    EXPECT_EQ(post[1], 0.0f);
}

TEST(ExpModelLoad, MissingObjectIsLoggedAndTheHandleReleased)
{
    kado_test::LogCapture log("ERROR");
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    builder.attach(params);
    {
        Kado::ExpModel model;
        EXPECT_FALSE(model.init(params));
        // init leaves the record to its caller.
        EXPECT_EQ(model.get_error_info().get_code(), 0);
        // With the entry missing, the reason goes to the log alone and the record stays at 0, so
        // after init the return value has to be tested, not the error code.
        EXPECT_TRUE(
            log.contains("Failed to initialize expmodel: Missing entry in param set for "
                         "expmodel_file."))
            << log.text();
        Kado::ExpModel constructed(params);
        EXPECT_EQ(constructed.get_error_info().get_code(), 13);
        // Both loads failed, yet each model still holds one handle; it is given back when the
        // model is destroyed at the end of this block.
        EXPECT_EQ(builder.live_handles(), 2);
    }
    EXPECT_EQ(builder.live_handles(), 0);

    // A second init releases the first object.
    builder.put_bytes("model", "ExpModel", ThreeClassBlob());
    params.insert("expmodel_file", "model");
    // Cleared so that the request count below covers only the two init calls that follow.
    builder.reset_counts();
    Kado::ExpModel model;
    EXPECT_TRUE(model.init(params));
    EXPECT_TRUE(model.init(params));
    EXPECT_EQ(builder.live_handles(), 1);
    // The second init asks the builder again instead of keeping the object it already has, yet
    // only one handle is left live.
    EXPECT_EQ(builder.requests_shared("expmodel_file"), 2);
}

}  // namespace
