// Carrier tracking from block to block, and the test that tells when tracking has lost the carrier.
//
// After block 0 has found the residual carrier (a search over the whole spectrum, the costly part), every later
// block starts from its predecessor's refined estimate: the same frequency and the phase carried over the step
// between the two blocks' first samples, phi + 2 pi f step / rate. The block's own refinement then corrects both.
//
// Lock test: the refinement's segment sums z_s (CarrierSegmentSums), turned back by the refined line relative to
// the carrier they were measured against, add up coherently when the decisions follow the carrier:
//     coherence = |sum_s z_s exp(-j (alpha + beta t_s))| / sum_s |z_s|,
// alpha = refined phase - coarse phase, beta = 2 pi (refined f - coarse f) / rate, t_s the segment centres. It is
// 1 for a perfect fit, about 0.99 on locked blocks of the measured scenes (codes 1 to 9, 600 to 250,000 Bd, weak
// signals 26 dB down), and about 0.25 (1 / sqrt(16) scale) when the decisions are noise. Below
// kTrackingCoherence the chain searches the block's carrier afresh. Silent blocks (all z_s zero) have coherence 0.
#pragma once

#include <cstdint>

#include "dsp/types.h"
#include "estimate/carrier.h"
#include "estimate/carrier_refine.h"

namespace zel {

inline constexpr double kTrackingCoherence = 0.5;

// previous: frequency in Hz and phase in rad at the previous block's first sample; step: samples from that first
// sample to the next block's; rate in Hz.
CarrierEstimate PredictCarrier(CarrierEstimate previous, double step, double rate);

double SegmentCoherence(const ComplexValue (&sums)[kRefinementSegments], const double (&centres)[kRefinementSegments],
                        CarrierEstimate coarse, CarrierEstimate refined, double rate);

} // namespace zel
