/*
 * Checks an arena that hands out memory by moving a pointer through fixed-size buckets and takes
 * it back in bulk. After init, allocate serves from the current bucket and opens the next one when
 * a request does not fit, leaving the tail unused. Marks form a stack of positions: release
 * returns to the newest one and frees the buckets opened since, while delete_mark drops it and
 * keeps the memory. The tests read the arena's own fields, mainly next_free, bytes_used and
 * current_bucket, to see that each call moves them together and that refused requests leave the
 * arena usable.
 */
#include "chunkalloc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kado::ChunkAlloc;

constexpr long kBucket = 262144;

// Where a block lies: bucket index and offset in it, or {-1, -1}.
std::pair<int, long> Where(ChunkAlloc const& arena, char const* block)
{
    // Only buckets up to the current one can hold live blocks. A null block matches none of them
    // and gives {-1, -1}.
    for (int b = 0; b <= arena.current_bucket; ++b) {
        char const* start = arena.buckets[b];
        if (start && block >= start && block < start + arena.bucket_size)
            return {b, long(block - start)};
    }
    return {-1, -1};
}

int MarkCount(ChunkAlloc const& arena) { return arena.pos_marks.size(); }

TEST(ChunkAllocTest, InitOpensBucketZeroAndTheBaseMark)
{
    ChunkAlloc arena;
    EXPECT_EQ(arena.bucket_start, nullptr);
    EXPECT_EQ(arena.buckets[0], nullptr);
    EXPECT_EQ(arena.init(kBucket), 0);
    EXPECT_NE(arena.buckets[0], nullptr);
    EXPECT_EQ(arena.bucket_start, arena.buckets[0]);
    EXPECT_EQ(arena.next_free, arena.buckets[0]);
    EXPECT_EQ(arena.bytes_used, 0);
    EXPECT_EQ(arena.no_new_bucket, 0);
    EXPECT_EQ(arena.bucket_size, kBucket);
    EXPECT_EQ(MarkCount(arena), 1);
    EXPECT_GE(arena.pos_marks.capacity(), 100);
    // peek counts the bytes taken since the newest mark, which is still the base mark set by init.
    EXPECT_EQ(arena.peek(), 0);

    // A second init changes nothing.
    char* first = arena.allocate(24);
    EXPECT_EQ(arena.init(64), 0);
    EXPECT_EQ(arena.bucket_size, kBucket);
    EXPECT_EQ(arena.bytes_used, 24);
    EXPECT_EQ(arena.next_free, first + 24);

    // Sizes no bucket can have.
    ChunkAlloc bad;
    EXPECT_EQ(bad.init(0), -1);
    EXPECT_EQ(bad.init(-5), -1);
    EXPECT_EQ(bad.bucket_start, nullptr);
}

TEST(ChunkAllocTest, RecordsFillABucketThenOpenTheNext)
{
    ChunkAlloc arena;
    arena.init(kBucket);
    char* expect = arena.buckets[0];
    // 10922 * 24 = 262128, which leaves 16 bytes of the bucket: too few for another record, so the
    // next request opens bucket 1.
    for (int i = 0; i < 10922; ++i) {
        char* block = arena.allocate(24);
        ASSERT_EQ(block, expect) << i;
        expect += 24;
    }
    EXPECT_EQ(arena.bytes_used, 262128);
    EXPECT_EQ(arena.current_bucket, 0);
    char* block = arena.allocate(24);
    EXPECT_EQ(arena.current_bucket, 1);
    EXPECT_EQ(block, arena.buckets[1]);
    EXPECT_EQ(arena.bucket_start, arena.buckets[1]);
    EXPECT_EQ(arena.bytes_used, 24);
    // The skipped tail of bucket 0 counts as used.
    EXPECT_EQ(arena.peek(), kBucket + 24);
}

TEST(ChunkAllocTest, ExactRestFitsOneByteMoreOpensTheNext)
{
    struct Case {
        unsigned request;
        int bucket;
        long offset;
    };
    // After 1000 bytes, a request of kBucket - 1000 ends exactly at the bucket's end and still
    // fits. One byte more goes to the start of bucket 1, where bytes_used counts that request
    // alone.
    for (Case c : {Case{kBucket - 1000, 0, 1000}, Case{kBucket - 999, 1, 0}}) {
        ChunkAlloc arena;
        arena.init(kBucket);
        arena.allocate(1000);
        EXPECT_EQ(Where(arena, arena.allocate(c.request)), std::make_pair(c.bucket, c.offset))
            << c.request;
        EXPECT_EQ(arena.bytes_used, c.bucket == 0 ? kBucket : long(c.request));
    }
}

TEST(ChunkAllocTest, NoNewBucketYieldsNullUntilTheCallerOpensOne)
{
    ChunkAlloc arena;
    arena.init(kBucket);
    arena.allocate(kBucket);
    arena.no_new_bucket = 1;
    char* const next_free = arena.next_free;
    EXPECT_EQ(arena.allocate(24), nullptr);
    // The refused request is still added to bytes_used, though no pointer moves. new_bucket sets
    // the count back to 0, and it opens a bucket even while the flag is set.
    EXPECT_EQ(arena.bytes_used, kBucket + 24);
    EXPECT_EQ(arena.current_bucket, 0);
    EXPECT_EQ(arena.next_free, next_free);
    EXPECT_EQ(arena.buckets[1], nullptr);

    char* fresh = arena.new_bucket(0);
    EXPECT_EQ(fresh, arena.buckets[1]);
    EXPECT_EQ(arena.current_bucket, 1);
    EXPECT_EQ(arena.bytes_used, 0);
    EXPECT_EQ(arena.allocate(24), fresh);
}

TEST(ChunkAllocTest, ReleaseRewindsToTheMarkAndFreesTheNewBuckets)
{
    ChunkAlloc arena;
    arena.init(kBucket);
    arena.allocate(100);
    arena.mark();
    char* const at_mark = arena.next_free;
    // The first block still fits behind the 100 bytes, 100 + 261944 = 262044; the other two open
    // buckets 1 and 2.
    for (int i = 0; i < 3; ++i)
        arena.allocate(kBucket - 200);
    ASSERT_EQ(arena.current_bucket, 2);
    arena.release();
    EXPECT_EQ(arena.current_bucket, 0);
    EXPECT_EQ(arena.next_free, at_mark);
    EXPECT_EQ(arena.bytes_used, 100);
    EXPECT_EQ(arena.bucket_start, arena.buckets[0]);
    EXPECT_EQ(arena.buckets[1], nullptr);
    EXPECT_EQ(arena.buckets[2], nullptr);
    EXPECT_EQ(MarkCount(arena), 1);
    // The next request continues from the mark.
    EXPECT_EQ(arena.allocate(8), at_mark);
}

TEST(ChunkAllocTest, DeleteMarkMergesIntoTheMarkBefore)
{
    ChunkAlloc arena;
    arena.init(kBucket);
    arena.allocate(40);
    arena.mark();
    char* const first_mark = arena.next_free;
    arena.allocate(kBucket - 100);
    arena.mark();
    arena.allocate(kBucket);
    // Dropping the newest mark leaves bucket 1 open. The next release then goes back past it to
    // the first mark at 40 bytes, giving up all that was taken after either mark.
    arena.delete_mark();
    EXPECT_EQ(MarkCount(arena), 2);
    EXPECT_EQ(arena.current_bucket, 1);
    arena.release();
    EXPECT_EQ(arena.current_bucket, 0);
    EXPECT_EQ(arena.next_free, first_mark);
    EXPECT_EQ(arena.bytes_used, 40);
    EXPECT_EQ(MarkCount(arena), 1);
}

TEST(ChunkAllocTest, PeekCountsTheSkippedTailOfTheMarkedBucket)
{
    ChunkAlloc arena;
    arena.init(kBucket);
    arena.allocate(kBucket - 30);
    arena.mark();
    EXPECT_EQ(arena.peek(), 0);
    arena.allocate(24);
    EXPECT_EQ(arena.peek(), 24);
    arena.allocate(24);  // does not fit the 6 bytes left
    EXPECT_EQ(arena.peek(), 30 + 24);
    arena.allocate(kBucket);  // a whole bucket more
    arena.allocate(10);
    EXPECT_EQ(arena.current_bucket, 3);
    // Of the marked bucket, the 30 bytes after the mark count in full, including the 6 never
    // handed out. Buckets 1 and 2 count whole, although only 24 bytes of bucket 1 were taken, and
    // the last bucket adds its 10.
    EXPECT_EQ(arena.peek(), 30 + 2 * kBucket + 10);
}

TEST(ChunkAllocTest, ResetKeepsBucketZeroAndPushesAMark)
{
    ChunkAlloc arena;
    arena.init(kBucket);
    arena.mark();
    arena.allocate(kBucket);
    arena.allocate(5);
    EXPECT_EQ(arena.reset(), 0);
    EXPECT_EQ(arena.current_bucket, 0);
    EXPECT_EQ(arena.buckets[1], nullptr);
    EXPECT_EQ(arena.next_free, arena.buckets[0]);
    EXPECT_EQ(arena.bytes_used, 0);
    // The base mark, the one set above and the one pushed by reset. Older marks stay on the stack.
    EXPECT_EQ(MarkCount(arena), 3);
}

TEST(ChunkAllocTest, OnlyTheBaseMarkLeftIsNotRemoved)
{
    ChunkAlloc arena;
    arena.init(kBucket);
    arena.allocate(50);
#ifdef NDEBUG
    // With NDEBUG the assertion is gone, and both calls leave the base mark and the 50 bytes as
    // they are. In the other build each death test runs in a child process, so the arena here is
    // unchanged for the second one.
    arena.release();
    arena.delete_mark();
    EXPECT_EQ(MarkCount(arena), 1);
    EXPECT_EQ(arena.bytes_used, 50);
#else
    EXPECT_DEATH(arena.release(), "number_of_marks > 1");
    EXPECT_DEATH(arena.delete_mark(), "number_of_marks > 1");
#endif
}

TEST(ChunkAllocTest, ArenaLimitsGiveNullAndAMessage)
{
    ChunkAlloc arena;
    arena.init(64);
    arena.mark();
    // Each request fills a whole bucket, so the last one lands in bucket 2047, and 2048 * 64 gives
    // the 131072 bytes named in the message.
    for (int i = 0; i < ChunkAlloc::kMaxBuckets; ++i)
        ASSERT_NE(arena.allocate(64), nullptr) << i;
    ASSERT_EQ(arena.current_bucket, 2047);
    char* const next_free = arena.next_free;

    testing::internal::CaptureStderr();
    EXPECT_EQ(arena.allocate(64), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ChunkAlloc:: memmory exhausted - \n"
              "131072 bytes of  memory doesn't seem to be enough for you\n");
    EXPECT_EQ(arena.current_bucket, 2047);
    // Unlike a refusal under no_new_bucket, this one does not add to bytes_used.
    EXPECT_EQ(arena.bytes_used, 64);
    EXPECT_EQ(arena.next_free, next_free);

    testing::internal::CaptureStderr();
    EXPECT_EQ(arena.new_bucket(0), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("memmory exhausted"), std::string::npos);

    testing::internal::CaptureStderr();
    // The size is judged before the number of buckets: even with none left, the message is about
    // the size.
    EXPECT_EQ(arena.allocate(65), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ChunkAlloc:: Sorry, cannot allocate more than\n"
              "64 bytes of memory in one shot\n");
    EXPECT_EQ(arena.bytes_used, 64);
    EXPECT_EQ(arena.current_bucket, 2047);

    // The arena still serves: a request that fits, then back to the mark.
    EXPECT_EQ(arena.allocate(0), next_free);
    arena.release();
    EXPECT_EQ(arena.current_bucket, 0);
    for (int i = 1; i < ChunkAlloc::kMaxBuckets; ++i)
        ASSERT_EQ(arena.buckets[i], nullptr) << i;
    EXPECT_EQ(arena.allocate(64), arena.buckets[0]);
    EXPECT_NE(arena.allocate(64), nullptr);
    EXPECT_EQ(arena.current_bucket, 1);
}

TEST(ChunkAllocTest, OversizedRequestInAFreshArena)
{
    ChunkAlloc arena;
    arena.init(64);
    testing::internal::CaptureStderr();
    EXPECT_EQ(arena.allocate(100), nullptr);
    // new_bucket applies the same size limit as allocate, and neither refusal uses up bucket 0, as
    // the last request shows.
    EXPECT_EQ(arena.new_bucket(65), nullptr);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("64 bytes of memory in one shot"), std::string::npos);
    EXPECT_EQ(arena.current_bucket, 0);
    EXPECT_EQ(arena.bytes_used, 0);
    EXPECT_EQ(arena.allocate(64), arena.buckets[0]);
}

}  // namespace
