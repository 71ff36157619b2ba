// RArray: the searches' reusable growable array.  Its storage only grows
// until the array is cleared, so a work area refilled once per utterance
// allocates only when a use needs more room than any before it.  TEHeapSort:
// a binary max-heap over an RArray, slot 0 unused and the root in slot 1.
#ifndef KADO_RARRAY_KADO_H
#define KADO_RARRAY_KADO_H

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "error_kado.h"

namespace Kado {

// Elements of plain types are moved by byte copies, and new storage for them
// is zero-filled; no element constructor or destructor runs.  Any other
// element type (nested arrays, maps) is constructed empty when storage is
// created, assigned when the array grows with keep, and destroyed, last
// position first, when storage is released.
template <class T>
class RArray {
public:
    static constexpr bool kPlain = std::is_trivially_copyable<T>::value;

    RArray() : capacityM(0), sizeM(0), storageM(nullptr) {}
    // Storage for exactly n elements, all in use.
    explicit RArray(unsigned long n) : capacityM(0), sizeM(0), storageM(nullptr) { resize(n, 0); }
    RArray(RArray const&) = delete;
    ~RArray() { clear(); }

    // Takes other's size (resizing without keep when the sizes differ) and
    // copies its elements in index order.
    RArray& operator=(RArray const& other)
    {
        if (this == &other) return *this;
        if (sizeM != other.sizeM) resize(static_cast<unsigned long>(other.sizeM), 0);
        copy_elements(storageM, other.storageM, sizeM);
        return *this;
    }

    int32_t size() const { return sizeM; }
    int32_t capacity() const { return capacityM; }
    T* data() { return storageM; }
    T const* data() const { return storageM; }
    // No check: i is the caller's to keep below the size.
    T& operator[](long i) { return storageM[i]; }
    T const& operator[](long i) const { return storageM[i]; }

    // Sets the size to n (read as a signed 32-bit value).  A negative n
    // empties and frees the array without keep, and is an invalid argument
    // with keep.  Within the capacity only the size changes; beyond it the
    // storage becomes exactly n elements, the old elements kept when keep is
    // nonzero.
    void resize(unsigned long n, int keep)
    {
        int32_t const want = static_cast<int32_t>(n);
        if (want < 0) {
            if (keep) KADO_THROW(std::invalid_argument("RArray::resize: negative size"));
            clear();
            return;
        }
        if (want <= capacityM) {
            sizeM = want;
            return;
        }
        // Without keep the old storage goes first: a failed allocation then
        // leaves the array empty.
        if (!keep) clear();
        T* fresh = allocate(want);
        if (keep) {
            try {
                copy_elements(fresh, storageM, sizeM);
            } catch (...) {
                destroy(fresh, want);
                throw;
            }
            destroy(storageM, capacityM);
        }
        storageM = fresh;
        capacityM = want;
        sizeM = want;
    }

    // Sets the size to n, doubling: an empty array, or one whose capacity n
    // exceeds, grows to 2n with keep.
    void advance_grow(unsigned long n)
    {
        if (capacityM == 0 || n > static_cast<unsigned long>(capacityM)) resize(2 * n, 1);
        sizeM = static_cast<int32_t>(n);
    }

    void push_back(T const& value)
    {
        T const copy(value);  // value may lie in the storage that grows
        advance_grow(static_cast<unsigned long>(sizeM) + 1);
        storageM[sizeM - 1] = copy;
    }

    // Appends one element, not initialised, and returns it.
    T* get_next()
    {
        advance_grow(static_cast<unsigned long>(sizeM) + 1);
        return storageM + (sizeM - 1);
    }

    // Appends k elements, not initialised; the index of the first.
    int getNext(int k)
    {
        int32_t const first = sizeM;
        advance_grow(static_cast<unsigned long>(sizeM) + static_cast<unsigned long>(k));
        return first;
    }

    // Element i, extending the array when i is at or beyond the size.  Slots
    // exposed within the capacity keep what they held; those exposed by
    // growth are cleared.
    T* get_item(long i)
    {
        if (i < sizeM) return storageM + i;
        if (i < capacityM) {
            sizeM = static_cast<int32_t>(i + 1);
            return storageM + i;
        }
        int32_t const old = sizeM;
        advance_grow(static_cast<unsigned long>(i) + 1);
        // Nested elements created by the growth are empty already.
        if constexpr (kPlain)
            std::memset(static_cast<void*>(storageM + old), 0, size_t(i + 1 - old) * sizeof(T));
        return storageM + i;
    }

    // Zero bytes in the elements in use.
    void zero()
    {
        static_assert(kPlain, "RArray::zero is for plain element types");
        if (sizeM > 0) std::memset(static_cast<void*>(storageM), 0, size_t(sizeM) * sizeof(T));
    }

    // Gives the storage back: capacity, size and storage all zero.
    void clear()
    {
        T* old = storageM;
        int32_t const count = capacityM;
        storageM = nullptr;
        capacityM = 0;
        sizeM = 0;
        destroy(old, count);
    }

private:
    static T* allocate(int32_t n)
    {
        void* raw = ::operator new(size_t(n) * sizeof(T));
        T* p = static_cast<T*>(raw);
        if constexpr (kPlain) {
            std::memset(raw, 0, size_t(n) * sizeof(T));
        } else {
            for (int32_t i = 0; i < n; ++i)
                new (p + i) T();
        }
        return p;
    }

    static void destroy(T* p, int32_t n)
    {
        if (!p) return;
        if constexpr (!kPlain) {
            for (int32_t i = n; i-- > 0;)
                p[i].~T();
        }
        ::operator delete(static_cast<void*>(p));
    }

    static void copy_elements(T* to, T const* from, int32_t n)
    {
        if (n <= 0) return;
        if constexpr (kPlain) {
            std::memcpy(static_cast<void*>(to), static_cast<void const*>(from),
                        size_t(n) * sizeof(T));
        } else {
            for (int32_t i = 0; i < n; ++i)
                to[i] = from[i];
        }
    }

    int32_t capacityM;
    int32_t sizeM;
    T* storageM;
};

// A binary max-heap: the element that ranks highest (RanksAboveG) comes out
// first.  make_space must be called before the first insertion.
template <class T>
class TEHeapSort {
public:
    TEHeapSort() : nextSlotM(0), limitM(0) {}

    // Room for n elements; empties the heap.  Returns 0.
    int make_space(long n)
    {
        arrayM.resize(static_cast<unsigned long>(n + 1), 1);
        limitM = static_cast<int32_t>(n);
        nextSlotM = 1;
        return 0;
    }

    // Inserts a copy of item; an item equal to its parent stays below it.
    void add_to_heap(T const& item)
    {
        if (nextSlotM < 1) nextSlotM = 1;
        if (nextSlotM >= limitM) {
            // Doubles the room; the array's size stays limit + 1.  A heap of
            // room 0 or 1 grows at least by the slot it needs.
            int32_t slots = 2 * limitM;
            if (slots < nextSlotM + 1) slots = nextSlotM + 1;
            arrayM.resize(static_cast<unsigned long>(slots), 1);
            limitM = slots - 1;
        }
        int32_t hole = nextSlotM;
        while (hole > 1) {
            int32_t const parent = hole / 2;
            if (!RanksAboveG(item, arrayM[parent])) break;
            arrayM[hole] = arrayM[parent];
            hole = parent;
        }
        arrayM[hole] = item;
        ++nextSlotM;
    }

    // Takes the element that ranks highest into out: 1, or 0 (out untouched)
    // when the heap is empty.  Between two equal children the left one moves
    // up.
    int remove_from_heap(T& out)
    {
        if (nextSlotM <= 1) return 0;
        out = arrayM[1];
        --nextSlotM;
        T const last = arrayM[nextSlotM];
        int32_t hole = 1;
        for (;;) {
            int32_t const left = 2 * hole;
            int32_t const right = left + 1;
            if (left >= nextSlotM) break;
            int32_t child;
            if (RanksAboveG(last, arrayM[left])) {
                if (right >= nextSlotM || RanksAboveG(last, arrayM[right])) break;
                child = right;
            } else {
                child =
                    right < nextSlotM && RanksAboveG(arrayM[right], arrayM[left]) ? right : left;
            }
            arrayM[hole] = arrayM[child];
            hole = child;
        }
        arrayM[hole] = last;
        return 1;
    }

    RArray<T> const& get_array() const { return arrayM; }
    int get_next_slot() const { return nextSlotM; }
    int get_limit() const { return limitM; }

private:
    RArray<T> arrayM;
    int32_t nextSlotM;
    int32_t limitM;
};

class TelevitVocabulary;

// A candidate hypothesis of the grammar search's result assembly.
struct NbestSortStruct {
    TelevitVocabulary* vocabulary;  // the grammar record, not owned
    int32_t hyp;
    float score;
};

// An arc of the n-best search by its index in the search's arc array.
struct DetNbestArcPtr {
    int32_t arc;
    float score;
};

// The heap orders: the greater score first; a NaN score never ranks above
// anything.
inline bool RanksAboveG(NbestSortStruct const& a, NbestSortStruct const& b)
{
    return a.score > b.score;
}

// Equal scores: the greater arc index first.
inline bool RanksAboveG(DetNbestArcPtr const& a, DetNbestArcPtr const& b)
{
    return a.score > b.score || (a.score == b.score && a.arc > b.arc);
}

}  // namespace Kado

#endif
