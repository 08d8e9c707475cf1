// The ends of the stretch: the symbols a block cannot decide, fitted to what the cancellation left there.
//
// Before the first sample and after the last one of the stretch lie symbols whose pulses still reach into the
// recording, and the symbols just inside it are decided from half a matched filter; the rebuilt carrier therefore
// misses part of the first and last few symbol periods. FitEdgeSymbols fits one complex amplitude per given
// instant t_u (recording samples from the stretch's first sample; the caller places them on the symbol timing, from
// 2.5 T outside the end to 1.5 T inside it, T/2 apart for offset QPSK's two rails) to the residual over the
// samples [from, to) of the block (block sample i is recording sample start + i), with the regressors
// g_u(i) = exp(j Phi(start + i)) p((start + i - t_u) / T) (the block's carrier path and the pulse, T = rate / S),
// by damped least squares: (G + loading I) beta = g^H residual, and subtracts sum_u beta_u g_u from the residual
// over [from, to). The damping keeps amplitudes of instants far outside the stretch (whose regressors barely reach
// in) from explaining what else the recording holds there: the best loading is the ratio of the power left
// beside the carrier (weak signals, noise) to the carrier's power per symbol (the pulse has unit energy per symbol
// period), i.e. the residual's power over the carrier's away from the ends. Returns the number of amplitudes fitted (0 when nothing was changed: no instants, an
// empty range or a system that cannot be solved).
#pragma once

#include "dsp/types.h"
#include "resample/event_rebuild.h"

namespace zel {

inline constexpr int kMaxEdgeSymbols = 16;

// count <= kMaxEdgeSymbols (more are ignored); 0 <= from <= to <= the residual's length.
int FitEdgeSymbols(ComplexValue* residual, double start, int from, int to, const double* instants, int count,
                   double rate, double symbolRate, const CarrierPath& carrier, const PulseTable& pulse,
                   double loading);

} // namespace zel
