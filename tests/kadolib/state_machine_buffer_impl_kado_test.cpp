// The frame-assembly buffer's driver: conversions on push and pop, and its
// refusals.  The policies' sequences are in the tests of each policy.
#include "state_machine_buffer_impl_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "assembly_policy_driver.h"
#include "state_machine_buffer_context_kado.h"
#include "state_machine_buffer_window_kado.h"

namespace {

using Kado::DataStatus;
using Kado::StatusCode;
using kado_test::assembly_params;
using kado_test::labelled_frame;
using ::testing::HasSubstr;

// Checks the layer between callers and policies: a push turns a status code and a data word into
// one frame status, and a pop turns it back into code, word and values. The tests cover calls made
// before init, the bits of the caller's word that a pop changes, and refusals, which must leave
// queued frames and policy state as they were. The context and window policies serve as carriers,
// with sizes so small that the content of the queue is known after each push.
typedef Kado::StateMachineBuffer<Kado::StateMachineBufferContext<float>, float> ContextBuffer;
typedef Kado::StateMachineBuffer<Kado::StateMachineBufferWindow<float>, float> WindowBuffer;

TEST(StateMachineBuffer, BeforeInit)
{
    ContextBuffer buffer;
    // Before init size() answers -1, and the buffer does not report itself as empty either. A
    // caller that pops until empty() is true must therefore have a successful init behind it.
    EXPECT_EQ(buffer.size(), -1);
    EXPECT_FALSE(buffer.empty());
    EXPECT_EQ(buffer.get_input_dim(), 0);
    EXPECT_EQ(buffer.get_output_dim(), 0);
    std::vector<float> out(4);
    // Starts as statusOkE so that the change to statusErrE on failure can be seen.
    StatusCode status = Kado::statusOkE;
    DataStatus data(2);
    EXPECT_FALSE(buffer.pop_frame(out.data(), status, data));
    EXPECT_EQ(status, Kado::statusErrE);
    EXPECT_EQ(buffer.get_error_info().get_code(), 13);
    EXPECT_THAT(buffer.get_error_info().get_message(),
                HasSubstr("Error on pop_frame() call of state machine buffer."));
    EXPECT_THAT(buffer.get_error_info().get_message(),
                HasSubstr("initialization has not been performed yet"));
}

TEST(StateMachineBuffer, PopOnEmptyBufferKeepsOtherBits)
{
    ContextBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(2, 1, 1)));
    EXPECT_EQ(buffer.get_input_dim(), 2);
    EXPECT_EQ(buffer.get_output_dim(), 6);
    EXPECT_TRUE(buffer.empty());
    std::vector<float> out(6, -1.0f);
    StatusCode status = Kado::statusOkE;
    DataStatus data(8 | 2);  // a module mark and dataOkE
    // A failed pop sets bit 1 in the caller's word and keeps the others: 8 | 2 = 10 becomes 11.
    // The fill of -1.0f shows that out was left alone.
    EXPECT_FALSE(buffer.pop_frame(out.data(), status, data));
    EXPECT_EQ(status, Kado::statusErrE);
    EXPECT_EQ(data.get_word(), 8u | 2u | 1u);
    EXPECT_THAT(buffer.get_error_info().get_message(),
                HasSubstr("Buffer is empty. no frame to \"pop\"."));
    EXPECT_EQ(out, std::vector<float>(6, -1.0f));

    std::vector<float> a = labelled_frame('a', 2);
    // Word 4 is silence, which waits for no context and is queued at once. The pop with a null
    // pointer must fail without taking it, although a silence frame has no values to write.
    ASSERT_TRUE(buffer.push_frame(a.data(), Kado::statusOkE, DataStatus(4)));
    EXPECT_FALSE(buffer.pop_frame(nullptr, status, data));
    EXPECT_EQ(buffer.get_error_info().get_code(), 10);
    EXPECT_THAT(buffer.get_error_info().get_message(),
                HasSubstr("Pointer for output data is invalid (null)."));
    EXPECT_EQ(buffer.size(), 1);  // the frame stays
}

// Pushed (code, word) -> what the policy sees, and what a pop gives back.
TEST(StateMachineBuffer, PushAndPopConvertStatuses)
{
    struct Case {
        StatusCode code;
        uint32_t pushed;
        bool accepted;
        StatusCode popped;
        // For speech and silence the pop replaces the low three bits and keeps the rest: 1 | 2 |
        // 16 becomes 4 | 16 on silence. The end frame adds bit 1 and clears nothing, so 2 | 16
        // becomes 1 | 2 | 16.
        uint32_t word_before;  // the caller's word before the pop
        uint32_t word_after;
        bool values;  // out written
    } const cases[] = {
        {Kado::statusOkE, 2, true, Kado::statusOkE, 1, 2, true},
        // Both ok and silence: a speech frame.
        {Kado::statusOkE, 2 | 4, true, Kado::statusOkE, 1, 2, true},
        // A module mark on the pushed frame does not reach the popped frame.
        {Kado::statusOkE, 2 | 8, true, Kado::statusOkE, 1, 2, true},
        {Kado::statusOkE, 4, true, Kado::statusOkE, 1 | 2 | 16, 4 | 16, false},
        {Kado::statusEofE, 0, true, Kado::statusEofE, 2 | 16, 1 | 2 | 16, false},
        {Kado::statusOkE, 1, false, Kado::statusOkE, 0, 0, false},
        {Kado::statusOkE, 0, false, Kado::statusOkE, 0, 0, false},
        {Kado::statusOkE, 8, false, Kado::statusOkE, 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " word " << c.pushed);
        ContextBuffer buffer;
        // L=0 and R=0 make windows of one frame, so an accepted push can be popped at once without
        // an end frame to flush it.
        ASSERT_TRUE(buffer.init(assembly_params(2, 0, 0)));
        std::vector<float> a = labelled_frame('a', 2);
        EXPECT_EQ(buffer.push_frame(a.data(), c.code, DataStatus(c.pushed)), c.accepted);
        // Words 1, 0 and 8 carry neither the ok bit 2 nor the silence bit 4. Such a push queues
        // nothing and leaves the policy in its start state.
        if (!c.accepted) {
            EXPECT_EQ(buffer.get_error_info().get_code(), 10);
            EXPECT_THAT(buffer.get_error_info().get_message(),
                        HasSubstr("This value of frame status is not supported."));
            EXPECT_EQ(buffer.size(), 0);
            EXPECT_EQ(buffer.get_policy().get_state(),
                      Kado::StateMachineBufferContext<float>::StateStartE);
            continue;
        }
        std::vector<float> out(2, -1.0f);
        StatusCode status = Kado::statusErrE;
        DataStatus data(c.word_before);
        ASSERT_TRUE(buffer.pop_frame(out.data(), status, data));
        EXPECT_EQ(status, c.popped);
        EXPECT_EQ(data.get_word(), c.word_after);
        EXPECT_EQ(out, c.values ? a : std::vector<float>(2, -1.0f));
    }
}

TEST(StateMachineBuffer, PushRefusals)
{
    ContextBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(2, 1, 1)));
    // Even the end of data needs a frame pointer.
    EXPECT_FALSE(buffer.push_frame(nullptr, Kado::statusEofE, DataStatus(1)));
    EXPECT_EQ(buffer.get_error_info().get_code(), 10);
    EXPECT_THAT(buffer.get_error_info().get_message(),
                HasSubstr("Pointer feats to input data is invalid (null)."));
    std::vector<float> a = labelled_frame('a', 2);
    // These codes have no matching frame status, whatever the data word says: word 2 is accepted
    // when it comes with statusOkE.
    for (StatusCode code : {Kado::statusWaitE, Kado::statusErrE}) {
        EXPECT_FALSE(buffer.push_frame(a.data(), code, DataStatus(2)));
        EXPECT_THAT(buffer.get_error_info().get_message(),
                    HasSubstr("Error in converting to frame status."));
    }
    EXPECT_EQ(buffer.size(), 0);
}

TEST(StateMachineBuffer, InitNeedsTheInputSize)
{
    WindowBuffer buffer;
    Kado::ParamSet params;
    params.insert("right_size", 2);
    // The required lookup reports the missing key: init throws or fails.
    bool ok = true;
    try {
        ok = buffer.init(params);
    } catch (std::exception const&) {
        ok = false;
    }
    EXPECT_FALSE(ok);
    // Whether init threw or returned false, the buffer must refuse frames afterwards.
    std::vector<float> frame(2, 1.0f);
    EXPECT_FALSE(buffer.push_frame(frame.data(), Kado::statusOkE, DataStatus(2)));
}

TEST(StateMachineBuffer, ResetEmptiesTheOutput)
{
    WindowBuffer buffer;
    EXPECT_FALSE(buffer.reset());
    ASSERT_TRUE(buffer.init(assembly_params(2, -1, 0)));
    std::vector<float> a = labelled_frame('a', 2);
    // R=0 makes a window of one frame, so this push queues one output. reset() drops it but keeps
    // the sizes: the output dim is still (0 + 1) * 2 = 2.
    ASSERT_TRUE(buffer.push_frame(a.data(), Kado::statusOkE, DataStatus(2)));
    EXPECT_EQ(buffer.size(), 1);
    ASSERT_TRUE(buffer.reset());
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.get_output_dim(), 2);
}

}  // namespace
