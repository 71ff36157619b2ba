// The speech-gated filters over a scripted data stream and a scripted
// detector status stream: the leading silence, the change to speech and the
// frame rate ratio, blocking and non-blocking reads, the errors of either
// input, the client's save-audio calls and the stored detector frames.
#include "spdet_filter_impl_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "callback_kado.h"
#include "kado_log_capture.h"
#include "scripted_callbacks.h"
#include "scripted_frame_source.h"
#include "spdet_mnr_filter_impl_kado.h"
#include "test_util.h"

namespace {
namespace spdet_filter_impl_kado_test {

using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;

// Drives the two speech-gated filters, one read at a time, over a data source and a detector
// source whose frames, return codes and end are scripted. Fixture wires both sources, a call-back
// and one filter; open() starts a segment, run() turns the reads into a string of tokens, and
// Tokens, Marked and Repeat build the string to expect. The fixture keeps its state between calls,
// so a test can stop run() by its limit, look at the filter and read on. The tests also check what
// the string cannot show: error texts, read counts, blocking flags, client calls and stored
// detector frames.
uint32_t const kSil = Kado::dataSilenceE;
uint32_t const kOk = Kado::dataOkE;
uint32_t const kInv = Kado::dataInvalidE;
// A bit of the data's status words that no filter may touch.
uint32_t const kExtra = 0x100;

// Detector frames: n of one status.
std::vector<uint32_t> Statuses(int n, uint32_t status)
{
    return std::vector<uint32_t>(size_t(n), status);
}

// Joins two runs of detector frames, so a script reads as Statuses(3, kSil) + Statuses(2, kOk):
// speech first on detector frame 3. The left operand is taken by value and extended; the caller's
// vector stays as it was.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, std::vector<uint32_t> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// n data frames of two values, both the frame's number; frame 5 invalid,
// frame 11 silence, the others ok; every one with the extra bit.
std::vector<ScriptedFrame> DataFrames(int n)
{
    std::vector<ScriptedFrame> frames;
    for (int f = 0; f < n; ++f) {
        // Frames 5 and 11 give each long run one invalid and one silence-marked data frame, so a
        // filter that overwrote the data's own status would show up in the tokens.
        uint32_t const status = f == 5 ? kInv : f == 11 ? kSil : kOk;
        frames.push_back({{float(f), float(f)}, status | kExtra});
    }
    return frames;
}

// kGate is SpdetFilter: the leading silence comes out as status-only frames and the data starts at
// the change to speech. kMnr is SpdetMNRFilter: the data comes out from frame 0, with the frames
// before the change marked silence.
enum Kind { kGate, kMnr };

// The data input, the detector and one filter over them.
struct Fixture {
    // The detector has dimension 0, so its frames carry a status and no values. The params are a
    // copy, because the call-back's address is added to them before the filter is built.
    Fixture(Kind kind, std::vector<uint32_t> const& detector_statuses, Kado::ParamSet params = {},
            int data_frames = 14, Kado::StatusCode detector_after = Kado::statusEofE,
            Kado::StatusCode data_after = Kado::statusEofE, bool seekable = true)
        : data(2, DataFrames(data_frames), data_after, seekable),
          detector(0, {}, detector_after),
          period(10),
          callback(&client, &period)
    {
        for (uint32_t s : detector_statuses)
            detector.add_frame({{}, s});
        params.insert("engine_callback", "Kado::CallBack*", &callback);
        if (kind == kGate) {
            gate = new Kado::SpdetFilter<float>(params, &data, &detector);
            filter.reset(gate);
        } else {
            filter.reset(new Kado::SpdetMNRFilter<float>(params, &data, &detector));
        }
    }

    bool open(Kado::ParamSet const& segment = {})
    {
        // Both inputs start their segment before the filter does. Calling open() again on the same
        // fixture is allowed and starts a further segment.
        data.open_segment(Kado::ParamSet());
        detector.open_segment(Kado::ParamSet());
        return filter->open_segment(segment);
    }

    // Reads until the end, an error or `limit` reads; one token per read:
    // "w" a wait, "-" a status-only silence frame, the data frame's number
    // with S (ok), _ (silence) or i (invalid), "E" the end, "X" an error.
    std::string run(bool blocking, int limit = 100)
    {
        std::string out;
        for (int i = 0; i < limit; ++i) {
            // No data frame holds -7, so a first value still at -7 after an ok read means that the
            // filter wrote a status and no samples.
            float values[2] = {-7.0f, -7.0f};
            // The word starts at zero on each read, so every bit seen afterwards was put there by
            // the filter.
            Kado::DataStatus word(0);
            rc = filter->read_frame(values, blocking, &word);
            if (!out.empty()) out += ' ';
            if (rc == Kado::statusWaitE) {
                out += 'w';
            } else if (rc == Kado::statusEofE) {
                out += 'E';
            } else if (rc != Kado::statusOkE) {
                out += 'X';
            } else if (values[0] == -7.0f) {
                // The raw word is compared, not just its status: a status-only frame must carry
                // the silence bit and nothing else, or the token becomes "?".
                out += word.get_word() == kSil ? "-" : "?";
            } else {
                out += std::to_string(int(values[0]));
                // These comparisons look at the status alone: an ok data frame has the word kOk |
                // kExtra and still has to give S. The extra bit is checked on its own below.
                out += word == Kado::dataOkE ? 'S' : word == Kado::dataSilenceE ? '_' : 'i';
                EXPECT_EQ(word.get_word() & kExtra, kExtra) << "frame " << values[0];
                EXPECT_EQ(values[1], values[0]);
            }
            // A wait or an unknown code does not end the loop. A string that ends in a single X
            // therefore also proves that the filter returned statusErrE: an input's code 5 handed
            // on unchanged would be followed by more tokens.
            if (rc == Kado::statusEofE || rc == Kado::statusErrE) break;
        }
        return out;
    }

    // The filter's message, not that of an input; it is also streamed into failed checks to
    // explain them.
    std::string error() { return filter->get_error_info().get_message(); }

    // Declared first, so that the master logger exists before the sources and the filter are
    // constructed. The comma expression is there only to run the call from an initializer; the
    // value is not used.
    bool logger = (kado_test::ensure_master_logger(), true);
    ScriptedFrameSource data;
    ScriptedFrameSource detector;
    kado_test::ScriptedCallbacks client;
    kado_test::FixedFramePeriod period;
    Kado::CallBack callback;
    // The same object that filter owns, kept under its own type for get_spdet_buffer(). It stays
    // null for kMnr and must not be deleted.
    Kado::SpdetFilter<float>* gate = nullptr;
    // Declared after the inputs and the call-back it points to, so it is destroyed before them.
    std::unique_ptr<Kado::FrontEndCtrl<float>> filter;
    // The code of the last read in run(), left for the test to check.
    int rc = 0;
};

// The tokens of data frames from .. to - 1 with the statuses DataFrames gives them, put after
// head. A head ending in a space gets no second one: Tokens(" ", 10, 14) is " 10S 11_ 12S 13S",
// ready to follow a run of other tokens. The end token is left to the caller.
std::string Tokens(char const* head, int from, int to)
{
    std::string out = head;
    for (int f = from; f < to; ++f) {
        if (!out.empty() && out.back() != ' ') out += ' ';
        out += std::to_string(f);
        out += f == 5 ? 'i' : f == 11 ? '_' : 'S';
    }
    return out;
}

// The data frames 0 .. to - 1, the first `marked` of them marked silence
// (the invalid one stays invalid), then the end.
std::string Marked(char const* head, int marked, int to = 14)
{
    // For example Marked("", 4) begins "0_ 1_ 2_ 3_ 4S 5i 6S" and ends "13S E", frame 11 being
    // silence by itself. With marked = 0 the result equals Tokens("", 0, 14) + " E".
    std::string out = head;
    for (int f = 0; f < to; ++f) {
        if (!out.empty() && out.back() != ' ') out += ' ';
        out += std::to_string(f);
        out += f == 5 ? 'i' : (f < marked || f == 11) ? '_' : 'S';
    }
    return out + " E";
}

// The token n times with single spaces between and none at either end; empty for n = 0, which lets
// a test drop the leading silence altogether.
std::string Repeat(char const* token, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (out.empty() ? "" : " ") + std::string(token);
    return out;
}

// One scripted segment: the filter, its inputs and the outcome. The members from data_frames on
// have defaults, so a row names them only up to the last one it changes.
struct Case {
    char const* name;
    Kind kind;
    bool blocking;
    std::vector<uint32_t> detector;
    // Values are given as text, so these rows also cover the conversion to number or switch.
    std::vector<std::pair<char const*, char const*>> params;
    std::string expected;
    char const* error;  // part of the error message; null: none
    int data_frames = 14;
    // What the detector answers once its scripted frames are used up; data_after is the same for
    // the data.
    Kado::StatusCode detector_after = Kado::statusEofE;
    Kado::StatusCode data_after = Kado::statusEofE;
    bool seekable = true;
    // Return codes given on the first reads ahead of the frames; no frame is lost to them. In
    // "detector wait" the list {0} gives one "w", and both silence frames still follow.
    std::vector<int> detector_answers = {};
    std::vector<int> data_answers = {};
};

TEST(SpdetFilterTest, GatedStreamsOfScriptedInputs)
{
    // Named by the detector frame at which speech starts. Sixteen detector frames outlast the
    // fourteen data frames at ratio 1.
    std::vector<uint32_t> const speechAt10 = Statuses(10, kSil) + Statuses(6, kOk);
    // Nine does not divide by 2: at ratio 2 the change falls on 9 / 2 = 4.5, and the data has to
    // start at the whole frame 4.
    std::vector<uint32_t> const speechAt9 = Statuses(9, kSil) + Statuses(6, kOk);
    std::vector<uint32_t> const speechAt0 = Statuses(16, kOk);
    // The text says frame 0 although three good detector frames came first, so this number does
    // not count detector frames. The message for an unknown status does: it names frame 2 after
    // two good ones.
    char const* const detectorError =
        "Received status error code when read_frame() on previous front end frame 0 (on speech "
        "detector).";
    // The closing dot matters: the detector's message goes on with " frame 0" at that place, so
    // this text cannot be found in it and the two inputs stay distinguishable.
    char const* const dataError =
        "Received status error code when read_frame() on previous front end.";
    char const* const waitError =
        "Received wait status on read_frame() when blocking is requested.";
    // The change to speech, in data frames, is the count of silent detector frames divided by the
    // ratio: 10 / 1 = 10, 9 / 2 = 4, 3 / 0.5 = 6. The non-blocking mnr filter waits once for each
    // silent detector frame and once more on the read that meets speech, hence 10 + 1 waits at
    // ratio 1. Once speech has begun the detector's end no longer ends the stream: eight detector
    // frames still let all fourteen data frames through.
    std::vector<Case> const cases = {
        {"ratio 1",
         kGate,
         false,
         speechAt10,
         {},
         Repeat("-", 10) + Tokens(" ", 10, 14) + " E",
         nullptr},
        {"ratio 1, blocking",
         kGate,
         true,
         speechAt10,
         {},
         Repeat("-", 10) + Tokens(" ", 10, 14) + " E",
         nullptr},
        {"mnr ratio 1", kMnr, false, speechAt10, {}, Repeat("w", 11) + Marked(" ", 10), nullptr},
        {"mnr ratio 1, blocking", kMnr, true, speechAt10, {}, Marked("", 10), nullptr},
        // Silence frames on the 1st, 3rd, ... 9th detector frame; 9 / 2 = 4.
        {"ratio 2",
         kGate,
         false,
         speechAt9,
         {{"frame_rate_ratio_pri2sec", "2"}},
         "- w - w - w - w -" + Tokens(" ", 4, 14) + " E",
         nullptr},
        {"ratio 2, blocking",
         kGate,
         true,
         speechAt9,
         {{"frame_rate_ratio_pri2sec", "2"}},
         Repeat("-", 5) + Tokens(" ", 4, 14) + " E",
         nullptr},
        {"mnr ratio 2",
         kMnr,
         false,
         speechAt9,
         {{"frame_rate_ratio_pri2sec", "2"}},
         Repeat("w", 10) + Marked(" ", 4),
         nullptr},
        {"mnr ratio 0.5, blocking",
         kMnr,
         true,
         Statuses(3, kSil) + Statuses(2, kOk),
         {{"frame_rate_ratio_pri2sec", "0.5"}},
         Marked("", 6),
         nullptr},
        {"ignore the detector",
         kGate,
         false,
         speechAt10,
         {{"ignore_speech_detector", "true"}},
         Tokens("", 0, 14) + " E",
         nullptr},
        {"mnr ignores the detector",
         kMnr,
         false,
         speechAt10,
         {{"ignore_speech_detector", "1"}},
         Marked("", 0),
         nullptr},
        {"never speech", kGate, false, Statuses(5, kSil), {}, Repeat("-", 5) + " E", nullptr},
        {"mnr never speech", kMnr, false, Statuses(5, kSil), {}, Repeat("w", 5) + " E", nullptr},
        {"mnr never speech, blocking", kMnr, true, Statuses(5, kSil), {}, "E", nullptr},
        {"empty detector", kGate, true, {}, {}, "E", nullptr},
        {"invalid detector frame",
         kGate,
         false,
         Statuses(3, kSil) + Statuses(1, kInv) + Statuses(4, kOk),
         {},
         "- - - X",
         "Received dataInvalidE on previous front end."},
        {"mnr invalid detector frame",
         kMnr,
         true,
         Statuses(3, kSil) + Statuses(1, kInv) + Statuses(4, kOk),
         {},
         Marked("", 4),
         nullptr},
        {"detector error",
         kGate,
         false,
         Statuses(3, kSil),
         {},
         "- - - X",
         detectorError,
         14,
         Kado::statusErrE},
        {"mnr detector error",
         kMnr,
         true,
         Statuses(3, kSil),
         {},
         "X",
         detectorError,
         14,
         Kado::statusErrE},
        {"data error",
         kGate,
         false,
         speechAt0,
         {},
         "0S 1S X",
         dataError,
         2,
         Kado::statusEofE,
         Kado::statusErrE},
        {"mnr data error",
         kMnr,
         true,
         speechAt0,
         {},
         "0S 1S X",
         dataError,
         2,
         Kado::statusEofE,
         Kado::statusErrE},
        {"refused set_frame_index",
         kGate,
         false,
         Statuses(3, kSil) + Statuses(3, kOk),
         {},
         "- - - X",
         "Received status error code when set_frame_index() on previous front end.",
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         false},
        // The mnr filter does not move the data input.
        {"mnr, data not seekable",
         kMnr,
         true,
         Statuses(3, kSil) + Statuses(3, kOk),
         {},
         Marked("", 3),
         nullptr,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         false},
        // Status bits 1, 2 and 4 all clear.
        {"unknown detector status",
         kGate,
         false,
         Statuses(2, kSil) + Statuses(1, kExtra),
         {},
         "- - X",
         "Received unknown status on speech detector frame 2."},
        {"mnr unknown detector status",
         kMnr,
         true,
         Statuses(2, kSil) + Statuses(1, 0),
         {},
         "X",
         "Received unknown status on speech detector frame 2."},
        // Waits of either input: passed on when not blocking, refused when
        // blocking.
        {"detector wait",
         kGate,
         false,
         Statuses(2, kSil) + speechAt0,
         {},
         "w - -" + Tokens(" ", 2, 14) + " E",
         nullptr,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {0}},
        {"detector wait, blocking",
         kGate,
         true,
         speechAt10,
         {},
         "X",
         waitError,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {0}},
        {"mnr detector wait, blocking",
         kMnr,
         true,
         speechAt10,
         {},
         "X",
         waitError,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {0}},
        {"data wait",
         kGate,
         false,
         speechAt0,
         {},
         "w" + Tokens(" ", 0, 14) + " E",
         nullptr,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {},
         {0}},
        {"data wait, blocking",
         kGate,
         true,
         speechAt0,
         {},
         "X",
         waitError,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {},
         {0}},
        {"mnr data wait",
         kMnr,
         false,
         speechAt0,
         {},
         "w w" + Tokens(" ", 0, 14) + " E",
         nullptr,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {},
         {0}},
        {"mnr data wait, blocking",
         kMnr,
         true,
         speechAt0,
         {},
         "X",
         waitError,
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {},
         {0}},
        // A code outside the four a read may answer.
        {"detector answers 5",
         kGate,
         true,
         speechAt10,
         {},
         "X",
         "status code (5)",
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {5}},
        {"mnr data answers 5",
         kMnr,
         true,
         speechAt0,
         {},
         "X",
         "status code (5)",
         14,
         Kado::statusEofE,
         Kado::statusEofE,
         true,
         {},
         {5}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Kado::ParamSet params;
        for (auto const& p : c.params)
            params.insert(p.first, p.second);
        Fixture f(c.kind, c.detector, params, c.data_frames, c.detector_after, c.data_after,
                  c.seekable);
        ASSERT_TRUE(f.open()) << f.error();
        // Scripted after the segment is open, so the answers meet the filter's own reads.
        f.detector.script_answers(c.detector_answers);
        f.data.script_answers(c.data_answers);
        EXPECT_EQ(f.run(c.blocking), c.expected);
        // Only a part of the message is compared, since more text may surround it. Without an
        // expected error the record must be clear, even after waits and the end of data.
        if (c.error) {
            EXPECT_NE(f.error().find(c.error), std::string::npos) << f.error();
        } else {
            EXPECT_FALSE(f.filter->get_error_info().is_error()) << f.error();
        }
        // The caller's blocking choice must reach both inputs unchanged on each read. An input
        // that was not read has no flags, and its loop checks nothing.
        for (bool b : f.detector.blocking_flags())
            EXPECT_EQ(b, c.blocking);
        for (bool b : f.data.blocking_flags())
            EXPECT_EQ(b, c.blocking);
    }
}

TEST(SpdetFilterTest, TheDetectorIsNotReadWhenIgnoredAndTheSwitchIsTraced)
{
    for (Kind kind : {kGate, kMnr}) {
        Kado::ParamSet params;
        params.insert("ignore_speech_detector", "true");
        // All ten detector frames say silence, so a filter that still consulted the detector would
        // mark or hold back data.
        Fixture f(kind, Statuses(10, kSil), params);
        ASSERT_TRUE(f.open());
        f.run(true);
        EXPECT_EQ(f.detector.reads(), 0);
        // Fourteen data frames and the read that finds the end.
        EXPECT_EQ(f.data.reads(), 15);
    }
    // Set up before the fixture, at DEBUG, so that the trace of the switch is caught.
    kado_test::LogCapture capture("DEBUG");
    Fixture f(kGate, Statuses(10, kSil) + Statuses(4, kOk));
    ASSERT_TRUE(f.open());
    f.run(true);
    EXPECT_TRUE(capture.contains("spdet_filter::read_frame() switch to speech at frame(10)"));
    // The index is the data input's: it does not move in the leading silence.
    Fixture g(kGate, Statuses(4, kSil) + Statuses(4, kOk));
    ASSERT_TRUE(g.open());
    // The limit stops the run exactly at the end of the silence, before the first speech frame of
    // the detector is read.
    EXPECT_EQ(g.run(true, 4), "- - - -");
    EXPECT_EQ(g.filter->get_frame_index(), 0);
    EXPECT_EQ(g.filter->get_dim(), 2);
    // Reading goes on where the last run stopped: four silent detector frames at ratio 1 move the
    // data input to frame 4. The index afterwards is 5, one past the frame delivered.
    EXPECT_EQ(g.run(true, 1), "4S");
    EXPECT_EQ(g.filter->get_frame_index(), 5);
}

// A detector whose frames hold more values than a data frame writes them
// elsewhere: nothing past the caller's array of one data frame changes.
TEST(SpdetFilterTest, AWiderDetectorFrameStaysOutOfTheCallersArray)
{
    for (Kind kind : {kGate, kMnr}) {
        SCOPED_TRACE(int(kind));
        // Only this fixture's data source is used; its own filter is never opened or read. The
        // filter under test is built below over the wider detector.
        Fixture f(kind, {});
        ScriptedFrameSource wide(5, {}, Kado::statusEofE);
        // The value 99 occurs in no data frame, so finding it in the caller's array would mean
        // that detector values had leaked there.
        for (uint32_t s : Statuses(3, kSil) + Statuses(3, kOk))
            wide.add_frame({std::vector<float>(5, 99.0f), s});
        std::unique_ptr<Kado::FrontEndCtrl<float>> filter;
        if (kind == kGate)
            filter.reset(new Kado::SpdetFilter<float>(Kado::ParamSet(), &f.data, &wide));
        else
            filter.reset(new Kado::SpdetMNRFilter<float>(Kado::ParamSet(), &f.data, &wide));
        f.data.open_segment(Kado::ParamSet());
        ASSERT_TRUE(filter->open_segment(Kado::ParamSet()));
        // Four reads cover both phases: the gate gives three status-only frames and then a data
        // frame, while the mnr filter reads through the silence on the first call.
        for (int i = 0; i < 4; ++i) {
            // Two places for the data frame and six guards behind it. Five detector values written
            // here would change guards 2 to 4.
            float frame[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
            ASSERT_GE(filter->read_frame(frame, true, nullptr), Kado::statusWaitE);
            for (int e = 2; e < 8; ++e)
                EXPECT_EQ(frame[e], -7.0f) << "read " << i << ", value " << e;
            // Holds for the status-only frames too: there the place keeps its -7.
            EXPECT_NE(frame[0], 99.0f);
        }
    }
}

// Ratios that cannot divide a count refuse the segment; the segment's own
// parameters override the construction's.
TEST(SpdetFilterTest, UnusableRatiosRefuseTheSegment)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    for (Kind kind : {kGate, kMnr}) {
        // NaN is listed on its own because it fails every ordered comparison: a check written as
        // "ratio <= 0" would let it pass.
        for (double ratio : {0.0, -1.0, nan, inf}) {
            SCOPED_TRACE(std::to_string(int(kind)) + " " + std::to_string(ratio));
            Kado::ParamSet params;
            params.insert("frame_rate_ratio_pri2sec", ratio);
            Fixture f(kind, Statuses(3, kSil));
            EXPECT_FALSE(f.open(params));
            EXPECT_NE(f.error().find("frame_rate_ratio_pri2sec"), std::string::npos);
            // A refused segment must fail before it touches an output or an input: the null array
            // is not written, and the detector's read count stays 0.
            EXPECT_EQ(f.filter->read_frame(nullptr, true, nullptr), Kado::statusErrE);
            EXPECT_EQ(f.detector.reads(), 0);
            // A later segment with a usable ratio runs.
            Kado::ParamSet good;
            // The refusal belongs to the segment, not to the filter: the same object opens again
            // once the ratio is usable.
            good.insert("frame_rate_ratio_pri2sec", 1.0);
            EXPECT_TRUE(f.open(good));
        }
        Kado::ParamSet zero;
        // A bad ratio given at construction, here as text, is reported by open_segment as well;
        // the constructor itself goes through.
        zero.insert("frame_rate_ratio_pri2sec", "0");
        Fixture f(kind, Statuses(3, kSil), zero);
        EXPECT_FALSE(f.open());
        // Ratio 2 given at the segment start, kept by the next one.
        Fixture g(kind, Statuses(9, kSil) + Statuses(4, kOk));
        Kado::ParamSet two;
        two.insert("frame_rate_ratio_pri2sec", 2.0);
        ASSERT_TRUE(g.open(two));
        // The second segment brings no parameters. Falling back to ratio 1 would start the gate's
        // data at frame 9 instead of 9 / 2 = 4.
        ASSERT_TRUE(g.open());
        std::string const out = g.run(true);
        EXPECT_EQ(out, kind == kGate ? Repeat("-", 5) + Tokens(" ", 4, 14) + " E" : Marked("", 4));
    }
}

TEST(SpdetFilterTest, SaveAudioCallsForSkippedAndPassedFrames)
{
    Kado::ParamSet params;
    params.insert("make_save_audio_callback", "true");
    Fixture f(kGate, Statuses(10, kSil) + Statuses(6, kOk), params);
    ASSERT_TRUE(f.open());
    // Exactly the ten silent frames. Their client calls are held back until the filter knows where
    // speech starts.
    EXPECT_EQ(f.run(true, 10), Repeat("-", 10));
    EXPECT_TRUE(f.client.saved.empty()) << "nothing before the change to speech";
    // The first of these reads makes the ten held-back calls and then the call for data frame 10,
    // so the client still sees the frames in order.
    EXPECT_EQ(f.run(true), Tokens("", 10, 14) + " E");
    // Ten frames without samples, four data frames, and the call at the end
    // of the data with the caller's array and the invalid status.
    std::vector<kado_test::ScriptedCallbacks::Call> expected(10, {0, 2});
    expected.insert(expected.end(), 5, {1, 2});
    EXPECT_EQ(f.client.saved, expected);
    // One flag per call, in order: ten skipped frames, then data frames 10 to 13, of which 11 is
    // marked silence, then the call at the end of the data.
    std::vector<int> const speech = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0};
    EXPECT_EQ(f.client.saved_speech, speech);

    // Without the switch, or without a client, nothing is called.
    Fixture off(kGate, Statuses(3, kSil) + Statuses(6, kOk));
    ASSERT_TRUE(off.open());
    off.run(true);
    EXPECT_TRUE(off.client.saved.empty());
    Fixture noClient(kGate, Statuses(3, kSil) + Statuses(6, kOk), params);
    // The call-back object remains but has no client behind it. The filter must take that as
    // nothing to call, not as an error.
    noClient.callback.set_client_call_back_ptr(nullptr);
    ASSERT_TRUE(noClient.open());
    EXPECT_EQ(noClient.run(true), Repeat("-", 3) + Tokens(" ", 3, 14) + " E");
    EXPECT_FALSE(noClient.filter->get_error_info().is_error());

    // A refusing client fails the change to speech, and a passed frame.
    for (int silence : {3, 0}) {
        // With 3 the refusal meets the first skipped frame at the change to speech; with 0 nothing
        // was skipped and it meets the first data frame.
        SCOPED_TRACE(silence);
        Fixture refused(kGate, Statuses(silence, kSil) + Statuses(6, kOk), params);
        refused.client.set_accept(false);
        ASSERT_TRUE(refused.open());
        EXPECT_EQ(refused.run(true), Repeat("-", silence) + (silence ? " X" : "X"));
        EXPECT_NE(refused.error().find("spdet_filter: error calling SaveAudioCallBack."),
                  std::string::npos);
        // The first refusal stops the calls: of the three skipped frames only one is offered to
        // the client.
        EXPECT_EQ(refused.client.saved.size(), 1u);
    }
}

// The stored frames: their statuses ("_" silence, "S" speech), whether
// every value is zero, and whether the buffer is marked ended.
std::string StoredFrames(Kado::FrameBuffer<float>& buffer, bool& zeros)
{
    std::string out;
    zeros = true;
    // The last published frame is an index, not a count, so it is included.
    for (int f = 0; f <= buffer.get_last_published_frame(); ++f) {
        Kado::DataStatus const* word = buffer.get_n_data_status(f);
        out += *word == Kado::dataOkE ? 'S' : *word == Kado::dataSilenceE ? '_' : '?';
        float const* values = buffer[f];
        // Two values are enough, because the buffer has the dimension of the data, not the
        // detector's 0; the test checks that separately.
        zeros = zeros && values[0] == 0.0f && values[1] == 0.0f;
    }
    // The "|" makes a missing end mark visible in the same comparison as the frames.
    return out + (buffer.is_end_of_data() ? "|" : "");
}

TEST(SpdetFilterTest, StoredDetectorFrames)
{
    struct Row {
        char const* name;
        std::vector<uint32_t> detector;
        int data_frames;
        std::string stored;
    };
    // Storing follows whichever input ends first: with six data frames only six of the eight
    // detector frames are stored, and with five detector frames the buffer ends at five although
    // the data goes on to eight.
    std::vector<Row> const rows = {
        // The detector is read along up to the data's frame: four in the
        // leading silence, 4 and 5 after data frames 4 and 5.
        {"data ends first", Statuses(3, kSil) + Statuses(5, kOk), 6, "___SSS|"},
        {"detector ends first", Statuses(3, kSil) + Statuses(2, kOk), 8, "___SS|"},
        {"never speech", Statuses(4, kSil), 8, "____|"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        Kado::ParamSet params;
        params.insert("store_spdet_features", "true");
        Fixture f(kGate, row.detector, params, row.data_frames);
        ASSERT_TRUE(f.open());
        f.run(true);
        EXPECT_EQ(f.rc, Kado::statusEofE);
        // Starts false, so the check below passes only if StoredFrames has run and found zeros.
        bool zeros = false;
        EXPECT_EQ(StoredFrames(*f.gate->get_spdet_buffer(), zeros), row.stored);
        EXPECT_EQ(f.gate->get_spdet_buffer()->get_dim(), 2);
        EXPECT_TRUE(zeros);
    }
    // As a ring of four frames, and again at the next segment.
    Kado::ParamSet params;
    params.insert("store_spdet_features", "true");
    params.insert("spdet_buffer.circular", "true");
    // Fourteen detector frames go through four places, so the ring wraps several times in each
    // segment.
    params.insert("spdet_buffer.size", 4);
    Fixture f(kGate, Statuses(2, kSil) + Statuses(12, kOk), params);
    // The second round shows that the buffer starts anew: frames counted on from the first segment
    // would not end at index 13 again.
    for (int segment = 0; segment < 2; ++segment) {
        ASSERT_TRUE(f.open());
        EXPECT_EQ(f.run(true), Repeat("-", 2) + Tokens(" ", 2, 14) + " E");
        Kado::FrameBuffer<float>* buffer = f.gate->get_spdet_buffer();
        EXPECT_EQ(buffer->get_last_published_frame(), 13);
        EXPECT_TRUE(buffer->is_end_of_data());
        // Frame indexes keep counting although only the latest four frames fit, so the status is
        // looked up for the newest one.
        EXPECT_EQ(*buffer->get_n_data_status(13), Kado::dataOkE);
    }
}

TEST(SpdetFilterTest, ClosingTheSegments)
{
    {
        // The gate reports its closing through the logger, so the log is captured here; the mnr
        // filter below prints to standard output and needs the other kind of capture.
        kado_test::LogCapture capture("INFO");
        Fixture f(kGate, Statuses(2, kOk));
        ASSERT_TRUE(f.open());
        f.filter->close_segment();
        EXPECT_TRUE(capture.contains(" Spdet_Filter ends here!"));
    }
    Fixture f(kMnr, Statuses(2, kOk));
    ASSERT_TRUE(f.open());
    // Started only after the segment is open, because the whole captured text is compared and must
    // hold nothing but the closing line.
    testing::internal::CaptureStdout();
    f.filter->close_segment();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Spdet_MNR_Filter ends here! \n");
}

}  // namespace spdet_filter_impl_kado_test
}  // namespace
