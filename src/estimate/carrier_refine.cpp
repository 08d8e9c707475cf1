/*
 * Fits a weighted straight line to the phase errors of sixteen symbol segments and uses it to
 * correct a coarse carrier. The first function reduces symbols and decisions to one complex sum
 * and one mean instant per segment. The second turns those sums into angles and weights, then adds
 * the line's slope and intercept to the coarse estimate. No state is kept between calls; the two
 * arrays are the only link.
 */
#include "estimate/carrier_refine.h"

#include <cmath>

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

void SymbolSegmentSums(const ComplexValue* symbols, const ComplexValue* decisions, const double* instants, int count,
                       ComplexValue (&sums)[kRefinementSegments], double (&centres)[kRefinementSegments]) {
    for (int s = 0; s < kRefinementSegments; ++s) {
        // The 64-bit product cannot overflow, and each end equals the next start, so no symbol is
        // lost or used twice. With 20 symbols, segment 3 takes symbols 3 and 4 (60 / 16 to 80 /
        // 16).
        const std::int64_t a = static_cast<std::int64_t>(s) * count / kRefinementSegments;
        const std::int64_t b = static_cast<std::int64_t>(s + 1) * count / kRefinementSegments;
        ComplexValue z{0.0, 0.0};
        double t = 0.0;
        for (std::int64_t k = a; k < b; ++k) {
            const ComplexValue y = symbols[k];
            const ComplexValue d = decisions[k];
            z.re = z.re + (y.re * d.re + y.im * d.im);
            z.im = z.im + (y.im * d.re - y.re * d.im);
            t = t + instants[k];
        }
        sums[s] = z;
        centres[s] = b > a ? t / static_cast<double>(b - a) : 0.0;
    }
}

CarrierRefinement RefineCarrierFromSegments(const ComplexValue (&sums)[kRefinementSegments],
                                            const double (&segmentCentres)[kRefinementSegments], std::int64_t rate,
                                            CarrierEstimate coarse) {
    const CarrierRefinement kept{coarse, false};
    double weights[kRefinementSegments];
    double centres[kRefinementSegments];
    double angles[kRefinementSegments];
    int used = 0;
    double previous = 0.0;
    for (int s = 0; s < kRefinementSegments; ++s) {
        const ComplexValue z = sums[s];
        if (!std::isfinite(z.re) || !std::isfinite(z.im)) {
            return kept;
        }
        const double weight = std::sqrt(z.re * z.re + z.im * z.im);
        if (weight == 0.0) {
            continue; // no angle to take
        }
        double angle = std::atan2(z.im, z.re);
        // With 3.0 kept last, an angle of -3.0 is -1 turn away after rounding and becomes 3.28, so
        // the line sees no false jump.
        if (used > 0) {
            // Unwrap: the angle nearest the last one kept.
            angle = angle - kTwoPi * std::round((angle - previous) / kTwoPi);
        }
        // Packed by used rather than s, so skipped segments leave no unset entries for the loops
        // below.
        weights[used] = weight;
        centres[used] = segmentCentres[s];
        angles[used] = angle;
        previous = angle;
        ++used;
    }

    double total = 0.0;
    double meanT = 0.0;
    double meanTheta = 0.0;
    for (int i = 0; i < used; ++i) {
        total = total + weights[i];
        meanT = meanT + weights[i] * centres[i];
        meanTheta = meanTheta + weights[i] * angles[i];
    }
    // Negated so that NaN fails too; finite sums whose squares overflow give an infinite weight
    // and stop here.
    if (!(total > 0.0) || !std::isfinite(total)) {
        return kept;
    }
    meanT = meanT / total;
    meanTheta = meanTheta / total;
    double spread = 0.0;
    double covariance = 0.0;
    for (int i = 0; i < used; ++i) {
        const double dt = centres[i] - meanT;
        spread = spread + weights[i] * dt * dt;
        covariance = covariance + weights[i] * dt * (angles[i] - meanTheta);
    }
    if (!(spread > 0.0)) {
        return kept; // one centre, or none, carries all the weight
    }
    const double beta = covariance / spread;  // rad per sample
    const double alpha = meanTheta - beta * meanT; // rad at sample 0
    // Radians per sample times samples per second over 2 pi gives Hz: a beta of 0.001 at rate
    // 48000 adds about 7.64.
    const CarrierEstimate refined{coarse.frequency + beta * static_cast<double>(rate) / kTwoPi,
                                  coarse.phase + alpha};
    if (!std::isfinite(refined.frequency) || !std::isfinite(refined.phase)) {
        return kept;
    }
    return {refined, true};
}

} // namespace zel
