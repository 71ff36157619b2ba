// The audio road over the scripted engine: samples per packet, the prompt
// window, partial results, final results from Run and Mic_Off, and the end
// of the utterance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scripted_bridge_fixture.h"
#include "tone_fixture.h"

namespace {

using kado_test::ScriptedAsrEngine;
using kado_test::ScriptedBridgeTest;

class AudioRoadTest : public ScriptedBridgeTest {
protected:
    // Loads the language, defines and enables grammar g.
    void ready()
    {
        load("EnUs");
        ASSERT_TRUE(define("g"));
        engine->answers["milliseconds-per-frame"] = "10";
        ASSERT_TRUE(wrapper->Enable_Vocab("g"));
    }
    static ScriptedAsrEngine::Result words(const std::vector<std::string>& spellings, int handle)
    {
        ScriptedAsrEngine::Hypothesis hyp;
        hyp.handle = handle;
        hyp.confidence = 80;
        int frame = 0;
        for (const std::string& spelling : spellings) {
            ScriptedAsrEngine::Token token;
            token.spelling = spelling;
            token.handle = handle;
            token.id = 1;
            token.start = frame;
            token.end = frame += 20;
            token.confidence = 80;
            hyp.tokens.push_back(token);
        }
        return {hyp};
    }
    // The results the client received, counted since the test began.
    int replies()
    {
        for (auto& result : received().results)
            results_.push_back(result);
        return static_cast<int>(results_.size());
    }

    std::vector<kado_test::ReceivedResult> results_;
    std::vector<char> packet = std::vector<char>(641, 0);
};

TEST_F(AudioRoadTest, PacketsGiveWholeSamplesAndRunTheEngine)
{
    ready();
    ASSERT_TRUE(wrapper->Mic_On());
    KadoLxBridgeState& s = state();
    EXPECT_EQ(s.is_recording, 1);
    // The odd last byte waits for the byte that completes its sample.
    EXPECT_TRUE(wrapper->load_pcm(packet.data(), 641, 1));
    EXPECT_TRUE(wrapper->load_pcm(packet.data(), 1, 1));
    ASSERT_EQ(engine->audio.size(), 3u);  // Mic_On's end of audio first
    EXPECT_EQ(engine->audio[1], 320);
    EXPECT_EQ(engine->audio[2], 1);
    EXPECT_EQ(s.totalSamplesM, 321);
    EXPECT_EQ(s.packetSamplesM, (std::vector<double>{320, 321}));
    EXPECT_EQ(s.packetTimesM.size(), 2u);
    // No prompt: no packet counts as prompt time.
    EXPECT_FALSE(engine->prompts[1]);

    // The engine refusing the samples, or failing its run.
    engine->addAudioResult = false;
    EXPECT_FALSE(wrapper->load_pcm(packet.data(), 640, 1));
    engine->addAudioResult = true;
    engine->runs = {-2};
    EXPECT_FALSE(wrapper->load_pcm(packet.data(), 640, 1));
    EXPECT_FALSE(wrapper->load_pcm(nullptr, 640, 1));
}

// Packets cut anywhere in the byte stream of the samples, inside a sample
// or holding no whole sample, give the engine the stream's samples whole
// and in order, in either sample format; a packet that completes no sample
// adds nothing, as an addition of no samples would end the utterance's
// audio.  A byte left over at the end of an utterance is not the next
// utterance's.
TEST_F(AudioRoadTest, PacketsCutInsideSamplesKeepTheSamplesWhole)
{
    ready();
    KadoLxBridgeState& s = state();
    std::vector<int16_t> series(400);
    for (size_t k = 0; k < series.size(); ++k)
        series[k] = static_cast<int16_t>(331 * static_cast<int>(k) - 20000);
    const char* bytes = reinterpret_cast<const char*>(series.data());
    const std::vector<float> whole(series.begin(), series.end());
    for (const char* format : {"short_linear", "float"}) {
        SCOPED_TRACE(format);
        engine->answers["audio_format"] = format;
        // The last utterance's odd byte.
        ASSERT_TRUE(wrapper->Mic_On());
        ASSERT_TRUE(wrapper->load_pcm(bytes + 1, 1, 1));
        wrapper->Mic_Off();

        ASSERT_TRUE(wrapper->Mic_On());
        engine->audio.clear();
        engine->fed.clear();
        int at = 0;
        for (int cut : {1, 0, 3, 1, 1, 640, 1, 0, 151, 2}) {
            ASSERT_TRUE(wrapper->load_pcm(bytes + at, cut, 1));
            at += cut;
        }
        ASSERT_EQ(at, 800);
        EXPECT_EQ(std::count(engine->audio.begin(), engine->audio.end(), 0), 0);
        EXPECT_EQ(engine->fed, whole);
        EXPECT_EQ(s.totalSamplesM, 400);
        wrapper->Mic_Off();
    }
}

// The active composition's sample format is asked at every microphone-on:
// one the bridge does not feed refuses the microphone and leaves the bridge
// not recording; one it feeds is taken as it is.
TEST_F(AudioRoadTest, AnAudioFormatTheBridgeDoesNotFeedRefusesTheMicrophone)
{
    ready();
    KadoLxBridgeState& s = state();
    struct Case {
        const char* format;
        bool on;
        bool floats;
    } cases[] = {{"float", true, true}, {"mu_law", false, false}, {"short_linear", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        engine->answers["audio_format"] = c.format;
        EXPECT_EQ(wrapper->Mic_On(), c.on);
        EXPECT_EQ(s.is_recording, c.on ? 1 : 0);
        if (c.on) {
            EXPECT_EQ(s.floatAudioM, c.floats);
        }
        wrapper->Mic_Off();
    }
}

TEST_F(AudioRoadTest, PromptWindowInSamplesOfTheEngine)
{
    ready();
    engine->answers["sample-rate"] = "16000";
    ASSERT_TRUE(wrapper->Mic_On());
    KadoLxBridgeState& s = state();
    s.promptStartM = -1;
    s.promptEndM = 16000;
    std::vector<char> tenth(3200, 0);  // 100 ms at 16 kHz
    for (int k = 0; k < 12; ++k)
        ASSERT_TRUE(wrapper->load_pcm(tenth.data(), 3200, 1));
    EXPECT_EQ(callback().promptEndTimeM, 1000);
    ASSERT_EQ(engine->prompts.size(), 13u);
    EXPECT_TRUE(engine->prompts[10]);
    EXPECT_FALSE(engine->prompts[11]);
    // A prompt the audio library reports playing counts whatever the window.
    ASSERT_TRUE(wrapper->load_pcm(tenth.data(), 3200, 0));
    EXPECT_EQ(callback().promptEndTimeM, 1300);
}

// The window is (start, end] in samples counted to the end of each
// packet: a packet that ends at its start is before it, one that ends at
// its end inside, and a negative bound is no bound.
TEST_F(AudioRoadTest, PromptWindowBounds)
{
    ready();
    engine->answers["sample-rate"] = "16000";
    KadoLxBridgeState& s = state();
    std::vector<char> tenth(3200, 0);  // 1600 samples
    struct Case {
        int start, end;
        std::vector<bool> prompts;  // of packets ending at 1600, 3200, 4800, 6400
    } cases[] = {
        {1600, 4800, {false, true, true, false}}, {1599, 4799, {true, true, false, false}},
        {3200, -1, {false, false, true, true}},   {-1, 3200, {true, true, false, false}},
        {-1, -1, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end));
        ASSERT_TRUE(wrapper->Mic_On());
        s.promptStartM = c.start;
        s.promptEndM = c.end;
        const size_t from = engine->prompts.size();
        for (int k = 0; k < 4; ++k)
            ASSERT_TRUE(wrapper->load_pcm(tenth.data(), 3200, 1));
        std::vector<bool> seen(engine->prompts.begin() + static_cast<long>(from),
                               engine->prompts.end());
        EXPECT_EQ(seen, c.prompts);
        wrapper->Mic_Off();
    }
}

TEST_F(AudioRoadTest, PartialResultsOnlyForOneTextVocabulary)
{
    ready();
    KadoLxBridgeState& s = state();
    ASSERT_TRUE(define("h"));
    s.textVocabularyM[handle("h")] = true;
    ASSERT_TRUE(wrapper->Enable_Vocab("h"));
    size_t sets = engine->parameterSets.size();
    EXPECT_FALSE(wrapper->Mic_On());
    EXPECT_EQ(engine->parameterSets.size(), sets);

    ASSERT_TRUE(wrapper->Disable_Vocab("g"));
    ASSERT_TRUE(wrapper->Mic_On());
    const size_t stops = engine->stops.size();
    EXPECT_TRUE(s.partialResultsM);
    ASSERT_FALSE(engine->parameterSets.empty());
    EXPECT_EQ(engine->parameterSets.back().find_string("custom.compute-incomplete-path", ""),
              "true");
    // A packet after which the engine has words delivers them; one without
    // hypotheses delivers nothing.
    engine->results.push_back(words({"alpha"}, handle("h")));
    engine->results.push_back({});
    EXPECT_TRUE(wrapper->load_pcm(packet.data(), 640, 1));
    EXPECT_TRUE(wrapper->load_pcm(packet.data(), 640, 1));
    EXPECT_EQ(replies(), 1);
    EXPECT_EQ(engine->stops.size(), stops);  // partial results close nothing

    ASSERT_TRUE(wrapper->Disable_Vocab("h"));
    ASSERT_TRUE(wrapper->Enable_Vocab("g"));
    ASSERT_TRUE(wrapper->Mic_On());
    EXPECT_FALSE(s.partialResultsM);
    EXPECT_EQ(engine->parameterSets.back().find_string("custom.compute-incomplete-path", ""),
              "false");
}

TEST_F(AudioRoadTest, FinalResultsFromRunAndMicOff)
{
    ready();
    ASSERT_TRUE(wrapper->Mic_On());
    size_t stops = engine->stops.size();
    // The utterance completes: its result goes, even without hypotheses,
    // and the segment is closed.
    engine->runs = {-1};
    engine->results.push_back({});
    EXPECT_TRUE(wrapper->load_pcm(packet.data(), 640, 1));
    EXPECT_EQ(replies(), 1);
    EXPECT_EQ(results_[0].rc, 54);
    EXPECT_EQ(engine->stops.size(), stops + 1);
    EXPECT_EQ(engine->stops.back(), 2);
    EXPECT_EQ(engine->nbests.back(), 100);

    // A result that cannot be fetched fails the packet.
    engine->runs = {-1};
    EXPECT_FALSE(wrapper->load_pcm(packet.data(), 640, 1));

    // Mic_Off without a complete utterance: stopped, nothing delivered.
    engine->runs = {0};
    wrapper->Mic_Off();
    EXPECT_EQ(state().is_recording, 0);
    EXPECT_EQ(replies(), 1);
    EXPECT_EQ(engine->stops.back(), 2);
    EXPECT_EQ(engine->audio.back(), 0);

    // Mic_Off with the utterance complete delivers the final result.
    ASSERT_TRUE(wrapper->Mic_On());
    engine->runs = {0, -1};
    engine->results.push_back(words({"alpha"}, handle("g")));
    EXPECT_TRUE(wrapper->load_pcm(packet.data(), 640, 1));
    wrapper->Mic_Off();
    EXPECT_EQ(replies(), 2);
    ASSERT_EQ(results_.back().phrases.size(), 1u);
    EXPECT_EQ(results_.back().phrases[0].text, "alpha");
}

TEST_F(AudioRoadTest, MicOffRightAfterMicOnAndTheEndOfTheUtterance)
{
    ready();
    ASSERT_TRUE(wrapper->Mic_On());
    engine->runs = {-1};
    engine->results.push_back(words({"alpha", "beta"}, handle("g")));
    wrapper->Mic_Off();  // nothing in the packet history
    EXPECT_EQ(replies(), 1);
    EXPECT_EQ(state().endSpeechTimeM, 0.0);

    std::snprintf(deco_parms.session_id, sizeof(deco_parms.session_id), "-1~51~0");
    deco_parms.uttno = 4;
    deco_parms.decode_state = 2;
    capture();
    wrapper->Send_EOUZ();
    EXPECT_EQ(deco_parms.decode_state, 0);
    EXPECT_EQ(received().completed, std::vector<int>{4});
    EXPECT_TRUE(capture().has_line("    Send EOUZ"));
}

}  // namespace

namespace {

// The road with the real engine: the tone language's isolated words, each
// played in 20 ms packets, recognised and delivered to the client.
// What the bridge hands the server, recorded in place of the server's side.
struct RecordingServerSide : KadoLxServer {
    std::vector<std::string> calls;
    int32_t nextTag = 0x70000;
    void Utterance_Completed() override { calls.push_back("completed"); }
    void Speech_Started(unsigned time_ms) override
    {
        calls.push_back("speech " + std::to_string(time_ms));
    }
    void Report_Engine_Error(short code) override
    {
        calls.push_back("error " + std::to_string(code));
    }
    void Save_Audio(const float*, int count, int is_speech) override
    {
        calls.push_back("save " + std::to_string(count) + " " + std::to_string(is_speech));
    }
    int32_t Next_Word_Tag() override
    {
        calls.push_back("tag");
        return ++nextTag;
    }
    int Utterance_Number() override { return 0; }
    void Deliver_Result(const char*, int type, int phrases, int words, int value,
                        const WSI_Result& result) override
    {
        std::string line = "result " + std::to_string(type) + " " + std::to_string(phrases) + " " +
                           std::to_string(words) + " " + std::to_string(value);
        for (int k = 0; k < result.word_entries; ++k)
            line += " " + std::to_string(result.words[k].tag);
        calls.push_back(line);
    }
    void Decoding_Stopped(const char*) override { calls.push_back("stopped"); }
    int Requesting_Client() override { return 0; }
    bool Close_Timing(int words, float, int, double* cpu_seconds) override
    {
        calls.push_back("timing " + std::to_string(words));
        if (cpu_seconds) *cpu_seconds = 2.5;
        return true;
    }
};

// The bridge reaches the server through the side installed for it, and
// through nothing else: with a recording side in its place no client hears
// of the utterance and the decoder's records stay as they were.
TEST_F(AudioRoadTest, TheServerIsReachedOnlyThroughItsInstalledSide)
{
    ready();
    RecordingServerSide recorder;
    struct Restore {
        KadoLxServer* installed = kadolxServer;
        ~Restore() { kadolxServer = installed; }
    } restore;
    kadolxServer = &recorder;
    deco_parms.word_count = 0;
    const int32_t lastSpeech = wsi_parms.last_speech_event;

    ASSERT_TRUE(wrapper->Mic_On());
    ASSERT_EQ(callback().setSpokeTooSoon(300), 1);
    EXPECT_TRUE(callback().SpeechCallBack(250, 1));
    float samples[2] = {1, 2};
    EXPECT_TRUE(callback().SaveAudioCallBack(samples, 2, 1));
    engine->runs = {-1};
    engine->results.push_back(words({"alpha", "beta"}, handle("g")));
    wrapper->Mic_Off();
    wrapper->Send_EOUZ();

    const std::string result = "result " + std::to_string(WSI_RESULT_PHRASE_NBEST) + " 1 2 " +
                               std::to_string(SM_RESULT_RECOGNIZED) + " " +
                               std::to_string(0x70001) + " " + std::to_string(0x70002);
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"speech 250", "error 23", "save 2 1", "tag", "tag", result,
                                        "stopped", "timing 2", "completed"}));
    EXPECT_EQ(state().cpuUtilM, 2.5);
    EXPECT_EQ(replies(), 0);
    EXPECT_TRUE(received().errors.empty());
    EXPECT_TRUE(received().completed.empty());
    EXPECT_EQ(deco_parms.word_count, 0);
    EXPECT_EQ(wsi_parms.last_speech_event, lastSpeech);
}

class AudioRoadRealEngine : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        client_.reset(new kado_test::HandlerClient(kado_test::kClientAppId, 1));
        ASSERT_TRUE(client_->ok());
        client_->makeCurrent();
    }
    void TearDown() override
    {
        if (wrapper_) {
            kadolxEngineWrapper = saved_;
            wrapper_.reset();
        }
        client_.reset();
        EngineLogTest::TearDown();
    }
    // Starts wrapper_ on the tone package with the isolated-word grammar
    // defined and enabled, installed as the engine's wrapper until TearDown.
    void startIsolated()
    {
        const kado_test::ToneFixture& tone = kado_test::Tone();
        ASSERT_FALSE(tone.isolated.empty()) << tone.error;
        std::string task = dir_.file("tone.pkg");
        kado_test::write_file(task, tone.packageBytes());
        std::string isolated = dir_.file("isolated.gpk");
        kado_test::write_file(isolated, tone.isolated);

        wrapper_.reset(new KadoLxEngineWrapper);
        saved_ = kadolxEngineWrapper;
        kadolxEngineWrapper = wrapper_.get();
        ASSERT_TRUE(
            wrapper_->initialize(task.c_str(), "", kado_tools::kToneLanguageName, nullptr, ""));
        ASSERT_EQ(wrapper_->Define_Grammar("isolated", isolated.c_str(), kado_test::kClientAppId,
                                           nullptr, 0),
                  1);
        ASSERT_TRUE(wrapper_->Enable_Vocab("isolated"));
    }
    // Says samples to wrapper_ in packets of 20 ms between the microphone's
    // on and off; during(at), when given, runs before the packet that
    // starts at sample |at|.
    void speak(const std::vector<int16_t>& samples,
               const std::function<void(size_t)>& during = nullptr)
    {
        ASSERT_TRUE(wrapper_->Mic_On());
        for (size_t at = 0; at < samples.size(); at += 160) {
            if (during) during(at);
            size_t n = std::min<size_t>(160, samples.size() - at);
            ASSERT_TRUE(wrapper_->load_pcm(samples.data() + at, static_cast<int>(2 * n), 1));
        }
        wrapper_->Mic_Off();
    }
    // After startIsolated: a second composition, the tone language with the
    // adapted model m1, and client |b| choosing that model and defining the
    // sequence grammar in it, enabled when |enable|.  Client |b| stays the
    // current one.
    void defineAdaptedSequence(int b, bool enable)
    {
        const kado_test::ToneFixture& tone = kado_test::Tone();
        ASSERT_FALSE(tone.sequence.empty()) << tone.error;
        const std::string task = dir_.file("tone.pkg");
        ASSERT_TRUE(
            wrapper_->initialize(task.c_str(), "", kado_tools::kToneLanguageName, "m1", ""));
        std::string sequence = dir_.file("sequence.gpk");
        kado_test::write_file(sequence, tone.sequence);
        wsi_current.current_appid = b;
        ASSERT_EQ(wrapper_->Set_Param("vendor-specific-parameter", "custom.adapted-am=m1", 20), 1);
        ASSERT_EQ(wrapper_->Define_Grammar("sequence", sequence.c_str(), b, nullptr, 0), 1);
        if (enable) {
            ASSERT_TRUE(wrapper_->Enable_Vocab("sequence"));
        }
    }
    // The vocabularies the client's recognised phrases name.
    std::vector<std::string> phraseVocabularies()
    {
        std::vector<std::string> out;
        while (_SPCH_MSG* message = client_->reply()) {
            if (message->type == SM_RECOGNIZED_PHRASE)
                out.push_back(kado_test::reply_text(message, SmRecognizedPhrase::VOCAB));
            spch_free_msg(message);
        }
        return out;
    }
    // Word |w| of the tone language said with half a second of silence
    // each side.
    static std::vector<int16_t> padded(const kado_test::ToneFixture& tone, int w, uint64_t seed)
    {
        kado_tools::ToneConditions conditions;
        kado_tools::ToneUtterance said =
            kado_tools::GenerateToneUtterance(tone.language, {w}, conditions, seed);
        std::vector<int16_t> samples(4000, 0);
        samples.insert(samples.begin() + 2000, said.samples.begin(), said.samples.end());
        return samples;
    }
    // Whether a phrase is word |w|.  The grammars of the tone language call
    // their silence "sil", which is no spelling the result message drops.
    static bool isWord(const std::string& phrase, const kado_test::ToneFixture& tone, int w)
    {
        return phrase == "sil " + tone.language.words[w].spelling + " sil" ||
               phrase == tone.language.words[w].spelling;
    }
    // The best phrases the client received: spellings joined, and codes.
    std::vector<std::pair<std::string, int>> phrases()
    {
        std::vector<std::pair<std::string, int>> out;
        while (_SPCH_MSG* message = client_->reply()) {
            if (message->type == SM_RECOGNIZED_PHRASE) {
                int state = 0;
                SmGetPhraseState(message, &state);
                int count = 0;
                _SM_WORD* words = nullptr;
                SmGetFirmWords(message, &count, &words);
                std::string text;
                for (int k = 0; k < count; ++k)
                    text +=
                        (k ? " " : "") + std::string(words[k].spelling ? words[k].spelling : "");
                out.push_back({text, state});
            }
            spch_free_msg(message);
        }
        return out;
    }

    std::unique_ptr<kado_test::HandlerClient> client_;
    std::unique_ptr<KadoLxEngineWrapper> wrapper_;
    KadoLxEngineWrapper* saved_ = nullptr;
};

TEST_F(AudioRoadRealEngine, IsolatedWordsThroughTheBridge)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_NO_FATAL_FAILURE(startIsolated());
    KadoLxEngineWrapper& wrapper = *wrapper_;
    EXPECT_EQ(wrapper.getSampleRate(), kado_tools::kToneRate);
    EXPECT_GT(wrapper.milliseconds_per_frame, 0.0);

    int right = 0;
    const int utterances = 6;
    for (int u = 0; u < utterances; ++u) {
        int w = u % static_cast<int>(tone.language.words.size());
        std::vector<int16_t> samples = padded(tone, w, 100 + u);
        ASSERT_TRUE(wrapper.Mic_On());
        const size_t packet = 160;  // 20 ms
        for (size_t at = 0; at < samples.size(); at += packet) {
            size_t n = std::min(packet, samples.size() - at);
            ASSERT_TRUE(wrapper.load_pcm(samples.data() + at, static_cast<int>(2 * n), 1));
        }
        wrapper.Mic_Off();
        std::vector<std::pair<std::string, int>> got = phrases();
        ASSERT_FALSE(got.empty()) << u;
        if (isWord(got[0].first, tone, w)) ++right;
        EXPECT_EQ(got[0].second, 53) << u;
    }
    EXPECT_GE(right, utterances - 1);

    // Undefining: an enabled grammar and one never enabled, which the
    // engine does not search.
    std::string sequence = dir_.file("sequence.gpk");
    kado_test::write_file(sequence, tone.sequence);
    ASSERT_EQ(
        wrapper.Define_Grammar("sequence", sequence.c_str(), kado_test::kClientAppId, nullptr, 0),
        1);
    EXPECT_EQ(wrapper.Undefine_Vocab("sequence"), 1);
    EXPECT_EQ(wrapper.Undefine_Vocab("isolated"), 1);
    EXPECT_TRUE(BridgeState(wrapper).enabledHandlesM.empty());
}

// A library may cut its packets anywhere in the byte stream: an utterance
// read in packets of an odd byte count, with a packet of one byte in the
// middle of the word, is recognised as in whole packets, one final phrase
// of the word said.
TEST_F(AudioRoadRealEngine, PacketsCutInsideSamplesGiveTheWordOnce)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_NO_FATAL_FAILURE(startIsolated());
    KadoLxEngineWrapper& wrapper = *wrapper_;

    int right = 0;
    const int utterances = 3;
    for (int u = 0; u < utterances; ++u) {
        int w = u % static_cast<int>(tone.language.words.size());
        std::vector<int16_t> samples = padded(tone, w, 200 + u);
        const size_t spoken = samples.size() - 4000;
        const char* bytes = reinterpret_cast<const char*>(samples.data());
        const size_t total = 2 * samples.size();
        const size_t middle = 2 * (2000 + spoken / 2) + 1;
        ASSERT_TRUE(wrapper.Mic_On());
        for (size_t at = 0; at < total;) {
            size_t n =
                at < middle && middle - at < 321 ? middle - at : std::min<size_t>(321, total - at);
            if (at == middle) n = 1;
            ASSERT_TRUE(wrapper.load_pcm(bytes + at, static_cast<int>(n), 1)) << at;
            at += n;
        }
        wrapper.Mic_Off();
        std::vector<std::pair<std::string, int>> got = phrases();
        ASSERT_EQ(got.size(), 1u) << u;
        if (isWord(got[0].first, tone, w)) ++right;
        EXPECT_EQ(got[0].second, 53) << u;
    }
    EXPECT_GE(right, utterances - 1);
}

// Another session sets up the language with an adapted model (a composition
// of its own in the engine) while the first's grammar is enabled: the
// first's utterances are still searched with its grammar and its model.
TEST_F(AudioRoadRealEngine, ALanguageSetUpByAnotherSessionLeavesTheEnabledGrammarsSearched)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_NO_FATAL_FAILURE(startIsolated());
    KadoLxEngineWrapper& wrapper = *wrapper_;
    const std::string task = dir_.file("tone.pkg");
    ASSERT_TRUE(wrapper.initialize(task.c_str(), "", kado_tools::kToneLanguageName, "m1", ""));
    EXPECT_EQ(BridgeState(wrapper).engineLanguagesM.size(), 2u);

    int right = 0;
    const int utterances = 3;
    for (int u = 0; u < utterances; ++u) {
        int w = u % static_cast<int>(tone.language.words.size());
        std::vector<int16_t> samples = padded(tone, w, 300 + u);
        ASSERT_NO_FATAL_FAILURE(speak(samples));
        std::vector<std::pair<std::string, int>> got = phrases();
        ASSERT_EQ(got.size(), 1u) << u;
        if (isWord(got[0].first, tone, w)) ++right;
        EXPECT_EQ(got[0].second, 53) << u << " " << got[0].first;
    }
    EXPECT_GE(right, utterances - 1);
}

// Two clients with grammars enabled in compositions of their own (one of
// them with an adapted model): each disables and enables its own grammar
// whichever composition is active, the first's utterance is searched with
// its grammar again once the second's is disabled, and each undefines its
// grammar while the other's composition is active.
TEST_F(AudioRoadRealEngine, GrammarsOfTwoCompositionsAreDisabledAndUndefinedByTheirClients)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_NO_FATAL_FAILURE(startIsolated());
    KadoLxEngineWrapper& wrapper = *wrapper_;
    const int a = kado_test::kClientAppId;
    const int b = a + 1;
    ASSERT_NO_FATAL_FAILURE(defineAdaptedSequence(b, true));
    wsi_current.current_appid = a;
    EXPECT_TRUE(wrapper.Disable_Vocab("isolated"));
    EXPECT_TRUE(wrapper.Enable_Vocab("isolated"));
    wsi_current.current_appid = b;
    EXPECT_TRUE(wrapper.Disable_Vocab("sequence"));
    EXPECT_EQ(BridgeState(wrapper).enabledHandlesM.size(), 1u);

    wsi_current.current_appid = a;
    const int w = 1 % static_cast<int>(tone.language.words.size());
    std::vector<int16_t> samples = padded(tone, w, 400);
    ASSERT_NO_FATAL_FAILURE(speak(samples));
    std::vector<std::pair<std::string, int>> got = phrases();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(isWord(got[0].first, tone, w)) << got[0].first;
    EXPECT_EQ(got[0].second, 53);

    // Undefined while the other composition is active: gone from both.
    wsi_current.current_appid = b;
    ASSERT_TRUE(wrapper.Enable_Vocab("sequence"));
    wsi_current.current_appid = a;
    EXPECT_EQ(wrapper.Undefine_Vocab("isolated"), 1);
    EXPECT_EQ(BridgeState(wrapper).enabledHandlesM.size(), 1u);
    wsi_current.current_appid = b;
    EXPECT_EQ(wrapper.Undefine_Vocab("sequence"), 1);
    EXPECT_TRUE(BridgeState(wrapper).enabledHandlesM.empty());
}
// The grammar enabled last is another client's, of another composition
// (its adapted model): an utterance is searched in the composition of its
// own client's grammars, with them, not in the other client's.
TEST_F(AudioRoadRealEngine, AnUtteranceIsSearchedWithItsClientsComposition)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_NO_FATAL_FAILURE(startIsolated());
    const int a = kado_test::kClientAppId;
    const int b = a + 1;
    ASSERT_NO_FATAL_FAILURE(defineAdaptedSequence(b, true));

    wsi_current.current_appid = a;
    const int w = 2 % static_cast<int>(tone.language.words.size());
    std::vector<int16_t> samples = padded(tone, w, 500);
    ASSERT_NO_FATAL_FAILURE(speak(samples));
    EXPECT_EQ(phraseVocabularies(), std::vector<std::string>{"isolated"});
}
// The engine state a client asks for after its utterance is that of the
// composition its utterance was searched in, also once another client has
// enabled a grammar of another composition (its adapted model): the state
// the client keeps in its enrollment and hands back later is its own.
TEST_F(AudioRoadRealEngine, AClientsEngineStateIsThatOfItsOwnComposition)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.sequence.empty()) << tone.error;
    ASSERT_NO_FATAL_FAILURE(startIsolated());
    KadoLxEngineWrapper& wrapper = *wrapper_;
    const std::string task = dir_.file("tone.pkg");
    ASSERT_TRUE(wrapper.initialize(task.c_str(), "", kado_tools::kToneLanguageName, "m1", ""));
    const int a = kado_test::kClientAppId;
    const int b = a + 1;
    auto stateOf = [&](int client) -> std::string {
        wsi_current.current_appid = client;
        void* value = nullptr;
        int length = 0;
        if (!wrapper.Query_Param("state", value, &length) || !value || length <= 0) return "(none)";
        return std::string(static_cast<const char*>(value), static_cast<size_t>(length));
    };

    wsi_current.current_appid = a;
    std::vector<int16_t> samples = padded(tone, 1, 700);
    ASSERT_NO_FATAL_FAILURE(speak(samples));
    phrases();
    const std::string own = stateOf(a);
    ASSERT_NE(own, "(none)");

    std::string sequence = dir_.file("sequence.gpk");
    kado_test::write_file(sequence, tone.sequence);
    wsi_current.current_appid = b;
    ASSERT_EQ(wrapper.Set_Param("vendor-specific-parameter", "custom.adapted-am=m1", 20), 1);
    ASSERT_EQ(wrapper.Define_Grammar("sequence", sequence.c_str(), b, nullptr, 0), 1);
    ASSERT_TRUE(wrapper.Enable_Vocab("sequence"));
    EXPECT_EQ(stateOf(a), own);
    EXPECT_EQ(stateOf(b), "(none)");
}
// Another client enables a grammar of another composition (its adapted
// model), or another session sets up a language, while an utterance runs:
// the rest of the utterance is still searched in the composition it
// started in, with its client's grammar, not in the other client's.
TEST_F(AudioRoadRealEngine, AnotherCompositionMadeActiveDuringAnUtteranceLeavesItsSearch)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_NO_FATAL_FAILURE(startIsolated());
    KadoLxEngineWrapper& wrapper = *wrapper_;
    const int a = kado_test::kClientAppId;
    const int b = a + 1;
    ASSERT_NO_FATAL_FAILURE(defineAdaptedSequence(b, false));
    const std::string task = dir_.file("tone.pkg");

    struct Row {
        const char* name;
        std::function<bool()> during;  // as client b
    };
    // The second row runs with b's grammar enabled last, by the first.
    const Row rows[] = {
        {"b enables its grammar", [&] { return wrapper.Enable_Vocab("sequence"); }},
        {"a language is set up",
         [&] {
             return wrapper.initialize(task.c_str(), "", kado_tools::kToneLanguageName, "m2", "");
         }},
    };
    const int w = 1 % static_cast<int>(tone.language.words.size());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wsi_current.current_appid = a;
        std::vector<int16_t> samples = padded(tone, w, 800);
        ASSERT_NO_FATAL_FAILURE(speak(samples, [&](size_t at) {
            if (at != 1600) return;
            wsi_current.current_appid = b;
            EXPECT_TRUE(row.during());
            wsi_current.current_appid = a;
        }));
        EXPECT_EQ(phraseVocabularies(), std::vector<std::string>{"isolated"});
    }
}
}  // namespace
