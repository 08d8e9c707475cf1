// Least-squares taps shared by a window of blocks.
//
// Taps fitted to one block of a few hundred symbols pick up the chance correlation of whatever else the block
// holds (a weak signal under the carrier, noise) with the rebuilt carrier. The carrier's channel changes slowly,
// so the taps for block b are fitted to the blocks b - J ... b + J together: with each block's normal equations
// G_k = A_k^H A_k and h_k = A_k^H X_k (AccumulateTapNormal, over the block's own samples), the taps solve
//     (sum_k G_k + load trace(sum_k G_k) / 5 I) c = sum_k h_k
// and block b's residual is X_b - A_b c (SubtractTaps). Null pointers (blocks beyond the stretch's ends) are left
// out, so the window narrows at the ends. load = loadFraction (the chain's per-block taps use 1e-12).
#pragma once

#include "cancel/least_squares.h"
#include "dsp/types.h"

namespace zel {

// blocks: count pointers, nulls skipped. False, with taps 0, when the summed system cannot be solved
// (SolveTapSystem) or no block is given.
bool SolveWindowTaps(const TapNormal* const* blocks, int count, double loadFraction, ComplexValue* taps);

} // namespace zel
