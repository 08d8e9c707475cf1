/*
 * Evaluates one pulse formula in two independent ways, as a normalised table and at a single
 * instant. The table loop sends each tap to the closed form or to one of its limits, gathers the
 * squares as it goes and divides by their root afterwards. Before that division a tap is 1 / sps
 * times the single-instant value, a factor that the normalisation cancels.
 */
#include "design/pulse.h"

#include <cmath>

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kEpsilon = 2.220446049250313e-16; // spacing of doubles at 1.0

} // namespace

std::vector<double> RootRaisedCosine(double rollOff, int samplesPerSymbol, int& length) {
    if (samplesPerSymbol < 1) {
        length = 0;
        return {};
    }
    const int sps = samplesPerSymbol;
    const double beta = rollOff;
    // sps * 100 is even, so the halving loses nothing: sps = 4 gives half = 200, 401 taps and t
    // from -50 to 50.
    const int half = (sps * 100) / 2;
    length = half * 2 + 1;

    const double dt = 1.0 / sps;
    const double t0 = static_cast<double>(-half) / sps;
    const double tolerance = std::sqrt(kEpsilon);
    std::vector<double> taps(static_cast<std::size_t>(length));
    double sum = 0.0;
    for (int i = 0; i < length; ++i) {
        const double t = i * dt + t0;
        double h;
        if (t == 0.0) {
            // Limit at t = 0: (1 - beta + 4 beta / pi) / sps.
            h = (-1.0 / (sps * kPi)) * ((beta - 1.0) * kPi - 4.0 * beta);
        } else if (beta == 0.0) {
            // Without roll-off the pulse is the sinc; the closed form below would be 0 / 0 everywhere.
            h = std::sin(kPi * t) / (kPi * t) / sps;
        } else {
            // With beta = 0.25, x equals t, so at sps = 4 the taps 196 and 204 (t = -1 and 1) take
            // the limit below.
            const double x = 4.0 * beta * t;
            if (std::fabs(std::fabs(x) - 1.0) < tolerance) {
                // Limit at t = +-1 / (4 beta), where both the numerator and x * x - 1 vanish.
                h = ((beta + 1.0) * kPi * std::sin((beta + 1.0) * kPi / (4.0 * beta)) -
                     4.0 * beta * std::sin((beta - 1.0) * kPi / (4.0 * beta)) +
                     (beta - 1.0) * kPi * std::cos((beta - 1.0) * kPi / (4.0 * beta))) *
                    (1.0 / (sps * kTwoPi));
            } else {
                // The sine is divided by x here, so t = 0 and beta = 0 must have been handled by
                // the branches above.
                h = (std::sin((1.0 - beta) * kPi * t) / x + std::cos((1.0 + beta) * kPi * t)) * (-4.0 * beta / sps) /
                    ((x * x - 1.0) * kPi);
            }
        }
        taps[static_cast<std::size_t>(i)] = h;
        sum += h * h;
    }

    const double norm = std::sqrt(sum);
    for (double& tap : taps) {
        tap = tap / norm;
    }
    return taps;
}

double RootRaisedCosineAt(double rollOff, double t) {
    const double b = rollOff;
    if (t == 0.0) {
        return 1.0 - b + 4.0 * b / kPi;
    }
    const double x = 4.0 * b * t;
    if (std::fabs(std::fabs(x) - 1.0) < 1e-9) {
        return b / std::sqrt(2.0) *
               ((1.0 + 2.0 / kPi) * std::sin(kPi / (4.0 * b)) + (1.0 - 2.0 / kPi) * std::cos(kPi / (4.0 * b)));
    }
    return (std::sin(kPi * t * (1.0 - b)) + x * std::cos(kPi * t * (1.0 + b))) / (kPi * t * (1.0 - x * x));
}

} // namespace zel
