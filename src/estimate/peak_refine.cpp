#include "estimate/peak_refine.h"

namespace zel {

double ParabolicPeakOffset(double left, double centre, double right) {
    const double denominator = left - 2.0 * centre + right;
    // Not negative, or not a number (an infinite log on either side): no parabola opens downwards here.
    if (!(denominator < 0.0)) {
        return 0.0;
    }
    const double delta = 0.5 * (left - right) / denominator;
    if (!(delta == delta)) {
        return 0.0; // infinite logs on both sides: -inf / -inf
    }
    return delta < -0.5 ? -0.5 : (delta > 0.5 ? 0.5 : delta);
}

} // namespace zel
