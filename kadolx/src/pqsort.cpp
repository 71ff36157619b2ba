// pqsort: short lists under a beam and a child budget, and top-n orders.
#include "pqsort.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "types_kado.h"

namespace Kado {

namespace {
// At most 2^11 buckets a counting pass, and at most three passes over
// 32-bit keys.
constexpr int kBucketBitsS = 11;
constexpr size_t kCountsS = 3 * (size_t(1) << kBucketBitsS) + 1;
}  // namespace

pqsort::pqsort()
    : budgetM(0), pOutM(nullptr), pAreaM(nullptr), iSizeM(0), pChildM(nullptr), pCandM(nullptr)
{}

pqsort::~pqsort() { clear(); }

void pqsort::clear()
{
    delete[] pAreaM;
    pAreaM = nullptr;
    pKeysM.reset();
    pStartsM.reset();
    iSizeM = 0;
}

bool pqsort::init(int n)
{
    clear();
    if (n <= 0) return true;
    pAreaM = new (std::nothrow) uint32_t[static_cast<size_t>(n)];
    pKeysM.reset(new (std::nothrow) uint64_t[2 * static_cast<size_t>(n)]);
    pStartsM.reset(new (std::nothrow) uint32_t[kCountsS]);
    if (pAreaM == nullptr || pKeysM == nullptr || pStartsM == nullptr) {
        clear();
        return false;
    }
    iSizeM = n;
    return true;
}

uint32_t pqsort::select_at_least(float const* scores, uint32_t count, float h)
{
    uint32_t selected = 0;
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        if (scores[i] >= h) pOutM[selected++] = i;
        if (scores[i + 1] >= h) pOutM[selected++] = i + 1;
        if (scores[i + 2] >= h) pOutM[selected++] = i + 2;
        if (scores[i + 3] >= h) pOutM[selected++] = i + 3;
    }
    for (; i < count; ++i)
        if (scores[i] >= h) pOutM[selected++] = i;
    return selected;
}

float pqsort::boundary(float const* scores, uint32_t count)
{
    KADO_ASSERT(int64_t(count) <= int64_t(iSizeM));
    uint32_t* p = pAreaM;
    prolog(count, scores, p);
    uint64_t const budget = budgetM;
    // Children of every candidate known to score above the range.
    uint64_t known = 0;
    int lo = 0;
    int hi = int(count) - 1;
    while (hi - lo + 1 > 4) {
        int const m = Qpart<uint32_t, HigherScoreFirst>(scores, lo, hi, p);
        uint64_t above = known;
        for (int i = lo; i < m; ++i)
            above += children(p[i]);
        // The boundary lies among the candidates above the pivot.
        if (above >= budget && m > lo) {
            hi = m - 1;
            continue;
        }
        uint64_t with_pivot = above + children(p[m]);
        if (with_pivot >= budget || m == hi) return scores[p[m]];
        known = with_pivot;
        lo = m + 1;
    }
    Qinsert<uint32_t, HigherScoreFirst>(scores, lo, hi, p);
    for (int i = lo; i < hi; ++i) {
        known += children(p[i]);
        if (known >= budget) return scores[p[i]];
    }
    return scores[p[hi]];
}

uint32_t pqsort::shortlist(float const* scores, uint32_t count, uint32_t* out, uint32_t budget,
                           uint32_t const* childcount, uint32_t const* candidateid, float threshold)
{
    budgetM = budget;
    pOutM = out;
    pChildM = childcount;
    pCandM = candidateid;
    if (count <= 1) {
        if (count == 1) out[0] = 0;
        return count;
    }
    if (threshold < 0) {
        // Beam pass: every candidate within the beam, while the children fit.
        uint64_t total = 0;
        uint32_t selected = 0;
        uint32_t i = 0;
        for (; i + 4 <= count && total <= budget; i += 4) {
            for (uint32_t j = i; j < i + 4; ++j) {
                if (scores[j] >= threshold) {
                    out[selected++] = j;
                    total += children(j);
                }
            }
        }
        for (; i < count && total <= budget; ++i) {
            if (scores[i] >= threshold) {
                out[selected++] = i;
                total += children(i);
            }
        }
        if (i == count && total <= budget) return selected;
    }
    return select_at_least(scores, count, boundary(scores, count));
}

void pqsort::find_order(float const* scores, uint32_t count, uint32_t* out, uint32_t k)
{
    if (k == 0 || k >= count) k = count;
    Nbesti(k, count, scores, out);
    Qsortd<uint32_t, HigherScoreFirst>(scores, int(k), out);
    epilog(k, scores, out);
}

namespace {

// Below this many scores the comparison sort is as quick as the counting.
constexpr uint32_t kRadixMinimumS = 64;
// The widest digit of a counting pass.
constexpr int kDigitBitsS = 11;
static_assert(kDigitBitsS <= kBucketBitsS && 3 * kDigitBitsS >= 32, "three passes' counts");
// The first k of count are taken from buckets when count is at least this
// many times k; otherwise every entry is put in order.
constexpr uint64_t kFewFactorS = 4;
// Buckets up to this size are put in order by insertion.
constexpr uint32_t kInsertionMaximumS = 24;

// A key whose unsigned order is the descending order of the scores: the
// float's bits with negative numbers' bits inverted (ascending), then all
// of them inverted.
inline uint32_t DescendingKeyS(float score)
{
    uint32_t bits;
    std::memcpy(&bits, &score, sizeof bits);
    uint32_t const ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

// Number of bits of v (0 for 0).
inline int BitWidthS(uint32_t v)
{
    int bits = 0;
    for (; v != 0; v >>= 1)
        ++bits;
    return bits;
}

// The shift that leaves at most 2^kBucketBitsS buckets over a key range,
// and no more buckets than about the number of entries.
inline int BucketShiftS(uint32_t range, uint32_t entries)
{
    int const wanted = std::min(kBucketBitsS, std::max(4, BitWidthS(entries)));
    return std::max(0, BitWidthS(range) - wanted);
}

// Puts a[0 .. n - 1] in ascending order.
inline void InsertionS(uint64_t* a, uint32_t n)
{
    for (uint32_t i = 1; i < n; ++i) {
        uint64_t const x = a[i];
        uint32_t j = i;
        for (; j > 0 && a[j - 1] > x; --j)
            a[j] = a[j - 1];
        a[j] = x;
    }
}

// Puts from[0 .. count - 1] in ascending order by stable counting passes
// from the lowest digit of key - low up, the digits of equal width over the
// bits of the key range; returns the array that holds the result.
uint64_t* CountingPassesS(uint64_t* from, uint64_t* to, uint32_t count, uint32_t low, uint32_t high,
                          uint32_t* counts)
{
    int const bits = BitWidthS(high - low);
    // Every key equal: the entries are in position order already.
    if (bits == 0) return from;
    int const passes = (bits + kDigitBitsS - 1) / kDigitBitsS;
    int const digit = (bits + passes - 1) / passes;
    uint32_t const radix = 1u << digit;
    uint32_t const mask = radix - 1u;
    std::memset(counts, 0, size_t(passes) * radix * sizeof counts[0]);
    // The digits of all passes counted in one read.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t const d = uint32_t(from[i] >> 32) - low;
        ++counts[d & mask];
        if (passes > 1) ++counts[radix + ((d >> digit) & mask)];
        if (passes > 2) ++counts[2 * radix + ((d >> (2 * digit)) & mask)];
    }
    for (int p = 0; p < passes; ++p) {
        uint32_t* const c = counts + size_t(p) * radix;
        int const shift = p * digit;
        // A digit every key shares moves nothing.
        if (c[((uint32_t(from[0] >> 32) - low) >> shift) & mask] == count) continue;
        uint32_t start = 0;
        for (uint32_t b = 0; b < radix; ++b) {
            uint32_t const n = c[b];
            c[b] = start;
            start += n;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t const e = from[i];
            to[c[((uint32_t(e >> 32) - low) >> shift) & mask]++] = e;
        }
        std::swap(from, to);
    }
    return from;
}

// Puts the k lowest of from[0 .. count - 1] in ascending order at the head
// of to, and returns to: one counting pass on the leading bits of key - low
// moves the entries of the buckets that hold the k lowest, and each of
// those buckets (a few entries) is put in order.
uint64_t* FirstInBucketsS(uint64_t const* from, uint64_t* to, uint32_t count, uint32_t k,
                          uint32_t low, uint32_t high, uint32_t* start)
{
    int const shift = BucketShiftS(high - low, count);
    uint32_t const buckets = ((high - low) >> shift) + 1;
    std::memset(start, 0, (buckets + 1) * sizeof start[0]);
    for (uint32_t i = 0; i < count; ++i)
        ++start[((uint32_t(from[i] >> 32) - low) >> shift) + 1];
    uint32_t needed = 0;
    for (uint32_t b = 1; b <= buckets; ++b) {
        start[b] += start[b - 1];
        if (start[b - 1] < k) needed = b;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t const e = from[i];
        uint32_t const b = (uint32_t(e >> 32) - low) >> shift;
        if (b < needed) to[start[b]++] = e;
    }
    // start[b] is now where bucket b ends.
    uint32_t begin = 0;
    for (uint32_t b = 0; b < needed; ++b) {
        uint32_t const end = start[b];
        uint32_t const size = end - begin;
        if (size > kInsertionMaximumS)
            std::sort(to + begin, to + end);
        else if (size > 1)
            InsertionS(to + begin, size);
        begin = end;
    }
    return to;
}

}  // namespace

void pqsort::order(float const* scores, uint32_t count, uint32_t* out, uint32_t k)
{
    if (k == 0 || k >= count) k = count;
    if (count < kRadixMinimumS || int64_t(count) > int64_t(iSizeM) || !pKeysM) {
        find_order(scores, count, out, k);
        return;
    }
    uint64_t* from = pKeysM.get();
    uint64_t* to = from + iSizeM;
    // The key in the high half, the position in the low one: every entry
    // differs, so any order of the entries is the order of the result.
    uint32_t low = 0xFFFFFFFFu;
    uint32_t high = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t const key = DescendingKeyS(scores[i]);
        low = std::min(low, key);
        high = std::max(high, key);
        from[i] = uint64_t(key) << 32 | i;
    }
    uint32_t* const counts = pStartsM.get();
    uint64_t const* sorted = uint64_t(k) * kFewFactorS <= count
                                 ? FirstInBucketsS(from, to, count, k, low, high, counts)
                                 : CountingPassesS(from, to, count, low, high, counts);
    for (uint32_t i = 0; i < k; ++i)
        out[i] = uint32_t(sorted[i]);
}

}  // namespace Kado
