/*
 * Fits and applies a widened canceller in three steps that must share one CorrectionLayout, since
 * the taps carry no delays of their own. Each block is first reduced to a set of sums, so a window
 * can be solved again from any choice of blocks without touching their samples. The solve adds
 * those sums, factors once, and picks the span and its taps from that single factor. The
 * subtraction then runs the chosen taps over every sample, not just the sub-sampled ones.
 */
#include "cancel/correction_filter.h"

#include "cancel/nested_cholesky.h"
#include "cancel/normal_sums.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace zel {
namespace {

constexpr int K = kCorrectionTaps;
using Cx = std::complex<double>;

} // namespace

CorrectionLayout::CorrectionLayout(double samplesPerSymbol) {
    const int s = std::max(1, static_cast<int>(std::lround(samplesPerSymbol / 2.0)));
    step_ = std::max(1, static_cast<int>(std::floor(samplesPerSymbol / 3.0)));
    for (int j = 0; j < kLeastSquaresTaps; ++j) {
        delays_[j] = j - 2;
    }
    // Integer division puts the first pair just beyond the fine delays, so no delay occurs twice
    // and makes two columns identical. With T = 8, s = 4 and k0 = 1 give 4, 8 ... 32; with T = 2,
    // s = 1 and k0 = 3 give 3 ... 10.
    const int k0 = 2 / s + 1;
    for (int k = 0; k < kCorrectionPairs; ++k) {
        const int d = (k0 + k) * s;
        delays_[kLeastSquaresTaps + 2 * k] = d;
        delays_[kLeastSquaresTaps + 2 * k + 1] = -d;
    }
}

CorrectionNormal AccumulateCorrectionNormal(const ComplexValue* received, const ComplexValue* reference, int count,
                                            const CorrectionLayout& layout) {
    CorrectionNormal normal;
    int delays[K];
    for (int j = 0; j < K; ++j) {
        delays[j] = layout.Delay(j);
    }
    ComplexValue a[K];
    for (int n = 0; n < count; n += layout.Step()) {
        for (int j = 0; j < K; ++j) {
            a[j] = reference[n - delays[j]];
        }
        AddToNormal(a, K, received[n], normal);
    }
    return normal;
}

CorrectionFit SolveCorrection(const CorrectionNormal* const* blocks, int count, int maxSpan, double independence,
                              double loadFraction) {
    CorrectionFit fit;
    maxSpan = std::clamp(maxSpan, 0, kCorrectionPairs);
    const int size = kLeastSquaresTaps + 2 * maxSpan;
    Cx G[K][K] = {};
    Cx h[K] = {};
    double power = 0.0;
    double samples = 0.0;
    bool any = false;
    for (int b = 0; b < count; ++b) {
        if (blocks[b] == nullptr) {
            continue;
        }
        any = true;
        power += blocks[b]->power;
        samples += blocks[b]->samples;
        for (int i = 0; i < size; ++i) {
            h[i] += Cx{blocks[b]->h[i].re, blocks[b]->h[i].im};
            for (int j = i; j < size; ++j) {
                G[i][j] += Cx{blocks[b]->G[i][j].re, blocks[b]->G[i][j].im};
            }
        }
    }
    // Written as negated comparisons so that NaN sums are refused too.
    if (!any || !(samples > 0.0) || !(power > 0.0)) {
        return fit;
    }
    double trace = 0.0;
    for (int i = 0; i < size; ++i) {
        trace += G[i][i].real();
    }
    if (!(trace > 0.0) || !std::isfinite(trace)) {
        return fit;
    }
    const double load = loadFraction * trace / size;
    Cx R[K][K] = {};
    if (!FactorNested(G, size, load, R)) {
        return fit;
    }
    // R^H w = h: each span's residual power from the leading part of w.
    Cx w[K];
    ForwardNested(R, h, size, w);
    // The lower clamp keeps n positive for the logarithm. With 1000 samples and independence 0.5,
    // n = 500, so a further pair must lower n ln RSS by more than 4 ln 500, about 24.9, to be
    // kept.
    const double n = samples * std::clamp(independence, 1e-9, 1.0);
    double explained = 0.0;
    int index = 0;
    double best = std::numeric_limits<double>::infinity();
    for (int p = 0; p <= maxSpan; ++p) {
        // index carries over between spans, so each |w|^2 is added once: five for span 0, then two
        // per pair.
        for (; index < kLeastSquaresTaps + 2 * p; ++index) {
            explained += std::norm(w[index]);
        }
        // The floor keeps the logarithm finite when rounding or an exact fit brings explained up
        // to power.
        const double rss = std::max(power - explained, power * 1e-15);
        const double bic = n * std::log(rss) + 2.0 * (kLeastSquaresTaps + 2 * p) * std::log(n);
        fit.criterion[p] = bic;
        // Strict comparison: on a tie the shorter span stays.
        if (bic < best) {
            best = bic;
            fit.span = p;
        }
    }
    // R c = w over the kept span's leading part.
    const int taps = kLeastSquaresTaps + 2 * fit.span;
    Cx c[K];
    if (!BackwardNested(R, w, taps, c)) {
        fit.span = 0;
        return fit;
    }
    for (int i = 0; i < taps; ++i) {
        fit.taps[i] = {c[i].real(), c[i].imag()};
    }
    fit.solved = true;
    return fit;
}

void SubtractCorrection(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual, int count,
                        const CorrectionLayout& layout, int span, const ComplexValue* taps) {
    const int size = layout.Taps(std::clamp(span, 0, kCorrectionPairs));
    int delays[K];
    for (int j = 0; j < size; ++j) {
        delays[j] = layout.Delay(j);
    }
    for (int n = 0; n < count; ++n) {
        ComplexValue y{0.0, 0.0};
        for (int j = 0; j < size; ++j) {
            const ComplexValue a = reference[n - delays[j]];
            y.re += a.re * taps[j].re - a.im * taps[j].im;
            y.im += a.re * taps[j].im + a.im * taps[j].re;
        }
        // received is read only at n, after y is complete, so writing in place is fine; reference
        // must stay separate, because later samples still read its earlier values.
        residual[n] = {received[n].re - y.re, received[n].im - y.im};
    }
}

} // namespace zel
