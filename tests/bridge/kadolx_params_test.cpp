// The parameter bridge over the scripted engine: server names to engine
// entries, the settings the bridge keeps, refused values, the prompt window
// and the binary queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "scripted_bridge_fixture.h"

namespace {

using kado_test::ScriptedBridgeTest;

class ParamsTest : public ScriptedBridgeTest {
protected:
    // The entries of the last set the engine received, "name=value" each.
    std::string last_set()
    {
        if (engine->parameterSets.empty()) return "(none)";
        std::string out;
        for (Kado::ParamIter it(engine->parameterSets.back()); it; ++it)
            out += (out.empty() ? "" : " ") + it.get_name() + "=" + it.get_value();
        return out;
    }
};

TEST_F(ParamsTest, NamesValuesAndEngineEntries)
{
    KadoLxBridgeState& s = state();
    s.stackVocabIdsM["known"] = 4;
    struct Case {
        const char* name;
        const char* value;
        int result;
        const char* sent;  // null: no engine call
    };
    const Case cases[] = {
        {"nbest", "5", 1, "*.stack.nbest_size=6"},
        {"nbest", "0", 1, "*.stack.nbest_size=1"},
        {"nbest", "-3", 1, "*.stack.nbest_size=1"},
        {"nbest", "5x", 0, nullptr},
        {"nbest", "2147483647", 0, nullptr},
        {"nbest", "", 0, nullptr},
        {"Rejection-Threshold", "0x20", 1, nullptr},
        {"Rejection-Threshold", "010", 1, nullptr},
        {"Rejection-Threshold", "99999999999", 0, nullptr},
        {"SD:Sensitivity-Level", "40", 1, "sensitivity-level=40"},
        {"unambiguous_command_phrase_timeout", "300", 1, "speech-complete-timeout=300"},
        {"command_phrase_timeout", "700", 1, "speech-incomplete-timeout=700"},
        {"speed-vs-accuracy", "50", 1, "speed-vs-accuracy=50"},
        {"SD:Recognition-Timeout", "0", 1, nullptr},
        {"SD:Recognition-Timeout", "10000", 1, nullptr},
        {"SD:Recognition-Timeout", "2147483647", 0, nullptr},
        {"text_phrase_timeout", "1", 1, nullptr},
        {"Background-Noise-Rejection", "1", 0, nullptr},
        {"save-endpointed-audio", "1", 1, nullptr},
        {"SD:Silence_Detection", "3", 1, nullptr},
        {"SD:Silence_Detection", "2", 0, nullptr},
        {"SD:Unknown", "1", 0, nullptr},
        {"stack-lm-context-vocab", "known", 1, "*.stack-lm-context-vocab=4"},
        {"stack-lm-context-sz", "3", 1, "*.stack-lm-context-sz=3"},
        {"stack-lm-context-sz", "three", 0, nullptr},
        {"no-such-name", "1", 0, nullptr},
        {"vendor-specific-parameter", "no equals sign", 0, nullptr},
        {"vendor-specific-parameter", "some.name=value,rest", 1, "some.name=value"},
    };
    for (const Case& c : cases) {
        size_t before = engine->parameterSets.size();
        int nbest = s.nbestM;
        EXPECT_EQ(wrapper->Set_Param(c.name, c.value, 0), c.result) << c.name << " " << c.value;
        if (c.sent) {
            ASSERT_EQ(engine->parameterSets.size(), before + 1) << c.name << " " << c.value;
            EXPECT_EQ(last_set(), c.sent) << c.name;
        } else {
            EXPECT_EQ(engine->parameterSets.size(), before) << c.name << " " << c.value;
        }
        if (!c.result && std::string(c.name) == "nbest") {
            EXPECT_EQ(s.nbestM, nbest);
        }
    }
    EXPECT_EQ(s.nbestM, 1);
    EXPECT_EQ(s.rejectionThresholdM, 8);  // "010" is octal
    EXPECT_EQ(s.callbackM->recognitionTimeOutM, 10001);

    // The engine refusing an entry is the result.
    engine->setParamResult = false;
    EXPECT_EQ(wrapper->Set_Param("nbest", "2", 0), 0);
    EXPECT_EQ(s.nbestM, 3);
    EXPECT_EQ(wrapper->Set_Param(nullptr, "1", 0), 0);
}

TEST_F(ParamsTest, StackBindingsCountFromMicOn)
{
    KadoLxBridgeState& s = state();
    ASSERT_TRUE(wrapper->Mic_On());
    EXPECT_EQ(wrapper->Set_Param("stack-bind-child", "later", 0), 0);
    EXPECT_EQ(last_set(), "*.bind-stack-vocab-data.0=-1");
    EXPECT_EQ(wrapper->Set_Param("stack-lm-context-vocab", "later", 0), 1);
    EXPECT_EQ(wrapper->Set_Param("stack-bind-parent", "later", 0), 1);
    EXPECT_EQ(last_set(), "*.bind-stack-vocab-data.1=0");
    EXPECT_EQ(wrapper->Set_Param("stack-bind-rule", "<r>", 0), 1);
    EXPECT_EQ(last_set(), "*.bind-stack-vocab-data.2=<r>");
    EXPECT_EQ(wrapper->Set_Param("stack-lm-context", "word", 2), 1);
    EXPECT_EQ(last_set(), "*.stack-lm-context-2=word");
    ASSERT_TRUE(wrapper->Mic_On());
    EXPECT_EQ(s.stackBindCountM, 0);
}

// The vocabulary names clients give with a language-model context are kept
// (a bind naming one then finds it), but only so many and only as long as a
// vocabulary name: clients naming ever new vocabularies leave the bridge no
// table that grows without end.  A name not kept still gives its context.
TEST_F(ParamsTest, StackVocabularyNamesOfContextsAreBounded)
{
    KadoLxBridgeState& s = state();
    const std::string longName(kStackVocabNameLength + 1, 'v');
    EXPECT_EQ(wrapper->Set_Param("stack-lm-context-vocab", longName.c_str(), 0), 1);
    EXPECT_EQ(last_set(), "*.stack-lm-context-vocab=0");
    EXPECT_EQ(s.stackVocabIdsM.count(longName), 0u);
    for (size_t k = 0; k < kStackVocabNameLimit + 10; ++k) {
        const std::string name = "v" + std::to_string(k);
        ASSERT_EQ(wrapper->Set_Param("stack-lm-context-vocab", name.c_str(), 0), 1) << name;
    }
    EXPECT_EQ(s.stackVocabIdsM.size(), kStackVocabNameLimit);
    EXPECT_EQ(last_set(), "*.stack-lm-context-vocab=0");
    // A name kept is found by a bind; one past the bound is not.
    EXPECT_EQ(wrapper->Set_Param("stack-bind-child", "v0", 0), 1);
    EXPECT_EQ(last_set(), "*.bind-stack-vocab-data.0=0");
    const std::string past = "v" + std::to_string(kStackVocabNameLimit);
    EXPECT_EQ(wrapper->Set_Param("stack-bind-child", past.c_str(), 0), 0);
    EXPECT_EQ(last_set(), "*.bind-stack-vocab-data.1=-1");
}

TEST_F(ParamsTest, VendorSpecificTexts)
{
    KadoLxBridgeState& s = state();
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=T1", 0), 1);
    EXPECT_EQ(bridgeSettingsOf(s, kado_test::kClientAppId).adaptedModel, "T1");
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=", 0), 1);
    EXPECT_EQ(bridgeSettingsOf(s, kado_test::kClientAppId).adaptedModel, "");

    // A garbage model's name, for a language that has one.
    s.garbageModelsM["EnUs"].name = "EnUs.common";
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", "gm-name.EnUs=EnUs.model1", 0), 1);
    EXPECT_EQ(bridgeSettingsOf(s, kado_test::kClientAppId).garbageNames.at("EnUs"), "EnUs.model1");
    EXPECT_EQ(s.garbageModelsM["EnUs"].name, "EnUs.common");
    capture();
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", "gm-name.DeDe=x", 0), 0);
    EXPECT_TRUE(capture().has_line("No garbage model loaded for the language  language DeDe lang"));
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", "gm-name=x", 0), 0);
    EXPECT_TRUE(capture().has_line("Unable locate a language name"));
    // Without a value: refused, the name kept.
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", "gm-name.EnUs=", 0), 0);
    EXPECT_EQ(bridgeSettingsOf(s, kado_test::kClientAppId).garbageNames.at("EnUs"), "EnUs.model1");

    // Too long a text.
    std::string text = "custom.adapted-am=" + std::string(1024 - 18, 'm');
    ASSERT_EQ(text.size(), 1024u);
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", text.c_str(), 0), 0);
    EXPECT_EQ(bridgeSettingsOf(s, kado_test::kClientAppId).adaptedModel, "");
    text.pop_back();
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", text.c_str(), 0), 1);
    EXPECT_EQ(bridgeSettingsOf(s, kado_test::kClientAppId).adaptedModel.size(), 1023u - 18u);

    // A name without a value reaches the engine as an empty set.
    size_t before = engine->parameterSets.size();
    EXPECT_EQ(wrapper->Set_Param("vendor-specific-parameter", "other=", 0), 1);
    ASSERT_EQ(engine->parameterSets.size(), before + 1);
    EXPECT_EQ(last_set(), "");
}

TEST_F(ParamsTest, SilenceDetectionTimeOutsAndPromptWindow)
{
    KadoLxBridgeState& s = state();
    CallBack& cb = callback();
    engine->answers["sample-rate"] = "16000";

    capture();
    EXPECT_EQ(wrapper->Set_Param("SD:Spoke_Too_Soon_Duration", "1000", 0), 1);
    EXPECT_EQ(cb.spokeTooSoonM, 1000);
    for (const char* refused : {"1001", "-1"}) {
        EXPECT_EQ(wrapper->Set_Param("SD:Spoke_Too_Soon_Duration", refused, 0), 1);
        EXPECT_EQ(cb.spokeTooSoonM, 0);
        EXPECT_TRUE(capture().has_line("AudioSetSource: invalid Spoke_Too_Soon is 0 (disabled)"));
    }
    EXPECT_EQ(cb.setSpokeTooSoon(1001), 0);
    EXPECT_EQ(cb.setSpokeTooSoon(-1), 0);
    EXPECT_EQ(cb.spokeTooSoonM, 0);

    // A prompt starts (negative no-input time-out), then an explicit end.
    EXPECT_EQ(wrapper->Set_Param("SD:No-Input-Timeout", "-1", 0), 1);
    EXPECT_EQ(cb.noSpeechTimeOutM, 0);
    EXPECT_EQ(s.promptStartM, 0);
    EXPECT_TRUE(s.promptPlayingM);
    EXPECT_EQ(wrapper->Set_Param("SD:Prompt_End", "1000", 0), 1);
    EXPECT_EQ(s.promptEndM, 16000);
    EXPECT_FALSE(s.promptPlayingM);
    EXPECT_EQ(cb.promptEndTimeM, 1000);
    // Values whose samples would not fit are refused and change nothing.
    EXPECT_EQ(wrapper->Set_Param("SD:Prompt_End", "200000000", 0), 0);
    EXPECT_EQ(wrapper->Set_Param("SD:Prompt_Start", "200000000", 0), 0);
    EXPECT_EQ(wrapper->Set_Param("SD:No-Input-Timeout", "2147483647", 0), 0);
    EXPECT_EQ(s.promptEndM, 16000);
    EXPECT_EQ(s.promptStartM, 0);
    EXPECT_EQ(cb.noSpeechTimeOutM, 0);

    EXPECT_EQ(wrapper->Set_Param("SD:No-Input-Timeout", "5000", 0), 1);
    EXPECT_EQ(cb.noSpeechTimeOutM, 5001);
    EXPECT_TRUE(
        capture().has_line("AudioSetSource: Huh? Implicit prompt-is-off but have explicit "
                           "start 0 & end 16000"));
}

// "=0" is no time-out, as a negative value is; a value whose stored form
// would not fit is refused and changes nothing.
TEST_F(ParamsTest, ATimeOutOfZeroIsNone)
{
    CallBack& cb = callback();
    struct Case {
        const char* name;
        int CallBack::*field;
    } cases[] = {
        {"SD:Recognition-Timeout", &CallBack::recognitionTimeOutM},
        {"SD:No-Input-Timeout", &CallBack::noSpeechTimeOutM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(wrapper->Set_Param(c.name, "300", 0), 1);
        EXPECT_EQ(cb.*c.field, 301);
        ASSERT_EQ(wrapper->Set_Param(c.name, "0", 0), 1);
        EXPECT_EQ(cb.*c.field, 0);
        EXPECT_EQ(wrapper->Set_Param(c.name, "2147483647", 0), 0);
        EXPECT_EQ(cb.*c.field, 0);
        EXPECT_TRUE(wrapper->Takes_Param(c.name));
    }
    EXPECT_EQ(cb.setRecognitionTimeOut(0), 1);
    EXPECT_EQ(cb.recognitionTimeOutM, 0);
    EXPECT_EQ(cb.setNoSpeechTimeOut(0), 1);
    EXPECT_EQ(cb.noSpeechTimeOutM, 0);
    // Names of the audio library's are not the bridge's.
    for (const char* other : {"SD:New_Call", "SD:Log_Level", "file", "SD:Unknown"})
        EXPECT_FALSE(wrapper->Takes_Param(other)) << other;
    EXPECT_FALSE(wrapper->Takes_Param(nullptr));
}

// What one client sets of the bridge's own settings is for its utterances
// only: another client's utterance runs with the defaults, also while the
// first is attached and in between its utterances, and a client that has
// gone leaves the defaults in place.
class ClientSettingsTest : public ParamsTest {
protected:
    static constexpr int kOther = 0x52;
    void SetUp() override
    {
        ParamsTest::SetUp();
        load("EnUs");
        ASSERT_TRUE(define("g"));
        ASSERT_TRUE(wrapper->Enable_Vocab("g"));
    }
    void as(int client) { wsi_current.current_appid = client; }
    void utterance(int client)
    {
        as(client);
        ASSERT_TRUE(wrapper->Mic_On());
        wrapper->Mic_Off();
    }
    // How the engine was told to start since parameter set `from`, in
    // order: "new-call=<value>" or "state=<the bytes given>".
    std::vector<std::string> starts(size_t from)
    {
        std::vector<std::string> out;
        for (size_t k = from; k < engine->parameterSets.size(); ++k) {
            const Kado::ParamSet& set = engine->parameterSets[k];
            if (set.find("set-state")) out.push_back("state=" + engine->statesGiven[k]);
            if (set.find("new-call")) out.push_back("new-call=" + set.find_string("new-call", ""));
        }
        return out;
    }
    // Every engine entry sent since parameter set `from`, in order, as
    // "<name>=<value>".
    std::vector<std::string> entriesSent(size_t from)
    {
        std::vector<std::string> out;
        for (size_t k = from; k < engine->parameterSets.size(); ++k)
            for (Kado::ParamIter it(engine->parameterSets[k]); it; ++it)
                out.push_back(it.get_name() + "=" + it.get_value());
        return out;
    }
};

TEST_F(ClientSettingsTest, EachSettingIsItsClients)
{
    KadoLxBridgeState& s = state();
    struct Row {
        const char* name;
        const char* value;
        int kept;      // what the setting client's utterance runs with
        int defaults;  // what every other utterance runs with
        std::function<int()> live;
    } rows[] = {
        {"SD:Recognition-Timeout", "300", 301, -1,
         [&] { return s.callbackM->recognitionTimeOutM; }},
        {"SD:No-Input-Timeout", "1", 2, -1, [&] { return s.callbackM->noSpeechTimeOutM; }},
        {"SD:Spoke_Too_Soon_Duration", "1000", 1000, 0, [&] { return s.callbackM->spokeTooSoonM; }},
        {"nbest", "0", 1, 100, [&] { return s.nbestM; }},
        {"Rejection-Threshold", "100", 100, 50, [&] { return s.rejectionThresholdM; }},
    };
    const int a = kado_test::kClientAppId;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        as(a);
        ASSERT_EQ(wrapper->Set_Param(row.name, row.value, 0), 1);
        // The other client's utterance, while the first is attached.
        utterance(kOther);
        EXPECT_EQ(row.live(), row.defaults);
        utterance(a);
        EXPECT_EQ(row.live(), row.kept);
        // Set by a client while another's utterance runs: that utterance
        // keeps what it runs with.
        as(kOther);
        ASSERT_TRUE(wrapper->Mic_On());
        as(a);
        ASSERT_EQ(wrapper->Set_Param(row.name, row.value, 0), 1);
        EXPECT_EQ(row.live(), row.defaults);
        wrapper->Mic_Off();
        // The client goes: what it left in place goes, and a client
        // attached later under the same id starts from the defaults.
        utterance(a);
        EXPECT_EQ(row.live(), row.kept);
        wrapper->Client_Gone(a);
        EXPECT_EQ(row.live(), row.defaults);
        utterance(a);
        EXPECT_EQ(row.live(), row.defaults);
        utterance(kOther);
        EXPECT_EQ(row.live(), row.defaults);
    }
    EXPECT_TRUE(s.clientSettingsM.count(kOther) == 0 || s.clientSettingsM.size() <= 2);
}

// The prompt window moved between utterances belongs to the client that
// moved it: the next utterance of another client runs without it.
TEST_F(ClientSettingsTest, APromptWindowLeftByAnotherClientIsDropped)
{
    KadoLxBridgeState& s = state();
    engine->answers["sample-rate"] = "16000";
    const int a = kado_test::kClientAppId;
    for (const char* text : {"SD:Prompt_Start=0", "SD:No-Input-Timeout=-1"}) {
        SCOPED_TRACE(text);
        std::string name(text, std::strchr(text, '=') - text);
        as(a);
        ASSERT_EQ(wrapper->Set_Param(name.c_str(), std::strchr(text, '=') + 1, 0), 1);
        EXPECT_EQ(s.promptStartM, 0);
        as(kOther);
        ASSERT_TRUE(wrapper->Mic_On());
        EXPECT_EQ(s.promptStartM, -1);
        wrapper->Mic_Off();
        // Moved by the client whose utterance follows: kept for it.
        as(a);
        ASSERT_EQ(wrapper->Set_Param(name.c_str(), std::strchr(text, '=') + 1, 0), 1);
        ASSERT_TRUE(wrapper->Mic_On());
        EXPECT_EQ(s.promptStartM, 0);
        // Another client cannot move the window of a running utterance.
        as(kOther);
        EXPECT_EQ(wrapper->Set_Param("SD:Prompt_End", "0", 0), 1);
        EXPECT_EQ(s.promptEndM, -1);
        wrapper->Mic_Off();
        // Nor does a window a client left stay once it has gone.
        as(a);
        ASSERT_EQ(wrapper->Set_Param(name.c_str(), std::strchr(text, '=') + 1, 0), 1);
        wrapper->Client_Gone(a);
        EXPECT_EQ(s.promptStartM, -1);
        EXPECT_FALSE(s.promptPlayingM);
    }
}

// A microphone the bridge refuses starts no utterance: what a client sets
// afterwards takes effect as between utterances, and a prompt window a
// client leaves behind goes with it.  Each row refuses the microphone in
// its own way.
TEST_F(ClientSettingsTest, ARefusedMicrophoneLeavesNoUtteranceRunning)
{
    KadoLxBridgeState& s = state();
    engine->answers["sample-rate"] = "16000";
    const int a = kado_test::kClientAppId;
    ASSERT_TRUE(define("text", "EnUs", a));
    s.textVocabularyM[handle("text")] = true;
    struct Row {
        const char* how;
        std::function<void(bool)> refuse;  // true: refuse, false: put back
    } rows[] = {
        {"the engine refuses the utterance's parameter",
         [&](bool on) { engine->setParamResult = !on; }},
        {"a text vocabulary beside another grammar",
         [&](bool on) {
             if (on)
                 ASSERT_TRUE(wrapper->Enable_Vocab("text"));
             else
                 ASSERT_TRUE(wrapper->Disable_Vocab("text"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        utterance(a);
        // Another client's microphone is refused; the first client then
        // moves the prompt window for its next utterance.
        as(kOther);
        row.refuse(true);
        EXPECT_FALSE(wrapper->Mic_On());
        row.refuse(false);
        as(a);
        ASSERT_EQ(wrapper->Set_Param("SD:Prompt_Start", "500", 0), 1);
        ASSERT_TRUE(wrapper->Mic_On());
        EXPECT_EQ(s.promptStartM, 500 * 16);
        wrapper->Mic_Off();

        // A client whose microphone was refused moves the window and goes:
        // the next client's utterance runs without it.
        as(a);
        row.refuse(true);
        EXPECT_FALSE(wrapper->Mic_On());
        row.refuse(false);
        ASSERT_EQ(wrapper->Set_Param("SD:Prompt_Start", "500", 0), 1);
        wrapper->Client_Gone(a);
        as(kOther);
        ASSERT_TRUE(wrapper->Mic_On());
        EXPECT_EQ(s.promptStartM, -1);
        EXPECT_FALSE(s.promptPlayingM);
        wrapper->Mic_Off();
    }
}

// A grammar is enabled with its defining client's adapted model and
// defined with that client's garbage-model name.
TEST_F(ClientSettingsTest, AdaptedModelAndGarbageNameFollowTheDefiningClient)
{
    KadoLxBridgeState& s = state();
    load("EnUs", "T1");
    const int a = kado_test::kClientAppId;
    ASSERT_TRUE(define("h", "EnUs", kOther));
    ASSERT_TRUE(define("g2", "EnUs", a));
    as(a);
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=T1", 0), 1);
    // Asked by either client, each grammar takes its owner's choice.
    for (int client : {a, kOther}) {
        as(client);
        EXPECT_EQ(wrapper->Adapted_Handle("g2"), handle("g2", "EnUs.T1"));
        EXPECT_EQ(wrapper->Adapted_Handle("h"), handle("h"));
    }
    wrapper->Client_Gone(a);
    EXPECT_EQ(wrapper->Adapted_Handle("g2"), handle("g2"));

    s.garbageModelsM["EnUs"].name = "EnUs.common";
    as(a);
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "gm-name.EnUs=EnUs.model1", 0), 1);
    capture();
    ASSERT_TRUE(define("k", "EnUs", kOther));
    ASSERT_TRUE(define("m", "EnUs", a));
    std::vector<std::string> seen = lines();
    EXPECT_EQ(count_lines(seen, "Using garbage model EnUs.common for grammar k"), 1);
    EXPECT_EQ(count_lines(seen, "Using garbage model EnUs.model1 for grammar m"), 1);
    EXPECT_EQ(s.garbageModelsM["EnUs"].name, "EnUs.common");
}

// A grammar enabled under its owner's adapted model is turned off by name
// also once that model is no longer the owner's (the owner chose another,
// or went and the model of the defaults applies): no handle of the name is
// left searched in another client's utterances.
TEST_F(ClientSettingsTest, AGrammarEnabledUnderAnAdaptedModelIsDisabledByName)
{
    KadoLxBridgeState& s = state();
    load("EnUs", "T1");
    const int a = kado_test::kClientAppId;
    struct Case {
        const char* what;
        bool gone;
    };
    const Case cases[] = {{"the owner chose the default model", false}, {"the owner went", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(define("g2", "EnUs", a));
        as(a);
        ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=T1", 0), 1);
        ASSERT_TRUE(wrapper->Enable_Vocab("g2"));
        const int adapted = handle("g2", "EnUs.T1");
        ASSERT_EQ(std::count(s.enabledHandlesM.begin(), s.enabledHandlesM.end(), adapted), 1);
        if (c.gone) {
            wrapper->Client_Gone(a);
            as(kOther);
        } else {
            ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=", 0), 1);
        }
        EXPECT_TRUE(wrapper->Disable_Vocab("g2"));
        EXPECT_EQ(std::count(s.enabledHandlesM.begin(), s.enabledHandlesM.end(), adapted), 0);
        EXPECT_EQ(std::count(engine->deactivated.begin(), engine->deactivated.end(), adapted), 1);
        // Disabled, the name is refused again; the other grammar stays on.
        EXPECT_FALSE(wrapper->Disable_Vocab("g2"));
        EXPECT_EQ(std::count(s.enabledHandlesM.begin(), s.enabledHandlesM.end(), handle("g")), 1);
        ASSERT_TRUE(wrapper->Undefine_Vocab("g2"));
        engine->deactivated.clear();
    }
}

// A grammar enabled again after its owner chose another adapted model is
// enabled once, under the model now chosen: the handle of the model before
// goes off, and the name is listed once among the enabled grammars.
TEST_F(ClientSettingsTest, AGrammarEnabledAgainUnderAnotherModelIsEnabledOnce)
{
    KadoLxBridgeState& s = state();
    load("EnUs", "T1");
    const int a = kado_test::kClientAppId;
    ASSERT_TRUE(define("g2", "EnUs", a));
    as(a);
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=T1", 0), 1);
    ASSERT_TRUE(wrapper->Enable_Vocab("g2"));
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=", 0), 1);
    ASSERT_TRUE(wrapper->Enable_Vocab("g2"));
    const std::list<int> expected = {handle("g"), handle("g2")};
    EXPECT_EQ(s.enabledHandlesM, expected);
    EXPECT_EQ(
        std::count(engine->deactivated.begin(), engine->deactivated.end(), handle("g2", "EnUs.T1")),
        1);
    int count = 0;
    char** names = nullptr;
    wrapper->Query_Enabled_Vocabs(a, &count, &names);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "g");
    EXPECT_STREQ(names[1], "g2");
    delete[] names;
}

// The engine state a client hands over is for its own next utterance:
// another client's utterance starts a new call, and the state goes to the
// engine again when the client's own utterance comes.
TEST_F(ClientSettingsTest, AnEngineStateIsItsClientsAndOthersStartANewCall)
{
    const int a = kado_test::kClientAppId;
    using Sent = std::vector<std::string>;
    size_t from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(starts(from), Sent{"new-call=true"}) << "the first utterance starts a call";
    from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(starts(from), Sent{});

    static char bytes[] = "STATE";
    as(a);
    ASSERT_EQ(wrapper->Set_Param("state", bytes, 5), 1);
    from = engine->parameterSets.size();
    utterance(kOther);
    EXPECT_EQ(starts(from), Sent{"new-call=true"});
    from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(starts(from), Sent{"state=STATE"});
    EXPECT_EQ(state().heldStateBytesM, 0u);
    // Handed over and used by the same client: nothing more.
    as(a);
    ASSERT_EQ(wrapper->Set_Param("state", bytes, 5), 1);
    from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(starts(from), Sent{});
    // A refused state is not kept.
    engine->setParamResult = false;
    as(kOther);
    EXPECT_EQ(wrapper->Set_Param("state", bytes, 5), 0);
    engine->setParamResult = true;
    EXPECT_EQ(state().heldStateBytesM, 0u);
    // The engine's state was a's; once it has gone, the next utterance of
    // any client starts a new call.
    wrapper->Client_Gone(a);
    from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(starts(from), Sent{"new-call=true"});
}

// The states the clients' records keep share one bound of 64 MiB: a state
// that would take them past it is refused and changes nothing, a client's
// own earlier state does not count against its new one, and the bytes of a
// state used or of a client gone are free again.
TEST_F(ClientSettingsTest, HandedOverStatesShareOneBound)
{
    const int a = kado_test::kClientAppId;
    const size_t limit = size_t(64) << 20;
    const std::vector<char> bytes(limit + 1, 'S');
    auto hand = [&](int client, size_t size) {
        as(client);
        const int answer = wrapper->Set_Param("state", bytes.data(), static_cast<int>(size));
        // The scripted engine's copies of the bytes are not needed here.
        for (std::string& given : engine->statesGiven)
            std::string().swap(given);
        return answer;
    };
    KadoLxBridgeState& s = state();

    ASSERT_EQ(hand(a, limit - 4), 1);
    EXPECT_EQ(hand(kOther, 5), 0) << "one byte above the bound";
    EXPECT_EQ(s.heldStateBytesM, limit - 4);
    EXPECT_FALSE(bridgeSettingsOf(s, kOther).hasState);
    EXPECT_EQ(hand(kOther, 4), 1) << "exactly at the bound";
    EXPECT_EQ(s.heldStateBytesM, limit);
    // a's new state replaces its own: only the other client's bytes count.
    EXPECT_EQ(hand(a, limit - 4), 1);
    EXPECT_EQ(hand(a, limit - 3), 0);
    EXPECT_EQ(bridgeSettingsOf(s, a).state.size(), limit - 4) << "the refused one changed nothing";
    EXPECT_EQ(s.heldStateBytesM, limit);

    // The other client's utterance takes its state: its bytes are free.
    utterance(kOther);
    EXPECT_EQ(s.heldStateBytesM, limit - 4);
    EXPECT_EQ(hand(kOther, 4), 1);
    // a goes: the whole bound is the other client's.
    wrapper->Client_Gone(a);
    EXPECT_EQ(s.heldStateBytesM, 4u);
    EXPECT_EQ(hand(kOther, limit), 1);
    EXPECT_EQ(hand(kOther, limit + 1), 0);
    EXPECT_EQ(s.heldStateBytesM, limit);
    wrapper->Client_Gone(kOther);
    EXPECT_EQ(s.heldStateBytesM, 0u);
}

// A new call or utterance number a client asks for is its own: the engine
// state another client's utterances built up stays for that client's next
// utterance, and the speech state of another client's running utterance
// stays as it is.  The asking client's next utterance starts a new call.
TEST_F(ClientSettingsTest, ANewCallIsItsClients)
{
    const int a = kado_test::kClientAppId;
    auto new_calls = [&](size_t from) {
        int n = 0;
        for (size_t k = from; k < engine->parameterSets.size(); ++k)
            if (engine->parameterSets[k].find("new-call")) ++n;
        return n;
    };
    static char bytes[] = "STATE";
    for (bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "the other client handed a state over" : "no state handed over");
        utterance(a);
        if (handed) {
            // The other client's state waits for its next utterance.
            as(kOther);
            ASSERT_EQ(wrapper->Set_Param("state", bytes, 5), 1);
            utterance(a);
        }
        as(kOther);
        size_t from = engine->parameterSets.size();
        EXPECT_EQ(wrapper->Set_NewCall(nullptr), 1);
        utterance(a);
        EXPECT_EQ(new_calls(from), 0) << "a's utterance continues from its own state";
        from = engine->parameterSets.size();
        utterance(kOther);
        EXPECT_EQ(new_calls(from), 1) << "the other client's utterance starts a new call";
        EXPECT_EQ(state().heldStateBytesM, 0u);
    }

    // Asked while a's utterance runs.
    as(a);
    ASSERT_TRUE(wrapper->Mic_On());
    callback().speechStartM = 40;
    callback().timeOutReportedM = true;
    as(kOther);
    EXPECT_EQ(wrapper->Set_NewCall(nullptr), 1);
    EXPECT_EQ(wrapper->Set_NewUtterance(nullptr), 1);
    EXPECT_EQ(callback().speechStartM, 40);
    EXPECT_TRUE(callback().timeOutReportedM);
    wrapper->Mic_Off();
    // Asked by the client whose utterance runs: its speech state starts
    // afresh.
    as(a);
    ASSERT_TRUE(wrapper->Mic_On());
    callback().speechStartM = 40;
    EXPECT_EQ(wrapper->Set_NewUtterance(nullptr), 1);
    EXPECT_EQ(callback().speechStartM, -1);
    wrapper->Mic_Off();
}

// A new call drops the state its client handed over before: an utterance
// of another client coming first must not bring that state back for the
// client's next utterance.
TEST_F(ClientSettingsTest, ANewCallDropsTheStateItsClientHandedOver)
{
    const int a = kado_test::kClientAppId;
    static char bytes[] = "STATE";
    as(a);
    ASSERT_EQ(wrapper->Set_Param("state", bytes, 5), 1);
    size_t from = engine->parameterSets.size();
    EXPECT_EQ(wrapper->Set_NewCall(nullptr), 1);
    EXPECT_EQ(starts(from), std::vector<std::string>{"new-call=true"});
    EXPECT_EQ(state().heldStateBytesM, 0u);
    utterance(kOther);
    from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(starts(from), std::vector<std::string>{"new-call=true"});
}

// The engine state a client asks for is its own: what the engine holds
// while that is the client's (or no client's yet), else the state the
// client handed over for its next utterance, else none.  The state another
// client's utterances built up, also one left by a client that has gone,
// never reaches it.
TEST_F(ClientSettingsTest, AQueriedEngineStateIsTheAskingClientsOwn)
{
    const int a = kado_test::kClientAppId;
    const int b = kOther;
    static char current[] = "CURRENT";
    static char mine[] = "MINE";
    engine->pointerAnswers["state.data_ptr"] = {"char*", current};
    engine->answers["state.data_length"] = "7";
    auto asked = [&](int client) -> std::string {
        as(client);
        void* value = nullptr;
        int length = -1;
        if (!wrapper->Query_Param("state", value, &length)) return "(none)";
        if (!value || length < 0) return "(bad)";
        return std::string(static_cast<const char*>(value), static_cast<size_t>(length));
    };

    EXPECT_EQ(asked(b), "CURRENT") << "no client's state yet";
    utterance(a);
    EXPECT_EQ(asked(a), "CURRENT");
    EXPECT_EQ(asked(b), "(none)") << "the engine holds a's state";
    // b hands a state over while a's utterance waits for its segment: the
    // engine keeps a's, b is answered the one it handed over.
    as(a);
    ASSERT_TRUE(wrapper->Mic_On());
    as(b);
    ASSERT_EQ(wrapper->Set_Param("state", mine, 4), 1);
    EXPECT_EQ(asked(b), "MINE");
    EXPECT_EQ(asked(a), "CURRENT");
    wrapper->Mic_Off();
    utterance(b);
    EXPECT_EQ(asked(b), "CURRENT");
    EXPECT_EQ(asked(a), "(none)");
    // b goes: what its utterances left in the engine is nobody's.
    wrapper->Client_Gone(b);
    EXPECT_EQ(asked(a), "(none)");
    utterance(a);
    EXPECT_EQ(asked(a), "CURRENT");
    // b hands a state over between utterances: the engine takes it for the
    // segment that opens next, and holds what a's utterance left until
    // then.  b is answered the state it handed over, never a's.
    as(b);
    ASSERT_EQ(wrapper->Set_Param("state", mine, 4), 1);
    EXPECT_EQ(asked(b), "MINE");
    EXPECT_EQ(asked(a), "(none)");
    utterance(b);
    EXPECT_EQ(asked(b), "CURRENT");
}

// A start the engine refuses at the microphone (a new call, or the state
// the client handed over) leaves the engine holding no client's known
// state: the client's next utterance starts a new call, never from what
// the client before it left.
TEST_F(ClientSettingsTest, ARefusedStartDoesNotContinueAnotherClientsState)
{
    const int a = kado_test::kClientAppId;
    static char theirs[] = "THEIRS";
    for (bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "the state it handed over refused" : "a new call refused");
        if (handed) {
            as(kOther);
            ASSERT_EQ(wrapper->Set_Param("state", theirs, 6), 1);
        }
        utterance(a);
        engine->setParamResult = false;
        as(kOther);
        EXPECT_FALSE(wrapper->Mic_On());
        engine->setParamResult = true;
        const size_t from = engine->parameterSets.size();
        utterance(kOther);
        EXPECT_EQ(starts(from), std::vector<std::string>{"new-call=true"});
        EXPECT_EQ(state().heldStateBytesM, 0u);
    }

    // The other client's utterance given its start again after a final
    // result, because a state was handed over while its segment was open,
    // and the engine refuses it: the state the engine holds is that of
    // neither client.
    static char mine[] = "MINE";
    const std::vector<char> packet(640, 0);
    as(kOther);
    ASSERT_TRUE(wrapper->Mic_On());
    ASSERT_TRUE(wrapper->load_pcm(packet.data(), 640, 1));
    as(a);
    ASSERT_EQ(wrapper->Set_Param("state", mine, 4), 1);
    as(kOther);
    engine->runs = {-1};
    engine->results.push_back({});
    engine->setParamResult = false;
    ASSERT_TRUE(wrapper->load_pcm(packet.data(), 640, 1));
    engine->setParamResult = true;
    wrapper->Mic_Off();
    const size_t from = engine->parameterSets.size();
    utterance(kOther);
    EXPECT_EQ(starts(from), std::vector<std::string>{"new-call=true"});
}

// A state one client hands over while another client's utterance waits for
// its segment to open (after the microphone went on, or after a final
// result) is not where that utterance starts: the engine is given the
// utterance's own start again, and the state goes to the engine at the
// handing client's own next utterance.
TEST_F(ClientSettingsTest, AStateHandedOverDuringAnotherClientsUtteranceIsNotItsStart)
{
    const int a = kado_test::kClientAppId;
    const int b = kOther;
    static char mine[] = "MINE";
    static char theirs[] = "THEIRS";
    static char current[] = "CURRENT";
    engine->pointerAnswers["state.data_ptr"] = {"char*", current};
    engine->answers["state.data_length"] = "7";
    const std::vector<char> packet(640, 0);
    auto audio = [&] { ASSERT_TRUE(wrapper->load_pcm(packet.data(), 640, 1)); };
    struct Row {
        const char* name;
        std::function<void()> bring;  // b's utterance, its segment not open
        std::string start;            // what b's segment starts from
    };
    const Row rows[] = {
        {"a new call",
         [&] {
             utterance(a);
             as(b);
             ASSERT_TRUE(wrapper->Mic_On());
         },
         "new-call=true"},
        {"its own state",
         [&] {
             utterance(b);
             as(b);
             ASSERT_TRUE(wrapper->Mic_On());
         },
         "state=CURRENT"},
        {"the state it handed over",
         [&] {
             as(b);
             ASSERT_EQ(wrapper->Set_Param("state", theirs, 6), 1);
             utterance(a);
             as(b);
             ASSERT_TRUE(wrapper->Mic_On());
         },
         "state=THEIRS"},
        {"after a final result",
         [&] {
             utterance(b);
             as(b);
             ASSERT_TRUE(wrapper->Mic_On());
             engine->runs = {-1};
             engine->results.push_back({});
             audio();
         },
         "state=CURRENT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.bring();
        size_t from = engine->parameterSets.size();
        as(a);
        ASSERT_EQ(wrapper->Set_Param("state", mine, 4), 1);
        EXPECT_EQ(starts(from), (std::vector<std::string>{"state=MINE", row.start}));
        as(b);
        audio();
        wrapper->Mic_Off();
        from = engine->parameterSets.size();
        utterance(a);
        EXPECT_EQ(starts(from), std::vector<std::string>{"state=MINE"});
        EXPECT_EQ(state().heldStateBytesM, 0u);
    }

    // Handed over while b's segment is open: the segment that follows b's
    // final result continues from b's own state.
    utterance(a);
    as(b);
    ASSERT_TRUE(wrapper->Mic_On());
    audio();
    as(a);
    ASSERT_EQ(wrapper->Set_Param("state", mine, 4), 1);
    size_t from = engine->parameterSets.size();
    as(b);
    engine->runs = {-1};
    engine->results.push_back({});
    audio();
    EXPECT_EQ(starts(from), std::vector<std::string>{"state=CURRENT"});
    audio();
    wrapper->Mic_Off();
    from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(starts(from), std::vector<std::string>{"state=MINE"});
}

// A language-model context waits in the engine for the next segment to
// open: that of its client's next utterance.  Another client's utterance,
// or the client's going, withdraws it (size 0), so that it never reaches
// another client's utterance; once taken nothing more is sent.
TEST_F(ClientSettingsTest, ALanguageModelContextIsForItsClientsNextUtterance)
{
    const int a = kado_test::kClientAppId;
    const char* const size = "*.stack-lm-context-sz";
    // The value of an engine entry after every set so far; "" when never set.
    auto in_force = [&](const char* name) {
        std::string value;
        for (const Kado::ParamSet& set : engine->parameterSets)
            if (Kado::ParamIter it = set.find(name)) value = it.get_value();
        return value;
    };
    auto sizes_sent = [&] {
        int n = 0;
        for (const Kado::ParamSet& set : engine->parameterSets)
            if (set.find(size)) ++n;
        return n;
    };
    auto give_context = [&] {
        as(a);
        ASSERT_EQ(wrapper->Set_Param("stack-lm-context-vocab", "dictation", 0), 1);
        ASSERT_EQ(wrapper->Set_Param("stack-lm-context-sz", "2", 0), 1);
        ASSERT_EQ(wrapper->Set_Param("stack-lm-context", "good", 0), 1);
        ASSERT_EQ(wrapper->Set_Param("stack-lm-context", "morning", 1), 1);
    };

    // Without a context nothing about one is sent.
    utterance(a);
    utterance(kOther);
    EXPECT_EQ(sizes_sent(), 0);

    // Taken by the client's own next utterance, and not sent again.
    give_context();
    utterance(a);
    EXPECT_EQ(in_force(size), "2");
    int sent = sizes_sent();
    utterance(kOther);
    utterance(a);
    EXPECT_EQ(sizes_sent(), sent);

    // Another client's utterance comes first: withdrawn before it starts.
    give_context();
    as(kOther);
    ASSERT_TRUE(wrapper->Mic_On());
    EXPECT_EQ(in_force(size), "0");
    wrapper->Mic_Off();

    // Given while another client's utterance runs: it waits for the next
    // segment, the giving client's.
    as(kOther);
    ASSERT_TRUE(wrapper->Mic_On());
    give_context();
    wrapper->Mic_Off();
    utterance(a);
    EXPECT_EQ(in_force(size), "2");

    // The client goes before its next utterance: withdrawn with it, and
    // nothing more is sent for the next client.
    give_context();
    wrapper->Client_Gone(a);
    EXPECT_EQ(in_force(size), "0");
    sent = sizes_sent();
    utterance(kOther);
    EXPECT_EQ(sizes_sent(), sent);
}

// A context given while another client's utterance runs cannot go to the
// engine then: that utterance's segment may not have opened yet (it opens
// with the first audio) and would take it.  The giving client's record
// keeps it for the next utterance to start: the giving client's own takes
// it, another client's withdraws it, as it does a context given between
// utterances.  A context the client gives later replaces it, and it goes
// with the client.
TEST_F(ClientSettingsTest, AContextGivenDuringAnotherClientsUtteranceWaitsForItsOwn)
{
    const int a = kado_test::kClientAppId;
    state().stackVocabIdsM["dictation"] = 7;
    // The context entries the engine received from set `from` on, "size
    // vocab word0 word1" ("-" for one not received).
    auto sent = [&](size_t from) {
        std::string out;
        for (const char* name : {"*.stack-lm-context-sz", "*.stack-lm-context-vocab",
                                 "*.stack-lm-context-0", "*.stack-lm-context-1"}) {
            std::string value = "-";
            for (size_t k = from; k < engine->parameterSets.size(); ++k)
                if (Kado::ParamIter it = engine->parameterSets[k].find(name))
                    value = it.get_value();
            out += (out.empty() ? "" : " ") + value;
        }
        return out;
    };
    auto give = [&](const char* vocab, std::vector<const char*> words) {
        as(a);
        ASSERT_EQ(wrapper->Set_Param("stack-lm-context-vocab", vocab, 0), 1);
        ASSERT_EQ(
            wrapper->Set_Param("stack-lm-context-sz", std::to_string(words.size()).c_str(), 0), 1);
        for (size_t i = 0; i < words.size(); ++i)
            ASSERT_EQ(wrapper->Set_Param("stack-lm-context", words[i], static_cast<int>(i)), 1);
    };
    auto other_mic_on = [&] {
        as(kOther);
        ASSERT_TRUE(wrapper->Mic_On());
    };
    auto other_mic_off = [&] {
        as(kOther);
        wrapper->Mic_Off();
    };

    // Given between the other client's microphone on and its first audio:
    // the other utterance's segment opens without it; the giving client's
    // next utterance takes it.
    other_mic_on();
    size_t from = engine->parameterSets.size();
    give("dictation", {"good", "morning"});
    EXPECT_EQ(wrapper->Set_Param("stack-lm-context-sz", "two", 0), 0);
    other_mic_off();
    EXPECT_EQ(sent(from), "- - - -");
    utterance(a);
    EXPECT_EQ(sent(from), "2 7 good morning");

    // Another client's utterance starts first: it runs without it, and
    // the giving client's next utterance no longer takes it.
    other_mic_on();
    from = engine->parameterSets.size();
    give("dictation", {"good", "night"});
    other_mic_off();
    utterance(kOther);
    utterance(a);
    EXPECT_TRUE(sent(from).compare(0, 2, "- ") == 0 || sent(from).compare(0, 2, "0 ") == 0)
        << sent(from);

    // A context given later, between utterances, replaces the kept one.
    other_mic_on();
    give("dictation", {"good", "day"});
    other_mic_off();
    from = engine->parameterSets.size();
    give("other", {"hello"});
    utterance(a);
    EXPECT_EQ(sent(from), "1 0 hello -");

    // The client goes before its next utterance: its kept context goes
    // with it, and no utterance takes it.
    other_mic_on();
    from = engine->parameterSets.size();
    give("dictation", {"good", "evening"});
    other_mic_off();
    wrapper->Client_Gone(a);
    utterance(a);
    utterance(kOther);
    EXPECT_TRUE(sent(from).compare(0, 2, "- ") == 0 || sent(from).compare(0, 2, "0 ") == 0)
        << sent(from);
}

// The engine values a client sets are its own: when another client goes,
// the values in force are put back to those of the client whose utterance
// runs, or else of the client that held them, so that neither a value of
// the client that went stays nor the staying client's own is lost.
TEST_F(ClientSettingsTest, EngineValuesInForceStayTheStayingClientsWhenAnotherGoes)
{
    const int a = kado_test::kClientAppId;
    using Sent = std::vector<std::string>;

    // The other client sets a value during its own utterance, while the
    // engine holds no client's values; a client that never set one goes.
    as(kOther);
    ASSERT_TRUE(wrapper->Mic_On());
    ASSERT_EQ(wrapper->Set_Param("speed-vs-accuracy", "40", 0), 1);
    size_t from = engine->parameterSets.size();
    wrapper->Client_Gone(a);
    EXPECT_EQ(entriesSent(from), (Sent{"configured-values=", "speed-vs-accuracy=40"}));
    as(kOther);
    wrapper->Mic_Off();

    // Between utterances the client sets a value beside the other's and
    // goes: the other's value is in force again, the client's is not.
    as(a);
    ASSERT_EQ(wrapper->Set_Param("SD:Sensitivity-Level", "7", 0), 1);
    from = engine->parameterSets.size();
    wrapper->Client_Gone(a);
    EXPECT_EQ(entriesSent(from), (Sent{"configured-values=", "speed-vs-accuracy=40"}));
    // The other client's next utterance keeps them as they are.
    from = engine->parameterSets.size();
    utterance(kOther);
    for (const std::string& entry : entriesSent(from))
        EXPECT_TRUE(entry.compare(0, 18, "speed-vs-accuracy=") != 0 &&
                    entry != "configured-values=")
            << entry;

    // The other client goes: the configured values alone.
    from = engine->parameterSets.size();
    wrapper->Client_Gone(kOther);
    EXPECT_EQ(entriesSent(from), Sent{"configured-values="});
}

// A value a client sets between utterances reaches the composition that is
// active then, which may be another client's (another adapted model), and
// so do the client's values put back when another client goes: the
// client's values are given again at its next utterance, once its own
// composition is active, also when they were in force before.
TEST_F(ClientSettingsTest, AValueSetWhileAnotherCompositionIsActiveIsGivenAgainAtItsUtterance)
{
    const int a = kado_test::kClientAppId;
    auto given = [&](size_t from, const std::string& entry) {
        const std::vector<std::string> all = entriesSent(from);
        return std::count(all.begin(), all.end(), entry);
    };
    load("EnUs", "T1");
    as(a);
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "search.beam=5", 0), 1);
    utterance(a);
    // The other client enables a grammar of its adapted model: that
    // composition is the active one.
    as(kOther);
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "custom.adapted-am=T1", 0), 1);
    ASSERT_TRUE(define("h", "EnUs", kOther));
    ASSERT_TRUE(wrapper->Enable_Vocab("h"));
    as(a);
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "search.beam=6", 0), 1);
    size_t from = engine->parameterSets.size();
    as(a);
    ASSERT_TRUE(wrapper->Mic_On());
    EXPECT_EQ(given(from, "configured-values="), 1);
    EXPECT_EQ(given(from, "search.beam=6"), 1);
    wrapper->Mic_Off();
    // Given once: the next utterance keeps them as they are.
    from = engine->parameterSets.size();
    utterance(a);
    EXPECT_EQ(given(from, "search.beam=6"), 0);

    // The other client sets a value of its own and goes while its
    // composition is active: a's values, put back in place then, are
    // given again at a's next utterance too.
    as(kOther);
    ASSERT_TRUE(wrapper->Enable_Vocab("h"));
    ASSERT_EQ(wrapper->Set_Param("vendor-specific-parameter", "search.beam=9", 0), 1);
    wrapper->Client_Gone(kOther);
    from = engine->parameterSets.size();
    as(a);
    ASSERT_TRUE(wrapper->Mic_On());
    EXPECT_EQ(given(from, "search.beam=6"), 1);
    EXPECT_EQ(given(from, "search.beam=9"), 0);
    wrapper->Mic_Off();
}

// A no-input time-out of 0 or more given during the client's utterance
// says that its prompt has ended: the prompt window ends where the audio
// has come to, once; a later one only notes how late it is.
TEST_F(ClientSettingsTest, ANoInputTimeOutDuringTheUtteranceEndsThePrompt)
{
    KadoLxBridgeState& s = state();
    CallBack& cb = callback();
    const int a = kado_test::kClientAppId;
    as(a);
    ASSERT_EQ(wrapper->Set_Param("SD:No-Input-Timeout", "-1", 0), 1);
    EXPECT_EQ(s.promptStartM, 0);
    EXPECT_TRUE(s.promptPlayingM);
    ASSERT_TRUE(wrapper->Mic_On());
    s.totalSamplesM = 4000;
    cb.lastAudioTimeM = 250;
    ASSERT_EQ(wrapper->Set_Param("SD:No-Input-Timeout", "3000", 0), 1);
    EXPECT_EQ(cb.noSpeechTimeOutM, 3001);
    EXPECT_EQ(s.promptEndM, 4000);
    EXPECT_FALSE(s.promptPlayingM);
    EXPECT_EQ(cb.promptEndTimeM, 250);

    // 4000 samples more, at the 8 samples a millisecond of an engine that
    // names no rate.
    s.totalSamplesM = 8000;
    cb.lastAudioTimeM = 750;
    capture();
    ASSERT_EQ(wrapper->Set_Param("SD:No-Input-Timeout", "3000", 0), 1);
    EXPECT_EQ(s.promptEndM, 4000);
    EXPECT_EQ(cb.promptEndTimeM, 250);
    EXPECT_TRUE(capture().has_line("AudioSetSource: Implicit Prompt_End is 500 msec late"));
    wrapper->Mic_Off();
}

TEST_F(ParamsTest, QueriesSampleRateAndNewCall)
{
    void* value = nullptr;
    int length = -1;
    // Only the pointer of the state: refused.
    static char bytes[] = "STATE";
    engine->pointerAnswers["state.data_ptr"] = {"char*", bytes};
    EXPECT_FALSE(wrapper->Query_Param("state", value, &length));
    engine->answers["state.data_length"] = "5";
    EXPECT_TRUE(wrapper->Query_Param("state", value, &length));
    EXPECT_EQ(value, bytes);
    EXPECT_EQ(length, 5);
    EXPECT_FALSE(wrapper->Query_Param("other", value, &length));
    engine->getParamResult = false;
    EXPECT_FALSE(wrapper->Query_Param("state", value, &length));
    int number = 3;
    EXPECT_FALSE(wrapper->Query_Param("state", number));
    EXPECT_EQ(number, 3);

    // No "sample-rate" answered: -1, and a failed query is logged.
    capture();
    EXPECT_EQ(wrapper->getSampleRate(), -1);
    EXPECT_TRUE(capture().has_line("    Get sample rate failed"));
    engine->getParamResult = true;
    EXPECT_EQ(wrapper->getSampleRate(), -1);
    engine->answers["sample-rate"] = "8000";
    EXPECT_EQ(wrapper->getSampleRate(), 8000);

    // The engine state goes to the engine as a record of the client's bytes.
    EXPECT_EQ(wrapper->Set_Param("state", bytes, 5), 1);
    ASSERT_FALSE(engine->parameterSets.empty());
    EXPECT_NE(engine->parameterSets.back().find_ptr("set-state", "state_ref*", nullptr), nullptr);

    callback().speechStartM = 40;
    callback().timeOutReportedM = true;
    EXPECT_EQ(wrapper->Set_NewCall(nullptr), 1);
    EXPECT_EQ(callback().speechStartM, -1);
    EXPECT_FALSE(callback().timeOutReportedM);
    EXPECT_EQ(last_set(), "new-call=true");
}

}  // namespace
