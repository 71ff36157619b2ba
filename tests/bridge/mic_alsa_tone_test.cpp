// Recognition from a microphone: the server core over the real bridge in a
// process of its own, the tone language's package and isolated-word
// grammar, and our microphone library (audalsa.so) as the audio source.
// The microphone is the tests' capture device (support/alsa_clock_device.cpp),
// which plays the utterances in real time, one after the other with silence
// between them, and silence after the last; the device runs only while the
// microphone is on, so each recording takes up where the last one ended.
// The client turns the microphone off in the silence after each word, as a
// person at a push-to-talk button would.  Skipped where the library is not
// built.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "smlayout.h"
#include "tone_server_fixture.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

using Clock = std::chrono::steady_clock;

// Silence between two utterances of the device's recording.
constexpr int kGapMs = 1500;

class MicAlsaToneTest : public kado_test::ToneServerTest {
public:
    MicAlsaToneTest() : ToneServerTest("audalsa.so") {}

protected:
    void SetUp() override
    {
        microphone_ = kado_test::read_file(KADO_BINARY_DIR "/audio_library/audalsa.so");
        if (microphone_.empty()) GTEST_SKIP() << "audalsa.so is not built";
        ToneServerTest::SetUp();
        // The fixture's library under the name is the file library: the
        // microphone library takes its place.
        kado_test::write_file(dir_.file("bin") + "/" + library_, microphone_);
    }
    void TearDown() override
    {
        if (microphone_.empty()) return;
        unsetenv("ALSA_CONFIG_PATH");
        ToneServerTest::TearDown();
    }

    // The capture device kado_tone playing `samples`, in a configuration of
    // the sound interface that the server process inherits.
    void device(const std::vector<int16_t>& samples)
    {
        const std::string raw = dir_.file("mic.raw");
        kado_test::write_file(
            raw, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
        const std::string plugin =
            KADO_BINARY_DIR "/audio_library/libasound_module_pcm_kado_clock.so";
        const std::string conf = dir_.file("devices.conf");
        kado_test::write_file(conf, "pcm_type.kado_clock { lib \"" + plugin + "\" }\n" +
                                        "pcm.kado_tone { type kado_clock infile \"" + raw +
                                        "\" }\n");
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }

    // Messages until `deadline` or the microphone-state notification "off",
    // whichever comes first; whether that notification came.
    static bool collect(RawClient& client, Clock::time_point deadline, std::vector<Message>& out)
    {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            Message message = client.receive(static_cast<int>(left.count()));
            if (!message) return false;
            bool off = message->type == SM_MIC_STATE &&
                       spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1;
            out.push_back(std::move(message));
            if (off) return true;
        }
    }

    std::string microphone_;
};

// The spelling of the one word of a phrase that is not the grammar's
// silence ("sil"), or the words joined when there is not exactly one.
std::string wordOf(_SPCH_MSG* phrase)
{
    int count = 0;
    _SM_WORD* words = nullptr;
    if (SmGetFirmWords(phrase, &count, &words) != 0) return "(no words)";
    std::vector<std::string> said;
    for (int k = 0; k < count; ++k) {
        std::string spelling = words[k].spelling ? words[k].spelling : "";
        if (spelling != "sil") said.push_back(spelling);
    }
    if (said.size() == 1) return said[0];
    std::string all = "(";
    for (const std::string& word : said)
        all += " " + word;
    return all + " )";
}

TEST_F(MicAlsaToneTest, WordsSaidIntoTheMicrophoneAreRecognisedOneRecordingEach)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    toneTree(tone);
    std::string grammar = dir_.file("isolated.gpk");
    kado_test::write_file(grammar, tone.isolated);

    // The utterances one after the other, each followed by silence; where
    // each word's recording should end (ms into the device's recording).
    kado_tools::ToneConditions conditions;
    const int words = static_cast<int>(tone.language.words.size());
    std::vector<int16_t> recording;
    std::vector<std::string> said;
    std::vector<long> stops;
    for (int k = 0; k < 3; ++k) {
        kado_tools::ToneUtterance utterance = kado_tools::GenerateToneUtterance(
            tone.language, {(k * 7) % words}, conditions, 500 + k);
        said.push_back(tone.language.words[utterance.words[0]].spelling);
        recording.insert(recording.end(), utterance.samples.begin(), utterance.samples.end());
        stops.push_back(1000L * static_cast<long>(recording.size()) / kado_tools::kToneRate +
                        kGapMs / 2);
        recording.insert(recording.end(), kado_tools::kToneRate * kGapMs / 1000, 0);
    }
    device(recording);

    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    reco_test::InitRequest init;
    init.user = "u3";
    init.enrollment = "e3";
    init.task = "tt";
    init.language = kado_tools::kToneLanguageName;
    // Chunks of 100 ms: the device's buffer outlasts a busy machine's stalls.
    init.audio = "pcm;audalsa.so;;device=kado_tone,chunk_ms=100";
    ASSERT_EQ(initRecognizer(*a, init), 0) << records();
    Request define(SM_DEFINE_GRAMMAR);
    define.text(SmDefineGrammar::VOCAB, "isolated")
        .text(SmDefineGrammar::GRAMMAR, grammar)
        .number(SmDefineGrammar::OPTIONS, 0);
    Message defined = ask(*a, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
    ASSERT_TRUE(defined);
    ASSERT_EQ(defined->rc, 0) << records();
    Request enable(SM_ENABLE_VOCAB);
    enable.text(SmEnableVocab::VOCAB, "isolated");
    Message enabled = ask(*a, std::move(enable), SM_ENABLE_VOCAB_REPLY);
    ASSERT_TRUE(enabled);
    ASSERT_EQ(enabled->rc, 0) << records();
    ASSERT_TRUE(a->request(SM_SET, 14, 1));
    ASSERT_TRUE(receiveType(*a, SM_SET_REPLY));
    ASSERT_TRUE(receiveType(*a, SM_MIC_STATE));

    // The device plays only while the microphone is on: the time it has
    // been on so far is where its recording stands (a little ahead of it:
    // the device starts after the request, and drops what is short of a
    // chunk when it stops).
    long played_ms = 0;
    for (size_t k = 0; k < said.size(); ++k) {
        const Clock::time_point on = Clock::now();
        ASSERT_TRUE(a->request(SM_MIC_ON));
        std::vector<Message> got;
        // The engine may end the utterance itself; otherwise the client
        // turns the microphone off in the silence after the word.
        bool off = collect(*a, on + std::chrono::milliseconds(stops[k] - played_ms), got);
        played_ms += static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - on).count());
        if (!off) {
            ASSERT_TRUE(a->request(SM_MIC_OFF));
            ASSERT_TRUE(collect(*a, Clock::now() + std::chrono::seconds(20), got)) << k << "\n"
                                                                                   << records();
        }

        // The completion may follow the microphone's "off".
        bool done = false;
        for (Message& m : got)
            done = done || m->type == SM_UTTERANCE_COMPLETED;
        if (!done) {
            Message completion = receiveType(*a, SM_UTTERANCE_COMPLETED, &got, 20000);
            ASSERT_TRUE(completion) << k << "\n" << records();
            got.push_back(std::move(completion));
        }
        int uttno = -1, completed = -1, phrases = 0;
        _SPCH_MSG* phrase = nullptr;
        for (Message& m : got) {
            if (m->type == SM_MIC_ON_REPLY) {
                EXPECT_EQ(m->rc, 0) << k;
                uttno = spch_body_int32(m.get(), SmMicOnReply::UTTNO);
            }
            if (m->type == SM_RECOGNIZED_PHRASE && !phrase) phrase = m.get();
            if (m->type == SM_RECOGNIZED_PHRASE) ++phrases;
            if (m->type == SM_UTTERANCE_COMPLETED)
                completed = spch_body_int32(m.get(), SmUtteranceCompleted::UTTNO);
        }
        EXPECT_EQ(uttno, static_cast<int>(k) + 1);
        EXPECT_EQ(completed, uttno) << k;
        ASSERT_NE(phrase, nullptr) << k << "\n" << records();
        EXPECT_EQ(phrases, 1) << k;
        EXPECT_EQ(wordOf(phrase), said[k]) << k << " after " << played_ms << " ms";
    }
}

}  // namespace
