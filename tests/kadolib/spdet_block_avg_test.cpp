// The block-average speech detector over scripted class scores: the raw
// decisions of the look-ahead window, lead and hang-over, the call-back, and
// the settings and models it refuses.
#include "spdet_block_avg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "callback_kado.h"
#include "kado_log_capture.h"
#include "scripted_callbacks.h"
#include "scripted_obs_model.h"

namespace {
namespace spdet_block_avg_test {

using kado_test::ScriptedScoreFrame;

ScriptedScoreFrame Frame(float a0, float a1, float b, uint32_t status = Kado::dataOkE)
{
    return {Kado::statusOkE, status, {a0, a1, b}};
}

std::vector<ScriptedScoreFrame> Many(int n, ScriptedScoreFrame const& frame)
{
    return std::vector<ScriptedScoreFrame>(size_t(n), frame);
}

// Frames from a pattern: "S" speech, "_" quiet, "m" marked silence, "i"
// invalid.
std::vector<ScriptedScoreFrame> Frames(std::string const& pattern)
{
    std::vector<ScriptedScoreFrame> frames;
    for (char c : pattern) {
        switch (c) {
            case 'S':
                frames.push_back(Frame(-10.0f, -10.0f, 10.0f));
                break;
            case '_':
                frames.push_back(Frame(0.0f, 0.0f, -10.0f));
                break;
            case 'm':
                frames.push_back(Frame(-10.0f, -10.0f, 10.0f, Kado::dataSilenceE));
                break;
            default:
                frames.push_back(Frame(-10.0f, -10.0f, 10.0f, Kado::dataInvalidE));
                break;
        }
    }
    return frames;
}

std::string Repeat(char mark, int n) { return std::string(size_t(n), mark); }

struct Fixture {
    explicit Fixture(std::vector<ScriptedScoreFrame> frames, Kado::ParamSet params = {},
                     int classes = 3)
        : model(classes, std::move(frames)), period(10), callback(&client, &period)
    {
        params.insert("engine_callback", "Kado::CallBack*", &callback);
        detector.reset(new Kado::SpDetBlockAvg(params, &model));
    }

    bool open(Kado::ParamSet const& segment = {})
    {
        model.open_segment(Kado::ParamSet());
        return detector->open_segment(segment);
    }

    std::string read_all()
    {
        std::string marks;
        float values[2] = {1234.5f, 1234.5f};
        for (int guard = 0; guard < 100000; ++guard) {
            Kado::DataStatus status(0x100);
            rc = detector->read_frame(values, true, &status);
            if (rc != Kado::statusOkE) break;
            marks.push_back(status == Kado::dataOkE ? 'S' : '_');
            EXPECT_NE(status.get_word() & 0x100u, 0u) << "the caller's other bits stay";
        }
        EXPECT_EQ(values[0], 1234.5f);
        EXPECT_EQ(values[1], 1234.5f);
        return marks;
    }

    std::string speech_calls() const
    {
        std::string marks;
        for (auto const& call : client.speech)
            marks.push_back(call.value ? 'S' : '_');
        return marks;
    }

    bool logger = (kado_test::ensure_master_logger(), true);
    kado_test::ScriptedObsModel model;
    kado_test::ScriptedCallbacks client;
    kado_test::FixedFramePeriod period;
    Kado::CallBack callback;
    std::unique_ptr<Kado::SpDetBlockAvg> detector;
    int rc = 0;
};

// One segment: scores and settings, the output stream and the raw decisions
// the call-back saw.
struct Case {
    char const* name;
    std::vector<ScriptedScoreFrame> frames;
    std::vector<std::pair<char const*, char const*>> params;
    std::string statuses;
    std::string calls;
};

TEST(SpDetBlockAvgTest, StatusStreamsOfScriptedScores)
{
    std::vector<Case> const cases = {
        // The speech sum must exceed the non-speech sum by more than 10 x 0.5.
        {"4.99 over", Many(20, Frame(0.0f, 0.0f, 0.499f)), {}, Repeat('_', 20), Repeat('_', 20)},
        {"5.01 over", Many(20, Frame(0.0f, 0.0f, 0.501f)), {}, Repeat('S', 20), Repeat('S', 20)},
        // The better non-speech class counts: class 1 here.
        {"class 1 holds it",
         Many(20, Frame(-5.0f, 0.1f, 0.501f)),
         {},
         Repeat('_', 20),
         Repeat('_', 20)},
        // The marked frame 15 lies in the windows of decisions 6 to 15.
        {"marked frame",
         Frames(Repeat('S', 15) + "m" + Repeat('S', 14)),
         {},
         Repeat('S', 6) + Repeat('_', 10) + Repeat('S', 14),
         Repeat('S', 6) + Repeat('_', 10) + Repeat('S', 14)},
        {"invalid frame",
         Frames(Repeat('S', 15) + "i" + Repeat('S', 14)),
         {},
         Repeat('S', 6) + Repeat('_', 10) + Repeat('S', 14),
         Repeat('S', 6) + Repeat('_', 10) + Repeat('S', 14)},
        // Shorter than the window: no comparison, the initial silence.
        {"short segment", Frames("SSSSS"), {}, "_____", "_____"},
        {"empty segment", {}, {}, "", ""},
        // First speech decision at 10 (four speech frames in its window).
        {"no lead",
         Frames(Repeat('_', 16) + Repeat('S', 14)),
         {},
         Repeat('_', 10) + Repeat('S', 20),
         Repeat('_', 10) + Repeat('S', 20)},
        {"lead 3",
         Frames(Repeat('_', 16) + Repeat('S', 14)),
         {{"lead", "3"}},
         Repeat('_', 7) + Repeat('S', 23),
         Repeat('_', 10) + Repeat('S', 20)},
        {"lead 3, speech at 1",
         Frames(Repeat('_', 7) + Repeat('S', 13)),
         {{"lead", "3"}},
         Repeat('S', 20),
         "_" + Repeat('S', 19)},
        // A lead longer than the silence before the end: held frames come out
        // silent at the end.
        {"lead 50", Frames(Repeat('_', 20)), {{"lead", "50"}}, Repeat('_', 20), Repeat('_', 20)},
        // Window 1: the raw decisions follow the frames one by one.
        {"lag 2",
         Frames("SS__S___S_"),
         {{"lag", "2"}, {"window_len", "1"}},
         "SSSSSSS_SS",
         "SS__S___S_"},
        {"lag 0", Frames("SS__S___S_"), {{"window_len", "1"}}, "SS__S___S_", "SS__S___S_"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Kado::ParamSet params;
        for (auto const& p : c.params)
            params.insert(p.first, p.second);
        Fixture f(c.frames, params);
        ASSERT_TRUE(f.open());
        EXPECT_EQ(f.read_all(), c.statuses);
        EXPECT_EQ(f.rc, Kado::statusEofE);
        EXPECT_EQ(f.speech_calls(), c.calls);
        for (size_t i = 0; i < f.client.speech.size(); ++i)
            EXPECT_EQ(f.client.speech[i].time, int(i) * 10) << i;
        EXPECT_EQ(f.detector->read_frame(nullptr, true, nullptr), Kado::statusEofE);
        EXPECT_EQ(f.detector->get_dim(), 0);
        EXPECT_FALSE(f.detector->get_error_info().is_error());
    }
}

TEST(SpDetBlockAvgTest, CallBackPositionAndRefusal)
{
    {
        Kado::ParamSet params;
        params.insert("frame_size", 8);
        Fixture f(Frames("SSS"), params);
        ASSERT_TRUE(f.open());
        f.read_all();
        ASSERT_EQ(f.client.speech.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(f.client.speech[size_t(i)].time, i * 8);
    }
    {
        Fixture f(Frames("SSS"));
        f.client.set_accept(false);
        ASSERT_TRUE(f.open());
        f.read_all();
        EXPECT_EQ(f.rc, Kado::statusErrE);
        EXPECT_NE(f.detector->get_error_info().get_message().find(
                      "SpDetBlockAvg: error calling SpeechCallBack."),
                  std::string::npos);
    }
    {
        // No call-back object: nothing is called, nothing fails.
        kado_test::ensure_master_logger();
        kado_test::ScriptedObsModel model(3, Frames("SSSSSSSSSSSS"));
        Kado::SpDetBlockAvg quiet(Kado::ParamSet(), &model);
        model.open_segment(Kado::ParamSet());
        ASSERT_TRUE(quiet.open_segment(Kado::ParamSet()));
        int frames = 0;
        while (quiet.read_frame(nullptr, true, nullptr) == Kado::statusOkE)
            ++frames;
        EXPECT_EQ(frames, 12);
        EXPECT_FALSE(quiet.get_error_info().is_error());
    }
}

TEST(SpDetBlockAvgTest, ModelError)
{
    std::vector<ScriptedScoreFrame> frames = Frames("SSSSS");
    frames[2].prep = Kado::statusErrE;
    Fixture f(frames);
    ASSERT_TRUE(f.open());
    f.read_all();
    EXPECT_EQ(f.rc, Kado::statusErrE);
    std::string const message = f.detector->get_error_info().get_message();
    EXPECT_EQ(message.rfind("Error reading obs model.", 0), 0u) << message;
}

// A model that breaks its reading contract fails the read, the reason in
// the error record: ids that grew after the segment opened (an unchecked
// read would write a fourth score past the three it keeps), a wait on a blocking
// read, a status code of no meaning.  A wait on a non-blocking read waits.
TEST(SpDetBlockAvgTest, AModelBreakingItsContractFailsTheRead)
{
    ScriptedScoreFrame const wide{Kado::statusOkE, Kado::dataOkE, {-10.0f, -10.0f, 10.0f, 99.0f}};
    struct Case {
        char const* name;
        int prep;  // the first frame's answer
        int ids;   // the id count announced once the segment is open
        bool blocking;
        Kado::StatusCode rc;
        char const* reason;  // null: no error
    };
    Case const cases[] = {
        {"ids grew", Kado::statusOkE, 4, true, Kado::statusErrE,
         "SpDetBlockAvg: input dimension changed from 3 to 4."},
        {"a wait on a blocking read", Kado::statusWaitE, 3, true, Kado::statusErrE,
         "Received wait status on read_frame() when blocking is requested."},
        {"a wait on a non-blocking read", Kado::statusWaitE, 3, false, Kado::statusWaitE, nullptr},
        {"a status code of no meaning", 5, 3, true, Kado::statusErrE,
         "Error reading obs model: status code (5)."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptedScoreFrame> frames = Many(8, wide);
        frames[0].prep = c.prep;
        Fixture f(frames);
        ASSERT_TRUE(f.open());
        f.model.set_id_count(c.ids);
        Kado::DataStatus status(0);
        EXPECT_EQ(f.detector->read_frame(nullptr, c.blocking, &status), c.rc);
        Kado::ErrorInfo const& error = f.detector->get_error_info();
        if (c.reason)
            EXPECT_NE(error.get_message().find(c.reason), std::string::npos) << error.get_message();
        else
            EXPECT_FALSE(error.is_error()) << error.get_message();
        EXPECT_EQ(f.model.scores_read(), 0);
    }
}

TEST(SpDetBlockAvgTest, RefusedSettingsAndModels)
{
    struct Refusal {
        std::vector<std::pair<char const*, char const*>> params;
        int classes;
        char const* logged;  // at ERROR, without an error record
        char const* error;   // in the error record
    };
    std::vector<Refusal> const refusals = {
        {{{"window_len", "0"}}, 3, "Specified  window length 0 is not positive.", nullptr},
        {{{"window_len", "-4"}}, 3, "Specified  window length -4 is not positive.", nullptr},
        {{{"lead", "-1"}}, 3, "Lead  -1 cannot be negative.", nullptr},
        {{{"lag", "-1"}}, 3, "Lag  -1 cannot be negative.", nullptr},
        // Lead before lag before the window.
        {{{"lag", "-1"}, {"lead", "-2"}, {"window_len", "0"}},
         3,
         "Lead  -2 cannot be negative.",
         nullptr},
        {{}, 4, nullptr, "SpDetBlockAvg: the obs model gives 4 classes; 3 are needed."},
        // Before, a threshold that is no number never let the state change.
        {{{"threshold_speech_to_silence", "nan"}},
         3,
         "Threshold threshold_speech_to_silence (nan) is not a finite number.",
         nullptr},
        {{{"threshold_silence_to_speech", "-inf"}},
         3,
         "Threshold threshold_silence_to_speech (-inf) is not a finite number.",
         nullptr},
    };
    for (Refusal const& r : refusals) {
        SCOPED_TRACE(r.logged ? r.logged : r.error);
        kado_test::LogCapture capture("ERROR");
        Kado::ParamSet params;
        for (auto const& p : r.params)
            params.insert(p.first, p.second);
        Fixture f(Frames("SSSSSSSSSSSS"), params, r.classes);
        EXPECT_FALSE(f.open());
        if (r.logged) {
            EXPECT_TRUE(capture.contains(r.logged)) << capture.text();
            EXPECT_FALSE(f.detector->get_error_info().is_error());
        } else {
            EXPECT_NE(f.detector->get_error_info().get_message().find(r.error), std::string::npos);
        }
        EXPECT_EQ(f.detector->read_frame(nullptr, true, nullptr), Kado::statusErrE);
    }
}

// "threshold_silence_to_speech" is read again at every segment start.
TEST(SpDetBlockAvgTest, SegmentThreshold)
{
    Fixture f(Many(20, Frame(0.0f, 0.0f, 0.501f)));
    Kado::ParamSet segment;
    segment.insert("threshold_silence_to_speech", 0.6);
    ASSERT_TRUE(f.open(segment));
    EXPECT_EQ(f.read_all(), Repeat('_', 20));
    // The value stays for later segments that do not name it.
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.read_all(), Repeat('_', 20));
    // A refused value does not: the next segment keeps 0.6.
    Kado::ParamSet hostile;
    hostile.insert("threshold_silence_to_speech", "nan");
    EXPECT_FALSE(f.open(hostile));
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.read_all(), Repeat('_', 20));
    segment.insert("threshold_silence_to_speech", 0.5);
    ASSERT_TRUE(f.open(segment));
    EXPECT_NE(f.read_all(), Repeat('_', 20));
}

}  // namespace spdet_block_avg_test
}  // namespace
