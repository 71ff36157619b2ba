// Observation-model defaults and composed operations, driven through a
// scripted model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"
#include "scripted_frame_source.h"
#include "scripted_obs_model.h"
#include "test_util.h"

using Kado::DataStatus;
using Kado::ParamSet;
using kado_test::contains;
using kado_test::ScriptedObsModel;
using kado_test::ScriptedScoreFrame;

namespace {

constexpr uint32_t OK = Kado::dataOkE;

// Frames whose prep answers ok, each scoring id i with frame + i / 10.
std::vector<ScriptedScoreFrame> Frames(int count, int ids)
{
    std::vector<ScriptedScoreFrame> frames;
    for (int f = 0; f < count; ++f) {
        std::vector<float> scores;
        // With fewer than eleven ids each score names its own frame and id: frame 1, id 2 gives 1
        // + 0.2 = 1.2. A check on one value therefore also shows which frame was read.
        for (int i = 0; i < ids; ++i)
            scores.push_back(f + i / 10.0f);
        // The first field is the answer of the prep call, the second the data status of the frame,
        // and the two vary independently. Tests overwrite or append entries to script other
        // outcomes.
        frames.push_back({Kado::statusOkE, OK, scores});
    }
    return frames;
}

class ObsModelTest : public kado_test::MasterLoggerTest {};

// An `ids` of -1 leaves the id count unknown, so no upper bound applies: "12" is refused with 10
// ids but gives 12 with -1. An `id` of -1 marks a token that must be refused.
struct TokenCase {
    int ids;
    char const* token;
    int id;
};

TEST_F(ObsModelTest, MapStringToId)
{
    // The base follows the prefix, so "0x0a" is 10 and "010" is octal 8. Leading space and a plus
    // sign are accepted, while trailing characters, even a space, are refused. With 10 ids the
    // range is 0 to 9, and a number too large for a 32-bit int is refused rather than wrapped.
    TokenCase const cases[] = {
        {10, "12", -1},  {-1, "12", 12},          {-1, "0x0a", 10},
        {10, "9", 9},    {10, "10", -1},          {-1, "", -1},
        {-1, "abc", -1}, {-1, "5x", -1},          {-1, "-1", -1},
        {-1, "010", 8},  {-1, " 7", 7},           {-1, "+3", 3},
        {-1, "7 ", -1},  {-1, "99999999999", -1},
    };
    for (TokenCase const& c : cases) {
        SCOPED_TRACE(std::string("token '") + c.token + "' ids " + std::to_string(c.ids));
        // A new model for each token keeps the error of a refused one from showing up in the
        // zero-code check of the next.
        ScriptedObsModel model(c.ids, {});
        EXPECT_EQ(c.id, model.map_string_to_id(c.token));
        if (c.id < 0) {
            EXPECT_EQ(1, model.get_error_info().get_code());
            EXPECT_TRUE(contains(model.get_error_info().get_message(),
                                 std::string("Invalid obs model token: ") + c.token));
        } else {
            EXPECT_EQ(0, model.get_error_info().get_code());
        }
    }
}

TEST_F(ObsModelTest, FrameLogProbOfAFrameThatCannotBePrepared)
{
    // The script ends up as frames 0 and 1 ok, frame 2 answering wait and frame 3 answering an
    // error. Index 9, used further down, lies past the end.
    std::vector<ScriptedScoreFrame> frames = Frames(2, 3);
    frames.push_back({Kado::statusWaitE, OK, {}});
    frames.push_back({Kado::statusErrE, OK, {}});
    ScriptedObsModel model(3, frames);
    EXPECT_FLOAT_EQ(1.2f, model.get_frame_log_prob(1, 2));
    EXPECT_EQ(1, model.get_frame_index());  // prepared, not advanced
    // Wait, error and end of data all collapse into the same floor value, so a caller can't tell
    // them apart from the score alone.
    for (int frame : {2, 3, 9})
        EXPECT_EQ(-1.0e10f, model.get_frame_log_prob(frame, 0)) << frame;
    // Positioning fails on a model that cannot seek.
    ScriptedObsModel fixed(3, Frames(3, 3), false);
    // The model stands on frame 0, so asking for frame 1 needs a seek, which the false above makes
    // it refuse. The caller sees the floor score, and the reason is in the error record.
    EXPECT_EQ(-1.0e10f, fixed.get_frame_log_prob(1, 0));
    EXPECT_EQ(110, fixed.get_error_info().get_code());
    // Frame 0 is the current position, so no seek is needed and the model still answers after the
    // failed call before it.
    EXPECT_FLOAT_EQ(0.1f, fixed.get_frame_log_prob(0, 1));
}

TEST_F(ObsModelTest, ReadFrameCopiesScoresOfValidFramesOnly)
{
    std::vector<ScriptedScoreFrame> frames = Frames(3, 2);
    // Only the data status changes. The prep still answers ok, so the read itself succeeds on this
    // frame.
    frames[1].status = Kado::dataSilenceE;
    ScriptedObsModel model(2, frames);
    // No scripted score is negative, so a -1 left in place shows that nothing was written.
    float out[2] = {-1, -1};
    DataStatus status;
    // A null score pointer skips frame 0: the position moves on, but the scores are never fetched,
    // as the counter below shows.
    EXPECT_EQ(Kado::statusOkE, model.read_frame(nullptr, false, &status));
    EXPECT_EQ(0, model.scores_read());
    EXPECT_EQ(Kado::statusOkE, model.read_frame(out, false, &status));
    EXPECT_EQ(-1.0f, out[0]);  // silence: nothing copied, still advanced
    EXPECT_EQ(2, model.get_frame_index());
    EXPECT_EQ(Kado::statusOkE, model.read_frame(out, false, nullptr));
    EXPECT_FLOAT_EQ(2.1f, out[1]);
    // Reading at the end leaves the index at 3, the frame count, instead of moving it further.
    EXPECT_EQ(Kado::statusEofE, model.read_frame(out, false, nullptr));
    EXPECT_EQ(3, model.get_frame_index());
}

TEST_F(ObsModelTest, ReadFrameNeedsTheIdCount)
{
    // An id count of -1 gives the read no length for the copy into `out`, so it throws. With a
    // null pointer there is nothing to copy, and the same script reads normally.
    ScriptedObsModel model(-1, Frames(1, 2));
    float out[2];
    EXPECT_THROW(model.read_frame(out, false, nullptr), std::invalid_argument);
    ScriptedObsModel again(-1, Frames(1, 2));
    EXPECT_EQ(Kado::statusOkE, again.read_frame(nullptr, false, nullptr));
}

TEST_F(ObsModelTest, GetFrameStaysOnTheFrame)
{
    ScriptedObsModel model(2, Frames(8, 2));
    // Starting on frame 3 makes the next call move: get_frame(5) has to position itself, and
    // unlike read_frame it doesn't step past the frame it returns.
    ASSERT_TRUE(model.set_frame_index(3));
    float out[2];
    EXPECT_EQ(Kado::statusOkE, model.get_frame(5, out, nullptr));
    EXPECT_EQ(5, model.get_frame_index());
    EXPECT_FLOAT_EQ(5.1f, out[1]);
    EXPECT_EQ(Kado::statusErrE, model.get_frame(5, nullptr, nullptr));
    EXPECT_EQ(1, model.get_error_info().get_code());
    EXPECT_TRUE(contains(model.get_error_info().get_message(),
                         "'get_frame()' requires nonzero feature ptr argument."));
    // Index 8 is one past the last of eight frames and gives end of data, not an error.
    EXPECT_EQ(Kado::statusEofE, model.get_frame(8, out, nullptr));

    // get_frame reads in blocking mode, where a prep may not answer wait. Such an answer is turned
    // into an error instead of being passed on.
    std::vector<ScriptedScoreFrame> waiting = {{Kado::statusWaitE, OK, {}}};
    ScriptedObsModel slow(1, waiting);
    EXPECT_EQ(Kado::statusErrE, slow.get_frame(0, out, nullptr));
    EXPECT_TRUE(contains(slow.get_error_info().get_message(), "blocking read returned wait"));
}

TEST_F(ObsModelTest, ComputeWorksAheadAndReturnsToThePosition)
{
    ScriptedObsModel model(2, Frames(4, 2));
    ASSERT_TRUE(model.set_frame_index(1));
    // Working ahead from frame 1 preps frames 1, 2 and 3 and then meets the end at 4, which makes
    // the four counted preps. The position is put back to 1 afterwards.
    EXPECT_EQ(Kado::statusEofE, model.compute(false, false));
    EXPECT_EQ(1, model.get_frame_index());
    EXPECT_EQ(4, model.preps());
    // With the first argument true the work stops after one frame, so the count rises from 4 to 5
    // and the answer is ok instead of end of data.
    EXPECT_EQ(Kado::statusOkE, model.compute(true, false));
    EXPECT_EQ(5, model.preps());
    EXPECT_EQ(1, model.get_frame_index());

    // Returning to the starting position takes a seek, so a model that can't seek fails here with
    // the seek refusal, code 110, even for a single frame.
    ScriptedObsModel fixed(2, Frames(4, 2), false);
    EXPECT_EQ(Kado::statusErrE, fixed.compute(true, false));
    EXPECT_EQ(110, fixed.get_error_info().get_code());
}

// Records an error while preparing a frame and still answers ok.
class SloppyObsModel : public ScriptedObsModel {
public:
    SloppyObsModel() : ScriptedObsModel(2, Frames(2, 2)) {}
    Kado::StatusCode prep_frame(bool blocking, DataStatus* status) override
    {
        Kado::StatusCode const rc = ScriptedObsModel::prep_frame(blocking, status);
        // Recorded during the prep itself, so the error belongs to the read in progress even
        // though the returned code is ok.
        errorInfoM.set_error("lost a frame", 4, "", 0);
        return rc;
    }
};

TEST_F(ObsModelTest, OnlyAnErrorOfThisReadFailsIt)
{
    // An earlier refusal does not spoil later reads.
    ScriptedObsModel model(2, Frames(2, 2));
    // Leaves an error in the record on purpose. The read that follows must judge only errors
    // raised during its own run.
    EXPECT_EQ(-1, model.map_string_to_id("x"));
    float out[2];
    EXPECT_EQ(Kado::statusOkE, model.read_frame(out, false, nullptr));
    EXPECT_EQ(1, model.get_frame_index());
    // A prep that answers ok but records an error fails the read.
    SloppyObsModel sloppy;
    EXPECT_EQ(Kado::statusErrE, sloppy.read_frame(out, false, nullptr));
    // A failed read doesn't advance, so the position still names the frame that was lost.
    EXPECT_EQ(0, sloppy.get_frame_index());
    EXPECT_TRUE(contains(sloppy.get_error_info().get_message(), "lost a frame"));
}

struct RefusalCase {
    char const* name;
    // Returns true when the call gave its own refusal value, which differs by method: -2 for the
    // counts and internal reads, false for the others.
    std::function<bool(ScriptedObsModel&)> refused;
    int code;
    char const* text;
};

TEST_F(ObsModelTest, Refusals)
{
    int id = 0;
    float score = 0;
    float* data = nullptr;
    RefusalCase const cases[] = {
        {"buffered count",
         [](ScriptedObsModel& m) {
             return static_cast<Kado::CtrlBase&>(m).get_buffered_frame_count() == -2;
         },
         2, "'get_buferred_frame_count()' not supported for this obs model."},
        {"best id", [&](ScriptedObsModel& m) { return !m.get_best_id(id, score); }, 2,
         "'get_best_id()' not supported for this obs model."},
        {"internal read",
         [&](ScriptedObsModel& m) { return m.read_frame_internal(data, true, nullptr) == -2; }, 2,
         "'read_frame_internal()' not supported for this obs model."},
        {"internal get",
         [&](ScriptedObsModel& m) { return m.get_frame_internal(0, data, nullptr) == -2; }, 2,
         "'read_frame_internal()' not supported for this obs model."},
        {"seek", [](ScriptedObsModel& m) { return !m.set_frame_index(3); }, 110,
         "'set_frame_index()' not supported for this obs model."},
        {"input", [](ScriptedObsModel& m) { return !m.set_input_front_end(nullptr); }, 2,
         "'set_input_front_end()' not supported for this obs model."},
    };
    for (RefusalCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new model so that one refusal's code can't satisfy the next check. The
        // false turns seeking off, which the "seek" case depends on.
        ScriptedObsModel model(2, Frames(1, 2), false);
        EXPECT_TRUE(c.refused(model));
        Kado::ErrorInfo& error = static_cast<Kado::CtrlBase&>(model).get_error_info();
        EXPECT_EQ(c.code, error.get_code());
        EXPECT_TRUE(contains(error.get_message(), c.text));
    }
}

TEST_F(ObsModelTest, DefaultsAndProperties)
{
    ScriptedObsModel model(2, {});
    Kado::CtrlBase const& ctrl = model;
    EXPECT_EQ(-1, model.get_frame_count());
    EXPECT_EQ(-1, model.get_fe_dim());
    EXPECT_FALSE(model.is_id_map_dynamic());
    // A refused scale factor must leave the old one in force, hence the check for 1.0 right after.
    EXPECT_FALSE(model.set_scale_factor(2.0));
    EXPECT_EQ(1.0, model.get_scale_factor());
    EXPECT_EQ(0, model.get_seek_range());
    EXPECT_FALSE(model.has_internal_buffer());
    EXPECT_EQ(-1, model.get_free_internal_frame_count());
    // Written through the model and read back through the CtrlBase reference, which shows that
    // both reach the same property set.
    model.get_properties()->insert("frames_per_sec", 100);
    EXPECT_EQ(100, ctrl.get_properties()->find_int("frames_per_sec", 0));
    EXPECT_EQ("ObsModel", model.logger().get_name());
    // The lambda is called on the spot to build the parameter set inside the argument list. Its
    // "logger" entry replaces the default logger name "ObsModel".
    ScriptedObsModel named(2, {}, true, [] {
        ParamSet p;
        p.insert("logger", "Labeler");
        return p;
    }());
    EXPECT_EQ("Labeler", named.logger().get_name());
    // Both faces share one error record.
    EXPECT_EQ(&ctrl, static_cast<Kado::CtrlBase const*>(&model));
    // Comparing addresses rather than contents proves there is one record, not two that happen to
    // be equal.
    EXPECT_EQ(&model.Kado::ObsModelItf<float>::get_error_info(),
              &static_cast<Kado::CtrlBase&>(model).get_error_info());
}

}  // namespace

// ---------------------------------------------------------------------------
// Observation-model types made by name.

namespace {

// A model type that counts its own destruction, to show that deleting it
// through the interface runs the derived destructor.
class CountingObsModelType : public kado_test::ScriptedObsModelType {
public:
    explicit CountingObsModelType(ParamSet const& params) : ScriptedObsModelType(params) {}
    ~CountingObsModelType() override { ++destroyed; }
    // Grows over the whole program run, so a test must compare it with a count taken beforehand,
    // not with a fixed number.
    static int destroyed;
};
int CountingObsModelType::destroyed = 0;

// Constructed during static initialisation, before any test runs, which makes the name available
// to NewObsModelG. The string must match the "type" parameter used below.
Kado::ObjectFactory<CountingObsModelType, Kado::ObsModel<float>> const scriptedFactoryS(
    "scripted_test_model");

TEST_F(ObsModelTest, RegisteredTypeMakesOwnedRunningModelsForAnInput)
{
    ParamSet params;
    params.insert("type", "scripted_test_model");
    params.insert("ids", 3);
    params.insert("frames", 2);
    std::unique_ptr<Kado::ObsModel<float>> type(Kado::NewObsModelG<float>(params));
    ASSERT_NE(nullptr, type);

    // Declared before the running model that holds its address, so it is destroyed after that
    // model.
    kado_test::ScriptedFrameSource input(4, {}, Kado::statusEofE);
    ParamSet runtime;
    // The frame count comes from the runtime parameters: the second model below gets none and
    // reports -1.
    runtime.insert("frame_count", 2);
    std::unique_ptr<Kado::ObsModelCtrl<float>> model(type->new_obs_model_ctrl(runtime, &input));
    ASSERT_NE(nullptr, model);
    auto* scripted = dynamic_cast<ScriptedObsModel*>(model.get());
    ASSERT_NE(nullptr, scripted);
    EXPECT_EQ(&input, scripted->input());
    EXPECT_EQ(3, model->get_id_count());
    EXPECT_EQ(2, model->get_frame_count());
    ASSERT_TRUE(model->open_segment(ParamSet()));
    float scores[3] = {};
    EXPECT_EQ(Kado::statusOkE, model->read_frame(scores, true, nullptr));
    EXPECT_EQ(Kado::statusOkE, model->read_frame(scores, true, nullptr));
    EXPECT_FLOAT_EQ(1.2f, scores[2]);
    EXPECT_EQ(Kado::statusEofE, model->read_frame(scores, true, nullptr));

    // A second running model of the same type is independent of the first.
    std::unique_ptr<Kado::ObsModelCtrl<float>> other(type->new_obs_model_ctrl(ParamSet(), nullptr));
    EXPECT_EQ(-1, other->get_frame_count());
    EXPECT_EQ(0, other->get_frame_index());

    int const before = CountingObsModelType::destroyed;
    // Both running models are still alive here and are destroyed at the end of the test, after
    // their type. A model's destructor must therefore not reach back into the type that made it.
    type.reset();
    EXPECT_EQ(before + 1, CountingObsModelType::destroyed);
}

TEST_F(ObsModelTest, UnregisteredTypesAreRefusedByName)
{
    // The names include a prefix and a different capitalisation of the registered one, so the
    // lookup has to be exact and case-sensitive. The empty string stands for leaving "type" out,
    // in which case the message names "uniform".
    for (char const* name : {"", "scripted_test", "Scripted_test_model", "uniform"}) {
        ParamSet params;
        if (*name) params.insert("type", name);
        std::string const expected =
            std::string("ObsModel: invalid observation model type: ") + (*name ? name : "uniform");
        try {
            // Reached without an exception only if a type was made after all. The delete then
            // frees it before the failure is reported.
            delete Kado::NewObsModelG<float>(params);
            ADD_FAILURE() << name;
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(expected, e.what());
        }
    }
}

}  // namespace
