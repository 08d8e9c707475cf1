#include "cancel/whitened_taps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "estimate/prediction_error.h"

namespace zel {
namespace {

constexpr int K = kLeastSquaresTaps;
constexpr double kFirstPassLoad = 1e-12; // the plain canceller's load
// The whitening filter's white floor, relative to the residual's power: a part of the band the residual holds next
// to nothing in (a recording without noise there) is lifted by at most 30 dB.
constexpr double kWhiteningFloor = 1e-3;

using Cx = std::complex<double>;

Cx At(const ComplexValue* v, int count, int i) { return i >= 0 && i < count ? Cx{v[i].re, v[i].im} : Cx{0.0, 0.0}; }

void Scale(TapNormal& normal, double by) {
    for (int i = 0; i < K; ++i) {
        normal.h[i].re *= by;
        normal.h[i].im *= by;
        for (int j = i; j < K; ++j) {
            normal.G[i][j].re *= by;
            normal.G[i][j].im *= by;
        }
    }
}

// The columns and received values summed over `step` samples (a boxcar, whose nulls fall where the decimation
// folds frequencies onto the carrier's band) and taken every step-th sample: xd[m] = sum_i x[m step - i],
// rd[m][j] = the same of the reference at m step - d_j (0 beyond the block), m = 1 ... (count - 1) / step.
void Decimate(const ComplexValue* received, const ComplexValue* reference, int count, int step, std::vector<Cx>& xd,
              std::vector<std::array<Cx, K>>& rd) {
    const int M = (count - 1) / step + 1;
    xd.assign(static_cast<std::size_t>(M), Cx{0.0, 0.0});
    rd.assign(static_cast<std::size_t>(M), std::array<Cx, K>{});
    for (int m = 0; m < M; ++m) {
        const int n = m * step;
        Cx x = 0.0;
        for (int i = 0; i < step; ++i) {
            x += At(received, count, n - i);
        }
        xd[static_cast<std::size_t>(m)] = x;
        for (int j = 0; j < K; ++j) {
            Cx r = 0.0;
            for (int i = 0; i < step; ++i) {
                r += At(reference, count, n + K / 2 - j - i); // the column of delay j - 2
            }
            rd[static_cast<std::size_t>(m)][static_cast<std::size_t>(j)] = r;
        }
    }
}

} // namespace

TapNormal AccumulateWhitenedTapNormal(const ComplexValue* received, const ComplexValue* reference, int count, int order,
                                      int step, const TapNormal* known) {
    step = std::max(step, 1);
    const auto plain = [&]() { return known != nullptr ? *known : AccumulateTapNormal(received, reference, count); };
    const int p = std::clamp(order, 1, kMaxPredictionOrder);
    if (count < 4 * (p + K)) {
        return plain();
    }
    // The samples the whitened equations take: every sample, or where the steps are many, boxcar sums every
    // step-th sample (xd, rd: the received values and the five columns there).
    const bool decimated = step > 1;
    std::vector<Cx> xd;
    std::vector<std::array<Cx, K>> rd;
    if (decimated) {
        Decimate(received, reference, count, step, xd, rd);
    }
    const int M = decimated ? static_cast<int>(xd.size()) : count;
    if (M < 4 * (p + K)) {
        return plain();
    }
    const auto column = [&](int m, int j) {
        return decimated ? rd[static_cast<std::size_t>(m)][static_cast<std::size_t>(j)]
                         : At(reference, count, m + K / 2 - j);
    };
    const auto value = [&](int m) { return decimated ? xd[static_cast<std::size_t>(m)] : At(received, count, m); };
    // The residual over the stretch at the block's middle, with the taps of the samples it spans.
    const int length = std::min(M, kWhiteningStretch);
    const int from = (M - length) / 2;
    const int lo = std::max(0, (from - 1) * step);
    const int hi = std::min(count, (from + length) * step + K);
    // (a stretch that spans the block: its plain equations)
    TapNormal solving = lo == 0 && hi == count ? plain() : AccumulateTapNormal(received + lo, reference + lo, hi - lo);
    ComplexValue c[K];
    if (!SolveTapSystem(solving.G, solving.h, kFirstPassLoad, c)) {
        return plain();
    }
    std::vector<ComplexValue> residual(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        Cx y = value(from + i);
        for (int j = 0; j < K; ++j) {
            y -= Cx{c[j].re, c[j].im} * column(from + i, j);
        }
        residual[static_cast<std::size_t>(i)] = {y.real(), y.imag()};
    }
    PredictionErrorFilter filter;
    const bool whitened =
        FitPredictionError(residual.data(), 0, length, p, filter, kWhiteningFloor) && filter.order > 0;
    if (!(filter.power > 0.0) || !std::isfinite(filter.power)) {
        return plain();
    }
    if (!whitened) {
        TapNormal scaled = plain();
        Scale(scaled, 1.0 / filter.power);
        return scaled;
    }
    const int q = filter.order;
    TapNormal normal;
    const auto add = [&](const Cx(&a)[K], Cx x) {
        for (int i = 0; i < K; ++i) {
            const Cx ai = std::conj(a[i]);
            const Cx hx = ai * x;
            normal.h[i].re += hx.real();
            normal.h[i].im += hx.imag();
            for (int j = i; j < K; ++j) {
                const Cx g = ai * a[j];
                normal.G[i][j].re += g.real();
                normal.G[i][j].im += g.imag();
            }
        }
    };
    Cx a[K];
    if (!decimated) {
        // Every sample: the whitened reference at n + 2 ... n - 2 (the columns of delays -2 ... 2), kept as n
        // moves on.
        const auto whiten = [&](const ComplexValue* v, int m) {
            Cx sum = 0.0;
            for (int k = 0; k <= q; ++k) {
                sum += filter.a[k] * At(v, count, m - k);
            }
            return sum;
        };
        for (int i = 0; i + 1 < K; ++i) {
            a[i] = whiten(reference, q + K / 2 - 1 - i);
        }
        for (int n = q; n < count; ++n) {
            for (int j = K - 1; j > 0; --j) {
                a[j] = a[j - 1];
            }
            a[0] = whiten(reference, n + K / 2);
            add(a, whiten(received, n));
        }
    } else {
        for (int m = q; m < M; ++m) {
            Cx x = 0.0;
            for (int j = 0; j < K; ++j) {
                a[j] = 0.0;
            }
            for (int k = 0; k <= q; ++k) {
                const auto back = static_cast<std::size_t>(m - k);
                x += filter.a[k] * xd[back];
                for (int j = 0; j < K; ++j) {
                    a[j] += filter.a[k] * rd[back][static_cast<std::size_t>(j)];
                }
            }
            add(a, x);
        }
    }
    Scale(normal, 1.0 / filter.power);
    return normal;
}

} // namespace zel
