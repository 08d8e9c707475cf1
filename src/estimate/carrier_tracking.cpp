#include "estimate/carrier_tracking.h"

#include <cmath>

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

CarrierEstimate PredictCarrier(CarrierEstimate previous, double step, double rate) {
    return {previous.frequency, previous.phase + kTwoPi * previous.frequency * step / rate};
}

double SegmentCoherence(const ComplexValue (&sums)[kRefinementSegments], const double (&centres)[kRefinementSegments],
                        CarrierEstimate coarse, CarrierEstimate refined, double rate) {
    const double alpha = refined.phase - coarse.phase;
    const double beta = kTwoPi * (refined.frequency - coarse.frequency) / rate;
    double re = 0.0;
    double im = 0.0;
    double total = 0.0;
    for (int s = 0; s < kRefinementSegments; ++s) {
        const double a = -(alpha + beta * centres[s]);
        const double c = std::cos(a);
        const double d = std::sin(a);
        re += sums[s].re * c - sums[s].im * d;
        im += sums[s].re * d + sums[s].im * c;
        total += std::hypot(sums[s].re, sums[s].im);
    }
    if (!(total > 0.0) || !std::isfinite(total)) {
        return 0.0;
    }
    return std::hypot(re, im) / total;
}

} // namespace zel
