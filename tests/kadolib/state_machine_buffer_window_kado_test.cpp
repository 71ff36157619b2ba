// Window policy: input sequence -> output sequence.
#include "state_machine_buffer_window_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assembly_policy_driver.h"

namespace {

using Kado::StateMachineBuffer;
using Kado::StateMachineBufferWindow;
using kado_test::assembly_params;
using kado_test::run_assembly;
using ::testing::HasSubstr;

// Checks the window policy: once R + 1 frames have come in, each further frame moves the window on
// by one and emits one output. Silence takes a place in the window and turns the whole output into
// silence, while the end frame comes out alone and an unfilled window is dropped. A table of
// scripts covers the sliding; further tests check reset, failed init and the rule that derives one
// status from the frames in a window.
typedef StateMachineBuffer<StateMachineBufferWindow<float>, float> WindowBuffer;

struct WindowCase {
    int right;
    char const* inputs;
    char const* outputs;
};

class WindowPolicyTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowPolicyTable, SlidesOneFramePerInput)
{
    WindowCase const& c = GetParam();
    int const dim = 3;
    WindowBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(dim, -1, c.right)));
    EXPECT_EQ(buffer.get_output_dim(), (c.right + 1) * dim);
    EXPECT_EQ(run_assembly(buffer, dim, c.inputs), c.outputs)
        << "R=" << c.right << " inputs: " << c.inputs;
}

// With R=1 and sil a b sil sil c, the pairs are sil+a, a+b, b+sil, sil+sil and sil+c. Just a+b is
// free of silence, which gives sil ab sil sil sil: five outputs from six frames, and then end.
INSTANTIATE_TEST_SUITE_P(Sequences, WindowPolicyTable,
                         ::testing::Values(
                             // Every window holding the silence frame d is silence.
                             WindowCase{2, "a b c sil e f end", "abc sil sil sil end"},
                             WindowCase{0, "a sil b end", "a sil b end"},
                             // Shorter than a window: only the end frame.
                             WindowCase{2, "a b end", "end"},
                             WindowCase{1, "a b c end", "ab bc end"},
                             // The window slides over silence, it is not emptied by it.
                             WindowCase{1, "sil a b sil sil c end", "sil ab sil sil sil end"},
                             WindowCase{1, "a end b", "end push-failed"}));

TEST(StateMachineBufferWindow, ResetEmptiesTheWindow)
{
    WindowBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(2, -1, 1)));
    // c stays in the window after bc has left. Without the reset the next output would be cd, so a
    // first output of de shows that the window was emptied.
    EXPECT_EQ(run_assembly(buffer, 2, "a b c"), "ab bc");
    ASSERT_TRUE(buffer.reset());
    EXPECT_EQ(run_assembly(buffer, 2, "d e end"), "de end");

    WindowBuffer fresh;
    EXPECT_FALSE(fresh.reset());
    EXPECT_THAT(fresh.get_policy().get_error_info().get_message(),
                HasSubstr("Cannot call reset() if init() has not been called before"));
}

TEST(StateMachineBufferWindow, InitFailsWithoutOutputBufferOrWithBadSizes)
{
    // The policy writes to a deque that belongs to its caller, so a missing one has to be refused
    // at init, before a frame arrives.
    StateMachineBufferWindow<float> orphan(nullptr);
    EXPECT_FALSE(orphan.init(assembly_params(2, -1, 1)));
    EXPECT_EQ(orphan.get_error_info().get_code(), 10);
    EXPECT_THAT(orphan.get_error_info().get_message(),
                HasSubstr("Pointer to output buffer is invalid (null). init() failed in state "
                          "machine buffer window."));

    WindowBuffer buffer;
    EXPECT_FALSE(buffer.init(assembly_params(0, -1, 1)));
    EXPECT_THAT(buffer.get_policy().get_error_info().get_message(),
                HasSubstr("Input frame build buffer initialization failed for state machine "
                          "buffer window."));
    EXPECT_THAT(buffer.get_policy().get_error_info().get_message(),
                HasSubstr("Dimension (0) for input frame is invalid."));
    // A failed init leaves nothing usable behind.
    std::vector<float> frame(2, 1.0f);
    EXPECT_FALSE(buffer.push_frame(frame.data(), Kado::statusOkE, Kado::DataStatus(2)));
}

TEST(StateMachineBufferWindow, EvalOutputFrameStatus)
{
    Kado::FeatBufferCircularDeque<float> output;
    StateMachineBufferWindow<float> policy(&output);
    Kado::FeatBufferCircularDeque<float> build;
    ASSERT_TRUE(build.init(1, 3, false));
    float v = 1.0f;
    Kado::FrameStatus status = Kado::frameUndefinedE;
    // An empty deque counts as speech, and one silence frame beside a speech frame makes the
    // result silence. An end frame in the deque makes the call fail, since it may not become part
    // of a window.
    EXPECT_TRUE(policy.eval_output_frame_status(build, status));
    EXPECT_EQ(status, Kado::frameSpeechE);
    ASSERT_TRUE(build.push_back(&v, Kado::frameSpeechE));
    ASSERT_TRUE(build.push_back(nullptr, Kado::frameSilenceE));
    EXPECT_TRUE(policy.eval_output_frame_status(build, status));
    EXPECT_EQ(status, Kado::frameSilenceE);
    ASSERT_TRUE(build.pop_front());
    ASSERT_TRUE(build.pop_front());
    ASSERT_TRUE(build.push_back(nullptr, Kado::frameEofE));
    EXPECT_FALSE(policy.eval_output_frame_status(build, status));
    EXPECT_THAT(policy.get_error_info().get_message(),
                HasSubstr("Frame status frameEofE should not have been encountered."));
}

}  // namespace
