// FuserAssistFe: a side stream read on its own, with the module made to
// produce the frames the side stream lacks.
#include "fe_fuser_assist_fe_impl_kado.h"

#include <gtest/gtest.h>

#include "connector_log_capture.h"

#include "fe_fuser_assist_fe_impl_kado_doubles.h"
#include "frame_buffer_kado.h"

namespace {

using namespace Kado;
using kado_test::ScriptedSource;
using kado_test::SideStreamModule;

// The module's side buffer read through a reader of its own.
struct SideStreamFixture : ::testing::Test {
    SideStreamFixture() : reader(&module.side), fuser(ParamSet(), &module, &reader)
    {
        // The side buffer is opened here by hand because SideStreamModule::open_segment() just
        // returns true and does not touch it.
        module.side.open_segment(ParamSet());
        fuser.open_segment(ParamSet());
    }
    kado_test::ConnectorLogCapture log{"VERBOSE"};
    // Members are constructed in declaration order, so module must stay above reader, which takes
    // the address of module.side, and both above fuser, which takes their addresses. Destruction
    // runs the other way round and ends with the objects pointed to.
    SideStreamModule module;
    FrameBufferItf<float> reader;
    FuserAssistFe<float> fuser;
    // No side frame holds -1 (frame i is {i, 100 + i}), so a -1 left here shows that a read wrote
    // nothing.
    float out[2] = {-1.0f, -1.0f};
    DataStatus status;
};

TEST_F(SideStreamFixture, SecondaryFrameAtItsIndexIsReadWithoutThePrimary)
{
    module.ready = 2;
    module.read_frame(nullptr, false, nullptr);  // the module's own consumer reads frame 0
    // Counted after the module's own read, so the later comparison fails if the fuser makes even
    // one further call on the primary.
    int const reads = module.reads;
    ASSERT_EQ(statusOkE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(0.0f, out[0]);
    EXPECT_EQ(100.0f, out[1]);
    EXPECT_EQ(reads, module.reads);
    EXPECT_EQ(1, fuser.get_frame_index());
}

// On an empty secondary a non-blocking read lets the module make side frame 0 and still answers
// wait; the next call delivers that frame. The frame must be made just once, hence produced is 1
// after both calls.
TEST_F(SideStreamFixture, NonBlockingReadOnEmptySecondaryMakesThePrimaryComputeOneFrame)
{
    module.ready = 3;
    ASSERT_EQ(statusWaitE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(1, module.produced);
    EXPECT_EQ(0, module.get_frame_index());  // put back where its consumer left it
    EXPECT_EQ(0, fuser.get_frame_index());
    // A read that answers wait must leave the caller's output as it was.
    EXPECT_EQ(-1.0f, out[0]);

    ASSERT_EQ(statusOkE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(0.0f, out[0]);
    EXPECT_EQ(100.0f, out[1]);
    EXPECT_EQ(1, fuser.get_frame_index());
    EXPECT_EQ(1, module.produced);
}

TEST_F(SideStreamFixture, PrimaryIsMovedToTheSecondaryIndexAndPutBack)
{
    module.ready = 5;
    float primary_out;
    // Three reads fill side frames 0 to 2. The seek to 1 that follows is accepted because the
    // module refuses only frames below 0 or beyond produced, which is 3 here.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(statusOkE, module.read_frame(&primary_out, false, nullptr));
    module.set_frame_index(1);  // the module's consumer stands at 1
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(statusOkE, fuser.read_frame(out, false, &status));
    // The fuser now stands at 3, where the side buffer has nothing. The module is moved from 1 to
    // 3, makes side frame 3 there (produced becomes 4) and goes back to 1, so its own consumer
    // notices nothing.
    ASSERT_EQ(statusWaitE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(4, module.produced);
    EXPECT_EQ(1, module.get_frame_index());
    ASSERT_EQ(statusOkE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(3.0f, out[0]);
}

// Blocking differs from the waiting case above in that the secondary is tried again after the
// primary has run, so one call both makes and returns frame 0. The status word 2 is the one the
// module pushed with the side frame.
TEST_F(SideStreamFixture, BlockingReadReturnsTheFrameThePrimaryProduced)
{
    module.ready = 1;
    ASSERT_EQ(statusOkE, fuser.read_frame(out, true, &status));
    EXPECT_EQ(0.0f, out[0]);
    EXPECT_EQ(2u, status.get_word());
    EXPECT_EQ(0, module.get_frame_index());
    EXPECT_EQ(1, fuser.get_frame_index());
}

TEST_F(SideStreamFixture, BlockingReadThatStillFindsNothingFails)
{
    module.ready = 0;  // the module itself has to wait
    // A blocking read may not answer wait. The module has no frame ready, the secondary stays
    // empty, and the fuser turns that into an error with a message and code of its own.
    EXPECT_EQ(statusErrE, fuser.read_frame(out, true, &status));
    EXPECT_NE(std::string::npos, fuser.get_error_info().get_message().find(
                                     "FuserAssistFe: blocking read to read_frame returned wait."));
    EXPECT_EQ(-1, fuser.get_error_info().get_code());
    EXPECT_EQ(0, module.get_frame_index());
}

TEST_F(SideStreamFixture, EndOfTheSecondaryLeavesThePrimaryAlone)
{
    module.ready = 1;
    module.ended = true;
    float primary_out;
    // The second pass finds index 1 at the ready limit with ended set, so the module marks the end
    // in its side buffer and answers end, which stops the loop.
    while (module.read_frame(&primary_out, false, nullptr) == statusOkE) {}
    module.set_frame_index(0);
    int const reads = module.reads;
    // Both counters are taken after the seek to 0, so they cover just what the fuser does. The end
    // comes from the secondary itself, and asking the primary for more would be pointless,
    // blocking or not.
    int const seeks = module.seeks;
    ASSERT_EQ(statusOkE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(statusEofE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(statusEofE, fuser.read_frame(out, true, &status));
    EXPECT_EQ(reads, module.reads);
    EXPECT_EQ(seeks, module.seeks);
}

TEST_F(SideStreamFixture, DimensionAndPositioningFollowTheSecondary)
{
    module.ready = 3;
    module.read_frame(nullptr, false, nullptr);
    module.read_frame(nullptr, false, nullptr);
    fuser.open_segment(ParamSet());
    // The module's own frames have dimension 1 and its side frames 2, so the value 2 can only come
    // from the secondary.
    EXPECT_EQ(2, fuser.get_dim());
    EXPECT_TRUE(fuser.set_frame_index(1));
    EXPECT_EQ(1, reader.get_frame_index());
    ASSERT_EQ(statusOkE, fuser.read_frame(out, false, &status));
    EXPECT_EQ(1.0f, out[0]);
}

// Failures of the streams read through, with scripted streams.
TEST(FuserAssistFeErrorTest, FailuresCarryTheirContext)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    // Each row makes one step of the read fail. The primary starts at 3, where the secondary
    // stands, except in the last row: there it starts at 5 and has to be moved first, which the
    // source refuses.
    struct Case {
        char const* name;
        int secondary_first;  // first answer of the secondary
        int primary_answer;
        bool primary_seek_ok;
        int primary_index;  // p0; the secondary stands at 3
        bool blocking;
        char const* context;
        char const* origin;
    } const cases[] = {
        {"secondary fails", statusErrE, statusOkE, true, 3, false,
         "Error reading secondary stream frame 3", "secondary broke"},
        {"primary fails", statusWaitE, statusErrE, true, 3, false,
         "Error reading primary stream frame 3", "primary broke"},
        {"primary cannot be positioned", statusWaitE, statusOkE, false, 5, false,
         "Error setting primary stream to frame 3", "cannot seek"},
    };
    for (Case const& c : cases) {
        ScriptedSource primary;
        ScriptedSource secondary;
        primary.index = c.primary_index;
        primary.seek_ok = c.primary_seek_ok;
        primary.script = {c.primary_answer};
        primary.error_text = "primary broke";
        secondary.index = 3;
        secondary.script = {c.secondary_first};
        secondary.error_text = "secondary broke";
        FuserAssistFe<float> fuser(ParamSet(), &primary, &secondary);
        float out = 0;
        EXPECT_EQ(statusErrE, fuser.read_frame(&out, c.blocking, nullptr)) << c.name;
        std::string const& message = fuser.get_error_info().get_message();
        // The fuser's context must open the message, with the text of the failing stream kept
        // behind it, so that both the frame and the cause can be read from one error.
        EXPECT_EQ(0u, message.find(c.context)) << c.name << ": " << message;
        EXPECT_NE(std::string::npos, message.find(c.origin)) << c.name << ": " << message;
    }
}

// Both streams stand at 3, so the primary is already on the wanted frame. Its successful read
// moves it to 4, and the way back to 3 is refused. The read must fail then, as the primary's
// consumer would otherwise lose a frame.
TEST(FuserAssistFeErrorTest, PrimaryThatCannotBePutBackFails)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ScriptedSource primary;
    ScriptedSource secondary;
    primary.index = 3;
    primary.script = {statusOkE};
    secondary.index = 3;
    secondary.script = {statusWaitE};
    FuserAssistFe<float> fuser(ParamSet(), &primary, &secondary);
    primary.seek_ok = false;
    EXPECT_EQ(statusErrE, fuser.read_frame(nullptr, false, nullptr));
    EXPECT_EQ(0u,
              fuser.get_error_info().get_message().find("Error setting primary stream to frame 3"));
}

}  // namespace
