// Block policy: input sequence -> output sequence.
#include "state_machine_buffer_block_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assembly_policy_driver.h"

namespace {

using Kado::StateMachineBuffer;
using Kado::StateMachineBufferBlock;
using kado_test::assembly_params;
using kado_test::run_assembly;
using ::testing::HasSubstr;

// Drives the block policy behind the assembly buffer: with right size R, a run of speech is cut
// into blocks of R + 1 frames that do not overlap, and silence and the end frame pass through
// while discarding a block that is not yet full. A table of scripts goes through init() and
// run_assembly(); a separate test checks reset(), which needs an earlier init().
typedef StateMachineBuffer<StateMachineBufferBlock<float>, float> BlockBuffer;

struct BlockCase {
    int right;
    char const* inputs;
    char const* outputs;
};

class BlockPolicyTable : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockPolicyTable, OneOutputPerFullBlock)
{
    BlockCase const& c = GetParam();
    int const dim = 2;
    BlockBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(dim, -1, c.right)));
    EXPECT_EQ(run_assembly(buffer, dim, c.inputs), c.outputs)
        << "R=" << c.right << " inputs: " << c.inputs;
}

INSTANTIATE_TEST_SUITE_P(Sequences, BlockPolicyTable,
                         ::testing::Values(
                             // d and e never fill a block.
                             BlockCase{2, "a b c d e end", "abc end"},
                             BlockCase{2, "sil b c", "sil"},
                             BlockCase{1, "a b c sil d e end", "ab sil de end"},
                             BlockCase{0, "a sil end", "a sil end"},
                             BlockCase{1, "a end b", "end push-failed"}));

TEST(StateMachineBufferBlock, ResetDropsAPartBlock)
{
    BlockBuffer buffer;
    ASSERT_TRUE(buffer.init(assembly_params(2, -1, 1)));
    // With R=1, a and b leave as ab while c waits for a partner. The reset must discard c, or the
    // next block would be cd instead of de.
    EXPECT_EQ(run_assembly(buffer, 2, "a b c"), "ab");
    ASSERT_TRUE(buffer.reset());
    EXPECT_EQ(run_assembly(buffer, 2, "d e end"), "de end");

    BlockBuffer fresh;
    EXPECT_FALSE(fresh.reset());
    EXPECT_EQ(fresh.get_policy().get_error_info().get_code(), -1);
    EXPECT_THAT(fresh.get_policy().get_error_info().get_message(),
                HasSubstr("Cannot call reset() if init() has not been called before"));
}

}  // namespace
