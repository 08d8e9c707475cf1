// Phase and gain per symbol: the complex gain of a block's symbols against their decisions, smoothed forward and
// backward, for a carrier whose phase or amplitude moves faster than the window's fit follows (phase noise, fading).
//
// With the symbols s_k on the carrier's path and their decisions d_k (k = 0 ... n - 1, |d_k| > 0), z_k =
// s_k conj(d_k) / |d_k|^2 is the carrier's complex gain at symbol k plus the noise. The smoother of bandwidth W Hz
// at S symbols per second weighs the z_j by the two-sided exponential kernel a^|k - j| (a = exp(-2 pi W / S)),
// normalised at every k by the weights it has:
//     g_k = sum_j a^|k - j| z_j / sum_j a^|k - j|,
// computed by one-pole passes forward and backward. Away from the ends it is the forward-backward one-pole smoother
// (kernel (1 - a) / (1 + a) a^|m|, no delay, unit gain at 0 Hz); at the ends it averages the side it has, so no
// single z_k carries the ends. W is chosen among the candidates by exact leave-one-out cross-validation,
//     CV(W) = mean_k |z_k - g_k^(-k)|^2,   g_k^(-k) = (sum_{j != k} a^|k - j| z_j) / (sum_{j != k} a^|k - j|),
// the prediction of z_k from the others (it is honest at the ends too, where the kernel's weight is one-sided),
// against one gain for the whole block, CV(0) = the same with the mean of the others: the lowest candidate is kept
// only where its CV is below margin x CV(0) (else W = 0, nothing tracked). The noise of z_k is white where nothing
// moves (a weak signal under the carrier is spread by the decisions' randomness), so CV(W) then lies at or above
// CV(0) up to the scatter of the paired difference.
//
// Reference: M. Stone, "Cross-validatory choice and assessment of statistical predictions", J. Royal Statistical
// Society B 36(2), 1974; H. E. Rauch, F. Tung and C. T. Striebel, "Maximum likelihood estimates of linear dynamic
// systems", AIAA Journal 3(8), 1965 (forward-backward smoothing).
#pragma once

#include "dsp/types.h"

namespace zel {

// Weights w_k (0 or more; nullptr: all 1) weigh each z_k in the kernel's sums and in the scores; a symbol of weight 0
// is left out (a symbol at a block's edge, where the filters' transients corrupt it), its gain taken from the
// others around it.

// out[k] = g_k above for z[0 ... count - 1], sum_j a^|k - j| w_j z_j / sum_j a^|k - j| w_j (0 where no weight
// reaches); a in [0, 1). out may be z.
void SmoothGains(const ComplexValue* z, int count, double a, ComplexValue* out, const double* weights = nullptr);

// The same smoother over values already weighed: out[k] = sum_j a^|k - j| u_j / sum_j a^|k - j| w_j (u_j = w_j z_j;
// 0 where no weight reaches), for weights that are not kept beside the values (the gain per sample:
// sample_gain_track.h).
void SmoothWeightedSums(const ComplexValue* u, const double* w, int count, double a, ComplexValue* out);

// The smoother's coefficient a for W Hz at S symbols per second (W, S > 0).
double GainSmootherPole(double bandwidth, double symbolRate);

// CV(W) above for the smoother of coefficient a (count >= 2; 0 below), and CV(0): the weighted mean over the symbols
// of weight above 0 of the squared error against the prediction from the others.
// target (nullptr: z itself): the score of target_k against the prediction from the other z_j, for a track drawn
// from one sequence and judged on another whose noise at k is independent of theirs. errors (optional, count
// values): each symbol's squared error, 0 where it has no weight or no prediction.
double LeaveOneOutScore(const ComplexValue* z, int count, double a, const double* weights = nullptr,
                        const ComplexValue* target = nullptr, double* errors = nullptr);
double ConstantLeaveOneOutScore(const ComplexValue* z, int count, const double* weights = nullptr,
                                const ComplexValue* target = nullptr, double* errors = nullptr);

// A track against one gain, each predicting target_k from the other z_j as above (weights optional): the weighted
// mean of one gain's squared errors less the track's, per symbol, and its standard error (0 for fewer than a
// weight of 1).
struct TrackAdvantage {
    double mean = 0.0;
    double standardError = 0.0;
};
TrackAdvantage CompareWithOneGain(const ComplexValue* z, const ComplexValue* target, int count, double a,
                                  const double* weights = nullptr);

struct GainTrackChoice {
    double bandwidth = 0.0;     // W, Hz; 0: one gain for the block (gains not written)
    double score = 0.0;         // CV(W) of the kept candidate (CV(0) when none)
    double constantScore = 0.0; // CV(0)
    double bestBandwidth = 0.0; // the candidate of the lowest CV, kept or not (0: none below CV(0))
    double bestScore = 0.0;     // its CV (CV(0) when none)
};

// z_k from symbols and decisions (count >= 3), the candidates (Hz, any order) tried; gains[0 ... count - 1] receive
// g_k of the kept W. A decision of no power gives z_k = 0.
GainTrackChoice ChooseGainTrack(const ComplexValue* symbols, const ComplexValue* decisions, int count,
                                double symbolRate, const double* bandwidths, int candidates, double margin,
                                ComplexValue* gains, const double* weights = nullptr);

// z_k alone (the first step above), into z[0 ... count - 1].
void SymbolGains(const ComplexValue* symbols, const ComplexValue* decisions, int count, ComplexValue* z);

} // namespace zel
