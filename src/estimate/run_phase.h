// The carrier's phase over one run of symbols, from the run's own symbols: each burst of a carrier sent in bursts
// has a phase of its own, which neither the block before nor the rest of the block tells.
//
// In: z_i (i = 0 ... n - 1), the run's matched-filter samples with the carrier's line turned out, and decisions d_i
// taken on them (any constellation the chain decides to; absent symbols excluded by the caller).
// FoldedRunPhase: theta = (arg sum |z_i|^2 (z_i / |z_i|)^M - arg sum |d_i|^2 (d_i / |d_i|)^M) / M, wrapped into
// [-pi / M, pi / M): the M-th power folds the modulation away (M = 4 for QPSK and the 4-fold symmetric
// constellations, 8 for 8PSK, 2 for BPSK), and the decisions' own M-th moment is the constellation's phase there,
// so the result needs no table of constellations. The decisions need only be roughly right (a run turned by up to
// pi / M decides most symbols wrong by a quarter turn, which the M-th power does not see).
// RunPhaseStep: the turn of run b against run a (both with the carrier's line turned out, no decisions needed):
// (arg F(b) - arg F(a)) / M wrapped into [-pi / M, pi / M), F(v) = sum |v_i|^2 (v_i / |v_i|)^M; the constellation's
// own M-th moment drops out of the difference (exactly for PSK, whose points' M-th powers are all alike; on average
// for others, whose runs' sample moments scatter about it).
// DecidedRunPhase: arg sum z_i conj(d_i), the decision-directed phase once the decisions follow the run.
// Both in rad; 0 for a run without power.
// RunsSlope: the carrier's frequency error common to several runs, each with a phase of its own (a block holding
// bursts: a line fitted through the whole block would take each burst's phase step for a slope). Each run falls
// into segments of `segment` symbols; segment k's phase psi_k = arg sum_{i in k} z_i conj(d_i) is unwrapped from
// segment to segment within its run (so the error may turn the carrier by less than pi per segment; the decisions
// need only be mostly right, which a run's own phase gives them), and psi_k = theta_r + omega t_k is fitted by
// weighted least squares with an offset per run and one slope (weights |sum|, t_k the segment's instants weighted
// by |z_i d_i|, where the arg of its sum lies to first order in the phase's change across the segment):
// omega = sum w (t - t_r)(psi - psi_r) / sum w (t - t_r)^2, t_r and psi_r the weighted means of run r. In rad per
// unit of the instants; 0 where no run has two segments.
#pragma once

#include <utility>

#include "dsp/types.h"

namespace zel {

double FoldedRunPhase(const ComplexValue* z, const ComplexValue* d, int n, int M);
double DecidedRunPhase(const ComplexValue* z, const ComplexValue* d, int n);
double RunPhaseStep(const ComplexValue* a, int na, const ComplexValue* b, int nb, int M);
// runs: first and last index of each run into z, d and instants (ascending, not overlapping); segment >= 1.
double RunsSlope(const ComplexValue* z, const ComplexValue* d, const double* instants, const std::pair<int, int>* runs,
                 int runCount, int segment);

} // namespace zel
