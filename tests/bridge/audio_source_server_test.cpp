// The binary set item of the audio source with the real engine: the server
// core in a process of its own over the real bridge, a client over loopback
// TCP naming the file our audio library plays at the next utterance.
#include <cstring>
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

class AudioSourceServerTest : public kado_test::ToneServerTest {
public:
    AudioSourceServerTest() : ToneServerTest("audfile.so") {}

protected:
    // SM_SET_BINARY or SM_QUERY_BINARY of `item` with a text: the reply's
    // code and text.
    static std::pair<int, std::string> binary(RawClient& client, int type, int item,
                                              const std::string& text)
    {
        std::pair<int, std::string> reply =
            RecoServerTest::binary(client, type, type + 1, item, text);
        return {reply.first, reply.second.c_str()};
    }
    // The words of the phrase of one utterance; empty without one.  The
    // codes of the engine errors reported meanwhile go to `errors`.
    static std::vector<std::string> utterance(RawClient& client, std::vector<int>* errors = nullptr)
    {
        std::vector<std::string> words;
        if (!client.request(SM_MIC_ON)) return words;
        for (;;) {
            Message message = client.receive(20000);
            if (!message) return words;
            if (message->type == SM_RECOGNIZED_PHRASE) {
                for (std::string& spelling : firmWords(message.get()))
                    words.push_back(std::move(spelling));
            }
            if (message->type == SM_REPORT_ENGINE_ERROR && errors) errors->push_back(message->rc);
            if (message->type == SM_MIC_STATE &&
                spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1)
                return words;
        }
    }
};

TEST_F(AudioSourceServerTest, TheNextUtterancePlaysTheFileTheClientNamed)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = toneTreeAndGrammar(tone);
    kado_tools::ToneConditions conditions;
    const int words = static_cast<int>(tone.language.words.size());
    ASSERT_GE(words, 2);
    wav("first.wav", kado_tools::GenerateToneUtterance(tone.language, {0}, conditions, 501));
    wav("second.wav",
        kado_tools::GenerateToneUtterance(tone.language, {words - 1}, conditions, 502));

    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    // Told the microphone state: the utterances end where it goes off.
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName,
                            "pcm;audfile.so;;file=first.wav,pace=fast,pad_ms=300", "isolated",
                            grammar));

    const std::string first = tone.language.words[0].spelling;
    const std::string second = tone.language.words[static_cast<size_t>(words - 1)].spelling;
    EXPECT_EQ(utterance(*a), std::vector<std::string>{first});
    EXPECT_EQ(binary(*a, SM_SET_BINARY, 1, "file=second.wav"),
              std::make_pair(0, std::string("file=second.wav")));
    EXPECT_EQ(utterance(*a), std::vector<std::string>{second});
    std::pair<int, std::string> source = binary(*a, SM_QUERY_BINARY, 1, "");
    EXPECT_EQ(source.first, 0);
    EXPECT_NE(source.second.find("second.wav"), std::string::npos) << source.second;
    // Files outside the audio root are refused.
    EXPECT_EQ(binary(*a, SM_SET_BINARY, 1, "file=../isolated.gpk").first, 1);
    EXPECT_EQ(binary(*a, SM_SET_BINARY, 1, "file=" + grammar).first, 1);
}

// A value the bridge refuses for one of its own settings is answered with
// a code, not 0 (the audio library is not asked), and the utterances go on
// as before.
TEST_F(AudioSourceServerTest, ARefusedValueIsAnsweredWithACode)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = toneTreeAndGrammar(tone);
    kado_tools::ToneConditions conditions;
    wav("word.wav", kado_tools::GenerateToneUtterance(tone.language, {0}, conditions, 503));
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName,
                            "pcm;audfile.so;;file=word.wav,pace=fast,pad_ms=300", "isolated",
                            grammar));
    const std::vector<std::string> word{tone.language.words[0].spelling};
    struct Row {
        const char* text;
        int rc;
    } rows[] = {
        {"SD:Recognition-Timeout=0", 0},
        {"SD:No-Input-Timeout=0", 0},
        {"SD:Recognition-Timeout=2147483647", 1},
        {"SD:No-Input-Timeout=2147483647", 1},
        {"SD:Recognition-Timeout=ten", 1},
        {"SD:Prompt_Start=2147483647", 1},
        {"SD:Silence_Detection=2", 1},
        {"nbest=many", 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(binary(*a, SM_SET_BINARY, 1, row.text).first, row.rc) << row.text;
    std::vector<int> errors;
    EXPECT_EQ(utterance(*a, &errors), word);
    EXPECT_EQ(errors, std::vector<int>{});
}

}  // namespace
