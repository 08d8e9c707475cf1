/*
 * Sums the normal equations of the blocks present and solves them once for common taps, which stay
 * 0 unless that solve succeeds.
 */
#include "cancel/window_least_squares.h"

#include <algorithm>

namespace zel {

bool SolveWindowTaps(const TapNormal* const* blocks, int count, double loadFraction, ComplexValue* taps) {
    constexpr int K = kLeastSquaresTaps;
    std::fill(taps, taps + K, ComplexValue{0.0, 0.0});
    // A separate sum, because SolveTapSystem loads the diagonal in place and the blocks' own
    // equations must stay unchanged.
    TapNormal sum;
    bool any = false;
    for (int b = 0; b < count; ++b) {
        if (blocks[b] == nullptr) {
            continue;
        }
        any = true;
        for (int i = 0; i < K; ++i) {
            sum.h[i].re += blocks[b]->h[i].re;
            sum.h[i].im += blocks[b]->h[i].im;
            // The upper triangle is enough: SolveTapSystem reads nothing below the diagonal.
            for (int j = i; j < K; ++j) {
                sum.G[i][j].re += blocks[b]->G[i][j].re;
                sum.G[i][j].im += blocks[b]->G[i][j].im;
            }
        }
    }
    if (!any) {
        return false;
    }
    ComplexValue c[K];
    if (!SolveTapSystem(sum.G, sum.h, loadFraction, c)) {
        return false;
    }
    std::copy(c, c + K, taps);
    return true;
}

} // namespace zel
