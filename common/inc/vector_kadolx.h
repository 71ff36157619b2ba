// KadoLx::vector: a growable vector that either owns its storage or is a
// view over elements that lie in memory owned elsewhere (packed model data),
// and the functions that lay vectors and matrices over packed blocks.
#ifndef KADO_VECTOR_KADOLX_H
#define KADO_VECTOR_KADOLX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "matrix_kado.h"
#include "types_kado.h"

namespace KadoLx {

// The allocator part of a vector; it carries the ownership flag.
template <class T>
class vector_allocator {
public:
    vector_allocator() : fOwnerM(true) {}

    // Storage for n elements; null when none could be obtained.
    static T* allocate(size_t n)
    {
        if (n == 0) return nullptr;
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
        return static_cast<T*>(::operator new(n * sizeof(T), std::nothrow));
    }
    static void deallocate(T* p) { ::operator delete(static_cast<void*>(p)); }

    bool fOwnerM;  // true: owns its storage; false: a view
};

template <class T, class A = vector_allocator<T>>
class vector {
public:
    typedef T value_type;
    typedef T* iterator;
    typedef T const* const_iterator;
    typedef T& reference;
    typedef T const& const_reference;
    typedef size_t size_type;

    vector() : pBeginM(nullptr), last(nullptr), tail(nullptr) {}
    explicit vector(size_type n, T const& value = T())
        : pBeginM(nullptr), last(nullptr), tail(nullptr)
    {
        if (insert(end(), n, value) != 0) throw std::bad_alloc();
    }
    vector(T const* from, T const* to) : pBeginM(nullptr), last(nullptr), tail(nullptr)
    {
        if (insert(end(), from, to) != 0) throw std::bad_alloc();
    }
    // A deep copy owning storage of exactly the source's size, also when the
    // source is a view.
    vector(vector const& other) : pBeginM(nullptr), last(nullptr), tail(nullptr)
    {
        if (insert(end(), other.begin(), other.end()) != 0) throw std::bad_alloc();
    }
    ~vector() { release(); }

    vector& operator=(vector const& other);

    iterator begin() { return pBeginM; }
    iterator end() { return last; }
    const_iterator begin() const { return pBeginM; }
    const_iterator end() const { return last; }
    T* data() { return pBeginM; }
    T const* data() const { return pBeginM; }

    size_type size() const { return static_cast<size_type>(last - pBeginM); }
    size_type capacity() const { return static_cast<size_type>(tail - pBeginM); }
    bool empty() const { return last == pBeginM; }
    // Whether the vector owns its storage (false for a view).
    bool is_owner() const { return allocM.fOwnerM; }

    T& operator[](size_type n) { return pBeginM[n]; }
    T const& operator[](size_type n) const { return pBeginM[n]; }
    T& at(size_type n)
    {
        KADO_ASSERT(size() > n);
        return pBeginM[n];
    }
    T const& at(size_type n) const
    {
        KADO_ASSERT(size() > n);
        return pBeginM[n];
    }
    T& front() { return at(0); }
    T const& front() const { return at(0); }
    T& back()
    {
        KADO_ASSERT(size() > 0);
        return last[-1];
    }
    T const& back() const
    {
        KADO_ASSERT(size() > 0);
        return last[-1];
    }

    // Inserts n copies of value before pos.  0, or -1 when no storage could
    // be obtained (the vector is unchanged).  Growing a view makes it an
    // owning vector; the block it showed is neither released nor written.
    int insert(iterator pos, size_type n, T const& value);
    // Inserts the range [from, to) before pos; the same results.
    int insert(iterator pos, T const* from, T const* to);
    // insert(end(), 1, value).
    int push_back(T const& value) { return insert(end(), 1, value); }
    void pop_back()
    {
        KADO_ASSERT(size() > 0);
        --last;
        if (allocM.fOwnerM) last->~T();
    }
    // Removes [from, to); the elements after it move down.
    iterator erase(iterator from, iterator to);
    iterator erase(iterator pos) { return erase(pos, pos + 1); }
    // Removes every element; an owning vector keeps its storage.
    void clear() { erase(begin(), end()); }

    // A view is left unchanged (0).  An owning vector grows by copies of
    // value at its end (the insertion's result) or destroys its surplus.
    int resize(size_type n, T const& value = T());

    // Makes the vector a view over a packed block: an int32 count followed
    // directly by the elements.  Returns the bytes read (4 + count * size).
    int init(void const* memory);
    // Makes the vector a view over count elements.
    void init(int count, void const* memory);

    void swap(vector& other)
    {
        std::swap(allocM, other.allocM);
        std::swap(pBeginM, other.pBeginM);
        std::swap(last, other.last);
        std::swap(tail, other.tail);
    }

private:
    void release();
    static void destroy_range(T* from, T* to)
    {
        for (; from != to; ++from)
            from->~T();
    }
    // Copies [first, first+n) of a sequence given by a functor into raw
    // storage; used by both insert forms.
    template <class Fill>
    int insert_sub(iterator pos, size_type n, Fill fill);

    A allocM;
    T* pBeginM;

public:
    // One past the last element and one past the end of the storage.
    T* last;
    T* tail;
};

// ---------------------------------------------------------------------------

template <class T, class A>
void vector<T, A>::release()
{
    if (allocM.fOwnerM) {
        destroy_range(pBeginM, last);
        if (pBeginM) A::deallocate(pBeginM);
    }
    pBeginM = last = tail = nullptr;
}

template <class T, class A>
template <class Fill>
int vector<T, A>::insert_sub(iterator pos, size_type n, Fill fill)
{
    if (n == 0) return 0;
    size_type size_old = size();
    size_type at = static_cast<size_type>(pos - pBeginM);
    if (allocM.fOwnerM && static_cast<size_type>(tail - last) >= n) {
        // In place: the elements from pos on move up by n, from the back.
        size_type after = size_old - at;
        T* old_last = last;
        if (after > n) {
            std::uninitialized_copy(old_last - n, old_last, old_last);
            std::copy_backward(pos, old_last - n, old_last);
            for (size_type i = 0; i < n; ++i)
                pos[i] = fill(i);
        } else {
            // The new elements that land beyond the old end are constructed.
            for (size_type i = after; i < n; ++i)
                new (pos + i) T(fill(i));
            std::uninitialized_copy(pos, old_last, pos + n);
            for (size_type i = 0; i < after; ++i)
                pos[i] = fill(i);
        }
        last += n;
        return 0;
    }
    // New storage: size + n when n is at least the size, else twice the size.
    if (n > std::numeric_limits<size_type>::max() / 2 - size_old) return -1;
    size_type cap_new = n >= size_old ? size_old + n : 2 * size_old;
    T* p_new = A::allocate(cap_new);
    if (!p_new) return -1;
    T* p = p_new;
    try {
        p = std::uninitialized_copy(pBeginM, pos, p);
        for (size_type i = 0; i < n; ++i, ++p)
            new (p) T(fill(i));
        p = std::uninitialized_copy(pos, last, p);
    } catch (...) {
        destroy_range(p_new, p);
        A::deallocate(p_new);
        throw;
    }
    release();
    allocM.fOwnerM = true;
    pBeginM = p_new;
    last = p_new + size_old + n;
    tail = p_new + cap_new;
    return 0;
}

template <class T, class A>
int vector<T, A>::insert(iterator pos, size_type n, T const& value)
{
    KADO_ASSERT(pos >= pBeginM && pos <= last);
    // The value may lie inside this vector: keep a copy.
    T copy(value);
    return insert_sub(pos, n, [&copy](size_type) -> T const& { return copy; });
}

template <class T, class A>
int vector<T, A>::insert(iterator pos, T const* from, T const* to)
{
    KADO_ASSERT(tail >= last);
    KADO_ASSERT(last >= pos);
    KADO_ASSERT(pos >= pBeginM && to >= from);
    size_type n = static_cast<size_type>(to - from);
    if (n == 0) return 0;
    if (from < tail && to > pBeginM) {
        // The range lies inside this vector: insert from a copy.
        vector tmp(from, to);
        return insert(pos, tmp.begin(), tmp.end());
    }
    return insert_sub(pos, n, [from](size_type i) -> T const& { return from[i]; });
}

template <class T, class A>
typename vector<T, A>::iterator vector<T, A>::erase(iterator from, iterator to)
{
    KADO_ASSERT(pBeginM <= from && from <= to && to <= last);
    T* new_last = std::copy(to, last, from);
    if (allocM.fOwnerM) destroy_range(new_last, last);
    last = new_last;
    return from;
}

template <class T, class A>
vector<T, A>& vector<T, A>::operator=(vector const& other)
{
    if (this == &other) return *this;
    size_type n = other.size();
    if (capacity() >= n) {
        size_type have = size();
        if (have >= n) {
            std::copy(other.begin(), other.end(), pBeginM);
            if (allocM.fOwnerM) destroy_range(pBeginM + n, last);
        } else {
            std::copy(other.begin(), other.begin() + have, pBeginM);
            std::uninitialized_copy(other.begin() + have, other.end(), last);
        }
        last = pBeginM + n;
        return *this;
    }
    T* p_new = A::allocate(n);
    if (!p_new) throw std::bad_alloc();
    try {
        std::uninitialized_copy(other.begin(), other.end(), p_new);
    } catch (...) {
        A::deallocate(p_new);
        throw;
    }
    release();
    allocM.fOwnerM = true;
    pBeginM = p_new;
    last = tail = p_new + n;
    return *this;
}

template <class T, class A>
int vector<T, A>::resize(size_type n, T const& value)
{
    if (!allocM.fOwnerM) return 0;
    size_type have = size();
    if (n > have) return insert(end(), n - have, value);
    destroy_range(pBeginM + n, last);
    last = pBeginM + n;
    return 0;
}

template <class T, class A>
int vector<T, A>::init(void const* memory)
{
    int32_t count;
    std::memcpy(&count, memory, sizeof(count));
    KADO_ASSERT(count >= 0);
    int64_t bytes = 4 + int64_t(count) * int64_t(sizeof(T));
    KADO_ASSERT(bytes <= 2147483647);
    init(count, static_cast<char const*>(memory) + 4);
    return static_cast<int>(bytes);
}

template <class T, class A>
void vector<T, A>::init(int count, void const* memory)
{
    KADO_ASSERT(count >= 0);
    release();
    allocM.fOwnerM = false;
    pBeginM = static_cast<T*>(const_cast<void*>(memory));
    last = tail = pBeginM + count;
}

}  // namespace KadoLx

namespace Kado {

// A view over a packed vector; the vector's init.
template <class T, class A>
int VectorInitG(KadoLx::vector<T, A>& v, void const* memory)
{
    return v.init(memory);
}

// The bulk form for plain scalars.
template <class T, class A>
int _unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory, FalseType)
{
    return VectorInitG(v, memory);
}

// A matrix view over a packed matrix: uint32 rows, uint32 columns, then the
// elements row after row from byte 8.
template <class T>
int _unpack_memory_kado(Matrix<T>& m, void const* memory, FalseType)
{
    uint32_t counts[2];
    std::memcpy(counts, memory, sizeof(counts));
    uint64_t bytes = 8 + uint64_t(counts[0]) * uint64_t(counts[1]) * sizeof(T);
    KADO_ASSERT(bytes <= 2147483647u);
    m.set_external(counts[0], counts[1],
                   static_cast<T*>(const_cast<void*>(
                       static_cast<void const*>(static_cast<char const*>(memory) + 8))));
    return static_cast<int>(bytes);
}

template <class T, class A>
int unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory)
{
    return _unpack_memory_kado(v, memory, FalseType());
}

template <class T>
int unpack_memory_kado(Matrix<T>& m, void const* memory)
{
    return _unpack_memory_kado(m, memory, FalseType());
}

// The bytes that a packed vector of T at memory takes, or -1 when the
// block of available bytes cannot hold it (a negative count, a count whose
// elements run past the block, a result beyond the int range).  For blocks
// that come from files or packages, before unpack_memory_kado.
template <class T>
int packed_vector_bytes_kado(void const* memory, size_t available)
{
    if (memory == nullptr || available < 4) return -1;
    int32_t count;
    std::memcpy(&count, memory, sizeof(count));
    if (count < 0) return -1;
    uint64_t bytes = 4 + uint64_t(count) * sizeof(T);
    if (bytes > available || bytes > 2147483647u) return -1;
    return static_cast<int>(bytes);
}

// The same for a packed matrix of T.
template <class T>
int packed_matrix_bytes_kado(void const* memory, size_t available)
{
    if (memory == nullptr || available < 8) return -1;
    uint32_t counts[2];
    std::memcpy(counts, memory, sizeof(counts));
    uint64_t n = uint64_t(counts[0]) * uint64_t(counts[1]);
    if (n > 0xFFFFFFFFull) return -1;
    uint64_t bytes = 8 + n * sizeof(T);
    if (bytes > available || bytes > 2147483647u) return -1;
    return static_cast<int>(bytes);
}

// Adapters for the readers of binary vector files.
template <class T, class A>
T* get_data_ptr_file_io_kado(KadoLx::vector<T, A>& v)
{
    return v.begin();
}

template <class T, class A>
void resize_data_file_io_kado(KadoLx::vector<T, A>& v, size_t n)
{
    v.resize(n, T(0));
}

}  // namespace Kado

#endif
