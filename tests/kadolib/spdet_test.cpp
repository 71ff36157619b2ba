// The model-based speech detector over scripted class scores: the status
// stream and its delay, attempts and their decisions, slack, silence-marked
// and invalid input frames, the call-back, the dump files, and the settings
// and models it refuses.
#include "spdet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callback_kado.h"
#include "kado_log_capture.h"
#include "scripted_callbacks.h"
#include "scripted_obs_model.h"
#include "test_util.h"

namespace {
namespace spdet_test {

using kado_test::ScriptedScoreFrame;

// Scores of one frame: non-speech classes 0 and 1, speech class 2.
ScriptedScoreFrame Frame(float a0, float a1, float b, uint32_t status = Kado::dataOkE)
{
    return {Kado::statusOkE, status, {a0, a1, b}};
}

// n frames of one kind.
std::vector<ScriptedScoreFrame> Many(int n, ScriptedScoreFrame const& frame)
{
    return std::vector<ScriptedScoreFrame>(size_t(n), frame);
}

std::vector<ScriptedScoreFrame> operator+(std::vector<ScriptedScoreFrame> a,
                                          std::vector<ScriptedScoreFrame> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ScriptedScoreFrame const kSpeech = Frame(-10.0f, -10.0f, 10.0f);
ScriptedScoreFrame const kQuiet = Frame(0.0f, 0.0f, -10.0f);

// "S" and "_" per frame.
std::string Pattern(std::vector<char> const& marks)
{
    return std::string(marks.begin(), marks.end());
}

// A detector over a scripted three-class model, with a call-back that
// converts frames at 10 ms when the detector gives no position.
struct Fixture {
    explicit Fixture(std::vector<ScriptedScoreFrame> frames, Kado::ParamSet params = {},
                     bool with_callback = true, int classes = 3)
        : model(classes, std::move(frames)), period(10), callback(&client, &period)
    {
        if (with_callback) params.insert("engine_callback", "Kado::CallBack*", &callback);
        detector.reset(new Kado::SpDet(params, &model));
    }

    bool open(Kado::ParamSet const& segment = {})
    {
        model.open_segment(Kado::ParamSet());
        return detector->open_segment(segment);
    }

    // Reads the segment to its end: the status marks, and the model frames
    // read when each output frame came.  The last return code is kept.
    std::string read_all()
    {
        std::vector<char> marks;
        float values[2] = {1234.5f, 1234.5f};
        for (int guard = 0; guard < 100000; ++guard) {
            Kado::DataStatus status(0x100);
            rc = detector->read_frame(values, true, &status);
            if (rc != Kado::statusOkE) break;
            marks.push_back(status == Kado::dataOkE ? 'S' : '_');
            delivered_at.push_back(model.get_frame_index());
            EXPECT_EQ(status.get_word() & 0x100u, 0u)
                << "the detector's word replaces the caller's";
        }
        EXPECT_EQ(values[0], 1234.5f);
        EXPECT_EQ(values[1], 1234.5f);
        return Pattern(marks);
    }

    // The is-speech flags the client received, "S" or "_".
    std::string speech_calls() const
    {
        std::vector<char> marks;
        for (auto const& call : client.speech)
            marks.push_back(call.value ? 'S' : '_');
        return Pattern(marks);
    }

    bool logger = (kado_test::ensure_master_logger(), true);
    kado_test::ScriptedObsModel model;
    kado_test::ScriptedCallbacks client;
    kado_test::FixedFramePeriod period;
    Kado::CallBack callback;
    std::unique_ptr<Kado::SpDet> detector;
    std::vector<int> delivered_at;
    int rc = 0;
};

std::string Repeat(char mark, int n) { return std::string(size_t(n), mark); }

// One scripted segment: its scores and settings, the status stream, the
// is-speech flags of the call-backs and, where it matters, the model frames
// read when output frame t came.
struct Case {
    char const* name;
    std::vector<ScriptedScoreFrame> frames;
    std::vector<std::pair<char const*, char const*>> params;
    std::string statuses;
    std::string calls;
    std::function<int(int)> delivered_at;
};

TEST(SpDetTest, StatusStreamsOfScriptedScores)
{
    std::vector<Case> const cases = {
        // Silence: frame t waits for input frame t + 5, the last five come at
        // the end of data.
        {"class 2 never wins",
         Many(20, kQuiet),
         {},
         Repeat('_', 20),
         Repeat('_', 20),
         [](int t) { return std::min(t + 6, 20); }},
        // Equal averages start no attempt, which would hold frames back.
        {"equal averages",
         Many(12, Frame(1.0f, -5.0f, 1.0f)) + Many(8, Frame(-5.0f, 1.0f, 1.0f)),
         {},
         Repeat('_', 20),
         Repeat('_', 20),
         [](int t) { return std::min(t + 6, 20); }},
        // The attempt starts on frame 0 and decides on its fifth frame.
        {"speech at once",
         Many(12, kSpeech),
         {},
         Repeat('S', 12),
         Repeat('_', 4) + Repeat('S', 8),
         nullptr},
        // S = 2.55 > 5 x 0.5 on the fifth frame.
        {"just enough evidence",
         Many(12, Frame(0.0f, 0.0f, 0.51f)),
         {},
         Repeat('S', 12),
         Repeat('_', 4) + Repeat('S', 8),
         nullptr},
        // S = 0.5 n never exceeds 0.5 n: the attempt is abandoned on its tenth
        // frame (input 9, 19, 29), after which frames are marked again.
        {"abandoned attempts",
         Many(30, Frame(0.0f, 0.0f, 0.5f)),
         {},
         Repeat('_', 30),
         Repeat('_', 30),
         [](int t) { return t <= 5    ? 11
                            : t <= 15 ? 21
                                      : 30; }},
        // Speech decided at input 27 covers every frame not delivered: 19 to
        // 22 were held back in silence.
        {"onset",
         Many(20, kQuiet) + Many(20, kSpeech),
         {},
         Repeat('_', 19) + Repeat('S', 21),
         Repeat('_', 27) + Repeat('S', 13),
         nullptr},
        // Silence decided at input 30: frame 30 stays speech, 31 is silence.
        {"offset",
         Many(20, kSpeech) + Many(20, kQuiet),
         {},
         Repeat('S', 31) + Repeat('_', 9),
         Repeat('_', 4) + Repeat('S', 26) + Repeat('_', 10),
         nullptr},
        // Slack 2 widens speech by two frames at both ends.
        {"onset, slack 2",
         Many(20, kQuiet) + Many(20, kSpeech),
         {{"slack", "2"}},
         Repeat('_', 17) + Repeat('S', 23),
         Repeat('_', 27) + Repeat('S', 13),
         nullptr},
        {"offset, slack 2",
         Many(20, kSpeech) + Many(20, kQuiet),
         {{"slack", "2"}},
         Repeat('S', 33) + Repeat('_', 7),
         Repeat('_', 4) + Repeat('S', 26) + Repeat('_', 10),
         nullptr},
        // A silence-marked frame during speech ends it at that frame.
        {"silence mark in speech",
         Many(15, kSpeech) + Many(1, Frame(0.0f, 0.0f, 0.0f, Kado::dataSilenceE)) +
             Many(14, kQuiet),
         {},
         Repeat('S', 15) + Repeat('_', 15),
         Repeat('_', 4) + Repeat('S', 11) + Repeat('_', 15),
         nullptr},
        // An invalid frame is taken as one marked silence.
        {"invalid frame in speech",
         Many(15, kSpeech) + Many(1, Frame(0.0f, 0.0f, 0.0f, Kado::dataInvalidE)) +
             Many(14, kQuiet),
         {},
         Repeat('S', 15) + Repeat('_', 15),
         Repeat('_', 4) + Repeat('S', 11) + Repeat('_', 15),
         nullptr},
        // The attempt that ran at the mark (3 frames in) is dropped: the next
        // one starts after it and decides on its fifth frame, input 8.
        {"silence mark drops the attempt",
         Many(3, kSpeech) + Many(1, Frame(0.0f, 0.0f, 0.0f, Kado::dataSilenceE)) + Many(8, kSpeech),
         {},
         Repeat('_', 4) + Repeat('S', 8),
         Repeat('_', 8) + Repeat('S', 4),
         nullptr},
        // No frames: nothing, not even one status frame.
        {"empty segment", {}, {}, "", "", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Kado::ParamSet params;
        for (auto const& p : c.params)
            params.insert(p.first, p.second);
        Fixture f(c.frames, params);
        ASSERT_TRUE(f.open()) << f.detector->get_error_info().get_message();
        EXPECT_EQ(f.read_all(), c.statuses);
        EXPECT_EQ(f.rc, Kado::statusEofE);
        EXPECT_EQ(f.speech_calls(), c.calls);
        // Without a position the call-back converts the frame (10 ms here).
        for (size_t i = 0; i < f.client.speech.size(); ++i)
            EXPECT_EQ(f.client.speech[i].time, int(i) * 10) << i;
        if (c.delivered_at) {
            for (size_t t = 0; t < f.delivered_at.size(); ++t)
                EXPECT_EQ(f.delivered_at[t], c.delivered_at(int(t))) << "frame " << t;
        }
        EXPECT_EQ(f.detector->read_frame(nullptr, true, nullptr), Kado::statusEofE);
        EXPECT_EQ(f.detector->get_dim(), 0);
        EXPECT_FALSE(f.detector->get_error_info().is_error());
    }
}

TEST(SpDetTest, CallBackPositionAndAbsence)
{
    {
        SCOPED_TRACE("frame_size 8");
        Kado::ParamSet params;
        params.insert("frame_size", 8);
        Fixture f(Many(6, kSpeech), params);
        ASSERT_TRUE(f.open());
        f.read_all();
        ASSERT_EQ(f.client.speech.size(), 6u);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(f.client.speech[i].time, int(i) * 8);
    }
    {
        SCOPED_TRACE("no engine_callback");
        Fixture f(Many(20, kSpeech) + Many(20, kQuiet), {}, false);
        ASSERT_TRUE(f.open());
        EXPECT_EQ(f.read_all(), Repeat('S', 31) + Repeat('_', 9));
        EXPECT_FALSE(f.detector->get_error_info().is_error());
        EXPECT_TRUE(f.client.speech.empty());
    }
    {
        SCOPED_TRACE("a refusing client");
        kado_test::LogCapture capture("ERROR");
        Fixture f(Many(20, kSpeech) + Many(20, kQuiet));
        f.client.set_accept(false);
        ASSERT_TRUE(f.open());
        // Reading goes on; the error record tells.
        EXPECT_EQ(f.read_all(), Repeat('S', 31) + Repeat('_', 9));
        EXPECT_EQ(f.rc, Kado::statusEofE);
        EXPECT_EQ(f.client.speech.size(), 40u);
        EXPECT_NE(
            f.detector->get_error_info().get_message().find("SpDet: error calling SpeechCallBack."),
            std::string::npos);
    }
}

TEST(SpDetTest, ModelErrorAndValidFrameTrace)
{
    {
        std::vector<ScriptedScoreFrame> frames = Many(8, kSpeech);
        frames[3].prep = Kado::statusErrE;
        Fixture f(frames);
        ASSERT_TRUE(f.open());
        f.read_all();
        EXPECT_EQ(f.rc, Kado::statusErrE);
        std::string const message = f.detector->get_error_info().get_message();
        EXPECT_EQ(message.rfind("Error reading obs model.", 0), 0u) << message;
        EXPECT_NE(message.find("scripted model failure"), std::string::npos) << message;
    }
    {
        kado_test::LogCapture capture("DEBUG");
        Fixture f(Many(15, kSpeech) + Many(1, Frame(0.0f, 0.0f, 0.0f, Kado::dataSilenceE)) +
                  Many(14, kQuiet));
        ASSERT_TRUE(f.open());
        f.read_all();
        f.detector->close_segment();
        EXPECT_TRUE(capture.contains("SpDet: Number of valid frames 29"));
    }
}

// A model that breaks its reading contract fails the read, the reason in
// the error record: ids that grew after the segment opened (an unchecked
// read would write a fourth score past the three), a wait on a blocking
// read, a status code of no meaning.  A wait on a non-blocking read waits.
TEST(SpDetTest, AModelBreakingItsContractFailsTheRead)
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
         "SpDet: input dimension changed from 3 to 4."},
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

// Settings and models that open_segment refuses, with their reasons.
TEST(SpDetTest, RefusedSettingsAndModels)
{
    struct Refusal {
        std::vector<std::pair<char const*, char const*>> params;
        int classes;
        char const* reason;
    };
    std::vector<Refusal> const refusals = {
        {{}, 4, "SpDet: the obs model gives 4 classes; 3 are needed."},
        {{}, 2, "SpDet: the obs model gives 2 classes; 3 are needed."},
        {{{"window_len", "0"}}, 3, "SpDet: window_len must be at least 1: 0"},
        {{{"min_decision_time", "0"}}, 3, "SpDet: min_decision_time must be at least 1: 0"},
        {{{"max_decision_time", "-1"}}, 3, "SpDet: max_decision_time must be at least 1: -1"},
        {{{"max_decision_time", "5"}},
         3,
         "SpDet: min_decision_time (5) must be below max_decision_time (5)."},
    };
    for (Refusal const& r : refusals) {
        SCOPED_TRACE(r.reason);
        Kado::ParamSet params;
        for (auto const& p : r.params)
            params.insert(p.first, p.second);
        Fixture f(Many(10, kSpeech), params, true, r.classes);
        EXPECT_FALSE(f.open());
        EXPECT_NE(f.detector->get_error_info().get_message().find(r.reason), std::string::npos)
            << f.detector->get_error_info().get_message();
        // A refused segment gives no frames.
        EXPECT_EQ(f.detector->read_frame(nullptr, true, nullptr), Kado::statusErrE);
    }
    // min 4 below max 5 is taken.
    Kado::ParamSet params;
    params.insert("min_decision_time", 4);
    params.insert("max_decision_time", 5);
    Fixture f(Many(10, kSpeech), params);
    EXPECT_TRUE(f.open());
}

// Over a long call the score window and the decision queue hold only what
// the next frames need.
TEST(SpDetTest, LongCallStaysBounded)
{
    std::vector<ScriptedScoreFrame> frames;
    for (int second = 0; second < 300; ++second) {
        std::vector<ScriptedScoreFrame> const part = Many(100, second % 3 == 2 ? kQuiet : kSpeech);
        frames.insert(frames.end(), part.begin(), part.end());
    }
    Kado::ParamSet params;
    params.insert("slack", 2);
    Fixture f(frames, params);
    ASSERT_TRUE(f.open());
    int frames_read = 0;
    int most_queued = 0;
    while (f.detector->read_frame(nullptr, true, nullptr) == Kado::statusOkE) {
        ++frames_read;
        most_queued = std::max(most_queued, f.detector->queued_decisions());
        ASSERT_LE(f.detector->window_pairs(), 10);
    }
    EXPECT_EQ(frames_read, 30000);
    EXPECT_LE(most_queued, 4);
}

TEST(SpDetTest, DumpFiles)
{
    kado_test::TempDir dir;
    Kado::ParamSet segment;
    segment.insert("dump_fsm", true);
    segment.insert("dump_fsm_dir", dir.path());
    segment.insert("INDEX", 7);
    Fixture f(Many(8, Frame(-10.0f, -12.0f, 10.0f)));
    ASSERT_TRUE(f.open(segment)) << f.detector->get_error_info().get_message();
    EXPECT_EQ(f.read_all(), Repeat('S', 8));
    f.detector->close_segment();

    std::string const decisions = kado_test::read_file(
        dir.file("0007.smooth.window.10.mindect.5.maxdect.10.minthreshold.0.50"));
    std::string const scores = kado_test::read_file(dir.file("0007"));
    // Frame 0 opens the attempt; frame 4 decides for speech from frame 0 with
    // confidence |50 - -50| / 5; the sums then read 0.
    EXPECT_NE(decisions.find("0 1 X 10.000000 10.000000  \n0 1 S -10.000000 -10.000000  \n"),
              std::string::npos)
        << decisions;
    EXPECT_NE(decisions.find("4 5 X 10.000000 -0.000000: SPEECH 0 20.000000 \n"
                             "4 5 S -10.000000 -0.000000 \n"),
              std::string::npos)
        << decisions;
    EXPECT_NE(decisions.find("5 6 X 10.000000 -0.000000  \n"), std::string::npos) << decisions;
    EXPECT_EQ(scores.rfind("0 1 D 12.000000 \n0 1 X 10.000000 \n0 1 S -10.000000 \n", 0), 0u)
        << scores;
    EXPECT_NE(scores.find("7 8 S -10.000000 \n"), std::string::npos) << scores;
}

TEST(SpDetTest, DumpFileThatCannotBeCreated)
{
    kado_test::TempDir dir;
    std::string const missing = dir.file("no/such/folder");
    Kado::ParamSet segment;
    segment.insert("dump_fsm", true);
    segment.insert("dump_fsm_dir", missing);
    segment.insert("INDEX", 7);
    Fixture f(Many(8, kSpeech));
    EXPECT_FALSE(f.open(segment));
    std::string const message = f.detector->get_error_info().get_message();
    EXPECT_NE(message.find("SpDet: cannot create the dump file " + missing), std::string::npos)
        << message;

    // Without "INDEX" the dumps are refused too.
    Kado::ParamSet partial;
    partial.insert("dump_fsm", true);
    partial.insert("dump_fsm_dir", dir.path());
    Fixture g(Many(8, kSpeech));
    EXPECT_FALSE(g.open(partial));
}

// A pipe standing where a dump file goes is refused as a dump file that
// cannot be created, without waiting for a reader, and left as it was.
TEST(SpDetTest, DumpFileThatIsAPipeIsRefusedWithoutWaiting)
{
    char const* const names[] = {"0007.smooth.window.10.mindect.5.maxdect.10.minthreshold.0.50",
                                 "0007"};
    for (char const* name : names) {
        SCOPED_TRACE(name);
        kado_test::TempDir dir;
        std::string const pipe = dir.file(name);
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        Kado::ParamSet segment;
        segment.insert("dump_fsm", true);
        segment.insert("dump_fsm_dir", dir.path());
        segment.insert("INDEX", 7);
        auto f = std::make_unique<Fixture>(Many(8, kSpeech));
        std::promise<bool> result;
        std::future<bool> opened = result.get_future();
        std::thread opening([&] { result.set_value(f->open(segment)); });
        bool const in_time = opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // A reader lets a stuck open go on before the test fails; it stays
        // until the detector has gone with what it wrote.
        int const reader = in_time ? -1 : open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        opening.join();
        EXPECT_TRUE(in_time) << "waited on the pipe";
        EXPECT_FALSE(opened.get());
        std::string const message = f->detector->get_error_info().get_message();
        EXPECT_NE(message.find("SpDet: cannot create the dump file " + pipe), std::string::npos)
            << message;
        f.reset();
        if (reader >= 0) close(reader);
        struct stat status;
        ASSERT_EQ(lstat(pipe.c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }
}

// The window and decision queue grow while full and wrapped round their
// storage: the elements keep their order, oldest first.
TEST(SpDetTest, QueueGrowingWhileWrappedKeepsTheOrder)
{
    struct Case {
        int pushed_first;
        int popped;
        int pushed_then;
    } const cases[] = {
        {10, 5, 12},   // full at 16 with the oldest in the middle: grows to 32
        {16, 16, 40},  // emptied, then two growths from an offset head
        {3, 0, 60},    // no offset: growths from the start
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.pushed_first);
        Kado::SpDetRing<int> ring;
        int next = 0;
        int oldest = 0;
        for (int i = 0; i < c.pushed_first; ++i)
            ring.push_back(next++);
        for (int i = 0; i < c.popped; ++i) {
            EXPECT_EQ(ring.front(), oldest++);
            ring.pop_front();
        }
        for (int i = 0; i < c.pushed_then; ++i)
            ring.push_back(next++);
        ASSERT_EQ(ring.size(), next - oldest);
        EXPECT_GE(ring.capacity(), static_cast<size_t>(ring.size()));
        for (int i = 0; i < ring.size(); ++i)
            EXPECT_EQ(ring[i], oldest + i) << i;
        EXPECT_EQ(ring.back(), next - 1);
    }
}

}  // namespace spdet_test
}  // namespace
