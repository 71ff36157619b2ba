// The audio controller over our microphone library (audalsa.so) as the main
// loop drives it: a capture device of our own (support/alsa_clock_device.cpp)
// paces a recording in real time and is polled on two descriptors, so the
// controller waits on the library's relay descriptor.  The sound interface
// reads the devices from a configuration file of the test's own
// (ALSA_CONFIG_PATH, set for the whole process before its first use).
// Skipped where the library is not built.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../audio_fixture.h"
#include "build_tree.h"
#include "pap_direct.h"

namespace {

class PapDirectAlsaTest : public AudioTest {
protected:
    static void SetUpTestSuite()
    {
        if (dir_) return;
        library_ = kado_test::read_file(kado_test::binary_path("audio_library/audalsa.so"));
        if (library_.empty()) return;
        dir_ = new kado_test::TempDir();
        std::atexit([] { delete dir_; });
        // A ramp that no silence or repeat can imitate.
        for (int i = 0; i < 8000; ++i) {
            int16_t sample = static_cast<int16_t>(i * 5 - 20000);
            recording_.append(reinterpret_cast<const char*>(&sample), 2);
        }
        std::string raw = dir_->file("mic.raw");
        kado_test::write_file(raw, recording_);
        std::string plugin =
            kado_test::binary_path("audio_library/libasound_module_pcm_kado_clock.so");
        kado_test::write_file(dir_->file("devices.conf"),
                              "pcm_type.kado_clock { lib \"" + plugin + "\" }\n" +
                                  "pcm.kado_two { type kado_clock infile \"" + raw + "\" }\n" +
                                  "pcm.kado_gone { type kado_clock infile \"" + raw +
                                  "\" lose_after 1600 }\n");
        setenv("ALSA_CONFIG_PATH", dir_->file("devices.conf").c_str(), 1);
    }

    void SetUp() override
    {
        if (library_.empty()) GTEST_SKIP() << "audalsa.so is not built";
        AudioTest::SetUp();
        kado_test::write_file(bin_ + "/audalsa.so", library_);
    }
    void TearDown() override
    {
        if (library_.empty()) return;
        AudioTest::TearDown();
    }

    // One pass of the main loop: waits for the audio descriptor, then
    // services the audio.  The result of Process_Audio.
    int pass()
    {
        pollfd wait = {wsi_parms.audio_fd, POLLIN, 0};
        EXPECT_EQ(poll(&wait, 1, 2000), 1) << "the descriptor never became readable";
        int rc = audio_.Process_Audio();
        EXPECT_EQ(audio_.Process_Errors(), 0);
        return rc;
    }

    static kado_test::TempDir* dir_;
    static std::string library_;
    static std::string recording_;
};

kado_test::TempDir* PapDirectAlsaTest::dir_ = nullptr;
std::string PapDirectAlsaTest::library_;
std::string PapDirectAlsaTest::recording_;

TEST_F(PapDirectAlsaTest, TheRecordingReachesTheEngineThroughTheRelayDescriptor)
{
    // Chunks of 100 ms: the device's buffer outlasts a busy machine's stalls.
    ASSERT_EQ(open("pcm;audalsa.so;;device=kado_two,chunk_ms=100", "sample_rate 8000\n"), 0);
    microphoneOn();
    int before = kado_test::thread_count();
    ASSERT_EQ(start(), 0);
    ASSERT_GE(wsi_parms.audio_fd, 0);
    EXPECT_EQ(kado_test::thread_count(), before + 1);
    for (int i = 0; i < 100 && kado_test::read_file(pcm_log_).size() < 8000; ++i)
        ASSERT_EQ(pass(), 0);
    std::string got = kado_test::read_file(pcm_log_);
    ASSERT_GE(got.size(), 8000u);
    EXPECT_EQ(got.substr(0, 8000), recording_.substr(0, 8000));
    for (int bytes : loads())
        EXPECT_EQ(bytes % 1600, 0);
    EXPECT_EQ(pap_state(audio_).end_state, 0);
    EXPECT_EQ(audio_.Stop_Processing(), 0);
    EXPECT_EQ(wsi_parms.audio_fd, -1);
    EXPECT_EQ(kado_test::thread_count(), before);
}

TEST_F(PapDirectAlsaTest, AnOverrunEndsTheUtteranceOnceAsTheEndOfAudio)
{
    ASSERT_EQ(open("pcm;audalsa.so;;device=kado_two,chunk_ms=40", "sample_rate 8000\n"), 0);
    microphoneOn();
    int before = kado_test::thread_count();
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(pass(), 0);
    ASSERT_GT(kado_test::read_file(pcm_log_).size(), 0u);
    // The loop is late by more than the device's buffer of 320 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    size_t before_gap = kado_test::read_file(pcm_log_).size();
    EXPECT_EQ(pass(), 0);
    // No audio from after the gap; the microphone goes off as at the end
    // of audio, once, and the recording's helper with it.
    EXPECT_EQ(kado_test::read_file(pcm_log_).size(), before_gap);
    EXPECT_EQ(pap_state(audio_).end_state, 2);
    EXPECT_EQ(wsi_status.mic_state, 0);
    std::vector<std::string> calls = bridgeCalls();
    EXPECT_EQ(count(calls, "Mic_Off"), 1);
    EXPECT_EQ(count(calls, "Send_EOUZ"), 1);
    EXPECT_EQ(kado_test::thread_count(), before);
}

TEST_F(PapDirectAlsaTest, ADeviceLostMidRecordingTurnsTheMicrophoneOffWith10)
{
    // The device goes away after 200 ms.
    ASSERT_EQ(open("pcm;audalsa.so;;device=kado_gone,chunk_ms=50", "sample_rate 8000\n"), 0);
    microphoneOn();
    int before = kado_test::thread_count();
    ASSERT_EQ(start(), 0);
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0; ++i)
        rc = pass();
    EXPECT_EQ(rc, 10);
    EXPECT_GT(kado_test::read_file(pcm_log_).size(), 0u);
    EXPECT_EQ(wsi_parms.audio_fd, -1);
    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
    EXPECT_EQ(kado_test::thread_count(), before);
    std::vector<std::string> calls = bridgeCalls();
    EXPECT_EQ(count(calls, "Mic_Off"), 1);
    // The next recording opens the device again.
    microphoneOn();
    ASSERT_EQ(start(), 0);
    EXPECT_GE(wsi_parms.audio_fd, 0);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(audio_.Stop_Processing(), 0);
}

}  // namespace
