// TeHash: a chained hash table of records that carry their own chain link
// (`next`).  The table stores pointers; the records belong to the caller.
// T provides `static uint32_t hash_of(T const&)` and
// `static bool equal(T const&, T const&)`.
#ifndef KADO_TEHASH_H
#define KADO_TEHASH_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "types_kado.h"

namespace Kado {

template <class T>
class TeHash {
public:
    // Buckets: the smallest power of 4 not below size (4 for sizes below 5).
    explicit TeHash(int32_t size) : countM(0), log2M(2)
    {
        while ((int64_t{1} << log2M) < size)
            log2M += 2;
        bucketsM = int32_t{1} << log2M;
        slotsM = new (std::nothrow) T*[static_cast<size_t>(bucketsM)]();
        T** slots = slotsM;
        KADO_ASSERT(slots);
    }
    ~TeHash() { delete[] slotsM; }
    TeHash(TeHash const&) = delete;
    TeHash& operator=(TeHash const&) = delete;

    int32_t bucket_count() const { return bucketsM; }
    int32_t count() const { return countM; }

    // The bucket of a hash among 2^log2 buckets (32-bit wrapping, signed).
    static int32_t BucketOf(uint32_t hash, int32_t log2)
    {
        uint32_t const product = hash * 1103515245u;
        int32_t const shifted = static_cast<int32_t>(product) >> (30 - log2);
        return shifted & ((int32_t{1} << log2) - 1);
    }

    // The stored record equal to rec, or null.
    T* find(T const& rec) const
    {
        for (T* r = slotsM[BucketOf(T::hash_of(rec), log2M)]; r != nullptr; r = r->next)
            if (T::equal(*r, rec)) return r;
        return nullptr;
    }

    // Appends rec at the end of its bucket's chain; past 3 records a
    // bucket on average the table grows fourfold.
    void add(T* rec)
    {
        rec->next = nullptr;
        T** link = &slotsM[BucketOf(T::hash_of(*rec), log2M)];
        while (*link != nullptr)
            link = &(*link)->next;
        *link = rec;
        ++countM;
        if (countM > 3 * static_cast<int64_t>(bucketsM)) grow();
    }

private:
    // Four times the buckets; every record moves to the head of its new
    // bucket's chain.
    void grow()
    {
        int32_t const log2 = log2M + 2;
        int32_t const buckets = int32_t{1} << log2;
        T** new_slots = new (std::nothrow) T*[static_cast<size_t>(buckets)]();
        KADO_ASSERT(new_slots);
        for (int32_t b = 0; b < bucketsM; ++b) {
            T* r = slotsM[b];
            while (r != nullptr) {
                T* const next = r->next;
                T** head = &new_slots[BucketOf(T::hash_of(*r), log2)];
                r->next = *head;
                *head = r;
                r = next;
            }
        }
        delete[] slotsM;
        slotsM = new_slots;
        bucketsM = buckets;
        log2M = log2;
    }

    T** slotsM;
    int32_t bucketsM;
    int32_t countM;
    int32_t log2M;
};

}  // namespace Kado

#endif
