// The module pipeline: configuration, wiring, segments and properties.
#include "fe_pipeline_kado.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fe_ctrl_buffer_kado.h"
#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {

using namespace Kado;
using kado_test::invalid_argument_text;
using kado_test::message_text;
using kado_test::PlainFrameSource;
using kado_test::ScriptedSegmentSource;

// A module that notes its opens and closes in one shared journal.
std::vector<std::string> gJournal;

class JournalModule : public FECtrlBuffer<float> {
public:
    JournalModule(ParamSet const& params, FrontEnd<float> const*, FrontEndItf<float>* input)
        : FECtrlBuffer<float>(params, input), nameM(params.find_string("name", "?"))
    {}
    void close_segment() override
    {
        gJournal.push_back("close " + nameM);
        FECtrlBuffer<float>::close_segment();
    }

protected:
    bool process_segment(ParamSet const&) override
    {
        gJournal.push_back("open " + nameM);
        get_buffer().set_size(1, 1);
        return true;
    }

private:
    std::string nameM;
};

ObjectFactory<FrontEndTrivial<JournalModule>, FrontEnd<float>, 0> fetJournalS("test_journal");

class FEPipelineTest : public kado_test::MasterLoggerTest {
protected:
    void SetUp() override
    {
        kado_test::MasterLoggerTest::SetUp();
        gJournal.clear();
    }
};

ParamSet Params(std::vector<std::pair<std::string, std::string>> const& entries)
{
    ParamSet params;
    for (auto const& e : entries)
        params.insert(e.first, e.second);
    return params;
}

template <class T = float>
std::unique_ptr<FEPipeline<T>> Configure(ParamSet const& params)
{
    return std::unique_ptr<FEPipeline<T>>(new FEPipeline<T>(params));
}

template <class T>
std::unique_ptr<FECtrlPipeline<T>> Start(FEPipeline<T> const& type, FrontEndItf<T>* input)
{
    return std::unique_ptr<FECtrlPipeline<T>>(
        static_cast<FECtrlPipeline<T>*>(type.new_front_end_ctrl(ParamSet(), input)));
}

TEST_F(FEPipelineTest, ModuleListIsSplitAtPlusSigns)
{
    struct Case {
        char const* modules;
        std::vector<std::string> names;
    };
    Case const cases[] = {
        {" a + + b ", {"a", "b"}},
        {"a b+c", {"a b", "c"}},
        {"a", {"a"}},
        {"+a+", {"a"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.modules);
        auto pipeline = Configure(Params({{"modules", c.modules}, {"*.type", "identity"}}));
        std::vector<std::string> names;
        for (int i = 0; i < pipeline->get_module_count(); ++i)
            names.push_back(pipeline->get_module_name(i));
        EXPECT_EQ(c.names, names);
    }
}

TEST_F(FEPipelineTest, ConfigurationErrorsThrow)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> params;
        std::string message;
    };
    Case const cases[] = {
        {"no modules", {{"x", "1"}}, "FEPipeline: Missing or empty 'modules' parameter."},
        {"only separators",
         {{"modules", " + +  "}},
         "FEPipeline: Missing or empty 'modules' parameter."},
        {"unregistered type", {{"modules", "a"}}, "FrontEnd: invalid front end type: a"},
        {"in names the module itself",
         {{"modules", "a+b"}, {"*.type", "identity"}, {"b.in", "b"}},
         "FEPipeline: invalid value for 'in' parameter: b"},
        {"in names a later module",
         {{"modules", "a+b"}, {"*.type", "identity"}, {"a.in", "b"}},
         "FEPipeline: invalid value for 'in' parameter: b"},
        {"in names no module",
         {{"modules", "a+b"}, {"*.type", "identity"}, {"b.in", "z"}},
         "FEPipeline: invalid value for 'in' parameter: z"},
        {"wildcard extra input",
         {{"modules", "a+b"}, {"*.type", "identity"}, {"*.in.1", "a"}},
         "FEPipeline: invalid input module: a"},
        {"extra input IN",
         {{"modules", "a+b"}, {"*.type", "identity"}, {"b.in.1", "IN"}},
         "FEPipeline: invalid input module: IN"},
        {"extra input names the module itself",
         {{"modules", "a+b"}, {"*.type", "identity"}, {"b.in.x", "b"}},
         "FEPipeline: invalid input module: b"},
        {"runaway nesting",
         {{"modules", "a"}, {"*.type", "pipeline"}, {"*.modules", "a"}},
         "FEPipeline: pipelines nested too deeply."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ParamSet params;
        for (auto const& e : c.params)
            params.insert(e.first, e.second);
        EXPECT_EQ(c.message, invalid_argument_text([&] { Configure(params); }));
        EXPECT_EQ(c.message, invalid_argument_text([&] { Configure<int>(params); }));
    }
    // The guard is left in order after a refusal.
    EXPECT_EQ(1, Configure(Params({{"modules", "identity"}}))->get_module_count());
}

TEST_F(FEPipelineTest, TooManyModulesAreRefused)
{
    std::string modules = "identity";
    for (int i = 0; i < PipelineBuildGuard::kMaxModules; ++i)
        modules += "+identity";
    EXPECT_EQ("FEPipeline: too many modules.", invalid_argument_text([&] {
                  Configure(Params({{"modules", modules}}));
              }));
}

TEST_F(FEPipelineTest, InputsAreWiredAsConfigured)
{
    auto pipeline = Configure(Params({{"modules", "a+b+c+d+IN"},
                                      {"*.type", "identity"},
                                      {"b.in", "IN"},
                                      {"c.in", "NONE"},
                                      {"d.in", "a"},
                                      {"IN.in", ""},
                                      {"d.in.", "ignored"}}));
    EXPECT_EQ(-1, pipeline->get_primary_input(0));
    EXPECT_EQ(-1, pipeline->get_primary_input(1));
    EXPECT_EQ(-2, pipeline->get_primary_input(2));
    EXPECT_EQ(0, pipeline->get_primary_input(3));
    EXPECT_EQ(3, pipeline->get_primary_input(4));
    EXPECT_EQ(0u, pipeline->get_extra_input_names(3).size());

    auto named = Configure(Params({{"modules", "IN+b"}, {"*.type", "identity"}, {"b.in.x", "IN"}}));
    ASSERT_EQ(1u, named->get_extra_input_names(1).size());
    EXPECT_EQ("x", named->get_extra_input_names(1)[0]);
    EXPECT_EQ(0, named->get_extra_input_modules(1)[0]);
}

TEST_F(FEPipelineTest, OneModuleNamedLikeItsType)
{
    auto pipeline = Configure(Params({{"modules", "identity"}}));
    ScriptedSegmentSource<float> source(4, 2);
    auto running = Start(*pipeline, &source);
    ASSERT_EQ(1, running->get_module_count());
    EXPECT_NE(nullptr, dynamic_cast<FECtrlBuffer<float>*>(running->get_module(0)));
    ASSERT_TRUE(running->open_segment(ParamSet()));
    EXPECT_EQ(4, running->get_frame_count());
    std::vector<float> frame(2);
    EXPECT_EQ(statusOkE, running->get_frame(3, frame.data(), nullptr));
    EXPECT_EQ(std::vector<float>({300.0f, 301.0f}), frame);
}

TEST_F(FEPipelineTest, FusedExampleDeliversTheFusedFrames)
{
    auto pipeline = Configure(Params({{"modules", "a + b + c"},
                                      {"a.type", "identity"},
                                      {"b.type", "identity"},
                                      {"b.in", "IN"},
                                      {"c.type", "fusion"},
                                      {"c.in.1", "a"},
                                      {"c.in.2", "b"}}));
    ScriptedSegmentSource<float> source(5, 2);
    source.set_rewind_on_close(true);
    source.set_properties_rate(100.0);
    auto running = Start(*pipeline, &source);
    ASSERT_TRUE(running->open_segment(ParamSet()));
    EXPECT_EQ(4, running->get_dim());
    EXPECT_EQ(5, running->get_frame_count());
    std::vector<float> frame(4);
    EXPECT_EQ(statusOkE, running->get_frame(2, frame.data(), nullptr));
    EXPECT_EQ(std::vector<float>({200, 201, 200, 201}), frame);

    // Properties: the chain's frame rate, each module under its name, their
    // union and the module list up to each module.
    ParamSet const& last = *running->get_properties();
    EXPECT_EQ("100", last.find_string("frames_per_sec", ""));
    EXPECT_EQ("100", last.find_string("PREV.a.frames_per_sec", ""));
    EXPECT_EQ("100", last.find_string("PREV.ALL.frames_per_sec", ""));
    EXPECT_EQ("a+b+c", last.find_string("PREV.modules", ""));
    EXPECT_EQ("a", running->get_module(0)->get_properties()->find_string("PREV.modules", ""));
    EXPECT_EQ("a+b", running->get_module(1)->get_properties()->find_string("PREV.modules", ""));
    EXPECT_EQ(running->get_module(2)->get_properties(), running->get_properties());
    // No "PREV." entry is fed back under another "PREV." prefix.
    for (ParamIter it = last.begin(); it; ++it) {
        std::string const& key = it.get_name();
        EXPECT_EQ(std::string::npos, key.find("PREV.", 1)) << key;
    }
    // A second segment gives the same entries.
    size_t const entries = last.size();
    ASSERT_TRUE(running->open_segment(ParamSet()));
    EXPECT_EQ(entries, running->get_properties()->size());
}

TEST_F(FEPipelineTest, FrameRateFlowsDownTheChain)
{
    auto pipeline = Configure(Params({{"modules", "z + s1 + s2"},
                                      {"z.type", "zero"},
                                      {"z.in", "NONE"},
                                      {"*.type", "subrange"},
                                      {"*.max", "2"}}));
    auto running = Start(*pipeline, static_cast<FrontEndItf<float>*>(nullptr));
    ASSERT_TRUE(running->open_segment(Params({{"z.frames_per_sec", "50"}})));
    EXPECT_EQ("50", running->get_module(1)->get_properties()->find_string("frames_per_sec", ""));
    EXPECT_EQ("50", running->get_properties()->find_string("frames_per_sec", ""));
    EXPECT_EQ("50", running->get_properties()->find_string("PREV.s1.frames_per_sec", ""));
    EXPECT_EQ(2, running->get_dim());
}

TEST_F(FEPipelineTest, NoFrameRateFromAPlainInput)
{
    ScriptedSegmentSource<float> inner(3, 2);
    inner.set_properties_rate(100.0);
    PlainFrameSource<float> source(inner);
    auto pipeline = Configure(Params({{"modules", "s"}, {"s.type", "subrange"}}));
    auto running = Start(*pipeline, static_cast<FrontEndItf<float>*>(&source));
    ASSERT_TRUE(running->open_segment(ParamSet()));
    EXPECT_EQ("", running->get_properties()->find_string("frames_per_sec", ""));
    EXPECT_EQ("s", running->get_properties()->find_string("PREV.modules", ""));
}

TEST_F(FEPipelineTest, FailingModuleReportsThroughThePipeline)
{
    auto pipeline = Configure(Params({{"modules", "a + j"},
                                      {"a.type", "identity"},
                                      {"j.type", "test_journal"},
                                      {"j.name", "j"}}));
    ScriptedSegmentSource<float> source(5, 2);
    source.script_reads({-2});
    auto running = Start(*pipeline, &source);
    EXPECT_FALSE(running->open_segment(ParamSet()));
    EXPECT_EQ(7, running->get_error_info().get_code());
    EXPECT_EQ("scripted segment failure", message_text(running->get_error_info().get_message()));
    EXPECT_EQ(&running->get_module(1)->get_error_info(), &running->get_error_info());
    EXPECT_EQ(std::vector<std::string>({"close j"}), gJournal);
}

TEST_F(FEPipelineTest, SegmentsCloseLastFirstAndOpenFirstToLast)
{
    auto pipeline = Configure(Params({{"modules", "x + y + z"},
                                      {"*.type", "test_journal"},
                                      {"x.name", "x"},
                                      {"y.name", "y"},
                                      {"z.name", "z"}}));
    auto running = Start(*pipeline, static_cast<FrontEndItf<float>*>(nullptr));
    running->close_segment();
    EXPECT_EQ(std::vector<std::string>({"close z", "close y", "close x"}), gJournal);
    gJournal.clear();
    ASSERT_TRUE(running->open_segment(ParamSet()));
    // Each batch module closes its input once it has copied the segment.
    EXPECT_EQ(std::vector<std::string>({"close z", "close y", "close x", "open x", "open y",
                                        "close x", "open z", "close y"}),
              gJournal);
}

TEST_F(FEPipelineTest, NestedPipelineIsOneModule)
{
    auto pipeline = Configure(Params({{"modules", "inner + out"},
                                      {"inner.type", "pipeline"},
                                      {"inner.modules", "x + y"},
                                      {"inner.x.type", "identity"},
                                      {"inner.y.type", "subrange_online"},
                                      {"inner.y.min", "1"},
                                      {"out.type", "subrange_online"},
                                      {"out.max", "1"}}));
    ScriptedSegmentSource<float> source(3, 4);
    source.set_properties_rate(100.0);
    auto running = Start(*pipeline, &source);
    ASSERT_TRUE(running->open_segment(ParamSet()));
    EXPECT_EQ(1, running->get_dim());
    std::vector<float> frame(1);
    EXPECT_EQ(statusOkE, running->get_frame(2, frame.data(), nullptr));
    EXPECT_EQ(201.0f, frame[0]);
    EXPECT_EQ("inner+out", running->get_properties()->find_string("PREV.modules", ""));
    EXPECT_EQ("100", running->get_properties()->find_string("frames_per_sec", ""));
}

TEST_F(FEPipelineTest, RunningModuleFailureFreesTheModulesBuilt)
{
    auto pipeline = Configure(Params({{"modules", "a + s"},
                                      {"a.type", "identity"},
                                      {"s.type", "subrange_online"},
                                      {"s.in", "NONE"}}));
    EXPECT_EQ("FECtrlSubRangeOnline: no input front end supplied.", invalid_argument_text([&] {
                  Start(*pipeline, static_cast<FrontEndItf<float>*>(nullptr));
              }));
    EXPECT_EQ("FECtrlPipeline: parent front end not provided.", invalid_argument_text([] {
                  FECtrlPipeline<float> orphan(ParamSet(), nullptr, nullptr);
              }));
}

TEST_F(FEPipelineTest, IntPipelineOfRankFrames)
{
    auto pipeline = Configure<int>(Params({{"modules", "identity"}}));
    ScriptedSegmentSource<int> ranks(2, 3);
    auto running = Start(*pipeline, static_cast<FrontEndItf<int>*>(&ranks));
    ASSERT_TRUE(running->open_segment(ParamSet()));
    std::vector<int> frame(3);
    EXPECT_EQ(statusOkE, running->read_frame(frame.data(), true, nullptr));
    EXPECT_EQ(std::vector<int>({0, 1, 2}), frame);
    EXPECT_EQ(1, running->read_n_frames(5, frame.data(), true, nullptr));
    EXPECT_EQ(statusEofE, running->read_frame(frame.data(), true, nullptr));
}

}  // namespace
