// The trace arena: buckets, marks and the two messages of a request that
// cannot be served.
#include "chunkalloc.h"

#include <iostream>

namespace Kado {

namespace {

// Room reserved on each mark stack at init.
constexpr unsigned long kReservedMarks = 100;

}  // namespace

// The pointers and counters start empty so that the destructor is harmless on an arena that was
// never given a size: it then deletes only the null slot 0.
ChunkAlloc::ChunkAlloc()
    : bucket_start(nullptr),
      next_free(nullptr),
      bytes_used(0),
      no_new_bucket(0),
      bucket_size(0),
      current_bucket(0)
{
    for (char*& bucket : buckets)
        bucket = nullptr;
}

ChunkAlloc::~ChunkAlloc()
{
    // Stopping at current_bucket is enough, because free_buckets_above() deletes and nulls each
    // bucket it steps back over.
    for (int32_t i = 0; i <= current_bucket; ++i)
        delete[] buckets[i];
}

int ChunkAlloc::init(long size)
{
    // A second call changes nothing and still returns 0, even when it asks for another size.
    if (bucket_start) return 0;
    if (size < 1 || size > INT32_MAX) return -1;
    buckets[0] = new char[size_t(size)];
    bucket_size = int32_t(size);
    current_bucket = 0;
    for (int i = 1; i < kMaxBuckets; ++i)
        buckets[i] = nullptr;
    bytes_used = 0;
    bucket_start = next_free = buckets[0];
    no_new_bucket = 0;
    pos_marks.resize(kReservedMarks, 0);
    pos_marks.resize(0, 0);
    bucket_marks.resize(kReservedMarks, 0);
    bucket_marks.resize(0, 0);
    used_marks.resize(kReservedMarks, 0);
    used_marks.resize(0, 0);
    // This base mark stays at the bottom of the stacks: release() and delete_mark() both need more
    // than one mark before they remove any.
    mark();
    return 0;
}

// Opens the next bucket with its first n bytes already taken and returns their start. What was
// left in the bucket before it stays unused until a release() goes back there.
char* ChunkAlloc::new_bucket(unsigned n)
{
    if (bucket_size < 0 || n > unsigned(bucket_size)) {
        std::cerr << "ChunkAlloc:: Sorry, cannot allocate more than" << std::endl
                  << bucket_size << " bytes of memory in one shot" << std::endl;
        return nullptr;
    }
    int32_t const next = current_bucket + 1;
    if (next >= kMaxBuckets) {
        std::cerr << "ChunkAlloc:: memmory exhausted - " << std::endl
                  << int64_t(kMaxBuckets) * bucket_size
                  << " bytes of  memory doesn't seem to be enough for you" << std::endl;
        return nullptr;
    }
    // A slot that still holds a bucket is used again.
    if (!buckets[next]) buckets[next] = new char[size_t(bucket_size)];
    // The state moves only after the allocation succeeded, so a bad_alloc leaves the arena as it
    // was.
    current_bucket = next;
    bucket_start = buckets[next];
    bytes_used = int32_t(n);
    next_free = bucket_start + n;
    return bucket_start;
}

void ChunkAlloc::mark()
{
    int32_t const count = pos_marks.size();
    try {
        pos_marks.push_back(next_free);
        bucket_marks.push_back(current_bucket);
        used_marks.push_back(bytes_used);
    } catch (...) {
        // The three stacks keep one length.
        pos_marks.resize(count, 1);
        bucket_marks.resize(count, 1);
        used_marks.resize(count, 1);
        throw;
    }
}

bool ChunkAlloc::has_mark_to_remove() const
{
#ifndef NDEBUG
    int32_t const number_of_marks = pos_marks.size();
    KADO_ASSERT(number_of_marks > 1);
#endif
    return pos_marks.size() > 1;
}

// Steps back to the given bucket and sets bucket_start to it. The caller must then restore
// next_free and bytes_used, which may still describe a deleted bucket.
void ChunkAlloc::free_buckets_above(long bucket)
{
    while (current_bucket > bucket) {
        delete[] buckets[current_bucket];
        buckets[current_bucket] = nullptr;
        --current_bucket;
    }
    bucket_start = buckets[current_bucket];
}

// Gives back what was taken since the newest mark, then removes that mark.
void ChunkAlloc::release()
{
    if (!has_mark_to_remove()) return;
    int32_t const m = pos_marks.size() - 1;
    free_buckets_above(bucket_marks[m]);
    next_free = pos_marks[m];
    bytes_used = int32_t(used_marks[m]);
    pos_marks.resize(m, 1);
    bucket_marks.resize(m, 1);
    used_marks.resize(m, 1);
}

// Forgets the newest mark but keeps the memory taken since, which then belongs to the mark below
// it.
void ChunkAlloc::delete_mark()
{
    if (!has_mark_to_remove()) return;
    int32_t const m = pos_marks.size() - 1;
    pos_marks.resize(m, 1);
    bucket_marks.resize(m, 1);
    used_marks.resize(m, 1);
}

// Counts the bytes between the newest mark and next_free, unused bucket tails included. With
// buckets of 100, a mark at 30 in bucket 0 and next_free at 20 in bucket 2, it gives 70 + 100 + 20
// = 190.
long ChunkAlloc::peek() const
{
    if (pos_marks.size() < 1) return 0;
    int32_t const m = pos_marks.size() - 1;
    long const marked_bucket = bucket_marks[m];
    char const* const marked_pos = pos_marks[m];
    if (current_bucket == marked_bucket) return long(next_free - marked_pos);
    long span = bucket_size - long(marked_pos - buckets[marked_bucket]);
    span += long(bucket_size) * (current_bucket - marked_bucket - 1);
    span += long(next_free - buckets[current_bucket]);
    return span;
}

int ChunkAlloc::reset()
{
    free_buckets_above(0);
    bytes_used = 0;
    next_free = bucket_start;
    mark();
    return 0;
}

}  // namespace Kado
