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
#include <type_traits>
#include <utility>

#include "bsftrans_treenode_kado.h"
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

// Packed objects: the one memory form of model objects.  A vector is an
// int32 count and the elements; a vector of vectors (or of tree nodes) an
// int32 count and the inner blobs (records) back to back; a matrix int32
// rows, int32 columns and the elements row after row.  Machine byte order,
// no padding.  Counts are signed; blob sizes fit an int.
//
// size_memory_kado measures a container's blob, pack_memory_kado writes it
// (the output holds at least the measured size) and unpack_memory_kado
// makes the container read a blob: scalar vectors and matrices become
// writable views of it, nested vectors an owning vector of inner views, and
// tree-node vectors owning copies.  The unpack result is the number of
// bytes consumed, or -1 for a blob that cannot be read (a negative count, a
// shape beyond the int range); the container is then left empty.  The form
// with a size also refuses a blob that runs past that many bytes: use it
// for every blob that comes from a file or a package.

// The largest blob, in bytes.
constexpr int64_t kMaxPackedBytesKado = 2147483647;

// The form of the helpers for a container's elements: FalseType for plain
// scalars (one bulk copy, a view), TrueType for elements that are
// containers or records (element by element).
template <class T>
struct PackTagKado {
    typedef
        typename std::conditional<std::is_trivially_copyable<T>::value, FalseType, TrueType>::type
            type;
};
template <>
struct PackTagKado<TreeNode> {
    typedef TrueType type;
};

template <class T, class A>
int size_memory_kado(KadoLx::vector<T, A> const& v);
template <class T>
int size_memory_kado(Matrix<T> const& m);
inline int size_memory_kado(TreeNode const&) { return 16; }

template <class T, class A>
int pack_memory_kado(KadoLx::vector<T, A> const& v, void* memory);
template <class T>
int pack_memory_kado(Matrix<T>& m, void* memory);
inline int pack_memory_kado(TreeNode const& node, void* memory);

template <class T, class A>
int unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory);
template <class T, class A>
int unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory, int64_t size);
template <class T>
int unpack_memory_kado(Matrix<T>& m, void const* memory);
template <class T>
int unpack_memory_kado(Matrix<T>& m, void const* memory, int64_t size);
inline int unpack_memory_kado(TreeNode& node, void const* memory, int64_t size);

// The bytes that a packed vector of T at memory takes, or -1 when the
// block of available bytes cannot hold it (a negative count, a count whose
// elements run past the block, a result beyond the int range).
template <class T>
int packed_vector_bytes_kado(void const* memory, size_t available)
{
    if (memory == nullptr || available < 4) return -1;
    int32_t count;
    std::memcpy(&count, memory, sizeof(count));
    if (count < 0) return -1;
    uint64_t bytes = 4 + uint64_t(count) * sizeof(T);
    if (bytes > available || bytes > uint64_t(kMaxPackedBytesKado)) return -1;
    return static_cast<int>(bytes);
}

// The same for a packed matrix of T (negative rows or columns: -1).
template <class T>
int packed_matrix_bytes_kado(void const* memory, size_t available)
{
    if (memory == nullptr || available < 8) return -1;
    int32_t counts[2];
    std::memcpy(counts, memory, sizeof(counts));
    if (counts[0] < 0 || counts[1] < 0) return -1;
    // An empty shape still names its other dimension, which readers walk:
    // no dimension may exceed the bytes of the block.
    if (uint64_t(counts[0]) > available || uint64_t(counts[1]) > available) return -1;
    uint64_t bytes = 8 + uint64_t(counts[0]) * uint64_t(counts[1]) * sizeof(T);
    if (bytes > available || bytes > uint64_t(kMaxPackedBytesKado)) return -1;
    return static_cast<int>(bytes);
}

// Scalars of packed objects have fixed widths; the files' "long" is Long32.
template <class T>
struct PackedScalarKado {
    static_assert(!std::is_same<T, long>::value && !std::is_same<T, unsigned long>::value,
                  "packed longs are 32-bit: use Long32 / ULong32");
    static_assert(std::is_trivially_copyable<T>::value, "packed scalars are plain values");
};

// Makes v an empty owning vector, freeing what it owned.
template <class T, class A>
void drop_vector_kado(KadoLx::vector<T, A>& v)
{
    KadoLx::vector<T, A> empty;
    v.swap(empty);
}

// A view over a packed vector; the vector's init.
template <class T, class A>
int VectorInitG(KadoLx::vector<T, A>& v, void const* memory)
{
    return v.init(memory);
}

// --- measuring -------------------------------------------------------------

template <class T, class A>
int _size_memory_kado(KadoLx::vector<T, A> const& v, FalseType)
{
    (void)sizeof(PackedScalarKado<T>);
    int64_t bytes = 4 + int64_t(v.size()) * int64_t(sizeof(T));
    KADO_ASSERT(bytes <= kMaxPackedBytesKado);
    return static_cast<int>(bytes);
}

template <class T, class A>
int _size_memory_kado(KadoLx::vector<T, A> const& v, TrueType)
{
    int64_t bytes = 4;
    for (T const& element : v)
        bytes += size_memory_kado(element);
    KADO_ASSERT(bytes <= kMaxPackedBytesKado);
    return static_cast<int>(bytes);
}

template <class T>
int _size_memory_kado(Matrix<T> const& m, FalseType)
{
    (void)sizeof(PackedScalarKado<T>);
    int64_t bytes = 8 + int64_t(m.x_size()) * int64_t(m.y_size()) * int64_t(sizeof(T));
    KADO_ASSERT(bytes <= kMaxPackedBytesKado);
    return static_cast<int>(bytes);
}

template <class T, class A>
int size_memory_kado(KadoLx::vector<T, A> const& v)
{
    return _size_memory_kado(v, typename PackTagKado<T>::type());
}

template <class T>
int size_memory_kado(Matrix<T> const& m)
{
    return _size_memory_kado(m, FalseType());
}

// --- packing ---------------------------------------------------------------

template <class T, class A>
int _pack_memory_kado(KadoLx::vector<T, A> const& v, void* memory, FalseType)
{
    int bytes = _size_memory_kado(v, FalseType());
    int32_t count = static_cast<int32_t>(v.size());
    std::memcpy(memory, &count, sizeof(count));
    if (count > 0) std::memcpy(static_cast<char*>(memory) + 4, v.begin(), size_t(bytes) - 4);
    return bytes;
}

template <class T, class A>
int _pack_memory_kado(KadoLx::vector<T, A> const& v, void* memory, TrueType)
{
    char* out = static_cast<char*>(memory);
    int32_t count = static_cast<int32_t>(v.size());
    KADO_ASSERT(v.size() <= size_t(kMaxPackedBytesKado));
    std::memcpy(out, &count, sizeof(count));
    int64_t offset = 4;
    for (T const& element : v)
        offset += pack_memory_kado(element, out + offset);
    KADO_ASSERT(offset <= kMaxPackedBytesKado);
    return static_cast<int>(offset);
}

// Goes through the writable accessor: a read-only matrix is not packed.
template <class T>
int _pack_memory_kado(Matrix<T>& m, void* memory, FalseType)
{
    int bytes = _size_memory_kado(m, FalseType());
    int32_t counts[2] = {static_cast<int32_t>(m.x_size()), static_cast<int32_t>(m.y_size())};
    KADO_ASSERT(counts[0] >= 0 && counts[1] >= 0);
    T const* elements = m.begin_ptr();
    std::memcpy(memory, counts, sizeof(counts));
    if (bytes > 8) std::memcpy(static_cast<char*>(memory) + 8, elements, size_t(bytes) - 8);
    return bytes;
}

template <class T, class A>
int pack_memory_kado(KadoLx::vector<T, A> const& v, void* memory)
{
    return _pack_memory_kado(v, memory, typename PackTagKado<T>::type());
}

template <class T>
int pack_memory_kado(Matrix<T>& m, void* memory)
{
    return _pack_memory_kado(m, memory, FalseType());
}

// The four fields in order.
inline int pack_memory_kado(TreeNode const& node, void* memory)
{
    int32_t const words[4] = {node.iNoM, node.iYesM, node.iQuestionM, node.iPositionM};
    std::memcpy(memory, words, sizeof(words));
    return 16;
}

// --- unpacking -------------------------------------------------------------

// A view of the scalars.
template <class T, class A>
int _unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory, int64_t size, FalseType)
{
    (void)sizeof(PackedScalarKado<T>);
    int bytes = size < 0 ? -1 : packed_vector_bytes_kado<T>(memory, static_cast<size_t>(size));
    if (bytes < 0) {
        drop_vector_kado(v);
        return -1;
    }
    VectorInitG(v, memory);
    return bytes;
}

// An owning vector of count elements, each unpacked from the blob in turn.
template <class T, class A>
int _unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory, int64_t size, TrueType)
{
    if (!v.is_owner()) drop_vector_kado(v);
    int32_t count = -1;
    if (memory != nullptr && size >= 4) std::memcpy(&count, memory, sizeof(count));
    // Every element takes at least 4 bytes: a count that the blob cannot
    // hold allocates nothing.
    if (count < 0 || int64_t(count) > (size - 4) / 4 || v.resize(size_t(count)) != 0) {
        drop_vector_kado(v);
        return -1;
    }
    char const* in = static_cast<char const*>(memory);
    int64_t offset = 4;
    for (T& element : v) {
        int bytes = unpack_memory_kado(element, in + offset, size - offset);
        if (bytes < 0) {
            drop_vector_kado(v);
            return -1;
        }
        offset += bytes;
    }
    return static_cast<int>(offset);
}

// The matrix shows the elements in place, writable.
template <class T>
int _unpack_memory_kado(Matrix<T>& m, void const* memory, int64_t size, FalseType)
{
    (void)sizeof(PackedScalarKado<T>);
    int bytes = size < 0 ? -1 : packed_matrix_bytes_kado<T>(memory, static_cast<size_t>(size));
    if (bytes < 0) {
        m.set_external(0, 0, nullptr);
        return -1;
    }
    int32_t counts[2];
    std::memcpy(counts, memory, sizeof(counts));
    m.set_external(uint32_t(counts[0]), uint32_t(counts[1]),
                   static_cast<T*>(const_cast<void*>(
                       static_cast<void const*>(static_cast<char const*>(memory) + 8))));
    return bytes;
}

template <class T, class A>
int _unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory, FalseType)
{
    return _unpack_memory_kado(v, memory, kMaxPackedBytesKado, FalseType());
}

template <class T, class A>
int _unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory, TrueType)
{
    return _unpack_memory_kado(v, memory, kMaxPackedBytesKado, TrueType());
}

template <class T>
int _unpack_memory_kado(Matrix<T>& m, void const* memory, FalseType)
{
    return _unpack_memory_kado(m, memory, kMaxPackedBytesKado, FalseType());
}

template <class T, class A>
int unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory)
{
    return _unpack_memory_kado(v, memory, typename PackTagKado<T>::type());
}

template <class T, class A>
int unpack_memory_kado(KadoLx::vector<T, A>& v, void const* memory, int64_t size)
{
    return _unpack_memory_kado(v, memory, size, typename PackTagKado<T>::type());
}

template <class T>
int unpack_memory_kado(Matrix<T>& m, void const* memory)
{
    return _unpack_memory_kado(m, memory, FalseType());
}

template <class T>
int unpack_memory_kado(Matrix<T>& m, void const* memory, int64_t size)
{
    return _unpack_memory_kado(m, memory, size, FalseType());
}

// A copy of the record's four fields.
inline int unpack_memory_kado(TreeNode& node, void const* memory, int64_t size)
{
    if (memory == nullptr || size < 16) return -1;
    int32_t words[4];
    std::memcpy(words, memory, sizeof(words));
    node.iNoM = words[0];
    node.iYesM = words[1];
    node.iQuestionM = words[2];
    node.iPositionM = words[3];
    return 16;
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
