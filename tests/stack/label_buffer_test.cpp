// Windows of rank labels over a frame buffer: the result codes of
// readLabels for each way the speech may start, go on or end, the window
// read in place, and skipLabels over a speech run and the silence after it.
#include "label_buffer.h"

#include <gtest/gtest.h>

#include "kado_log_capture.h"
#include "rank_stream.h"

namespace {

constexpr int kDim = 3;

struct Reader {
    explicit Reader(int compression_lag = -1) : stream(kDim, compression_lag)
    {
        labels.rankItfM = &stream.buffer();
    }

    BIO_RC read(int maxNum, int minNum, int finalNum, int start = 0)
    {
        return labels.readLabels(maxNum, minNum, finalNum, start, window, frames);
    }

    kado_test::RankStream stream;
    LabelBuffer labels;
    int16_t* window = nullptr;
    int frames = -1;
};

TEST(LabelBufferTest, ResultCodesOfReadLabels)
{
    enum Next { kNothingYet, kEnd, kSpeech, kSilence };
    struct Case {
        char const* what;
        int speech_then_silence[2];  // speech frames, then silence frames
        Next next;                   // what follows them
        int maxNum, minNum, finalNum;
        BIO_RC want;
        int want_frames;
    } const cases[] = {
        {"no frame yet", {0, 0}, kNothingYet, 50, 10, 10, bioWaitE, 0},
        {"end of input at start", {0, 0}, kEnd, 50, 10, 10, bioShortE, 0},
        {"first frame silence", {0, 7}, kNothingYet, 50, 10, 10, bioShortE, 7},
        {"speech ends in the window, long enough", {30, 5}, kNothingYet, 50, 10, 25, bioEndE, 30},
        // The frame buffer hands out runs of one status, so the window
        // stops at the silence, which the look-ahead then sees.
        {"speech ends in the window, too short", {30, 5}, kNothingYet, 50, 10, 40, bioShortE, 30},
        {"full window, next speech", {50, 0}, kSpeech, 50, 20, 60, bioOkE, 50},
        {"full window, next not there yet", {50, 0}, kNothingYet, 50, 20, 60, bioOkE, 50},
        {"full window below minNum, waits", {50, 0}, kNothingYet, 60, 55, 60, bioWaitE, 50},
        {"full window below minNum, next speech", {50, 0}, kSpeech, 50, 55, 60, bioWaitE, 50},
        {"full window, next silence", {50, 0}, kSilence, 50, 20, 30, bioEndE, 50},
        {"full window, next silence, short", {50, 0}, kSilence, 50, 20, 60, bioShortE, 50},
        {"full window, then end of data", {50, 0}, kEnd, 50, 20, 30, bioEndE, 50},
        {"recovery read takes what is there", {4, 0}, kNothingYet, 10, 0, 0, bioOkE, 4},
    };
    for (Case const& c : cases) {
        Reader r;
        r.stream.speech(c.speech_then_silence[0], 5);
        r.stream.silence(c.speech_then_silence[1], 5);
        if (c.next == kEnd) r.stream.end();
        if (c.next == kSpeech) r.stream.speech(1);
        if (c.next == kSilence) r.stream.silence(1);
        EXPECT_EQ(r.read(c.maxNum, c.minNum, c.finalNum), c.want) << c.what;
        EXPECT_EQ(r.frames, c.want_frames) << c.what;
    }
}

TEST(LabelBufferTest, WindowPointsAtTheStartFrameInPlace)
{
    Reader r;
    for (int16_t f = 0; f < 20; ++f)
        r.stream.push(int16_t(10 * f), Kado::dataOkE);
    r.stream.silence(1);
    ASSERT_EQ(r.read(8, 4, 4, 6), bioOkE);
    ASSERT_EQ(r.frames, 8);
    ASSERT_NE(r.window, nullptr);
    EXPECT_EQ(r.window[0], 60);
    EXPECT_EQ(r.window[1], 61);
    EXPECT_EQ(r.window[kDim * 7], 130);
    // The read position lies after the frames read.
    EXPECT_EQ(r.stream.buffer().get_frame_index(), 14);

    // The window that reaches the silence ends with the speech.
    ASSERT_EQ(r.read(30, 4, 4, 12), bioEndE);
    EXPECT_EQ(r.frames, 8);
    EXPECT_EQ(r.window[0], 120);
}

TEST(LabelBufferTest, SkipLabelsPassesSpeechAndTheSilenceAfterIt)
{
    struct Case {
        char const* what;
        int speech, silence;
        bool more_speech, end;
        int from;
        BIO_RC want;
        int want_frame;
    } const cases[] = {
        {"mid-speech over three silence frames into speech", 10, 3, true, false, 4, bioOkE, 13},
        {"silence runs into the end of input", 10, 3, false, true, 4, bioEndE, 13},
        {"silence not finished yet", 10, 3, false, false, 4, bioOkE, 13},
        {"speech runs into the end of input", 10, 0, false, true, 4, bioEndE, 10},
        {"speech not finished yet", 10, 0, false, false, 4, bioOkE, 10},
        {"starting on silence", 0, 5, true, false, 0, bioOkE, 5},
    };
    for (Case const& c : cases) {
        Reader r;
        r.stream.speech(c.speech);
        r.stream.silence(c.silence);
        if (c.more_speech) r.stream.speech(4);
        if (c.end) r.stream.end();
        int frame = c.from;
        EXPECT_EQ(r.labels.skipLabels(frame), c.want) << c.what;
        EXPECT_EQ(frame, c.want_frame) << c.what;
    }
}

// Leading silence that the rank buffer keeps without values (a speech
// detector ahead of the labeler marks it): the window is a non-speech start
// (skipped by the decoder), not a broken stream, and the speech after it
// reads in place.
TEST(LabelBufferTest, SilenceKeptWithoutValuesIsANonSpeechStart)
{
    kado_test::LogCapture log;
    Reader r(0);
    r.stream.silence(6);
    for (int16_t f = 0; f < 10; ++f)
        r.stream.push(int16_t(10 * f), Kado::dataOkE);
    EXPECT_EQ(r.read(20, 4, 4, 0), bioShortE);
    EXPECT_EQ(r.frames, 6);
    EXPECT_FALSE(log.contains("Failed to read_n_frames_internal"));
    int frame = 0;
    EXPECT_EQ(r.labels.skipLabels(frame), bioOkE);
    EXPECT_EQ(frame, 6);
    ASSERT_EQ(r.read(8, 4, 4, frame), bioOkE);
    ASSERT_NE(r.window, nullptr);
    EXPECT_EQ(r.window[0], 0);
    EXPECT_EQ(r.window[kDim * 7], 70);
}

TEST(LabelBufferTest, InvalidFrameIsAReadFailure)
{
    kado_test::LogCapture log;
    Reader r;
    r.stream.speech(3);
    r.stream.push(0, Kado::dataInvalidE);
    int frame = 0;
    EXPECT_EQ(r.labels.skipLabels(frame), bioErrorE);
    EXPECT_TRUE(log.contains("Failed to read_frame at frame (3)"));

    Reader s;
    s.stream.speech(2);
    s.stream.silence(2);
    s.stream.push(0, Kado::dataInvalidE);
    frame = 0;
    EXPECT_EQ(s.labels.skipLabels(frame), bioErrorE);
    EXPECT_TRUE(log.contains("Failed to read_frame at frame (4)"));
}

}  // namespace
