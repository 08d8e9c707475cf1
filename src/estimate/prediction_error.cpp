/*
 * Averages the lagged products of the stretch into r, then grows the filter one order at a time,
 * storing coefficients, order and power after each step, so that a stop midway leaves the last
 * complete filter behind.
 */
#include "estimate/prediction_error.h"

#include <algorithm>
#include <cmath>

namespace zel {

bool FitPredictionError(const ComplexValue* x, int from, int to, int order, PredictionErrorFilter& filter,
                        double floor) {
    using Cx = std::complex<double>;
    const int p = std::clamp(order, 0, kMaxPredictionOrder);
    filter = PredictionErrorFilter{};
    filter.a[0] = 1.0;
    const int N = to - from;
    if (N <= 0) {
        return false;
    }
    Cx r[kMaxPredictionOrder + 1] = {};
    for (int k = 0; k <= p && k < N; ++k) {
        Cx sum = 0.0;
        for (int n = from; n + k < to; ++n) {
            sum += Cx{x[n + k].re, x[n + k].im} * Cx{x[n].re, -x[n].im};
        }
        // Dividing by N at every lag, not by N - k, keeps the sequence non-negative definite,
        // which holds |k| below to at most 1 but for rounding.
        r[k] = sum / static_cast<double>(N);
    }
    if (floor > 0.0) {
        r[0] *= 1.0 + floor;
    }
    filter.power = r[0].real();
    if (!(r[0].real() > 0.0) || !std::isfinite(r[0].real()) || N < 2 * (p + 1)) {
        return false;
    }
    double error = r[0].real();
    Cx next[kMaxPredictionOrder + 1];
    for (int m = 1; m <= p; ++m) {
        Cx acc = 0.0;
        for (int i = 0; i < m; ++i) {
            acc += filter.a[i] * r[m - i];
        }
        // For r(0) = 1 and r(1) = 0.5 the first step gives k = -0.5, hence a_1 = -0.5 and error =
        // 0.75.
        const Cx k = -acc / error;
        if (!(std::norm(k) < 1.0) || !std::isfinite(k.real()) || !std::isfinite(k.imag())) {
            return false;
        }
        for (int i = 0; i <= m; ++i) {
            next[i] = filter.a[i] + (i > 0 ? k * std::conj(filter.a[m - i]) : Cx{0.0});
        }
        next[m] = k;
        std::copy(next, next + m + 1, filter.a);
        error *= 1.0 - std::norm(k);
        filter.order = m;
        filter.power = error;
    }
    return true;
}

} // namespace zel
