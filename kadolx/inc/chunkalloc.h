// ChunkAlloc: the arena of the Viterbi cores' trace and lattice records.
// Memory comes in buckets of one size; a request bumps a pointer in the
// current bucket and opens the next bucket when it does not fit.  Marks
// record a position; releasing a mark rewinds to it and frees every bucket
// opened since, so one segment's records vanish at once.  Blocks are not
// aligned beyond what the request sizes give.
#ifndef KADO_CHUNKALLOC_H
#define KADO_CHUNKALLOC_H

#include <cstdint>

#include "rarray_kado.h"

namespace Kado {

class ChunkAlloc {
public:
    // At most this many buckets exist at once.
    static constexpr int kMaxBuckets = 2048;

    ChunkAlloc();
    ChunkAlloc(ChunkAlloc const&) = delete;
    ChunkAlloc& operator=(ChunkAlloc const&) = delete;
    ~ChunkAlloc();

    // Opens bucket 0 of size bytes and sets the base mark; 0.  An arena that
    // is initialised already stays as it is (0).  A size outside 1 to
    // 2147483647 opens nothing: -1.
    int init(long size);

    // n bytes from the current bucket, or from a new one when they do not
    // fit.  Null when they do not fit and no_new_bucket is set (bytes_used
    // then keeps the increase until new_bucket(0)), or when the request can
    // never be served: larger than a bucket, or past the last bucket (a
    // message on standard error, the arena unchanged).
    char* allocate(unsigned n)
    {
        int64_t const used = int64_t(bytes_used) + n;
        bytes_used = used > INT32_MAX ? INT32_MAX : int32_t(used);
        if (used > bucket_size) {
            if (no_new_bucket) return nullptr;
            int32_t const before = int32_t(used - n);
            char* block = new_bucket(n);
            if (!block) bytes_used = before;
            return block;
        }
        char* block = next_free;
        next_free += n;
        return block;
    }

    // Opens the next bucket and returns a block of n bytes at its start
    // (n = 0: a fresh bucket, nothing taken).  Null, with a message on
    // standard error and the arena unchanged, when n is larger than a bucket
    // or all buckets are open.
    char* new_bucket(unsigned n);

    // Pushes the current position.
    void mark();
    // Rewinds to the last mark, frees the buckets opened since and removes
    // the mark.  The base mark is never removed.
    void release();
    // Removes the last mark without rewinding; what was allocated since
    // belongs to the mark before.  The base mark is never removed.
    void delete_mark();
    // Bytes spanned from the last mark to the current position; skipped
    // bucket tails count as used.
    long peek() const;
    // Frees every bucket but bucket 0, rewinds to its start and pushes a
    // mark there (the earlier marks stay); 0.
    int reset();

    char* bucket_start;  // start of the bucket opened last; null until init
    char* next_free;     // first free byte of the current bucket
    int32_t bytes_used;  // bytes taken from the current bucket
    // Set: a request that does not fit yields null instead of a new bucket.
    int32_t no_new_bucket;
    int32_t bucket_size;
    // The mark stacks, one entry per mark: next_free, current_bucket and
    // bytes_used at the mark.
    RArray<char*> pos_marks;
    RArray<long> bucket_marks;
    RArray<long> used_marks;
    // Buckets 0 to current_bucket are open; the slots above are null.
    char* buckets[kMaxBuckets];
    int32_t current_bucket;

private:
    // Whether a mark other than the base mark is there to remove.
    bool has_mark_to_remove() const;
    void free_buckets_above(long bucket);
};

}  // namespace Kado

#endif
