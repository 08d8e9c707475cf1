#include "estimate/peak_refine.h"

#include <cmath>

namespace zel {

double ParabolicPeakOffset(double left, double centre, double right) {
    const double denominator = left - 2.0 * centre + right;
    if (!(denominator < 0.0)) {
        return 0.0; // flat, a dip, or not a number: no parabola opens downwards here
    }
    const double delta = 0.5 * (left - right) / denominator;
    if (std::isnan(delta)) {
        return 0.0; // a neighbour of zero power: its log of -infinity makes -inf / -inf
    }
    return delta < -0.5 ? -0.5 : (delta > 0.5 ? 0.5 : delta);
}

} // namespace zel
