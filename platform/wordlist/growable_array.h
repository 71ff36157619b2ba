// The growable array of the server and the library: items, count, capacity
// and growth step, in this order.
//
// Appending to a full array makes the capacity the new count plus one eighth
// of it plus the step.  A step of 0 marks items that belong to someone else
// (a caller's table, a member of a mapped package): they are read in place
// and never grown, written or freed; a change of such an array is refused
// until own() has copied the items into storage of the array's own.
#ifndef KADO_PLATFORM_GROWABLE_ARRAY_H
#define KADO_PLATFORM_GROWABLE_ARRAY_H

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

    bool borrowed() const { return step == 0; }

    // Frees owned items; afterwards the array is empty, with the given step
    // (0: ready to adopt borrowed items).
    void release(int growth)
    {
        if (step != 0) delete[] items;
        items = nullptr;
        count = 0;
        capacity = 0;
        step = growth;
    }

    // Reads the caller's n items in place (step 0).
    void adopt(const T* callers, int n)
    {
        release(0);
        items = const_cast<T*>(callers);  // never written while step is 0
        count = n > 0 ? n : 0;
        capacity = count;
    }

    // Copies borrowed items into storage of the array's own, which then
    // grows by the given step; an owned array is left as it is.
    void own(int growth = 512)
    {
        if (step != 0) return;
        const T* callers = items;
        int n = count;
        items = nullptr;
        count = 0;
        capacity = 0;
        step = growth > 0 ? growth : 512;
        reserve(n);
        if (n > 0) std::memcpy(items, callers, sizeof(T) * (size_t)n);
        count = n;
    }

    // Room for n items at least.  False for borrowed items.
    bool reserve(long long n)
    {
        if (step == 0) return false;
        if (n <= capacity) return true;
        if (n > 0x7fffffffLL) throw std::bad_alloc();
        T* grown = new T[(size_t)n];
        if (count > 0) std::memcpy(grown, items, sizeof(T) * (size_t)count);
        delete[] items;
        items = grown;
        capacity = (int)n;
        return true;
    }

    bool append(const T& value) { return insert(count, value); }

    // Puts value at pos (0 to count), moving the items from pos on up by
    // one.  False for borrowed items or a position outside the array.
    bool insert(int pos, const T& value)
    {
        if (step == 0 || pos < 0 || pos > count) return false;
        if (count == capacity) {
            long long wanted = (long long)count + 1;
            reserve(wanted + wanted / 8 + step);
        }
        if (pos < count)
            std::memmove(items + pos + 1, items + pos, sizeof(T) * (size_t)(count - pos));
        items[pos] = value;
        ++count;
        return true;
    }
};

#endif
