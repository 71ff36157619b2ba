// The in-place sorting family of the stack decoder and the rank labeler
// (pqsort.h): a full sort (Qsortd), a sort of a view that leaves the array
// alone (Qsorti, to addresses or to indices) and a partial selection of the
// k first elements (Nbestd), all built from one partition (Qpart) and one
// insertion sort (Qinsert).
//
// An instance is an element type T and an order: a type with
//   static bool before(void const* context, T const& x, T const& y)
// that is true when x comes strictly before y.  Elements with equal keys
// do not come before each other, and the exact steps below decide where
// they end up, which callers rely on.  ByKey<Key, Descending> makes the
// usual orders from a key function object.
//
// Nothing allocates and nothing recurses: the range stack of 20 entries is
// a local array (the larger part waits while the smaller one is sorted, so
// 20 suffice below 2^20 elements; a longer array still sorts, by insertion
// beyond that depth).
#ifndef KADO_SORT_FAMILY_H
#define KADO_SORT_FAMILY_H

#include <cstddef>
#include <cstdint>
#include <utility>

namespace Kado {

// x before y when Key()(x) is below (or, descending, above) Key()(y).
template <class Key, bool Descending>
struct ByKey {
    template <class T>
    static bool before(void const*, T const& x, T const& y)
    {
        auto const kx = Key()(x);
        auto const ky = Key()(y);
        return Descending ? ky < kx : kx < ky;
    }
};

namespace sort_detail {

// The order of an instance as a callable on two elements.
template <class T, class Order>
struct Before {
    void const* context;
    bool operator()(T const& x, T const& y) const { return Order::before(context, x, y); }
};

// The order of the pointed-to elements, for views of addresses.
template <class T, class Order>
struct BeforeAt {
    void const* context;
    bool operator()(T const* x, T const* y) const { return Order::before(context, *x, *y); }
};

// The order of the elements of a at two indices, for views of indices.
template <class T, class Order>
struct BeforeIndex {
    void const* context;
    T const* a;
    bool operator()(int x, int y) const
    {
        return Order::before(context, a[size_t(x)], a[size_t(y)]);
    }
};

template <class E, class Cmp>
void Insert(Cmp const& before, int lo, int hi, E* a)
{
    for (int i = hi - 1; i >= lo; --i) {
        E const x = a[i];
        if (!before(a[i + 1], x)) continue;
        int j = i;
        for (; j < hi && before(a[j + 1], x); ++j)
            a[j] = a[j + 1];
        a[j] = x;
    }
}

template <class E, class Cmp>
int Partition(Cmp const& before, int lo, int hi, E* a)
{
    int const m = lo + (hi - lo) / 2;
    E const mid = a[m];
    a[m] = a[lo];
    if (before(a[hi], a[lo + 1])) std::swap(a[hi], a[lo + 1]);
    E pivot = mid;
    if (before(mid, a[lo + 1])) {
        pivot = a[lo + 1];
        a[lo + 1] = mid;
    } else if (before(a[hi], mid)) {
        pivot = a[hi];
        a[hi] = mid;
    }
    // a[lo + 1] does not come after the pivot and a[hi] not before it: both
    // scans stop inside the range.
    int i = lo + 1;
    int j = hi;
    for (;;) {
        do
            ++i;
        while (before(a[i], pivot));
        do
            --j;
        while (before(pivot, a[j]));
        if (i >= j) break;
        std::swap(a[i], a[j]);
    }
    a[lo] = a[j];
    a[j] = pivot;
    return j;
}

template <class E, class Cmp>
void Sort(Cmp const& before, int n, E* a)
{
    constexpr int kRanges = 20;
    struct Range {
        int lo, hi;
    } ranges[kRanges];
    int depth = 0;
    ranges[depth++] = Range{0, n - 1};
    while (depth > 0) {
        Range const r = ranges[--depth];
        int lo = r.lo;
        int hi = r.hi;
        while (lo < hi) {
            if (hi - lo < 9) {
                Insert(before, lo, hi, a);
                break;
            }
            int const p = Partition(before, lo, hi, a);
            Range wait;
            if (hi - p < p - lo) {
                wait = Range{lo, p - 1};
                lo = p + 1;
            } else {
                wait = Range{p + 1, hi};
                hi = p - 1;
            }
            if (depth < kRanges)
                ranges[depth++] = wait;
            else
                Insert(before, wait.lo, wait.hi, a);
        }
    }
}

}  // namespace sort_detail

// Insertion sort of a[lo .. hi]; equal elements keep their order.
template <class T, class Order>
void Qinsert(void const* context, int lo, int hi, T* a)
{
    sort_detail::Insert(sort_detail::Before<T, Order>{context}, lo, hi, a);
}

// One median-of-three partition of a[lo .. hi] (at least three elements):
// the pivot's final position; nothing before it comes after the pivot and
// nothing after it comes before it.
template <class T, class Order>
int Qpart(void const* context, int lo, int hi, T* a)
{
    return sort_detail::Partition(sort_detail::Before<T, Order>{context}, lo, hi, a);
}

// Sorts a[0 .. n-1] into the order; ranges of at most nine elements are
// finished by insertion.
template <class T, class Order>
void Qsortd(void const* context, int n, T* a)
{
    if (n < 2) return;
    sort_detail::Sort(sort_detail::Before<T, Order>{context}, n, a);
}

// view[r] = the address of the element of rank r; a is not changed.
template <class T, class Order>
void Qsorti(void const* context, int n, T* a, T** view)
{
    for (int i = 0; i < n; ++i)
        view[i] = a + i;
    if (n < 2) return;
    sort_detail::Sort(sort_detail::BeforeAt<T, Order>{context}, n, view);
}

// index[r] = the position in a of the element of rank r; a is not changed.
// The same steps as the view of addresses, on positions.
template <class T, class Order>
void Qsorti(void const* context, int n, T* a, int* index)
{
    for (int i = 0; i < n; ++i)
        index[i] = i;
    if (n < 2) return;
    sort_detail::Sort(sort_detail::BeforeIndex<T, Order>{context, a}, n, index);
}

// Brings to a[0 .. k-1] k elements that nothing in a[k .. n-1] comes
// before; neither part is sorted.  n at most k does nothing.  The context
// goes to the order, for instances whose order reads outside data.
template <class T, class Order>
void Nbestd(void const* context, int k, int n, T* a)
{
    if (k < 1) return;
    sort_detail::Before<T, Order> const before{context};
    int lo = 0;
    int hi = n - 1;
    while (hi > k - 1) {
        if (hi - lo < 5) {
            sort_detail::Insert(before, lo, hi, a);
            return;
        }
        int const p = sort_detail::Partition(before, lo, hi, a);
        if (p < k - 1)
            lo = p + 1;
        else
            hi = p - 1;
    }
}

// The same for the instances whose order needs no context.
template <class T, class Order>
void Nbestd(int k, int n, T* a)
{
    Nbestd<T, Order>(nullptr, k, n, a);
}

}  // namespace Kado

#endif
