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
// DecidedRunPhase: arg sum z_i conj(d_i), the decision-directed phase once the decisions follow the run.
// Both in rad; 0 for a run without power.
#pragma once

#include "dsp/types.h"

namespace zel {

double FoldedRunPhase(const ComplexValue* z, const ComplexValue* d, int n, int M);
double DecidedRunPhase(const ComplexValue* z, const ComplexValue* d, int n);

} // namespace zel
