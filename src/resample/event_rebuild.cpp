#include "resample/event_rebuild.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "design/pulse.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kFixedOne = 4294967296.0; // 2^32

} // namespace

PulseTable::PulseTable(double rollOff, int span, int steps) : span_(span), steps_(steps) {
    if (!(rollOff > 0.0 && rollOff <= 1.0) || span < 1 || steps < 16) {
        throw std::invalid_argument("pulse table needs a roll-off in (0, 1], a span >= 1 and >= 16 steps");
    }
    values_.resize(static_cast<std::size_t>(2 * span * steps + 2));
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const double t = static_cast<double>(i) / steps - span;
        values_[i] = std::fabs(t) >= span ? 0.0 : RootRaisedCosineAt(rollOff, t);
    }
    slopes_.assign(values_.size(), 0.0);
    for (std::size_t i = 0; i + 1 < values_.size(); ++i) {
        slopes_[i] = values_[i + 1] - values_[i];
    }
}

double PulseTable::At(double t) const {
    const double u = (t + span_) * steps_;
    if (!(u >= 0.0) || u >= static_cast<double>(values_.size() - 2)) {
        return 0.0;
    }
    const auto i = static_cast<std::size_t>(u);
    const double f = u - static_cast<double>(i);
    return values_[i] + (values_[i + 1] - values_[i]) * f;
}

double PulseTable::EnergyOutside(double reach) const {
    double total = 0.0;
    double outside = 0.0;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const double t = static_cast<double>(i) / steps_ - span_;
        const double energy = values_[i] * values_[i];
        total += energy;
        if (std::fabs(t) > reach) {
            outside += energy;
        }
    }
    return total > 0.0 ? outside / total : 0.0;
}

double CarrierPath::PhaseAt(double t) const {
    const double u = t - centre;
    return coefficients[0] + u * (coefficients[1] + u * (coefficients[2] + u * coefficients[3]));
}

CarrierPath CarrierPath::Line(CarrierEstimate carrier, double start, double rate) {
    CarrierPath path;
    path.centre = start;
    path.coefficients[0] = carrier.phase;
    path.coefficients[1] = 2.0 * kPi * carrier.frequency / rate;
    return path;
}

void RebuildFromEvents(const SymbolEvent* events, int count, double start, int length, double rate, double symbolRate,
                       const CarrierPath& carrier, const PulseTable& pulse, ComplexValue* out) {
    std::fill(out, out + std::max(length, 0), ComplexValue{0.0, 0.0});
    if (length <= 0 || !(symbolRate > 0.0) || !(rate > 0.0)) {
        return;
    }
    const double T = rate / symbolRate;
    const double reach = pulse.Span() * T;
    const double step = 1.0 / T;
    // The pulse table is walked in fixed point (32 fraction bits): whole steps index it, the fraction interpolates.
    // u = ((n - local) / T + span) steps, clamped to [0, 2 span steps], where the table and its slopes give exactly
    // 0: so an event adds nothing outside its reach, and up to kGroup events neighbouring in time share one pass
    // over the samples any of them reaches (one read and write of each sample instead of one per event).
    constexpr int kGroup = 4;
    const double* values = pulse.Values();
    const double* slopes = pulse.Slopes();
    const double limit = static_cast<double>(2 * pulse.Span() * pulse.Steps());
    const auto highest = static_cast<std::int64_t>(limit * kFixedOne);
    const auto du = static_cast<std::int64_t>(step * pulse.Steps() * kFixedOne);
    const auto at = [&](std::int64_t u) {
        const std::int64_t v = std::clamp<std::int64_t>(u, 0, highest);
        const auto k = static_cast<std::size_t>(v >> 32);
        return values[k] + slopes[k] * (static_cast<double>(v & 0xffffffff) * (1.0 / kFixedOne));
    };
    int i = 0;
    while (i < count) {
        ComplexValue a[kGroup];
        double local[kGroup];
        long long first = 0;
        long long last = -1;
        int members = 0;
        for (; i < count && members < kGroup; ++i) {
            const SymbolEvent& e = events[i];
            const double t = e.time - start; // in block samples
            const auto from = static_cast<long long>(std::max(0.0, std::ceil(t - reach)));
            const auto to = static_cast<long long>(std::min(static_cast<double>(length - 1), std::floor(t + reach)));
            if (from > to) {
                continue;
            }
            // A group spans at most a few symbol periods more than one event's reach.
            if (members > 0 && (from > first + static_cast<long long>(4.0 * T) || to < last - static_cast<long long>(4.0 * T))) {
                break;
            }
            // The event's value in the block's carrier frame at its instant.
            a[members] = Turn(e.value, -carrier.PhaseAt(e.time));
            local[members] = t;
            first = members == 0 ? from : std::min(first, from);
            last = members == 0 ? to : std::max(last, to);
            ++members;
        }
        if (members == 0) {
            continue;
        }
        std::int64_t u[kGroup];
        for (int j = 0; j < members; ++j) {
            const double u0 = ((static_cast<double>(first) - local[j]) * step + pulse.Span()) * pulse.Steps();
            u[j] = static_cast<std::int64_t>(std::clamp(u0, -limit, 2.0 * limit) * kFixedOne);
        }
        // A full group's count is a constant the compiler can unroll.
        const auto pass = [&](auto size) {
            for (long long n = first; n <= last; ++n) {
                ComplexValue v = out[n];
                for (int j = 0; j < static_cast<int>(size); ++j) {
                    const double p = at(u[j]);
                    v.re += a[j].re * p;
                    v.im += a[j].im * p;
                    u[j] += du;
                }
                out[n] = v;
            }
        };
        if (members == kGroup) {
            pass(std::integral_constant<int, kGroup>{});
        } else {
            pass(members);
        }
    }
    // The block's carrier on every sample: exact every kExactEvery samples, turned step by step in between (the
    // path's increments change linearly for a parabola; the cubic term is left to the exact points).
    constexpr int kExactEvery = 256;
    for (int n0 = 0; n0 < length; n0 += kExactEvery) {
        const int n1 = std::min(length, n0 + kExactEvery);
        const double phase0 = carrier.PhaseAt(start + n0);
        ComplexValue turn{std::cos(phase0), std::sin(phase0)};
        const double delta0 = carrier.PhaseAt(start + n0 + 1) - phase0;
        const double curvature = carrier.PhaseAt(start + n0 + 2) - 2.0 * carrier.PhaseAt(start + n0 + 1) + phase0;
        ComplexValue increment{std::cos(delta0), std::sin(delta0)};
        const ComplexValue bend{std::cos(curvature), std::sin(curvature)};
        for (int n = n0; n < n1; ++n) {
            const ComplexValue v = out[n];
            out[n] = {v.re * turn.re - v.im * turn.im, v.re * turn.im + v.im * turn.re};
            turn = {turn.re * increment.re - turn.im * increment.im, turn.re * increment.im + turn.im * increment.re};
            increment = {increment.re * bend.re - increment.im * bend.im,
                         increment.re * bend.im + increment.im * bend.re};
        }
    }
}

} // namespace zel
