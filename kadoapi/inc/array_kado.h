// Kado::Array: a growable array whose storage comes from the C library's
// allocator.  Trivially copyable elements move by reallocation; any other
// element type is relocated by move-construction.
#ifndef KADO_ARRAY_KADO_H
#define KADO_ARRAY_KADO_H

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "error_kado.h"
#include "types_kado.h"

namespace Kado {

template <class T>
class Array {
public:
    typedef T value_type;
    typedef size_t size_type;

    Array() : ptyBeginM(nullptr), ptyEndM(nullptr), ptyCapM(nullptr) {}
    Array(Array const& other) : ptyBeginM(nullptr), ptyEndM(nullptr), ptyCapM(nullptr)
    {
        copy_from(other);
    }
    Array& operator=(Array const& other)
    {
        if (this != &other) {
            set_size(0);
            copy_from(other);
        }
        return *this;
    }
    ~Array()
    {
        destroy_range(ptyBeginM, ptyEndM);
        ptyEndM = ptyBeginM;
        set_capacity(0, false);
    }

    // The greatest element count: the smaller of 2147483647 and 4294967295
    // divided by the element size.
    static size_type max_size()
    {
        size_type by_bytes = static_cast<size_type>(4294967295u) / sizeof(T);
        return by_bytes < 2147483647u ? by_bytes : static_cast<size_type>(2147483647u);
    }

    size_type size() const { return static_cast<size_type>(ptyEndM - ptyBeginM); }
    size_type capacity() const { return static_cast<size_type>(ptyCapM - ptyBeginM); }
    bool empty() const { return ptyEndM == ptyBeginM; }

    T* begin() { return ptyBeginM; }
    T* end() { return ptyEndM; }
    T const* begin() const { return ptyBeginM; }
    T const* end() const { return ptyEndM; }

    T& operator[](int i)
    {
        KADO_ASSERT((i >= 0) && (i < ptyEndM - ptyBeginM));
        return ptyBeginM[i];
    }
    T const& operator[](int i) const
    {
        KADO_ASSERT((i >= 0) && (i < ptyEndM - ptyBeginM));
        return ptyBeginM[i];
    }
    T& back()
    {
        KADO_ASSERT(ptyEndM > ptyBeginM);
        return ptyEndM[-1];
    }
    T const& back() const
    {
        KADO_ASSERT(ptyEndM > ptyBeginM);
        return ptyEndM[-1];
    }

    // Capacity n (at least the size, at most max_size()); with grow set and
    // n above the capacity, at least doubles the capacity.  0 releases the
    // storage of an empty array.  A failed allocation leaves the array as it
    // was and raises std::bad_alloc.
    void set_capacity(size_type newSize, bool grow)
    {
        KADO_ASSERT((newSize >= (size_type)(ptyEndM - ptyBeginM)) && (newSize <= max_size()));
        size_type cap = capacity();
        if (grow && newSize > cap) {
            size_type doubled = cap + (cap == 0 ? 1 : cap);
            if (doubled > max_size()) doubled = max_size();
            if (newSize < doubled) newSize = doubled;
        }
        if (newSize == 0) {
            KADO_ASSERT(ptyBeginM == ptyEndM);
            std::free(ptyBeginM);
            ptyBeginM = ptyEndM = ptyCapM = nullptr;
            return;
        }
        size_type count = size();
        T* ptyNew = relocate(newSize, count);
        if (!ptyNew) KADO_THROW(std::bad_alloc());
        ptyBeginM = ptyNew;
        ptyEndM = ptyNew + count;
        ptyCapM = ptyNew + newSize;
    }

    // Size n: grows the capacity first when needed (set_capacity(n, true));
    // surplus elements are destroyed, last first; new ones value-initialised.
    void set_size(size_type n)
    {
        if (n > capacity()) set_capacity(n, true);
        size_type count = size();
        if (n < count) {
            destroy_range(ptyBeginM + n, ptyEndM);
        } else {
            for (T* p = ptyEndM; p != ptyBeginM + n; ++p)
                new (p) T();
        }
        ptyEndM = ptyBeginM + n;
    }

private:
    static void destroy_range(T* from, T* to)
    {
        while (to != from) {
            --to;
            to->~T();
        }
    }

    // New storage of n elements holding the count elements in use; null on
    // allocation failure, with the old storage untouched.
    T* relocate(size_type n, size_type count)
    {
        if constexpr (std::is_trivially_copyable<T>::value) {
            (void)count;
            return static_cast<T*>(std::realloc(static_cast<void*>(ptyBeginM), n * sizeof(T)));
        } else {
            T* ptyNew = static_cast<T*>(std::malloc(n * sizeof(T)));
            if (!ptyNew) return nullptr;
            for (size_type i = 0; i < count; ++i)
                new (ptyNew + i) T(std::move_if_noexcept(ptyBeginM[i]));
            destroy_range(ptyBeginM, ptyBeginM + count);
            std::free(ptyBeginM);
            return ptyNew;
        }
    }

    void copy_from(Array const& other)
    {
        size_type n = other.size();
        if (n > capacity()) set_capacity(n, false);
        for (size_type i = 0; i < n; ++i)
            new (ptyBeginM + i) T(other.ptyBeginM[i]);
        ptyEndM = ptyBeginM + n;
    }

    T* ptyBeginM;
    T* ptyEndM;
    T* ptyCapM;
};

}  // namespace Kado

#endif
