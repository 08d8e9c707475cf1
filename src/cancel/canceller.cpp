#include "cancel/canceller.h"

#include <cstddef>

namespace zel {
namespace {

constexpr int kChainTapCount = 5;
constexpr double kChainStepSize = 0.001;

// One pass over the block, then the history update.
void CancelPass(AdaptiveCanceller& state, const ComplexValue* received, const ComplexValue* reference,
                ComplexValue* residual, int count) {
    const int n = state.tapCount;
    const double mu = state.stepSize;
    ComplexValue* w = state.slots.data();
    ComplexValue* x = w + n;
    ComplexValue* history = w + 2 * n;

    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < n; ++j) {
            x[j] = j <= i ? reference[i - j] : history[n - (j - i)];
        }
        const ComplexValue y = ConjugateDot(w, x, n);
        const ComplexValue e = {received[i].re - y.re, received[i].im - y.im};
        residual[i] = e;
        for (int j = 0; j < n; ++j) {
            // g = x[j] conj(e), with the weights as they were when y was formed.
            const double gRe = Chop(x[j].re * e.re + x[j].im * e.im);
            const double gIm = Chop(x[j].im * e.re - x[j].re * e.im);
            w[j].re = w[j].re + Chop(mu * gRe);
            w[j].im = w[j].im + Chop(mu * gIm);
        }
    }

    if (count >= n) {
        for (int k = 0; k < n; ++k) {
            history[k] = reference[count - n + k];
        }
    } else {
        // A block shorter than the filter: the newest n - count values of the old history, then the block.
        for (int k = 0; k < n - count; ++k) {
            history[k] = history[k + count];
        }
        for (int k = 0; k < count; ++k) {
            history[n - count + k] = reference[k];
        }
    }
}

} // namespace

AdaptiveCanceller MakeChainCanceller() {
    return {kChainTapCount, kChainStepSize,
            std::vector<ComplexValue>(3 * static_cast<std::size_t>(kChainTapCount), ComplexValue{0.0, 0.0}), 0};
}

ComplexValue ConjugateDot(const ComplexValue* a, const ComplexValue* b, int n) {
    ComplexValue s = {0.0, 0.0};
    for (int j = 0; j < n; ++j) {
        const double tRe = Chop(a[j].re * b[j].re + a[j].im * b[j].im);
        const double tIm = Chop(a[j].re * b[j].im - a[j].im * b[j].re);
        s.re = s.re + tRe;
        s.im = s.im + tIm;
    }
    return s;
}

void CancelBlock(AdaptiveCanceller& state, const ComplexValue* received, const ComplexValue* reference,
                 ComplexValue* residual, int count) {
    if (count <= 0) {
        // Every pass over an empty block is empty: nothing to write, weights and history stay.
        if (state.extraPasses > 0) {
            state.extraPasses = 0;
        }
        return;
    }
    for (;;) {
        CancelPass(state, received, reference, residual, count);
        if (state.extraPasses < 1) {
            return;
        }
        --state.extraPasses;
    }
}

} // namespace zel
