// rank_16_update with SSE intrinsics, in the lane order its header gives.
// Four elements of a row of M are formed at once: their lane vectors are
// transposed so that one vector addition combines the lanes of all four in
// the same order as the one-element tail does.
#include "rank16_update.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#if defined(__SSE__)
namespace {

// The four lanes of the products of row i (a0 .. a3) and row vj.
inline __m128 lanes(__m128 a0, __m128 a1, __m128 a2, __m128 a3, float const* vj)
{
    __m128 const p0 = _mm_mul_ps(_mm_load_ps(vj), a0);
    __m128 const p1 = _mm_mul_ps(_mm_load_ps(vj + 4), a1);
    __m128 const p2 = _mm_mul_ps(_mm_load_ps(vj + 8), a2);
    __m128 const p3 = _mm_mul_ps(_mm_load_ps(vj + 12), a3);
    return _mm_add_ps(_mm_add_ps(p3, p2), _mm_add_ps(p1, p0));
}

}  // namespace
#endif

extern "C" void rank_16_update(int n, float* M, float const* V)
{
#if defined(__SSE__)
    for (int i = 0; i < n; ++i) {
        float const* vi = V + 16 * i;
        __m128 const a0 = _mm_load_ps(vi);
        __m128 const a1 = _mm_load_ps(vi + 4);
        __m128 const a2 = _mm_load_ps(vi + 8);
        __m128 const a3 = _mm_load_ps(vi + 12);
        float* row = M + i * n;
        int j = i;
        for (; j + 4 <= n; j += 4) {
            __m128 l0 = lanes(a0, a1, a2, a3, V + 16 * j);
            __m128 l1 = lanes(a0, a1, a2, a3, V + 16 * (j + 1));
            __m128 l2 = lanes(a0, a1, a2, a3, V + 16 * (j + 2));
            __m128 l3 = lanes(a0, a1, a2, a3, V + 16 * (j + 3));
            // Now l0 holds lane 0 of the four elements, l1 lane 1, and so on.
            _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
            __m128 const sums = _mm_add_ps(_mm_add_ps(l0, l1), _mm_add_ps(l2, l3));
            _mm_storeu_ps(row + j, _mm_add_ps(_mm_loadu_ps(row + j), sums));
        }
        for (; j < n; ++j) {
            __m128 const l = lanes(a0, a1, a2, a3, V + 16 * j);
            // (lane0 + lane1, ., lane2 + lane3, .), then the first plus the third.
            __m128 const pairs = _mm_add_ps(l, _mm_shuffle_ps(l, l, _MM_SHUFFLE(2, 3, 0, 1)));
            __m128 const sum = _mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs));
            row[j] += _mm_cvtss_f32(sum);
        }
    }
#else
    (void)n, (void)M, (void)V;
#endif
}

namespace Kado {

bool rank16_update_available()
{
#if defined(__SSE__) && (defined(__x86_64__) || defined(__i386__))
    return __builtin_cpu_supports("sse");
#else
    return false;
#endif
}

}  // namespace Kado
