#include "estimate/window_carrier.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kChoiceF = 10.0; // F above which a fit's next degree is taken

// Block c's own line times M at absolute time t.
double OwnLine(const BlockCarrierRecord& r, double t, double rate, int M) {
    return M * (r.own.phase + kTwoPi * r.own.frequency * (t - r.start) / rate);
}

} // namespace

WindowCarrier FitWindowCarrier(const BlockCarrierRecord* records, int count, int centre, double rate, int M, int degree,
                               int lowest) {
    WindowCarrier result;
    if (centre < 0 || centre >= count) {
        return result;
    }
    const BlockCarrierRecord& own = records[centre];
    result.carrier = own.own;
    if (!own.valid) {
        return result;
    }
    // Branch offsets (multiples of 2 pi) of the valid blocks' own lines, outward from the centre.
    std::vector<double> offset(static_cast<std::size_t>(count), 0.0);
    std::vector<bool> reached(static_cast<std::size_t>(count), false);
    reached[static_cast<std::size_t>(centre)] = true;
    for (int direction : {1, -1}) {
        int last = centre;
        for (int c = centre + direction; c >= 0 && c < count; c += direction) {
            if (!records[c].valid) {
                continue;
            }
            const double t = direction > 0 ? records[c].start : records[last].start;
            const double mine = OwnLine(records[c], t, rate, M);
            const double predicted = OwnLine(records[last], t, rate, M) + offset[static_cast<std::size_t>(last)];
            offset[static_cast<std::size_t>(c)] = NearestBranch(mine, predicted, kTwoPi) - mine;
            reached[static_cast<std::size_t>(c)] = true;
            last = c;
        }
    }
    std::vector<FitPoint> points;
    for (int c = 0; c < count; ++c) {
        const BlockCarrierRecord& r = records[c];
        if (!r.valid || !reached[static_cast<std::size_t>(c)]) {
            continue;
        }
        for (int s = 0; s < kRefinementSegments; ++s) {
            const ComplexValue z = r.sums[s];
            const double weight = std::sqrt(z.re * z.re + z.im * z.im);
            if (!(weight > 0.0) || !std::isfinite(weight)) {
                continue;
            }
            const double t = r.start + r.centres[s];
            const double phase =
                M * (r.coarse.phase + kTwoPi * r.coarse.frequency * r.centres[s] / rate + std::atan2(z.im, z.re));
            points.push_back({t, phase, weight, OwnLine(r, t, rate, M) + offset[static_cast<std::size_t>(c)]});
        }
    }
    const int count2 = static_cast<int>(points.size());
    const PolynomialFit fit = degree >= 0 ? FitWrappedPolynomial(points.data(), count2, own.start, degree, kTwoPi)
                                          : FitChosenPolynomial(points.data(), count2, own.start,
                                                                std::clamp(lowest, 0, 1), 2, kTwoPi, kChoiceF);
    if (!fit.fitted) {
        return result;
    }
    const double phase = fit.ValueAt(own.start) / M;
    const double frequency = fit.SlopeAt(own.start) * rate / (kTwoPi * M);
    if (!std::isfinite(phase) || !std::isfinite(frequency)) {
        return result;
    }
    const double branch = NearestBranch(phase, own.own.phase, kTwoPi / M);
    result.carrier = {frequency, branch};
    result.fit = fit;
    for (int k = 0; k <= fit.degree; ++k) {
        result.fit.coefficients[k] /= M;
    }
    result.fit.coefficients[0] += branch - phase;
    result.fit.rms /= M;
    result.fitted = true;
    return result;
}

PolynomialFit FitWindowTiming(const BlockTimingRecord* records, int count, int centre, int q, int degree, int lowest) {
    std::vector<FitPoint> points;
    if (centre < 0 || centre >= count || !records[centre].valid) {
        return PolynomialFit{};
    }
    // Unwrap outward from the centre block, each block against the last one kept.
    const double anchor = q * records[centre].delta;
    const auto weightOf = [](const BlockTimingRecord& r) {
        return std::isfinite(r.weight) && r.weight > 0.0 ? r.weight : 0.0;
    };
    points.push_back({records[centre].middle, anchor, weightOf(records[centre]), anchor});
    for (int direction : {1, -1}) {
        double previous = anchor;
        for (int c = centre + direction; c >= 0 && c < count; c += direction) {
            if (!records[c].valid) {
                continue;
            }
            const double value = NearestBranch(q * records[c].delta, previous, 1.0);
            points.push_back({records[c].middle, value, weightOf(records[c]), value});
            previous = value;
        }
    }
    return FitChosenPolynomial(points.data(), static_cast<int>(points.size()), records[centre].middle,
                               std::min(lowest, degree), degree, 1.0, kChoiceF);
}

double PlaceInstant(const PolynomialFit& fit, int q, double instant, double symbolRate, double rate) {
    // Twice: the second pass reads the fitted timing at the placed instant rather than at the one given.
    double placed = instant;
    for (int pass = 0; pass < 2; ++pass) {
        const double u = instant * symbolRate / rate;  // symbol periods from the stretch's first sample
        const double target = fit.ValueAt(placed) / q; // where symbols lie, modulo 1 / q
        placed = instant + NearestBranch(target - u, 0.0, 1.0 / q) * rate / symbolRate;
    }
    return placed;
}

} // namespace zel
