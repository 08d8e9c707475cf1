// Correction filter: the least-squares canceller's five taps (least_squares.h) widened by taps at half-symbol
// delays, for what the rebuilt pulse leaves out of the carrier (echoes, group-delay ripple, a transmit filter other
// than the rebuilt one). The carrier received is linear in such a filter applied to the rebuilt carrier, so the taps
// are a least-squares fit; their span is chosen by an information criterion, so that a carrier the rebuilt pulse
// already matches keeps the plain five taps.
//
// Delays, recording samples, in this order: the five fine delays -2 ... 2, then pairs +d_k, -d_k for
// k = 1 ... kCorrectionPairs, d_k = (k0 + k - 1) s with s = max(1, round(T / 2)) (T the symbol period in samples)
// and k0 the least multiple of s above 2. Span p takes the fine delays and the first p pairs (5 + 2 p taps, reaching
// d_p samples); span 0 is the plain canceller.
//
// A block's normal equations come from every step-th sample n = 0, step, ... below count (step = max(1,
// floor(T / 3))): with the columns a_j = ref[n - delay_j], G += a^H a (upper triangle), h += a^H x[n],
// power += |x[n]|^2, samples += 1. The products of the rebuilt carrier with itself and with the carrier in x lie
// within +-(1 + roll-off) S Hz, below rate / step, so these sums are the full-rate sums over step up to what the
// sub-sampling folds in of the noise beyond the carrier's band. ref must be readable from -Reach() to
// count + Reach() - 1 (the rebuild carried on beyond the block), so that no column is cut at the block's ends.
//
// The window's solve sums the blocks' equations, loads the diagonal by loadFraction trace(G) / K, and factors the
// whole K x K system once by Cholesky (G = R^H R): in this order of columns every span's system is a leading part,
// so R^H w = h gives every span's residual power RSS_p = power - sum_{i < 5 + 2 p} |w_i|^2. The span kept is the
// least of BIC_p = n ln RSS_p + 2 (5 + 2 p) ln n, n = samples x independence (the share of the sub-sampled values
// that are independent: the carrier's band over the sub-sampled rate, at most 1), and its taps come from the
// leading part's back substitution.
//
// Reference: G. Schwarz, "Estimating the dimension of a model", Annals of Statistics 6(2), 1978 (the criterion);
// G. H. Golub and C. F. Van Loan, Matrix Computations (Cholesky factorisation, nested least squares).
#pragma once

#include "cancel/least_squares.h"
#include "dsp/types.h"

namespace zel {

inline constexpr int kCorrectionPairs = 8;
inline constexpr int kCorrectionTaps = kLeastSquaresTaps + 2 * kCorrectionPairs;

class CorrectionLayout {
public:
    // samplesPerSymbol: T > 0, recording samples.
    explicit CorrectionLayout(double samplesPerSymbol = 2.0);
    int Delay(int j) const { return delays_[j]; }              // j = 0 ... kCorrectionTaps - 1
    int Reach() const { return delays_[kCorrectionTaps - 2]; } // d_P, samples
    int Step() const { return step_; }
    int Taps(int span) const { return kLeastSquaresTaps + 2 * span; }

private:
    int delays_[kCorrectionTaps] = {};
    int step_ = 1;
};

struct CorrectionNormal {
    ComplexValue G[kCorrectionTaps][kCorrectionTaps] = {}; // upper triangle
    ComplexValue h[kCorrectionTaps] = {};
    double power = 0.0;   // sum of |x|^2 over the samples taken
    double samples = 0.0; // how many
};

// The block's equations (above); count <= 0 gives empty ones.
CorrectionNormal AccumulateCorrectionNormal(const ComplexValue* received, const ComplexValue* reference, int count,
                                            const CorrectionLayout& layout);

struct CorrectionFit {
    bool solved = false;
    int span = 0;                                // p, 0 ... kCorrectionPairs
    ComplexValue taps[kCorrectionTaps] = {};     // the first layout.Taps(span) used, in the layout's order
    double criterion[kCorrectionPairs + 1] = {}; // BIC_p
};

// blocks: count pointers, nulls skipped; maxSpan 0 ... kCorrectionPairs; independence in (0, 1]. Not solved
// (span 0, taps 0) when no block is given, the system cannot be factored or a value is not finite.
CorrectionFit SolveCorrection(const CorrectionNormal* const* blocks, int count, int maxSpan, double independence,
                              double loadFraction);

// residual[n] = received[n] - sum_{j < layout.Taps(span)} taps_j ref[n - delay_j], n = 0 ... count - 1 (ref
// readable as for the equations). residual may be received.
void SubtractCorrection(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual, int count,
                        const CorrectionLayout& layout, int span, const ComplexValue* taps);

} // namespace zel
