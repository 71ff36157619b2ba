// The exp-model observation model: class scores of the frames of a scripted
// feature stream, the frame cycle (preparation, silence and invalid frames,
// repositioning) and the input's failures.
#include "om_gmm_diag_expmodel_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "kado_log_capture.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {
namespace om_gmm_diag_expmodel_kado_test {

using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;
using Model = Kado::OMCtrlGmmDiagExpmodel;

// The lowest finite float, which the model returns when it has no score for a class. The tests
// compare with it exactly, so it must be the very same float and not merely a very low one.
float const kNoScore = -3.4028235e38f;

// Three classes of dimension 3 (one, two and three Gaussians) with a class
// map of 4 entries.
kado_tools::ExpModelRecipe SmallRecipe()
{
    kado_tools::ExpModelRecipe recipe;
    recipe.dim = 3;
    // Each Gaussian is given as weight, means and variances. The weights of a class add up to 1,
    // for example 0.2 + 0.5 + 0.3 in the last one.
    recipe.classes = {
        {{1.0, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}}},
        {{0.3, {1.0, -1.0, 0.5}, {0.5, 2.0, 1.0}}, {0.7, {-1.0, 0.5, 0.0}, {1.5, 0.5, 0.8}}},
        {{0.2, {2.0, 2.0, 2.0}, {1.0, 1.0, 1.0}},
         {0.5, {-2.0, 1.0, 0.0}, {0.7, 1.2, 0.6}},
         {0.3, {0.5, 0.5, -1.5}, {2.0, 0.4, 1.1}}},
    };
    return recipe;
}

// ln sum w N(x; mu, var) of one class, in double precision.
double ClassScore(kado_tools::ExpModelRecipe const& recipe, int cls, float const* x)
{
    // The densities are summed directly, with no scaling by the largest term. That is enough in
    // double precision for frames near the means, but a frame so far off that every exponential
    // underflows to 0 would give minus infinity. Example: class 0 at x = (0, 0, 0) has weight 1
    // and variances 1, so the result is -1.5 * ln(2 pi), about -2.757.
    double sum = 0.0;
    for (kado_tools::ExpGaussian const& g : recipe.classes[size_t(cls)]) {
        double log = std::log(g.weight);
        for (int d = 0; d < recipe.dim; ++d) {
            double const diff = x[d] - g.mean[size_t(d)];
            double const var = g.var[size_t(d)];
            log -= 0.5 * (std::log(2.0 * M_PI * var) + diff * diff / var);
        }
        sum += std::exp(log);
    }
    return std::log(sum);
}

// A scripted source that may keep its dimension unknown (-1) until told.
class LateDimSource : public ScriptedFrameSource {
public:
    using ScriptedFrameSource::ScriptedFrameSource;
    // The model sees -1 as "dimension not known yet" and puts off its check. toldM starts as true,
    // so a source that is never told anything behaves like its base class.
    int get_dim() const override { return toldM ? ScriptedFrameSource::get_dim() : -1; }
    void tell(bool told) { toldM = told; }

private:
    bool toldM = true;
};

// A model over a scripted source, its object served by a blob builder.
struct Fixture {
    // The order of the members matters here. logger is initialized before source, whose logger
    // depends on it, and model comes last, so that it is destroyed before the source, the
    // parameters and the builder it was set up with.
    explicit Fixture(std::vector<ScriptedFrame> frames, bool seekable = true, int dim = 3,
                     std::string const& blob = kado_tools::ExpModelBlob(SmallRecipe()),
                     bool dim_known = true)
        : source(dim, std::move(frames), Kado::statusEofE, seekable)
    {
        // This has to precede the construction of the model, which already asks the source for its
        // dimension.
        source.tell(dim_known);
        builder.attach(params);
        params.insert("expmodel_file", "model");
        builder.put_bytes("model", "ExpModel", blob);
        // The builder, the "expmodel_file" entry and the blob must all be in place by now, because
        // the constructor loads the model and a missing object becomes an error in the model.
        model.reset(new Model(params, &source));
    }
    // The source's logger needs the master logger.
    bool logger = (kado_test::ensure_master_logger(), true);
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    LateDimSource source;
    std::unique_ptr<Model> model;
};

// One frame for each status. The values depend on the position: frame 2 is (0.5, -0.5, 0.5), as v
// = 0.25 * 2.
std::vector<ScriptedFrame> Frames(std::vector<uint32_t> const& statuses)
{
    std::vector<ScriptedFrame> frames;
    for (size_t i = 0; i < statuses.size(); ++i) {
        float const v = 0.25f * static_cast<float>(i);
        frames.push_back({{v, -v, 1.0f - v}, statuses[i]});
    }
    return frames;
}

TEST(OMCtrlGmmDiagExpmodel, ScoresEveryClassAsTheLogOfItsWeightedDensities)
{
    kado_tools::ExpModelRecipe const recipe = SmallRecipe();
    kado_tools::FrameGenerator generator(recipe, 3);
    std::vector<ScriptedFrame> frames;
    for (int t = 0; t < 12; ++t) {
        std::vector<float> x(3);
        generator.next(x.data());
        frames.push_back({x, Kado::dataOkE});
    }
    Fixture f(frames);
    ASSERT_FALSE(f.model->get_error_info().is_error()) << f.model->get_error_info().get_message();
    EXPECT_EQ(f.model->get_id_count(), 3);
    ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
    for (int t = 0; t < 12; ++t) {
        float values[3] = {0, 0, 0};
        Kado::DataStatus status;
        ASSERT_EQ(f.model->read_frame(values, true, &status), Kado::statusOkE) << t;
        EXPECT_EQ(status.get_word(), uint32_t(Kado::dataOkE));
        // The index is that of the next frame to read, so it is 1 after frame 0.
        EXPECT_EQ(f.model->get_frame_index(), t + 1);
        for (int c = 0; c < 3; ++c) {
            double const want = ClassScore(recipe, c, frames[size_t(t)].values.data());
            // The tolerance grows with the size of the score: a score of -20 may be off by 2.1e-4,
            // one near 0 by 1e-5. The model answers in float while the expected value is computed
            // in double.
            EXPECT_NEAR(values[c], want, 1e-5 * (1.0 + std::fabs(want))) << t << " class " << c;
        }
    }
    // The end of the input is not an error and can be asked for repeatedly; the index stays at the
    // count of frames read.
    EXPECT_EQ(f.model->read_frame(nullptr, true, nullptr), Kado::statusEofE);
    EXPECT_EQ(f.model->read_frame(nullptr, true, nullptr), Kado::statusEofE);
    EXPECT_EQ(f.model->get_frame_index(), 12);
}

// Silence, invalid and null-output frames are consumed without scores; a
// frame prepared twice is read once.
TEST(OMCtrlGmmDiagExpmodel, FramesWithoutScores)
{
    uint32_t const invalid = Kado::dataInvalidE;
    Fixture f(Frames({Kado::dataSilenceE, invalid, Kado::dataOkE, Kado::dataOkE}));
    ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
    float const untouched = 42.0f;
    struct Step {
        char const* what;
        bool values;
        uint32_t status;
    };
    // Three ways for a frame to pass without scores: two by its status and one because the caller
    // gives no output array although the frame is ok. The fourth frame is left for the double
    // preparation below.
    Step const steps[] = {
        {"silence", true, Kado::dataSilenceE},
        {"invalid", true, invalid},
        {"null values", false, Kado::dataOkE},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(steps[i].what);
        float values[3] = {untouched, untouched, untouched};
        Kado::DataStatus status;
        ASSERT_EQ(f.model->read_frame(steps[i].values ? values : nullptr, true, &status),
                  Kado::statusOkE);
        EXPECT_EQ(status.get_word(), steps[i].status);
        EXPECT_EQ(f.model->get_frame_index(), i + 1);
        // One read of the source per frame, also for those without scores; a skipped or repeated
        // read would put the model out of step with its input.
        EXPECT_EQ(f.source.reads(), i + 1);
        // All three values still hold the mark, so the model wrote nothing, not even its no-score
        // value.
        EXPECT_EQ(std::count(values, values + 3, untouched), 3);
        // Nothing prepared at the new position.
        EXPECT_EQ(f.model->get_log_prob(0), kNoScore);
    }
    // Frame 3, prepared twice: one read, the same status twice.
    for (int i = 0; i < 2; ++i) {
        Kado::DataStatus status;
        ASSERT_EQ(f.model->prep_frame(true, &status), Kado::statusOkE);
        EXPECT_EQ(status.get_word(), uint32_t(Kado::dataOkE));
    }
    // Three frames consumed above plus one for both preparations. A second read here would have
    // moved the source past the frame being scored.
    EXPECT_EQ(f.source.reads(), 4);
    EXPECT_NE(f.model->get_log_prob(2), kNoScore);
    // A class the model does not have.
    EXPECT_EQ(f.model->get_log_prob(3), kNoScore);
    // A class id outside 0 to 2 gets the no-score value and, as the next check shows, leaves no
    // error behind.
    EXPECT_EQ(f.model->get_log_prob(-1), kNoScore);
    EXPECT_FALSE(f.model->get_error_info().is_error());
}

TEST(OMCtrlGmmDiagExpmodel, NoScoreBeforeAnyFrameIsPrepared)
{
    Fixture f(Frames({Kado::dataOkE}));
    // Asking for a score is allowed even before open_segment; opening alone prepares no frame, so
    // the answer is the same afterwards.
    EXPECT_EQ(f.model->get_log_prob(0), kNoScore);
    ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
    EXPECT_EQ(f.model->get_log_prob(0), kNoScore);
    EXPECT_FALSE(f.model->get_error_info().is_error());
}

// Without a status word from the caller the model still knows the frame's
// status: a silence frame gets no scores.
TEST(OMCtrlGmmDiagExpmodel, KeepsTheStatusWithoutAWordFromTheCaller)
{
    Fixture f(Frames({Kado::dataSilenceE, Kado::dataOkE}));
    ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
    // The 1s serve as a mark. Silence must leave them alone, while the ok frame (0.25, -0.25,
    // 0.75) after it gives class 0 a score of about -3.10, which cannot be mistaken for the mark.
    float values[3] = {1, 1, 1};
    ASSERT_EQ(f.model->read_frame(values, true, nullptr), Kado::statusOkE);
    EXPECT_EQ(std::count(values, values + 3, 1.0f), 3);
    ASSERT_EQ(f.model->read_frame(values, true, nullptr), Kado::statusOkE);
    EXPECT_NE(values[0], 1.0f);
}

TEST(OMCtrlGmmDiagExpmodel, OpenSegmentRepositionsTheInputToFrameZero)
{
    Fixture f(Frames({Kado::dataOkE, Kado::dataOkE, Kado::dataOkE, Kado::dataOkE, Kado::dataOkE,
                      Kado::dataSilenceE}));
    // The source is moved to the silence frame beforehand. If the model simply read on from where
    // the source stands, the status below would be silence.
    ASSERT_TRUE(f.source.set_frame_index(5));
    ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
    Kado::DataStatus status;
    ASSERT_EQ(f.model->read_frame(nullptr, true, &status), Kado::statusOkE);
    // Frame 0 (ok), not frame 5 (silence).
    EXPECT_EQ(status.get_word(), uint32_t(Kado::dataOkE));
    EXPECT_EQ(f.source.get_frame_index(), 1);
}

// The input's failures, each with its message.
TEST(OMCtrlGmmDiagExpmodel, InputFailures)
{
    // stand_at is the number of frames read from the source before the model starts, answers are
    // the return codes scripted for the reads that follow, and messages are the parts that must
    // all occur in the model's error text.
    struct Case {
        char const* what;
        bool seekable;
        int stand_at;
        std::vector<int> answers;
        std::vector<char const*> messages;
    };
    std::vector<Case> const cases = {
        {"read error",
         true,
         0,
         {Kado::statusErrE},
         {"Error reading frame 0", "scripted source failure"}},
        {"refused reposition",
         false,
         5,
         {},
         {"Error setting front end frame to 0", "not supported"}},
        {"unknown answer",
         true,
         0,
         {7},
         {"OMCtrlGmmDiagExpmodel: Unknown return code 7 from front end read_frame."}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(Frames({Kado::dataOkE, Kado::dataOkE, Kado::dataOkE, Kado::dataOkE, Kado::dataOkE,
                          Kado::dataOkE}),
                  c.seekable);
        // Reading moves a source that cannot seek.
        for (int i = 0; i < c.stand_at; ++i)
            f.source.read_frame(nullptr, true, nullptr);
        // Scripted only after the moving reads, which would otherwise use up the answers meant for
        // the model.
        f.source.script_answers(c.answers);
        // Opening succeeds in every case, also when the source cannot go back to frame 0. That
        // failure is reported by the first read_frame, so callers have to check there and not only
        // here.
        ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
        float values[3];
        EXPECT_EQ(f.model->read_frame(values, true, nullptr), Kado::statusErrE);
        std::string const message = f.model->get_error_info().get_message();
        EXPECT_NE(message.find("OMCtrlGmmDiagExpmodel::read_frame()"), std::string::npos)
            << message;
        for (char const* part : c.messages)
            EXPECT_NE(message.find(part), std::string::npos) << message;
        // A failed read does not advance the index, whatever the cause.
        EXPECT_EQ(f.model->get_frame_index(), 0);
    }
}

// An input of another dimension than the model's is refused before any read:
// at construction when it knows its dimension, else at the first frame.
TEST(OMCtrlGmmDiagExpmodel, RefusesAnInputOfAnotherDimension)
{
    // The model has dimension 13 and the sources below have 12, so the two differ by just one and
    // only an exact comparison notices it.
    kado_tools::ExpModelRecipe const recipe = kado_tools::SeededExpModel(13, 3, 2, 1);
    std::string const blob = kado_tools::ExpModelBlob(recipe);
    std::string const text =
        "OMCtrlGmmDiagExpmodel: input dimension 12 differs from the model's 13";
    {
        SCOPED_TRACE("known at construction");
        Fixture f(kado_test::ScriptedFrameSource::numbered(2, 12), true, 12, blob);
        Kado::ErrorInfo const& error = f.model->get_error_info();
        EXPECT_EQ(error.get_code(), Kado::errorBadSetupE);
        EXPECT_NE(error.get_message().find(text), std::string::npos) << error.get_message();
        // The refusal comes from comparing dimensions alone; no frame is taken from the input.
        EXPECT_EQ(f.source.reads(), 0);
    }
    {
        SCOPED_TRACE("known at the first frame");
        // The source reports -1 while the model is built, so construction passes without an error
        // and the same check has to happen later.
        Fixture f(kado_test::ScriptedFrameSource::numbered(2, 12), true, 12, blob, false);
        ASSERT_FALSE(f.model->get_error_info().is_error());
        // The dimension becomes known before the segment is opened, yet the mismatch is expected
        // from read_frame, with the same text as at construction.
        f.source.tell(true);
        ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
        float values[3];
        EXPECT_EQ(f.model->read_frame(values, true, nullptr), Kado::statusErrE);
        EXPECT_NE(f.model->get_error_info().get_message().find(text), std::string::npos);
        EXPECT_EQ(f.source.reads(), 0);
    }
}

TEST(OMCtrlGmmDiagExpmodel, AModelThatFailsToLoad)
{
    kado_test::ensure_master_logger();
    // Set up by hand because Fixture always supplies a loadable object. The master logger must
    // exist before the source, and the model, declared last, is destroyed first.
    ScriptedFrameSource source(3, Frames({Kado::dataOkE}), Kado::statusEofE);
    Kado::ParamSet params;
    kado_test::BlobObjectBuilder builder;
    builder.attach(params);
    params.insert("expmodel_file", "missing");
    Model model(params, &source);
    Kado::ErrorInfo const& error = model.get_error_info();
    EXPECT_EQ(error.get_code(), Kado::errorGenericE);
    // A search from the back limited to position 0 succeeds only if the message starts with this
    // text; what follows it is left open.
    EXPECT_EQ(error.get_message().rfind("Failed to initialize model: ExpModel:: init failed.", 0),
              0u)
        << error.get_message();
    // Used anyway, it reads nothing.
    ASSERT_TRUE(model.open_segment(Kado::ParamSet()));
    // The model keeps refusing after the failed load instead of consuming input it could not
    // score.
    EXPECT_EQ(model.read_frame(nullptr, true, nullptr), Kado::statusErrE);
    EXPECT_EQ(source.reads(), 0);
}

TEST(OMCtrlGmmDiagExpmodel, TracesItsReadsAtDebug)
{
    // The capture starts at DEBUG before the model is created, so that both the level and the
    // capture are in effect for the reads.
    kado_test::LogCapture log("DEBUG");
    Fixture f(Frames({Kado::dataSilenceE}));
    ASSERT_TRUE(f.model->open_segment(Kado::ParamSet()));
    EXPECT_EQ(f.model->read_frame(nullptr, true, nullptr), Kado::statusOkE);
    EXPECT_EQ(f.model->read_frame(nullptr, true, nullptr), Kado::statusEofE);
    EXPECT_TRUE(log.contains(
        "om_gmm_diag_expmodel::read_frame() rc=(1) data_status=(4) get_frame_index()=(1)"))
        << log.text();
    // At the end of the input the trace has no data_status part, as no frame came with a status,
    // and the index still shows the one frame read before.
    EXPECT_TRUE(log.contains("om_gmm_diag_expmodel::read_frame() rc=(-1) get_frame_index()=(1)"));
}

}  // namespace om_gmm_diag_expmodel_kado_test
}  // namespace
