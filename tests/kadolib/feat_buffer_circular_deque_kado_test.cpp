// The ring of frames under the frame-assembly buffers.
#include "feat_buffer_circular_deque_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembly_frames.h"

namespace {

using Kado::FeatBufferCircularDeque;
using Kado::FrameStatus;
using kado_test::frame_labels;
using kado_test::labelled_frame;
using ::testing::HasSubstr;

// Two values per frame are enough to notice a frame that was copied only in part.
int const kDim = 2;

// The deque's frames, oldest first, as words: a label for speech, "sil",
// "end".
std::string contents(FeatBufferCircularDeque<float>& deque)
{
    // Built through at(), so index 0 is the oldest frame wherever it is stored. An empty deque
    // gives an empty string.
    std::string text;
    for (int i = 0; i < deque.size(); ++i) {
        // Refilled for each frame, so that the values of the previous frame cannot pass for those
        // of a frame that was not copied.
        std::vector<float> out(kDim, -1.0f);
        FrameStatus status = Kado::frameUndefinedE;
        EXPECT_TRUE(deque.at(i, out.data(), status, true));
        std::string word = status == Kado::frameSpeechE    ? frame_labels(out, kDim)
                           : status == Kado::frameSilenceE ? "sil"
                           : status == Kado::frameEofE     ? "end"
                                                           : "?";
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Adds one speech frame that is expected to fit. ASSERT_TRUE leaves only this helper when it
// fails, so the calling test carries on, and it needs a function that returns void.
void push(FeatBufferCircularDeque<float>& deque, char label)
{
    std::vector<float> frame = labelled_frame(label, kDim);
    ASSERT_TRUE(deque.push_back(frame.data(), Kado::frameSpeechE));
}

// In a ring of one slot, the slot after the newest frame is the oldest frame itself, so the second
// push has nowhere to go.
TEST(FeatBufferCircularDeque, CapacityOneRefusesASecondPush)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 1, false));
    push(deque, 'a');
    std::vector<float> b = labelled_frame('b', kDim);
    EXPECT_FALSE(deque.push_back(b.data(), Kado::frameSpeechE));
    EXPECT_EQ(deque.get_error_info().get_code(), 13);
    EXPECT_THAT(deque.get_error_info().get_message(), HasSubstr("Push collision occured."));
    // Repeating the last frame takes a slot of its own and is refused for the same reason. Neither
    // refusal disturbs the frame already held.
    EXPECT_FALSE(deque.push_back_last());
    EXPECT_EQ(contents(deque), "a");
}

// Three pushes fill slots 0, 1 and 2. Popping 'a' frees slot 0, and 'd' goes there, so the newest
// frame is stored before the oldest one.
TEST(FeatBufferCircularDeque, WrapsIntoTheSlotFreedByAPop)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 3, false));
    push(deque, 'a');
    push(deque, 'b');
    push(deque, 'c');
    ASSERT_TRUE(deque.pop_front());
    push(deque, 'd');
    EXPECT_EQ(deque.get_newest_slot(), 0);
    EXPECT_EQ(deque.get_oldest_slot(), 1);
    // The order follows the age of the frames and not their slots, which now hold d, b, c.
    EXPECT_EQ(contents(deque), "b c d");
    std::vector<float> out(kDim);
    FrameStatus status = Kado::frameUndefinedE;
    // front() reads without removing: the pops that follow still find three frames.
    ASSERT_TRUE(deque.front(out.data(), status, true));
    EXPECT_EQ(frame_labels(out, kDim), "b");
    // Emptied by pops, the next push starts again at slot 0.
    ASSERT_TRUE(deque.pop_front());
    ASSERT_TRUE(deque.pop_front());
    ASSERT_TRUE(deque.pop_front());
    // The value -1 marks that there is no oldest frame. A further pop is refused with an error and
    // does not change this.
    EXPECT_EQ(deque.get_oldest_slot(), -1);
    EXPECT_FALSE(deque.pop_front());
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("Buffer is empty. no frame to pop."));
    push(deque, 'e');
    EXPECT_EQ(deque.get_oldest_slot(), 0);
}

// Silence and end frames consist of their status alone, so a null pointer is accepted for them.
// They still take a slot and count in the size. A speech frame must bring its values.
TEST(FeatBufferCircularDeque, StatusOnlyFramesNeedNoValues)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 4, false));
    EXPECT_TRUE(deque.push_back(nullptr, Kado::frameSilenceE));
    EXPECT_TRUE(deque.push_back(nullptr, Kado::frameEofE));
    EXPECT_FALSE(deque.push_back(nullptr, Kado::frameSpeechE));
    // Code 1 stands for a bad argument here, as for an index out of range; a push that finds no
    // room gives 13.
    EXPECT_EQ(deque.get_error_info().get_code(), 1);
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("Pointer to data to push is invalid (null)."));
    EXPECT_EQ(contents(deque), "sil end");
    // Reading a silence frame leaves out untouched.
    std::vector<float> out(kDim, -1.0f);
    FrameStatus status = Kado::frameUndefinedE;
    ASSERT_TRUE(deque.at(0, out.data(), status, true));
    EXPECT_EQ(status, Kado::frameSilenceE);
    EXPECT_EQ(out, std::vector<float>(kDim, -1.0f));
}

// A frame must be speech, silence or end to be stored. Other statuses are refused even though the
// values passed along are valid.
TEST(FeatBufferCircularDeque, RefusedStatuses)
{
    struct Case {
        FrameStatus status;
        char const* message;
    } const cases[] = {
        {Kado::frameUndefinedE, "Frame is not allowed to be of undefined frame status."},
        {Kado::frameInvalidE, "Frame Status of current frame is not supported."},
        {static_cast<FrameStatus>(7), "Frame Status of current frame is not supported."},
    };
    for (Case const& c : cases) {
        // A fresh deque for each case, so the error and the size come from this one push.
        FeatBufferCircularDeque<float> deque;
        ASSERT_TRUE(deque.init(kDim, 2, false));
        std::vector<float> a = labelled_frame('a', kDim);
        EXPECT_FALSE(deque.push_back(a.data(), c.status));
        EXPECT_EQ(deque.get_error_info().get_code(), 13);
        EXPECT_THAT(deque.get_error_info().get_message(), HasSubstr(c.message));
        // The refused frame has not taken up a slot.
        EXPECT_EQ(deque.size(), 0);
    }
}

// Indexes given to at() count from the oldest frame and must lie in 0 to size - 1. An empty deque
// is reported separately, before any index could be valid.
TEST(FeatBufferCircularDeque, RandomAccessBounds)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 4, false));
    FrameStatus status = Kado::frameUndefinedE;
    std::vector<float> out(kDim);
    EXPECT_FALSE(deque.at(0, out.data(), status, true));
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("Bufffer is empty. No random access is possible."));
    push(deque, 'a');
    push(deque, 'b');
    // The limit is the number of frames held, 2, and not the capacity of 4.
    EXPECT_FALSE(deque.at(2, out.data(), status, true));
    EXPECT_EQ(deque.get_error_info().get_code(), 1);
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("index (2) for buffer random access is out of bonds (>=2)."));
    EXPECT_FALSE(deque.at(-1, out.data(), status, true));
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("index (-1) for buffer random access is invalid."));
    // Without copy only the status is read.
    std::vector<float> untouched(kDim, -1.0f);
    // The call succeeds and sets the status, while the -1 values show that out was not written.
    ASSERT_TRUE(deque.at(1, untouched.data(), status, false));
    EXPECT_EQ(status, Kado::frameSpeechE);
    EXPECT_EQ(untouched, std::vector<float>(kDim, -1.0f));
    // copy_frame works on storage slots and refuses slots outside them.
    EXPECT_FALSE(deque.copy_frame(-1, out.data(), status));
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("index (-1) of frame to copy is invalid."));
    // Slots run from 0 to 3 at capacity 4, so 4 is the first one outside. Here the limit is the
    // capacity, in contrast to at().
    EXPECT_FALSE(deque.copy_frame(4, out.data(), status));
}

// Resizing may keep or raise the capacity, never lower it. Frames keep their order and status, but
// their slots can change, so a slot number taken before a resize need not be valid afterwards.
TEST(FeatBufferCircularDeque, ResizeKeepsFramesInOrder)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 3, false));
    EXPECT_TRUE(deque.resize(3));
    // Refused although the deque is empty: the new size is compared with the capacity, not with
    // the number of frames held.
    EXPECT_FALSE(deque.resize(2));
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("New number of maximum frame (2) is smaller than original (3). Resizing "
                          "failed)."));
    EXPECT_FALSE(deque.resize(-1));
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("New number of maximum frame (-1) is invalid (<0). Resizing failed)."));

    // One frame, not wrapped: it keeps its slot.
    push(deque, 'a');
    push(deque, 'b');
    // This leaves 'b' alone in slot 1, with slot 0 free in front of it.
    ASSERT_TRUE(deque.pop_front());
    ASSERT_TRUE(deque.resize(4));
    EXPECT_EQ(deque.get_oldest_slot(), 1);
    EXPECT_EQ(deque.get_newest_slot(), 1);
    EXPECT_EQ(contents(deque), "b");
    // The pushes 'c' and 'd' use slots 2 and 3. Slot 3 exists only since the resize.
    push(deque, 'c');
    push(deque, 'd');
    push(deque, 'e');  // wraps to slot 0 of the larger ring
    EXPECT_EQ(deque.get_newest_slot(), 0);
    EXPECT_EQ(contents(deque), "b c d e");

    // Wrapped: the oldest frame moves to slot 0.
    FeatBufferCircularDeque<float> wrapped;
    ASSERT_TRUE(wrapped.init(kDim, 3, false));
    push(wrapped, 'a');
    push(wrapped, 'b');
    push(wrapped, 'c');
    // After both pops 'c' remains in slot 2. Then 'd' goes to slot 0 and the silence frame to slot
    // 1, so the frames run across the end of the ring.
    ASSERT_TRUE(wrapped.pop_front());
    ASSERT_TRUE(wrapped.pop_front());
    push(wrapped, 'd');
    ASSERT_TRUE(wrapped.push_back(nullptr, Kado::frameSilenceE));
    EXPECT_EQ(contents(wrapped), "c d sil");
    // Merely adding slots behind slot 2 would put a gap between 'c' and 'd'. The frames are laid
    // out afresh instead: c, d and silence in slots 0, 1 and 2.
    ASSERT_TRUE(wrapped.resize(6));
    EXPECT_EQ(wrapped.get_capacity(), 6);
    EXPECT_EQ(wrapped.get_oldest_slot(), 0);
    EXPECT_EQ(wrapped.get_newest_slot(), 2);
    EXPECT_EQ(contents(wrapped), "c d sil");
    // The next push has to continue behind slot 2, which shows that the write position was moved
    // along with the frames.
    push(wrapped, 'e');
    EXPECT_EQ(contents(wrapped), "c d sil e");
}

// The third argument of init() permits growth. With it set, a push into a full deque enlarges the
// ring instead of failing with a collision.
TEST(FeatBufferCircularDeque, GrowsWhenFullOnlyWhenAsked)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 2, true));
    push(deque, 'a');
    push(deque, 'b');
    ASSERT_TRUE(deque.pop_front());
    // This push wraps into the slot that 'a' left. The ring is then full and wrapped, the harder
    // state to grow from.
    push(deque, 'c');
    push(deque, 'd');
    // One push took the capacity from 2 to 4, and the frames held before it stay in front of 'd'.
    EXPECT_EQ(deque.get_capacity(), 4);
    EXPECT_EQ(contents(deque), "b c d");
}

// The repeat is a frame of its own with the same values, and it obeys the same limit as an
// ordinary push. With nothing to repeat, it fails.
TEST(FeatBufferCircularDeque, PushBackLastRepeatsTheNewestFrame)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 3, false));
    EXPECT_FALSE(deque.push_back_last());
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("Buffer empty. Cannot repeat last frame."));
    push(deque, 'a');
    push(deque, 'b');
    // Now 'b' is both the oldest and the newest frame, so the repeat must copy it and not the
    // popped 'a'.
    ASSERT_TRUE(deque.pop_front());
    ASSERT_TRUE(deque.push_back_last());  // wraps to slot 0
    EXPECT_EQ(contents(deque), "b b");
    // Two 'b' frames and this one fill all three places, so the repeat that follows is refused for
    // lack of room.
    ASSERT_TRUE(deque.push_back(nullptr, Kado::frameSilenceE));
    EXPECT_FALSE(deque.push_back_last());
    EXPECT_THAT(deque.get_error_info().get_message(), HasSubstr("Push collision occured."));
}

// Until init() has succeeded, size and capacity are -1, which differs from the 0 of an empty
// deque, and every operation tried here fails.
TEST(FeatBufferCircularDeque, InitAndUseBeforeInit)
{
    FeatBufferCircularDeque<float> deque;
    EXPECT_EQ(deque.size(), -1);
    EXPECT_EQ(deque.get_capacity(), -1);
    FrameStatus status = Kado::frameUndefinedE;
    std::vector<float> a = labelled_frame('a', kDim);
    EXPECT_FALSE(deque.push_back(a.data(), Kado::frameSpeechE));
    EXPECT_EQ(deque.get_error_info().get_code(), 13);
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("initialization has not been performed yet, i.e. init() has never been "
                          "called."));
    EXPECT_FALSE(deque.front(a.data(), status, true));
    EXPECT_FALSE(deque.copy_frame(0, a.data(), status));
    EXPECT_FALSE(deque.reset());

    EXPECT_FALSE(deque.init(0, 3, false));
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("Dimension (0) for input frame is invalid."));
    // The dimension is checked and stored before the capacity, so get_dim() already answers 2
    // although init() failed. The size stays at -1, so the deque still counts as not initialised.
    EXPECT_FALSE(deque.init(kDim, 0, false));
    EXPECT_EQ(deque.get_dim(), kDim);
    EXPECT_THAT(deque.get_error_info().get_message(),
                HasSubstr("Maximum number of frame (0) for input frame is invalid."));
    EXPECT_EQ(deque.size(), -1);

    // init again re-sizes and empties.
    ASSERT_TRUE(deque.init(kDim, 2, false));
    push(deque, 'a');
    // Both dimension and capacity change here, and 'a', stored with two values, does not survive.
    ASSERT_TRUE(deque.init(3, 5, false));
    EXPECT_EQ(deque.size(), 0);
    EXPECT_EQ(deque.get_capacity(), 5);
    EXPECT_EQ(deque.get_dim(), 3);
}

// The overloads that take a vector know its length and compare it with the frame dimension, both
// when storing and when reading. The pointer forms have no length to check.
TEST(FeatBufferCircularDeque, VectorFormsCheckTheSize)
{
    FeatBufferCircularDeque<float> deque;
    ASSERT_TRUE(deque.init(kDim, 2, false));
    KadoLx::vector<float> wrong;
    wrong.resize(3, 1.0f);
    // Three values for a dimension of two: refused with code 10, not cut down to the first two.
    EXPECT_FALSE(deque.push_back(wrong, Kado::frameSpeechE));
    EXPECT_EQ(deque.get_error_info().get_code(), 10);
    EXPECT_THAT(
        deque.get_error_info().get_message(),
        HasSubstr("Size of input vector (3) does not match data frame size (2) in buffer."));
    KadoLx::vector<float> right;
    right.resize(kDim, 5.0f);
    ASSERT_TRUE(deque.push_back(right, Kado::frameSpeechE));
    FrameStatus status = Kado::frameUndefinedE;
    // The output vector must have the right size already; it is not resized to fit. The failed
    // read leaves the frame in place for the next call.
    EXPECT_FALSE(deque.front(wrong, status, true));
    KadoLx::vector<float> out;
    out.resize(kDim, 0.0f);
    ASSERT_TRUE(deque.front(out, status, true));
    EXPECT_EQ(status, Kado::frameSpeechE);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[1], 5.0f);
}

}  // namespace
