// Partial sorting of float scores for the rank labeler: the short list of a
// prototype level under a score beam and a budget counted in children, and
// the order of the best n leaves of a frame.
//
// The sorting templates work on a position view of a float array a: p[i]
// is a position in a, and elements are compared by a[p[i]].  Positions are
// 32-bit, like the labeler's candidate rows, so that a caller's output row
// can serve as the view itself.
#ifndef KADO_PQSORT_H
#define KADO_PQSORT_H

#include <cstdint>
#include <utility>

namespace Kado {

// p[i] = i for i < n.
template <class T>
void prolog(uint32_t n, T const* /*a*/, uint32_t* p)
{
    for (uint32_t i = 0; i < n; ++i)
        p[i] = i;
}

// Turns the view into a list of positions in a; with a position view that
// is what it holds already.
template <class T>
void epilog(uint32_t /*n*/, T const* /*a*/, uint32_t* /*p*/)
{}

// Insertion sort of p[lo .. hi], highest first.
template <class T>
void Qinsert(T const* a, int64_t lo, int64_t hi, uint32_t* p)
{
    for (int64_t i = lo + 1; i <= hi; ++i) {
        uint32_t v = p[i];
        T key = a[v];
        int64_t j = i - 1;
        while (j >= lo && a[p[j]] < key) {
            p[j + 1] = p[j];
            --j;
        }
        p[j + 1] = v;
    }
}

// Median-of-three partition of p[lo .. hi] (at least three elements):
// returns the pivot's final position m; every element before m is at least
// the pivot, every element after it at most the pivot.  Equal elements stop
// both scans, so a range of equal scores splits in the middle.  Both scans
// are bounded by the range, also when a score is not a number.
template <class T>
int64_t Qpart(T const* a, int64_t lo, int64_t hi, uint32_t* p)
{
    int64_t mid = lo + (hi - lo) / 2;
    // Order lo, mid, hi highest first; the median goes to lo + 1.
    if (a[p[lo]] < a[p[mid]]) std::swap(p[lo], p[mid]);
    if (a[p[lo]] < a[p[hi]]) std::swap(p[lo], p[hi]);
    if (a[p[mid]] < a[p[hi]]) std::swap(p[mid], p[hi]);
    std::swap(p[mid], p[lo + 1]);
    T pivot = a[p[lo + 1]];
    int64_t i = lo + 1;
    int64_t j = hi;
    for (;;) {
        do
            ++i;
        while (i < hi && a[p[i]] > pivot);
        do
            --j;
        while (j > lo + 1 && a[p[j]] < pivot);
        if (i >= j) break;
        std::swap(p[i], p[j]);
    }
    std::swap(p[lo + 1], p[j]);
    return j;
}

// Moves the k highest of p[0 .. n - 1] into p[0 .. k - 1], in any order.
template <class T>
void Nbestd(T const* a, uint32_t k, uint32_t n, uint32_t* p)
{
    if (k == 0 || n == 0) return;
    int64_t lo = 0;
    int64_t hi = int64_t(n) - 1;
    int64_t const target = int64_t(k) - 1;
    while (hi - lo + 1 >= 6) {
        int64_t m = Qpart(a, lo, hi, p);
        if (m == target) return;
        if (m > target)
            hi = m - 1;
        else
            lo = m + 1;
    }
    Qinsert(a, lo, hi, p);
}

// prolog, then Nbestd.
template <class T>
void Nbesti(uint32_t k, uint32_t n, T const* a, uint32_t* p)
{
    prolog(n, a, p);
    Nbestd(a, k, n, p);
}

// Quicksort of p[0 .. n - 1], highest first.  The larger part of each split
// waits on an explicit stack while the smaller one is sorted, so the stack
// never holds more than log2(n) ranges; ranges of fewer than 10 elements
// are finished by insertion.
template <class T>
void Qsortd(T const* a, uint32_t n, uint32_t* p)
{
    struct Range {
        int64_t lo, hi;
    };
    Range stack[64];
    int depth = 0;
    int64_t lo = 0;
    int64_t hi = int64_t(n) - 1;
    for (;;) {
        while (hi - lo + 1 >= 10) {
            int64_t m = Qpart(a, lo, hi, p);
            if (m - lo < hi - m) {
                stack[depth++] = Range{m + 1, hi};
                hi = m - 1;
            } else {
                stack[depth++] = Range{lo, m - 1};
                lo = m + 1;
            }
        }
        if (hi > lo) Qinsert(a, lo, hi, p);
        if (depth == 0) break;
        --depth;
        lo = stack[depth].lo;
        hi = stack[depth].hi;
    }
}

class pqsort {
public:
    pqsort();
    ~pqsort();
    pqsort(pqsort const&) = delete;
    pqsort& operator=(pqsort const&) = delete;

    // Frees the work area; init must run before the next short list.
    void clear();
    // A work area of n positions; false when it cannot be allocated (the
    // sorter is then empty).
    bool init(int n);
    // Number of positions of the work area.
    int size() const { return iSizeM; }

    // Selects positions 0 .. count - 1 of scores into out, ascending, and
    // returns how many.  The child count of position i is
    // childcount[candidateid[i]].  With threshold < 0 every position scoring
    // at least threshold is taken when their children fit the budget;
    // otherwise the boundary score h is where the children of the best
    // candidates reach the budget, and every position scoring at least h is
    // taken.  out holds count entries; the work area at least count.
    uint32_t shortlist(float const* scores, uint32_t count, uint32_t* out, uint32_t budget,
                       uint32_t const* childcount, uint32_t const* candidateid, float threshold);

    // The positions of the k highest scores, highest first, in out[0 .. k-1]
    // (k = 0 or k >= count: count).  out holds count entries and serves as
    // the work area of the selection.
    static void find_order(float const* scores, uint32_t count, uint32_t* out, uint32_t k);

private:
    // The boundary score of the budget pass.
    float boundary(float const* scores, uint32_t count);
    uint32_t select_at_least(float const* scores, uint32_t count, float h);
    uint64_t children(uint32_t position) const { return pChildM[pCandM[position]]; }

    uint32_t budgetM;
    uint32_t* pOutM;
    uint32_t* pAreaM;
    int32_t iSizeM;
    uint32_t const* pChildM;
    uint32_t const* pCandM;
};

}  // namespace Kado

#endif
