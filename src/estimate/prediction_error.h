// Prediction-error (whitening) filter of a stretch of complex samples, from its own autocorrelation.
//
// With r(k) = (1 / N) sum_n x(n + k) conj(x(n)) over the N samples x[from ... to) (k = 0 ... order; products only
// where both samples lie in the stretch), the Levinson-Durbin recursion gives a_0 = 1, a_1 ... a_order minimising the
// forward error e(n) = sum_k a_k x(n - k) for a stationary process of that autocorrelation, and its power (the
// variance left after prediction). The backward filter, e(n) = sum_k conj(a_k) x(n + k), whitens the same process
// predicted from the samples after n (used where no samples precede). A process with a shaped spectrum (noise plus a
// narrow-band signal) leaves a nearly white error; white noise leaves a_k close to 0.
//
// Returns false, with a = {1, 0, ...} and power = r(0), when the stretch is shorter than 2 (order + 1) samples or
// r(0) is not above 0 or not finite; also false when a reflection coefficient reaches 1 in magnitude (a stretch
// predicted exactly, such as a pure tone), the filter then kept at the orders below it. Reference: J. Makhoul,
// "Linear prediction: a tutorial review", Proc. IEEE 63(4), 1975.
#pragma once

#include <complex>

#include "dsp/types.h"

namespace zel {

inline constexpr int kMaxPredictionOrder = 32;

struct PredictionErrorFilter {
    int order = 0;                                        // 0 ... kMaxPredictionOrder
    std::complex<double> a[kMaxPredictionOrder + 1] = {}; // a[0] = 1
    double power = 0.0;                                   // the error's power per sample
};

// order 0 ... kMaxPredictionOrder (clamped); 0 <= from <= to.
// floor >= 0: r(0) taken as (1 + floor) r(0), as if white noise of floor r(0) were added (it bounds how far the filter
// lifts a part of the spectrum that holds next to nothing).
bool FitPredictionError(const ComplexValue* x, int from, int to, int order, PredictionErrorFilter& filter,
                        double floor = 0.0);

} // namespace zel
