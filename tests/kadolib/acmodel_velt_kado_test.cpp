// Acoustic and transition models: loading, the per-id rows, rescaling and
// the refusals of damaged objects and weights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acmodel_velt_kado.h"
#include "blob_object_builder.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "tm_velt_kado.h"

using kado_test::BlobObjectBuilder;

namespace {

// The logarithm is taken in double and rounded to float once. The tests compare many of these
// values with exact equality, so the rounding matters.
float Log10(double p) { return static_cast<float>(std::log10(p)); }

// Gives each test a small valid model held in memory: three distributions and three ids. The roots
// 1, 1, 2 are stored 1-based, so ids 0 and 1 use distribution 0 and id 2 uses distribution 1. A
// test changes or removes one object and then builds its own AcModelVelt from params.
class AcModelVeltTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kado_test::ensure_master_logger();
        builder.attach(params);
        SetDistributions({{0.1f, 0.6f, 0.3f}, {0.6f, 0.4f}, {0.0f, 1.0f}});
        SetCpmapp({1, 1, 2});
    }

    // Calling this or SetCpmapp again replaces the stored object, so a test can override the
    // defaults before it loads a model.
    void SetDistributions(std::vector<std::vector<float>> const& d)
    {
        params.insert("transition_model", "tm");
        builder.put_bytes("tm", "vector_vector_float", BlobObjectBuilder::PackFloatVectors(d));
    }
    void SetCpmapp(std::vector<int32_t> const& roots)
    {
        params.insert("cpmapp", "cp");
        builder.put_bytes("cp", "vector_int", BlobObjectBuilder::PackInts(roots));
    }

    // Declared before params and therefore destroyed after it.
    BlobObjectBuilder builder;
    Kado::ParamSet params;
};

TEST_F(AcModelVeltTest, LoadsLogProbabilitiesAndRoots)
{
    // Kept to show after the load that the stored bytes were not shifted to 0-based in place.
    std::string const cpmapp = builder.bytes("cp");
    Kado::AcModelVelt model(params);
    ASSERT_EQ(model.get_error_info().get_code(), 0) << model.get_error_info().get_message();
    Kado::TransModelItf<float>* tm = model.get_trans_model();
    EXPECT_EQ(tm->get_distr_count(), 3);
    EXPECT_EQ(tm->get_scale_factor(), 1.0);
    // Each distribution has two elements, 0 for stay and 1 for move, even the one stored with
    // three values.
    for (int d = 0; d < 3; ++d)
        EXPECT_EQ(tm->get_elem_count(d), 2);
    // Three values: stay p1, move on p0 + p2; two values: p0, p1.
    EXPECT_EQ(tm->get_log_prob(0, 0), Log10(0.6f));
    // The two outer values are added as probabilities before the logarithm: 0.1 + 0.3 = 0.4.
    EXPECT_EQ(tm->get_log_prob(0, 1), Log10(0.1f + 0.3f));
    EXPECT_EQ(tm->get_log_prob(1, 0), Log10(0.6f));
    EXPECT_EQ(tm->get_log_prob(1, 1), Log10(0.4f));
    // A probability of zero is accepted and becomes minus infinity, not an error.
    EXPECT_EQ(tm->get_log_prob(2, 0), -std::numeric_limits<float>::infinity());

    ASSERT_EQ(model.get_id_count(), 3);
    EXPECT_EQ(model.get_id_root(0), 0);
    EXPECT_EQ(model.get_id_root(1), 0);
    EXPECT_EQ(model.get_id_root(2), 1);
    // These rows are selected by element and indexed by id, while get_log_prob takes a
    // distribution and then an element. For id 2 the root is 1, so move[2] equals get_log_prob(1,
    // 1).
    float const* stay = tm->get_elem_log_probs(0);
    float const* move = tm->get_elem_log_probs(1);
    ASSERT_TRUE(stay && move);
    EXPECT_EQ(move[2], tm->get_log_prob(1, 1));
    EXPECT_EQ(stay[0], tm->get_log_prob(0, 0));
    EXPECT_EQ(move[1], tm->get_log_prob(0, 1));
    // Only elements 0 and 1 have a row.
    EXPECT_EQ(tm->get_elem_log_probs(2), nullptr);

    // Each reader made its own copy 0-based; the object itself is intact.
    EXPECT_EQ(builder.requests("cpmapp"), 2);
    EXPECT_EQ(builder.requests_shared("cpmapp"), 0);
    EXPECT_EQ(builder.requests_shared("transition_model"), 0);
    EXPECT_EQ(builder.bytes("cp"), cpmapp);
    // The transition model gave its cpmapp back; two handles stay held.
    EXPECT_EQ(builder.live_handles(), 2);
}

// The graph builder asks for the element count of every arc the baseform
// transducer names; that transducer comes from other files than the
// transition model, so its arcs may reach past the distributions.
TEST_F(AcModelVeltTest, ElementCountOfADistributionOutsideTheModelIsUnknown)
{
    Kado::AcModelVelt model(params);
    Kado::TransModelItf<float>* tm = model.get_trans_model();
    ASSERT_EQ(tm->get_distr_count(), 3);
    // Covers a negative index, the first one past the end (3), and values far beyond it.
    for (int d : {-1, 3, 4, 1 << 20})
        EXPECT_EQ(tm->get_elem_count(d), -1) << d;

    // A model whose load failed has no distribution at all.
    SetCpmapp({4});
    // Root 4 is outside 1 .. 3, so this load is refused and leaves the model with no
    // distributions.
    Kado::AcModelVelt refused(params);
    ASSERT_EQ(refused.get_trans_model()->get_distr_count(), 0);
    EXPECT_EQ(refused.get_trans_model()->get_elem_count(0), -1);
}

TEST_F(AcModelVeltTest, HandlesAreReleasedWithTheModel)
{
    {
        Kado::AcModelVelt model(params);
    }
    // Checked after the inner scope, once the model's destructor has run.
    EXPECT_EQ(builder.live_handles(), 0);
}

TEST_F(AcModelVeltTest, NewWeightRescalesBothTables)
{
    Kado::AcModelVelt model(params);
    Kado::TransModelItf<float>* tm = model.get_trans_model();
    float const stay = tm->get_log_prob(0, 0);
    // The per-id row is checked besides the distribution table because a new weight has to reach
    // both.
    float const move = tm->get_elem_log_probs(1)[2];

    // A set without ac_weight succeeds and changes nothing, and so does one that repeats the
    // current weight of 1.
    Kado::ParamSet unchanged;
    EXPECT_TRUE(model.set_params(unchanged));
    unchanged.insert("ac_weight", 1.0);
    EXPECT_TRUE(model.set_params(unchanged));
    EXPECT_EQ(tm->get_log_prob(0, 0), stay);

    Kado::ParamSet half;
    half.insert("ac_weight", 0.5);
    EXPECT_TRUE(model.set_params(half));
    // The weight multiplies the logarithms, so 0.5 halves them, and dividing by the factor gives
    // back the unweighted value.
    EXPECT_EQ(tm->get_scale_factor(), 0.5);
    EXPECT_FLOAT_EQ(tm->get_log_prob(0, 0), stay / 2);
    EXPECT_FLOAT_EQ(tm->get_elem_log_probs(1)[2], move / 2);
    EXPECT_FLOAT_EQ(tm->get_log_prob(0, 0) / tm->get_scale_factor(), stay);

    // The factor is absolute, not relative to the last one: going from 0.5 to 2 gives twice the
    // original value, where multiplying the current one by 2 would only restore it.
    EXPECT_TRUE(tm->set_scale_factor(2.0));
    EXPECT_FLOAT_EQ(tm->get_elem_log_probs(1)[2], move * 2);
}

TEST_F(AcModelVeltTest, WeightAtLoadScalesTheValues)
{
    params.insert("ac_weight", 0.25);
    Kado::AcModelVelt model(params);
    EXPECT_EQ(model.get_trans_model()->get_scale_factor(), 0.25);
    // The stored value is the weight times the logarithm, the same rule as for a weight set later.
    EXPECT_FLOAT_EQ(model.get_trans_model()->get_log_prob(1, 1), 0.25f * Log10(0.4f));
}

TEST_F(AcModelVeltTest, WeightsThatAreNotPositiveAreRefused)
{
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        // A copy, so that params keeps no bad weight and the second model below loads normally.
        Kado::ParamSet p = params;
        p.insert("ac_weight", bad);
        Kado::AcModelVelt refused(p);
        // The acoustic model reports only the general code here; the reason is read from the
        // transition model's own error.
        EXPECT_EQ(refused.get_error_info().get_code(), -1);
        EXPECT_NE(
            refused.get_trans_model()->get_error_info().get_message().find("Invalid ac_weight"),
            std::string::npos);

        Kado::AcModelVelt model(params);
        Kado::TransModelItf<float>* tm = model.get_trans_model();
        float const stay = tm->get_log_prob(0, 0);
        // A refused weight must leave the model as it was: the factor stays 1 and the values are
        // unchanged, both through set_params and through set_scale_factor.
        EXPECT_FALSE(model.set_params(p));
        EXPECT_NE(model.get_error_info().get_message().find("AcModelVelt::set_params()"),
                  std::string::npos);
        EXPECT_FALSE(tm->set_scale_factor(bad));
        EXPECT_EQ(tm->get_scale_factor(), 1.0);
        EXPECT_EQ(tm->get_log_prob(0, 0), stay);
    }
}

TEST_F(AcModelVeltTest, MissingTransitionModel)
{
    builder.remove("tm");
    kado_test::LogCapture log("ERROR");
    Kado::AcModelVelt model(params);
    EXPECT_EQ(model.get_error_info().get_code(), -1);
    std::string const& message = model.get_error_info().get_message();
    // A result of 0 from rfind with start 0 means that the message begins with this text.
    EXPECT_EQ(message.rfind("Failed to initialize trans model: ", 0), 0u) << message;
    EXPECT_NE(message.find("Unable to read transition probability model: Missing entry"),
              std::string::npos);
    // A missing object gives code 3, while damaged content gives 5 in the table of RefusedObjects.
    EXPECT_EQ(model.get_trans_model()->get_error_info().get_code(), 3);
    EXPECT_EQ(model.get_id_count(), 0);
    EXPECT_EQ(model.get_trans_model()->get_distr_count(), 0);
    // The load stops at the first failure, before cpmapp is asked for.
    EXPECT_EQ(builder.requests("cpmapp"), 0);
    EXPECT_TRUE(log.contains("Unable to read transition probability model"));
}

TEST_F(AcModelVeltTest, RefusedObjects)
{
    // Two valid distributions, so the roots allowed in the cases below are 1 and 2.
    std::string const tm = BlobObjectBuilder::PackFloatVectors({{0.5f, 0.5f}, {0.5f, 0.5f}});
    struct Case {
        char const* name;
        std::string tm_bytes;
        std::vector<int32_t> cpmapp;
        // Raw bytes appended after the packed integers, to make the object longer than its own
        // count says.
        std::string cpmapp_extra;
        int tm_code;  // code of the transition model (0: the acoustic model's own)
        char const* text;
    };
    std::vector<Case> const cases = {
        {"transition model longer than its content",
         tm + "xxxx",
         {1},
         "",
         5,
         "TransModelVelt(): Size mismatch when reading trans probs file"},
        {"transition model cut short",
         tm.substr(0, tm.size() - 4),
         {1},
         "",
         5,
         "TransModelVelt(): Size mismatch when reading trans probs file"},
        {"four values",
         BlobObjectBuilder::PackFloatVectors({{0.5f, 0.5f}, {.1f, .2f, .3f, .4f}}),
         {1},
         "",
         5,
         "Strange number of transitions  for feneme 1: 4"},
        {"one value",
         BlobObjectBuilder::PackFloatVectors({{1.0f}}),
         {1},
         "",
         5,
         "Strange number of transitions  for feneme 0: 1"},
        {"cpmapp value 0", tm, {1, 0}, "", 5, "cpmapp value 0 of id 1 outside 1 .. 2"},
        {"cpmapp value n + 1", tm, {3}, "", 5, "cpmapp value 3 of id 0 outside 1 .. 2"},
        {"cpmapp longer than its content",
         tm,
         {1, 2},
         "zz",
         5,
         "Size mismatch when reading cpmapp file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both objects are written again in each pass, so nothing of the previous case remains.
        builder.put_bytes("tm", "vector_vector_float", c.tm_bytes);
        builder.put_bytes("cp", "vector_int",
                          BlobObjectBuilder::PackInts(c.cpmapp) + c.cpmapp_extra);
        // Created before the model so that it sees the errors logged during the load.
        kado_test::LogCapture log("ERROR");
        {
            Kado::AcModelVelt model(params);
            EXPECT_EQ(model.get_error_info().get_code(), -1);
            EXPECT_EQ(model.get_trans_model()->get_error_info().get_code(), c.tm_code);
            EXPECT_NE(model.get_error_info().get_message().find(c.text), std::string::npos)
                << model.get_error_info().get_message();
            EXPECT_EQ(model.get_id_count(), 0);
            EXPECT_TRUE(log.contains(c.text));
        }
        // The refused model is already destroyed here, and a failed load must not keep any handle.
        EXPECT_EQ(builder.live_handles(), 0);
    }
}

// Unlike a missing transition model, which is reported through the error code, a missing cpmapp
// leaves the constructor as an exception.
TEST_F(AcModelVeltTest, MissingCpmappThrows)
{
    builder.remove("cp");
    try {
        Kado::AcModelVelt model(params);
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to read cpmapp file: Missing entry", 0), 0u)
            << e.what();
    }
    // The destructor of an object whose constructor threw is not run, so the handles taken before
    // the throw have to be released by its members or during unwinding.
    EXPECT_EQ(builder.live_handles(), 0);
}

// The interface's own defaults.
TEST(TransModelItf, DefaultRowsAreRefused)
{
    kado_test::ensure_master_logger();
    // Overrides get_log_prob alone, so the other calls reach the defaults of the interface.
    struct Bare : Kado::TransModelItf<float> {
        float get_log_prob(int, int) override { return 0; }
    } bare;
    // This call comes first because it records the error that the next checks read.
    EXPECT_EQ(bare.get_elem_log_probs(0), nullptr);
    EXPECT_EQ(bare.get_error_info().get_code(), -1);
    EXPECT_NE(bare.get_error_info().get_message().find("TransModelItf::get_elem_log_probs()"),
              std::string::npos);
    EXPECT_FALSE(bare.set_scale_factor(2.0));
    EXPECT_EQ(bare.get_scale_factor(), 1.0);
    // The default count is -1, unlike the 0 of a model whose load failed.
    EXPECT_EQ(bare.get_distr_count(), -1);
}

}  // namespace
