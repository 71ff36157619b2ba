// Our microphone library (audalsa.so) over a capture device of the sound
// interface's own plugins, defined in a temporary home's .asoundrc: a "file"
// device that reads a raw recording over the "null" device stands in for the
// microphone; a device of our own (support/alsa_clock_device.cpp) paces the
// recording in real time and is polled on two descriptors.  Skipped where
// the library is not built (no sound interface headers on the build
// machine).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_library.h"
#include "build_tree.h"
#include "test_util.h"

namespace {

struct Entry {
    AudioCreate_t create;
    AudioVoid_t destroy;
    AudioConnect_t connect;
    AudioVoid_t disconnect;
    AudioStartRecording_t start;
    AudioGetPCM_t get;
    AudioVoid_t stop;
    AudioIntOut_t query_devices;
    AudioInt_t set_device;
    AudioQuerySource_t query_source;
    AudioVoid_t start_playback;
    AudioPutPCM_t put;
    AudioVoid_t stop_playback;
};

class AlsaLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The sound interface keeps the configuration it read for the
        // process: one scratch home serves every run of the suite.
        if (home_) return;
        std::string path = kado_test::binary_path("audio_library/audalsa.so");
        handle_ = dlopen(path.c_str(), RTLD_NOW);
        if (!handle_) return;
        home_ = new kado_test::TempDir();
        std::atexit([] { delete home_; });
        // The recording: a ramp that no silence or repeat can imitate.
        recording_.resize(4000);
        for (size_t i = 0; i < recording_.size(); ++i)
            recording_[i] = static_cast<int16_t>(i * 7 - 9000);
        std::string raw = home_->file("mic.raw");
        FILE* file = std::fopen(raw.c_str(), "wb");
        std::fwrite(recording_.data(), 2, recording_.size(), file);
        std::fclose(file);
        file = std::fopen(home_->file(".asoundrc").c_str(), "w");
        std::fprintf(
            file,
            "pcm.kado_mic {\n"
            "  type file\n"
            "  slave.pcm \"null\"\n"
            "  file \"/dev/null\"\n"
            "  infile \"%s\"\n"
            "  format \"raw\"\n"
            "  hint { show on description \"test microphone\" }\n"
            "}\n"
            "pcm.kado_48k { type plug slave { pcm \"null\" rate 48000 } }\n"
            "pcm_type.kado_clock { lib \"%s\" }\n"
            "pcm.kado_two { type kado_clock infile \"%s\" }\n"
            "pcm.kado_gone { type kado_clock infile \"%s\" lose_after 1600 }\n"
            "pcm.kado_one { type kado_clock infile \"%s\" descriptors 1 }\n",
            raw.c_str(),
            kado_test::binary_path("audio_library/libasound_module_pcm_kado_clock.so").c_str(),
            raw.c_str(), raw.c_str(), raw.c_str());
        std::fclose(file);
        // The sound interface reads the configuration once a process, at
        // the library's first call.
        setenv("HOME", home_->path().c_str(), 1);
        e_.create = reinterpret_cast<AudioCreate_t>(dlsym(handle_, "AudioCreate"));
        e_.destroy = reinterpret_cast<AudioVoid_t>(dlsym(handle_, "AudioDestroy"));
        e_.connect = reinterpret_cast<AudioConnect_t>(dlsym(handle_, "AudioConnect"));
        e_.disconnect = reinterpret_cast<AudioVoid_t>(dlsym(handle_, "AudioDisconnect"));
        e_.start = reinterpret_cast<AudioStartRecording_t>(dlsym(handle_, "AudioStartRecording"));
        e_.get = reinterpret_cast<AudioGetPCM_t>(dlsym(handle_, "AudioGetPCM"));
        e_.stop = reinterpret_cast<AudioVoid_t>(dlsym(handle_, "AudioStopRecording"));
        e_.query_devices = reinterpret_cast<AudioIntOut_t>(dlsym(handle_, "AudioQueryDevices"));
        e_.set_device = reinterpret_cast<AudioInt_t>(dlsym(handle_, "AudioSetDevice"));
        e_.query_source = reinterpret_cast<AudioQuerySource_t>(dlsym(handle_, "AudioQuerySource"));
        e_.start_playback = reinterpret_cast<AudioVoid_t>(dlsym(handle_, "AudioStartPlayback"));
        e_.put = reinterpret_cast<AudioPutPCM_t>(dlsym(handle_, "AudioPutPCM"));
        e_.stop_playback = reinterpret_cast<AudioVoid_t>(dlsym(handle_, "AudioStopPlayback"));
    }

    void SetUp() override
    {
        if (!handle_) GTEST_SKIP() << "audalsa.so is not built";
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        ASSERT_EQ(e_.create("/nonexistent/bin", log_, 0, "audalsa.so"), 0);
    }
    void TearDown() override
    {
        if (!handle_) return;
        e_.stop();
        e_.disconnect();
        e_.destroy();
        std::fclose(log_);
    }

    int connect(const char* options, int rate, int* packet)
    {
        int watchdog = -1, order = -1, r1 = -1, r2 = -1;
        int rc = e_.connect(options, "client_name", &watchdog, rate, 0, packet, &order, &r1, &r2);
        if (rc == 0) {
            EXPECT_EQ(order, 0);
        }
        return rc;
    }

    std::string logText()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::string text;
        char block[512];
        size_t got;
        while ((got = std::fread(block, 1, sizeof(block), log_)) > 0)
            text.append(block, got);
        return text;
    }

    // Waits for the descriptor and reads what it announced: the result, with
    // the bytes appended to `got`.
    int readAnnounced(int fd, std::vector<int16_t>* got, int* bytes, int* flags)
    {
        pollfd wait = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&wait, 1, 2000), 1) << "the descriptor never became readable";
        std::vector<int16_t> buffer(4000);
        *bytes = -1;
        *flags = -1;
        int rc = e_.get(buffer.data(), 8000, bytes, flags);
        if (rc == 0 && *bytes > 0)
            got->insert(got->end(), buffer.begin(), buffer.begin() + *bytes / 2);
        return rc;
    }

    static void* handle_;
    static kado_test::TempDir* home_;
    static std::vector<int16_t> recording_;
    static Entry e_;
    FILE* log_ = nullptr;
};

void* AlsaLibraryTest::handle_ = nullptr;
kado_test::TempDir* AlsaLibraryTest::home_ = nullptr;
std::vector<int16_t> AlsaLibraryTest::recording_;
Entry AlsaLibraryTest::e_;

TEST_F(AlsaLibraryTest, DeliversTheRecordingInWholeChunksThroughTheDescriptor)
{
    int packet = 0;
    ASSERT_EQ(connect("device=kado_mic,chunk_ms=20", 8000, &packet), 0) << logText();
    EXPECT_EQ(packet, 320);
    unsigned start = 1;
    int fd = -2;
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    std::vector<int16_t> got;
    std::vector<int16_t> buffer(8000);
    for (int pass = 0; pass < 200 && got.size() < recording_.size(); ++pass) {
        if (fd >= 0) {
            pollfd wait = {fd, POLLIN, 0};
            ASSERT_EQ(poll(&wait, 1, 2000), 1) << "the descriptor never became readable";
        }
        int bytes = -1, flags = -1;
        ASSERT_EQ(e_.get(buffer.data(), 1000, &bytes, &flags), 0);
        EXPECT_EQ(bytes % packet, 0) << "a read of part of a chunk";
        EXPECT_LE(bytes, 1000);
        EXPECT_EQ(flags & ~AUDIO_FLAG_MORE, 0);
        got.insert(got.end(), buffer.begin(), buffer.begin() + bytes / 2);
    }
    ASSERT_GE(got.size(), recording_.size());
    got.resize(recording_.size());
    EXPECT_EQ(got, recording_);
}

TEST_F(AlsaLibraryTest, ChunkAtATimeReadsFlagMoreWhileWholeChunksWait)
{
    int packet = 0;
    ASSERT_EQ(connect("device=kado_mic,chunk_ms=10", 8000, &packet), 0) << logText();
    ASSERT_EQ(packet, 160);
    unsigned start = 0;
    int fd = -1;
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    std::vector<char> buffer(400);
    int bytes = -1, flags = -1;
    // Less room than a chunk: nothing, and no part of a chunk.
    ASSERT_EQ(e_.get(buffer.data(), 159, &bytes, &flags), 0);
    EXPECT_EQ(bytes, 0);
    // The test device has its whole buffer ready at once: a reader with room
    // for one chunk is told that more waits.
    ASSERT_EQ(e_.get(buffer.data(), 300, &bytes, &flags), 0);
    EXPECT_EQ(bytes, 160);
    EXPECT_EQ(flags, AUDIO_FLAG_MORE);
    EXPECT_EQ(std::memcmp(buffer.data(), recording_.data(), 160), 0);
}

TEST_F(AlsaLibraryTest, RefusedConnections)
{
    int packet = 0;
    EXPECT_EQ(connect("device=kado_no_such_device", 8000, &packet), AUDIO_RC_BAD_AUDIO);
    std::string log = logText();
    EXPECT_NE(log.find("kado_no_such_device"), std::string::npos) << log;
    // The sound interface's own text, not only ours.
    EXPECT_NE(log.find("Unknown PCM kado_no_such_device"), std::string::npos) << log;
    EXPECT_EQ(connect("device=kado_mic,speed=2", 8000, &packet), AUDIO_RC_BAD_AUDIO);
    // A device that takes only 48000 Hz: no resampling inside the library.
    EXPECT_EQ(connect("device=kado_48k", 8000, &packet), AUDIO_RC_BAD_AUDIO);
    log = logText();
    EXPECT_NE(log.find("engine's rate from \"kado_48k\""), std::string::npos) << log;
    EXPECT_EQ(connect("device=kado_48k,chunk_ms=10", 48000, &packet), 0) << logText();
    EXPECT_EQ(packet, 960);
    e_.disconnect();
    EXPECT_EQ(connect("device=kado_mic", 999, &packet), AUDIO_RC_BAD_AUDIO);
    EXPECT_EQ(connect("device=kado_mic,chunk_ms=1000", 48000, &packet), AUDIO_RC_BAD_AUDIO);
    // Nothing connected: no recording.
    unsigned start = 0;
    int fd = 0;
    EXPECT_EQ(e_.start(&start, &fd), AUDIO_RC_BAD_AUDIO);
    EXPECT_EQ(fd, -1);
}

TEST_F(AlsaLibraryTest, PlaysBackOnTheConnectedDevice)
{
    std::vector<char> audio(3200, 1);
    EXPECT_EQ(e_.put(audio.data(), 3200), AUDIO_RC_BAD_AUDIO);  // not playing
    EXPECT_EQ(e_.start_playback(), AUDIO_RC_BAD_AUDIO);         // not connected
    int packet = 0;
    ASSERT_EQ(connect("device=kado_mic", 8000, &packet), 0) << logText();
    ASSERT_EQ(e_.start_playback(), 0) << logText();
    EXPECT_EQ(e_.put(audio.data(), 3200), 0);
    EXPECT_EQ(e_.put(audio.data(), -1), AUDIO_RC_BAD_AUDIO);
    EXPECT_EQ(e_.put(nullptr, 3200), AUDIO_RC_BAD_AUDIO);
    EXPECT_EQ(e_.stop_playback(), 0);
    EXPECT_EQ(e_.put(audio.data(), 3200), AUDIO_RC_BAD_AUDIO);
}

TEST_F(AlsaLibraryTest, QueryDevicesListsTheTestDevice)
{
    int count = 0;
    ASSERT_EQ(e_.query_devices(&count), 0);
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        ASSERT_EQ(e_.set_device(i), 0);
        int packet = 0;
        if (connect(nullptr, 8000, &packet) != 0) continue;
        short length = 0;
        char text[AUDIO_SOURCE_TEXT_SIZE];
        ASSERT_EQ(e_.query_source(&length, text), 0);
        found = std::string(text) == "device=kado_mic";
        e_.disconnect();
    }
    EXPECT_TRUE(found) << count << " devices";
    EXPECT_EQ(e_.set_device(count), 1);
}

TEST_F(AlsaLibraryTest, SeveralDescriptorsWakeTheServerThroughOneKeptInStep)
{
    int packet = 0;
    // Chunks of 100 ms: the device's buffer outlasts the recording, so that
    // no stall of a busy machine overruns it.
    ASSERT_EQ(connect("device=kado_two,chunk_ms=100", 8000, &packet), 0) << logText();
    ASSERT_EQ(packet, 1600);
    int before = kado_test::thread_count();
    unsigned start = 0;
    int fd = -1;
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    ASSERT_GE(fd, 0) << "the server would have to poll";
    char target[64] = {};
    ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, 63), 0);
    EXPECT_NE(std::string(target).find("eventfd"), std::string::npos) << target;
    EXPECT_EQ(kado_test::thread_count(), before + 1)
        << "the relay's helper runs with the recording";
    // Every wake announces audio, in whole chunks, and the recording comes
    // back exactly as the device paces it.
    std::vector<int16_t> got;
    for (int pass = 0; pass < 200 && got.size() < recording_.size(); ++pass) {
        int bytes, flags;
        ASSERT_EQ(readAnnounced(fd, &got, &bytes, &flags), 0);
        EXPECT_GT(bytes, 0) << "woken with no audio, pass " << pass;
        EXPECT_EQ(bytes % packet, 0);
        EXPECT_EQ(flags & ~AUDIO_FLAG_MORE, 0);
    }
    ASSERT_GE(got.size(), recording_.size());
    got.resize(recording_.size());
    EXPECT_EQ(got, recording_);
    // Stopped with the recording: the helper ends and the descriptor closes.
    e_.stop();
    EXPECT_EQ(kado_test::thread_count(), before);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // The next recording has one again.
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(kado_test::thread_count(), before + 1);
    e_.disconnect();
    EXPECT_EQ(kado_test::thread_count(), before);
}

TEST_F(AlsaLibraryTest, ADeviceOnOneDescriptorHandsItOnWithoutAHelper)
{
    int packet = 0;
    ASSERT_EQ(connect("device=kado_one,chunk_ms=50", 8000, &packet), 0) << logText();
    int before = kado_test::thread_count();
    unsigned start = 0;
    int fd = -1;
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    ASSERT_GE(fd, 0);
    char target[64] = {};
    ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, 63), 0);
    EXPECT_NE(std::string(target).find("timerfd"), std::string::npos) << target;
    EXPECT_EQ(kado_test::thread_count(), before);
    std::vector<int16_t> got;
    int bytes, flags;
    ASSERT_EQ(readAnnounced(fd, &got, &bytes, &flags), 0);
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 160),
              std::vector<int16_t>(recording_.begin(), recording_.begin() + 160));
}

TEST_F(AlsaLibraryTest, AReaderLaterThanTheBufferIsToldOnceAndASecondOverrunInARowFails)
{
    int packet = 0;
    // Eight chunks of 40 ms in the device's buffer: a reader 800 ms late
    // overruns it, a busy machine's stalls do not.
    ASSERT_EQ(connect("device=kado_two,chunk_ms=40", 8000, &packet), 0) << logText();
    unsigned start = 0;
    int fd = -1;
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    ASSERT_GE(fd, 0);
    std::vector<int16_t> got;
    int bytes, flags;
    ASSERT_EQ(readAnnounced(fd, &got, &bytes, &flags), 0);
    EXPECT_GT(bytes, 0);
    const auto pause = std::chrono::milliseconds(800);
    std::this_thread::sleep_for(pause);
    // The gap ends the utterance: no bytes, the end flag.
    ASSERT_EQ(readAnnounced(fd, &got, &bytes, &flags), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(flags, AUDIO_FLAG_END);
    EXPECT_NE(logText().find("overran on \"kado_two\""), std::string::npos) << logText();
    // Capture goes on after it, told once.
    ASSERT_EQ(readAnnounced(fd, &got, &bytes, &flags), 0);
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(flags & AUDIO_FLAG_END, 0);
    // Two overruns with no audio between: the audio cannot be had.
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(readAnnounced(fd, &got, &bytes, &flags), 0);
    EXPECT_EQ(flags, AUDIO_FLAG_END);
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(readAnnounced(fd, &got, &bytes, &flags), AUDIO_RC_BAD_AUDIO);
    EXPECT_EQ(bytes, 0);
}

TEST_F(AlsaLibraryTest, ADeviceLostMidRecordingAnswers10AndTheNextRecordingOpensItAgain)
{
    int packet = 0;
    // The device goes away after 200 ms, before it could fill its buffer.
    ASSERT_EQ(connect("device=kado_gone,chunk_ms=50", 8000, &packet), 0) << logText();
    int before = kado_test::thread_count();
    unsigned start = 0;
    int fd = -1;
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    ASSERT_GE(fd, 0);
    std::vector<int16_t> got;
    int rc = 0, bytes = 0, flags = 0;
    for (int pass = 0; pass < 100 && rc == 0; ++pass)
        rc = readAnnounced(fd, &got, &bytes, &flags);
    EXPECT_EQ(rc, AUDIO_RC_BAD_AUDIO);
    EXPECT_EQ(bytes, 0);
    EXPECT_GT(got.size(), 0u);
    EXPECT_NE(logText().find("capture failed on \"kado_gone\""), std::string::npos) << logText();
    // Closed: no helper, no descriptor, reads give nothing.
    EXPECT_EQ(kado_test::thread_count(), before);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(e_.get(got.data(), 320, &bytes, &flags), 0);
    EXPECT_EQ(bytes, 0);
    // The next recording opens the device again.
    ASSERT_EQ(e_.start(&start, &fd), 0) << logText();
    ASSERT_GE(fd, 0);
    got.clear();
    EXPECT_EQ(readAnnounced(fd, &got, &bytes, &flags), 0);
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 160),
              std::vector<int16_t>(recording_.begin(), recording_.begin() + 160));
}

}  // namespace
