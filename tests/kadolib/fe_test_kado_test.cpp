// FeTest: the pass-through that answers chosen results, statuses and
// interface values, always or at random.
#include "fe_test_kado.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "scripted_frame_source.h"

namespace {

using Kado::DataStatus;
using Kado::FeTest;
using Kado::ParamSet;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;

// No scripted frame holds this value (they hold 1, 2 and 3), so finding it after a read proves
// that the buffer was left alone.
float const kUntouched = -7.0f;
// Differs from every word the cases expect to be delivered, so a status word the module did not
// write can be told from one it did.
uint32_t const kUnsetWord = 0x5a5a;

// Values go in as text, "-1" for instance, just as a parameter file would give them.
ParamSet params_of(std::vector<std::pair<std::string, std::string>> const& entries)
{
    ParamSet params;
    for (auto const& e : entries)
        params.insert(e.first, e.second);
    return params;
}

// What one read gave.
struct Read {
    int rc;
    uint32_t word;  // the caller's status word after the read
    bool written;   // out was written
};

// Frames of dimension 2 holding their number + 1, status words 2, 4, 2.
ScriptedFrameSource three_frames()
{
    return ScriptedFrameSource(
        2, {{{1, 1}, Kado::dataOkE}, {{2, 2}, Kado::dataSilenceE}, {{3, 3}, Kado::dataOkE}},
        Kado::statusEofE);
}

// Buffer and status word are new for each read, so nothing left by an earlier read can pass for a
// write of this one. Only out[0] is looked at to decide whether data was written.
Read read_one(FeTest& module, bool blocking = false)
{
    std::vector<float> out(2, kUntouched);
    DataStatus status(kUnsetWord);
    int const rc = module.read_frame(out.data(), blocking, &status);
    return {rc, status.get_word(), out[0] != kUntouched};
}

TEST(FeTest, ParameterSetsAgainstAScriptedSource)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> params;
        std::vector<int> answers;  // scripted answers of the input's reads
        // The source holds three frames, so in a pass-through the fourth read is the one that
        // meets the end.
        std::vector<Read> reads;   // four reads
        // Tells whether the input was consulted. Forcing both the code and the status leaves it
        // unread (0); forcing one of them, or neither, reads it once per call (4).
        int input_reads;
        // The brackets name where a value came from: prev is the input, forced is a parameter. A
        // status is logged only when the answer is 1.
        char const* log;    // a DEBUG text the reads log
        char const* error;  // the error record's message begins so ("" none)
        int code;
    };
    uint32_t const u = kUnsetWord;
    // Two rules run through the table. The caller's status word is written only when the answer is
    // 1. Data is written only when both answer and status come from the input and the status is 2.
    // So by default the silent second frame gives {1, 4, false}: it is counted and its status
    // delivered, but the buffer stays untouched. With code 1 forced, the fourth read goes past the
    // end and still answers 1, with word 1 as its status.
    Case const cases[] = {
        {"defaults: a transparent pass-through",
         {},
         {},
         {{1, 2, true}, {1, 4, false}, {1, 2, true}, {-1, u, false}},
         4,
         "fe_test::read_frame() rc[prev]=(1) data_status[prev]=(4) get_frame_index()=(2)",
         "",
         0},
        {"code -1, status 4: the input is never read",
         {{"read_frame_status_code_int", "-1"}, {"read_frame_data_status_int", "4"}},
         {},
         {{-1, u, false}, {-1, u, false}, {-1, u, false}, {-1, u, false}},
         0,
         "fe_test::read_frame() rc[forced]=(-1) get_frame_index()=(0)",
         "",
         0},
        {"code 1: each read consumes a frame, delivers its status, no data",
         {{"read_frame_status_code_int", "1"}},
         {},
         {{1, 2, false}, {1, 4, false}, {1, 2, false}, {1, 1, false}},
         4,
         "fe_test::read_frame() rc[forced]=(1) data_status[prev]=(4) get_frame_index()=(2)",
         "",
         0},
        {"code 1, status 2 forced: frames counted, the input never read",
         {{"read_frame_status_code_int", "1"}, {"read_frame_data_status_int", "2"}},
         {},
         {{1, 2, false}, {1, 2, false}, {1, 2, false}, {1, 2, false}},
         0,
         "fe_test::read_frame() rc[forced]=(1) data_status[forced]=(2) get_frame_index()=(4)",
         "",
         0},
        {"status 4: frames delivered as silence, without data",
         {{"read_frame_data_status_int", "4"}},
         {},
         {{1, 4, false}, {1, 4, false}, {1, 4, false}, {-1, u, false}},
         4,
         "fe_test::read_frame() rc[prev]=(1) data_status[forced]=(4) get_frame_index()=(3)",
         "",
         0},
        {"code -2: an error of no record",
         {{"read_frame_status_code_int", "-2"}, {"read_frame_data_status_int", "2"}},
         {},
         {{-2, u, false}, {-2, u, false}, {-2, u, false}, {-2, u, false}},
         0,
         "fe_test::read_frame() rc[forced]=(-2) get_frame_index()=(0)",
         "",
         0},
        {"code 0 with the input's status: the input is read, its answer ignored",
         {{"read_frame_status_code_int", "0"}},
         {},
         {{0, u, false}, {0, u, false}, {0, u, false}, {0, u, false}},
         4,
         "fe_test::read_frame() rc[forced]=(0) get_frame_index()=(0)",
         "",
         0},
        {"code 5: refused at every read",
         {{"read_frame_status_code_int", "5"}},
         {},
         {{-2, u, false}, {-2, u, false}, {-2, u, false}, {-2, u, false}},
         4,
         "fe_test::read_frame() rc[forced]=(-2) get_frame_index()=(0)",
         "Status code provided in paramset is not supported.",
         10},
        {"the input's status pointer left out",
         {{"previous_fe_read_frame_null_data_status", "true"}},
         {},
         {{1, 1, false}, {1, 1, false}, {1, 1, false}, {-1, u, false}},
         4,
         "fe_test::read_frame() rc[prev]=(1) data_status[prev]=(1) get_frame_index()=(1)",
         "",
         0},
        {"the input answers 3",
         {},
         {3},
         {{-2, u, false}, {1, 2, true}, {1, 4, false}, {1, 2, true}},
         4,
         "fe_test::read_frame() rc[prev]=(-2) get_frame_index()=(0)",
         "Status code from previous front end is not supported.",
         10},
        {"the input fails",
         {},
         {-2},
         {{-2, u, false}, {1, 2, true}, {1, 4, false}, {1, 2, true}},
         4,
         "fe_test::read_frame() rc[prev]=(-2) get_frame_index()=(0)",
         "Error status code received while reading frame.",
         7},
        {"the input waits",
         {},
         {0},
         {{0, u, false}, {1, 2, true}, {1, 4, false}, {1, 2, true}},
         4,
         "fe_test::read_frame() rc[prev]=(0) get_frame_index()=(0)",
         "",
         0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The lines looked for are logged at DEBUG. A capture for each case keeps the lines of one
        // case from satisfying the next.
        kado_test::LogCapture log("DEBUG");
        ScriptedFrameSource source = three_frames();
        // A scripted answer other than 1 uses up no frame: after a first answer of 3, the next
        // three reads still deliver all three frames, with the words 2, 4 and 2.
        source.script_answers(c.answers);
        FeTest module(params_of(c.params), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        for (size_t i = 0; i < c.reads.size(); ++i) {
            Read const got = read_one(module);
            EXPECT_EQ(c.reads[i].rc, got.rc) << "read " << i;
            EXPECT_EQ(c.reads[i].word, got.word) << "read " << i;
            EXPECT_EQ(c.reads[i].written, got.written) << "read " << i;
        }
        EXPECT_EQ(c.input_reads, source.reads());
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        // An empty text means that no error may be on record. That holds even for the forced code
        // -2, where every read answers an error and the record stays empty.
        if (*c.error) {
            EXPECT_NE(std::string::npos, module.get_error_info().get_message().find(c.error))
                << module.get_error_info().get_message();
            EXPECT_EQ(c.code, module.get_error_info().get_code());
        } else {
            EXPECT_FALSE(module.get_error_info().is_error())
                << module.get_error_info().get_message();
        }
    }
}

TEST(FeTest, ABlockingReadMeetingAWaitIsAnError)
{
    kado_test::LogCapture quiet("FATAL");
    ScriptedFrameSource source = three_frames();
    source.script_answers({0});
    FeTest module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // The same scripted 0 is passed on as a wait when the read does not block; here the caller
    // asked to block, so it turns into an error.
    EXPECT_EQ(-2, read_one(module, true).rc);
    EXPECT_EQ(0u, module.get_error_info().get_message().rfind(
                      "Received wait status on read_frame() when blocking is requested.", 0));
    // The input was asked exactly once, and with the caller's blocking flag.
    EXPECT_EQ(std::vector<bool>({true}), source.blocking_flags());
}

TEST(FeTest, InterfaceValues)
{
    kado_test::LogCapture quiet("FATAL");
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        int dim;
        int frame_index;  // after one read
        bool always_valid;
        bool opened;
    };
    // For the dimension, -1 and 40 are returned as given, while -2 and -9 leave the input's own 2
    // in place. The forced index 7 replaces the count, which would be 1 after one read.
    Case const cases[] = {
        {{}, 2, 1, false, true},
        {{{"get_dim_return_value", "-1"}}, -1, 1, false, true},
        {{{"get_dim_return_value", "-2"}}, 2, 1, false, true},
        {{{"get_dim_return_value", "-9"}}, 2, 1, false, true},
        {{{"get_dim_return_value", "40"}}, 40, 1, false, true},
        {{{"get_frame_index_return_value", "7"}}, 2, 7, false, true},
        {{{"is_data_always_valid_return_value", "true"}}, 2, 1, true, true},
        {{{"open_segment_return_value", "false"}}, 2, 1, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.params));
        ScriptedFrameSource source = three_frames();
        FeTest module(params_of(c.params), nullptr, &source);
        // The forced false changes only the answer. The segment is opened all the same, unlike the
        // refusal of an input without dimension further down, after which reads fail.
        EXPECT_EQ(c.opened, module.open_segment(ParamSet()));
        // Set up for reading even when the answer was false.
        EXPECT_EQ(1, read_one(module).rc);
        EXPECT_EQ(c.dim, module.get_dim());
        EXPECT_EQ(c.frame_index, module.get_frame_index());
        EXPECT_EQ(c.always_valid, module.is_data_always_valid());
    }
    {
        SCOPED_TRACE("an input of no dimension");
        ScriptedFrameSource source(0, {}, Kado::statusEofE);
        FeTest module(ParamSet(), nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_EQ(4, module.get_error_info().get_code());
        EXPECT_EQ(0u, module.get_error_info().get_message().rfind(
                          "Dimension for features from previous front end is not valid (0). It "
                          "should be at least >= 1.",
                          0));
        // This open really failed, so the read answers an error and the input is never reached.
        EXPECT_EQ(-2, read_one(module).rc);
        EXPECT_EQ(0, source.reads());
    }
    {
        SCOPED_TRACE("an input whose dimension grows in mid-segment");
        kado_test::ScriptedSegmentSource<float> source(4, 2);
        FeTest module(ParamSet(), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        // The module opened with the smaller dimension, so the growth has to be caught by the next
        // read, which must fail instead of delivering the larger frame.
        source.set_dim(50);
        EXPECT_EQ(-2, read_one(module).rc);
        EXPECT_EQ(Kado::errorStepFailedE, module.get_error_info().get_code());
    }
}

// Which of n reads the module forced (answered 0 where the input gives 1).
std::vector<bool> forced_reads(int n)
{
    // The source holds as many frames as there will be reads. Each read takes one, forced or not,
    // so the input never comes to its end and an unforced read always answers 1.
    ScriptedFrameSource source(1, ScriptedFrameSource::numbered(n, 1), Kado::statusEofE);
    // Forces code 0 on 30 percent of the reads. Since the input itself never waits here, a 0 can
    // only be a forced answer.
    FeTest module(params_of({{"read_frame_status_code_int", "0"},
                             {"read_frame_status_code_random_gen", "30"}}),
                  nullptr, &source);
    EXPECT_TRUE(module.open_segment(ParamSet()));
    std::vector<bool> forced;
    for (int i = 0; i < n; ++i) {
        // Neither data nor status is wanted, only the answer, so both pointers are null.
        int const rc = module.read_frame(nullptr, false, nullptr);
        EXPECT_TRUE(rc == 0 || rc == 1) << rc;
        forced.push_back(rc == 0);
    }
    return forced;
}

TEST(FeTest, RandomForcingAppliesToItsShareOfTheReads)
{
    kado_test::LogCapture quiet("FATAL");
    std::vector<bool> const first = forced_reads(10000);
    int count = 0;
    for (bool f : first)
        count += f ? 1 : 0;
    // The expected count is 3000 with a standard deviation of about 46, so the limits of 200
    // either way leave more than four deviations of room.
    EXPECT_GE(count, 2800);
    EXPECT_LE(count, 3200);
    // Each construction restarts the sequence.
    EXPECT_EQ(first, forced_reads(10000));

    // The long runs above were made under the quiet capture. This one starts afterwards and takes
    // in the DEBUG lines of 50 reads only.
    kado_test::LogCapture log("DEBUG");
    std::vector<bool> const few = forced_reads(50);
    // The percentage 30 shows up in the log as the share 0.30. The text stops at the opening
    // bracket of the index, so it matches a forced read at whatever index it happens.
    int logged =
        log.count("fe_test::read_frame() rc[randomly forced(0.30)]=(0) get_frame_index()=(");
    int forced = 0;
    for (bool f : few)
        forced += f ? 1 : 0;
    // Without this check, a run with no forced read at all would make the comparison below hold as
    // 0 equals 0.
    EXPECT_GT(forced, 0);
    EXPECT_EQ(forced, logged);
}

}  // namespace
