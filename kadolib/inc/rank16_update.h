// The statistics update of the fMLLR accumulator for full blocks of 16
// frames, with SSE.
#ifndef KADO_RANK16_UPDATE_H
#define KADO_RANK16_UPDATE_H

extern "C" {

// Adds V * V^T to the upper triangle of M (n x n, contiguous, any
// alignment); V holds n rows of exactly 16 floats and is 16-byte aligned.
// Each sum of 16 products is formed in four lanes, lane l being
// (p[12+l] + p[8+l]) + (p[4+l] + p[l]), and the lanes are combined as
// (lane0 + lane1) + (lane2 + lane3) before the sum is added to M[i][j].
// n <= 0 does nothing.  Needs a processor with SSE (rank16_update_available).
void rank_16_update(int n, float* M, float const* V);
}

namespace Kado {

// Whether the processor runs rank_16_update (it reports SSE).
bool rank16_update_available();

}  // namespace Kado

#endif
