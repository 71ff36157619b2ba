// Recognition from a microphone: the server core over the real bridge in a
// process of its own, the tone language's package and isolated-word
// grammar, and our microphone library (audalsa.so) as the audio source.
// The microphone is the tests' capture device (support/alsa_clock_device.cpp),
// which plays the utterances in real time, one after the other with silence
// between them, and silence after the last; the device runs only while the
// microphone is on, so each recording takes up where the last one ended.
// The client turns the microphone off in the silence after each word, as a
// person at a push-to-talk button would.  A server that falls behind the
// device (stopped for a while) and a device that goes away end the
// utterance with what was heard.  Skipped where the library is not built.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_tree.h"
#include "smlayout.h"
#include "tone_server_fixture.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Words said one after the other, each followed by silence.
struct Speech {
    std::vector<int16_t> samples;
    std::vector<std::string> words;
    std::vector<long> ends_ms;  // where each word's silence begins
};

// An utterance as the client saw it.
struct Heard {
    int uttno = -1, completed = -1, phrases = 0;
    std::string word;            // of the first phrase
    std::vector<int> errors;     // the engine's error reports
    bool mic_off_reply = false;  // the client asked for the microphone off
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

class MicAlsaToneTest : public kado_test::ToneServerTest {
public:
    MicAlsaToneTest() : ToneServerTest("audalsa.so") {}

protected:
    void SetUp() override
    {
        microphone_ = kado_test::read_file(kado_test::binary_path("audio_library/audalsa.so"));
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

    // `count` words of the tone language (those of the file library's
    // recognition test), each followed by gap_ms of silence.
    Speech say(const kado_test::ToneFixture& tone, int count, int gap_ms)
    {
        Speech out;
        kado_tools::ToneConditions conditions;
        const int words = static_cast<int>(tone.language.words.size());
        for (int k = 0; k < count; ++k) {
            kado_tools::ToneUtterance utterance = kado_tools::GenerateToneUtterance(
                tone.language, {(k * 7) % words}, conditions, 500 + k);
            out.words.push_back(tone.language.words[utterance.words[0]].spelling);
            out.samples.insert(out.samples.end(), utterance.samples.begin(),
                               utterance.samples.end());
            out.ends_ms.push_back(1000L * static_cast<long>(out.samples.size()) /
                                  kado_tools::kToneRate);
            out.samples.insert(out.samples.end(), kado_tools::kToneRate * gap_ms / 1000, 0);
        }
        return out;
    }

    // The capture device kado_tone playing `samples` (with further settings
    // of the device), in a configuration of the sound interface that the
    // server process inherits.
    void device(const std::vector<int16_t>& samples, const std::string& settings = "")
    {
        const std::string raw = dir_.file("mic.raw");
        kado_test::write_file(
            raw, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
        const std::string plugin =
            kado_test::binary_path("audio_library/libasound_module_pcm_kado_clock.so");
        const std::string conf = dir_.file("devices.conf");
        kado_test::write_file(conf, "pcm_type.kado_clock { lib \"" + plugin + "\" }\n" +
                                        "pcm.kado_tone { type kado_clock infile \"" + raw + "\" " +
                                        settings + " }\n");
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }

    // The engine, a client with the tone language's session on the
    // microphone, the isolated-word grammar enabled and the microphone's
    // state notified.
    std::unique_ptr<RawClient> session(const kado_test::ToneFixture& tone)
    {
        std::string grammar = toneTreeAndGrammar(tone);
        startEngine();
        std::unique_ptr<RawClient> a = client(0x101);
        // Chunks of 100 ms: the device's buffer outlasts a busy machine's
        // stalls.
        EXPECT_TRUE(openSession(*a, kado_tools::kToneLanguageName,
                                "pcm;audalsa.so;;device=kado_tone,chunk_ms=100", "isolated",
                                grammar));
        return a;
    }

    // Messages until `deadline` or the microphone-state notification "off",
    // whichever comes first; whether that notification came.
    static bool collect(RawClient& client, Clock::time_point deadline, std::vector<Message>& out)
    {
        for (;;) {
            long left = -msSince(deadline);
            if (left <= 0) return false;
            Message message = client.receive(static_cast<int>(left));
            if (!message) return false;
            bool off = message->type == SM_MIC_STATE &&
                       spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1;
            out.push_back(std::move(message));
            if (off) return true;
        }
    }

    // The utterance of the messages so far and those up to its completion.
    static Heard heard(RawClient& client, std::vector<Message>& got)
    {
        Heard out;
        bool done = false;
        for (Message& m : got)
            done = done || m->type == SM_UTTERANCE_COMPLETED;
        if (!done) {
            Message completion = receiveType(client, SM_UTTERANCE_COMPLETED, &got, 20000);
            if (completion) got.push_back(std::move(completion));
        }
        for (Message& m : got) {
            if (m->type == SM_MIC_ON_REPLY && m->rc == 0)
                out.uttno = spch_body_int32(m.get(), SmMicOnReply::UTTNO);
            if (m->type == SM_MIC_OFF_REPLY) out.mic_off_reply = true;
            if (m->type == SM_RECOGNIZED_PHRASE && out.phrases++ == 0) out.word = wordOf(m.get());
            if (m->type == SM_UTTERANCE_COMPLETED)
                out.completed = spch_body_int32(m.get(), SmUtteranceCompleted::UTTNO);
            if (m->type == SM_REPORT_ENGINE_ERROR) out.errors.push_back(m->rc);
        }
        return out;
    }

    // One recording that the client ends at `stop` (when the server has not
    // ended it before).
    static Heard recording(RawClient& client, Clock::time_point stop)
    {
        std::vector<Message> got;
        if (!client.request(SM_MIC_ON)) return Heard();
        if (!collect(client, stop, got)) {
            if (!client.request(SM_MIC_OFF) ||
                !collect(client, Clock::now() + std::chrono::seconds(20), got))
                return Heard();
        }
        return heard(client, got);
    }

    std::string microphone_;
};

TEST_F(MicAlsaToneTest, WordsSaidIntoTheMicrophoneAreRecognisedOneRecordingEach)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    const int gap_ms = 1500;
    Speech speech = say(tone, 3, gap_ms);
    device(speech.samples);
    std::unique_ptr<RawClient> a = session(tone);
    ASSERT_FALSE(HasFailure());

    // The device plays only while the microphone is on: the time it has
    // been on so far is where its recording stands (a little ahead of it:
    // the device starts after the request, and drops what is short of a
    // chunk when it stops).  Each recording ends halfway through the
    // silence after its word.
    long played_ms = 0;
    for (size_t k = 0; k < speech.words.size(); ++k) {
        const Clock::time_point on = Clock::now();
        const long stop_ms = speech.ends_ms[k] + gap_ms / 2 - played_ms;
        Heard h = recording(*a, on + std::chrono::milliseconds(stop_ms));
        played_ms += std::min(msSince(on), stop_ms);
        EXPECT_EQ(h.uttno, static_cast<int>(k) + 1);
        EXPECT_EQ(h.completed, h.uttno) << k;
        EXPECT_TRUE(h.mic_off_reply) << k << ": the client turned the microphone off";
        EXPECT_EQ(h.phrases, 1) << k << "\n" << records();
        EXPECT_EQ(h.word, speech.words[k]) << k << " after " << played_ms << " ms";
        EXPECT_TRUE(h.errors.empty()) << k;
    }
}

TEST_F(MicAlsaToneTest, AServerThatFallsBehindTheDeviceEndsTheUtteranceWithTheWordHeard)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    const int gap_ms = 2000;
    Speech speech = say(tone, 2, gap_ms);
    device(speech.samples);
    std::unique_ptr<RawClient> a = session(tone);
    ASSERT_FALSE(HasFailure());

    // In the silence after the first word the server stops for longer than
    // the device's buffer of 800 ms: the device overruns, and the server
    // ends the utterance as at the end of the audio, with the word heard.
    const Clock::time_point on = Clock::now();
    ASSERT_TRUE(a->request(SM_MIC_ON));
    std::vector<Message> got;
    const long pause_at = speech.ends_ms[0] + 400;
    ASSERT_FALSE(collect(*a, on + std::chrono::milliseconds(pause_at), got));
    ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(collect(*a, Clock::now() + std::chrono::seconds(10), got))
        << "the server turned the microphone off";
    Heard first = heard(*a, got);
    EXPECT_EQ(first.uttno, 1);
    EXPECT_EQ(first.completed, 1);
    EXPECT_FALSE(first.mic_off_reply);
    EXPECT_EQ(first.phrases, 1) << records();
    EXPECT_EQ(first.word, speech.words[0]);
    EXPECT_TRUE(first.errors.empty()) << "an overrun is no error";
    const std::string log = kado_test::read_file(dir_.file("log/engine.log"));
    EXPECT_NE(log.find("the capture buffer overran on \"kado_tone\""), std::string::npos) << log;

    // The next recording goes on from where the device stood when the
    // server fell behind (what it captured meanwhile is lost).
    const Clock::time_point next = Clock::now();
    Heard second =
        recording(*a, next + std::chrono::milliseconds(speech.ends_ms[1] + gap_ms / 2 - pause_at));
    EXPECT_EQ(second.uttno, 2);
    EXPECT_EQ(second.completed, 2);
    EXPECT_TRUE(second.mic_off_reply);
    EXPECT_EQ(second.word, speech.words[1]) << records();
    EXPECT_TRUE(second.errors.empty());
}

TEST_F(MicAlsaToneTest, ALostMicrophoneEndsTheUtteranceWithTheWordHeardAndIsOpenedAgain)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    Speech speech = say(tone, 1, 2000);
    // The device goes away 600 ms after the word, in every recording (it
    // is opened again, and plays from the start, after it went away).
    const long lose_after = (speech.ends_ms[0] + 600) * kado_tools::kToneRate / 1000;
    device(speech.samples, "lose_after " + std::to_string(lose_after));
    std::unique_ptr<RawClient> a = session(tone);
    ASSERT_FALSE(HasFailure());

    for (int k = 1; k <= 2; ++k) {
        const Clock::time_point on = Clock::now();
        Heard h = recording(*a, on + std::chrono::seconds(10));
        EXPECT_EQ(h.uttno, k);
        EXPECT_EQ(h.completed, k);
        EXPECT_FALSE(h.mic_off_reply) << k << ": the server turned the microphone off";
        EXPECT_EQ(h.phrases, 1) << k << "\n" << records();
        EXPECT_EQ(h.word, speech.words[0]) << k;
        EXPECT_EQ(h.errors, std::vector<int>{10}) << k;
    }
    // The sound interface's word on it in the engine log.
    const std::string log = kado_test::read_file(dir_.file("log/engine.log"));
    EXPECT_NE(log.find("capture failed on \"kado_tone\""), std::string::npos) << log;
}

}  // namespace
