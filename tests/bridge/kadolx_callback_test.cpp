// The engine's call-backs: the time-out and spoke-too-soon events the
// recognising client receives, and the start of speech reported once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../engine/saved_audio_fixture.h"
#include "pap_direct.h"
#include "scripted_bridge_fixture.h"
#include "test_util.h"

namespace {

using kado_test::ScriptedBridgeTest;

class CallBackTest : public ScriptedBridgeTest {
protected:
    void SetUp() override
    {
        ScriptedBridgeTest::SetUp();
        // The utterance being decoded is the client's.
        std::snprintf(deco_parms.session_id, sizeof(deco_parms.session_id), "-1~%x~0",
                      static_cast<unsigned>(kado_test::kClientAppId));
    }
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

// The save call-back over an audio controller set up as a recording with a
// save file in one of the three formats leaves it.
class SaveAudioTest : public CallBackTest {
protected:
    void SetUp() override
    {
        CallBackTest::SetUp();
        saved_controller_ = PAP_Dir;
        PAP_Dir = &audio_;
    }
    void TearDown() override
    {
        audio_.state.reset();
        PAP_Dir = saved_controller_;
        CallBackTest::TearDown();
    }

public:
    // The cases of a table reach these.
    using CallBackTest::callback;
    PapState& s() { return pap_state(audio_); }

    // A recording into path in mode (0 raw linear, 1 mu-law, 2 ADPCM) with
    // the recording's option word, as the controller starts one.
    void record(int mode, const std::string& path, int options = 1)
    {
        PapState& st = s();
        if (st.save_fd >= 0) close(st.save_fd);
        st.mode = mode;
        st.sample_rate = 16000;
        const int sources[] = {256, 512, 1010};
        st.source_block = sources[mode];
        st.dest_block = 256;
        std::memcpy(st.format_tag, mode == 0 ? "PCM8    " : mode == 1 ? "MULAW8  " : "ADPCM8  ", 9);
        if (mode != 0) saved_audio::initialize(st.conv, mode == 1 ? 5 : 9, st.source_block, 256);
        if (!st.adpcm_buffer) {
            st.adpcm_size = 4096;
            st.adpcm_buffer = static_cast<char*>(std::malloc(4096));
        }
        st.adpcm_fill = 0;
        std::snprintf(st.save_path, sizeof(st.save_path), "%s", path.c_str());
        st.save_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(st.save_fd, 0);
        if (mode != 0) {
            ASSERT_GT(st.wave.Write_Header_Wave(st.save_fd, mode, 16000, 0, 0, 0, 0), 0);
        } else {
            ASSERT_EQ(write(st.save_fd, std::string(16, '\0').data(), 16), 16);
        }
        st.linear_bytes = st.stored_bytes = st.counted_bytes = st.samples_saved = 0;
        st.save_failed = 0;
        st.options = options;
        st.pool.Restart();
        st.head_label = st.last_label = st.pool.Take();
        st.pcm_state = PCM_RECORDING;
    }
    // Finishes the file as the end of the recording does.
    void finish()
    {
        audio_.Stop_Saving();
        s().pcm_state = PCM_IDLE;
    }
    // The label records after the head: {linear, stored, counted, speech}.
    std::vector<std::vector<int>> labels()
    {
        std::vector<std::vector<int>> out;
        for (PAP_Label* l = s().head_label ? s().head_label->next : nullptr; l; l = l->next)
            out.push_back({l->linear, l->stored, l->counted, l->speech});
        return out;
    }
    // count samples of the series from `from`, as floats.
    static std::vector<float> series(int from, int count)
    {
        std::vector<float> out;
        for (int k = from; k < from + count; ++k)
            out.push_back(static_cast<float>(static_cast<int16_t>(k * 7919 + 13)));
        return out;
    }
    static std::vector<int16_t> ints(const std::vector<float>& values)
    {
        return std::vector<int16_t>(values.begin(), values.end());
    }
    // Hands count samples of the series from `from` in calls of `piece`.
    void hand(int from, int count, int piece, int is_speech)
    {
        std::vector<float> all = series(from, count);
        for (int at = 0; at < count; at += piece)
            EXPECT_TRUE(callback().SaveAudioCallBack(all.data() + at, std::min(piece, count - at),
                                                     is_speech));
    }

protected:
    PAP_Direct audio_;
    PAP_Direct* saved_controller_ = nullptr;
};

// The data of a saved file: what follows its header, up to its tail.
std::string dataOf(const std::string& file, int mode)
{
    if (mode == 0) return file.substr(16);
    const size_t header = mode == 1 ? 46 : 60;
    uint32_t size = 0;
    std::memcpy(&size, file.data() + header - 4, 4);
    return file.substr(header, size);
}

TEST_F(SaveAudioTest, LabelsCountersAndTheBytesWritten)
{
    struct Case {
        const char* name;
        int mode, options;
        std::function<void(SaveAudioTest&)> calls;
        std::vector<std::vector<int>> labels;
        std::vector<int16_t> data;  // the linear samples written
        int counted;
    };
    std::vector<float> odd = {40000.0f, -40000.0f, 1.9f, -1.9f, 32767.5f, -32768.9f};
    const std::vector<Case> cases = {
        // Speech then silence: two labels, only the speech written; the
        // linear format does not count silence.
        {"speech then silence",
         0,
         1,
         [](SaveAudioTest& t) {
             t.hand(0, 300, 100, 1);
             t.hand(300, 200, 100, 0);
         },
         {{0, 0, 0, 1}, {600, 600, 600, 0}},
         ints(series(0, 300)),
         600},
        // Mu-law without the recording's options counts silence too; the
        // stored positions are those of the mu-law data.
        {"mu-law silence counted",
         1,
         0,
         [](SaveAudioTest& t) {
             t.hand(0, 100, 50, 0);
             t.hand(100, 100, 50, 1);
             t.hand(200, 100, 50, 0);
         },
         {{0, 0, 200, 1}, {200, 100, 400, 0}},
         ints(series(100, 100)),
         600},
        // Values beyond the 16-bit range are held at its ends; the rest is
        // truncated toward zero; a null pointer writes zeros.
        {"range and null",
         0,
         1,
         [&odd](SaveAudioTest& t) {
             EXPECT_TRUE(t.callback().SaveAudioCallBack(odd.data(), 6, 1));
             EXPECT_TRUE(t.callback().SaveAudioCallBack(nullptr, 3, 1));
         },
         {{0, 0, 0, 1}},
         {32767, -32768, 1, -1, 32767, -32768, 0, 0, 0},
         18},
        // The first speech call starts the positions afresh.
        {"positions restart",
         0,
         1,
         [](SaveAudioTest& t) {
             t.s().linear_bytes = 500;
             t.s().stored_bytes = 300;
             t.hand(0, 10, 10, 1);
             EXPECT_EQ(t.s().linear_bytes, 20);
             EXPECT_EQ(t.s().stored_bytes, 20);
         },
         {{500, 500, 0, 1}},
         ints(series(0, 10)),
         20},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file("case" + std::to_string(++n) + ".pcm");
        record(c.mode, path, c.options);
        c.calls(*this);
        EXPECT_EQ(labels(), c.labels);
        EXPECT_EQ(s().counted_bytes, c.counted);
        EXPECT_EQ(s().samples_saved, static_cast<int>(c.data.size()));
        finish();
        std::string file = kado_test::read_file(path);
        std::string data = dataOf(file, c.mode);
        if (c.mode == 0) {
            EXPECT_EQ(saved_audio::samplesOf(data), c.data);
            uint32_t count = 0;
            std::memcpy(&count, file.data() + 8, 4);
            EXPECT_EQ(__builtin_bswap32(count), c.data.size());
        } else {
            Aud_Conv conv;
            saved_audio::initialize(conv, 5, 512, 256);
            saved_audio::Bytes expected =
                saved_audio::convert(conv, saved_audio::bytesOf(c.data), c.data.size());
            EXPECT_EQ(data, std::string(expected.begin(), expected.end()));
            uint32_t riff = 0;
            std::memcpy(&riff, file.data() + 4, 4);
            EXPECT_EQ(riff, file.size() - 8);
        }
    }

    // Without a save file nothing changes.
    record(0, dir_.file("closed.pcm"));
    close(s().save_fd);
    s().save_fd = -1;
    EXPECT_TRUE(callback().SaveAudioCallBack(nullptr, 100, 1));
    EXPECT_TRUE(callback().SaveAudioCallBack(nullptr, 100, 0));
    EXPECT_TRUE(labels().empty());
    EXPECT_EQ(s().counted_bytes + s().linear_bytes + s().samples_saved, 0);
}

// How the engine cuts its calls does not change the file: 5000 bytes of
// speech in calls of 333 samples' worth and in one call.
TEST_F(SaveAudioTest, TheFileDoesNotDependOnHowTheCallsAreCut)
{
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> files;
        for (int piece : {2500, 166, 1}) {
            std::string path =
                dir_.file("cut" + std::to_string(mode) + "_" + std::to_string(piece) + ".wav");
            record(mode, path);
            hand(0, 700, 100, 0);
            hand(0, 2500, piece, 1);
            hand(0, 300, 100, 0);
            finish();
            files.push_back(kado_test::read_file(path));
        }
        EXPECT_EQ(files[0], files[1]);
        EXPECT_EQ(files[0], files[2]);
        // The data are those of one conversion of the speech.
        Aud_Conv conv;
        saved_audio::initialize(conv, mode == 1 ? 5 : 9, mode == 1 ? 512 : 1010, 256);
        std::vector<int16_t> speech = ints(series(0, 2500));
        size_t size = mode == 1 ? 2500 : 256 * 5;  // ADPCM: 505 samples a block
        saved_audio::Bytes expected =
            saved_audio::convert(conv, saved_audio::bytesOf(speech), size);
        EXPECT_EQ(dataOf(files[0], mode), std::string(expected.begin(), expected.end()));
    }
}

// A file that cannot grow: one warning, a file that holds what fitted with
// its tail, and the next recording saved in full.
TEST_F(SaveAudioTest, AFullFileKeepsAValidLayoutOfWhatFitted)
{
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = 46 + 3000;
    auto old = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    capture();
    std::string path = dir_.file("full.wav");
    record(1, path);
    hand(0, 800, 160, 0);
    hand(0, 8000, 160, 1);
    hand(0, 800, 160, 0);
    hand(0, 8000, 160, 1);
    finish();
    Captured out = capture();
    std::string file = kado_test::read_file(path);
    std::string next = dir_.file("next.wav");
    record(1, next);
    hand(0, 1000, 160, 1);
    hand(0, 100, 160, 0);
    finish();
    Captured later = capture();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);

    EXPECT_EQ(out.numbers(), std::vector<int>{18});
    EXPECT_TRUE(out.has_line(path));
    ASSERT_LE(file.size(), 46u + 3000u);
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, file.data() + 4, 4);
    std::memcpy(&data, file.data() + 42, 4);
    EXPECT_EQ(riff, file.size() - 8);
    // Four label records (two segments): a tail of 4 × 52 + 24 bytes.
    EXPECT_EQ(file.size(), 46u + data + 4 * 52 + 24);
    std::vector<int16_t> speech = ints(series(0, 8000));
    Aud_Conv conv;
    saved_audio::initialize(conv, 5, 512, 256);
    saved_audio::Bytes all = saved_audio::convert(conv, saved_audio::bytesOf(speech), 8000);
    EXPECT_EQ(file.substr(46, data), std::string(all.begin(), all.begin() + data));
    EXPECT_EQ(file.substr(46 + data, 4), "cue ");

    EXPECT_TRUE(later.numbers().empty());
    std::string again = kado_test::read_file(next);
    std::memcpy(&data, again.data() + 42, 4);
    EXPECT_EQ(data, 1000u);
    EXPECT_EQ(again.size(), 46u + 1000 + 2 * 52 + 24);
}

// A disk that takes the whole of the data but not the tail: the data are
// cut back so that the tail fits, and the file's header and tail describe
// what stays, instead of a header that names no data before a torn tail.
TEST_F(SaveAudioTest, ADiskFullAtTheTailKeepsAValidLayout)
{
    struct Case {
        int mode;
        int samples;  // of speech: the whole blocks of the format
        int header;
    };
    for (Case c : {Case{1, 1000, 46}, Case{2, 1010, 60}}) {
        SCOPED_TRACE(c.mode);
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        const size_t data = c.mode == 1 ? c.samples : 512;
        struct rlimit small = saved;
        // The data fit, with 40 bytes to spare: less than the tail's 128.
        small.rlim_cur = c.header + data + 40;
        auto old = signal(SIGXFSZ, SIG_IGN);
        capture();
        std::string path = dir_.file("tail" + std::to_string(c.mode) + ".wav");
        record(c.mode, path);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        hand(0, 300, 160, 0);
        hand(0, c.samples, 160, 1);
        hand(0, 300, 160, 0);
        finish();
        Captured out = capture();
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old);

        EXPECT_EQ(out.numbers(), std::vector<int>{18});
        std::string file = kado_test::read_file(path);
        ASSERT_GE(file.size(), static_cast<size_t>(c.header));
        uint32_t riff = 0, stored = 0;
        std::memcpy(&riff, file.data() + 4, 4);
        std::memcpy(&stored, file.data() + c.header - 4, 4);
        EXPECT_EQ(riff, file.size() - 8);
        EXPECT_GT(stored, 0u);
        EXPECT_EQ(file.size(), c.header + stored + 2 * 52 + 24);
        Aud_Conv conv;
        saved_audio::initialize(conv, c.mode == 1 ? 5 : 9, c.mode == 1 ? 512 : 1010, 256);
        saved_audio::Bytes all =
            saved_audio::convert(conv, saved_audio::bytesOf(ints(series(0, c.samples))), data);
        ASSERT_LE(stored, all.size());
        EXPECT_EQ(file.substr(c.header, stored), std::string(all.begin(), all.begin() + stored));
        EXPECT_EQ(file.substr(c.header + stored, 4), "cue ");
        if (c.mode == 2) {
            EXPECT_EQ(stored % 256, 0u);
            uint32_t fact = 0;
            std::memcpy(&fact, file.data() + 48, 4);
            EXPECT_EQ(fact, stored / 256 * 505);
        }
    }
}

}  // namespace
