// Carrier tracking from block to block, and the test that tells when tracking has lost the carrier.
//
// After block 0 has found the residual carrier (a search over the whole spectrum, the costly part), every later
// block starts from its predecessor's refined estimate: the same frequency and the phase carried over the step
// between the two blocks' first samples, phi + 2 pi f step / rate. The block's own refinement then corrects both.
//
// Lock test: the refinement's segment sums z_s (SymbolSegmentSums), turned back by the refined line relative to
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

// Decisions that slip. A carried frequency off by more than the refinement can follow (about a quarter of the
// decisions' ambiguity, pi / (2 M), per segment) turns the symbols through the decision boundaries again and
// again: every segment then holds the same spread of phase errors, its sum points the same way, and the
// coherence stays near 1. The symbols' spread from their decisions shows it: with the carrier refined and the
// best complex gain g, spread = sum |x - g d|^2 / (|g|^2 sum |d|^2). Locked blocks of the measured scenes show
// 0.001 to 0.005 (a weak signal 26 dB down); slipping QPSK about 0.23, 8PSK 0.05, 16-point grids more. Above
// kTrackingSpread a tracked block searches afresh and keeps whichever carrier leaves the lower spread.
inline constexpr double kTrackingSpread = 0.03;

// The spread of count symbols x (the carrier removed) from their decisions d, after the best complex gain; 0 for
// no symbols or decisions of no power.
double DecisionSpread(const ComplexValue* symbols, const ComplexValue* decisions, int count);

// previous: frequency in Hz and phase in rad at the previous block's first sample; step: samples from that first
// sample to the next block's; rate in Hz.
CarrierEstimate PredictCarrier(CarrierEstimate previous, double step, double rate);

double SegmentCoherence(const ComplexValue (&sums)[kRefinementSegments], const double (&centres)[kRefinementSegments],
                        CarrierEstimate coarse, CarrierEstimate refined, double rate);

} // namespace zel
