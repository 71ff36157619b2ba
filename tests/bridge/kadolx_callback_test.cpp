// The engine's call-backs: the time-out and spoke-too-soon events the
// recognising client receives, and the start of speech reported once.
#include <gtest/gtest.h>

#include <vector>

#include "scripted_bridge_fixture.h"

namespace {

using kado_test::ScriptedBridgeTest;

class CallBackTest : public ScriptedBridgeTest {
protected:
    // The codes of the engine-error events the client received so far.
    std::vector<int> events() { return received().errors; }
};

TEST_F(CallBackTest, NoSpeechTimeOutCountsFromThePromptEnd)
{
    CallBack& cb = callback();
    EXPECT_EQ(cb.setNoSpeechTimeOut(5000), 1);
    EXPECT_EQ(cb.noSpeechTimeOutM, 5001);
    cb.promptEndTimeM = 1200;
    EXPECT_TRUE(cb.SpeechCallBack(6200, 0));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(cb.SpeechCallBack(6201, 0));
    EXPECT_EQ(events(), std::vector<int>{21});
    // One event per utterance.
    EXPECT_TRUE(cb.SpeechCallBack(9000, 0));
    EXPECT_TRUE(cb.AudioCallBack(90000, 0));
    EXPECT_TRUE(events().empty());

    // A new utterance checks again; speech in progress holds the time-out
    // off until a speech event at time 0 clears it.
    wrapper->Set_NewUtterance(nullptr);
    EXPECT_EQ(cb.promptEndTimeM, 0);
    EXPECT_EQ(cb.noSpeechTimeOutM, 5001);
    cb.inSpeechM = true;
    EXPECT_TRUE(cb.SpeechCallBack(7000, 0));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(cb.SpeechCallBack(0, 0));
    EXPECT_FALSE(cb.inSpeechM);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(cb.SpeechCallBack(5001, 0));
    EXPECT_EQ(events(), std::vector<int>{21});
}

TEST_F(CallBackTest, RecognitionTimeOutCountsFromTheStartOfSpeech)
{
    CallBack& cb = callback();
    EXPECT_EQ(cb.setRecognitionTimeOut(10000), 1);
    EXPECT_TRUE(cb.AudioCallBack(20000, 0));  // no speech yet
    EXPECT_EQ(cb.lastAudioTimeM, 20000);
    EXPECT_TRUE(cb.SpeechCallBack(500, 1));
    EXPECT_TRUE(cb.AudioCallBack(10501, 0));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(cb.AudioCallBack(10502, 0));
    EXPECT_EQ(events(), std::vector<int>{22});
    EXPECT_TRUE(cb.AudioCallBack(20000, 0));
    EXPECT_TRUE(events().empty());
}

TEST_F(CallBackTest, SpokeTooSoonAndTheStartOfSpeechReportedOnce)
{
    CallBack& cb = callback();
    ASSERT_EQ(cb.setSpokeTooSoon(300), 1);
    capture();
    EXPECT_TRUE(cb.SpeechCallBack(250, 1));
    EXPECT_EQ(events(), std::vector<int>{23});
    EXPECT_EQ(cb.speechStartM, 250);
    EXPECT_TRUE(cb.SpeechCallBack(280, 1));
    EXPECT_EQ(cb.speechStartM, 250);
    EXPECT_TRUE(events().empty());
    std::vector<std::string> seen = lines();
    EXPECT_EQ(count_lines(seen, "SpeechCallBack: Start of Speech at time=250"), 1);
    EXPECT_EQ(count_lines(seen, "SpeechCallBack: Start of speech:"), 1);
    EXPECT_EQ(count_lines(seen, "start_time="), 1);
    EXPECT_EQ(wsi_parms.last_speech_event, 13);
    EXPECT_GT(state().speechStartTimeM, 0.0);

    // Without a save file nothing is written and processing goes on.
    float samples[4] = {1, 2, 3, 4};
    EXPECT_TRUE(cb.SaveAudioCallBack(samples, 4, 1));
    EXPECT_TRUE(cb.SaveAudioCallBack(nullptr, 4, 0));
}

}  // namespace
