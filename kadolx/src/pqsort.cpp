// pqsort: short lists under a beam and a child budget, and top-n orders.
#include "pqsort.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "types_kado.h"

namespace Kado {

namespace {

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

// Bits of the buckets of a boundary pass.
constexpr int kBucketBitsS = 8;

// Below this many scores the comparison sort is as quick as the counting.
constexpr uint32_t kRadixMinimumS = 64;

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
    iSizeM = 0;
}

bool pqsort::init(int n)
{
    clear();
    if (n <= 0) return true;
    pAreaM = new (std::nothrow) uint32_t[static_cast<size_t>(n)];
    pKeysM.reset(new (std::nothrow) uint64_t[2 * static_cast<size_t>(n)]);
    if (pAreaM == nullptr || pKeysM == nullptr) {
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
    KADO_ASSERT(int64_t(count) <= int64_t(iSizeM) && count > 0);
    // The candidates of the range still open (p[0 .. n - 1]), by the keys of
    // their scores (ascending key, descending score): the children of each
    // of 256 buckets of the range, then the bucket where the running sum
    // reaches the budget becomes the range.  No branch turns on the order of
    // two scores (a comparison sort's branches go either way at random on a
    // frame's scores), ties cost nothing, and a range of one key is the
    // boundary.
    uint32_t* p = pAreaM;
    prolog(count, scores, p);
    uint64_t const budget = budgetM;
    uint32_t low = ~0u, high = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t const key = DescendingKeyS(scores[i]);
        low = std::min(low, key);
        high = std::max(high, key);
    }
    // Children of every candidate above the range.
    uint64_t known = 0;
    uint32_t n = count;
    for (;;) {
        uint32_t const range = high - low;
        if (range == 0) return scores[p[0]];
        int const bits = 32 - __builtin_clz(range);
        int const shift = bits > kBucketBitsS ? bits - kBucketBitsS : 0;
        uint64_t sums[1u << kBucketBitsS] = {};
        for (uint32_t i = 0; i < n; ++i)
            sums[(DescendingKeyS(scores[p[i]]) - low) >> shift] += children(p[i]);
        uint32_t const last = range >> shift;
        uint32_t b = 0;
        while (b < last && known + sums[b] < budget)
            known += sums[b++];
        // Short of the budget over every candidate (only the first range
        // can be, since every later one reaches it): the lowest score.
        if (b == last && known + sums[b] < budget) {
            for (uint32_t i = 0; i < n; ++i)
                if (DescendingKeyS(scores[p[i]]) == high) return scores[p[i]];
        }
        // The bucket's candidates and their keys' range.
        uint32_t const from = low;
        uint32_t kept = 0;
        low = ~0u;
        high = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t const at = p[i];
            uint32_t const key = DescendingKeyS(scores[at]);
            bool const in = ((key - from) >> shift) == b;
            p[kept] = at;
            kept += uint32_t(in);
            low = std::min(low, in ? key : low);
            high = std::max(high, in ? key : high);
        }
        n = kept;
    }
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

void pqsort::order(float const* scores, uint32_t count, uint32_t* out, uint32_t k)
{
    if (k == 0 || k >= count) k = count;
    if (count < kRadixMinimumS || int64_t(count) > int64_t(iSizeM) || !pKeysM) {
        find_order(scores, count, out, k);
        return;
    }
    uint64_t* from = pKeysM.get();
    uint64_t* to = from + iSizeM;
    // The key in the high half, the position in the low one; the four bytes
    // of the keys counted in one pass.
    uint32_t counts[4][256];
    std::memset(counts, 0, sizeof counts);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t const key = DescendingKeyS(scores[i]);
        from[i] = uint64_t(key) << 32 | i;
        ++counts[0][key & 0xFFu];
        ++counts[1][(key >> 8) & 0xFFu];
        ++counts[2][(key >> 16) & 0xFFu];
        ++counts[3][key >> 24];
    }
    // Stable passes from the lowest byte up; a byte every key shares moves
    // nothing and is skipped.
    for (int digit = 0; digit < 4; ++digit) {
        int const shift = 32 + 8 * digit;
        uint32_t* bucket = counts[digit];
        if (bucket[(from[0] >> shift) & 0xFFu] == count) continue;
        uint32_t start = 0;
        for (int b = 0; b < 256; ++b) {
            uint32_t const n = bucket[b];
            bucket[b] = start;
            start += n;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t const e = from[i];
            to[bucket[(e >> shift) & 0xFFu]++] = e;
        }
        std::swap(from, to);
    }
    for (uint32_t i = 0; i < k; ++i)
        out[i] = uint32_t(from[i]);
}

}  // namespace Kado
