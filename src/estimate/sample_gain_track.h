// The carrier's complex gain sample by sample, against what the cancellation subtracted: for phase noise faster than
// a gain per symbol follows (a converter's phase noise reaches well beyond half the symbol rate).
//
// With c_n the carrier subtracted at sample n and r_n the residual, the gain left over is z_n = r_n / c_n, weighed by
// w_n = |c_n|^2 (where the carrier passes near 0 its z_n is noise): u_n = r_n conj(c_n) = w_n z_n. The smoother of
// coefficient a in [0, 1) (a = exp(-2 pi W / rate) for W Hz) gives
//     g_n = sum_m a^|n - m| u_m / sum_m a^|n - m| w_m,
// the weighted least-squares gain over a two-sided exponential window (the gain per symbol's smoother over values
// already weighed, SmoothWeightedSums in symbol_gain_track.h). TakeOutSampleGain takes the band between two such
// smoothers out of the residual.
//
// The band is not chosen by cross-validation: scores that left out each sample's neighbours within h (h-block
// cross-validation, P. Burman, E. Chow and D. Nolan, Biometrika 81(2), 1994) were measured on the link scenes and
// followed what else the recording holds times the carrier's random symbols (correlated over a symbol period)
// rather than the gain: with h = 0 they asked for a track on a clean carrier (ratio 0.27), with h = T / 8 ... T / 2
// against one under a converter's phase noise (1.5-7), where the band above the symbol rate takes 4.7 dB off.
#pragma once

#include "dsp/types.h"

namespace zel {

// The residual with the carrier's gain between low and high Hz taken out: with c = received - residual (what was
// subtracted) and u, w as above, g_n = g_n(high) - g_n(low) (the smoothers of those bandwidths; the band between
// them) and residual_n -= g_n c_n, over count samples at rate Hz (0 < low < high). Worked through in parts of `part`
// samples, each smoothed over kSampleTrackReach smoother lengths rate / (2 pi low) beyond its ends (the kernels'
// weight there is below 10^-8 of their peak), so that the memory it takes does not grow with the block.
inline constexpr double kSampleTrackReach = 20.0; // (part: longer than that, else the block at once)
void TakeOutSampleGain(const ComplexValue* received, ComplexValue* residual, int count, double rate, double low,
                       double high, int part = 65536);

} // namespace zel
