// The microphone requests against the server core in a process of its own
// over loopback TCP, with our microphone library (audalsa.so) as the audio
// source: a capture device of our own (support/alsa_clock_device.cpp) paces
// a recording in real time on two descriptors, so the server's loop waits
// on the library's relay descriptor.  The sound interface reads the devices
// from a configuration file of the test's own (ALSA_CONFIG_PATH, which the
// server process inherits).  Skipped where the library is not built.
#include <cstdlib>
#include <memory>
#include <string>

#include "../reco_fixture.h"
#include "build_tree.h"
#include "smlayout.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

class MicAlsaServerTest : public reco_test::RecoServerTest {
protected:
    static void SetUpTestSuite()
    {
        if (files_) return;
        library_ = kado_test::read_file(kado_test::binary_path("audio_library/audalsa.so"));
        if (library_.empty()) return;
        files_ = new kado_test::TempDir();
        std::atexit([] { delete files_; });
        for (int i = 0; i < 8000; ++i) {
            int16_t sample = static_cast<int16_t>(i * 3 - 12000);
            recording_.append(reinterpret_cast<const char*>(&sample), 2);
        }
        std::string raw = files_->file("mic.raw");
        kado_test::write_file(raw, recording_);
        std::string plugin =
            kado_test::binary_path("audio_library/libasound_module_pcm_kado_clock.so");
        kado_test::write_file(files_->file("devices.conf"),
                              "pcm_type.kado_clock { lib \"" + plugin + "\" }\n" +
                                  "pcm.kado_two { type kado_clock infile \"" + raw + "\" }\n");
        setenv("ALSA_CONFIG_PATH", files_->file("devices.conf").c_str(), 1);
    }

    void SetUp() override
    {
        if (library_.empty()) GTEST_SKIP() << "audalsa.so is not built";
        RecoServerTest::SetUp();
        kado_test::write_file(dir_.file("bin") + "/audalsa.so", library_);
        setenv("KADO_BRIDGE_PCM", pcmLog().c_str(), 1);
    }
    void TearDown() override
    {
        if (library_.empty()) return;
        unsetenv("KADO_BRIDGE_PCM");
        RecoServerTest::TearDown();
    }

    std::string pcmLog() const { return dir_.file("pcm.raw"); }
    static reco_test::InitRequest microphone(const std::string& options)
    {
        reco_test::InitRequest request;
        request.audio = "pcm;audalsa.so;;" + options;
        return request;
    }
    static int rcOf(RawClient& client, int type, int reply_type)
    {
        Message reply = RecoServerTest::ask(client, Request(type), reply_type);
        return reply ? reply->rc : -1;
    }
    static int micState(RawClient& client)
    {
        Message state = receiveType(client, SM_MIC_STATE);
        return state ? spch_body_int32(state.get(), SmMicState::MIC_STATE) : -1;
    }

    static kado_test::TempDir* files_;
    static std::string library_;
    static std::string recording_;
};

kado_test::TempDir* MicAlsaServerTest::files_ = nullptr;
std::string MicAlsaServerTest::library_;
std::string MicAlsaServerTest::recording_;

TEST_F(MicAlsaServerTest, TheMicrophonesAudioReachesTheEngineWhileTheMicrophoneIsOn)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    // Chunks of 100 ms: the device's buffer outlasts a busy machine's stalls.
    ASSERT_EQ(initRecognizer(*a, microphone("device=kado_two,chunk_ms=100")), 0);
    ASSERT_TRUE(a->request(SM_SET, 14, 1));
    ASSERT_TRUE(receiveType(*a, SM_SET_REPLY));
    EXPECT_EQ(rcOf(*a, SM_MIC_ON, SM_MIC_ON_REPLY), 0);
    EXPECT_EQ(micState(*a), 0);
    EXPECT_TRUE(eventually([&] { return kado_test::read_file(pcmLog()).size() >= 8000; }));
    EXPECT_EQ(rcOf(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY), 0);
    EXPECT_EQ(micState(*a), 1);
    std::string got = kado_test::read_file(pcmLog());
    ASSERT_GE(got.size(), 8000u);
    EXPECT_EQ(got.substr(0, 8000), recording_.substr(0, 8000));
    // The next utterance is served as well.
    EXPECT_EQ(rcOf(*a, SM_MIC_ON, SM_MIC_ON_REPLY), 0);
    EXPECT_EQ(micState(*a), 0);
    EXPECT_TRUE(eventually([&] { return kado_test::read_file(pcmLog()).size() > got.size(); }));
    EXPECT_EQ(rcOf(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY), 0);
}

TEST_F(MicAlsaServerTest, AMissingDeviceRefusesTheInitialisationWith10AndSaysWhyInTheLog)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    EXPECT_EQ(initRecognizer(*a, microphone("device=kado_none")), 10);
    // The sound interface's own text in the engine log.
    EXPECT_TRUE(eventually([&] {
        return kado_test::read_file(dir_.file("log/engine.log")).find("Unknown PCM kado_none") !=
               std::string::npos;
    })) << kado_test::read_file(dir_.file("log/engine.log"));
    std::unique_ptr<RawClient> b = client(0x202);
    EXPECT_EQ(initRecognizer(*b, microphone("device=kado_two")), 0);
}

}  // namespace
