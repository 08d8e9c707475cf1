#include "cancel/least_squares.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zel {
namespace {

constexpr int K = kLeastSquaresTaps;
constexpr int kDelays[K] = {-2, -1, 0, 1, 2};
constexpr double kLoad = 1e-12;

bool Finite(ComplexValue v) { return std::isfinite(v.re) && std::isfinite(v.im); }

// Column j of A at sample n: ref[n - d_j], or 0 outside the block.
ComplexValue Column(const ComplexValue* reference, int count, int j, std::int64_t n) {
    const std::int64_t i = n - kDelays[j];
    return i >= 0 && i < count ? reference[i] : ComplexValue{0.0, 0.0};
}

} // namespace

bool SolveTapSystem(ComplexValue (&G)[kLeastSquaresTaps][kLeastSquaresTaps], const ComplexValue (&h)[kLeastSquaresTaps],
                    double loadFraction, ComplexValue (&c)[kLeastSquaresTaps]) {
    std::fill(c, c + K, ComplexValue{0.0, 0.0});
    double trace = 0.0;
    for (int i = 0; i < K; ++i) {
        trace = trace + G[i][i].re;
    }
    if (!(trace > 0.0) || !std::isfinite(trace)) {
        return false;
    }
    const double load = loadFraction * trace / static_cast<double>(K);
    for (int i = 0; i < K; ++i) {
        G[i][i].re = G[i][i].re + load;
        G[i][i].im = 0.0;
    }

    // Cholesky: G = R^H R with R upper triangular and a real positive diagonal, formed row by row from the
    // upper triangle of G.
    ComplexValue R[K][K] = {};
    for (int i = 0; i < K; ++i) {
        double diagonal = G[i][i].re;
        for (int k = 0; k < i; ++k) {
            diagonal = diagonal - (R[k][i].re * R[k][i].re + R[k][i].im * R[k][i].im);
        }
        if (!(diagonal > 0.0) || !std::isfinite(diagonal)) {
            return false;
        }
        const double root = std::sqrt(diagonal);
        R[i][i] = {root, 0.0};
        for (int j = i + 1; j < K; ++j) {
            // R[i][j] = (G[i][j] - sum_k conj(R[k][i]) R[k][j]) / R[i][i]
            ComplexValue v = G[i][j];
            for (int k = 0; k < i; ++k) {
                v.re = v.re - (R[k][i].re * R[k][j].re + R[k][i].im * R[k][j].im);
                v.im = v.im - (R[k][i].re * R[k][j].im - R[k][i].im * R[k][j].re);
            }
            R[i][j] = {v.re / root, v.im / root};
        }
    }
    // R^H w = h (forward), then R c = w (backward).
    ComplexValue w[K];
    for (int i = 0; i < K; ++i) {
        ComplexValue v = h[i];
        for (int k = 0; k < i; ++k) {
            // conj(R[k][i]) w[k]
            v.re = v.re - (R[k][i].re * w[k].re + R[k][i].im * w[k].im);
            v.im = v.im - (R[k][i].re * w[k].im - R[k][i].im * w[k].re);
        }
        w[i] = {v.re / R[i][i].re, v.im / R[i][i].re};
    }
    ComplexValue x[K];
    for (int i = K - 1; i >= 0; --i) {
        ComplexValue v = w[i];
        for (int k = i + 1; k < K; ++k) {
            v.re = v.re - (R[i][k].re * x[k].re - R[i][k].im * x[k].im);
            v.im = v.im - (R[i][k].re * x[k].im + R[i][k].im * x[k].re);
        }
        x[i] = {v.re / R[i][i].re, v.im / R[i][i].re};
    }
    for (int j = 0; j < K; ++j) {
        if (!Finite(x[j])) {
            return false;
        }
    }
    std::copy(x, x + K, c);
    return true;
}

namespace {

// The normal equations' terms of sample n, with the columns a[0 ... K-1] of A at n.
inline void AddSample(TapNormal& normal, const ComplexValue (&a)[K], ComplexValue x) {
    auto& G = normal.G;
    auto& h = normal.h;
    for (int i = 0; i < K; ++i) {
        // conj(a_i) x and conj(a_i) a_j
        h[i].re = h[i].re + (a[i].re * x.re + a[i].im * x.im);
        h[i].im = h[i].im + (a[i].re * x.im - a[i].im * x.re);
        for (int j = i; j < K; ++j) {
            G[i][j].re = G[i][j].re + (a[i].re * a[j].re + a[i].im * a[j].im);
            G[i][j].im = G[i][j].im + (a[i].re * a[j].im - a[i].im * a[j].re);
        }
    }
}

// Calls row(n, a) for n = 0 ... count - 1 in order, a[0 ... K-1] the columns of A at n: read straight from the
// block for the samples whose columns all lie within it (kDelays[K-1] ... count - 1 + kDelays[0]), zero-padded for
// the few at each end. The same values as Column gives everywhere, without its bounds test per sample.
template <typename Row>
void ForEachRow(const ComplexValue* reference, int count, Row&& row) {
    const std::int64_t insideFrom = std::min<std::int64_t>(kDelays[K - 1], count);
    const std::int64_t insideTo = std::max<std::int64_t>(insideFrom, count + kDelays[0]);
    ComplexValue a[K];
    const auto padded = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t n = from; n < to; ++n) {
            for (int j = 0; j < K; ++j) {
                a[j] = Column(reference, count, j, n);
            }
            row(n, a);
        }
    };
    padded(0, insideFrom);
    for (std::int64_t n = insideFrom; n < insideTo; ++n) {
        for (int j = 0; j < K; ++j) {
            a[j] = reference[n - kDelays[j]];
        }
        row(n, a);
    }
    padded(insideTo, count);
}

} // namespace

TapNormal AccumulateTapNormal(const ComplexValue* received, const ComplexValue* reference, int count) {
    // G = A^H A (Hermitian: its upper triangle is formed) and h = A^H received, sample by sample in order.
    TapNormal normal;
    ForEachRow(reference, count,
               [&](std::int64_t n, const ComplexValue (&a)[K]) { AddSample(normal, a, received[n]); });
    return normal;
}

void SubtractTaps(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual, int count,
                  const ComplexValue* c) {
    ForEachRow(reference, count, [&](std::int64_t n, const ComplexValue (&a)[K]) {
        ComplexValue y{0.0, 0.0};
        for (int j = 0; j < K; ++j) {
            y.re = y.re + (a[j].re * c[j].re - a[j].im * c[j].im);
            y.im = y.im + (a[j].re * c[j].im + a[j].im * c[j].re);
        }
        residual[n] = {received[n].re - y.re, received[n].im - y.im};
    });
}

bool CancelLeastSquares(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual,
                        int count, ComplexValue* taps) {
    std::fill(taps, taps + K, ComplexValue{0.0, 0.0});
    if (count <= 0) {
        return false;
    }
    TapNormal normal = AccumulateTapNormal(received, reference, count);
    ComplexValue c[K];
    if (!SolveTapSystem(normal.G, normal.h, kLoad, c)) {
        if (residual != received) {
            std::copy(received, received + count, residual);
        }
        return false;
    }

    SubtractTaps(received, reference, residual, count, c);
    std::copy(c, c + K, taps);
    return true;
}

} // namespace zel
