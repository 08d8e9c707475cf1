/*
 * Carries a carrier estimate forward to a later block and scores how well a carrier fits, from
 * segment sums or from symbols against decisions. The functions share no state. The scores run
 * opposite ways: a good fit has coherence near 1 but spread near 0.
 */
#include "estimate/carrier_tracking.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

// The phase is left unwrapped: 100 Hz over 480 samples at rate 48000 adds a full 2 pi.
CarrierEstimate PredictCarrier(CarrierEstimate previous, double step, double rate) {
    return {previous.frequency, previous.phase + kTwoPi * previous.frequency * step / rate};
}

double SegmentCoherence(const ComplexValue (&sums)[kRefinementSegments], const double (&centres)[kRefinementSegments],
                        CarrierEstimate coarse, CarrierEstimate refined, double rate) {
    // Only the change from coarse is undone, because the sums were formed with coarse already
    // removed.
    const double alpha = refined.phase - coarse.phase;
    const double beta = kTwoPi * (refined.frequency - coarse.frequency) / rate;
    double re = 0.0;
    double im = 0.0;
    double total = 0.0;
    for (int s = 0; s < kRefinementSegments; ++s) {
        const ComplexValue turned = Turn(sums[s], -(alpha + beta * centres[s]));
        re += turned.re;
        im += turned.im;
        total += std::hypot(sums[s].re, sums[s].im);
    }
    if (!(total > 0.0) || !std::isfinite(total)) {
        return 0.0;
    }
    return std::hypot(re, im) / total;
}

double DecisionSpread(const ComplexValue* x, const ComplexValue* d, int count) {
    // g = sum x conj(d) / sum |d|^2 minimises sum |x - g d|^2, which is then sum |x|^2 - |g|^2 sum |d|^2.
    double dd = 0.0;
    double xx = 0.0;
    double re = 0.0;
    double im = 0.0;
    for (int i = 0; i < count; ++i) {
        dd += d[i].re * d[i].re + d[i].im * d[i].im;
        xx += x[i].re * x[i].re + x[i].im * x[i].im;
        re += x[i].re * d[i].re + x[i].im * d[i].im;
        im += x[i].im * d[i].re - x[i].re * d[i].im;
    }
    if (!(dd > 0.0) || !std::isfinite(dd) || !std::isfinite(xx)) {
        return 0.0;
    }
    const double gg = (re * re + im * im) / (dd * dd);
    // Without correlation no gain fits; infinity ranks behind every finite spread.
    if (!(gg > 0.0)) {
        return std::numeric_limits<double>::infinity();
    }
    // Rounding can push a near-perfect residual slightly below zero, hence the clamp.
    return std::max(xx - gg * dd, 0.0) / (gg * dd);
}

} // namespace zel
