// The residual carrier and the symbol timing of one block, fitted over a window of neighbouring blocks.
//
// Carrier. Each block b of the window brings its start s_b (recording samples from the stretch's first sample),
// the carrier its segment sums were measured against (coarse: frequency in Hz, phase in rad at s_b), its own
// refined carrier and the 16 segment sums z_s of symbols x conj(decisions) with their centres (SymbolSegmentSums).
// Segment s gives the phase coarse.phase + 2 pi coarse.frequency c_s / rate + arg z_s at the time s_b + c_s.
// Every phase is multiplied by M (the power that folds the modulation away: decisions of different blocks may be
// turned by a multiple of 2 pi / M against each other), moved to within pi of its block's own line (also times M;
// the own lines themselves are first unwrapped from block to block, outward from the centre block, each against
// its neighbour's line at its start) and a polynomial of the given degree is fitted with the weights |z_s|
// (FitWrappedPolynomial). The centre block's carrier is the fit's slope and value at its start, divided by M, the
// phase moved by a multiple of 2 pi / M to within pi / M of the block's own (so its decisions keep their meaning).
// Degree 2 follows a carrier drifting at a constant rate over any window; degree 1 only a steady one, but a
// parabola's value at the window's ends (the stretch's last blocks, where the window is one-sided) scatters several
// times more than a line's. Degree -1 chooses per window: the parabola when it explains clearly more than the line
// (F = (SSR1 - SSR2) / (SSR2 / (n - 3)) above 10, SSR the weighted sums of squared distances, n the points), else
// the line; `lowest` 0 lets it choose the constant as well, by the same test against the line (where the fit is
// read at the window's end, a line's needless slope costs more than anywhere else).
//
// Timing. Each block brings the time of its middle and its symbol timing as a fraction of a symbol period,
// delta_b = frac(s_b S / rate + tau_b / sps) for the estimator's tau_b in symbol-grid samples. q delta (q = 2 for
// offset QPSK, whose two rails the estimator may swap, else 1) is unwrapped from block to block (period 1) and
// fitted by a polynomial in time (degree 1: a symbol clock off the rate given is a straight line), each block with
// its weight (a short block's timing, measured on fewer symbols, counts for less). PlaceInstant
// then moves a symbol instant to the nearest time where the fitted timing says a symbol lies.
#pragma once

#include "dsp/types.h"
#include "estimate/carrier.h"
#include "estimate/carrier_refine.h"
#include "estimate/window_fit.h"

namespace zel {

struct BlockCarrierRecord {
    double start = 0.0;
    CarrierEstimate coarse{0.0, 0.0};
    CarrierEstimate own{0.0, 0.0};
    ComplexValue sums[kRefinementSegments] = {};
    double centres[kRefinementSegments] = {};
    bool valid = false; // false: the block takes no part (beyond the stretch, or no refinement)
};

struct WindowCarrier {
    CarrierEstimate carrier{0.0, 0.0}; // for the centre block: Hz, rad at its start
    PolynomialFit fit;                 // the carrier's phase (already divided by M and on the block's own branch),
                                       // time in recording samples
    bool fitted = false;               // false: carrier is the centre block's own
};

// records[0 ... count - 1] in block order, centre the index of the block to fit; rate in Hz; M >= 1; degree -1
// (chosen) or 0 ... 3; lowest 0 or 1, the lowest degree -1 chooses.
WindowCarrier FitWindowCarrier(const BlockCarrierRecord* records, int count, int centre, double rate, int M, int degree,
                               int lowest = 1);

struct BlockTimingRecord {
    double middle = 0.0; // the block's middle, recording samples from the stretch's first sample
    double delta = 0.0;  // symbol periods, [0, 1)
    bool valid = false;
    double weight = 1.0; // > 0: the block's share in the fit (for instance its symbols)
};

// The fit of q delta against time (unwrapped with period 1), of the given degree or, for lowest < degree, of the
// degree chosen from lowest ... degree (FitChosenPolynomial, F above 10); not fitted when fewer than lowest + 1
// blocks are valid.
PolynomialFit FitWindowTiming(const BlockTimingRecord* records, int count, int centre, int q, int degree,
                              int lowest = kMaxFitDegree);

// The instant nearest `instant` (recording samples) at which the fitted timing places a symbol (or a rail, q = 2):
// instant + T d, T = rate / S, d the fitted delta (q delta / q) minus instant S / rate, wrapped to within 1/(2q)
// symbol; the fit is read at the instant so placed, in a second pass.
double PlaceInstant(const PolynomialFit& fit, int q, double instant, double symbolRate, double rate);

} // namespace zel
