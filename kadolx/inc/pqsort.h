// Partial sorting of float scores for the rank labeler: the short list of a
// prototype level under a score beam and a budget counted in children, and
// the order of the best n leaves of a frame.
//
// The sorting is the shared family of sort_family.h on a position view of a
// float array a: p[i] is a position in a, the array is the family's context,
// and positions are compared by a[p[i]], highest first.  Positions are
// 32-bit, like the labeler's candidate rows, so that a caller's output row
// can serve as the view itself.
#ifndef KADO_PQSORT_H
#define KADO_PQSORT_H

#include <cstdint>
#include <memory>

#include "sort_family.h"

namespace Kado {

// The order of a position view: x before y when a[x] is above a[y], a being
// the float array handed as the context.
struct HigherScoreFirst {
    static bool before(void const* context, uint32_t const& x, uint32_t const& y)
    {
        float const* a = static_cast<float const*>(context);
        return a[y] < a[x];
    }
};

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

// prolog, then the k highest of a to p[0 .. k - 1], in any order.
inline void Nbesti(uint32_t k, uint32_t n, float const* a, uint32_t* p)
{
    prolog(n, a, p);
    Nbestd<uint32_t, HigherScoreFirst>(a, int(k), int(n), p);
}

class pqsort {
public:
    pqsort();
    ~pqsort();
    pqsort(pqsort const&) = delete;
    pqsort& operator=(pqsort const&) = delete;

    // Frees the work area; init must run before the next short list.
    void clear();
    // A work area of n positions (and the order's area of 2n keyed
    // positions); false when it cannot be allocated (the sorter is then
    // empty).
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
    // (k = 0 or k >= count: count; count below 2^31).  out holds count
    // entries and serves as the work area of the selection.
    static void find_order(float const* scores, uint32_t count, uint32_t* out, uint32_t k);

    // The same result as find_order, by a radix sort in the sorter's own
    // area: linear in count, without the comparison sort's unpredictable
    // branches.  Equal scores come in ascending position; +0 comes before
    // -0, and scores that are not numbers come first (positive sign) or
    // last (negative sign).  Counts beyond the work area, or too small to
    // repay the counting, go to find_order.
    void order(float const* scores, uint32_t count, uint32_t* out, uint32_t k);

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
    // Two arrays of iSizeM keyed positions for order.
    std::unique_ptr<uint64_t[]> pKeysM;
};

}  // namespace Kado

#endif
