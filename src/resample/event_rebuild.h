// The rebuilt carrier of one block straight from symbol events at any instants (no symbol grid, no resampling).
//
// out[n] = c(start + n) sum_e value_e conj(c(t_e)) p((start + n - t_e) / T),  n = 0 ... length - 1,
// with T = rate / S the symbol period in recording samples, c(t) = exp(j Phi(t)) the block's carrier along its
// path Phi (a polynomial in time, rad, t in recording samples from the stretch's first sample: a line for a steady
// carrier, a parabola for a drifting one) and p the root-raised-cosine pulse (RootRaisedCosineAt of the pulse design,
// roll-off 0.35, unnormalised: p(0) = 1 - beta + 4 beta / pi) kept to +-span symbol periods. The event values are at
// the recording's carrier phase (SymbolEvent); turning each back by the block's carrier at its own instant lets events
// decided by other blocks (with slightly different carrier estimates) join seamlessly, and the path makes the carrier
// exact at every sample even where it drifts. Events need not be sorted; those further than span symbols from the block
// add nothing.
//
// The pulse comes from a table of `steps` points per symbol period with linear interpolation (at the default
// 4096 steps the interpolation error is below 1e-7 of the peak). The carrier's phasors are exact every 256 samples
// and turned by the path's increments in between (a parabola exactly up to rounding, a cubic term only at the exact
// points).
#pragma once

#include <vector>

#include "decide/symbol_events.h"
#include "dsp/types.h"
#include "estimate/carrier.h"

namespace zel {

class PulseTable {
public:
    // rollOff in (0, 1]; span >= 1 symbol periods each side; steps >= 16 per symbol period.
    explicit PulseTable(double rollOff = 0.35, int span = 12, int steps = 4096);
    // p(t), t in symbol periods; 0 for |t| >= span.
    double At(double t) const;
    int Span() const { return span_; }
    int Steps() const { return steps_; }
    // 2 span steps + 2 values: p at -span + i / steps, i = 0 ... (the last two are 0).
    const double* Values() const { return values_.data(); }
    // Values()[i + 1] - Values()[i] (the last is 0).
    const double* Slopes() const { return slopes_.data(); }
    // The share of the pulse's energy at |t| > reach symbol periods, in [0, 1] (0 for reach >= span).
    double EnergyOutside(double reach) const;

private:
    int span_;
    int steps_;
    std::vector<double> values_;
    std::vector<double> slopes_;
};

// Phi(t) = sum_k coefficients[k] (t - centre)^k, rad.
struct CarrierPath {
    double centre = 0.0;
    double coefficients[4] = {0.0, 0.0, 0.0, 0.0};
    double PhaseAt(double t) const;
    // The line of a carrier estimate (frequency in Hz, phase in rad at sample `start`).
    static CarrierPath Line(CarrierEstimate carrier, double start, double rate);
};

void RebuildFromEvents(const SymbolEvent* events, int count, double start, int length, double rate, double symbolRate,
                       const CarrierPath& carrier, const PulseTable& pulse, ComplexValue* out);

} // namespace zel
