// The audio side's notifications: speech states, audio levels and the
// speech detector's commands to the audio library.
#include "wsi_audio.h"

#include <string>
#include <vector>

#include "../audio_fixture.h"
#include "smlayout.h"
#include "wsi_direct.h"

namespace {

class AudioNotificationTest : public AudioTest {
protected:
    // The engine states sent: state and time.
    std::vector<std::pair<int, int>> states()
    {
        std::vector<std::pair<int, int>> out;
        for (const Sent& m : sent())
            if (m.type == SM_ENGINE_STATE)
                out.push_back({m.body(SmEngineState::ENGINE_STATE), m.body(SmEngineState::TIME)});
        return out;
    }
};

TEST_F(AudioNotificationTest, SpeechStatesAreSentOnceEach)
{
    listen(16);
    sent();
    wsi_parms.time_offset = 1000;
    using States = std::vector<std::pair<int, int>>;
    // The recording starts: state 1 was reported; the first start of speech
    // sends 13 and then 0 at the same time.
    wsi_parms.speech_start_pending = 0;
    wsi_parms.speech_state = 0;
    wsi_parms.last_speech_event = 14;
    EXPECT_EQ(WSI_Dir.Speech_State(1, 40), 0);
    EXPECT_EQ(states(), (States{{1, 1040}}));
    EXPECT_EQ(wsi_parms.speech_start_pending, 1);
    EXPECT_EQ(WSI_Dir.Speech_State(13, 100), 0);
    EXPECT_EQ(states(), (States{{13, 1100}, {0, 1100}}));
    EXPECT_EQ(wsi_parms.speech_state, 13);
    EXPECT_EQ(wsi_parms.speech_start_pending, 0);
    // A repeated start sends nothing.
    EXPECT_EQ(WSI_Dir.Speech_State(13, 300), 0);
    EXPECT_TRUE(states().empty());
    // The end of speech at the microphone's stop (time 0) carries the
    // offset; a second end is suppressed.
    EXPECT_EQ(WSI_Dir.Speech_State(14, 0), 0);
    EXPECT_EQ(states(), (States{{14, 1000}}));
    EXPECT_EQ(WSI_Dir.Speech_State(14, 0), 0);
    EXPECT_TRUE(states().empty());
    wsi_parms.time_offset = 0;
}

TEST_F(AudioNotificationTest, SpeechDetectorCommandsGoToTheBridgeOrTheLibrary)
{
    // The bridge takes the command: the library hears nothing.
    ASSERT_EQ(open("pcm;audfault.so"), 0);
    wsi_parms.speech_state = 1;
    wsi_parms.speech_start_pending = 1;
    wsi_parms.last_speech_event = 14;
    unlink(fault_log_.c_str());
    EXPECT_EQ(WSI_Dir.Speech_State(13, 120), 0);
    EXPECT_EQ(count(bridgeCalls(), "Set_Param SD:Speech_Start 120"), 1);
    EXPECT_EQ(count(faultCalls(), "AudioSetSource"), 0);
    audio_.Close_Session();

    // The bridge refuses: the library receives the text.
    setenv("KADO_BRIDGE_SET_PARAM", "0", 1);
    ASSERT_EQ(open("pcm;audfault.so"), 0);
    wsi_parms.speech_state = 1;
    wsi_parms.last_speech_event = 1;
    unlink(fault_log_.c_str());
    EXPECT_EQ(WSI_Dir.Speech_State(13, 120), 0);
    EXPECT_EQ(WSI_Dir.Speech_State(14, 480), 0);
    std::vector<std::string> calls = faultCalls();
    EXPECT_EQ(count(calls, "AudioSetSource SD:Speech_Start=120"), 1);
    EXPECT_EQ(count(calls, "AudioSetSource SD:Speech_Stop=480"), 1);
    // A text without "=" goes to the library as it is.
    std::string plain = "reset";
    EXPECT_EQ(audio_.Set_Audio_Source(static_cast<short>(plain.size() + 1), plain.c_str()), 0);
    EXPECT_EQ(count(faultCalls(), "AudioSetSource reset"), 1);
    unsetenv("KADO_BRIDGE_SET_PARAM");
    audio_.Close_Session();
    // Without a session nothing is passed on.
    EXPECT_EQ(audio_.Set_Audio_Source(6, "reset"), 1);
}

TEST_F(AudioNotificationTest, AudioLevelsOnlyWhileTheSettingIsOn)
{
    listen(12);
    sent();
    setAudio("pcm");
    session_->msec_per_frame = 10.0;
    wsi_parms.time_offset = 500;
    wsi_notify.audio_level = 0;
    EXPECT_EQ(WSI_Dir.Audio_Level(7, 30), 0);
    EXPECT_TRUE(sent().empty());
    wsi_notify.audio_level = 1;
    EXPECT_EQ(WSI_Dir.Audio_Level(7, 30), 0);
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, SM_AUDIO_LEVEL);
    EXPECT_EQ(static_cast<int16_t>(out[0].body(SmAudioLevel::VOLUME)), 7);
    wsi_parms.time_offset = 0;
}

TEST_F(AudioNotificationTest, TheAudioConditionMessageReportsTheLastError)
{
    ASSERT_EQ(open("pcm;audfault.so;;script=" + script("0 320 512\n")), 0);
    microphoneOn();
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(audio_.Process_Audio(), 23);
    sent();
    EXPECT_EQ(PAP_Audio_Condition(nullptr), 0);
    int reports = 0;
    for (const Sent& m : sent())
        if (m.type == SM_REPORT_ENGINE_ERROR && m.rc == 23) ++reports;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(wsi_status.mic_state, 0);
}

}  // namespace
