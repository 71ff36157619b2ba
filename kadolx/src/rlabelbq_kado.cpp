// RLabelBQ: configuration, model data, work areas, the gender weights and
// the speech and silence set-up; the labelling of blocks of four frames with
// its gender bias and speech and silence outputs.
#include "rlabelbq_kado.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KADO_RLABELBQ_AVX2 1
#endif

#include "binary_io_kado.h"
#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// One line through the library's default logger.
void LogS(LogLevelEnum level, std::string const& text)
{
    Logger* log = getLogger();
    if (log && log->iflog(level)) log->trace(level, "%s", text.c_str());
}

// The converter's band layout, for which the block scorers are compiled
// with the layout fixed.
constexpr int32_t cFixedBandsS = 20;
constexpr int32_t cFixedAtomsS = 256;

// Level-3 prototypes scored at a time by the fused leaf stage: their block
// scores (16 bytes each) stay in the first-level cache.
constexpr uint32_t cChunkS = 256;

// Pieces of the level-3 union at most: every run of the four rows (at most
// one per candidate) starts and ends one, and pieces longer than cChunkS
// are cut.
int64_t PiecesS(int32_t stride, int32_t n3)
{
    return 2 * int64_t(RLabelBQ::cFramesM) * stride + n3 / cChunkS + 2;
}

// A zeroed array of n elements; false when it cannot be allocated.
template <class T>
bool AllocS(std::unique_ptr<T[]>& p, int64_t n)
{
    p.reset();
    if (n < 0 || uint64_t(n) > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
    p.reset(new (std::nothrow) T[size_t(n)]());
    return p != nullptr;
}

// Rows of candidates start as 0, 1, 2, ...
void FillRowsS(uint32_t* rows, int32_t stride)
{
    for (int k = 0; k < RLabelBQ::cFramesM; ++k)
        for (int32_t i = 0; i < stride; ++i)
            rows[int64_t(k) * stride + i] = uint32_t(i);
}

// The formats of the configuration slots logged by init.
char const* const kConfigFormatsS[] = {
    "%d   L1_indx_rows ",      "%d    L1_indx_cols ",      "%d    L2_indx_rows ",
    "%d    L2_indx_cols ",     "%d    L3_indx_rows ",      "%d    L3_indx_cols ",
    "%d    priors_L1_size ",   "%d    priors_L2_size ",    "%d    priors_L3_size ",
    "%d    l1_map_size ",      "%d    l2_map_size ",       "%d    l3_map_size ",
    "%d    leafclasses_size ", "%d    phoneclasses_size ",
};

// The scorers of RLabelBQBandSumsG: the bands in order; eight bands at a
// time through gathers.
void BandSumsPlainS(float const* table, unsigned char const* index, float const* prior,
                    int32_t bands, int32_t atoms, uint32_t const* ids, int32_t count, float* out)
{
    for (int32_t i = 0; i < count; ++i) {
        unsigned char const* bytes = index + int64_t(ids[i]) * bands;
        float acc = prior[ids[i]];
        for (int32_t band = 0; band < bands; ++band)
            acc += table[int64_t(band) * atoms + bytes[band]];
        out[i] = 0.5f * acc;
    }
}

#ifdef KADO_RLABELBQ_AVX2
__attribute__((target("avx2"))) void BandSumsAvx2S(float const* table, unsigned char const* index,
                                                   float const* prior, int32_t bands, int32_t atoms,
                                                   uint32_t const* ids, int32_t count, float* out)
{
    int32_t const wide = bands & ~7;
    // Offsets of eight consecutive bands' rows.
    __m256i const rows =
        _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(atoms));
    for (int32_t i = 0; i < count; ++i) {
        unsigned char const* bytes = index + int64_t(ids[i]) * bands;
        __m256 acc = _mm256_setzero_ps();
        for (int32_t band = 0; band < wide; band += 8) {
            __m128i const raw = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(bytes + band));
            __m256i const at = _mm256_add_epi32(
                _mm256_cvtepu8_epi32(raw), _mm256_add_epi32(rows, _mm256_set1_epi32(band * atoms)));
            acc = _mm256_add_ps(acc, _mm256_i32gather_ps(table, at, 4));
        }
        __m128 sum = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
        sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
        sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
        float total = prior[ids[i]] + _mm_cvtss_f32(sum);
        for (int32_t band = wide; band < bands; ++band)
            total += table[int64_t(band) * atoms + bytes[band]];
        out[i] = 0.5f * total;
    }
}

// The block scorers: SSE2 (every x86-64 processor), four frames in the lanes
// of one register, each lane doing the additions of the frame-by-frame
// scorer it stands for.
// The bands in order, as BandSumsPlainS.
void BlockSumsPlainS(float const* table4, unsigned char const* index, float const* prior,
                     int32_t bands, int32_t atoms, uint32_t first, uint32_t count, float* out4)
{
    __m128 const half = _mm_set1_ps(0.5f);
    for (uint32_t p = first; p < first + count; ++p) {
        unsigned char const* bytes = index + int64_t(p) * bands;
        __m128 acc = _mm_set1_ps(prior[p]);
        for (int32_t band = 0; band < bands; ++band)
            acc = _mm_add_ps(acc, _mm_loadu_ps(table4 + 4 * (int64_t(band) * atoms + bytes[band])));
        _mm_storeu_ps(out4 + 4 * int64_t(p), _mm_mul_ps(half, acc));
    }
}

// As BandSumsAvx2S: band b into partial sum b mod 8 (bands below the last
// multiple of eight), the partial sums added as its horizontal sum adds
// them ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)), the prior, then the
// remaining bands in order.  kBands and kAtoms, when not 0, fix the layout
// at compile time (the converter's 20 bands of 256 atoms): the loops are
// then unrolled and the table rows are constant offsets.  A prototype's
// eight index bytes of a group are read as one word, and the four of a
// fixed layout's remaining bands as one word too.  Chosen only with
// AVX2, so compiled for it: the same operations in the VEX encoding, whose
// additions read the table's unaligned entries without a separate load.
template <int32_t kBands, int32_t kAtoms>
__attribute__((target("avx2"))) void BlockSumsEightT(float const* table4,
                                                     unsigned char const* index, float const* prior,
                                                     int32_t bands_in, int32_t atoms_in,
                                                     uint32_t first, uint32_t count, float* out4)
{
    int32_t const bands = kBands != 0 ? kBands : bands_in;
    int32_t const atoms = kAtoms != 0 ? kAtoms : atoms_in;
    int32_t const wide = bands & ~7;
    int64_t const row = 4 * int64_t(atoms);
    __m128 const half = _mm_set1_ps(0.5f);
    for (uint32_t p = first; p < first + count; ++p) {
        unsigned char const* bytes = index + int64_t(p) * bands;
        __m128 l0 = _mm_setzero_ps(), l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0, l6 = l0, l7 = l0;
        float const* t = table4;
        for (int32_t band = 0; band < wide; band += 8, t += 8 * row) {
            uint64_t w;
            std::memcpy(&w, bytes + band, sizeof w);
            l0 = _mm_add_ps(l0, _mm_loadu_ps(t + 4 * (w & 0xFF)));
            l1 = _mm_add_ps(l1, _mm_loadu_ps(t + row + 4 * ((w >> 8) & 0xFF)));
            l2 = _mm_add_ps(l2, _mm_loadu_ps(t + 2 * row + 4 * ((w >> 16) & 0xFF)));
            l3 = _mm_add_ps(l3, _mm_loadu_ps(t + 3 * row + 4 * ((w >> 24) & 0xFF)));
            l4 = _mm_add_ps(l4, _mm_loadu_ps(t + 4 * row + 4 * ((w >> 32) & 0xFF)));
            l5 = _mm_add_ps(l5, _mm_loadu_ps(t + 5 * row + 4 * ((w >> 40) & 0xFF)));
            l6 = _mm_add_ps(l6, _mm_loadu_ps(t + 6 * row + 4 * ((w >> 48) & 0xFF)));
            l7 = _mm_add_ps(l7, _mm_loadu_ps(t + 7 * row + 4 * (w >> 56)));
        }
        __m128 const even = _mm_add_ps(_mm_add_ps(l0, l4), _mm_add_ps(l2, l6));
        __m128 const odd = _mm_add_ps(_mm_add_ps(l1, l5), _mm_add_ps(l3, l7));
        __m128 total = _mm_add_ps(_mm_set1_ps(prior[p]), _mm_add_ps(even, odd));
        if (kBands - (kBands & ~7) == 4) {
            uint32_t w;
            std::memcpy(&w, bytes + wide, sizeof w);
            total = _mm_add_ps(total, _mm_loadu_ps(t + 4 * (w & 0xFF)));
            total = _mm_add_ps(total, _mm_loadu_ps(t + row + 4 * ((w >> 8) & 0xFF)));
            total = _mm_add_ps(total, _mm_loadu_ps(t + 2 * row + 4 * ((w >> 16) & 0xFF)));
            total = _mm_add_ps(total, _mm_loadu_ps(t + 3 * row + 4 * (w >> 24)));
        } else {
            for (int32_t band = wide; band < bands; ++band)
                total = _mm_add_ps(total, _mm_loadu_ps(t + (band - wide) * row + 4 * bytes[band]));
        }
        _mm_storeu_ps(out4 + 4 * int64_t(p), _mm_mul_ps(half, total));
    }
}

// BlockSumsEightT of a fixed layout two prototypes at a time, each with
// the same additions in the same order: the two chains of additions are
// independent, and the processor overlaps them where one prototype's chain
// alone leaves it waiting (about a fifth quicker on the converter's
// layout).  An odd last prototype goes through BlockSumsEightT.  Each
// prototype's four scores go to sink(p, scores), in the order of p.
template <int32_t kBands, int32_t kAtoms, class Sink>
__attribute__((target("avx2"))) void BlockSumsPairsT(float const* table4,
                                                     unsigned char const* index, float const* prior,
                                                     uint32_t first, uint32_t count, Sink&& sink)
{
    static_assert(kBands >= 8 && kAtoms > 0, "a fixed layout of at least one group of eight");
    constexpr int32_t kWide = kBands & ~7;
    constexpr int64_t kRow = 4 * int64_t(kAtoms);
    __m128 const half = _mm_set1_ps(0.5f);
    uint32_t const end = first + count;
    uint32_t p = first;
    for (; end - p >= 2; p += 2) {
        unsigned char const* const bytes[2] = {index + int64_t(p) * kBands,
                                               index + int64_t(p + 1) * kBands};
        __m128 l[2][8];
#pragma GCC unroll 2
        for (int j = 0; j < 2; ++j)
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k)
                l[j][k] = _mm_setzero_ps();
#pragma GCC unroll 4
        for (int32_t band = 0; band < kWide; band += 8) {
            uint64_t w[2];
            std::memcpy(&w[0], bytes[0] + band, sizeof w[0]);
            std::memcpy(&w[1], bytes[1] + band, sizeof w[1]);
#pragma GCC unroll 2
            for (int j = 0; j < 2; ++j)
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k)
                    l[j][k] = _mm_add_ps(l[j][k], _mm_loadu_ps(table4 + (band + k) * kRow +
                                                               4 * ((w[j] >> (8 * k)) & 0xFF)));
        }
#pragma GCC unroll 2
        for (int j = 0; j < 2; ++j) {
            __m128 const even =
                _mm_add_ps(_mm_add_ps(l[j][0], l[j][4]), _mm_add_ps(l[j][2], l[j][6]));
            __m128 const odd =
                _mm_add_ps(_mm_add_ps(l[j][1], l[j][5]), _mm_add_ps(l[j][3], l[j][7]));
            __m128 total = _mm_add_ps(_mm_set1_ps(prior[p + uint32_t(j)]), _mm_add_ps(even, odd));
#pragma GCC unroll 8
            for (int32_t band = kWide; band < kBands; ++band)
                total = _mm_add_ps(total, _mm_loadu_ps(table4 + band * kRow + 4 * bytes[j][band]));
            sink(p + uint32_t(j), _mm_mul_ps(half, total));
        }
    }
    if (p < end) {
        alignas(16) float last[4];
        BlockSumsEightT<kBands, kAtoms>(table4, index + int64_t(p) * kBands, prior + p, kBands,
                                        kAtoms, 0, 1, last);
        sink(p, _mm_load_ps(last));
    }
}

__attribute__((target("avx2"))) void BlockSumsEightS(float const* table4,
                                                     unsigned char const* index, float const* prior,
                                                     int32_t bands, int32_t atoms, uint32_t first,
                                                     uint32_t count, float* out4)
{
    if (bands == cFixedBandsS && atoms == cFixedAtomsS)
        BlockSumsPairsT<cFixedBandsS, cFixedAtomsS>(
            table4, index, prior, first, count,
            [out4](uint32_t p, __m128 scores) { _mm_storeu_ps(out4 + 4 * int64_t(p), scores); });
    else
        BlockSumsEightT<0, 0>(table4, index, prior, bands, atoms, first, count, out4);
}

// Atoms 0 .. (atoms & ~7) - 1 of one band for the four frames, eight atoms
// at a time, each with the additions and products of compute_atoms in the
// same order; the four frames' tables and the interleaved one.
__attribute__((target("avx2"))) int32_t AtomsAvx2S(float const* a, float const* bcoef,
                                                   float const* c, int32_t atoms, int64_t row,
                                                   int32_t first, int32_t count,
                                                   float const* const* x, float* const* out,
                                                   float* out4)
{
    int32_t const wide = atoms & ~7;
    for (int32_t j = 0; j < wide; j += 8) {
        __m256 acc[4];
        for (int k = 0; k < 4; ++k)
            acc[k] = _mm256_loadu_ps(a + row + j);
        for (int32_t d = first; d < first + count; ++d) {
            __m256 const bd = _mm256_loadu_ps(bcoef + int64_t(d) * atoms + j);
            __m256 const cd = _mm256_loadu_ps(c + int64_t(d) * atoms + j);
            for (int k = 0; k < 4; ++k) {
                __m256 const xd = _mm256_set1_ps(x[k][d]);
                acc[k] = _mm256_add_ps(acc[k],
                                       _mm256_mul_ps(_mm256_mul_ps(bd, xd), _mm256_add_ps(xd, cd)));
            }
        }
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_ps(out[k] + row + j, acc[k]);
        if (out4 == nullptr) continue;
        // Four rows of eight to eight groups of four.
        __m256 const t0 = _mm256_unpacklo_ps(acc[0], acc[1]);
        __m256 const t1 = _mm256_unpackhi_ps(acc[0], acc[1]);
        __m256 const t2 = _mm256_unpacklo_ps(acc[2], acc[3]);
        __m256 const t3 = _mm256_unpackhi_ps(acc[2], acc[3]);
        __m256 const u0 = _mm256_shuffle_ps(t0, t2, 0x44);
        __m256 const u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        __m256 const u2 = _mm256_shuffle_ps(t1, t3, 0x44);
        __m256 const u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        float* o = out4 + 4 * (row + j);
        _mm256_storeu_ps(o, _mm256_permute2f128_ps(u0, u1, 0x20));
        _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
        _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
        _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
    }
    return wide;
}

// Lane masks of the four frames: lane k all ones when bit k is set.
alignas(16) uint32_t const kLaneMasksS[16][4] = {
    {0, 0, 0, 0},     {~0u, 0, 0, 0},     {0, ~0u, 0, 0},     {~0u, ~0u, 0, 0},
    {0, 0, ~0u, 0},   {~0u, 0, ~0u, 0},   {0, ~0u, ~0u, 0},   {~0u, ~0u, ~0u, 0},
    {0, 0, 0, ~0u},   {~0u, 0, 0, ~0u},   {0, ~0u, 0, ~0u},   {~0u, ~0u, 0, ~0u},
    {0, 0, ~0u, ~0u}, {~0u, 0, ~0u, ~0u}, {0, ~0u, ~0u, ~0u}, {~0u, ~0u, ~0u, ~0u}};

inline __m128 LanesS(unsigned frames)
{
    return _mm_load_ps(reinterpret_cast<float const*>(kLaneMasksS[frames]));
}

// b where the mask is set, else a.
inline __m128 PickS(__m128 mask, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(mask, b), _mm_andnot_ps(mask, a));
}

// Pieces of the level-3 union fetched ahead of the one scored.
constexpr int64_t cAheadS = 2;

// Asks for the cache lines of bytes bytes from p.
inline void PrefetchS(void const* p, uint64_t bytes)
{
    char const* const from = static_cast<char const*>(p);
    for (uint64_t at = 0; at < bytes + 63; at += 64)
        _mm_prefetch(from + std::min(at, bytes - 1), _MM_HINT_T0);
}

// The leaf stage of count consecutive level-3 prototypes, all candidates of
// the frames of the mask: scores4 holds their four frames' scores (4 per
// prototype), targets their leaves.  Each frame k of the mask keeps per
// leaf the best of its scores in lane k of best4 (4 per leaf): the first
// score of a leaf it has not seen yet, then every strictly higher one, as
// the frame-by-frame leaf sum; a leaf new to frame k is appended to its
// list (lists + k x list_step, room for one entry more than there are
// leaves).  Neighbouring prototypes change leaf about every other one, at
// random: the loop has no branch but its own, and a leaf met again is
// read back from the store just made.  Every frame's list takes the leaf at
// its end and counts it only when it is new there.
void LeafBestS(float const* scores4, uint32_t const* targets, uint32_t count, unsigned frames,
               float* best4, unsigned char* seen, uint32_t* lists, int64_t list_step, int32_t* fill)
{
    __m128 const in = LanesS(frames);
    uint32_t* const list0 = lists;
    uint32_t* const list1 = lists + list_step;
    uint32_t* const list2 = lists + 2 * list_step;
    uint32_t* const list3 = lists + 3 * list_step;
    int32_t f0 = fill[0], f1 = fill[1], f2 = fill[2], f3 = fill[3];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t const t = targets[i];
        __m128 const s = _mm_loadu_ps(scores4 + 4 * int64_t(i));
        unsigned const before = seen[t];
        unsigned const fresh = frames & ~before;
        seen[t] = static_cast<unsigned char>(before | frames);
        float* const at = best4 + 4 * int64_t(t);
        __m128 best = PickS(LanesS(fresh), _mm_loadu_ps(at), s);
        best = PickS(_mm_and_ps(_mm_cmpgt_ps(s, best), in), best, s);
        _mm_storeu_ps(at, best);
        list0[f0] = t;
        list1[f1] = t;
        list2[f2] = t;
        list3[f3] = t;
        f0 += int32_t(fresh & 1u);
        f1 += int32_t((fresh >> 1) & 1u);
        f2 += int32_t((fresh >> 2) & 1u);
        f3 += int32_t(fresh >> 3);
    }
    fill[0] = f0;
    fill[1] = f1;
    fill[2] = f2;
    fill[3] = f3;
}

// The state of LeafMaxS over a block, one prototype at a time.
class LeafMaxStep {
public:
    LeafMaxStep(unsigned frames, float* best4, unsigned char* seen, uint32_t* entries, int32_t fill)
        : in_(LanesS(frames)),
          outside_(_mm_andnot_ps(in_, _mm_set1_ps(-std::numeric_limits<float>::infinity()))),
          odd_(_mm_setzero_ps()),
          frames_(frames),
          best4_(best4),
          seen_(seen),
          entries_(entries),
          fill_(fill)
    {}
    // The four scores s of a prototype of leaf t.
    void operator()(__m128 s, uint32_t t)
    {
        odd_ = _mm_or_ps(odd_, _mm_cmpunord_ps(s, s));
        float* const at = best4_ + 4 * int64_t(t);
        _mm_storeu_ps(at, _mm_max_ps(_mm_or_ps(_mm_and_ps(in_, s), outside_), _mm_loadu_ps(at)));
        unsigned const before = seen_[t];
        unsigned const fresh = frames_ & ~before;
        seen_[t] = static_cast<unsigned char>(before | frames_);
        entries_[fill_] = t | fresh << 16;
        fill_ += int32_t(fresh != 0);
    }
    int32_t fill() const { return fill_; }
    // The lanes of the mask that met a score that is not a number.
    unsigned odd() const { return unsigned(_mm_movemask_ps(_mm_and_ps(odd_, in_))); }

private:
    __m128 const in_;
    __m128 const outside_;
    __m128 odd_;
    unsigned const frames_;
    float* const best4_;
    unsigned char* const seen_;
    uint32_t* const entries_;
    int32_t fill_;
};

// The same leaf stage with the leaves' best scores starting at minus
// infinity (every leaf of best4 there before the block): the first score of
// a leaf is then the maximum with it, and every frame of the mask keeps its
// best by one maximum, the lanes outside the mask taking minus infinity.
// This differs from LeafBestS only for a first score that is not a number
// (kept there, lost here): the lanes of the mask that met one are returned,
// and the caller then takes LeafBestS.  A prototype that is the first of
// its leaf for some frames appends one entry to the list shared by the four
// frames (room for four entries per leaf and one more): its leaf in the low
// 16 bits, those frames from bit 16.
unsigned LeafMaxS(float const* scores4, uint32_t const* targets, uint32_t count, unsigned frames,
                  float* best4, unsigned char* seen, uint32_t* entries, int32_t& fill)
{
    LeafMaxStep step(frames, best4, seen, entries, fill);
    for (uint32_t i = 0; i < count; ++i)
        step(_mm_loadu_ps(scores4 + 4 * int64_t(i)), targets[i]);
    fill = step.fill();
    return step.odd();
}

// The band sums of the converter's layout and LeafMaxS in one sweep over
// count prototypes: the leaves' best scores are read at random from beyond
// the first-level cache, and the band sums' arithmetic fills the time the
// processor waits for them.
__attribute__((target("avx2"))) unsigned BlockLeafMaxS(float const* table4,
                                                       unsigned char const* index,
                                                       float const* prior, uint32_t const* targets,
                                                       uint32_t count, unsigned frames,
                                                       float* best4, unsigned char* seen,
                                                       uint32_t* entries, int32_t& fill)
{
    LeafMaxStep step(frames, best4, seen, entries, fill);
    BlockSumsPairsT<cFixedBandsS, cFixedAtomsS>(
        table4, index, prior, 0, count,
        [&step, targets](uint32_t p, __m128 scores) { step(scores, targets[p]); });
    fill = step.fill();
    return step.odd();
}

bool HasAvx2S()
{
    static bool const avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#endif

// Frames that went through the gender bias, over every labeler of the
// process; only the progress log reads it.
std::atomic<int64_t> gGenderFramesS(0);

}  // namespace

RLabelBQBandSumsFn RLabelBQBandSumsG(bool vector)
{
#ifdef KADO_RLABELBQ_AVX2
    if (vector && HasAvx2S()) return BandSumsAvx2S;
#else
    (void)vector;
#endif
    return BandSumsPlainS;
}

RLabelBQBlockSumsFn RLabelBQBlockSumsG(bool vector)
{
#ifdef KADO_RLABELBQ_AVX2
    return RLabelBQBandSumsG(vector) == BandSumsAvx2S ? BlockSumsEightS : BlockSumsPlainS;
#else
    (void)vector;
    return nullptr;
#endif
}

int32_t RLabelBQStrideG(int64_t level1_cutoff, int64_t level2_cutoff, uint32_t largest_children,
                        int64_t n1, int64_t largest_level)
{
    int64_t const m = std::max<int64_t>({level1_cutoff, level2_cutoff, 0});
    int64_t const x = m + 4 * int64_t(largest_children);
    int64_t stride = 4 * (x / 4) + 4;
    stride = std::min(stride, std::max<int64_t>(largest_level, 0) + 4);
    stride = std::max(stride, n1 + 3);
    return static_cast<int32_t>(std::min<int64_t>(stride, std::numeric_limits<int32_t>::max()));
}

RLabelBQ::RLabelBQ()
    : fInitializedM(0),
      aiConfigM(),
      iAtomsM(0),
      iBandsM(0),
      iN1M(0),
      iN2M(0),
      iN3M(0),
      iStrideM(0),
      iNumLeavesM(0),
      iDimM(0),
      iLevel1CutoffM(0),
      iLevel2CutoffM(0),
      iRankCutoffM(0),
      iListLengthM(0),
      fDelta1M(10.0f),
      fDelta2M(10.0f),
      aiStatisticsM(),
      iFramesLabelledM(0),
      adGenderPriorM(),
      dGenderPersistenceM(0.0),
      dGenderPowerM(0.0),
      dLastBiasM(),
      iClassesM(0),
      iSpdetSizeM(0),
      iEnableSpdetM(0)
{}

RLabelBQ::~RLabelBQ()
{
    if (fInitializedM) log_statistics();
    free_work_areas();
    for (ObjectBuilderHandle* handle : handlesM)
        ObjectBuilderReleaseG(handle);
}

void RLabelBQ::log_statistics()
{
    double const frames = iFramesLabelledM;
    double total = 0.0;
    LogS(INFO, "Frame avg. computed prots in each level:");
    for (int k = 0; k < 3; ++k) {
        double const average = double(aiStatisticsM[k]) / frames;
        total += average;
        LogS(INFO, SPrintf("%2d   %10.2f") << k << average);
    }
    LogS(INFO, SPrintf("Frame avg. computed prots total: %10.2f") << total);
    LogS(INFO, SPrintf("Frame avg. active leaves: %10.2f") << double(aiStatisticsM[3]) / frames);
}

long RLabelBQ::get_num_leaves() const
{
    KADO_ASSERT(fInitializedM);
    return iNumLeavesM;
}

uint32_t const* RLabelBQ::get_level2_candidates(int k) const
{
    return puLevel2CandidatesM.get() + int64_t(k) * iStrideM;
}

uint32_t const* RLabelBQ::get_level3_candidates(int k) const
{
    return puLevel3CandidatesM.get() + int64_t(k) * iStrideM;
}

bool RLabelBQ::read_cnfg(ParamSet const& params)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG("cnfg", params, "vector_int", true);
    if (handle->fail()) {
        ObjectBuilderReleaseG(handle);
        KADO_SET_ERROR(errorInfoM, "RlabelBQ::read_cnfg: Unable to read config data 'cnfg'.",
                       errorMissingObjectE);
        return false;
    }
    handlesM.push_back(handle);
    KadoLx::vector<int32_t> config;
    int64_t const size = handle->get_size();
    if (unpack_memory_kado(config, handle->get_data(), size) != size) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ::read_cnfg: Unable to unpack config data 'cnfg'.",
                       errorMissingObjectE);
        return false;
    }
    if (config.size() < size_t(cConfigSizeM)) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("RlabelBQ::read_cnfg: Config data 'cnfg' holds %d values, not %d.")
                           << static_cast<int>(config.size()) << int(cConfigSizeM),
                       errorMissingObjectE);
        return false;
    }
    std::copy(config.begin(), config.begin() + cConfigSizeM, aiConfigM);
    for (int slot = 0; slot < 14; ++slot)
        LogS(VERBOSE, SPrintf(kConfigFormatsS[slot]) << aiConfigM[slot]);
    return true;
}

template <class T>
bool RLabelBQ::read_object(ParamSet const& params, char const* name, char const* type,
                           char const* what, KadoLx::vector<T>& view)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(name, params, type, true);
    if (handle->fail()) {
        ObjectBuilderReleaseG(handle);
        KADO_SET_ERROR(errorInfoM, SPrintf("RlabelBQ(): Unable to read %s '%s'.") << what << name,
                       errorMissingObjectE);
        return false;
    }
    handlesM.push_back(handle);
    int64_t const size = handle->get_size();
    if (unpack_memory_kado(view, handle->get_data(), size) != size) {
        KADO_SET_ERROR(errorInfoM, SPrintf("RlabelBQ(): Unable to unpack %s '%s'.") << what << name,
                       errorMissingObjectE);
        return false;
    }
    return true;
}

bool RLabelBQ::fail_check(char const* object, std::string const& detail)
{
    KADO_SET_ERROR(errorInfoM,
                   SPrintf("RlabelBQ::init(): Model data '%s' does not fit 'cnfg': %s.")
                       << object << detail,
                   errorMissingObjectE);
    return false;
}

bool RLabelBQ::check_model()
{
    int64_t const n1 = iN1M, n2 = iN2M, n3 = iN3M, d = iDimM, b = iBandsM, a = iAtomsM;
    if (n1 < 1 || n2 < 1 || n3 < 1 || iNumLeavesM < 1 || d < 1 || b < 1 || a < 1)
        return fail_check("cnfg", "N1 " + std::to_string(n1) + ", N2 " + std::to_string(n2) +
                                      ", N3 " + std::to_string(n3) + ", leaves " +
                                      std::to_string(iNumLeavesM) + ", D " + std::to_string(d) +
                                      ", B " + std::to_string(b) + ", A " + std::to_string(a) +
                                      ": every size must be at least 1");
    if (iNumLeavesM > cLeafLimitM)
        return fail_check("cnfg", std::to_string(iNumLeavesM) + " leaves, more than ranks hold");
    int64_t const w = d / b, r = d % b;
    if (!(r == 0 && w >= 1 && w <= 3) && d != 2 * b - 1)
        return fail_check(
            "cnfg", "no band layout for D " + std::to_string(d) + " and B " + std::to_string(b));
    if (iLevel1CutoffM < 0 || iLevel2CutoffM < 0)
        return fail_check(
            "cnfg", "negative cut-off " + std::to_string(std::min(iLevel1CutoffM, iLevel2CutoffM)));
    struct Table {
        char const* name;
        size_t size;
        int64_t expected;
    } const tables[] = {
        {"a", atomConstM.size(), b * a},
        {"b", atomCoefM.size(), d * a},
        {"c", atomOffsetM.size(), d * a},
        {"l1.inx", level1IndexM.size(), n1 * b},
        {"l2.inx", level2IndexM.size(), n2 * b},
        {"l3.inx", level3IndexM.size(), n3 * b},
        {"l1.pr", level1PriorsM.size(), n1},
        {"l2.pr", level2PriorsM.size(), n2},
        {"l3.pr", level3PriorsM.size(), n3},
        {"l1.map", size_t(level1MapM.get_source_count()), n1},
        {"l2.map", size_t(level2MapM.get_source_count()), n2},
        {"l3.map", size_t(level3MapM.get_source_count()), n3},
    };
    for (Table const& t : tables)
        if (int64_t(t.size) != t.expected)
            return fail_check(
                t.name, std::to_string(t.size) + " values, expected " + std::to_string(t.expected));
    struct Index {
        char const* name;
        KadoLx::vector<unsigned char> const* bytes;
    } const indexes[] = {
        {"l1.inx", &level1IndexM}, {"l2.inx", &level2IndexM}, {"l3.inx", &level3IndexM}};
    for (Index const& index : indexes)
        for (size_t i = 0; i < index.bytes->size(); ++i)
            if ((*index.bytes)[i] >= a)
                return fail_check(index.name, "atom index " + std::to_string((*index.bytes)[i]) +
                                                  " at " + std::to_string(i) + ", A is " +
                                                  std::to_string(a));
    struct Children {
        char const* name;
        Velt::Many2OneMapLite const* map;
        int64_t expected;
    } const children[] = {{"l1.map", &level1MapM, n2}, {"l2.map", &level2MapM, n3}};
    for (Children const& c : children) {
        uint32_t const* counts = c.map->get_counts();
        for (int32_t i = 0; i < c.map->get_source_count(); ++i)
            if (int32_t(counts[i]) < 0)
                return fail_check(c.name, "negative child count at " + std::to_string(i));
        if (c.map->get_target_count() != c.expected)
            return fail_check(c.name, "child counts sum to " +
                                          std::to_string(c.map->get_target_count()) +
                                          ", expected " + std::to_string(c.expected));
    }
    uint32_t const* leaves = level3MapM.get_targets();
    for (int32_t i = 0; i < level3MapM.get_source_count(); ++i)
        if (leaves[i] >= uint32_t(iNumLeavesM))
            return fail_check("l3.map", "leaf id " + std::to_string(int32_t(leaves[i])) + " at " +
                                            std::to_string(i) + ", leaves " +
                                            std::to_string(iNumLeavesM));
    return true;
}

bool RLabelBQ::allocate_work_areas()
{
    int64_t const row4 = int64_t(cFramesM) * iStrideM;
    int64_t const atoms = int64_t(iBandsM) * iAtomsM;
    bool ok = AllocS(pfLevel3ScoresM, row4) && AllocS(puLevel3CandidatesM, row4) &&
              AllocS(piLevel3CountsM, cFramesM) &&
              AllocS(pfLeafScoresM, int64_t(cFramesM) * (int64_t(iNumLeavesM) + 1)) &&
              AllocS(puLeafIdsM, int64_t(cFramesM) * (int64_t(iNumLeavesM) + 1)) &&
              AllocS(puLeafOrderM, iNumLeavesM) && AllocS(pfLevel1ScoresM, row4) &&
              AllocS(puLevel1ShortListM, iN1M) && AllocS(pfLevel2ScoresM, row4) &&
              AllocS(puLevel2ShortListM, int64_t(cFramesM) * iN2M) &&
              AllocS(puLevel2CandidatesM, row4);
    for (int k = 0; ok && k < cFramesM; ++k)
        ok = AllocS(apfAtomsM[k], atoms);
    if (ok && RLabelBQBlockSumsG(true) != nullptr)
        ok = AllocS(pfAtoms4M, int64_t(cFramesM) * atoms) &&
             AllocS(pfBlockScoresM, int64_t(cFramesM) * block_ids()) && AllocS(puRunsM, row4) &&
             AllocS(pfLeafBest4M, int64_t(cFramesM) * iNumLeavesM) &&
             AllocS(pucLeafSeenM, iNumLeavesM) &&
             AllocS(puLeafLists4M, int64_t(cFramesM) * (int64_t(iNumLeavesM) + 1)) &&
             AllocS(pfChunk4M, int64_t(cFramesM) * cChunkS) &&
             AllocS(puPiecesM, PiecesS(iStrideM, iN3M));
    ok = ok && AllocS(piLevel2CountsM, cFramesM) && AllocS(pfBestM, cFramesM) &&
         AllocS(puLevel1IdsM, iN1M);
    if (!ok) return false;
    // The leaf stage of the block starts every leaf at minus infinity.
    if (pfLeafBest4M)
        std::fill(pfLeafBest4M.get(), pfLeafBest4M.get() + int64_t(cFramesM) * iNumLeavesM,
                  -std::numeric_limits<float>::infinity());
    FillRowsS(puLevel3CandidatesM.get(), iStrideM);
    FillRowsS(puLevel2CandidatesM.get(), iStrideM);
    for (int32_t i = 0; i < iN1M; ++i)
        puLevel1IdsM[size_t(i)] = uint32_t(i);
    return true;
}

void RLabelBQ::free_work_areas()
{
    pfLevel3ScoresM.reset();
    puLevel3CandidatesM.reset();
    piLevel3CountsM.reset();
    pfLeafScoresM.reset();
    puLeafIdsM.reset();
    puLeafOrderM.reset();
    pfLevel1ScoresM.reset();
    puLevel1ShortListM.reset();
    pfLevel2ScoresM.reset();
    puLevel2ShortListM.reset();
    puLevel2CandidatesM.reset();
    for (auto& atoms : apfAtomsM)
        atoms.reset();
    pfAtoms4M.reset();
    pfBlockScoresM.reset();
    puRunsM.reset();
    pfLeafBest4M.reset();
    pucLeafSeenM.reset();
    puLeafLists4M.reset();
    pfChunk4M.reset();
    puPiecesM.reset();
    piLevel2CountsM.reset();
    pfBestM.reset();
    puLevel1IdsM.reset();
    pfClassBucketsM.reset();
}

bool RLabelBQ::allocate_spdet_buckets()
{
    return AllocS(pfClassBucketsM, int64_t(iClassesM) * iStrideM);
}

void RLabelBQ::build_gender_weights()
{
    for (int i = 0; i < cGenderBinsM; ++i) {
        double const x = double(i) / cGenderBinsM + 0.025;
        double const xg = std::pow(x, dGenderPowerM);
        pdGenderWeightsM[size_t(i)] = std::log(xg / (xg + std::pow(1.0 - x, dGenderPowerM)));
    }
}

bool RLabelBQ::read_gender_map(ParamSet const& params)
{
    bool ok = false;
    try {
        ok = read_velt_file_kado(genderMapM, szGenderMapM, nullptr);
    } catch (std::exception const&) {
        ok = false;
    }
    // One gender (0, 1 or 2) for every level-3 prototype.
    if (ok && genderMapM.size() != size_t(iN3M)) ok = false;
    for (size_t i = 0; ok && i < genderMapM.size(); ++i)
        ok = genderMapM[i] >= 0 && genderMapM[i] <= 2;
    if (!ok) {
        drop_vector_kado(genderMapM);
        LogS(ERROR, SPrintf("ObsModelRlabelBQ(): Unable to read gender map: %s") << szGenderMapM);
        return false;
    }
    adGenderPriorM[0] = adGenderPriorM[1] = 0.5;
    adGenderPriorM[2] = 0.0;
    double const p = params.find_float("genderPersistence", 100.0);
    dGenderPersistenceM = p / (p + 1.0);
    dGenderPowerM = params.find_float("gpow", 6.0);
    if (!AllocS(pdGenderWeightsM, cGenderBinsM)) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ(): Unable to allocate memory.", errorNoMemoryE);
        return false;
    }
    build_gender_weights();
    return true;
}

bool RLabelBQ::init_SpSilDetect(ParamSet const& params)
{
    iEnableSpdetM = params.find_int("enable_spdet", 0);
    if (iEnableSpdetM == 0) return true;
    ObjectBuilderHandle* handle =
        ObjectBuilderCreateG("prot2class", params, "vector_unsigned_char", true);
    if (handle->fail()) {
        ObjectBuilderReleaseG(handle);
        KADO_SET_ERROR(errorInfoM, "RlabelBQ::init_SpSilDetect: Unable to read data 'prot2class'.",
                       errorMissingObjectE);
        return false;
    }
    handlesM.push_back(handle);
    int64_t const size = handle->get_size();
    if (unpack_memory_kado(prot2classM, handle->get_data(), size) != size ||
        prot2classM.size() != size_t(iN3M)) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ::init_SpSilDetect: Invalid size for prot2class.",
                       errorMissingObjectE);
        return false;
    }
    iClassesM = 1 + *std::max_element(prot2classM.begin(), prot2classM.end());
    iSpdetSizeM = 3 * iClassesM;
    int64_t const per_frame = int64_t(cFramesM) * iClassesM;
    if (!AllocS(piListLengthsM, cFramesM) || !AllocS(pfWorstScoresM, cFramesM) ||
        !allocate_spdet_buckets() || !AllocS(piClassFillM, iClassesM) ||
        !AllocS(pfClassCountsM, per_frame) || !AllocS(pfClassLogSumsM, per_frame)) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ(): Unable to allocate memory.", errorNoMemoryE);
        return false;
    }
    lookupM.init();
    return true;
}

bool RLabelBQ::init(ParamSet const& params)
{
    fInitializedM = 1;
    if (!read_cnfg(params)) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ::init(): Unable to read config file.",
                       errorStepFailedE);
        return false;
    }
    for (int64_t& counter : aiStatisticsM)
        counter = 0;
    iFramesLabelledM = 0;
    iN1M = aiConfigM[0];
    iN2M = aiConfigM[2];
    iN3M = aiConfigM[4];
    iNumLeavesM = aiConfigM[13];
    iBandsM = aiConfigM[18];
    iDimM = aiConfigM[19];
    iAtomsM = aiConfigM[20];
    iLevel1CutoffM = params.find_int("level1_cutoff", aiConfigM[21]);
    iLevel2CutoffM = params.find_int("level2_cutoff", aiConfigM[23]);

    struct Map {
        char const* prefix;
        char const* message;
    } const maps[] = {{"l1", "RlabelBQ(): Unable to read L1 map."},
                      {"l2", "RlabelBQ(): Unable to read L2 map."},
                      {"l3", "RlabelBQ(): Unable to read L3 map."}};
    for (int level = 0; level < 3; ++level) {
        ParamSet const view(params, maps[level].prefix, true);
        bool const ok = level == 0   ? level1MapM.init(view)
                        : level == 1 ? level2MapM.init(view)
                                     : level3MapM.init(view);
        if (!ok) {
            KADO_SET_ERROR(errorInfoM, maps[level].message, errorMissingObjectE);
            return false;
        }
    }
    iStrideM =
        RLabelBQStrideG(iLevel1CutoffM, iLevel2CutoffM,
                        std::max(level1MapM.get_largest_count(), level2MapM.get_largest_count()),
                        iN1M, std::max({iN1M, iN2M, iN3M}));

    if (!read_object(params, "a", "vector_float", "band prior data", atomConstM) ||
        !read_object(params, "b", "vector_float", "band var data", atomCoefM) ||
        !read_object(params, "c", "vector_float", "band mean data", atomOffsetM) ||
        !read_object(params, "l1.inx", "vector_unsigned_char", "L1 index data", level1IndexM) ||
        !read_object(params, "l2.inx", "vector_unsigned_char", "L2 index data", level2IndexM) ||
        !read_object(params, "l3.inx", "vector_unsigned_char", "L3 index data", level3IndexM) ||
        !read_object(params, "l1.pr", "vector_float", "L1 prior data", level1PriorsM) ||
        !read_object(params, "l2.pr", "vector_float", "L2 prior data", level2PriorsM) ||
        !read_object(params, "l3.pr", "vector_float", "L3 prior data", level3PriorsM))
        return false;
    // Every size below comes from "cnfg"; the work areas rely on them.
    if (!check_model()) return false;

    iRankCutoffM = aiConfigM[14];
    if (!sorterM.init(iStrideM) || !allocate_work_areas()) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ(): Unable to allocate memory.", errorNoMemoryE);
        return false;
    }

    szGenderMapM = params.find_filename("bqmapg", "");
    if (szGenderMapM.empty())
        LogS(INFO, "GI labeling");
    else if (!read_gender_map(params))
        return false;

    fDelta1M = static_cast<float>(params.find_float("delta_1", 10.0));
    fDelta2M = static_cast<float>(params.find_float("delta_2", 10.0));
    iRankCutoffM = params.find_int("rank_cutoff", iRankCutoffM);
    if (iRankCutoffM < 0) return fail_check("rank_cutoff", "negative value");
    // The users size one row per frame by it; a row longer than the leaf
    // limit only repeats its last entry.
    if (iRankCutoffM > cLeafLimitM)
        return fail_check("rank_cutoff", std::to_string(iRankCutoffM) + ", more than ranks hold");
    iListLengthM = iRankCutoffM != 0 ? iRankCutoffM : iNumLeavesM;

    if (!init_SpSilDetect(params)) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ::init(): Unable to init speech detection.",
                       errorStepFailedE);
        return false;
    }
    // The level-3 scores go through the block scores now.
    if (pfAtoms4M && block_ids() > iN2M &&
        !AllocS(pfBlockScoresM, int64_t(cFramesM) * block_ids())) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ(): Unable to allocate memory.", errorNoMemoryE);
        return false;
    }
    return true;
}

int32_t RLabelBQ::block_ids() const
{
    // Level 3 goes through the leaf stage of the block unless its scores
    // serve the gender bias or the speech outputs.
    return has_gender_map() || iEnableSpdetM == 1 ? std::max(iN2M, iN3M) : iN2M;
}

bool RLabelBQ::set_params(ParamSet const& params)
{
    iLevel1CutoffM = params.find_int("level1_cutoff", iLevel1CutoffM);
    iLevel2CutoffM = params.find_int("level2_cutoff", iLevel2CutoffM);
    if (has_gender_map()) {
        double const none = std::numeric_limits<double>::quiet_NaN();
        double const p = params.find_float("genderPersistence", none);
        if (!std::isnan(p)) dGenderPersistenceM = p / (p + 1.0);
        double const g = params.find_float("gpow", none);
        if (!std::isnan(g) && pdGenderWeightsM) {
            dGenderPowerM = g;
            build_gender_weights();
        }
    }
    fDelta1M = static_cast<float>(params.find_float("delta_1", fDelta1M));
    fDelta2M = static_cast<float>(params.find_float("delta_2", fDelta2M));

    // The users sized their rows by the list length of init.
    int32_t const rank_cutoff = params.find_int("rank_cutoff", iRankCutoffM);
    int64_t const reported = rank_cutoff != 0 ? rank_cutoff : iNumLeavesM;
    if (rank_cutoff < 0) {
        LogS(WARNING, SPrintf("RlabelBQ::set_params(): rank_cutoff %d is negative; %d kept")
                          << rank_cutoff << iRankCutoffM);
    } else if (reported > iListLengthM) {
        LogS(WARNING, SPrintf("RlabelBQ::set_params(): rank_cutoff %d exceeds the list "
                              "length %d of init; clamped")
                          << rank_cutoff << iListLengthM);
        iRankCutoffM = iListLengthM;
    } else {
        iRankCutoffM = rank_cutoff;
    }

    int32_t const stride =
        RLabelBQStrideG(iLevel1CutoffM, iLevel2CutoffM,
                        std::max(level1MapM.get_largest_count(), level2MapM.get_largest_count()),
                        iN1M, std::max({iN1M, iN2M, iN3M}));
    if (iStrideM >= stride) return true;
    iStrideM = stride;
    if (!fInitializedM) return true;
    free_work_areas();
    if (!sorterM.init(iStrideM) || !allocate_work_areas() ||
        (iClassesM > 0 && !allocate_spdet_buckets())) {
        KADO_SET_ERROR(errorInfoM, "RlabelBQ(): Unable to allocate memory.", errorNoMemoryE);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Labelling

void RLabelBQ::band_dims(int32_t band, int32_t& first, int32_t& count) const
{
    int32_t const w = iDimM / iBandsM, r = iDimM % iBandsM;
    if (r == 0 && w >= 1 && w <= 3) {
        first = w * band;
        count = w;
    } else if (band == 0) {
        first = 0;
        count = 1;
    } else {
        first = 2 * band - 1;
        count = 2;
    }
}

void RLabelBQ::compute_atoms(float const* frames)
{
    int32_t const atoms = iAtomsM;
    float const* a = atomConstM.begin();
    float const* bcoef = atomCoefM.begin();
    float const* c = atomOffsetM.begin();
    float const* x[cFramesM];
    for (int k = 0; k < cFramesM; ++k)
        x[k] = frames + int64_t(k) * iDimM;
    for (int32_t band = 0; band < iBandsM; ++band) {
        int32_t first = 0, count = 0;
        band_dims(band, first, count);
        int64_t const row = int64_t(band) * atoms;
        int32_t j = 0;
#ifdef KADO_RLABELBQ_AVX2
        static_assert(cFramesM == 4, "the vector atoms are four frames'");
        if (HasAvx2S()) {
            float* const out[cFramesM] = {apfAtomsM[0].get(), apfAtomsM[1].get(),
                                          apfAtomsM[2].get(), apfAtomsM[3].get()};
            j = AtomsAvx2S(a, bcoef, c, atoms, row, first, count, x, out, pfAtoms4M.get());
        }
#endif
        for (; j < atoms; ++j) {
            float acc[cFramesM];
            for (int k = 0; k < cFramesM; ++k)
                acc[k] = a[row + j];
            for (int32_t d = first; d < first + count; ++d) {
                float const bd = bcoef[int64_t(d) * atoms + j];
                float const cd = c[int64_t(d) * atoms + j];
                for (int k = 0; k < cFramesM; ++k)
                    acc[k] += bd * x[k][d] * (x[k][d] + cd);
            }
            for (int k = 0; k < cFramesM; ++k)
                apfAtomsM[k][size_t(row + j)] = acc[k];
            if (pfAtoms4M)
                for (int k = 0; k < cFramesM; ++k)
                    pfAtoms4M[size_t(cFramesM * (row + j) + k)] = acc[k];
        }
    }
}

void RLabelBQ::score_dense()
{
    int32_t const bands = iBandsM, atoms = iAtomsM;
    unsigned char const* index = level1IndexM.begin();
    float const* priors = level1PriorsM.begin();
    float const* table[cFramesM];
    float* out[cFramesM];
    for (int k = 0; k < cFramesM; ++k) {
        table[k] = apfAtomsM[k].get();
        out[k] = pfLevel1ScoresM.get() + int64_t(k) * iStrideM;
        pfBestM[k] = -100000.0f;
    }
    for (int32_t p = 0; p < iN1M; ++p) {
        unsigned char const* bytes = index + int64_t(p) * bands;
        float acc[cFramesM];
        for (int k = 0; k < cFramesM; ++k)
            acc[k] = priors[p];
        for (int32_t band = 0; band < bands; ++band) {
            int64_t const at = int64_t(band) * atoms + bytes[band];
            for (int k = 0; k < cFramesM; ++k)
                acc[k] += table[k][at];
        }
        for (int k = 0; k < cFramesM; ++k) {
            float const score = 0.5f * acc[k];
            out[k][p] = score;
            if (score > pfBestM[k]) pfBestM[k] = score;
        }
    }
}

void RLabelBQ::score_sparse(KadoLx::vector<unsigned char> const& index,
                            KadoLx::vector<float> const& priors, uint32_t* candidates,
                            int32_t const* counts, float* scores)
{
    int32_t const bands = iBandsM, atoms = iAtomsM;
    unsigned char const* bytes = index.begin();
    float const* prior = priors.begin();
    RLabelBQBlockSumsFn const block_sums = RLabelBQBlockSumsG(true);
    if (block_sums != nullptr && pfAtoms4M && priors.size() <= size_t(block_ids())) {
        score_block(block_sums, index, priors, candidates, counts, scores);
        return;
    }
    RLabelBQBandSumsFn const band_sums = RLabelBQBandSumsG(true);
    for (int k = 0; k < cFramesM; ++k) {
        uint32_t* row = candidates + int64_t(k) * iStrideM;
        float* out = scores + int64_t(k) * iStrideM;
        float const* table = apfAtomsM[k].get();
        int32_t const count = counts[k];
        pfBestM[k] = -100000.0f;
        if (count <= 0) continue;
        // Groups of four: the free entries after the last candidate repeat it.
        int32_t const padded = (count + 3) & ~3;
        for (int32_t i = count; i < padded; ++i)
            row[i] = row[count - 1];
        band_sums(table, bytes, prior, bands, atoms, row, padded, out);
        for (int32_t i = 0; i < count; ++i)
            if (out[i] > pfBestM[k]) pfBestM[k] = out[i];
    }
}

void RLabelBQ::score_block(RLabelBQBlockSumsFn block_sums,
                           KadoLx::vector<unsigned char> const& index,
                           KadoLx::vector<float> const& priors, uint32_t* candidates,
                           int32_t const* counts, float* scores)
{
    score_union(block_sums, index, priors, candidates, counts);
    float const* block = pfBlockScoresM.get();
    for (int k = 0; k < cFramesM; ++k) {
        uint32_t const* row = candidates + int64_t(k) * iStrideM;
        float* out = scores + int64_t(k) * iStrideM;
        int32_t const count = counts[k];
        int32_t const padded = count > 0 ? (count + 3) & ~3 : 0;
        float best = -100000.0f;
        for (int32_t i = 0; i < padded; ++i)
            out[i] = block[int64_t(cFramesM) * row[i] + k];
        for (int32_t i = 0; i < count; ++i)
            if (out[i] > best) best = out[i];
        pfBestM[k] = best;
    }
}

void RLabelBQ::score_union(RLabelBQBlockSumsFn block_sums,
                           KadoLx::vector<unsigned char> const& index,
                           KadoLx::vector<float> const& priors, uint32_t* candidates,
                           int32_t const* counts)
{
    // The runs of consecutive ids, (first << 32 | end), over the four rows.
    uint64_t* runs = puRunsM.get();
    int64_t n = 0;
    for (int k = 0; k < cFramesM; ++k) {
        uint32_t* row = candidates + int64_t(k) * iStrideM;
        int32_t const count = counts[k];
        // Groups of four, as the frame-by-frame scoring leaves them.
        for (int32_t i = count; count > 0 && i < ((count + 3) & ~3); ++i)
            row[i] = row[count - 1];
        for (int32_t i = 0; i < count;) {
            int32_t j = i + 1;
            while (j < count && row[j] == row[j - 1] + 1)
                ++j;
            runs[n++] = uint64_t(row[i]) << 32 | (uint64_t(row[i]) + uint64_t(j - i));
            i = j;
        }
    }
    // Their union, run by run in id order.
    std::sort(runs, runs + n);
    float* block = pfBlockScoresM.get();
    for (int64_t r = 0; r < n;) {
        uint64_t const first = runs[r] >> 32;
        uint64_t end = runs[r] & 0xFFFFFFFFu;
        for (++r; r < n && (runs[r] >> 32) <= end; ++r)
            end = std::max<uint64_t>(end, runs[r] & 0xFFFFFFFFu);
        block_sums(pfAtoms4M.get(), index.begin(), priors.begin(), iBandsM, iAtomsM,
                   uint32_t(first), uint32_t(end - first), block);
    }
}

bool RLabelBQ::level3_runs(int k, uint32_t const* list, uint32_t selected, uint32_t capacity)
{
    uint64_t* const own = puRunsM.get() + int64_t(k) * iStrideM;
    uint32_t const* counts = level2MapM.get_counts();
    int32_t n = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < selected && written < capacity; ++i) {
        uint32_t const source = list[i];
        if (i > 0 && source <= list[i - 1]) return false;
        uint32_t const size = std::min(counts[source], capacity - written);
        if (size == 0) continue;
        uint64_t const first = level2MapM.get_first(int32_t(source));
        written += size;
        if (n > 0 && (own[n - 1] & 0xFFFFFFFFu) == first)
            own[n - 1] += size;
        else
            own[n++] = first << 32 | (first + size);
    }
    piRunCountsM[k] = n;
    piLevel3CountsM[k] = int32_t(written);
    return true;
}

void RLabelBQ::score_leaves(RLabelBQBlockSumsFn block_sums, short* const* ranks,
                            float* const* scores)
{
#ifdef KADO_RLABELBQ_AVX2
    int64_t const stride = iStrideM;
    uint64_t* const runs = puRunsM.get();
    int32_t const* run_count = piRunCountsM;
    int32_t const bands = iBandsM;
    unsigned char const* index = level3IndexM.begin();
    float const* prior = level3PriorsM.begin();
    uint32_t const* target = level3MapM.get_targets();
    float* const best4 = pfLeafBest4M.get();
    unsigned char* const seen = pucLeafSeenM.get();
    uint32_t* const lists = puLeafLists4M.get();
    float* const chunk = pfChunk4M.get();
    int64_t const list_step = int64_t(iNumLeavesM) + 1;
    int32_t at[cFramesM] = {0, 0, 0, 0};
    // Sweep the ids upwards over the union, in pieces whose frames do not
    // change, of at most cChunkS prototypes: (first << 32 | count << 4 |
    // frames).
    uint64_t* const pieces = puPiecesM.get();
    int64_t piece_count = 0;
    uint64_t pos = 0;
    for (;;) {
        unsigned frames = 0;
        uint64_t next = ~uint64_t(0);
        for (int k = 0; k < cFramesM; ++k) {
            if (at[k] == run_count[k]) continue;
            uint64_t const run = runs[k * stride + at[k]];
            uint64_t const first = run >> 32, end = run & 0xFFFFFFFFu;
            if (first <= pos) {
                frames |= 1u << k;
                next = std::min(next, end);
            } else {
                next = std::min(next, first);
            }
        }
        if (next == ~uint64_t(0)) break;
        for (uint64_t p = pos; frames != 0 && p < next; p += cChunkS)
            pieces[piece_count++] = p << 32 | std::min<uint64_t>(cChunkS, next - p) << 4 | frames;
        pos = next;
        for (int k = 0; k < cFramesM; ++k)
            if (at[k] < run_count[k] && (runs[k * stride + at[k]] & 0xFFFFFFFFu) <= pos) ++at[k];
    }
    // The pieces in order, the model data of the one after next fetched
    // ahead: the union's runs start anywhere in the level-3 tables, which
    // are read once per block and far larger than the caches.  The leaves
    // go through LeafMaxS into one list for the four frames; a score that
    // is not a number sends the block through LeafBestS and a list per
    // frame.
    // Leaves back to unseen and minus infinity: those of a list, whose
    // entries hold a leaf in their low 16 bits (a leaf id fits in 15).
    __m128 const none = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    auto forget = [best4, seen, none](uint32_t const* list, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            uint32_t const t = list[i] & 0xFFFFu;
            seen[t] = 0;
            _mm_storeu_ps(best4 + 4 * int64_t(t), none);
        }
    };
    int32_t fill[cFramesM] = {0, 0, 0, 0};
    bool exact = false;
    // The converter's layout: band sums and leaf stage in one sweep.
    bool const fused =
        block_sums == BlockSumsEightS && bands == cFixedBandsS && iAtomsM == cFixedAtomsS;
    for (int pass = 0; pass < 2; ++pass) {
        unsigned odd = 0;
        for (int64_t i = 0; i < piece_count; ++i) {
            if (i + cAheadS < piece_count) {
                uint64_t const ahead = pieces[i + cAheadS];
                uint64_t const p = ahead >> 32, n = (ahead >> 4) & 0xFFFFFFFu;
                PrefetchS(index + int64_t(p) * bands, n * uint64_t(bands));
                PrefetchS(prior + p, n * sizeof(float));
                PrefetchS(target + p, n * sizeof(uint32_t));
            }
            uint64_t const p = pieces[i] >> 32;
            uint32_t const n = uint32_t((pieces[i] >> 4) & 0xFFFFFFFu);
            unsigned const frames = unsigned(pieces[i] & 0xFu);
            if (fused && !exact) {
                odd |= BlockLeafMaxS(pfAtoms4M.get(), index + int64_t(p) * bands, prior + p,
                                     target + p, n, frames, best4, seen, lists, fill[0]);
                continue;
            }
            block_sums(pfAtoms4M.get(), index + int64_t(p) * bands, prior + p, bands, iAtomsM, 0, n,
                       chunk);
            if (exact)
                LeafBestS(chunk, target + p, n, frames, best4, seen, lists, list_step, fill);
            else
                odd |= LeafMaxS(chunk, target + p, n, frames, best4, seen, lists, fill[0]);
        }
        if (exact || odd == 0) break;
        // Back to minus infinity and unseen, for the second pass.
        forget(lists, fill[0]);
        fill[0] = 0;
        exact = true;
    }
    // Every leaf the block met goes back to unseen and minus infinity once
    // its scores are taken.
    int64_t const area = int64_t(iNumLeavesM) + 1;
    float* const leaf_scores = pfLeafScoresM.get();
    uint32_t* const leaf_ids = puLeafIdsM.get();
    int32_t n[cFramesM] = {0, 0, 0, 0};
    if (exact) {
        for (int k = 0; k < cFramesM; ++k) {
            uint32_t const* list = lists + k * list_step;
            for (int32_t i = 0; i < fill[k]; ++i) {
                uint32_t const t = list[i];
                leaf_scores[k * area + i] = best4[4 * int64_t(t) + k];
                leaf_ids[k * area + i] = t;
            }
            n[k] = fill[k];
        }
        for (int k = 0; k < cFramesM; ++k)
            forget(lists + k * list_step, fill[k]);
    } else {
        // The entries in order, each into the rows of the frames it names:
        // every row is written and its entry kept only when named (the rows
        // hold one more than there are leaves).
        float* const s0 = leaf_scores;
        float* const s1 = leaf_scores + area;
        float* const s2 = leaf_scores + 2 * area;
        float* const s3 = leaf_scores + 3 * area;
        uint32_t* const i0 = leaf_ids;
        uint32_t* const i1 = leaf_ids + area;
        uint32_t* const i2 = leaf_ids + 2 * area;
        uint32_t* const i3 = leaf_ids + 3 * area;
        int32_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
        for (int32_t i = 0; i < fill[0]; ++i) {
            uint32_t const e = lists[i];
            uint32_t const t = e & 0xFFFFu;
            float* const b = best4 + 4 * int64_t(t);
            alignas(16) float v[cFramesM];
            _mm_store_ps(v, _mm_loadu_ps(b));
            s0[n0] = v[0];
            s1[n1] = v[1];
            s2[n2] = v[2];
            s3[n3] = v[3];
            i0[n0] = t;
            i1[n1] = t;
            i2[n2] = t;
            i3[n3] = t;
            n0 += int32_t((e >> 16) & 1u);
            n1 += int32_t((e >> 17) & 1u);
            n2 += int32_t((e >> 18) & 1u);
            n3 += int32_t((e >> 19) & 1u);
        }
        // A leaf can have entries for several frames: its scores are reset
        // once all are taken.
        forget(lists, fill[0]);
        n[0] = n0;
        n[1] = n1;
        n[2] = n2;
        n[3] = n3;
    }
    for (int k = 0; k < cFramesM; ++k) {
        aiStatisticsM[2] += piLevel3CountsM[k];
        write_list(k, n[k], leaf_scores + k * area, leaf_ids + k * area, ranks[k], scores[k]);
    }
#else
    (void)block_sums;
    (void)ranks;
    (void)scores;
#endif
}

void RLabelBQ::apply_gender_bias()
{
    double const q = dGenderPersistenceM;
    int const* gender = genderMapM.begin();
    for (int k = 0; k < cFramesM; ++k) {
        uint32_t const* row = puLevel3CandidatesM.get() + int64_t(k) * iStrideM;
        float* score = pfLevel3ScoresM.get() + int64_t(k) * iStrideM;
        int32_t const count = piLevel3CountsM[k];
        double best[3];
        for (double& m : best)
            m = std::numeric_limits<double>::lowest();
        for (int32_t j = 0; j < count; ++j) {
            int const g = gender[row[j]];
            if (score[j] > best[g]) best[g] = score[j];
        }
        double win[3];
        double wins = 0.0;
        for (int v = 0; v < 3; ++v) {
            win[v] = best[v] >= double(pfBestM[k]) - 1e-10 ? 1.0 : 0.0;
            wins += win[v];
        }
        // A frame without a level-3 candidate (or with no finite score)
        // names no winner: the estimate and the scores stay as they are.
        if (wins > 0.0) {
            for (int v = 0; v < 3; ++v)
                adGenderPriorM[v] = (1.0 - q) * (win[v] / wins) + q * adGenderPriorM[v];
            double const p = adGenderPriorM[0] + adGenderPriorM[1];
            float bias[2];
            for (int v = 0; v < 2; ++v) {
                double const post = p > 0.0 ? adGenderPriorM[v] / p : 0.5;
                int bin = static_cast<int>(cGenderBinsM * post);
                bin = std::min(std::max(bin, 0), cGenderBinsM - 1);
                bias[v] = static_cast<float>(pdGenderWeightsM[size_t(bin)]);
            }
            for (int32_t j = 0; j < count; ++j) {
                int const g = gender[row[j]];
                if (g < 2) score[j] += bias[g];
            }
            dLastBiasM[0] = bias[0];
            dLastBiasM[1] = bias[1];
        }
        int64_t const frames = ++gGenderFramesS;
        if (frames % 1000 == 0)
            LogS(INFO, SPrintf("nvecs = %6d, P(gender=female) = %8.5f, P(gender=male) = %8.5f ")
                           << static_cast<int>(frames) << std::exp(dLastBiasM[0])
                           << std::exp(dLastBiasM[1]));
    }
}

void RLabelBQ::write_list(int k, int32_t n, float const* leaf_scores, uint32_t const* leaf_ids,
                          short* ranks, float* scores)
{
    int32_t m = iRankCutoffM == 0 ? n : std::min(n, iRankCutoffM);
    m = std::min(m, iListLengthM);
    uint32_t* order = puLeafOrderM.get();
    if (m > 0) sorterM.order(leaf_scores, uint32_t(n), order, uint32_t(m));
    for (int32_t i = 0; i < m; ++i) {
        ranks[i] = static_cast<short>(leaf_ids[order[i]]);
        scores[i] = leaf_scores[order[i]];
    }
    for (int32_t i = m; i < iListLengthM; ++i) {
        if (m == 0) {
            ranks[i] = 0;
            scores[i] = cEmptyScoreM;
        } else if (iRankCutoffM == 0) {
            // Every active leaf is listed: the rest are end marks.
            ranks[i] = -1;
            scores[i] = cEmptyScoreM;
        } else {
            ranks[i] = ranks[m - 1];
            scores[i] = scores[m - 1];
        }
    }
    aiStatisticsM[3] += n;
    if (iEnableSpdetM == 1) {
        piListLengthsM[k] = m;
        float worst = cEmptyScoreM;
        for (int32_t i = m - 1; i >= 0; --i)
            if (std::isfinite(scores[i])) {
                worst = scores[i];
                break;
            }
        pfWorstScoresM[k] = worst;
    }
}

void RLabelBQ::compute_spdet(float* const* spdet)
{
    int32_t const classes = iClassesM;
    unsigned char const* cls = prot2classM.begin();
    for (int k = 0; k < cFramesM; ++k) {
        uint32_t const* row = puLevel3CandidatesM.get() + int64_t(k) * iStrideM;
        float const* score = pfLevel3ScoresM.get() + int64_t(k) * iStrideM;
        int32_t const count = piLevel3CountsM[k];
        for (int32_t c = 0; c < classes; ++c)
            piClassFillM[size_t(c)] = 0;
        for (int32_t j = 0; j < count; ++j) {
            int32_t const c = cls[row[j]];
            pfClassBucketsM[size_t(int64_t(c) * iStrideM + piClassFillM[size_t(c)]++)] = score[j];
        }
        float* counts = pfClassCountsM.get() + int64_t(k) * classes;
        float* sums = pfClassLogSumsM.get() + int64_t(k) * classes;
        for (int32_t c = 0; c < classes; ++c) {
            float const* bucket = pfClassBucketsM.get() + int64_t(c) * iStrideM;
            int32_t const fill = piClassFillM[size_t(c)];
            double l = -1000000.0;
            for (int32_t j = 0; j < fill; ++j)
                l = lookupM.logadd(0.2 * double(bucket[j]), l);
            counts[c] = float(fill);
            sums[c] = float(l);
        }
    }
    for (int k = 0; k < cFramesM; ++k) {
        float const* counts = pfClassCountsM.get() + int64_t(k) * classes;
        float const* sums = pfClassLogSumsM.get() + int64_t(k) * classes;
        double const worst = pfWorstScoresM[k];
        float total = 0.0f;
        double all = -1000000.0;
        for (int32_t c = 0; c < classes; ++c) {
            total += counts[c];
            if (counts[c] > 0) all = lookupM.logadd(all, double(sums[c]));
        }
        float* out = spdet[k];
        for (int32_t c = 0; c < classes; ++c) {
            double const floor = 0.2 * worst - all;
            double const f = counts[c] > 0 ? double(sums[c]) - all : floor;
            out[3 * c] =
                static_cast<float>(std::log((double(counts[c]) + 1.0) / (classes + double(total))));
            out[3 * c + 1] = static_cast<float>(f > 3.0 * worst ? f : floor);
            out[3 * c + 2] = 0.0f;
        }
    }
}

int RLabelBQ::compute(float const* frames, short* const* ranks, float* const* scores,
                      float* const* spdet)
{
    KADO_ASSERT(fInitializedM && pfLevel1ScoresM);
    int64_t const stride = iStrideM;
    // A row keeps three entries after its candidates for the groups of four.
    uint32_t const capacity = uint32_t(iStrideM - 3);
    compute_atoms(frames);
    iFramesLabelledM += cFramesM;

    score_dense();
    aiStatisticsM[0] += int64_t(cFramesM) * iN1M;
    for (int k = 0; k < cFramesM; ++k) {
        uint32_t const selected =
            sorterM.shortlist(pfLevel1ScoresM.get() + k * stride, uint32_t(iN1M),
                              puLevel1ShortListM.get(), uint32_t(iLevel1CutoffM),
                              level1MapM.get_counts(), puLevel1IdsM.get(), pfBestM[k] - fDelta1M);
        piLevel2CountsM[k] =
            level1MapM.expandlist(puLevel1ShortListM.get(), puLevel2CandidatesM.get() + k * stride,
                                  int32_t(selected), capacity);
    }

    score_sparse(level2IndexM, level2PriorsM, puLevel2CandidatesM.get(), piLevel2CountsM.get(),
                 pfLevel2ScoresM.get());
    // Without the gender bias and the speech outputs, the level-3 scores
    // serve only the leaf scores: the fused leaf stage takes the level-3
    // candidates as the runs of the short lists' children.
    RLabelBQBlockSumsFn const block_sums = pfAtoms4M ? RLabelBQBlockSumsG(true) : nullptr;
    bool by_runs = block_sums != nullptr && !has_gender_map() && iEnableSpdetM != 1;
    uint32_t selected[cFramesM];
    for (int k = 0; k < cFramesM; ++k) {
        uint32_t const* row = puLevel2CandidatesM.get() + k * stride;
        aiStatisticsM[1] += piLevel2CountsM[k];
        uint32_t* list = puLevel2ShortListM.get() + int64_t(k) * iN2M;
        selected[k] = sorterM.shortlist(
            pfLevel2ScoresM.get() + k * stride, uint32_t(piLevel2CountsM[k]), list,
            uint32_t(iLevel2CutoffM), level2MapM.get_counts(), row, pfBestM[k] - fDelta2M);
        for (uint32_t i = 0; i < selected[k]; ++i)
            list[i] = row[list[i]];
        if (by_runs) by_runs = level3_runs(k, list, selected[k], capacity);
    }
    if (by_runs) {
        score_leaves(block_sums, ranks, scores);
        return 1;
    }
    for (int k = 0; k < cFramesM; ++k)
        piLevel3CountsM[k] = level2MapM.expandlist(puLevel2ShortListM.get() + int64_t(k) * iN2M,
                                                   puLevel3CandidatesM.get() + k * stride,
                                                   int32_t(selected[k]), capacity);
    score_sparse(level3IndexM, level3PriorsM, puLevel3CandidatesM.get(), piLevel3CountsM.get(),
                 pfLevel3ScoresM.get());
    if (has_gender_map()) apply_gender_bias();

    for (int k = 0; k < cFramesM; ++k) {
        aiStatisticsM[2] += piLevel3CountsM[k];
        uint32_t const* row = puLevel3CandidatesM.get() + k * stride;
        int32_t const n = level3MapM.sum(pfLevel3ScoresM.get() + k * stride, row,
                                         pfLeafScoresM.get(), puLeafIdsM.get(), piLevel3CountsM[k]);
        write_list(k, n, pfLeafScoresM.get(), puLeafIdsM.get(), ranks[k], scores[k]);
    }
    if (iEnableSpdetM == 1) compute_spdet(spdet);
    return 1;
}

}  // namespace Kado

#undef KADO_RLABELBQ_AVX2
