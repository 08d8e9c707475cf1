// The ends of the stretch: the symbols a block cannot decide, fitted to what the cancellation left there.
//
// Before the first sample and after the last one of the stretch lie symbols whose pulses still reach into the
// recording, and the symbols just inside it are decided from half a matched filter; the rebuilt carrier therefore
// misses part of the first and last few symbol periods. FitEdgeSymbols fits one complex amplitude beta_u per
// given instant t_u (recording samples from the stretch's first sample; the caller places them on the symbol timing,
// from a few periods outside the end to half a period inside it, T/2 apart for offset QPSK's two rails) to the
// residual over the samples [from, to) of the block (block sample i is recording sample start + i), with the chain's
// own model of the carrier:
// - the regressors are unit symbols rebuilt along the block's carrier path c(t) = exp(j Phi(t)) with its pulse p and
//   passed through the canceller's filter on the rebuilt carrier (EdgeModel: residual = received - sum_j w_j
//   ref(i - d_j)): g_u(i) = sum_j w_j c(start + i - d_j) p((start + i - d_j - t_u) / T), T = rate / S, so that beta_u
//   is the symbol itself in the units of the decisions (at carrier phase 0), or for an instant the block decided,
//   the correction to its decision;
// - the residual and the regressors are whitened over [from, to) by a prediction-error filter of the residual
//   measured away from the end (forward at the stretch's end, backward at its start: estimate/prediction_error.h),
//   which reads up to `order` samples before `from` (at the end) or after `to` (at the start) where the block has
//   them;
// - the fit is damped least squares, (W^H W + loading I) beta = W^H x, with the loading the filter's error power over
//   the symbols' mean power: the least mean-square error estimate of symbols of that power in noise of that
//   spectrum, which keeps amplitudes of instants far outside (whose regressors barely reach in) from explaining
//   what else the recording holds there.
// It subtracts sum_u beta_u g_u (unwhitened) from the residual over [from, to) and on into the block as far as the
// amplitudes' pulses reach (at the end: back to the instant nearest the inside less the pulse's span and the filter's
// delays, at the start forward so), within [0, length), and returns the number of amplitudes fitted (0 when nothing was changed: no instants, an empty range, no model, a filter of no power or a system that
// cannot be solved).
#pragma once

#include "dsp/types.h"
#include "estimate/prediction_error.h"
#include "resample/event_rebuild.h"

namespace zel {

inline constexpr int kMaxEdgeSymbols = 16;

// The chain's model of the carrier at one block: its path and pulse, and the canceller's taps w_j at delays d_j
// (recording samples; the plain canceller's d = -2 ... 2, or the correction filter's).
struct EdgeModel {
    double start = 0.0;      // recording sample of block sample 0
    double rate = 0.0;       // Hz
    double symbolRate = 0.0; // Hz
    const CarrierPath* carrier = nullptr;
    const PulseTable* pulse = nullptr;
    const int* delays = nullptr;
    const ComplexValue* taps = nullptr;
    int tapCount = 0;
};

// Amplitudes taken onto the constellation (optional): for each instant u marked decidable (the caller's choice: those
// whose pulses lie inside the stretch or largely so), prior_u + beta_u (prior_u: the decision the block already made there, at carrier phase 0, or 0) goes
// to the nearest of the points where it lies within kEdgeDecisionReach of half the points' least distance; those
// amplitudes are then fixed (beta_u = point - prior_u) and the others fitted again (same loading) without them.
inline constexpr double kEdgeDecisionReach = 0.5;
struct EdgeDecisions {
    const ComplexValue* points = nullptr; // the constellation, in the units of the decisions
    int pointCount = 0;
    const ComplexValue* prior = nullptr; // count values
    const bool* decidable = nullptr;     // count values
};

// The instants anchor + k spacing (k whole) in [low, high], at most kMaxEdgeSymbols, into instants; returns how many.
int EdgeInstants(double anchor, double spacing, double low, double high, double* instants);

// residual: the block's `length` samples; 0 <= from <= to <= length; count <= kMaxEdgeSymbols (more are ignored);
// atStart: the stretch's first end (backward whitening) else its last; symbolPower > 0: the decisions' mean |d|^2.
int FitEdgeSymbols(ComplexValue* residual, int length, int from, int to, bool atStart, const double* instants,
                   int count, const EdgeModel& model, const PredictionErrorFilter& whitener, double symbolPower,
                   const EdgeDecisions* decisions = nullptr);

} // namespace zel
