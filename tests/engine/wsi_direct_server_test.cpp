// Utterances end to end against the server core in a process of its own
// over loopback TCP: our audio library plays a generated WAV file at fast
// pace, the scripted bridge delivers its result when the audio ends, and
// the client reads the result and the completion.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_files.h"
#include "reco_fixture.h"
#include "reply_fixture.h"
#include "smlayout.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

// The three words of the scripted phrase: frames 10-40, 41-80, 81-120.
const char kThreeWords[] =
    "result_word one digits 10 40\n"
    "result_word two digits 41 80\n"
    "result_word three digits 81 120\n";

class ResultServerTest : public reco_test::RecoServerTest {
public:
    void SetUp() override
    {
        RecoServerTest::SetUp();
        // Our audio library beside the fault library, and its audio root.
        kado_test::write_file(dir_.file("bin") + "/audfile.so",
                              kado_test::read_file(KADO_BINARY_DIR "/audio_library/audlinux.so"));
        root_ = dir_.file("audio");
        mkdir(root_.c_str(), 0775);
        setenv("KADO_AUDIO_ROOT", root_.c_str(), 1);
        // 1.5 s at the engine's rate (the bridge names none: 8000 Hz).
        kado_test::write_file(root_ + "/utterance.wav",
                              kado_test::wav_image(kado_test::tone_bytes(1.5, 8000), 8000));
    }
    void TearDown() override
    {
        unsetenv("KADO_AUDIO_ROOT");
        RecoServerTest::TearDown();
    }

protected:
    static reco_test::InitRequest fileAudio(const std::string& file = "utterance.wav")
    {
        reco_test::InitRequest request;
        request.audio = "pcm;audfile.so;;file=" + file + ",pace=fast";
        return request;
    }
    // An initialised client in the microphone-state group.
    std::unique_ptr<RawClient> speaker(int32_t appid, const std::string& file = "utterance.wav")
    {
        std::unique_ptr<RawClient> made = client(appid);
        EXPECT_EQ(initRecognizer(*made, fileAudio(file)), 0);
        EXPECT_TRUE(made->request(SM_SET, 14, 1));
        EXPECT_TRUE(receiveType(*made, SM_SET_REPLY));
        // Joining the group tells the microphone's state: off.
        Message state = receiveType(*made, SM_MIC_STATE);
        EXPECT_TRUE(state && spch_body_int32(state.get(), SmMicState::MIC_STATE) == 1);
        return made;
    }
    // Every message the client receives until the microphone-state
    // notification `last_state` (included), or until none comes in time.
    static std::vector<Message> untilMicState(RawClient& client, int last_state)
    {
        std::vector<Message> out;
        for (;;) {
            Message message = client.receive(5000);
            if (!message) return out;
            bool last = message->type == SM_MIC_STATE &&
                        spch_body_int32(message.get(), SmMicState::MIC_STATE) == last_state;
            out.push_back(std::move(message));
            if (last) return out;
        }
    }
    static std::string bytes(const Message& message)
    {
        return std::string(reinterpret_cast<const char*>(message.get()),
                           static_cast<size_t>(message->length));
    }
    static std::vector<int> types(const std::vector<Message>& messages)
    {
        std::vector<int> out;
        for (const Message& message : messages)
            out.push_back(message->type);
        return out;
    }

    std::string root_;
};

TEST_F(ResultServerTest, OneUtteranceFromAFileGivesItsPhraseAndCompletion)
{
    bridgeScript(kThreeWords);
    startEngine();
    std::unique_ptr<RawClient> a = speaker(0x101);
    ASSERT_TRUE(a->request(SM_MIC_ON));
    std::vector<Message> got = untilMicState(*a, 1);
    ASSERT_EQ(types(got), (std::vector<int>{SM_MIC_ON_REPLY, SM_MIC_STATE, SM_RECOGNIZED_PHRASE,
                                            SM_UTTERANCE_COMPLETED, SM_MIC_STATE}));
    EXPECT_EQ(got[0]->rc, 0);
    EXPECT_EQ(spch_body_int32(got[0].get(), SmMicOnReply::UTTNO), 1);
    EXPECT_EQ(spch_body_int32(got[1].get(), SmMicState::MIC_STATE), 0);
    EXPECT_EQ(spch_body_int32(got[3].get(), SmUtteranceCompleted::UTTNO), 1);
    EXPECT_EQ(got[3]->rc, 0);

    // The phrase: three words, no alternates; times on the scale of the
    // microphone's start, 10 ms a frame.
    const _SPCH_MSG* phrase = got[2].get();
    EXPECT_EQ(spch_body_int16(phrase, SmRecognizedPhrase::WORD_COUNT), 3);
    EXPECT_EQ(spch_body_int32(phrase, SmRecognizedPhrase::ALTERNATIVE_COUNT), 0);
    EXPECT_EQ(spch_body_int32(phrase, SmRecognizedPhrase::ALT_WORD_COUNT), 0);
    int64_t offset = static_cast<uint32_t>(spch_body_int32(got[1].get(), SmMicState::TIME));
    auto ms = [offset](int frames) { return std::to_string(frames * 10 + offset); };
    std::string out = reply_test::decode(
        bytes(got[2]), "words:44:3 string:52 ints:56:3 ints:60:3 strings:64:3 annots:68:3");
    EXPECT_EQ(out.find("error="), std::string::npos) << out;
    EXPECT_NE(out.find("words:44[0].spelling=one\n"), std::string::npos) << out;
    EXPECT_NE(out.find("words:44[2].spelling=three\n"), std::string::npos) << out;
    EXPECT_NE(out.find("string:52=digits\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ints:60=" + ms(10) + " " + ms(41) + " " + ms(81) + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("ints:56=" + ms(40) + " " + ms(80) + " " + ms(120) + "\n"),
              std::string::npos)
        << out;

    // The next utterance is numbered 2 and ends the same way.
    ASSERT_TRUE(a->request(SM_MIC_ON));
    got = untilMicState(*a, 1);
    ASSERT_EQ(types(got), (std::vector<int>{SM_MIC_ON_REPLY, SM_MIC_STATE, SM_RECOGNIZED_PHRASE,
                                            SM_UTTERANCE_COMPLETED, SM_MIC_STATE}));
    EXPECT_EQ(spch_body_int32(got[3].get(), SmUtteranceCompleted::UTTNO), 2);
}

}  // namespace
