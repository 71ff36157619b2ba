// The stack decoder's integer score scale: a score is 256 times the base-10
// logarithm of a likelihood (larger is better), in 16 bits for single words
// and models and in 32 bits for sums along a path.  -32512 is the logarithm
// of zero (anything at or below it is impossible), -32768 means "no score"
// and is the neutral operand of logadd.  Weights are fixed point, 256 = 1.0.
//
// Everything here is a pure function of its arguments and constant tables.
#ifndef KADO_STACK_SCORE_ARITHMETIC_H
#define KADO_STACK_SCORE_ARITHMETIC_H

#include <cstdint>

namespace Kado {

// The logarithm of zero and the absent score.
constexpr int kLogZeroScore = -32512;
constexpr int kNoScore = -32768;
// The lowest usable score.
constexpr int kLowestUsableScore = -32511;

// Length of the log-add correction table, and the table: entry d is
// round(256 * log10(1 + 10^(-d/256))), from 77 down to 1.
constexpr int16_t logadn = 601;
extern signed char const logadp[601];

// The low 16 bits of v as a signed value: the plain (wrapping) 16-bit sum
// of the callers that ask for one, without an implementation-defined
// narrowing conversion.
constexpr int16_t wrap16(int64_t v)
{
    return int16_t(int32_t((uint64_t(v) & 0xFFFFu) ^ 0x8000u) - 0x8000);
}

// v saturated to the 16-bit and to the 32-bit range.
constexpr int16_t clamp16(int64_t v)
{
    return v > 32767 ? 32767 : v < -32768 ? -32768 : int16_t(v);
}
constexpr int32_t clamp32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// A score in decades: the base-10 logarithm it stands for.
constexpr double decades(int32_t score) { return score / 256.0; }

// v >> 8 with the sign: v / 256 rounded towards minus infinity, also for
// negative values.
constexpr int64_t asr8(int64_t v) { return v >= 0 ? v / 256 : -((-(v + 1)) / 256) - 1; }

// Saturating 16-bit addition: sums below -32768 give -32768, above 32767
// give 32767.  The sentinels are ordinary values here.
constexpr int16_t iadd(int16_t a, int16_t b)
{
    int32_t const sum = int32_t(a) + int32_t(b);
    return sum < -32768 ? int16_t(-32768) : sum > 32767 ? int16_t(32767) : int16_t(sum);
}

// The score of the sum of two likelihoods: the larger score plus the
// correction for their distance, clamped at 32767; -32768 on one side gives
// the other.
inline int16_t logadd(int16_t a, int16_t b)
{
    if (a == kNoScore) return b;
    if (b == kNoScore) return a;
    int32_t const hi = a > b ? a : b;
    int32_t const d = a > b ? int32_t(a) - int32_t(b) : int32_t(b) - int32_t(a);
    if (d >= logadn) return int16_t(hi);
    int32_t const r = hi + logadp[d];
    return r > 32767 ? int16_t(32767) : int16_t(r);
}

// A score times a weight: (s * w + 128) >> 8 with the sign, i.e. s * w / 256
// rounded to nearest with halves towards plus infinity.  Not clamped.
constexpr int32_t weighted(int32_t s, int32_t w)
{
    return int32_t(asr8(int64_t(s) * int64_t(w) + 128));
}

}  // namespace Kado

#endif
