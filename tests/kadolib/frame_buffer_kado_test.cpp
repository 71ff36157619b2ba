// Frame buffer: writing, reading, the ring, silence compression, segments
// and the origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame_buffer_kado.h"
#include "master_logger_test.h"
#include "param_set_kado.h"
#include "scripted_log.h"
#include "test_util.h"

using Kado::DataStatus;
using Kado::ParamSet;
using FloatBuffer = Kado::FrameBuffer<float>;
using kado_test::contains;

namespace {
namespace frame_buffer_kado_test {

// Held as uint32_t so that the words can fill status arrays and be combined as bit masks.
constexpr uint32_t OK = Kado::dataOkE;
constexpr uint32_t SIL = Kado::dataSilenceE;

// Values are given as text, numbers and flags included. An empty list leaves the buffer on its
// defaults, under which it grows as needed and removes silence runs.
ParamSet Params(std::vector<std::pair<std::string, std::string>> const& entries)
{
    ParamSet params;
    for (auto const& entry : entries)
        params.insert(entry.first, entry.second);
    return params;
}

// Writes one frame whose values are all v.
void Push(FloatBuffer& buffer, float v, uint32_t status, int dim = 1)
{
    std::vector<float> values(dim, v);
    // A failure here returns from this helper but not from the calling test, which goes on without
    // the frame.
    ASSERT_TRUE(buffer.push_frame(values.data(), dim, DataStatus(status), false));
}

// Reads frame f: its last value and its status word, or a note of the result.
std::string ReadOne(FloatBuffer& buffer, int f)
{
    // Before the first frame the dimension may not be known, so there is room for at least one
    // value. The -99 stays in place when a read delivers a status without values.
    std::vector<float> out(std::max(buffer.get_dim(), 1), -99.0f);
    DataStatus status;
    int const rc = buffer.get_n_frames(f, 1, out.data(), &status);
    // In the tests below "rc=0" means not yet published, "rc=-1" past the end of data and "rc=-2"
    // overwritten in the ring.
    if (rc != 1) return "rc=" + std::to_string(rc);
    // A speech frame holding 7 gives "7/2", as the word of dataOkE is 2.
    return std::to_string(static_cast<int>(out.back())) + "/" + std::to_string(status.get_word());
}

class FrameBufferTest : public kado_test::MasterLoggerTest {};

TEST_F(FrameBufferTest, NewBuffer)
{
    FloatBuffer buffer(Params({{"dimension", "13"}}));
    // The total is unknown until the end of data is set, and -1 stands for that. The buffered
    // count uses -1 the other way round: there it means that the end has been reached with nothing
    // left to read.
    EXPECT_EQ(-1, buffer.get_frame_count());
    EXPECT_EQ(0, buffer.get_buffered_frame_count());
    EXPECT_EQ(0, buffer.get_frame_index());
    EXPECT_EQ(13, buffer.get_dim());
    EXPECT_TRUE(buffer.has_internal_buffer());
    EXPECT_EQ(-1, buffer.get_seek_range());
    float out[13];
    EXPECT_EQ(Kado::statusWaitE, buffer.read_frame(out, true, nullptr));
    // A null frame pointer marks the end of data instead of adding a frame, so the frame count
    // below becomes 0, not 1.
    ASSERT_TRUE(buffer.push_frame(nullptr, 0, DataStatus(), false));
    EXPECT_EQ(Kado::statusEofE, buffer.read_frame(out, true, nullptr));
    EXPECT_EQ(0, buffer.get_frame_count());
    EXPECT_EQ(-1, buffer.get_buffered_frame_count());
}

TEST_F(FrameBufferTest, WriteThenReadAtOwnCursor)
{
    FloatBuffer buffer(Params({}));
    for (int i = 0; i < 3; ++i)
        Push(buffer, 10.0f + i, OK, 2);
    EXPECT_EQ(2, buffer.get_dim());
    EXPECT_EQ(3, buffer.get_buffered_frame_count());
    float out[6];
    DataStatus status[3];
    EXPECT_EQ(3, buffer.read_n_frames(3, out, false, status));
    // Frames lie one after another in out: with two values per frame, frame 2 starts at index 2 *
    // 2 = 4.
    EXPECT_EQ(12.0f, out[4]);
    EXPECT_TRUE(status[2] == Kado::dataOkE);
    EXPECT_EQ(3, buffer.get_frame_index());
    EXPECT_EQ(0, buffer.get_buffered_frame_count());
    // The cursor stands on frame 3, which may still be written, so the answer is to wait. After
    // set_end_of_data() the same position counts as the end.
    EXPECT_EQ(Kado::statusWaitE, buffer.read_frame(out, false, nullptr));
    buffer.set_end_of_data();
    EXPECT_EQ(-1, buffer.get_buffered_frame_count());
    EXPECT_EQ(3, buffer.get_frame_count());
    // Random access does not move the cursor.
    EXPECT_EQ(Kado::statusOkE, buffer.get_frame(1, out, nullptr));
    EXPECT_EQ(11.0f, out[0]);
    EXPECT_EQ(3, buffer.get_frame_index());
    EXPECT_EQ(11.0f, buffer[1][1]);
}

TEST_F(FrameBufferTest, UnwrittenStatusDoesNotStallReaders)
{
    FloatBuffer buffer(Params({}));
    float* data = nullptr;
    DataStatus* status = nullptr;
    ASSERT_TRUE(buffer.fetch_frame(data, 1, status, false));
    *data = 5.0f;  // the writer never sets the status word
    float out = 0;
    DataStatus word;
    // fetch_frame() publishes the frame at once, before the writer has filled it. The reader gets
    // dataInvalidE rather than a zero word, and the cursor moves on. A word explicitly set to 0
    // behaves differently, see ReadsStopWhereTheStatusChanges.
    EXPECT_EQ(Kado::statusOkE, buffer.read_frame(&out, false, &word));
    EXPECT_EQ(uint32_t(Kado::dataInvalidE), word.get_word());
    EXPECT_EQ(1, buffer.get_frame_index());
}

TEST_F(FrameBufferTest, RingKeepsTheNewestFramesAndReportsOverflow)
{
    FloatBuffer buffer(Params({{"circular", "true"}, {"size", "4"}}));
    EXPECT_TRUE(buffer.is_circular());
    for (int i = 0; i < 4; ++i)
        Push(buffer, static_cast<float>(i), OK);
    // A ring of size 4 leaves three frames readable: once frames 0 to 3 are written, frame 0 is
    // already out of reach and 1 to 3 remain.
    EXPECT_EQ("rc=-2", ReadOne(buffer, 0));
    EXPECT_TRUE(contains(buffer.get_error_info().get_message(),
                         "Buffer overflow: reading 0 : shift: 0 written:5"));
    EXPECT_EQ("1/2", ReadOne(buffer, 1));
    EXPECT_EQ("3/2", ReadOne(buffer, 3));
    Push(buffer, 4, OK);
    // One more frame moves the window on by one, from 1..3 to 2..4.
    EXPECT_EQ("rc=-2", ReadOne(buffer, 1));
    EXPECT_EQ("2/2", ReadOne(buffer, 2));
    // The buffer's own cursor stays on the lost frame until moved.
    float out;
    EXPECT_EQ(Kado::statusErrE, buffer.read_frame(&out, false, nullptr));
    EXPECT_EQ(0, buffer.get_frame_index());
    // Recovery is up to the caller: the failed read does not skip ahead, so repeating it would
    // fail again until the cursor is put on a held frame.
    buffer.set_frame_index(2);
    EXPECT_EQ(Kado::statusOkE, buffer.read_frame(&out, false, nullptr));
    EXPECT_EQ(2.0f, out);
}

TEST_F(FrameBufferTest, RingWrapsManyTimes)
{
    FloatBuffer buffer(Params({{"circular", "1"}, {"size", "3"}}));
    for (int i = 0; i < 50; ++i) {
        Push(buffer, static_cast<float>(i), OK, 4);
        float out[4] = {-1, -1, -1, -1};
        // Reading right after each write keeps the cursor on the newest frame, so a ring this
        // small never overruns it in 50 rounds.
        ASSERT_EQ(Kado::statusOkE, buffer.read_frame(out, false, nullptr));
        ASSERT_EQ(static_cast<float>(i), out[3]);
    }
    // Reads stop where the ring storage wraps.
    float* data = nullptr;
    DataStatus* status = nullptr;
    // Frame 49 is the newest, so at most 48 and 49 can come back. One is accepted as well, because
    // the storage may wrap between the two.
    int const count = buffer.get_n_frames_internal(48, data, 0, &status);
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 2);
    EXPECT_EQ(48.0f, data[0]);
}

TEST_F(FrameBufferTest, RingOfOneHoldsOnlyTheNewestFrame)
{
    // Size 4 leaves three frames readable, but size 1 must not leave none: the newest frame stays
    // readable until the next one is written.
    FloatBuffer buffer(Params({{"circular", "1"}, {"size", "1"}}));
    for (int i = 0; i < 3; ++i) {
        Push(buffer, static_cast<float>(i), OK, 2);
        EXPECT_EQ(std::to_string(i) + "/2", ReadOne(buffer, i));
    }
    // Frame 2 is the newest, so its direct predecessor is already lost.
    EXPECT_EQ("rc=-2", ReadOne(buffer, 1));
}

TEST_F(FrameBufferTest, RingWithoutSizeRefusesFrames)
{
    for (char const* size : {"", "0", "-3"}) {
        SCOPED_TRACE(size);
        ParamSet params = Params({{"circular", "true"}, {"dimension", "2"}});
        if (*size) params.insert("size", size);
        FloatBuffer buffer(params);
        // The missing or unusable size is reported at construction. The object stays usable after
        // that: writes are refused, reads wait and a new segment can be opened.
        EXPECT_NE(0, buffer.get_error_info().get_code());
        float* data = nullptr;
        DataStatus* status = nullptr;
        // The refusal also leaves data null, so a caller must check the result before it writes
        // through the pointer.
        EXPECT_EQ(-2, buffer.fetch_n_frames(data, 2, status, 1, false));
        EXPECT_EQ(nullptr, data);
        EXPECT_FALSE(buffer.fetch_frame(data, 2, status, false));
        float out[2];
        EXPECT_EQ(Kado::statusWaitE, buffer.read_frame(out, false, nullptr));
        EXPECT_TRUE(buffer.open_segment(ParamSet()));
    }
}

// A ring configured without a dimension takes it from its first frame: a
// ring of that many frames whose values would not be countable is refused
// then, as at construction.
TEST_F(FrameBufferTest, RingTooLargeForItsFirstFrameRefusesIt)
{
    FloatBuffer buffer(Params({{"circular", "true"}, {"size", "70000"}}));
    // Without a dimension the number of values cannot be worked out yet, so construction succeeds
    // and the check falls to the first frame.
    ASSERT_EQ(0, buffer.get_error_info().get_code());
    float* data = nullptr;
    DataStatus* status = nullptr;
    // 70000 x 40000 values: past the int range.
    EXPECT_EQ(-2, buffer.fetch_n_frames(data, 40000, status, 1, false));
    EXPECT_EQ(nullptr, data);
    EXPECT_TRUE(contains(buffer.get_error_info().get_message(), "is too large"))
        << buffer.get_error_info().get_message();
    // The refused frame was not counted, so the segment is still empty.
    EXPECT_EQ(-1, buffer.get_last_written_frame());
    // The next segment's frames of a countable width are taken.
    ASSERT_TRUE(buffer.open_segment(ParamSet()));
    // 70000 * 3 is 210,000 values, well within the int range, so the same ring size now works.
    ASSERT_TRUE(buffer.fetch_frame(data, 3, status, false));
    EXPECT_EQ(3, buffer.get_dim());
    EXPECT_EQ(0, buffer.get_last_written_frame());

    // A growable buffer of that size only starts without room and grows.
    FloatBuffer growable(Params({{"size", "70000"}}));
    ASSERT_TRUE(growable.fetch_frame(data, 40000, status, false));
    ASSERT_NE(nullptr, data);
    // Writing the last value of the frame shows that the room given really covers all 40000
    // values.
    data[39999] = 1.0f;
    EXPECT_EQ(0, growable.get_last_written_frame());
}

// One row of the compression test. In every row stored and removed add up to the number of
// statuses, because each frame is either kept in the store or accounted for as removed.
struct CompressionCase {
    char const* name;
    char const* lag;
    std::vector<uint32_t> statuses;
    int stored;
    int removed;
};

TEST_F(FrameBufferTest, SilenceCompressionByLag)
{
    // A run still open at the end keeps its newest frame plus lag more. With lag 2 and four silent
    // frames, three stay and one goes, which with the speech frame makes 4 stored. With lag 0 and
    // three silent frames, one stays and two go. A run closed by speech under lag 0 goes
    // completely.
    CompressionCase const cases[] = {
        {"lag 0", "0", {OK, SIL, SIL, OK}, 2, 2},
        {"lag 2 keeps the newest two", "2", {OK, SIL, SIL, SIL, SIL}, 4, 1},
        {"lag -1 removes nothing", "-1", {OK, SIL, SIL, SIL, OK}, 5, 0},
        {"two runs", "0", {SIL, OK, SIL, SIL, OK, SIL, OK}, 3, 4},
        {"silence to the end", "0", {OK, SIL, SIL, SIL}, 2, 2},
    };
    for (CompressionCase const& c : cases) {
        SCOPED_TRACE(c.name);
        FloatBuffer buffer(Params({{"compression_lag", c.lag}}));
        for (size_t i = 0; i < c.statuses.size(); ++i)
            Push(buffer, static_cast<float>(i), c.statuses[i], 3);
        EXPECT_EQ(c.stored, buffer.get_stored_frame_count());
        EXPECT_EQ(c.removed, buffer.get_removed_frames());
        // Every frame still reads with its own number: values for speech,
        // status only for silence.
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            // The -1 values cannot be mistaken for speech, whose frames hold their own number from
            // 0 up.
            float out[3] = {-1, -1, -1};
            DataStatus status;
            // Frames are addressed by the number they were written under, not by store position,
            // so removal must not shift what a reader sees.
            ASSERT_EQ(1, buffer.get_n_frames(static_cast<int>(i), 1, out, &status)) << i;
            EXPECT_TRUE(status == (c.statuses[i] == OK ? Kado::dataOkE : Kado::dataSilenceE)) << i;
            if (c.statuses[i] == OK) {
                EXPECT_EQ(static_cast<float>(i), out[2]) << i;
            }
        }
    }
}

TEST_F(FrameBufferTest, RemovedFramesReadAsSilenceWithoutValues)
{
    FloatBuffer buffer(Params({}));
    uint32_t const statuses[] = {OK, SIL, SIL, OK};
    for (int i = 0; i < 4; ++i)
        Push(buffer, static_cast<float>(i), statuses[i]);
    // Runs are numbered from 0, and the end is exclusive: frames 1 and 2 are removed, so run 0
    // goes from 1 to 3.
    EXPECT_EQ(0, buffer.get_last_run());
    EXPECT_EQ(1, buffer.get_run_start(0));
    EXPECT_EQ(3, buffer.get_run_end(0));

    // The pointer starts at a local variable instead of null so that the test can tell whether the
    // call left it alone. Removed frames have no stored values to point to.
    float marker = -5;
    float* data = &marker;
    DataStatus* status = nullptr;
    // The maximum of 0 sets no limit, so the whole run comes back in one call, though both frames
    // have lost their place in the store.
    EXPECT_EQ(2, buffer.get_n_frames_internal(1, data, 0, &status));
    EXPECT_EQ(&marker, data);
    ASSERT_NE(nullptr, status);
    EXPECT_TRUE(*status == Kado::dataSilenceE);
    EXPECT_FALSE(*status == Kado::dataOkE);
    // Starting inside the run works as well; from frame 2 on, one frame of it is left.
    EXPECT_EQ(1, buffer.get_n_frames_internal(2, data, 1, &status));

    float out[2] = {-7, -7};
    DataStatus words[2];
    // The copying read fills in a status word for each of the two frames and leaves the values as
    // they were, here -7.
    EXPECT_EQ(2, buffer.get_n_frames(1, 2, out, words));
    EXPECT_EQ(-7.0f, out[0]);
    EXPECT_EQ(-7.0f, out[1]);
    EXPECT_TRUE(words[0] == Kado::dataSilenceE);
    EXPECT_TRUE(words[1] == Kado::dataSilenceE);

    // Frame 3 was moved down to store position 1 with its values.
    EXPECT_EQ("3/2", ReadOne(buffer, 3));
    EXPECT_EQ("0/2", ReadOne(buffer, 0));
    // Random access of a silent frame gives the zero frame.
    EXPECT_EQ(0.0f, buffer[1][0]);
    // A removed frame still answers with silence, while frame 9, which was never written, answers
    // with invalid instead of a null pointer.
    EXPECT_TRUE(*buffer.get_n_data_status(2) == Kado::dataSilenceE);
    EXPECT_TRUE(*buffer.get_n_data_status(9) == Kado::dataInvalidE);
}

TEST_F(FrameBufferTest, ReadsStopWhereTheStatusChanges)
{
    // With removal off, the silent frame stays in the store, so the stops below come from the
    // status words and not from a removed run.
    FloatBuffer buffer(Params({{"compression_lag", "-1"}}));
    uint32_t const statuses[] = {OK, OK, SIL, OK, 0};
    for (int i = 0; i < 5; ++i)
        Push(buffer, static_cast<float>(i), statuses[i]);
    float* data = nullptr;
    DataStatus* status = nullptr;
    // Frames 0 and 1 are speech and frame 2 is silence, so an unlimited read gives 2. The next
    // call limits the same block to 1.
    EXPECT_EQ(2, buffer.get_n_frames_internal(0, data, 0, &status));
    EXPECT_EQ(1, buffer.get_n_frames_internal(0, data, 1, &status));
    EXPECT_EQ(1, buffer.get_n_frames_internal(2, data, 0, &status));
    // A published frame whose status word is 0 is never delivered.
    EXPECT_EQ(0, buffer.get_n_frames_internal(4, data, 0, &status));
    EXPECT_EQ(Kado::statusErrE, buffer.get_n_frames_internal(-1, data, 0, &status));
}

TEST_F(FrameBufferTest, PopTakesBackTheReservedFrame)
{
    FloatBuffer buffer(Params({}));
    Push(buffer, 0, OK, 2);
    Push(buffer, 1, OK, 2);
    float* data = nullptr;
    DataStatus* status = nullptr;
    ASSERT_TRUE(buffer.fetch_frame(data, 2, status, false));
    // A reserved frame counts as written from the fetch on, before its values are set.
    EXPECT_EQ(2, buffer.get_last_written_frame());
    // Taking it back lowers the written, published and stored counts together; the next push then
    // reuses number 2.
    buffer.pop_frame();
    EXPECT_EQ(1, buffer.get_last_written_frame());
    EXPECT_EQ(1, buffer.get_last_published_frame());
    EXPECT_EQ(2, buffer.get_stored_frame_count());
    Push(buffer, 7, OK, 2);
    EXPECT_EQ("7/2", ReadOne(buffer, 2));
}

TEST_F(FrameBufferTest, PopBackThroughARemovedRun)
{
    FloatBuffer buffer(Params({}));
    uint32_t const statuses[] = {SIL, SIL, OK};
    for (int i = 0; i < 3; ++i)
        Push(buffer, static_cast<float>(i), statuses[i]);
    // The speech frame closed the run of two silent frames, so both are gone from the store and
    // popping has to shrink the run itself.
    ASSERT_EQ(2, buffer.get_removed_frames());
    // Three pops take the last written frame from 2 to 1, 0 and -1. The run record stays in the
    // list even when nothing is left of it, and its start must not pass its end.
    for (int left = 2; left >= 0; --left) {
        buffer.pop_frame();
        EXPECT_EQ(left - 1, buffer.get_last_written_frame());
        EXPECT_EQ(0, buffer.get_last_run());
        EXPECT_LE(buffer.get_run_start(0), buffer.get_run_end(0));
    }
    EXPECT_EQ(0, buffer.get_removed_frames());
    // A speech frame now takes number 0, which was silent before. A leftover of the run would make
    // it read as silence.
    Push(buffer, 9, OK);
    EXPECT_EQ("9/2", ReadOne(buffer, 0));
}

TEST_F(FrameBufferTest, HeldFramesAppearWithTheNextPublishedOne)
{
    FloatBuffer buffer(Params({}));
    float* data = nullptr;
    DataStatus* status = nullptr;
    // The last argument holds the frame back: it is reserved and can be filled, but readers do not
    // see it yet.
    ASSERT_TRUE(buffer.fetch_frame(data, 1, status, true));
    *data = 1;
    *status = Kado::dataOkE;
    EXPECT_EQ(-1, buffer.get_last_published_frame());
    EXPECT_EQ("rc=0", ReadOne(buffer, 0));
    // A held frame already fixes the dimension.
    EXPECT_FALSE(buffer.fetch_frame(data, 3, status, false));
    // Fetching without the hold publishes this frame and the held one before it, so the last
    // published frame goes from -1 straight to 1.
    ASSERT_TRUE(buffer.fetch_frame(data, 1, status, false));
    *data = 2;
    *status = Kado::dataOkE;
    EXPECT_EQ(1, buffer.get_last_published_frame());
    EXPECT_EQ("1/2", ReadOne(buffer, 0));
    EXPECT_EQ("2/2", ReadOne(buffer, 1));
}

TEST_F(FrameBufferTest, EndOfDataRefusesMoreFrames)
{
    FloatBuffer buffer(Params({}));
    Push(buffer, 1, OK);
    // A null pointer ends the data here too, although a dimension is given.
    ASSERT_TRUE(buffer.push_frame(nullptr, 1, DataStatus(), false));
    float v = 2;
    EXPECT_FALSE(buffer.push_frame(&v, 1, DataStatus(OK), false));
    EXPECT_TRUE(contains(buffer.get_error_info().get_message(),
                         "FrameBuffer: illegal attempt to add more data"));
    // The refused frame leaves the total at 1, and reading past it reports the end, not a wait.
    EXPECT_EQ(1, buffer.get_frame_count());
    EXPECT_EQ("rc=-1", ReadOne(buffer, 1));
}

TEST_F(FrameBufferTest, DimensionIsFixedPerSegment)
{
    FloatBuffer buffer(Params({{"dimension", "4"}}));
    // The configured dimension of 4 is no more than a starting value: the first frame of the
    // segment decides, and from then on other widths are refused.
    Push(buffer, 1, OK, 13);
    EXPECT_EQ(13, buffer.get_dim());
    float values[14] = {};
    EXPECT_FALSE(buffer.push_frame(values, 14, DataStatus(OK), false));
    EXPECT_TRUE(contains(buffer.get_error_info().get_message(),
                         "Mismatch of frame dimensions, old: 13 new: 14"));
    // The refused frame was not counted; frame 0 is still the last one.
    EXPECT_EQ(0, buffer.get_last_written_frame());
    ASSERT_TRUE(buffer.open_segment(ParamSet()));
    EXPECT_EQ(13, buffer.get_dim());  // until the first frame of the segment
    EXPECT_TRUE(buffer.push_frame(values, 14, DataStatus(OK), false));
    EXPECT_EQ(14, buffer.get_dim());
}

TEST_F(FrameBufferTest, WideDummyFrameIsZero)
{
    FloatBuffer buffer(Params({}));
    std::vector<float> wide(300, 3.5f);
    ASSERT_TRUE(buffer.push_frame(wide.data(), 300, DataStatus(SIL), false));
    // Frame 0 was pushed as silence with values of 3.5, and frame 5 was never written. Both must
    // give a zero frame that is as wide as the data, since callers index it up to the dimension.
    for (float* frame : {buffer[0], buffer[5]}) {
        float sum = 0;
        // Squares are summed so that positive and negative leftovers cannot cancel out.
        for (int i = 0; i < 300; ++i)
            sum += frame[i] * frame[i];
        EXPECT_EQ(0.0f, sum);
    }
}

TEST_F(FrameBufferTest, NewSegmentKeepsSmallStorage)
{
    // The limit lies between these two: 500 frames of two values, 1000 values in all, keep their
    // storage for the next segment, while 501 frames have it released.
    for (int frames : {500, 501}) {
        SCOPED_TRACE(frames);
        FloatBuffer buffer(Params({{"compression_lag", "-1"}}));
        for (int i = 0; i < frames; ++i)
            Push(buffer, static_cast<float>(i), OK, 2);
        // Moves the cursor off 0 so that its reset by open_segment() can be seen.
        buffer.set_frame_index(17);
        ASSERT_TRUE(buffer.open_segment(ParamSet()));
        if (frames == 500) {
            EXPECT_GE(buffer.get_frame_capacity(), 1000u);
        } else {
            EXPECT_EQ(0u, buffer.get_frame_capacity());
        }
        EXPECT_EQ(0, buffer.get_frame_index());
        EXPECT_EQ(-1, buffer.get_last_written_frame());
        // Writing has to work in both cases, on the storage kept and on storage that must be
        // obtained again.
        Push(buffer, 42, OK, 2);
        EXPECT_EQ("42/2", ReadOne(buffer, 0));
    }
}

// A writer that reserves frames and sets only their status words (as a
// source of silence frames does) leaves zero values behind, wherever the
// storage held values before: storage reused by a new segment, given back
// by silence compression or by taking back a frame.
TEST_F(FrameBufferTest, ReservedFramesStartAsZeroesInReusedStorage)
{
    struct Case {
        char const* name;
        // Fills the storage with 7.0 and then frees part of it in its own way. The lambdas below
        // capture nothing, so they convert to this plain function pointer.
        void (*before)(FloatBuffer&);
    };
    Case const cases[] = {
        {"new segment",
         [](FloatBuffer& b) {
             for (int i = 0; i < 8; ++i)
                 Push(b, 7.0f, OK, 3);
             ASSERT_TRUE(b.open_segment(ParamSet()));
         }},
        {"silence compressed",
         [](FloatBuffer& b) {
             Push(b, 7.0f, OK, 3);
             for (int i = 0; i < 6; ++i)
                 Push(b, 7.0f, SIL, 3);
         }},
        {"frame taken back",
         [](FloatBuffer& b) {
             for (int i = 0; i < 3; ++i)
                 Push(b, 7.0f, OK, 3);
             b.pop_frame();
             b.pop_frame();
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FloatBuffer buffer(Params({}));
        c.before(buffer);
        // The number the first reserved frame will get: 0 after the new segment, 7 after the seven
        // frames with silence, and 1 after two of three frames were taken back.
        int const first = buffer.get_last_written_frame() + 1;
        float* data = nullptr;
        DataStatus* status = nullptr;
        ASSERT_EQ(4, buffer.fetch_n_frames(data, 3, status, 4, false));
        ASSERT_NE(nullptr, data);
        // The values are left untouched on purpose; any 7 found below would come from the earlier
        // use of the storage.
        for (int k = 0; k < 4; ++k)
            status[k] = DataStatus(OK);
        for (int f = first; f < first + 4; ++f)
            EXPECT_EQ("0/2", ReadOne(buffer, f)) << f;
        // ReadOne() looks at the last value of a frame, so this covers all 4 * 3 values.
        EXPECT_TRUE(std::all_of(data, data + 12, [](float v) { return v == 0.0f; }));
    }
}

TEST_F(FrameBufferTest, SegmentStatistics)
{
    FloatBuffer buffer(Params({}));
    // The segment opened by construction counts, so two open_segment() calls make 3.
    EXPECT_EQ(1, buffer.get_segment_count());
    uint32_t const statuses[] = {OK, SIL, SIL, SIL, OK};
    for (int i = 0; i < 5; ++i)
        Push(buffer, 0, statuses[i]);
    buffer.open_segment(ParamSet());
    Push(buffer, 0, OK);
    Push(buffer, 0, OK);
    buffer.open_segment(ParamSet());
    EXPECT_EQ(3, buffer.get_segment_count());
    // The first segment removed its three silent frames and the second none, which gives a sum of
    // 3, a maximum of 3 and a minimum of 0.
    EXPECT_EQ(3, buffer.get_removed_sum());
    EXPECT_EQ(3, buffer.get_removed_max());
    EXPECT_EQ(0, buffer.get_removed_min());
}

TEST_F(FrameBufferTest, DestructionReportsQueuesAndSilence)
{
    // Set up before the buffer, whose destructor writes the report. The inner block ends the
    // buffer's life before the text is read.
    kado_test::ScriptedLog log("INFO");
    {
        FloatBuffer buffer(Params({}));
        Push(buffer, 0, OK);
    }
    std::string const text = log.file_text();
    EXPECT_TRUE(contains(text, " FrameBuffer: max queue: ")) << text;
    // The minimum is the largest int: the only segment was never followed by another, so no count
    // has replaced the starting value.
    EXPECT_TRUE(contains(text, "            : removed silence: max: 0 min: 2147483647 avg:0"))
        << text;
}

TEST_F(FrameBufferTest, SetOriginRefusesFramesOutsideTheSegment)
{
    FloatBuffer buffer(Params({{"circular", "1"}, {"size", "8"}}));
    for (int i = 0; i < 3; ++i)
        Push(buffer, static_cast<float>(i), OK);
    // With frames 0 to 2 written, origins 0 to 3 are in range. -1 and 4 lie just outside on either
    // side, and refusing them leaves the frames as they were.
    EXPECT_FALSE(buffer.set_origin(-1));
    EXPECT_TRUE(contains(buffer.get_error_info().get_message(),
                         "FrameBuffer: illegal attempt to set the origin"));
    EXPECT_FALSE(buffer.set_origin(4));
    EXPECT_EQ(2, buffer.get_last_written_frame());
    // The frame after the last written one starts a new segment.
    EXPECT_TRUE(buffer.set_origin(3));
    EXPECT_EQ(-1, buffer.get_last_written_frame());
    Push(buffer, 5, OK);
    EXPECT_EQ("5/2", ReadOne(buffer, 0));
}

TEST_F(FrameBufferTest, SetOriginMovesAHeldFrameToZero)
{
    for (char const* circular : {"true", "false"}) {
        SCOPED_TRACE(circular);
        FloatBuffer buffer(Params({{"circular", circular}, {"size", "6"}}));
        // In the ring of size 6, frames 5 to 9 are still held at the end, so frame 7 can become
        // the origin in both modes.
        for (int i = 0; i < 10; ++i)
            Push(buffer, static_cast<float>(i), OK, 2);
        buffer.set_frame_index(9);
        ASSERT_TRUE(buffer.set_origin(7));
        EXPECT_EQ(0, buffer.get_frame_index());
        // Frames are renumbered by subtracting the origin: 7, 8 and 9 become 0, 1 and 2.
        EXPECT_EQ(2, buffer.get_last_written_frame());
        EXPECT_EQ("7/2", ReadOne(buffer, 0));
        EXPECT_EQ("9/2", ReadOne(buffer, 2));
        // The next frames follow as 3 and 4. That makes five frames, as many as the ring of size 6
        // leaves readable, so old frame 8 must still be there as number 1.
        Push(buffer, 10, OK, 2);
        Push(buffer, 11, OK, 2);
        EXPECT_EQ("11/2", ReadOne(buffer, 4));
        EXPECT_EQ("8/2", ReadOne(buffer, 1));
    }
}

TEST_F(FrameBufferTest, SetOriginAcrossCompressedRuns)
{
    FloatBuffer buffer(Params({}));
    // Frames 1-2 and 5-6 are removed runs.
    uint32_t const statuses[] = {OK, SIL, SIL, OK, OK, SIL, SIL, OK, OK};
    for (int i = 0; i < 9; ++i)
        Push(buffer, static_cast<float>(i), statuses[i]);
    ASSERT_EQ(4, buffer.get_removed_frames());
    ASSERT_TRUE(buffer.set_origin(6));  // inside the second run
    // Frames 1, 2 and 5 now lie before the origin. Of the four removed frames only the old frame 6
    // is left, as the new frame 0.
    EXPECT_EQ(1, buffer.get_removed_frames());
    // Null pointers are accepted here because a removed frame has no values to copy. A
    // FrameBufferItf is stricter and asks for an output array.
    EXPECT_EQ(1, buffer.get_n_frames(0, 1, nullptr, nullptr));
    DataStatus status;
    ASSERT_EQ(1, buffer.get_n_frames(0, 1, nullptr, &status));
    EXPECT_TRUE(status == Kado::dataSilenceE);
    EXPECT_EQ("7/2", ReadOne(buffer, 1));
    EXPECT_EQ("8/2", ReadOne(buffer, 2));
    // Old frames 6, 7 and 8 are now 0, 1 and 2, so the next write must get number 3.
    Push(buffer, 9, OK);
    EXPECT_EQ("9/2", ReadOne(buffer, 3));
}

TEST_F(FrameBufferTest, ShortFrames)
{
    Kado::FrameBuffer<short> buffer(Params({{"circular", "1"}, {"size", "5"}}));
    short* data = nullptr;
    DataStatus* status = nullptr;
    ASSERT_TRUE(buffer.fetch_frame(data, 3, status, false));
    data[0] = 1;
    data[2] = -7;
    *status = Kado::dataOkE;
    short out[3] = {};
    EXPECT_EQ(Kado::statusOkE, buffer.read_frame(out, false, nullptr));
    EXPECT_EQ(-7, out[2]);
}

TEST_F(FrameBufferTest, ReadersKeepTheirOwnCursors)
{
    FloatBuffer buffer(Params({}));
    // Allocated with new because the buffer takes them over in add_reader() and the test must not
    // delete them.
    auto* first = new Kado::FrameBufferItf<float>(&buffer);
    auto* second = new Kado::FrameBufferItf<float>(&buffer);
    buffer.add_reader(first);  // owned by the buffer from here on
    buffer.add_reader(second);
    uint32_t const statuses[] = {OK, OK, SIL, SIL, OK};
    for (int i = 0; i < 5; ++i)
        Push(buffer, static_cast<float>(i), statuses[i], 2);
    EXPECT_EQ(2, first->get_dim());
    EXPECT_TRUE(first->has_internal_buffer());
    EXPECT_EQ(-1, first->get_frame_count());

    float out[4] = {-1, -1, -1, -1};
    DataStatus status[2];
    // Reading through one reader moves that reader's cursor by 2 and leaves the other one on frame
    // 0.
    EXPECT_EQ(2, first->read_n_frames(2, out, false, status));
    EXPECT_EQ(1.0f, out[3]);
    EXPECT_EQ(2, first->get_frame_index());
    EXPECT_EQ(0, second->get_frame_index());
    // A removed run: silence status for every frame, no values.
    out[0] = -1;
    EXPECT_EQ(2, first->get_n_frames(2, 2, out, status));
    EXPECT_EQ(-1.0f, out[0]);
    EXPECT_TRUE(status[0] == Kado::dataSilenceE);
    EXPECT_TRUE(status[1] == Kado::dataSilenceE);
    EXPECT_EQ(2, first->get_frame_index());  // on the frame read
    // The previous call left the cursor on frame 2, at the start of the run, so it has to be moved
    // past the run by hand.
    ASSERT_TRUE(first->set_frame_index(4));
    EXPECT_EQ(Kado::statusOkE, first->read_frame(out, false, status));
    EXPECT_EQ(4.0f, out[0]);
    EXPECT_EQ(Kado::statusOkE, second->read_frame(out, false, status));
    EXPECT_EQ(0.0f, out[1]);

    // Available: 0 right after the last frame, -1 after the end.
    EXPECT_EQ(0, first->get_avail_frame_count());
    // Five frames were written and this reader has taken one. The two removed frames count as
    // available, since they are still delivered with their status.
    EXPECT_EQ(4, second->get_avail_frame_count());
    EXPECT_EQ(Kado::statusWaitE, first->read_frame(out, false, status));
    buffer.set_end_of_data();
    EXPECT_EQ(-1, first->get_avail_frame_count());
    EXPECT_EQ(Kado::statusEofE, first->read_frame(out, false, status));

    // A new segment puts every listed reader back on frame 0.
    buffer.open_segment(ParamSet());
    EXPECT_EQ(0, first->get_frame_index());
    EXPECT_EQ(0, second->get_frame_index());
}

TEST_F(FrameBufferTest, ReaderNeedsAnOutputArray)
{
    FloatBuffer buffer(Params({}));
    Push(buffer, 1, OK);
    Kado::FrameBufferItf<float> reader(&buffer);
    DataStatus status;
    // The frame is there to be read, so it is the missing array that makes this an error. The
    // message names get_n_frames() although read_frame() was called.
    EXPECT_EQ(Kado::statusErrE, reader.read_frame(nullptr, false, &status));
    EXPECT_EQ(1, reader.get_error_info().get_code());
    EXPECT_TRUE(contains(reader.get_error_info().get_message(),
                         "'get_n_frames()' requires nonzero feature ptr argument."));
    // Zero-copy reads need none.
    float* data = nullptr;
    DataStatus* words = nullptr;
    EXPECT_EQ(1, reader.read_n_frames_internal(data, 0, false, &words));
    EXPECT_EQ(1.0f, data[0]);
    EXPECT_EQ(1, reader.get_frame_index());
    // A silent or invalid first frame delivers status only.
    Push(buffer, 2, Kado::dataInvalidE);
    float out = -3;
    // An invalid frame counts as delivered: the read succeeds and hands over the status word, but
    // out keeps its -3.
    EXPECT_EQ(Kado::statusOkE, reader.read_frame(&out, false, &status));
    EXPECT_EQ(-3.0f, out);
    EXPECT_TRUE(status == Kado::dataInvalidE);
}

TEST_F(FrameBufferTest, ReaderOfALappedRingGetsTheOverflow)
{
    FloatBuffer buffer(Params({{"circular", "1"}, {"size", "3"}}));
    Kado::FrameBufferItf<float> reader(&buffer);
    // After five frames a ring of size 3 leaves 3 and 4 readable, while the reader still stands on
    // frame 0.
    for (int i = 0; i < 5; ++i)
        Push(buffer, static_cast<float>(i), OK);
    float out;
    EXPECT_EQ(Kado::statusErrE, reader.read_frame(&out, false, nullptr));
    // The overflow text is found in the buffer's error info, not in the reader's.
    EXPECT_TRUE(contains(buffer.get_error_info().get_message(), "Buffer overflow: reading 0"));
    reader.set_frame_index(3);
    EXPECT_EQ(Kado::statusOkE, reader.read_frame(&out, false, nullptr));
    EXPECT_EQ(3.0f, out);
}

TEST_F(FrameBufferTest, ConfiguredThroughAView)
{
    ParamSet root;
    root.insert("pcm.buffer.circular", "true");
    root.insert("pcm.buffer.size", "4");
    root.insert("pcm.buffer.compression_lag", "-1");
    // Each view narrows the one before, so the buffer finds its plain keys, such as "size", under
    // "pcm.buffer." in the root set. The joined prefix is also the buffer's name.
    ParamSet pcm(root, "pcm", true);
    ParamSet view(pcm, "buffer", true);
    FloatBuffer buffer(view);
    EXPECT_EQ("pcm.buffer.", buffer.get_name());
    EXPECT_TRUE(buffer.is_circular());
    EXPECT_EQ(4, buffer.get_buffer_size());
    EXPECT_EQ(-1, buffer.get_compression_lag());
    // The control face answers through the same overrides.
    Kado::CtrlBase& ctrl = buffer;
    // Lag -1 keeps both silent frames in the store.
    Push(buffer, 1, SIL);
    Push(buffer, 2, SIL);
    EXPECT_EQ(2, ctrl.get_buffered_frame_count());
    // compute() acts as a reader on the buffer's own cursor: it takes both waiting frames, so the
    // index goes to 2 and nothing is left buffered.
    EXPECT_EQ(Kado::statusOkE, ctrl.compute(false, false));
    EXPECT_EQ(2, buffer.get_frame_index());
    EXPECT_EQ(0, ctrl.get_buffered_frame_count());
    EXPECT_TRUE(ctrl.open_segment(ParamSet()));
    EXPECT_EQ(0, buffer.get_frame_index());
}

// Long random sequences of speech and silence against a plain record of
// what was written: every frame still in reach reads back with its own
// status, and speech frames with their own values.
TEST_F(FrameBufferTest, RandomSequencesReadBackAsWritten)
{
    struct Setup {
        char const* circular;
        char const* lag;
        int reach;  // frames behind the newest that are read back
    };
    // A reach of 400 covers the whole sequence in the growable buffer. The ring of size 8 leaves
    // seven frames readable, so a reach of 6 stays inside it.
    Setup const setups[] = {{"false", "0", 400}, {"false", "3", 400}, {"false", "-1", 400},
                            {"true", "0", 6},    {"true", "2", 6},    {"true", "-1", 6}};
    for (Setup const& setup : setups) {
        SCOPED_TRACE(std::string("circular ") + setup.circular + " lag " + setup.lag);
        FloatBuffer buffer(
            Params({{"circular", setup.circular}, {"size", "8"}, {"compression_lag", setup.lag}}));
        std::vector<uint32_t> written;
        // The fixed seed gives the same sequence in every run and for every setup, so a failure
        // can be repeated. The unsigned arithmetic below wraps by definition.
        uint32_t seed = 12345;
        for (int i = 0; i < 400; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Runs of silence of varying length.
            uint32_t const status = ((seed >> 16) % 3 == 0) ? OK : SIL;
            written.push_back(status);
            Push(buffer, static_cast<float>(i), status, 3);
            // Older frames are read again after every write, since a later write can remove
            // silence and move stored frames. At i = 10 with a reach of 6, frames 5 to 10 are
            // checked.
            for (int f = std::max(0, i - setup.reach + 1); f <= i; ++f) {
                float out[3] = {-1, -1, -1};
                DataStatus word;
                ASSERT_EQ(1, buffer.get_n_frames(f, 1, out, &word)) << f << " at " << i;
                // The mask limits the comparison to the speech and silence bits; other bits in the
                // word do not matter here.
                ASSERT_EQ(written[f], word.get_word() & (OK | SIL)) << f << " at " << i;
                if (written[f] == OK) {
                    ASSERT_EQ(static_cast<float>(f), out[1]) << f;
                }
            }
        }
    }
}

}  // namespace frame_buffer_kado_test
}  // namespace
