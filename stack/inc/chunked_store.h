// A chunked store of plain records: a chain of blocks with a current block
// and its next free position, rewound in bulk.  Records are never returned
// one by one; the users keep free lists of their own on top.
//
// The first block is allocated at construction and kept for the store's
// life.  A request of n records that does not fit in the current block
// moves on along the chain (blocks kept from earlier growth) to the first
// one with room for n, and past its end appends a block of
// 16n + (first block's capacity) / 2 + 200 records.  reset() rewinds to
// the first block; every 256th reset releases all blocks but the first,
// so growth of a busy segment is reused for 255 segments and then trimmed.
#ifndef KADO_STACK_CHUNKED_STORE_H
#define KADO_STACK_CHUNKED_STORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace Kado {

template <class T>
class ChunkedStore {
    static_assert(std::is_trivially_copyable<T>::value, "records are plain structures");

public:
    explicit ChunkedStore(int first_capacity) : firstM(new_block(first_capacity))
    {
        currentM = firstM.get();
    }
    ChunkedStore(ChunkedStore const&) = delete;
    ChunkedStore& operator=(ChunkedStore const&) = delete;
    ~ChunkedStore()
    {
        // Unchain iteratively: a long chain must not recurse.
        std::unique_ptr<Block> next = std::move(firstM->next);
        while (next)
            next = std::move(next->next);
    }

    // n contiguous records (n >= 1), holding whatever they held before.
    T* take(int n)
    {
        if (n < 1) n = 1;
        for (;;) {
            if (currentM->capacity - nextFreeM >= n) {
                T* out = currentM->elements.get() + nextFreeM;
                nextFreeM += n;
                return out;
            }
            if (!currentM->next) break;
            currentM = currentM->next.get();
            nextFreeM = 0;
        }
        int64_t const size = 16 * int64_t(n) + firstM->capacity / 2 + 200;
        currentM->next = new_block(int(size));
        currentM = currentM->next.get();
        nextFreeM = n;
        return currentM->elements.get();
    }

    // Rewinds to the first block; every 256th call releases the others.
    void reset()
    {
        resetsM = uint8_t(resetsM + 1);
        if (resetsM == 0) {
            std::unique_ptr<Block> next = std::move(firstM->next);
            while (next)
                next = std::move(next->next);
        }
        currentM = firstM.get();
        nextFreeM = 0;
    }

    // --- for diagnostics and tests
    int block_count() const
    {
        int count = 0;
        for (Block const* b = firstM.get(); b; b = b->next.get())
            ++count;
        return count;
    }
    int block_capacity(int index) const
    {
        Block const* b = block(index);
        return b ? b->capacity : -1;
    }
    // The index of the block holding the record, -1 when none does.
    int block_of(T const* record) const
    {
        int index = 0;
        for (Block const* b = firstM.get(); b; b = b->next.get(), ++index) {
            T const* begin = b->elements.get();
            if (record >= begin && record < begin + b->capacity) return index;
        }
        return -1;
    }
    // Blocks allocated since construction, the first included.
    int64_t blocks_allocated() const { return allocatedM; }
    uint8_t resets() const { return resetsM; }

private:
    struct Block {
        std::unique_ptr<Block> next;
        int capacity = 0;
        std::unique_ptr<T[]> elements;
    };

    std::unique_ptr<Block> new_block(int capacity)
    {
        std::unique_ptr<Block> b(new Block);
        b->capacity = capacity;
        b->elements.reset(new T[size_t(capacity)]());
        ++allocatedM;
        return b;
    }
    Block const* block(int index) const
    {
        Block const* b = firstM.get();
        for (; b && index > 0; --index)
            b = b->next.get();
        return index == 0 ? b : nullptr;
    }

    int64_t allocatedM = 0;
    std::unique_ptr<Block> firstM;
    Block* currentM = nullptr;
    int nextFreeM = 0;
    uint8_t resetsM = 0;
};

}  // namespace Kado

#endif
