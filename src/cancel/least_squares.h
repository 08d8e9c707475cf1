// Least-squares canceller: the 5-tap filter that best matches the rebuilt carrier to one received block, fitted
// to that block alone and subtracted from it.
//
// With the reference ref (the rebuilt carrier at the recording's times) and the delays d_j = -2, -1, 0, 1, 2, the
// columns of A are A[n, j] = ref[n - d_j] (0 for n - d_j outside 0 ... count - 1). The taps c solve
//     (A^H A + 1e-12 trace(A^H A) / 5 I) c = A^H received
// over all count samples (the small diagonal load keeps the system solvable when the reference is nearly
// periodic or shorter than the filter), and residual = received - A c. Unlike the adaptive canceller there is no
// convergence and nothing is carried from block to block: the taps are the best for the block they cancel.
//
// A reference of no power (trace 0), a trace or a system that is not finite, or a solve that fails leaves the
// block as it is: residual = received, taps 0. The system is solved by Cholesky factorisation (it is Hermitian
// and, with the load, positive definite). residual may be the same array as received; count <= 0 writes nothing.
//
// Reference: G. H. Golub and C. F. Van Loan, Matrix Computations, Johns Hopkins University Press (least squares by
// the normal equations, Cholesky factorisation); A. E. Hoerl and R. W. Kennard, "Ridge regression: biased
// estimation for nonorthogonal problems", Technometrics 12(1), 1970 (the diagonal load).
#pragma once

#include "dsp/types.h"

namespace zel {

inline constexpr int kLeastSquaresTaps = 5;

// Fits and subtracts; taps receives c[0 ... 4] for the delays -2 ... 2. Returns false when the block was left
// as it is.
bool CancelLeastSquares(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual,
                        int count, ComplexValue* taps);

// The pieces, for fits over several blocks: the normal equations of one block (G's upper triangle and h, as
// above, in the same order of operations), and the subtraction residual = received - A c.
struct TapNormal {
    ComplexValue G[kLeastSquaresTaps][kLeastSquaresTaps] = {};
    ComplexValue h[kLeastSquaresTaps] = {};
};
TapNormal AccumulateTapNormal(const ComplexValue* received, const ComplexValue* reference, int count);
void SubtractTaps(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual, int count,
                  const ComplexValue* taps);

// The solve on its own: G (upper triangle used; its diagonal is loaded in place by loadFraction trace(G) / 5 and
// its imaginary parts there set to 0) c = h by Cholesky. False, with c = 0, when the trace is not above 0 or not
// finite, the factorisation fails or c is not finite.
bool SolveTapSystem(ComplexValue (&G)[kLeastSquaresTaps][kLeastSquaresTaps], const ComplexValue (&h)[kLeastSquaresTaps],
                    double loadFraction, ComplexValue (&c)[kLeastSquaresTaps]);

} // namespace zel
