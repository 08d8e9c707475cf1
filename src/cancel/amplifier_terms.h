// Amplifier terms: the least-squares taps of the rebuilt carrier joined by terms of a memory polynomial of it, for a
// carrier that passed an amplifier near saturation (a travelling-wave tube's or a solid-state amplifier's AM/AM and
// AM/PM conversion). The received carrier is linear in the polynomial's coefficients given the rebuilt carrier, so
// they are fitted with the taps by least squares; a cross-validated criterion keeps them only where they predict
// the carrier better, so that a linear carrier keeps the taps alone.
//
// The amplifier acts on the transmitted carrier; the rebuilt carrier s stands in for it (an approximation where a
// filter follows the amplifier, or where the rebuilt symbols are the amplifier's output points). With P the mean
// power of s (fixed for the run), the term of order k at delay d is
//     t_{k,d}[n] = s[n - d] (|s[n - d]|^2 / P)^k           (|s|^2 s, |s|^4 s, ... at the scale of s)
// so that the low orders have about the power of s and the diagonal load treats the columns alike. Terms, in this
// order: k = 1 ... kAmplifierOrders at delay 0, then k = 1 ... kAmplifierMemoryOrders at -m and +m, m = max(1,
// round(T / 4)) samples (T the symbol period in samples: the memory of a filter around the amplifier).
// kAmplifierOrders = 6 (up to |s|^12 s): a tube's AM/PM saturates at a tenth of its input power, so its series
// converges slowly; on the bench's tube at 3 dB input back-off the fit to the true transmitted carrier left -37, -48,
// -59 dB at 2, 4, 6 orders, and 8 orders lost in the chain (conditioning, chance fits).
//
// Columns of the joint fit: the linear ones (s at the delays of a CorrectionLayout: its first `linear` delays, 5 or
// kCorrectionTaps), then the terms. Models, each a leading part of the terms (nested, so that one Cholesky
// factorisation gives them all): model m = 0 ... K takes the first m orders at delay 0; model K + 1 all terms.
//
// A block's normal equations come from every step-th sample (step = max(1, floor(T / kAmplifierStepsPerSymbol))):
// the products of the terms' spectra reach a few times the carrier's band, but their power stays near it (at T = 40
// steps 1, 5 and 8 gave the same depth within 0.15 dB). With the columns a_j at n, G += a^H a (upper triangle),
// h += a^H x[n], power += |x[n]|^2, samples += 1, over the samples whose columns all lie within
// what is readable of the reference (AmplifierReference: all of them where readable >= Reach()); the subtraction
// reads 0 beyond.
//
// The window's solve gathers the columns used (the first `used` linear ones and the terms) and predicts each block
// from the taps the other blocks' summed equations give (every model from one factorisation of the rest): RSS_{b,m}
// = power_b - 2 Re(c^H h_b) + c^H G_b c. Starting from model 0, a larger model replaces the one kept where its
// predictions are better, summed over the blocks, by more than kAmplifierSignificance standard errors of the
// blocks' paired differences (the residual is mostly the weak signals under the carrier, narrow-band and far from
// white, so a criterion that counts samples - BIC - kept chance fits on linear carriers and missed true terms). The
// kept model's taps come from the whole window's equations (diagonal loaded by loadFraction trace / columns).
//
// Reference: J. Kim and K. Konstantinou, "Digital predistortion of wideband signals based on power amplifier model
// with memory", Electronics Letters 37(23), 2001 (the memory polynomial); A. A. M. Saleh, "Frequency-independent and
// frequency-dependent nonlinear models of TWT amplifiers", IEEE Trans. Communications 29(11), 1981; M. Stone,
// "Cross-validatory choice and assessment of statistical predictions", J. Royal Statistical Society B 36(2), 1974.
#pragma once

#include "cancel/correction_filter.h"
#include "dsp/types.h"

namespace zel {

inline constexpr int kAmplifierOrders = 6;       // K: |s|^2 s ... |s|^2K s at delay 0
inline constexpr int kAmplifierMemoryOrders = 2; // |s|^2 s and |s|^4 s also at -m and +m
inline constexpr int kAmplifierDelays = 3;       // 0, -m, +m
inline constexpr int kAmplifierTerms = kAmplifierOrders + 2 * kAmplifierMemoryOrders;
inline constexpr int kAmplifierColumns = kCorrectionTaps + kAmplifierTerms; // the most columns of the joint fit
inline constexpr int kAmplifierModels = kAmplifierOrders + 2;               // 0 ... K, and K with the memory
inline constexpr double kAmplifierStepsPerSymbol = 8.0;                     // the equations' samples per symbol
inline constexpr double kAmplifierSignificance = 3.0; // standard errors by which a larger model must predict better

class AmplifierLayout {
public:
    // linearDelays: the linear columns' delays (its first `linear` ones, 1 ... kCorrectionTaps); samplesPerSymbol:
    // T > 0; power: P, the rebuilt carrier's mean power (> 0 for the equations; 0 while it is not known yet).
    AmplifierLayout(const CorrectionLayout& linearDelays = CorrectionLayout(), int linear = kLeastSquaresTaps,
                    double samplesPerSymbol = 2.0, double power = 1.0);
    int Linear() const { return linear_; }                    // linear columns
    int Columns() const { return linear_ + kAmplifierTerms; } // all columns
    int Delay(int j) const { return delays_[j]; }             // column j's delay, samples
    int Order(int j) const { return orders_[j]; }             // column j's k (0: a linear column)
    int Reach() const { return reach_; }                      // the largest |delay|, samples
    int Step() const { return step_; }
    double Power() const { return power_; }
    static int Terms(int model); // terms of model 0 ... kAmplifierModels - 1: 0 ... K, then kAmplifierTerms

private:
    int linear_ = kLeastSquaresTaps;
    int delays_[kAmplifierColumns] = {};
    int orders_[kAmplifierColumns] = {};
    int reach_ = 2;
    int step_ = 1;
    double power_ = 1.0;
};

struct AmplifierNormal {
    ComplexValue G[kAmplifierColumns][kAmplifierColumns] = {}; // upper triangle, layout.Columns() used
    ComplexValue h[kAmplifierColumns] = {};
    double power = 0.0;   // sum of |x|^2 over the samples taken
    double samples = 0.0; // how many
};

// The rebuilt carrier the columns read: block[0 ... count - 1] the block's samples, before[-readable ... -1] those
// just before it, after[0 ... readable - 1] those just after it (the three may be one array: before = block,
// after = block + count).
struct AmplifierReference {
    const ComplexValue* block = nullptr;
    const ComplexValue* before = nullptr;
    const ComplexValue* after = nullptr;
    int readable = 0;
};

// The block's equations (above); count <= 0 gives empty ones.
AmplifierNormal AccumulateAmplifierNormal(const ComplexValue* received, const AmplifierReference& reference, int count,
                                          const AmplifierLayout& layout);

struct AmplifierFit {
    bool solved = false;
    int model = 0;                             // 0 ... kAmplifierModels - 1 (0: no term pays)
    int used = 0;                              // linear columns fitted
    ComplexValue taps[kAmplifierColumns] = {}; // the used linear columns' taps, then the model's terms'
    double criterion[kAmplifierModels] = {};   // sum over the blocks of RSS_{b,m}
};

// blocks: count pointers, nulls skipped; used: the linear columns fitted, 1 ... layout.Linear(). A lone block keeps
// model 0 (nothing to predict it from): its linear taps. Not solved (model 0, taps 0) when no block with power is
// given, a system cannot be factored or a value is not finite.
AmplifierFit SolveAmplifier(const AmplifierNormal* const* blocks, int count, const AmplifierLayout& layout, int used,
                            double loadFraction);

// residual[n] = received[n] - (the fit's used linear columns and its model's terms at n, weighted by its taps),
// n = 0 ... count - 1 (ref read as for the equations). residual may be received.
void SubtractAmplifier(const ComplexValue* received, const AmplifierReference& reference, ComplexValue* residual,
                       int count, const AmplifierLayout& layout, const AmplifierFit& fit);

} // namespace zel
