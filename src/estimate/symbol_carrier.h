// The residual carrier of a constellation without a usable power line in the sampled signal (codes 6 to 8: QAM
// and APSK clouds), found from symbols taken at their instants.
//
// APSK rings turn into one point under the 12th power of the unit phasor (16APSK: both rings; 32APSK: the 4- and
// 12-point rings, 24 of 32 points), and a V.29-like cloud has a strong line in the plain 4th power. Given symbols
// s_k at times t_k (seconds), for each statistic u_k = (s_k / |s_k|)^12 and u_k = s_k^4 / mean |s|^4 the search
// evaluates F(f) = sum_k u_k exp(-j 2 pi P f t_k) (P = 12 or 4) on a grid of frequencies in [-maxFrequency,
// maxFrequency] spaced a quarter of 1 / (P duration) apart, keeps the grid's largest |F| and places it between
// grid points by a parabola through the neighbouring |F|. The statistic whose peak stands higher over the mean
// |F| of its grid wins (or the one asked for). The frequency is f (Hz), the phase arg F(f) / P at t = 0 (rad), defined modulo 2 pi / P:
// the learned constellation absorbs the rest. A drifting carrier smears the line over long stretches: search one
// block's symbols at a time (a few tenths of a second) and chain the blocks' phases. strength: that peak over mean ratio (about 1 to 3 for noise, tens
// for a real line).
//
// The symbols must be sampled at their instants (after a matched filter) but need no carrier removed, so maxFrequency
// may reach S / (2 P) for symbol rate S (the symbols sample the statistic once per symbol); the chain searches a
// few hertz around the offset the user gave. Symbols that are zero or not finite are left out.
#pragma once

#include "dsp/types.h"

namespace zel {

struct SymbolCarrier {
    double frequency = 0.0; // Hz
    double phase = 0.0;     // rad at t = 0
    double strength = 0.0;  // peak over mean of |F|; 0 when nothing was searched
    int power = 0;          // P of the statistic kept (4 or 12), 0 when nothing was searched
};

// power: 0 tries both statistics and keeps the stronger line; 4 or 12 uses that one only.
SymbolCarrier FindSymbolCarrier(const ComplexValue* symbols, const double* times, int count, double maxFrequency,
                                int power = 0);

} // namespace zel
