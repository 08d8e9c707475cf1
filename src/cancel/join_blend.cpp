/*
 * Cross-fades two residuals sample by sample with a raised-cosine weight.
 */
#include "cancel/join_blend.h"

#include <cmath>

namespace zel {

void BlendOverlap(const ComplexValue* earlier, const ComplexValue* later, ComplexValue* out, int m) {
    for (int i = 0; i < m; ++i) {
        // For m = 2 the weights are about 0.146 and 0.854.
        const double w = 0.5 - 0.5 * std::cos(M_PI * (i + 0.5) / m);
        // Copied before the write, so out can share either array.
        const ComplexValue a = earlier[i];
        const ComplexValue b = later[i];
        out[i] = {a.re * (1.0 - w) + b.re * w, a.im * (1.0 - w) + b.im * w};
    }
}

} // namespace zel
