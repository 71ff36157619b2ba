// The front-end module "om_wrap" over a scripted observation-model type.
#include "fe_om_adapt_kado.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "scripted_frame_source.h"
#include "scripted_obs_model.h"
#include "test_util.h"

namespace {

using Kado::ParamSet;
using kado_test::message_text;

// Constructing this object registers the model type under its name before the tests run. Without
// it, the "om.type" entry that Make sets would be refused as an invalid observation model type.
Kado::ObjectFactory<kado_test::ScriptedObsModelType, Kado::ObsModel<float>> const modelS(
    "om_wrap_test_model");

// Keeps the module type and the control made from it together. Members are destroyed in reverse
// order, so ctrl goes before the type that created it; keep the declarations in this order.
struct Module {
    std::unique_ptr<Kado::FrontEnd<float>> type;
    std::unique_ptr<Kado::FrontEndCtrl<float>> ctrl;
    Kado::FrontEndCtrl<float>* operator->() const { return ctrl.get(); }
    // Reaches through the wrapper to the scripted model inside it. Both casts are to references,
    // so a wrong class throws std::bad_cast instead of giving a null pointer.
    kado_test::ScriptedObsModel& model() const
    {
        auto& wrap = dynamic_cast<Kado::FECtrlObsModelWrap<float>&>(*ctrl);
        return dynamic_cast<kado_test::ScriptedObsModel&>(wrap.get_control());
    }
};

// An "om_wrap" module over the test model; model keys go under "om".
Module Make(std::vector<std::pair<std::string, int>> const& model, Kado::FrontEndItf<float>* input)
{
    ParamSet params;
    params.insert("type", "om_wrap");
    params.insert("om.type", "om_wrap_test_model");
    // Each key gets the "om." prefix that routes it to the model: {"ids", 5} becomes "om.ids" = 5.
    for (auto const& k : model)
        params.insert("om." + k.first, k.second);
    Module m;
    m.type.reset(Kado::NewFrontEndG<float>(params));
    // The control works on input without this struct owning it, so the tests declare the input
    // before the module, and it is destroyed after it.
    m.ctrl.reset(m.type->new_front_end_ctrl(ParamSet(), input));
    return m;
}

class ObsModelWrapTest : public kado_test::MasterLoggerTest {};

TEST_F(ObsModelWrapTest, ScoresEveryFrameOfTheSegment)
{
    struct Case {
        char const* what;
        std::vector<std::pair<std::string, int>> model;
        int frames, dim;
    } const cases[] = {
        {"count 3, 5 leaves", {{"ids", 5}, {"frames", 3}, {"frame_count", 3}}, 3, 5},
        {"unknown count ending after 4", {{"ids", 2}, {"frames", 4}}, 4, 2},
        {"unknown count, many frames", {{"ids", 3}, {"frames", 100}}, 100, 3},
        {"no frames", {{"ids", 3}, {"frames", 0}}, 0, 3},
        {"no leaves", {{"ids", 0}, {"frames", 2}, {"frame_count", 2}}, 2, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kado_test::ScriptedFrameSource input(4, {}, Kado::statusEofE);
        Module m = Make(c.model, &input);
        EXPECT_EQ(&input, m.model().input());
        ASSERT_TRUE(m->open_segment(ParamSet())) << m->get_error_info().get_message();
        // The count has to be exact straight after opening, also in the rows without
        // "frame_count". open_segment must therefore have found the model's end itself.
        EXPECT_EQ(c.frames, m->get_frame_count());
        EXPECT_EQ(c.dim, m->get_dim());
        // The extra element keeps data() pointing at real storage in the "no leaves" row, where
        // dim is 0 and an empty vector may return null.
        std::vector<float> frame(static_cast<size_t>(c.dim) + 1);
        for (int f = 0; f < c.frames; ++f) {
            ASSERT_EQ(Kado::statusOkE, m->read_frame(frame.data(), true, nullptr));
            for (int i = 0; i < c.dim; ++i)
                EXPECT_FLOAT_EQ(f + i / 10.0f, frame[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(Kado::statusEofE, m->read_frame(frame.data(), true, nullptr));
        // Opening, reading to the end and meeting EOF close the model once, not once per frame or
        // per EOF.
        EXPECT_EQ(1, m.model().closes());
    }
}

TEST_F(ObsModelWrapTest, Refusals)
{
    struct Case {
        char const* what;
        std::vector<std::pair<std::string, int>> model;
        int code;
        char const* message;
    } const cases[] = {
        {"ends early", {{"ids", 3}, {"frames", 2}, {"frame_count", 4}}, 8, "Unexpected EOF in FE"},
        {"count far beyond the frames",
         {{"ids", 3}, {"frames", 2}, {"frame_count", 2147483647}},
         8,
         "Unexpected EOF in FE"},
        {"dimension",
         {{"ids", 3}, {"frames", 2}, {"fe_dim", 5}},
         5,
         "FE has mismatched dim for obs model"},
        {"unknown ids", {{"ids", -1}}, 1, "Obs model has unknown ID count"},
        {"open", {{"fail_open", 1}}, 4, "scripted open failure"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kado_test::ScriptedFrameSource input(4, {}, Kado::statusEofE);
        Module m = Make(c.model, &input);
        // The rows that end early are refused here and not in read_frame: a caller gets either the
        // whole segment's scores or none.
        EXPECT_FALSE(m->open_segment(ParamSet()));
        EXPECT_EQ(c.code, m->get_error_info().get_code());
        EXPECT_EQ(c.message, message_text(m->get_error_info().get_message()));
        // No frames are left on offer after a refusal, not even the two that the "ends early"
        // model could score.
        EXPECT_EQ(0, m->get_frame_count());
    }
    // A model that accepts any dimension.
    kado_test::ScriptedFrameSource input(4, {}, Kado::statusEofE);
    Module any = Make({{"ids", 1}, {"frames", 1}, {"fe_dim", -1}}, &input);
    EXPECT_TRUE(any->open_segment(ParamSet()));
    // The input has dimension 4, so a model that asks for exactly 4 passes, while the 5 in the
    // table above is refused.
    Module same = Make({{"ids", 1}, {"frames", 1}, {"fe_dim", 4}}, &input);
    EXPECT_TRUE(same->open_segment(ParamSet()));

    ParamSet unknown;
    unknown.insert("type", "om_wrap");
    unknown.insert("om.type", "no_such_model");
    // The exception leaves NewFrontEndG before there is a pointer, so the delete only matters if
    // the call wrongly succeeds.
    EXPECT_EQ("ObsModel: invalid observation model type: no_such_model",
              kado_test::invalid_argument_text([&] { delete Kado::NewFrontEndG<float>(unknown); }));
    // Without "om.type" the lookup falls back to the name "uniform", which is not registered in
    // this test program either.
    unknown.erase("om.type");
    EXPECT_EQ("ObsModel: invalid observation model type: uniform",
              kado_test::invalid_argument_text([&] { delete Kado::NewFrontEndG<float>(unknown); }));
}

// The most specific rate wins: the segment's over the model's, and the model's over the input's.
// So {50, 80, 0} gives 80 and {50, 80, 100} gives 100. A 0 in the table means that the entry is
// not set at all.
TEST_F(ObsModelWrapTest, FrameRateFromInputModelOrSegment)
{
    struct Case {
        double input, model, segment, expected;
    } const cases[] = {
        {0, 0, 0, 0}, {50, 0, 0, 50}, {50, 80, 0, 80}, {50, 80, 100, 100}, {0, 0, 100, 100},
    };
    for (Case const& c : cases) {
        kado_test::ScriptedSegmentSource<float> input(0, 4);
        if (c.input > 0) input.set_properties_rate(c.input);
        std::vector<std::pair<std::string, int>> model = {{"ids", 1}, {"frames", 1}};
        if (c.model > 0) model.push_back({"frames_per_sec", static_cast<int>(c.model)});
        Module m = Make(model, &input);
        ParamSet segment;
        if (c.segment > 0) segment.insert("frames_per_sec", c.segment);
        ASSERT_TRUE(m->open_segment(segment));
        ParamSet const* properties = m->get_properties();
        // When nobody gives a rate, the entry has to be absent, not stored as 0. The next check
        // alone could not tell, because its default is 0 too.
        EXPECT_EQ(c.expected > 0, properties->find("frames_per_sec") != Kado::ParamIter());
        EXPECT_EQ(c.expected, properties->find_float("frames_per_sec", 0));
    }
}

}  // namespace
