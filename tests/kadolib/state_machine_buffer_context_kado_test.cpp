// Context policy: input sequence -> output sequence.
#include "state_machine_buffer_context_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "assembly_policy_driver.h"

namespace {

using Kado::StateMachineBuffer;
using Kado::StateMachineBufferContext;
using kado_test::assembly_params;
using kado_test::run_assembly;
using ::testing::HasSubstr;

// Checks the context policy, which gives each speech frame a window of L frames before it, the
// frame itself and R frames after it, taken from one run of speech. Where the run is too short on
// a side, its first or last frame is repeated, and silence or the end frame flushes the windows
// that still wait for right context. Some tests drive the policy through the buffer with scripts
// of labelled frames; the later ones call set_input() directly to follow the states and to compare
// dry runs with applied ones.
typedef StateMachineBuffer<StateMachineBufferContext<float>, float> ContextBuffer;

// In a script a letter is a speech frame, sil a silence frame and end the end of data. A word of
// letters in outputs is one popped window, so it has left + right + 1 letters; push-failed marks
// an input that was refused.
struct ContextCase {
    int left;
    int right;
    char const* inputs;
    char const* outputs;
};

class ContextPolicyTable : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextPolicyTable, AssemblesEveryRunWithItsOwnContext)
{
    ContextCase const& c = GetParam();
    int const dim = 2;
    ContextBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(dim, c.left, c.right)));
    // The window is flattened into one vector: L=2, R=1 and dim 2 give 4 * 2 = 8 values.
    EXPECT_EQ(buffer.get_output_dim(), (c.left + c.right + 1) * dim);
    EXPECT_EQ(run_assembly(buffer, dim, c.inputs), c.outputs)
        << "L=" << c.left << " R=" << c.right << " inputs: " << c.inputs;
}

// Take L=2, R=1 and a b c d end: a waits until b arrives, then leaves as aaab with two copies of
// itself on the left. c and d release aabc and abcd, and end flushes d as bcdd before its own
// frame comes out.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ContextPolicyTable,
    ::testing::Values(ContextCase{1, 1, "a b c sil", "aab abc bcc sil"},
                      ContextCase{1, 1, "a b c end", "aab abc bcc end"},
                      // The second run uses nothing of the first.
                      ContextCase{1, 1, "a b sil c d end", "aab abb sil ccd cdd end"},
                      ContextCase{2, 2, "a end", "aaaaa end"},
                      ContextCase{2, 1, "a b c d end", "aaab aabc abcd bcdd end"},
                      // Right size 0: each frame at once with its left context of the run.
                      ContextCase{2, 0, "a b c sil d e end", "aaa aab abc sil ddd dde end"},
                      ContextCase{0, 0, "a sil b end", "a sil b end"},
                      // Left size 0: the flush repeats the last frame of the run.
                      ContextCase{0, 2, "a b sil end", "abb bbb sil end"},
                      ContextCase{1, 1, "sil sil a end", "sil sil aaa end"},
                      ContextCase{1, 2, "a b c d e sil", "aabc abcd bcde cdee deee sil"},
                      ContextCase{1, 1, "end", "end"},
                      // Input after the end of data is refused.
                      ContextCase{1, 1, "a end b", "aaa end push-failed"}));

TEST(StateMachineBufferContext, InputAfterEndIsRefusedUntilReset)
{
    ContextBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(2, 1, 1)));
    EXPECT_EQ(run_assembly(buffer, 2, "a end"), "aaa end");
    std::vector<float> frame = kado_test::labelled_frame('b', 2);
    EXPECT_FALSE(buffer.push_frame(frame.data(), Kado::statusOkE, Kado::DataStatus(2)));
    Kado::ErrorInfo& err = buffer.get_policy().get_error_info();
    EXPECT_EQ(err.get_code(), 13);
    EXPECT_THAT(err.get_message(),
                HasSubstr("State machine in end state. No input should be observed."));
    // The refused push must leave the policy in its end state. After reset() the run b c starts
    // with bbc, padded with b itself and not with the a from before.
    EXPECT_EQ(buffer.get_policy().get_state(), StateMachineBufferContext<float>::StateEndE);

    ASSERT_TRUE(buffer.reset());
    EXPECT_EQ(run_assembly(buffer, 2, "b c end"), "bbc bcc end");
}

TEST(StateMachineBufferContext, ResetBeforeInitFails)
{
    ContextBuffer buffer;
    EXPECT_FALSE(buffer.reset());
    Kado::ErrorInfo& err = buffer.get_policy().get_error_info();
    EXPECT_EQ(err.get_code(), -1);
    EXPECT_THAT(err.get_message(),
                HasSubstr("Cannot call reset() if init() has not been called before"));
}

TEST(StateMachineBufferContext, ResetInMidRunStartsAfresh)
{
    ContextBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(2, 1, 1)));
    // b still waits for its right context when reset() comes. Afterwards c is padded with copies
    // of itself, which shows that neither side of the old run survives.
    EXPECT_EQ(run_assembly(buffer, 2, "a b"), "aab");
    ASSERT_TRUE(buffer.reset());
    EXPECT_EQ(buffer.size(), 0);
    EXPECT_EQ(run_assembly(buffer, 2, "c end"), "ccc end");
}

TEST(StateMachineBufferContext, AbsentSizesKeepThoseOfThePreviousInit)
{
    ContextBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(2, 2, 1)));
    // Here -1 tells the helper to leave the keys out, so L=2 and R=1 stay while the frame size
    // goes from 2 to 3: windows of 2 + 1 + 1 = 4 frames, 12 values.
    ASSERT_TRUE(buffer.init(assembly_params(3, -1, -1)));
    EXPECT_EQ(buffer.get_input_dim(), 3);
    EXPECT_EQ(buffer.get_output_dim(), 4 * 3);
    EXPECT_EQ(run_assembly(buffer, 3, "a b end"), "aaab aabb end");
}

TEST(StateMachineBufferContext, NegativeContextSizeIsRefused)
{
    // A left size of -1 with a right size of 1 would make windows of one
    // frame that stack the wrong frames; init refuses it.
    Kado::ParamSet params = assembly_params(2, 1, 1);
    // Put under its key, -1 counts as a size and is refused, unlike a key that is absent. The push
    // below shows that the buffer cannot be used after the failed init.
    params.insert("left_size", -1);
    ContextBuffer refused;
    EXPECT_FALSE(refused.init(params));
    EXPECT_EQ(refused.get_policy().get_error_info().get_code(), 10);
    std::vector<float> frame = kado_test::labelled_frame('a', 2);
    EXPECT_FALSE(refused.push_frame(frame.data(), Kado::statusOkE, Kado::DataStatus(2)));
}

TEST(StateMachineBufferContext, DryRunMovesTheStateOnly)
{
    // Declared before the policy, so that it outlives the policy that is given its address.
    Kado::FeatBufferCircularDeque<float> output;
    StateMachineBufferContext<float> policy(&output);
    ASSERT_TRUE(policy.init(assembly_params(2, 1, 2)));
    typedef StateMachineBufferContext<float> P;
    // With false as the last argument no frame data is needed, so a null pointer is accepted. R=2
    // asks for two frames after the first: two calls end in StateRightContextE and the third
    // reaches StateComputeE. Silence ends the run and leads back to StateStartE, with nothing
    // written to the output on the way.
    EXPECT_TRUE(policy.set_input(Kado::frameSpeechE, nullptr, false));
    EXPECT_EQ(policy.get_state(), P::StateRightContextE);
    EXPECT_TRUE(policy.set_input(Kado::frameSpeechE, nullptr, false));
    EXPECT_EQ(policy.get_state(), P::StateRightContextE);
    EXPECT_TRUE(policy.set_input(Kado::frameSpeechE, nullptr, false));
    EXPECT_EQ(policy.get_state(), P::StateComputeE);
    EXPECT_TRUE(policy.set_input(Kado::frameSilenceE, nullptr, false));
    EXPECT_EQ(policy.get_state(), P::StateStartE);
    EXPECT_EQ(output.size(), 0);
    EXPECT_TRUE(policy.set_input(Kado::frameEofE, nullptr, false));
    EXPECT_EQ(policy.get_state(), P::StateEndE);
    EXPECT_EQ(output.size(), 0);
}

TEST(StateMachineBufferContext, RefusedInputsKeepTheState)
{
    Kado::FeatBufferCircularDeque<float> output;
    StateMachineBufferContext<float> policy(&output);
    std::vector<float> a = kado_test::labelled_frame('a', 2);
    // Before init nothing is accepted.
    EXPECT_FALSE(policy.set_input(Kado::frameSpeechE, a.data(), true));
    ASSERT_TRUE(policy.init(assembly_params(2, 1, 1)));
    // The same null pointer that a dry run accepts is refused when the input is to be applied.
    EXPECT_FALSE(policy.set_input(Kado::frameSpeechE, nullptr, true));
    EXPECT_THAT(policy.get_error_info().get_message(),
                HasSubstr("Pointer to input data is invalid (null)"));
    EXPECT_FALSE(policy.set_input(Kado::frameInvalidE, a.data(), true));
    EXPECT_THAT(policy.get_error_info().get_message(),
                HasSubstr("This value of frame status is not supported."));
    EXPECT_EQ(policy.get_state(), StateMachineBufferContext<float>::StateStartE);
    // A push that collides in the output deque (the user did not pop).
    ASSERT_TRUE(policy.set_input(Kado::frameSpeechE, a.data(), true));
    ASSERT_TRUE(policy.set_input(Kado::frameSpeechE, a.data(), true));
    ASSERT_TRUE(policy.set_input(Kado::frameSpeechE, a.data(), true));
    ASSERT_TRUE(policy.set_input(Kado::frameSpeechE, a.data(), true));
    // With L=1 and R=1 the first frame just waits, and frames two to four add one window each. The
    // three unpopped windows leave no room, so the fifth frame's push fails and the state must
    // stay as it was.
    EXPECT_EQ(output.size(), 3);
    EXPECT_FALSE(policy.set_input(Kado::frameSpeechE, a.data(), true));
    EXPECT_THAT(policy.get_error_info().get_message(),
                HasSubstr("Push in output frame failed on speech frame."));
    EXPECT_THAT(policy.get_error_info().get_message(), HasSubstr("Push collision occured."));
    EXPECT_EQ(policy.get_state(), StateMachineBufferContext<float>::StateComputeE);
}

// The dry run and the applied run take their transitions from one table:
// over random runs of speech and silence, with random context sizes, both
// are in the same state after every frame.
TEST(StateMachineBufferContext, DryRunAndAppliedRunAgreeOnRandomInput)
{
    // The fixed seed replays the same trials on each run, as the C++ standard defines the sequence
    // of mt19937.
    std::mt19937 random(20261212);
    std::vector<float> frame(2, 1.0f);
    for (int trial = 0; trial < 300; ++trial) {
        int const left = static_cast<int>(random() % 4);
        int const right = static_cast<int>(random() % 5);
        Kado::FeatBufferCircularDeque<float> applied_out;
        Kado::FeatBufferCircularDeque<float> dry_out;
        StateMachineBufferContext<float> applied(&applied_out);
        StateMachineBufferContext<float> dry(&dry_out);
        ASSERT_TRUE(applied.init(assembly_params(2, left, right)));
        ASSERT_TRUE(dry.init(assembly_params(2, left, right)));
        int const length = 1 + static_cast<int>(random() % 60);
        // One step more than length, so that the last index can carry the end frame, which closes
        // the final run. The frames before it are silence about one time in three.
        for (int t = 0; t <= length; ++t) {
            Kado::FrameStatus status = random() % 3 == 0 ? Kado::frameSilenceE : Kado::frameSpeechE;
            if (t == length) status = Kado::frameEofE;
            ASSERT_TRUE(applied.set_input(status, frame.data(), true));
            ASSERT_TRUE(dry.set_input(status, nullptr, false));
            ASSERT_EQ(applied.get_state(), dry.get_state())
                << "trial " << trial << " frame " << t << " left " << left << " right " << right;
            ASSERT_EQ(applied.get_right_count(), dry.get_right_count())
                << "trial " << trial << " frame " << t;
            // One input can emit several frames: with L=0 and R=2, silence after a b gives abb,
            // bbb and sil. If they were left in the deque, a later push would collide and the
            // applied run would fail where the dry run does not.
            while (applied_out.size() > 0)
                ASSERT_TRUE(applied_out.pop_front());
        }
    }
}

}  // namespace
