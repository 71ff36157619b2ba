// Microphone and utterance number requests against the server core in a
// process of its own over loopback TCP, after a recognizer initialisation,
// with the scripted bridge and the fault audio library.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../reco_fixture.h"
#include "smlayout.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

class MicServerTest : public reco_test::RecoServerTest {
protected:
    // An audio source that never has audio ready: the utterance lasts
    // until the client stops it.
    static reco_test::InitRequest quietAudio()
    {
        reco_test::InitRequest request;
        request.audio = "pcm;audlinux.so;;fd=never,start_time=4321";
        return request;
    }
    // The rc and the utterance number (0 for SM_MIC_OFF_REPLY) of the reply
    // to a request without a body.
    static std::pair<int, int> ask(RawClient& client, int type, int reply_type)
    {
        Message reply = RecoServerTest::ask(client, Request(type), reply_type);
        return replyOf(reply);
    }
    static std::pair<int, int> replyOf(const Message& reply)
    {
        if (!reply) return {-1, -1};
        int number =
            reply->type == SM_MIC_OFF_REPLY ? 0 : spch_body_int32(reply.get(), SmMicOnReply::UTTNO);
        return {reply->rc, number};
    }
    static std::pair<int, int> setNumber(RawClient& client, int32_t number)
    {
        Request request(SM_SET_UTTERANCE_NUMBER);
        request.number(SmSetUtteranceNumber::UTTNO, number);
        return replyOf(
            RecoServerTest::ask(client, std::move(request), SM_SET_UTTERANCE_NUMBER_REPLY));
    }
    // The next microphone state notified to the client; -1 for none.
    static int micState(RawClient& client, uint32_t* time = nullptr)
    {
        Message state = receiveType(client, SM_MIC_STATE);
        if (state && time)
            *time = static_cast<uint32_t>(spch_body_int32(state.get(), SmMicState::TIME));
        return state ? spch_body_int32(state.get(), SmMicState::MIC_STATE) : -1;
    }
};

TEST_F(MicServerTest, AnUtteranceStartedAndStoppedOverTheWire)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a, quietAudio()), 0);
    ASSERT_TRUE(a->request(SM_SET, 14, 1));
    ASSERT_TRUE(receiveType(*a, SM_SET_REPLY));

    // The microphone's state with the time the audio started (the library's
    // start time), then the time it stopped (the audio side's clock).
    uint32_t on = 0, off = 0;
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
    EXPECT_EQ(micState(*a, &on), 0);
    EXPECT_EQ(on, 4321u);
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(4, 0));
    EXPECT_EQ(ask(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY), std::make_pair(0, 0));
    EXPECT_EQ(micState(*a, &off), 1);
    EXPECT_GT(off, 0u);
    EXPECT_EQ(ask(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY), std::make_pair(5, 0));

    // Numbers the client sets: a bad one is refused with the current
    // number, the last good one numbers the next utterance.
    EXPECT_EQ(setNumber(*a, 0), std::make_pair(71, 1));
    EXPECT_EQ(setNumber(*a, 7), std::make_pair(0, 7));
    EXPECT_EQ(setNumber(*a, 9), std::make_pair(0, 9));
    EXPECT_TRUE(called("SD:New_Turn"));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 9));
    EXPECT_EQ(ask(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY).first, 0);
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 10));
}

TEST_F(MicServerTest, AClientThatDidNotInitialiseIsRefused)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    std::unique_ptr<RawClient> idle = client(0x202);
    ASSERT_EQ(initRecognizer(*a, quietAudio()), 0);
    EXPECT_EQ(ask(*idle, SM_MIC_ON, SM_MIC_ON_REPLY).first, 1);
    EXPECT_EQ(ask(*idle, SM_MIC_OFF, SM_MIC_OFF_REPLY).first, 1);
    EXPECT_EQ(setNumber(*idle, 7).first, 1);
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
}

// A client registered for audio levels is told the level at the end of an
// utterance, another client that is not registered is told nothing, and
// the registration ends when the client withdraws it.
TEST_F(MicServerTest, AudioLevelsReachOnlyTheRegisteredClient)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    std::unique_ptr<RawClient> watcher = client(0x202);
    std::unique_ptr<RawClient> other = client(0x303);
    ASSERT_EQ(initRecognizer(*a, quietAudio()), 0);
    ASSERT_TRUE(watcher->request(SM_SET, SM_NOTIFY_AUDIO_LEVEL, 1));
    Message reply = receiveType(*watcher, SM_SET_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);

    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
    EXPECT_EQ(ask(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY), std::make_pair(0, 0));
    Message level = receiveType(*watcher, SM_AUDIO_LEVEL);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->rc, 0);
    EXPECT_FALSE(other->receive(100));

    ASSERT_TRUE(watcher->request(SM_SET, SM_NOTIFY_AUDIO_LEVEL, 0));
    reply = receiveType(*watcher, SM_SET_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 2));
    EXPECT_EQ(ask(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY), std::make_pair(0, 0));
    EXPECT_FALSE(watcher->receive(200));
}

}  // namespace
