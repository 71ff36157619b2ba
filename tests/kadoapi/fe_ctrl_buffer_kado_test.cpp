// The batch-module base FECtrlBuffer and the draining of a frame source into
// a frame matrix (ConvertFEToBufferG).
#include "fe_ctrl_buffer_kado.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "master_logger_test.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {

using Kado::ConvertFEToBufferG;
using Kado::DataStatus;
using Kado::ErrorInfo;
using Kado::FEBuffer;
using Kado::FECtrlBuffer;
using Kado::ParamSet;
using kado_test::message_text;
using kado_test::ScriptedSegmentSource;

// A batch module that drains its input, as the identity module does, or,
// without an input, makes `frames` frames of 3 values f * 100 + e.
template <class T>
class DrainingBatch : public FECtrlBuffer<T> {
public:
    // The frame count matters just for a module without an input; with one, the input decides how
    // many frames there are.
    DrainingBatch(ParamSet const& params, Kado::FrontEndItf<T>* input, int frames = 0)
        : FECtrlBuffer<T>(params, input), framesM(frames)
    {}
    // Set by a test between two open_segment calls to make the second fill fail.
    bool fail = false;

protected:
    // Reached through open_segment. It fills the base's matrix and reports failure by returning
    // false with errorInfoM set.
    bool process_segment(ParamSet const&) override
    {
        if (fail) {
            KADO_SET_ERROR(this->errorInfoM, "no segment", 6);
            return false;
        }
        // The base depends on T, so its members have to be named through this-> to be found.
        if (this->get_input())
            return ConvertFEToBufferG(this->get_input(), this->get_buffer(), &this->errorInfoM);
        // Must be a reference: the frames are written straight into the matrix that the serving
        // calls read from.
        FEBuffer<T>& buffer = this->get_buffer();
        buffer.set_size(framesM, 3);
        for (int f = 0; f < framesM; ++f)
            for (int e = 0; e < 3; ++e)
                buffer[f][e] = static_cast<T>(f * 100 + e);
        return true;
    }

private:
    int framesM;
};

class FECtrlBufferTest : public kado_test::MasterLoggerTest {};

std::string ErrorText(Kado::FrontEndItf<float>& itf)
{
    return message_text(itf.get_error_info().get_message());
}

TEST_F(FECtrlBufferTest, ServingOperationsOverTwentyFrames)
{
    // Each case starts on a freshly opened 20-frame matrix (3 values a frame),
    // with the index moved to `start` first.
    struct Case {
        char const* name;
        int start;
        std::function<int(DrainingBatch<float>&, std::vector<float>&)> run;
        // Frame counts and status codes share this int: a count when frames were given, -1 at the
        // end of data, -2 on an error. For set_frame_index it is the bool result, 0 for a refusal.
        int result;
        int index;  // after the call
        int code;   // of the error record, 0 when none
        char const* message;
    };
    Case const cases[] = {
        {"get_n_frames(5, 3)", 0,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             // The result is the count of frames copied, yet the index rests on the start, 5, and
             // not on 8.
             return m.get_n_frames(5, 3, out.data(), nullptr);
         },
         3, 5, 0, ""},
        {"read_frame after set_frame_index(n)", 20,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             // Index 20 is a legal position, one past the last frame 19; reading there is the end
             // of data and leaves no error.
             return int(m.read_frame(out.data(), true, nullptr));
         },
         -1, 20, 0, ""},
        {"set_frame_index(n + 1)", 4,
         [](DrainingBatch<float>& m, std::vector<float>&) { return int(m.set_frame_index(21)); }, 0,
         4, 111, "Out-of-range seek."},
        {"set_frame_index(-1)", 4,
         [](DrainingBatch<float>& m, std::vector<float>&) { return int(m.set_frame_index(-1)); }, 0,
         4, 111, "Out-of-range seek."},
        {"get_frame(n)", 0,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             // Asking for frame n itself counts as the end of data and moves the index there,
             // whereas n + 1 in the next case is an error and leaves the index alone.
             return int(m.get_frame(20, out.data(), nullptr));
         },
         -1, 20, 0, ""},
        {"get_frame(n + 1)", 2,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             return int(m.get_frame(21, out.data(), nullptr));
         },
         -2, 2, 111, "Out-of-range seek."},
        {"get_n_frames(-1, ...)", 2,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             return m.get_n_frames(-1, 2, out.data(), nullptr);
         },
         -2, 2, 111, "Out-of-range seek."},
        {"get_frame with null destination", 2,
         [](DrainingBatch<float>& m, std::vector<float>&) {
             // The destination is checked before the seek, so the index stays at 2 although frame
             // 3 exists.
             return int(m.get_frame(3, nullptr, nullptr));
         },
         -2, 2, 1, "Pointer argument cannot be zero."},
        {"get_n_frames with null destination", 2,
         [](DrainingBatch<float>& m, std::vector<float>&) {
             // Both arguments are bad here. Code 1 instead of 111 shows that the pointer is
             // checked before the range.
             return m.get_n_frames(99, 2, nullptr, nullptr);
         },
         -2, 2, 1, "Pointer argument cannot be zero."},
        {"read_n_frames(0)", 6,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             return m.read_n_frames(0, out.data(), true, nullptr);
         },
         0, 6, 0, ""},
        {"read_n_frames(-3)", 6,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             return m.read_n_frames(-3, out.data(), true, nullptr);
         },
         0, 6, 0, ""},
        {"read_n_frames past the end", 18,
         [](DrainingBatch<float>& m, std::vector<float>& out) {
             // From index 18 just two of the five frames are left. The short count is returned,
             // and the end is reported by the next read.
             return m.read_n_frames(5, out.data(), true, nullptr);
         },
         2, 20, 0, ""},
        {"get_n_frames_internal(n + 1)", 1,
         [](DrainingBatch<float>& m, std::vector<float>&) {
             float* data = nullptr;
             // The seek is refused before any pointer is handed out, and the index stays at 1.
             return m.get_n_frames_internal(21, data, 1, nullptr);
         },
         -2, 1, 111, "Out-of-range seek."},
        {"get_buffered_frame_count", 15,
         [](DrainingBatch<float>& m, std::vector<float>&) { return m.get_buffered_frame_count(); },
         5, 15, 0, ""},
        {"get_buffered_frame_count at the end", 20,
         [](DrainingBatch<float>& m, std::vector<float>&) { return m.get_buffered_frame_count(); },
         -1, 20, 0, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each case keeps the index and error record of one case out of the next.
        DrainingBatch<float> module(ParamSet(), nullptr, 20);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        ASSERT_TRUE(module.set_frame_index(c.start));
        // Room for eight frames of three values, more than the five that the largest request in
        // the table asks for.
        std::vector<float> out(3 * 8, -1.0f);
        EXPECT_EQ(c.result, c.run(module, out));
        EXPECT_EQ(c.index, module.get_frame_index());
        EXPECT_EQ(c.code, module.get_error_info().get_code());
        EXPECT_EQ(c.message, ErrorText(module));
    }
}

TEST_F(FECtrlBufferTest, ReadsCopyFramesAndMarkThemOk)
{
    DrainingBatch<float> module(ParamSet(), nullptr, 20);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(20, module.get_frame_count());
    EXPECT_EQ(3, module.get_dim());
    EXPECT_TRUE(module.is_data_always_valid());
    EXPECT_TRUE(module.has_internal_buffer());
    EXPECT_TRUE(module.is_thread_safe());
    EXPECT_EQ(-1, module.get_seek_range());

    // The caller's flag word: invalid and silence cleared, ok set, other
    // bits kept.
    std::vector<float> frame(3);
    // Covers both halves of the rule: 0x8 gains the ok bit and becomes 0xA, while 0x5 loses bits 1
    // and 4 and becomes 0x2.
    for (auto const& words : {std::pair<uint32_t, uint32_t>{0x8, 0xA}, {0x5, 0x2}}) {
        DataStatus status(words.first);
        // Taken before the read, which moves the index on. The first pass expects 0, 1, 2 and the
        // second 100, 101, 102.
        int const index = module.get_frame_index();
        EXPECT_EQ(Kado::statusOkE, module.read_frame(frame.data(), true, &status));
        EXPECT_EQ(words.second, status.get_word());
        EXPECT_EQ(std::vector<float>({index * 100.0f, index * 100.0f + 1, index * 100.0f + 2}),
                  frame);
    }

    // get_n_frames leaves the index at its start: the next read gives frame 5.
    std::vector<float> three(9);
    // One status word per frame, each with a different bit set beforehand. The third keeps its
    // 0x10 and gains the ok bit, giving 0x12.
    DataStatus statuses[3] = {DataStatus(0x1), DataStatus(0x4), DataStatus(0x10)};
    EXPECT_EQ(3, module.get_n_frames(5, 3, three.data(), statuses));
    // Element 6 is the first value of the third frame copied, which is frame 7.
    EXPECT_EQ(700.0f, three[6]);
    EXPECT_EQ(0x12u, statuses[2].get_word());
    EXPECT_EQ(Kado::statusOkE, module.read_frame(frame.data(), true, nullptr));
    EXPECT_EQ(500.0f, frame[0]);

    // A null destination skips frames.
    EXPECT_EQ(4, module.read_n_frames(4, nullptr, false, nullptr));
    // The read of frame 5 left the index at 6, and the four skipped frames take it to 10.
    EXPECT_EQ(10, module.get_frame_index());
}

TEST_F(FECtrlBufferTest, InternalReadsPointIntoTheMatrix)
{
    DrainingBatch<float> module(ParamSet(), nullptr, 20);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    ASSERT_TRUE(module.set_frame_index(4));
    float* data = nullptr;
    DataStatus dummy;
    // Points at a real object first, so that the null seen after the call must have been written
    // by it. Null means there is no array of status words to look at.
    DataStatus* statuses = &dummy;
    // A count of 0 asks for all the remaining frames, here 20 - 4 = 16. In read_n_frames the same
    // 0 reads nothing.
    EXPECT_EQ(16, module.read_n_frames_internal(data, 0, true, &statuses));
    EXPECT_EQ(nullptr, statuses);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(400.0f, data[0]);
    // Frames lie one after another without gaps, so the 16th frame from index 4 is frame 19, and
    // its last value is 1902.
    EXPECT_EQ(1902.0f, data[15 * 3 + 2]);
    EXPECT_EQ(20, module.get_frame_index());
    EXPECT_EQ(-1, module.read_n_frames_internal(data, 0, true, nullptr));

    // get_n_frames_internal leaves the index on its start; a count caps.
    float* from_seven = nullptr;
    EXPECT_EQ(2, module.get_n_frames_internal(7, from_seven, 2, nullptr));
    // data points at frame 4, so frame 7 starts three frames of three values later. Equal pointers
    // show that no copy was made.
    EXPECT_EQ(data + 3 * 3, from_seven);
    EXPECT_EQ(7, module.get_frame_index());
    EXPECT_EQ(-1, module.get_n_frames_internal(20, from_seven, 2, nullptr));
    // Even a start at the very end moves the index, as get_frame does.
    EXPECT_EQ(20, module.get_frame_index());
}

TEST_F(FECtrlBufferTest, EmptySegmentEndsAtOnce)
{
    ScriptedSegmentSource<float> source(0, 4);
    DrainingBatch<float> module(ParamSet(), &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    EXPECT_EQ(0, module.get_frame_count());
    // The dimension is taken from the input even though no frame arrived.
    EXPECT_EQ(4, module.get_dim());
    EXPECT_EQ(Kado::statusEofE, module.read_frame(nullptr, true, nullptr));
    EXPECT_EQ(-1, module.get_buffered_frame_count());
}

TEST_F(FECtrlBufferTest, FailedFillKeepsIndexAndInput)
{
    ScriptedSegmentSource<float> source(6, 2);
    DrainingBatch<float> module(ParamSet(), &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // The successful fill copied the frames, after which the input was closed. This is the count
    // that must not change below.
    EXPECT_EQ(1, source.closes());
    ASSERT_TRUE(module.set_frame_index(3));
    module.fail = true;
    EXPECT_FALSE(module.open_segment(ParamSet()));
    // A failed open doesn't rewind: the index keeps its place from the segment before.
    EXPECT_EQ(3, module.get_frame_index());
    // The input isn't closed by a failed fill, so the count is still the one from the first open.
    EXPECT_EQ(1, source.closes());
    EXPECT_EQ(6, module.get_error_info().get_code());
}

TEST_F(FECtrlBufferTest, FreeOnCloseDropsTheSegment)
{
    for (bool free_on_close : {false, true}) {
        SCOPED_TRACE(free_on_close);
        ParamSet params;
        params.insert("free_on_close", free_on_close);
        ScriptedSegmentSource<float> source(5, 2);
        // Gives the input a property to pass on; otherwise the properties would be empty in both
        // cases and the check below would prove nothing.
        source.set_properties_rate(100.0);
        DrainingBatch<float> module(params, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        ASSERT_TRUE(module.set_frame_index(2));
        module.close_segment();
        EXPECT_EQ(free_on_close ? 0 : 5, module.get_frame_count());
        EXPECT_EQ(free_on_close ? 0 : 2, module.get_dim());
        EXPECT_EQ(free_on_close, module.get_properties()->empty());
        // Without the parameter the frames outlive close_segment and can still be read. With it
        // the matrix is empty, so the first read meets the end of data.
        EXPECT_EQ(free_on_close ? Kado::statusEofE : Kado::statusOkE,
                  module.read_frame(nullptr, true, nullptr));
    }
}

TEST_F(FECtrlBufferTest, InputIsRewiredAndLeftAliveByTheDestructor)
{
    // Both sources are declared outside the inner block, so they outlive the module and can be
    // asked about it after its destructor has run.
    ScriptedSegmentSource<float> first(2, 1);
    ScriptedSegmentSource<float> second(7, 1);
    {
        DrainingBatch<float> module(ParamSet(), &first);
        EXPECT_TRUE(module.set_input_front_end(&second));
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(7, module.get_frame_count());
    }
    EXPECT_EQ(0, first.closes());
    // The one close comes from copying the segment in open_segment; the destructor adds none.
    EXPECT_EQ(1, second.closes());
}

// ---------------------------------------------------------------------------
// ConvertFEToBufferG

class ConvertFEToBufferTest : public kado_test::MasterLoggerTest {};

template <class T>
void ExpectFrames(FEBuffer<T> const& buffer, int frames, int dim)
{
    // An ASSERT in a helper leaves just the helper, not the calling test. It still guards the
    // loops below from reading outside a matrix of the wrong size.
    ASSERT_EQ(frames, buffer.get_frame_count());
    ASSERT_EQ(dim, buffer.get_dim());
    for (int f = 0; f < frames; ++f)
        for (int e = 0; e < dim; ++e)
            ASSERT_EQ(static_cast<T>(f * 100 + e), buffer[f][e]) << f << "," << e;
}

TEST_F(ConvertFEToBufferTest, UnknownLengthGrowsInDoublingChunksAndTrims)
{
    ScriptedSegmentSource<float> source(2500, 2);
    // An announced count of -1 stands for an input that can't tell its length in advance.
    source.announce(-1);
    FEBuffer<float> buffer;
    ErrorInfo error;
    ASSERT_TRUE(ConvertFEToBufferG<float>(&source, buffer, &error));
    // Matrix of 1024 frames, then of 1024 + 2048 = 3072, trimmed to 2500.
    EXPECT_EQ(std::vector<int>({1024, 2048}), source.requested());
    ExpectFrames(buffer, 2500, 2);
    EXPECT_FALSE(buffer.shows_external());
    EXPECT_FALSE(error.is_error());
}

TEST_F(ConvertFEToBufferTest, ExactChunkEndsOnTheFollowingEndOfData)
{
    ScriptedSegmentSource<int> source(1024, 1);
    source.announce(-1);
    FEBuffer<int> buffer;
    ASSERT_TRUE(ConvertFEToBufferG<int>(&source, buffer, nullptr));
    // A full first chunk doesn't tell whether more will follow, so a second request is made, and
    // that one meets the end of data.
    EXPECT_EQ(std::vector<int>({1024, 2048}), source.requested());
    ExpectFrames(buffer, 1024, 1);
}

TEST_F(ConvertFEToBufferTest, KnownCountIsReadInOneBlockingRead)
{
    ScriptedSegmentSource<int> source(12, 3);
    FEBuffer<int> buffer;
    ASSERT_TRUE(ConvertFEToBufferG<int>(&source, buffer, nullptr));
    // The announced count sizes the request, so no larger chunk is needed to find the end.
    EXPECT_EQ(std::vector<int>({12}), source.requested());
    ExpectFrames(buffer, 12, 3);
}

// A long known count is read in doubling chunks, the matrix growing with
// the frames read; an end before the count fails in whichever chunk.
TEST_F(ConvertFEToBufferTest, LongKnownCountIsReadInGrowingChunks)
{
    ScriptedSegmentSource<int> source(200000, 1);
    FEBuffer<int> buffer;
    ASSERT_TRUE(ConvertFEToBufferG<int>(&source, buffer, nullptr));
    // The first two chunks bring 196608 frames, and the last asks for just the 3392 that remain.
    EXPECT_EQ(std::vector<int>({65536, 131072, 3392}), source.requested());
    ExpectFrames(buffer, 200000, 1);

    ScriptedSegmentSource<int> shorter(70000, 1);
    // Announces more than the source holds. The first chunk is filled, the second gets 70000 -
    // 65536 = 4464 of the 131072 asked for, and that shortfall is the error.
    shorter.announce(300000);
    ErrorInfo error;
    EXPECT_FALSE(ConvertFEToBufferG<int>(&shorter, buffer, &error));
    EXPECT_EQ(std::vector<int>({65536, 131072}), shorter.requested());
    EXPECT_EQ("ConvertFEToBufferG: itf violation: blocking read returned too few frames.",
              message_text(error.get_message()));
}

TEST_F(ConvertFEToBufferTest, HeldFramesWithKnownCountAreShownInPlace)
{
    ScriptedSegmentSource<float> source(10, 3);
    source.set_internal(true);
    FEBuffer<float> buffer;
    ASSERT_TRUE(ConvertFEToBufferG<float>(&source, buffer, nullptr));
    EXPECT_TRUE(buffer.shows_external());
    // The matrix points at the source's own memory, so the source must stay alive and unchanged as
    // long as the buffer is used.
    EXPECT_EQ(source.data(), buffer.get_data());
    ExpectFrames(buffer, 10, 3);
    // The frames are not handed back, since the buffer still shows them.
    EXPECT_TRUE(source.released().empty());

    // The batch base leaves such an input open; a copied one is closed.
    DrainingBatch<float> shown(ParamSet(), &source);
    // The drain above has already used this source, and ConvertFEToBufferG refuses an input that
    // isn't at its first frame, so it is opened again.
    source.open_segment(ParamSet());
    ASSERT_TRUE(shown.open_segment(ParamSet()));
    // The module's matrix rests on the source's frames, which is why the source stays open.
    EXPECT_EQ(0, source.closes());
    ScriptedSegmentSource<float> plain(10, 3);
    DrainingBatch<float> copied(ParamSet(), &plain);
    ASSERT_TRUE(copied.open_segment(ParamSet()));
    EXPECT_EQ(1, plain.closes());
}

TEST_F(ConvertFEToBufferTest, HeldFramesAreCopiedAndTheRestRead)
{
    struct Case {
        char const* name;
        int announced;
        // How many frames the source can show from its own memory; -1 means all of them.
        int held;
        // With 4 of 10 announced frames held, the remaining 6 are asked for. With an unknown count
        // the request is a full chunk of 1024, needed to find the end even when all frames were
        // held.
        std::vector<int> requested;
    };
    Case const cases[] = {
        {"unknown count, all held", -1, -1, {1024}},
        {"unknown count, part held", -1, 4, {1024}},
        {"known count, part held", 10, 4, {6}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSegmentSource<float> source(10, 2);
        source.announce(c.announced);
        source.set_internal(true, c.held);
        FEBuffer<float> buffer;
        ASSERT_TRUE(ConvertFEToBufferG<float>(&source, buffer, nullptr));
        EXPECT_FALSE(buffer.shows_external());
        ExpectFrames(buffer, 10, 2);
        // Once copied, the held frames are given back in a single release.
        EXPECT_EQ(std::vector<int>({-1}), source.released());
        EXPECT_EQ(c.requested, source.requested());
    }
}

TEST_F(ConvertFEToBufferTest, PropertiesComeFromARunningInput)
{
    ScriptedSegmentSource<float> source(3, 1);
    source.set_properties_rate(50.0);
    FEBuffer<float> buffer;
    // Put in before the drain to show that the input's properties replace the old ones instead of
    // being merged with them.
    buffer.get_properties().insert("stale", 1);
    ASSERT_TRUE(ConvertFEToBufferG<float>(&source, buffer, nullptr));
    EXPECT_EQ("50", buffer.get_properties().find_string("frames_per_sec", ""));
    EXPECT_EQ("", buffer.get_properties().find_string("stale", ""));
}

TEST_F(ConvertFEToBufferTest, InterfaceViolationsAndErrorsAreReported)
{
    struct Case {
        char const* name;
        int frames;
        int announced;
        bool internal;
        // Results forced on the source's reads, in order: 5 is a short read, 0 a wait and -2 an
        // error. An empty list leaves the source to answer by itself.
        std::vector<int> answers;
        // Code 8 marks an input that broke the rules of the interface. Code 7 is the source's own
        // error, passed on with its text unchanged.
        int code;
        char const* message;
    };
    Case const cases[] = {
        {"count 12, end after 10",
         10,
         12,
         false,
         {},
         8,
         "ConvertFEToBufferG: itf violation: blocking read returned too few frames."},
        {"count 5, end at once",
         0,
         5,
         false,
         {},
         8,
         "ConvertFEToBufferG: interface violation: unexpected EOF."},
        {"a frame after a short read",
         10,
         -1,
         false,
         {5},
         8,
         "ConvertFEToBufferG: itf violation: expected EOF."},
        {"a wait",
         10,
         -1,
         false,
         {0},
         8,
         "ConvertFEToBufferG: interface violation: invalid read status."},
        {"error from the input, unknown count", 10, -1, false, {-2}, 7, "scripted segment failure"},
        {"error from the input, known count", 10, 10, false, {-2}, 7, "scripted segment failure"},
        {"error after a short read", 10, -1, false, {5, -2}, 7, "scripted segment failure"},
        {"error from the internal read", 10, 10, true, {-2}, 7, "scripted segment failure"},
        {"internal read beyond the count",
         10,
         5,
         true,
         {},
         8,
         "ConvertFEToBufferG: itf violation: internal read returned too many frames."},
        {"short read after held frames",
         10,
         12,
         true,
         {},
         8,
         "ConvertFEToBufferG: itf violation: blocking read returned too few frames."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSegmentSource<float> source(c.frames, 2);
        source.announce(c.announced);
        // Holds four frames just for the case that announces 12 and has 10: after the 4 held, 8
        // are asked for and 6 come. The other internal cases hold everything.
        source.set_internal(c.internal, c.internal && c.announced > c.frames ? 4 : -1);
        source.script_reads(c.answers);
        FEBuffer<float> buffer;
        ErrorInfo error;
        EXPECT_FALSE(ConvertFEToBufferG<float>(&source, buffer, &error));
        EXPECT_EQ(c.code, error.get_code());
        EXPECT_EQ(c.message, message_text(error.get_message()));
        // Without a record the failure is only the result.
        ScriptedSegmentSource<float> again(c.frames, 2);
        again.announce(c.announced);
        again.set_internal(c.internal, c.internal && c.announced > c.frames ? 4 : -1);
        again.script_reads(c.answers);
        EXPECT_FALSE(ConvertFEToBufferG<float>(&again, buffer, nullptr));
    }
}

TEST_F(ConvertFEToBufferTest, InputNotRewoundLeavesTheBufferUntouched)
{
    ScriptedSegmentSource<float> source(10, 2);
    // Moves the source off its first frame, the one thing wrong with this input.
    ASSERT_TRUE(source.set_frame_index(3));
    FEBuffer<float> buffer;
    buffer.set_size(2, 2);
    buffer[1][1] = 9.0f;
    // This property and the value 9 are markers: if they survive, the refusal came before anything
    // was cleared or resized.
    buffer.get_properties().insert("kept", 1);
    ErrorInfo error;
    EXPECT_FALSE(ConvertFEToBufferG<float>(&source, buffer, &error));
    EXPECT_EQ(1, error.get_code());
    EXPECT_EQ("ConvertFEToBufferG: front end not rewound.", message_text(error.get_message()));
    EXPECT_EQ(2, buffer.get_frame_count());
    EXPECT_EQ(9.0f, buffer[1][1]);
    EXPECT_EQ(1, buffer.get_properties().find_int("kept", 0));
    // No frames were asked for either, so the input is as untouched as the buffer.
    EXPECT_TRUE(source.requested().empty());
}

TEST_F(ConvertFEToBufferTest, NullInputThrows)
{
    FEBuffer<float> buffer;
    try {
        // A null input is reported by an exception, not by a false result as the other failures
        // are, so it shows even when no error record is supplied.
        ConvertFEToBufferG<float>(nullptr, buffer, nullptr);
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ("ConvertFEToBufferG: null front end supplied.", e.what());
    }
}

TEST_F(ConvertFEToBufferTest, EmptyInputsGiveNoFramesWithTheInputsDimension)
{
    // Covers a known count of zero and an unknown count that turns out to be zero, each with and
    // without held frames. All four must end in the same state.
    for (int announced : {0, -1}) {
        for (bool internal : {false, true}) {
            SCOPED_TRACE(std::to_string(announced) + (internal ? " internal" : ""));
            ScriptedSegmentSource<float> source(0, 5);
            source.announce(announced);
            source.set_internal(internal);
            FEBuffer<float> buffer;
            ASSERT_TRUE(ConvertFEToBufferG<float>(&source, buffer, nullptr));
            EXPECT_EQ(0, buffer.get_frame_count());
            // The dimension survives without frames, so code that sizes itself by it still works
            // on an empty segment.
            EXPECT_EQ(5, buffer.get_dim());
            EXPECT_EQ(nullptr, buffer.get_data());
        }
    }
}

TEST_F(ConvertFEToBufferTest, ReleaseFreesStorageAndProperties)
{
    FEBuffer<float> buffer;
    buffer.set_size(4, 4);
    buffer.get_properties().insert("frames_per_sec", 100.0);
    // Drops the frames but keeps the properties, which is the difference from release below.
    buffer.clear();
    EXPECT_EQ(0, buffer.get_frame_count());
    EXPECT_FALSE(buffer.get_properties().empty());
    // Sized again so that release has storage to free and a dimension to reset.
    buffer.set_size(4, 4);
    buffer.release();
    EXPECT_EQ(0, buffer.get_frame_count());
    EXPECT_EQ(0, buffer.get_dim());
    EXPECT_EQ(nullptr, buffer.get_data());
    EXPECT_TRUE(buffer.get_properties().empty());
}

}  // namespace
