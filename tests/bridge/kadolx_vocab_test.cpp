// Vocabulary control over the scripted engine: handles by adapted model,
// enabling with weights, disabling, the lists, and undefining a grammar
// whose deactivation the engine refuses.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "scripted_bridge_fixture.h"
#include "shared_file_image.h"

namespace {

using kado_test::ScriptedBridgeTest;

class VocabTest : public ScriptedBridgeTest {};

TEST_F(VocabTest, AdaptedHandleFallsBackToTheDefaultModel)
{
    load("EnUs");
    load("EnUs", "T1");
    ASSERT_TRUE(define("g"));
    const int plain = handle("g");
    const int adapted = handle("g", "EnUs.T1");
    ASSERT_GE(plain, 0);
    ASSERT_GE(adapted, 0);
    capture();

    // No adapted model: the language alone, nothing logged.
    EXPECT_EQ(wrapper->Adapted_Handle("g"), plain);
    EXPECT_TRUE(capture().messages.empty());
    // The defining client's adapted model.
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=T1", 0), 1);
    EXPECT_EQ(wrapper->Adapted_Handle("g"), adapted);

    // A model no engine language carries: the warning, then the default.
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=T9", 0), 1);
    EXPECT_EQ(wrapper->Adapted_Handle("g"), plain);
    Captured seen = capture();
    ASSERT_EQ(seen.numbers(), std::vector<int>{180});
    EXPECT_TRUE(
        seen.has_line("DRQAE0509W: Warning: Invalid acoustic  model requested, language: "
                      "\"EnUs\", adapted-am: \"T9\", using the default model"));
    EXPECT_TRUE(
        seen.has_line("Using default model EnUs  for grammar g id: " + std::to_string(plain)));

    // A language without the default model.
    state().grammarHandlesM.erase({"EnUs", "g"});
    EXPECT_EQ(wrapper->Adapted_Handle("g"), -1);
    seen = capture();
    EXPECT_EQ(seen.numbers(), (std::vector<int>{180, 181}));
    EXPECT_TRUE(seen.has_line("DRQAE0510E: Error! Language: \"EnUs\" not loaded"));
    EXPECT_EQ(wrapper->Adapted_Handle("unknown"), -1);
}

TEST_F(VocabTest, EnableAndDisableKeepTheListAndTheFramePeriod)
{
    load("EnUs");
    ASSERT_TRUE(define("a"));
    ASSERT_TRUE(define("b"));
    KadoLxBridgeState& s = state();
    // The facade answers an int; a real is read as well.
    engine->answers["milliseconds-per-frame"] = "10";
    EXPECT_TRUE(wrapper->Enable_Vocab("a"));
    EXPECT_TRUE(wrapper->Enable_Vocab("a"));
    EXPECT_EQ(s.enabledHandlesM, std::list<int>{handle("a")});
    EXPECT_DOUBLE_EQ(wrapper->milliseconds_per_frame, 10.0);
    engine->answers["milliseconds-per-frame"] = "12.5";
    EXPECT_TRUE(wrapper->Enable_Vocab("b"));
    EXPECT_DOUBLE_EQ(s.msecPerFrameM, 12.5);
    // No answer at all: 0.
    engine->answers.clear();
    EXPECT_TRUE(wrapper->Enable_Vocab("b"));
    EXPECT_DOUBLE_EQ(s.msecPerFrameM, 0.0);

    char** names = nullptr;
    int count = -1;
    wrapper->Query_Enabled_Vocabs(0, &count, &names);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "a");
    EXPECT_STREQ(names[1], "b");
    delete[] names;

    // The engine refusing leaves the list as it was.
    engine->refuseDeactivate.insert(handle("a"));
    EXPECT_FALSE(wrapper->Disable_Vocab("a"));
    EXPECT_EQ(s.enabledHandlesM.size(), 2u);
    EXPECT_TRUE(wrapper->Disable_Vocab("b"));
    EXPECT_FALSE(wrapper->Disable_Vocab("b"));
    EXPECT_FALSE(wrapper->Disable_Vocab("unknown"));
    EXPECT_EQ(s.enabledHandlesM, std::list<int>{handle("a")});

    // Disable_All stops at the first refusal and keeps the refused one.
    EXPECT_EQ(wrapper->Disable_All(), 0);
    EXPECT_EQ(s.enabledHandlesM, std::list<int>{handle("a")});
    engine->refuseDeactivate.clear();
    EXPECT_EQ(wrapper->Disable_All(), 1);
    EXPECT_TRUE(s.enabledHandlesM.empty());
    EXPECT_EQ(wrapper->Disable_All(), 1);

    wrapper->Query_Enabled_Vocabs(0, &count, &names);
    EXPECT_EQ(count, 0);
    delete[] names;
    wrapper->Query_Vocabs(0, &count, &names);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "b");  // newest first
    delete[] names;
}

TEST_F(VocabTest, SetVocabsTurnsWeightsIntoPercentages)
{
    load("EnUs");
    for (const char* name : {"a", "b", "c", "d"})
        ASSERT_TRUE(define(name));
    char* names[] = {const_cast<char*>("a"), const_cast<char*>("b"), const_cast<char*>("c"),
                     const_cast<char*>("d")};
    int weights[] = {0, 4681, -2 * 4681, 1000000};
    ASSERT_EQ(wrapper->Set_Vocabs(0, 4, names, weights), 1);
    ASSERT_FALSE(engine->activationWeights.empty());
    EXPECT_EQ(engine->activationWeights.back(), (std::vector<int>{100, 1000, 1, 1000000000}));
    EXPECT_EQ(state().enabledHandlesM,
              (std::list<int>{handle("a"), handle("b"), handle("c"), handle("d")}));

    // One unknown name: nothing enabled.
    wrapper->Disable_All();
    size_t activations = engine->activations.size();
    char* some[] = {const_cast<char*>("a"), const_cast<char*>("zz")};
    int two[] = {0, 0};
    EXPECT_EQ(wrapper->Set_Vocabs(0, 2, some, two), 0);
    EXPECT_EQ(engine->activations.size(), activations);
    EXPECT_TRUE(state().enabledHandlesM.empty());
    EXPECT_EQ(wrapper->Set_Vocabs(0, 0, nullptr, nullptr), 1);

    // The engine refuses the set: the answer says so and nothing is listed
    // as enabled.
    engine->refuseActivate.insert(handle("b"));
    EXPECT_EQ(wrapper->Set_Vocabs(0, 2, names, weights), 0);
    EXPECT_TRUE(state().enabledHandlesM.empty());
    engine->refuseActivate.clear();
}

TEST_F(VocabTest, UndefineFinishesWhenTheEngineRefusesToDeactivate)
{
    load("EnUs");
    uint32_t mapped = _CurrentSharedUsage;
    ASSERT_TRUE(define("g"));
    ASSERT_GT(_CurrentSharedUsage, mapped);
    const int first = handle("g");
    ASSERT_TRUE(wrapper->Enable_Vocab("g"));
    engine->refuseDeactivate.insert(first);

    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 0);
    KadoLxBridgeState& s = state();
    EXPECT_EQ(engine->unloaded, std::vector<int>{first});
    EXPECT_TRUE(s.enabledHandlesM.empty());
    EXPECT_TRUE(s.definedHandlesM.empty());
    EXPECT_TRUE(s.grammarNamesM.empty());
    EXPECT_TRUE(s.grammarTagsM.empty());
    EXPECT_TRUE(s.parseHandlesM.empty());
    EXPECT_TRUE(s.grammarImagesM.empty());
    EXPECT_EQ(_CurrentSharedUsage, mapped);

    // The name can be defined again, and goes once more.
    ASSERT_TRUE(define("g"));
    EXPECT_NE(handle("g"), first);
    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 1);
    EXPECT_EQ(engine->unloaded.size(), 2u);
    EXPECT_EQ(_CurrentSharedUsage, mapped);
    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 0);
    EXPECT_EQ(engine->unloaded.size(), 2u);
}

TEST_F(VocabTest, UndefineAGrammarNeverEnabledAsksNoDeactivation)
{
    load("EnUs");
    ASSERT_TRUE(define("g"));
    // The engine refuses to deactivate what it does not search.
    engine->refuseDeactivate.insert(handle("g"));
    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 1);
    EXPECT_TRUE(engine->deactivated.empty());
    EXPECT_EQ(engine->unloaded.size(), 1u);
}

TEST_F(VocabTest, UndefineAGrammarOfTwoEngineLanguages)
{
    load("EnUs");
    load("EnUs", "T1");
    ASSERT_TRUE(define("g"));
    char** names = nullptr;
    int count = 0;
    wrapper->Query_Vocabs(0, &count, &names);
    EXPECT_EQ(count, 2);
    delete[] names;
    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 1);
    EXPECT_EQ(engine->unloaded.size(), 2u);
    EXPECT_TRUE(state().grammarHandlesM.empty());
}

// A language set up for an adapted model after the grammar was defined
// never held it: undefining the grammar removes what it has and succeeds,
// so that the client's record of it goes too and the name can be defined
// again.
TEST_F(VocabTest, UndefineAGrammarDefinedBeforeAnAdaptedModelWasSetUp)
{
    load("EnUs");
    const uint32_t before = _CurrentSharedUsage;
    ASSERT_TRUE(define("g"));
    const uint32_t grammar = _CurrentSharedUsage - before;
    const int plain = handle("g");
    ASSERT_TRUE(wrapper->Enable_Vocab("g"));
    load("EnUs", "T1");
    ASSERT_EQ(handle("g", "EnUs.T1"), -1);
    const uint32_t mapped = _CurrentSharedUsage - grammar;

    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 1);
    KadoLxBridgeState& s = state();
    EXPECT_EQ(engine->deactivated, std::vector<int>{plain});
    EXPECT_EQ(engine->unloaded, std::vector<int>{plain});
    EXPECT_TRUE(s.grammarHandlesM.empty());
    EXPECT_TRUE(s.grammarLanguagesM.empty());
    EXPECT_TRUE(s.enabledHandlesM.empty());
    EXPECT_TRUE(s.definedHandlesM.empty());
    EXPECT_TRUE(s.parseHandlesM.empty());
    EXPECT_TRUE(s.grammarImagesM.empty());
    EXPECT_EQ(_CurrentSharedUsage, mapped);

    // Defined now, it is held by both engine languages, and goes from both.
    ASSERT_TRUE(define("g"));
    EXPECT_GE(handle("g"), 0);
    EXPECT_GE(handle("g", "EnUs.T1"), 0);
    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 1);
    EXPECT_EQ(engine->unloaded.size(), 3u);
    EXPECT_EQ(wrapper->Undefine_Vocab("g"), 0);
}

}  // namespace
