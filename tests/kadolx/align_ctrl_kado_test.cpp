// The forced alignment control over a small transducer of the stack package
// writer: set-up, the refusals of compute, an aligned hypothesis, reuse, the
// debug line, and a control whose set-up failed.
#include "align_ctrl_kado.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alignment_fixture.h"
#include "kado_log_capture.h"
#include "scripted_ac_model.h"
#include "stack_package.h"
#include "two_phone_transducer.h"

namespace {
namespace align_ctrl_kado_test {

using kado_test::OneHypothesis;
using kado_test::ScoreFrames;
using kado_test::ScriptedObsModel;
using kado_test::TableDictionary;

std::vector<kado_tools::PackedObject> Transducer()
{
    std::string error;
    std::vector<kado_tools::PackedObject> packed = kado_test::TwoPhoneTransducer(error);
    EXPECT_TRUE(error.empty()) << error;
    return packed;
}

// Loggers are made only while a master logger exists.
struct MasterLogger {
    MasterLogger() { kado_test::ensure_master_logger(); }
};

struct Rig {
    Rig() : acoustic(2), model(2, Frames())
    {
        package.load(Transducer(), "StateGraphBuilder.BsfTrans_Files");
        params = package.params;
        // The builder's objects are found two views down.
        params.insert(
            "StateGraphBuilder.BsfTrans_Files.package.object_builder", Kado::kObjectBuilderTypeKado,
            params.find_ptr("package.object_builder", Kado::kObjectBuilderTypeKado, nullptr));
        params.insert("acmodelitf", "Kado::AcModelItf<float>*",
                      static_cast<Kado::AcModelItf<float>*>(&acoustic));
        // "aa" then "b": states 0, 1 (alloarc 0) and 2 (alloarc 1).
        dictionary.prons = {{0, {0, 3, 3}}, {1, {0, 4}}};
    }
    // Frames 0-3 favour leaf 0, 4-5 leaf 1.
    static std::vector<kado_test::ScriptedScoreFrame> Frames()
    {
        return ScoreFrames({{0, -5}, {0, -5}, {0, -5}, {0, -5}, {-5, 0}, {-5, 0}});
    }
    std::vector<int> leaves() const
    {
        std::vector<int> out;
        Kado::StatePosteriorsItf<float> const* path = control.pStatePostM;
        for (int f = 0; f < path->get_frame_count(); ++f)
            out.push_back(path->get_item_count(f) > 0 ? path->get_obs_id(f, 0) : -1);
        return out;
    }

    MasterLogger logger;
    kado_test::ScriptedAcModel acoustic;
    ScriptedObsModel model;
    kado_tools::TransducerPackage package;
    Kado::ParamSet params;
    TableDictionary dictionary;
    Kado::BasicSearchResult<float> result;
    Kado::AlignCtrl control;
};

TEST(AlignCtrl, AlignsTheBestHypothesisOverItsFrames)
{
    Rig rig;
    kado_test::LogCapture capture("ERROR");
    ASSERT_TRUE(rig.control.init(rig.params, &rig.model))
        << rig.control.get_error_info().get_message() << capture.text();
    EXPECT_EQ(rig.control.pStatePostM, rig.control.pAlignerM);
    ASSERT_TRUE(rig.control.open_segment(Kado::ParamSet()));
    OneHypothesis(rig.result, {0, -2, 1}, 0, 6);
    rig.control.pResultM = &rig.result;
    rig.control.pDictionaryM = &rig.dictionary;
    ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE)
        << rig.control.get_error_info().get_message();
    EXPECT_EQ(rig.control.pStateGraphM->get_state_count(), 3);
    EXPECT_EQ(rig.leaves(), (std::vector<int>{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(rig.control.pStatePostM->get_state_id(0, 0), 0);
    EXPECT_EQ(rig.control.pStatePostM->get_state_id(5, 0), 2);

    // The same result again: the graph is rebuilt, the alignment kept.
    int const preps = rig.model.preps();
    ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE);
    EXPECT_EQ(rig.model.preps(), preps);
    EXPECT_EQ(rig.leaves(), (std::vector<int>{0, 0, 0, 0, 1, 1}));

    // A hypothesis from frame 2: frame f of the alignment is frame 2 + f.
    OneHypothesis(rig.result, {0, 1}, 2, 6);
    ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE);
    EXPECT_EQ(rig.control.startFrameM, 2);
    EXPECT_EQ(rig.leaves(), (std::vector<int>{0, 0, 1, 1}));
}

// Another hypothesis over the frames of the stored alignment is aligned on
// its own graph, not answered with the stored one's states; the same
// hypothesis again still keeps the stored alignment.
TEST(AlignCtrl, AnotherHypothesisOverTheSameFramesIsAlignedAfresh)
{
    Rig rig;
    ASSERT_TRUE(rig.control.init(rig.params, &rig.model))
        << rig.control.get_error_info().get_message();
    ASSERT_TRUE(rig.control.open_segment(Kado::ParamSet()));
    rig.control.pResultM = &rig.result;
    rig.control.pDictionaryM = &rig.dictionary;
    OneHypothesis(rig.result, {0, 1}, 0, 6);
    ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE);
    EXPECT_EQ(rig.leaves(), (std::vector<int>{0, 0, 0, 0, 1, 1}));

    // "b" then "aa": states 0 (alloarc 1), 1 and 2 (alloarc 0).
    OneHypothesis(rig.result, {1, 0}, 0, 6);
    ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE)
        << rig.control.get_error_info().get_message();
    EXPECT_EQ(rig.control.pStateGraphM->get_state_count(), 3);
    EXPECT_EQ(rig.leaves(), (std::vector<int>{1, 0, 0, 0, 0, 0}));
    for (int f = 0; f < rig.control.pStatePostM->get_frame_count(); ++f)
        EXPECT_LT(rig.control.pStatePostM->get_state_id(f, 0), 3) << f;

    int const preps = rig.model.preps();
    ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE);
    EXPECT_EQ(rig.model.preps(), preps);
    EXPECT_EQ(rig.leaves(), (std::vector<int>{1, 0, 0, 0, 0, 0}));
}

// An engine publishes its object builders only as "*." keys: the builder's
// transducer finds its objects through them.
TEST(AlignCtrl, TheTransducerLoadsThroughAWildcardObjectBuilder)
{
    Rig rig;
    Kado::ParamSet params = rig.params;
    ASSERT_TRUE(params.erase("StateGraphBuilder.BsfTrans_Files.package.object_builder"));
    ASSERT_TRUE(params.erase("package.object_builder"));
    ASSERT_NE(params.find_ptr("*.package.object_builder", Kado::kObjectBuilderTypeKado, nullptr),
              nullptr);
    ASSERT_TRUE(rig.control.init(params, &rig.model)) << rig.control.get_error_info().get_message();
    ASSERT_TRUE(rig.control.open_segment(Kado::ParamSet()));
    OneHypothesis(rig.result, {0, 1}, 0, 6);
    rig.control.pResultM = &rig.result;
    rig.control.pDictionaryM = &rig.dictionary;
    ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE);
    EXPECT_EQ(rig.leaves(), (std::vector<int>{0, 0, 0, 0, 1, 1}));
}

TEST(AlignCtrl, ComputeRefusals)
{
    Rig rig;
    ASSERT_TRUE(rig.control.init(rig.params, &rig.model));
    ASSERT_TRUE(rig.control.open_segment(Kado::ParamSet()));
    Kado::BasicSearchResult<float> none;
    Kado::BasicSearchResult<float> noLexeme;
    OneHypothesis(noLexeme, {-1}, 0, 6);
    struct Case {
        char const* name;
        Kado::SearchResult<float>* result;
        bool dictionary;
        bool transitions;
        char const* message;
    } const cases[] = {
        {"no result", nullptr, true, true, "Dictionary or result pointer was null."},
        {"no dictionary", &rig.result, false, true, "Dictionary or result pointer was null."},
        {"no hypothesis", &none, true, true, "No results."},
        {"no transition model", &rig.result, true, false,
         "Failed to get transtion model interface."},
        {"no word with a lexeme", &noLexeme, true, true,
         "State graph building failed prior to computing alignments."},
    };
    OneHypothesis(rig.result, {0, 1}, 0, 6);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A good alignment first, which the failure must not leave behind.
        rig.acoustic = kado_test::ScriptedAcModel(2);
        rig.control.pResultM = &rig.result;
        rig.control.pDictionaryM = &rig.dictionary;
        int const preps = rig.model.preps();
        ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE);
        // The previous case's failure gave the alignment of this range up:
        // it is computed again, not revived.
        EXPECT_GT(rig.model.preps(), preps);
        ASSERT_EQ(rig.control.pStatePostM->get_frame_count(), 6);
        rig.control.pResultM = c.result;
        rig.control.pDictionaryM = c.dictionary ? &rig.dictionary : nullptr;
        if (!c.transitions) rig.acoustic.drop_trans_model();
        EXPECT_EQ(rig.control.compute(true, true), Kado::statusErrE);
        std::string const message = rig.control.get_error_info().get_message();
        EXPECT_EQ(message.find(c.message), 0u) << message;
        // Every failure leaves no alignment to read.
        EXPECT_EQ(rig.control.pStatePostM->get_frame_count(), -1);
    }
    EXPECT_NE(rig.control.get_error_info().get_message().find("Alloarcs size (0)"),
              std::string::npos);
}

TEST(AlignCtrl, DebugLineOnlyAtDebugLevel)
{
    for (char const* level : {"DEBUG", "TRACE", "INFO"}) {
        SCOPED_TRACE(level);
        Rig rig;
        kado_test::LogCapture capture(level);
        ASSERT_TRUE(rig.control.init(rig.params, &rig.model));
        ASSERT_TRUE(rig.control.open_segment(Kado::ParamSet()));
        OneHypothesis(rig.result, {0, 1}, 0, 6);
        rig.control.pResultM = &rig.result;
        rig.control.pDictionaryM = &rig.dictionary;
        capture.forget();
        ASSERT_EQ(rig.control.compute(true, true), Kado::statusEofE);
        bool const debug = std::string(level) == "DEBUG";
        EXPECT_EQ(capture.count("State posteriors (best path) : "), debug ? 1 : 0);
        EXPECT_EQ(capture.count("(frame "), debug ? 6 : 0);
        if (debug) {
            EXPECT_TRUE(capture.contains("(frame 0, 0, 0) "));
            EXPECT_TRUE(capture.contains("(frame 5, 2, 1) "));
        }
    }
}

TEST(AlignCtrl, AFailedSetUpRefusesEveryCall)
{
    struct Case {
        char const* name;
        bool acoustic;
        bool transducer;
        char const* message;
        int code;
    } const cases[] = {
        {"no acoustic model", false, true, "Failed to get ac_model_itf.", 10},
        {"a transducer that does not load", true, false,
         "Failed to load the baseform transducer of the state graph builder", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Kado::ParamSet params;
        if (c.transducer) params = rig.params;
        if (!c.acoustic) params.insert("acmodelitf", "Kado::AcModelItf<float>*", nullptr);
        if (c.acoustic)
            params.insert("acmodelitf", "Kado::AcModelItf<float>*",
                          static_cast<Kado::AcModelItf<float>*>(&rig.acoustic));
        EXPECT_FALSE(rig.control.init(params, &rig.model));
        std::string const message = rig.control.get_error_info().get_message();
        EXPECT_EQ(message.find(c.message), 0u) << message;
        if (c.code) {
            EXPECT_EQ(rig.control.get_error_info().get_code(), c.code);
        }
        EXPECT_EQ(rig.control.pStatePostM, nullptr);
        EXPECT_FALSE(rig.control.open_segment(Kado::ParamSet()));
        OneHypothesis(rig.result, {0, 1}, 0, 6);
        rig.control.pResultM = &rig.result;
        rig.control.pDictionaryM = &rig.dictionary;
        EXPECT_EQ(rig.control.compute(true, true), Kado::statusErrE);
        rig.control.close_segment();
    }
}

TEST(AlignCtrl, OpenSegmentPassesTheAlignersRefusalOn)
{
    Rig rig;
    ASSERT_TRUE(rig.control.init(rig.params, &rig.model));
    Kado::ParamSet params;
    params.insert("alignment_algorithm", "uniform");
    EXPECT_FALSE(rig.control.open_segment(params));
    std::string const message = rig.control.get_error_info().get_message();
    EXPECT_EQ(message.find("Open segment failed for state_post in align_ctrl open_segment()."), 0u)
        << message;
    EXPECT_EQ(rig.control.get_buffered_frame_count(), 0);
    EXPECT_TRUE(rig.control.get_properties()->empty());
}

}  // namespace align_ctrl_kado_test
}  // namespace
