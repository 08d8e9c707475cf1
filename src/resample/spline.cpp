#include "resample/spline.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace zel {

bool SplineResample(const double* x, const ComplexValue* y, int n, const double* xq, ComplexValue* out, int nq) {
    // Fewer than four knots cannot carry both not-a-knot conditions; the spacings would not be used either.
    if (n <= 3) {
        return false;
    }
    const auto size = static_cast<std::size_t>(n);
    std::vector<double> h(size - 1);
    std::vector<ComplexValue> d(size - 1);
    for (std::size_t i = 0; i + 1 < size; ++i) {
        h[i] = x[i + 1] - x[i];
        d[i] = {(y[i + 1].re - y[i].re) / h[i], (y[i + 1].im - y[i].im) / h[i]};
    }

    std::vector<ComplexValue> slopes(size, ComplexValue{0.0, 0.0}); // the right-hand side, then the solution
    SplineRightHandSide(slopes.data(), n, x, h.data(), d.data());

    std::optional<BandMatrix> matrix;
    {
        std::vector<double> rows(3 * size);
        SplineBandRows(rows.data(), n, x, h.data());
        matrix = MakeBandMatrix(rows.data(), {-1, 0, 1}, n, n);
    }
    const bool solved = SolveBand(*matrix, slopes.data(), n);
    matrix.reset();
    if (solved) {
        EvaluatePiecewiseCubic(x, y, h.data(), d.data(), slopes.data(), n, xq, out, nq);
    }
    return solved;
}

void SplineRightHandSide(ComplexValue* rhs, int n, const double* x, const double* h, const ComplexValue* d) {
    const double x31 = x[2] - x[0];
    const double xn = x[n - 1] - x[n - 3];

    const double firstWeight = ((x31 * 2.0) + h[0]) * h[1];
    const double firstSquare = h[0] * h[0];
    rhs[0].re = (firstWeight * d[0].re + firstSquare * d[1].re) / x31;
    rhs[0].im = (firstWeight * d[0].im + firstSquare * d[1].im) / x31;

    for (int k = 1; k <= n - 2; ++k) {
        rhs[k].re = (d[k - 1].re * h[k] + d[k].re * h[k - 1]) * 3.0;
        rhs[k].im = (d[k - 1].im * h[k] + d[k].im * h[k - 1]) * 3.0;
    }

    const double lastWeight = ((xn * 2.0) + h[n - 2]) * h[n - 3];
    const double lastSquare = h[n - 2] * h[n - 2];
    rhs[n - 1].re = (lastWeight * d[n - 2].re + lastSquare * d[n - 3].re) / xn;
    rhs[n - 1].im = (lastWeight * d[n - 2].im + lastSquare * d[n - 3].im) / xn;
}

void SplineBandRows(double* B, int n, const double* x, const double* h) {
    const double x31 = x[2] - x[0];
    const double xn = x[n - 1] - x[n - 3];
    // Row 0 is the not-a-knot condition at x[1]: h[1] slope[0] + x31 slope[1].
    B[0] = x31;
    B[1] = h[1];
    B[2] = 0.0;
    for (int k = 1; k <= n - 2; ++k) {
        double* row = B + 3 * static_cast<std::ptrdiff_t>(k);
        row[0] = h[k - 1];
        row[1] = (h[k - 1] + h[k]) * 2.0;
        row[2] = h[k];
    }
    // Row n-1 is the not-a-knot condition at x[n-2]: xn slope[n-2] + h[n-3] slope[n-1].
    double* last = B + 3 * static_cast<std::ptrdiff_t>(n - 1);
    last[0] = 0.0;
    last[1] = h[n - 3];
    last[2] = xn;
}

std::optional<BandMatrix> MakeBandMatrix(const double* B, const std::array<int, 3>& offsets, int rows,
                                         int columns) {
    if (rows != columns) {
        return std::nullopt;
    }
    const int n = rows;
    BandMatrix matrix;
    std::size_t total = 0;
    for (const int offset : offsets) {
        const int length = n - std::abs(offset);
        total += length > 0 ? static_cast<std::size_t>(length) : 0;
    }
    matrix.entries.reserve(total);
    for (std::size_t c = 0; c < offsets.size(); ++c) {
        const int offset = offsets[c];
        for (int q = 1; q <= n; ++q) {
            const int row = q + offset;
            if (row >= 1 && row <= n) {
                matrix.entries.push_back({row, q, B[3 * static_cast<std::ptrdiff_t>(row - 1) + c]});
            }
        }
    }
    matrix.entryCount = static_cast<int>(matrix.entries.size());
    matrix.order = n;
    return matrix;
}

bool SolveBand(const BandMatrix& A, ComplexValue* X, int n) {
    if (n <= 0) {
        return true;
    }
    const BandEntry* entries = A.entries.data();
    const BandEntry* diag = entries + (n - 1); // diag(k) = diag[k].coefficient
    if (n == 1) {
        X[0].re = X[0].re / diag[0].coefficient;
        X[0].im = X[0].im / diag[0].coefficient;
        return true;
    }
    const BandEntry* upper = entries;                // upper(k) = upper[k].coefficient, k = 0 ... n-2
    const BandEntry* lower = entries + (2 * n - 2); // lower(k) = lower[k].coefficient, k = 1 ... n-1

    const auto size = static_cast<std::size_t>(n);
    std::vector<double> r(size);
    std::vector<double> s(size);
    std::vector<ComplexValue> w(size);

    r[0] = diag[0].coefficient;
    s[0] = upper[0].coefficient;
    w[0] = X[0];
    for (int k = 1; k <= n - 2; ++k) {
        const double lowerK = lower[k].coefficient;
        w[k].re = X[k].re / lowerK - w[k - 1].re / r[k - 1];
        w[k].im = X[k].im / lowerK - w[k - 1].im / r[k - 1];
        r[k] = diag[k].coefficient / lowerK - s[k - 1] / r[k - 1];
        s[k] = upper[k].coefficient / lowerK;
    }

    const int last = n - 1;
    const double lowerLast = lower[last].coefficient;
    const double pivot = diag[last].coefficient / lowerLast - s[last - 1] / r[last - 1];
    w[last].re = X[last].re / lowerLast - w[last - 1].re / r[last - 1];
    w[last].im = X[last].im / lowerLast - w[last - 1].im / r[last - 1];
    X[last].re = w[last].re / pivot;
    X[last].im = w[last].im / pivot;

    for (int k = n - 2; k >= 0; --k) {
        X[k].re = (w[k].re - X[k + 1].re * s[k]) / r[k];
        X[k].im = (w[k].im - X[k + 1].im * s[k]) / r[k];
    }
    return true;
}

void EvaluatePiecewiseCubic(const double* x, const ComplexValue* y, const double* h, const ComplexValue* d,
                            const ComplexValue* slopes, int n, const double* xq, ComplexValue* out, int nq) {
    if (n < 2 || nq <= 0) {
        return;
    }
    // Four coefficients per interval in the order c3, c2, c1, c0.
    const auto intervals = static_cast<std::size_t>(n - 1);
    std::vector<ComplexValue> coefficients(4 * intervals);
    for (std::size_t i = 0; i < intervals; ++i) {
        const double hh = h[i] * h[i];
        ComplexValue* c = coefficients.data() + 4 * i;
        c[0].re = ((slopes[i].re + slopes[i + 1].re) - d[i].re * 2.0) / hh;
        c[0].im = ((slopes[i].im + slopes[i + 1].im) - d[i].im * 2.0) / hh;
        c[1].re = ((d[i].re * 3.0 - slopes[i].re * 2.0) - slopes[i + 1].re) / h[i];
        c[1].im = ((d[i].im * 3.0 - slopes[i].im * 2.0) - slopes[i + 1].im) / h[i];
        c[2] = slopes[i];
        c[3] = y[i];
    }

    // The cursor only moves forward. A scan that finds no knot beyond the query leaves it in place; the same
    // scan then also fails for every later query at or above that one, so such queries skip it. This keeps
    // non-decreasing queries past the last knot linear without changing which interval any query gets.
    int cursor = 1;
    bool scanFailed = false;
    double failedQuery = 0.0;
    for (int m = 0; m < nq; ++m) {
        const double q = xq[m];
        int interval = n - 2;
        const bool knownToFail = std::isnan(q) || (scanFailed && q >= failedQuery);
        if (!knownToFail) {
            int j = cursor;
            while (j <= n - 1 && !(x[j] > q)) {
                ++j;
            }
            if (j <= n - 1) {
                interval = j - 1;
                cursor = j;
                scanFailed = false;
            } else {
                scanFailed = true;
                failedQuery = q;
            }
        }
        const double t = q - x[interval];
        const ComplexValue* c = coefficients.data() + 4 * static_cast<std::size_t>(interval);
        ComplexValue v = c[0];
        v.re = v.re * t + c[1].re;
        v.im = v.im * t + c[1].im;
        v.re = v.re * t + c[2].re;
        v.im = v.im * t + c[2].im;
        v.re = v.re * t + c[3].re;
        v.im = v.im * t + c[3].im;
        out[m] = v;
    }
}

} // namespace zel
