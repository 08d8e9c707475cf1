// Phase and gain per symbol: the complex gain of a block's symbols against their decisions, smoothed forward and
// backward, for a carrier whose phase or amplitude moves faster than the window's fit follows (phase noise, fading).
//
// With the symbols s_k on the carrier's path and their decisions d_k (k = 0 ... n - 1, |d_k| > 0), z_k =
// s_k conj(d_k) / |d_k|^2 is the carrier's complex gain at symbol k plus the noise. The smoother of bandwidth W Hz
// at S symbols per second runs a one-pole filter forward and then backward (a = exp(-2 pi W / S)):
//     f_0 = z_0, f_k = a f_{k-1} + (1 - a) z_k;   g_{n-1} = f_{n-1}, g_k = a g_{k+1} + (1 - a) f_k,
// whose kernel away from the ends is (1 - a) / (1 + a) a^|m| (no delay, unit gain at 0 Hz). W is chosen among the
// candidates by leave-one-out cross-validation of that linear smoother,
//     CV(W) = mean_k |z_k - g_k|^2 / (1 - h0)^2,  h0 = (1 - a) / (1 + a),
// against one gain for the whole block, CV(0) = mean_k |z_k - mean z|^2 (n / (n - 1))^2: a candidate is kept only
// where its CV is below margin x CV(0) (else W = 0, nothing tracked). The noise of z_k is white where nothing moves
// (a weak signal under the carrier is spread by the decisions' randomness), so CV then favours the constant.
//
// Reference: M. Stone, "Cross-validatory choice and assessment of statistical predictions", J. Royal Statistical
// Society B 36(2), 1974; H. E. Rauch, F. Tung and C. T. Striebel, "Maximum likelihood estimates of linear dynamic
// systems", AIAA Journal 3(8), 1965 (forward-backward smoothing).
#pragma once

#include "dsp/types.h"

namespace zel {

// out[k] = g_k above for z[0 ... count - 1]; a in [0, 1). out may be z.
void SmoothGains(const ComplexValue* z, int count, double a, ComplexValue* out);

// The smoother's coefficient a for W Hz at S symbols per second (W, S > 0).
double GainSmootherPole(double bandwidth, double symbolRate);

struct GainTrackChoice {
    double bandwidth = 0.0;     // W, Hz; 0: one gain for the block (gains not written)
    double score = 0.0;         // CV(W) of the kept candidate (CV(0) when none)
    double constantScore = 0.0; // CV(0)
};

// z_k from symbols and decisions (count >= 3), the candidates (Hz, any order) tried; gains[0 ... count - 1] receive
// g_k of the kept W. A decision of no power gives z_k = 0.
GainTrackChoice ChooseGainTrack(const ComplexValue* symbols, const ComplexValue* decisions, int count,
                                double symbolRate, const double* bandwidths, int candidates, double margin,
                                ComplexValue* gains);

// z_k alone (the first step above), into z[0 ... count - 1].
void SymbolGains(const ComplexValue* symbols, const ComplexValue* decisions, int count, ComplexValue* z);

} // namespace zel
