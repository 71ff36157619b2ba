// rank_16_update with SSE intrinsics, in the lane order its header gives.
#include "rank16_update.h"

#if defined(__SSE__)
#include <xmmintrin.h>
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
        for (int j = i; j < n; ++j) {
            float const* vj = V + 16 * j;
            __m128 const p0 = _mm_mul_ps(_mm_load_ps(vj), a0);
            __m128 const p1 = _mm_mul_ps(_mm_load_ps(vj + 4), a1);
            __m128 const p2 = _mm_mul_ps(_mm_load_ps(vj + 8), a2);
            __m128 const p3 = _mm_mul_ps(_mm_load_ps(vj + 12), a3);
            __m128 const lanes = _mm_add_ps(_mm_add_ps(p3, p2), _mm_add_ps(p1, p0));
            // (lane0 + lane1, ., lane2 + lane3, .), then the first plus the third.
            __m128 const pairs =
                _mm_add_ps(lanes, _mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(2, 3, 0, 1)));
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
