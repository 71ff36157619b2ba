// Recognition through the server with the real engine: the server core in a
// process of its own over the real bridge, a client over loopback TCP, the
// tone language's package as the task's package, its isolated-word grammar
// package, and our audio library playing generated utterances at fast pace.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_files.h"
#include "smlayout.h"
#include "tone_server_fixture.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

class BridgeServerTest : public kado_test::ToneServerTest {
public:
    BridgeServerTest() : ToneServerTest("audfile.so") {}

protected:
    // The utterances as WAV files of the audio root and their playlist.
    void playlist(const std::vector<kado_tools::ToneUtterance>& utterances)
    {
        std::string list;
        for (size_t k = 0; k < utterances.size(); ++k) {
            std::string name = "u" + std::to_string(k) + ".wav";
            const std::vector<int16_t>& samples = utterances[k].samples;
            std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
            kado_test::write_file(root_ + "/" + name,
                                  kado_test::wav_image(data, kado_tools::kToneRate));
            list += name + "\n";
        }
        kado_test::write_file(root_ + "/list.txt", list);
    }
    // Every message until the microphone-state notification "off".
    static std::vector<Message> untilMicOff(RawClient& client)
    {
        std::vector<Message> out;
        for (;;) {
            Message message = client.receive(20000);
            if (!message) return out;
            bool last = message->type == SM_MIC_STATE &&
                        spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1;
            out.push_back(std::move(message));
            if (last) return out;
        }
    }
};

// The words of a phrase reply, with their start and end times.
struct Heard {
    std::vector<std::string> words;
    std::vector<uint32_t> starts, ends;
    int state = 0;
};

Heard heard(_SPCH_MSG* phrase)
{
    Heard out;
    int count = 0;
    _SM_WORD* words = nullptr;
    SmGetPhraseState(phrase, &out.state);
    if (SmGetFirmWords(phrase, &count, &words) != 0) return out;
    const uint32_t* starts = nullptr;
    const uint32_t* ends = nullptr;
    int times = 0;
    SmGetWordTimes(phrase, &times, &starts, &ends);
    for (int k = 0; k < count; ++k) {
        out.words.push_back(words[k].spelling ? words[k].spelling : "");
        if (k < times && starts && ends) {
            out.starts.push_back(starts[k]);
            out.ends.push_back(ends[k]);
        }
    }
    return out;
}

TEST_F(BridgeServerTest, TenUtterancesOfTheToneLanguage)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = toneTreeAndGrammar(tone);

    // Ten words said, then one out of the grammar (a random sequence of
    // units that is no word).
    kado_tools::ToneConditions conditions;
    std::vector<kado_tools::ToneUtterance> utterances;
    const int words = static_cast<int>(tone.language.words.size());
    for (int k = 0; k < 10; ++k)
        utterances.push_back(kado_tools::GenerateToneUtterance(tone.language, {(k * 7) % words},
                                                               conditions, 500 + k));
    kado_tools::ToneLanguage other = kado_tools::MakeToneLanguage(99);
    utterances.push_back(kado_tools::GenerateToneUtterance(other, {0, 1}, conditions, 77));
    playlist(utterances);

    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName,
                            "pcm;audfile.so;;playlist=list.txt,pace=fast,pad_ms=300", "isolated",
                            grammar));

    int right = 0;
    double inConfidence = 0;
    for (size_t k = 0; k < utterances.size(); ++k) {
        ASSERT_TRUE(a->request(SM_MIC_ON));
        std::vector<Message> got = untilMicOff(*a);
        ASSERT_FALSE(got.empty()) << k;
        EXPECT_EQ(got[0]->type, SM_MIC_ON_REPLY);
        const _SPCH_MSG* micOn = got[0].get();
        int uttno = spch_body_int32(micOn, SmMicOnReply::UTTNO);
        EXPECT_EQ(uttno, static_cast<int>(k) + 1);
        _SPCH_MSG* phrase = nullptr;
        int completed = -1;
        uint32_t micTime = 0;
        int phrases = 0;
        for (Message& m : got) {
            if (m->type == SM_RECOGNIZED_PHRASE) ++phrases;
            if (m->type == SM_RECOGNIZED_PHRASE && !phrase) phrase = m.get();
            if (m->type == SM_UTTERANCE_COMPLETED)
                completed = spch_body_int32(m.get(), SmUtteranceCompleted::UTTNO);
            if (m->type == SM_MIC_STATE && spch_body_int32(m.get(), SmMicState::MIC_STATE) == 0)
                micTime = static_cast<uint32_t>(spch_body_int32(m.get(), SmMicState::TIME));
        }
        ASSERT_NE(phrase, nullptr) << k << "\n" << records();
        EXPECT_EQ(phrases, 1) << k;
        EXPECT_EQ(completed, uttno) << k;
        Heard h = heard(phrase);
        short score = 0;
        SmGetPhraseScore(phrase, &score);
        if (k == 10) {
            // Out of the grammar: rejected, or less sure than the words said.
            double mean = right ? inConfidence / right : 100.0;
            EXPECT_TRUE(h.state == 54 || score < mean) << h.state << " " << score << " " << mean;
            continue;
        }
        // The grammar's silence word ("sil", transparent) never reaches the
        // client: the phrase is the one word heard.
        const std::string said = tone.language.words[utterances[k].words[0]].spelling;
        ASSERT_EQ(h.words.size(), 1u) << k << ": " << (h.words.empty() ? "" : h.words[0]);
        if (h.words[0] == said) {
            ++right;
            inConfidence += score;
        }
        // Times inside the utterance (from the microphone's start) and rising.
        const double length_ms = 1000.0 * utterances[k].samples.size() / kado_tools::kToneRate;
        ASSERT_EQ(h.starts.size(), h.words.size());
        for (size_t w = 0; w < h.words.size(); ++w) {
            EXPECT_LE(micTime, h.starts[w]) << k;
            EXPECT_LT(h.starts[w], h.ends[w]) << k;
            if (w > 0) {
                EXPECT_LE(h.ends[w - 1], h.starts[w]) << k;
            }
            EXPECT_LE(h.ends[w], micTime + length_ms + 300 + 20) << k;
        }
    }
    EXPECT_GE(right, 9);
}

}  // namespace
