// The server's growable array: items, count, capacity and growth step.
//
// Appending to a full array makes the capacity the new count plus one eighth
// of it plus the step.  A step of 0 marks items that belong to the caller:
// they are read in place, never freed and never written; the first change
// copies them into storage of the array's own (with a step of 512).
#ifndef KADO_ENGINE_GROWABLE_ARRAY_H
#define KADO_ENGINE_GROWABLE_ARRAY_H

#include <cstring>
#include <new>
#include <type_traits>

template <typename T>
struct growable_array {
    static_assert(std::is_trivially_copyable<T>::value, "plain items only");

    T* items = nullptr;
    int count = 0;
    int capacity = 0;
    int step;

    explicit growable_array(int growth = 512) : step(growth) {}
    ~growable_array() { release(step); }
    growable_array(const growable_array&) = delete;
    growable_array& operator=(const growable_array&) = delete;

    // Frees owned items; afterwards the array is empty, owned, with the
    // given step.
    void release(int growth)
    {
        if (step != 0) delete[] items;
        items = nullptr;
        count = 0;
        capacity = 0;
        step = growth;
    }

    // Uses the caller's items in place.
    void adopt(const T* callers, int n)
    {
        release(0);
        items = const_cast<T*>(callers);  // never written while step is 0
        count = n > 0 ? n : 0;
        capacity = count;
    }

    // Room for n items at least (owned storage).
    void reserve(long long n)
    {
        if (step != 0 && n <= capacity) return;
        if (n < count) n = count;
        if (n > 0x7fffffffLL) throw std::bad_alloc();
        T* grown = new T[(size_t)n];
        if (count > 0) std::memcpy(grown, items, sizeof(T) * (size_t)count);
        if (step != 0) delete[] items;
        if (step == 0) step = 512;
        items = grown;
        capacity = (int)n;
    }

    void append(const T& value) { insert(count, value); }

    // Puts value at pos (0 to count), moving the items from pos on up by one.
    void insert(int pos, const T& value)
    {
        if (step == 0 || count == capacity) {
            long long wanted = (long long)count + 1;
            reserve(step == 0 ? wanted + 512 : wanted + wanted / 8 + step);
        }
        if (pos < count)
            std::memmove(items + pos + 1, items + pos, sizeof(T) * (size_t)(count - pos));
        items[pos] = value;
        ++count;
    }
};

#endif
