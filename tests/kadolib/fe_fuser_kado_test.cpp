// FeFuser: frames of several inputs side by side.
#include "fe_fuser_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "assembly_frames.h"
#include "kado_log_capture.h"

namespace {

using Kado::DataStatus;
using Kado::FeFuser;
using Kado::ParamSet;
using Kado::StatusCode;
using kado_test::AssemblySource;
using kado_test::labelled_frame;
using ::testing::HasSubstr;

// The first vector is taken by value so that it can be extended and returned without changing the
// caller's copy.
std::vector<float> concat(std::vector<float> a, std::vector<float> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Dimensions add up in input order, 13 + 1 = 14, but only open_segment() asks for them, so the
// dimension is 0 before it. The end of the first input ends the fused stream, and the index stays
// at 2 because no third frame was delivered.
TEST(FeFuser, FusesInputsInOrder)
{
    AssemblySource first(13);
    AssemblySource second(1);
    first.script("a b end");
    second.script("x y");
    FeFuser<float> fuser(&first, &second);
    EXPECT_EQ(fuser.get_dim(), 0);
    ASSERT_TRUE(fuser.open_segment(ParamSet()));
    EXPECT_EQ(fuser.get_dim(), 14);
    EXPECT_EQ(fuser.get_frame_count(), -1);
    std::vector<float> out(14);
    DataStatus word(0);
    ASSERT_EQ(fuser.read_frame(out.data(), true, &word), Kado::statusOkE);
    EXPECT_EQ(out, concat(labelled_frame('a', 13), labelled_frame('x', 1)));
    EXPECT_EQ(word.get_word(), 2u);
    ASSERT_EQ(fuser.read_frame(out.data(), true, &word), Kado::statusOkE);
    EXPECT_EQ(out, concat(labelled_frame('b', 13), labelled_frame('y', 1)));
    EXPECT_EQ(fuser.get_frame_index(), 2);
    EXPECT_EQ(fuser.read_frame(out.data(), true, &word), Kado::statusEofE);
    EXPECT_EQ(fuser.get_frame_index(), 2);
}

// The first input is read once and its frame kept while the second waits. The repeated call goes
// on with the second input; reading the first again would pair b with x and put the streams out of
// step.
TEST(FeFuser, WaitResumesWithTheInputThatWaited)
{
    AssemblySource first(13);
    AssemblySource second(1);
    first.script("a b");
    second.script("wait x y");
    FeFuser<float> fuser(&first, &second);
    ASSERT_TRUE(fuser.open_segment(ParamSet()));
    std::vector<float> out(14);
    EXPECT_EQ(fuser.read_frame(out.data(), false, nullptr), Kado::statusWaitE);
    EXPECT_EQ(first.reads(), 1);
    ASSERT_EQ(fuser.read_frame(out.data(), false, nullptr), Kado::statusOkE);
    EXPECT_EQ(first.reads(), 1);  // input 1 is not read again for this frame
    EXPECT_EQ(out, concat(labelled_frame('a', 13), labelled_frame('x', 1)));
    // Once a frame is complete the next read starts from the first input again, which gives b with
    // y.
    ASSERT_EQ(fuser.read_frame(out.data(), false, nullptr), Kado::statusOkE);
    EXPECT_EQ(out, concat(labelled_frame('b', 13), labelled_frame('y', 1)));
}

// One silent input is enough to make the whole frame silent, even though the other delivers x. The
// mark belongs to that frame alone: the following one, a with y, has word 2 again.
TEST(FeFuser, SilentInputMakesTheFrameSilent)
{
    AssemblySource first(2);
    AssemblySource second(2);
    first.script("sil a");
    second.script("x y");
    FeFuser<float> fuser(&first, &second);
    ASSERT_TRUE(fuser.open_segment(ParamSet()));
    DataStatus word(0);
    ASSERT_EQ(fuser.read_frame(nullptr, true, &word), Kado::statusOkE);
    EXPECT_TRUE(word == Kado::dataSilenceE);
    EXPECT_FALSE(word == Kado::dataOkE);
    ASSERT_EQ(fuser.read_frame(nullptr, true, &word), Kado::statusOkE);
    EXPECT_EQ(word.get_word(), 2u);
}

TEST(FeFuser, NullOutputConsumesAFrameOfEveryInput)
{
    AssemblySource first(3);
    AssemblySource second(2);
    first.script("a b");
    second.script("x y");
    FeFuser<float> fuser(&first, &second);
    ASSERT_TRUE(fuser.open_segment(ParamSet()));
    // No output is passed here, yet each input must still move by one frame, or the inputs would
    // drift apart for later reads.
    EXPECT_EQ(fuser.compute(true, false), Kado::statusOkE);
    EXPECT_EQ(first.get_frame_index(), 1);
    EXPECT_EQ(second.get_frame_index(), 1);
}

TEST(FeFuser, Failures)
{
    {
        AssemblySource first(13);
        // An input of dimension 0 makes the opening fail. Inputs are numbered from 0 in the
        // message, so "the 1 input" is the second one.
        AssemblySource second(0);
        FeFuser<float> fuser(&first, &second);
        EXPECT_FALSE(fuser.open_segment(ParamSet()));
        EXPECT_EQ(fuser.get_error_info().get_code(), -1);
        EXPECT_THAT(fuser.get_error_info().get_message(),
                    HasSubstr("FeFuser: unable to obtain get_dim from the 1 input"));
        // After a failed opening a read is refused before any input is touched, as the zero read
        // count shows.
        EXPECT_EQ(fuser.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(first.reads(), 0);
    }
    // rc is what the second input answers and code the error code expected from the fuser, with 0
    // for no error. The third row answers a status the fuser does not know, and the last an
    // accepted read whose data word is invalid.
    struct Case {
        char const* second;
        int rc;
        int code;
        char const* message;
    } const cases[] = {
        {"err", Kado::statusErrE, 7, "Error reading input number 1, frame number 0."},
        {"end", Kado::statusEofE, 0, ""},
        {"", 3, 10, "Status code (3) from read_frame() is not supported."},
        {"", 1, 13, "Invalid data from previous front end"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        AssemblySource first(2);
        AssemblySource second(1);
        first.script("a");
        if (c.rc == 3) {
            second.answer(3);
        } else if (c.code == 13) {
            second.values({1.0f}, 1);  // invalid, not silence
        } else {
            second.script(c.second);
        }
        FeFuser<float> fuser(&first, &second);
        ASSERT_TRUE(fuser.open_segment(ParamSet()));
        DataStatus word(0);
        // The unknown status and the invalid word both reach the caller as an error, not as the
        // value the input gave. The other rows keep their status, so an end stays an end without
        // an error record.
        int const expected = c.code == 13 || c.rc == 3 ? Kado::statusErrE : c.rc;
        EXPECT_EQ(fuser.read_frame(nullptr, true, &word), expected);
        EXPECT_EQ(fuser.get_error_info().get_code(), c.code);
        if (c.code != 0) {
            EXPECT_THAT(fuser.get_error_info().get_message(), HasSubstr(c.message));
        }
        // Whatever the failure, the frame is not counted, although the first input had a frame to
        // give.
        EXPECT_EQ(fuser.get_frame_index(), 0);
    }
    {
        // An input whose dimension changed after open_segment would write
        // beyond its place in the frame: refused.
        AssemblySource first(2);
        AssemblySource second(1);
        first.script("a");
        second.script("x");
        FeFuser<float> fuser(&first, &second);
        // Without a successful opening there are no dimensions to lay a frame out by, so this read
        // fails.
        EXPECT_EQ(fuser.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        ASSERT_TRUE(fuser.open_segment(ParamSet()));
        // The frame was laid out for 2 + 1 = 3 values, and 40 from the second input would run past
        // its one place. The check comes before that input is read, so its read count stays 0.
        second.set_dim(40);
        EXPECT_EQ(fuser.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(second.reads(), 0);
    }
}

}  // namespace

namespace {

// The trace shows the index after the call: 1 once the first frame is delivered, and still 1 when
// the second read waits. The data status is part of the text only when a frame was delivered.
TEST(FeFuser, DebugTraces)
{
    kado_test::LogCapture capture("DEBUG");
    AssemblySource first(2);
    AssemblySource second(1);
    first.script("a b");
    second.script("x wait");
    FeFuser<float> fuser(&first, &second);
    ASSERT_TRUE(fuser.open_segment(ParamSet()));
    DataStatus word(0);
    ASSERT_EQ(fuser.read_frame(nullptr, false, &word), Kado::statusOkE);
    ASSERT_EQ(fuser.read_frame(nullptr, false, &word), Kado::statusWaitE);
    std::vector<std::string> const messages = capture.messages();
    EXPECT_THAT(messages, ::testing::Contains(
                              "fuser::read_frame() rc=(1) data_status=(2) get_frame_index()=(1)"));
    EXPECT_THAT(messages, ::testing::Contains("fuser::read_frame() rc=(0) get_frame_index()=(1)"));
}

}  // namespace
