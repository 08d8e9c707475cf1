#include "resample/spline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "resample/spline_lanes.h"

namespace zel {
namespace {

// The interval of each query in turn (n >= 2 knots): the first knot x[j] > q with j from a cursor that starts at 1
// and only moves forward gives interval j - 1; none up to x[n-1] gives interval n - 2 and leaves the cursor. A scan
// that finds no knot beyond a query also fails for every later query at or above that one, so such queries skip
// it: non-decreasing queries past the last knot stay linear without changing which interval any query gets.
class IntervalCursor {
public:
    IntervalCursor(const double* x, int n) : x_(x), n_(n) {}

    int Next(double q) {
        const bool knownToFail = std::isnan(q) || (scanFailed_ && q >= failedQuery_);
        if (knownToFail) {
            return n_ - 2;
        }
        int j = cursor_;
        while (j <= n_ - 1 && !(x_[j] > q)) {
            ++j;
        }
        if (j <= n_ - 1) {
            cursor_ = j;
            scanFailed_ = false;
            return j - 1;
        }
        scanFailed_ = true;
        failedQuery_ = q;
        return n_ - 2;
    }

private:
    const double* x_;
    int n_;
    int cursor_ = 1;
    bool scanFailed_ = false;
    double failedQuery_ = 0.0;
};

} // namespace

bool SplineResample(const double* x, const ComplexValue* y, int n, const double* xq, ComplexValue* out, int nq) {
    // Fewer than four knots cannot carry both not-a-knot conditions; the spacings would not be used either.
    if (n <= 3) {
        return false;
    }
    const auto size = static_cast<std::size_t>(n);
    // Every element of the scratch arrays is written before it is read, so none of them is cleared first.
    const auto h = std::make_unique_for_overwrite<double[]>(size - 1);
    const auto d = std::make_unique_for_overwrite<ComplexValue[]>(size - 1);
    for (std::size_t i = 0; i + 1 < size; ++i) {
        h[i] = x[i + 1] - x[i];
        d[i] = {(y[i + 1].re - y[i].re) / h[i], (y[i + 1].im - y[i].im) / h[i]};
    }

    const auto slopes = std::make_unique_for_overwrite<ComplexValue[]>(size); // right-hand side, then solution
    SplineRightHandSide(slopes.get(), n, x, h.get(), d.get());

    std::optional<BandMatrix> matrix;
    {
        const auto rows = std::make_unique_for_overwrite<double[]>(3 * size);
        SplineBandRows(rows.get(), n, x, h.get());
        matrix = MakeBandMatrix(rows.get(), {-1, 0, 1}, n, n);
    }
    const bool solved = SolveBand(*matrix, slopes.get(), n);
    matrix.reset();
    if (solved) {
        EvaluatePiecewiseCubic(x, y, h.get(), d.get(), slopes.get(), n, xq, out, nq);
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
        // Columns q with both q and q + offset in 1 ... n.
        const int first = std::max(1, 1 - offset);
        const int last = std::min(n, n - offset);
        for (int q = first; q <= last; ++q) {
            const int row = q + offset;
            matrix.entries.push_back({row, q, B[3 * static_cast<std::size_t>(row - 1) + c]});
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

    // The reduced right-hand side w[k] is kept in X[k]: X[k] is not read again once w[k] is formed, and the
    // back substitution reads w[k] just before it overwrites it with the solution.
    const auto size = static_cast<std::size_t>(n);
    const auto r = std::make_unique_for_overwrite<double[]>(size);
    const auto s = std::make_unique_for_overwrite<double[]>(size);
    const auto at = [](int k) { return static_cast<std::size_t>(k); };

    r[0] = diag[0].coefficient;
    s[0] = upper[0].coefficient;
    for (int k = 1; k <= n - 2; ++k) {
        const double lowerK = lower[k].coefficient;
        X[k].re = X[k].re / lowerK - X[k - 1].re / r[at(k - 1)];
        X[k].im = X[k].im / lowerK - X[k - 1].im / r[at(k - 1)];
        r[at(k)] = diag[k].coefficient / lowerK - s[at(k - 1)] / r[at(k - 1)];
        s[at(k)] = upper[k].coefficient / lowerK;
    }

    const int last = n - 1;
    const double lowerLast = lower[last].coefficient;
    const double pivot = diag[last].coefficient / lowerLast - s[at(last - 1)] / r[at(last - 1)];
    const double wLastRe = X[last].re / lowerLast - X[last - 1].re / r[at(last - 1)];
    const double wLastIm = X[last].im / lowerLast - X[last - 1].im / r[at(last - 1)];
    X[last].re = wLastRe / pivot;
    X[last].im = wLastIm / pivot;

    for (int k = n - 2; k >= 0; --k) {
        X[k].re = (X[k].re - X[k + 1].re * s[at(k)]) / r[at(k)];
        X[k].im = (X[k].im - X[k + 1].im * s[at(k)]) / r[at(k)];
    }
    return true;
}

void EvaluatePiecewiseCubic(const double* x, const ComplexValue* y, const double* h, const ComplexValue* d,
                            const ComplexValue* slopes, int n, const double* xq, ComplexValue* out, int nq) {
    if (n < 2 || nq <= 0) {
        return;
    }
    // The cubic of one interval: c3, c2, c1, c0 (coefficients of t^3, t^2, t and 1). They are formed when a
    // query first lands in the interval and kept while the following queries stay there, so no array of
    // coefficients is needed; each interval's values are the same whenever they are formed.
    int current = -1;
    ComplexValue c3{}, c2{}, c1{}, c0{};
    const auto coefficientsOf = [&](int i) {
        const double hh = h[i] * h[i];
        c3.re = ((slopes[i].re + slopes[i + 1].re) - d[i].re * 2.0) / hh;
        c3.im = ((slopes[i].im + slopes[i + 1].im) - d[i].im * 2.0) / hh;
        c2.re = ((d[i].re * 3.0 - slopes[i].re * 2.0) - slopes[i + 1].re) / h[i];
        c2.im = ((d[i].im * 3.0 - slopes[i].im * 2.0) - slopes[i + 1].im) / h[i];
        c1 = slopes[i];
        c0 = y[i];
        current = i;
    };

    IntervalCursor search(x, n);
    for (int m = 0; m < nq; ++m) {
        const double q = xq[m];
        const int interval = search.Next(q);
        if (interval != current) {
            coefficientsOf(interval);
        }
        const double t = q - x[interval];
        ComplexValue v = c3;
        v.re = v.re * t + c2.re;
        v.im = v.im * t + c2.im;
        v.re = v.re * t + c1.re;
        v.im = v.im * t + c1.im;
        v.re = v.re * t + c0.re;
        v.im = v.im * t + c0.im;
        out[m] = v;
    }
}

} // namespace zel

namespace zel {
namespace {

// Both parts of a ComplexValue side by side: +, -, * and / act on each part as the scalar operations do, one IEEE
// operation per part, so the results are those of the part-by-part formulas (two parts per instruction).
typedef double Pair __attribute__((vector_size(16)));

inline Pair Load(const ComplexValue& v) {
    Pair p;
    std::memcpy(&p, &v, sizeof p);
    return p;
}

inline void Store(ComplexValue& v, Pair p) { std::memcpy(&v, &p, sizeof p); }

inline Pair Both(double a) { return Pair{a, a}; }

// The interval of each query by EvaluatePiecewiseCubic's search (a cursor that only moves forward); true when the
// intervals never decrease from one query to the next.
bool QueryIntervals(const double* x, int n, const double* xq, int nq, int* intervals) {
    IntervalCursor search(x, n);
    bool ordered = true;
    int previous = 0;
    for (int m = 0; m < nq; ++m) {
        const int interval = search.Next(xq[m]);
        ordered = ordered && interval >= previous;
        previous = interval;
        intervals[m] = interval;
    }
    return ordered;
}

// The cubic of interval i (c3, c2, c1, c0) as EvaluatePiecewiseCubic forms it, and its value at offset t by the
// same Horner steps.
struct Cubic {
    Pair c3, c2, c1, c0;

    Cubic(const ComplexValue* y, const double* h, const ComplexValue* d, const ComplexValue* slopes, int i) {
        const double hh = h[i] * h[i];
        c1 = Load(slopes[i]);
        const Pair next = Load(slopes[i + 1]);
        const Pair di = Load(d[i]);
        c3 = ((c1 + next) - di * Both(2.0)) / Both(hh);
        c2 = ((di * Both(3.0) - c1 * Both(2.0)) - next) / Both(h[i]);
        c0 = Load(y[i]);
    }

    Pair At(double t) const {
        const Pair tt = Both(t);
        Pair v = c3;
        v = v * tt + c2;
        v = v * tt + c1;
        v = v * tt + c0;
        return v;
    }
};

// The last row of knots over x[0 ... n-1] (its lower coefficient x[n-1] - x[n-3]) and the elimination's last
// pivot, from the spacings h and the factors r, s of the rows before it; the knots are then ready with n knots.
void FinishLastRow(const double* x, int n, const double* h, const double* r, const double* s, SplineKnots& knots) {
    const double xn = x[n - 1] - x[n - 3];
    const int last = n - 1;
    knots.pivot = h[n - 3] / xn - s[last - 1] / r[last - 1];
    knots.lowerLast = xn;
    knots.n = n;
}

} // namespace

bool PrepareSplineKnots(const double* x, int n, SplineKnots& knots) {
    knots.x = x;
    knots.n = 0;
    knots.queryGrid = nullptr;
    knots.queryCount = 0;
    knots.whole = nullptr;
    knots.unit = false;
    if (n <= 3) {
        return false;
    }
    const auto size = static_cast<std::size_t>(n);
    knots.h.resize(size - 1);
    double* h = knots.h.data();
    bool unit = true;
    for (std::size_t i = 0; i + 1 < size; ++i) {
        h[i] = x[i + 1] - x[i];
        unit = unit && h[i] == 1.0;
    }
    knots.unit = unit;
    // The rows as SplineBandRows makes them (upper, diagonal, lower), then the coefficient-only half of
    // SolveBand's elimination: r[k] = diag(k) / lower(k) - s[k-1] / r[k-1] and s[k] = upper(k) / lower(k). The
    // quotients of each row's own coefficients are formed first, then the recurrence. An inner row's lower
    // coefficient is the spacing h[k]; the last row's (x[n-1] - x[n-3]) is kept apart (lowerLast).
    const double x31 = x[2] - x[0];
    knots.r.resize(size - 1);
    knots.s.resize(size - 1);
    double* r = knots.r.data();
    double* s = knots.s.data();
    r[0] = h[1];
    s[0] = x31;
    for (int k = 1; k <= n - 2; ++k) {
        r[k] = ((h[k - 1] + h[k]) * 2.0) / h[k];
        s[k] = h[k - 1] / h[k];
    }
    for (int k = 1; k <= n - 2; ++k) {
        r[k] = r[k] - s[k - 1] / r[k - 1];
    }
    FinishLastRow(x, n, h, r, s, knots);
    return true;
}

bool PrefixSplineKnots(const SplineKnots& whole, int n, SplineKnots& prefix) {
    prefix.x = whole.x;
    prefix.n = 0;
    prefix.queryGrid = nullptr;
    prefix.queryCount = 0;
    prefix.whole = whole.whole != nullptr ? whole.whole : &whole;
    prefix.unit = prefix.whole->unit;
    if (n <= 3 || n > whole.n) {
        return false;
    }
    // Rows 1 ... n-2 are inner rows of the whole too (lower = h there), and the elimination's factors of a row
    // depend only on the rows before it: r and s up to n-2 are the whole's. The last row and the pivot are made
    // as PrepareSplineKnots makes them.
    const SplineKnots& rows = *prefix.whole;
    FinishLastRow(whole.x, n, rows.h.data(), rows.r.data(), rows.s.data(), prefix);
    return true;
}

void PrepareSplineQueries(SplineKnots& knots, const double* xq, int nq) {
    const int queries = std::max(nq, 0);
    knots.queryIntervals.resize(static_cast<std::size_t>(queries));
    knots.queriesOrdered = QueryIntervals(knots.x, knots.n, xq, queries, knots.queryIntervals.data());
    knots.queryGrid = xq;
    knots.queryCount = queries;
}

bool SplineResample(const SplineKnots& knots, const ComplexValue* y, const double* xq, ComplexValue* out, int nq,
                    SplineScratch& scratch) {
    const int n = knots.n;
    if (n <= 3) {
        return false;
    }
    const auto size = static_cast<std::size_t>(n);
    if (scratch.slopes.size() < size) {
        scratch.slopes.resize(size);
    }
    const int queries = nq > 0 ? nq : 0;
    const bool known = xq == knots.queryGrid && queries <= knots.queryCount;
    if (!known && scratch.intervals.size() < static_cast<std::size_t>(queries)) {
        scratch.intervals.resize(static_cast<std::size_t>(queries));
    }
    // A prefix of ordered intervals is ordered; the unordered evaluation gives the same values in any case.
    const int* intervals = known ? knots.queryIntervals.data() : scratch.intervals.data();
    const bool ordered =
        known ? knots.queriesOrdered : QueryIntervals(knots.x, n, xq, queries, scratch.intervals.data());
    if (ordered && spline_lanes::ResampleInLanes(knots, y, xq, intervals, queries, out, scratch.slopes.data())) {
        return true;
    }
    if (scratch.d.size() < size - 1) {
        scratch.d.resize(size - 1);
    }
    const double* x = knots.x;
    const SplineKnots& rows = knots.whole != nullptr ? *knots.whole : knots; // rows 1 ... n-2 and the factors
    const double* h = rows.h.data();
    const double* r = rows.r.data();
    const double* s = rows.s.data();
    ComplexValue* d = scratch.d.data();
    ComplexValue* X = scratch.slopes.data();

    // The two sweeps of the elimination run one row after the other, each step waiting for a division; the work
    // that does not wait for them goes into the same loops, where it costs little: the divided differences and the
    // right-hand side (SplineRightHandSide, each row after the first divided by its lower coefficient: the first
    // step of SolveBand's elimination) in the forward sweep, the cubics of the intervals whose slopes are final in
    // the back substitution. Every value is formed as the plain resampler forms it.
    const double x31 = x[2] - x[0];
    const double xn = x[n - 1] - x[n - 3];
    Store(d[0], (Load(y[1]) - Load(y[0])) / Both(h[0]));
    Store(d[1], (Load(y[2]) - Load(y[1])) / Both(h[1]));
    const double firstWeight = ((x31 * 2.0) + h[0]) * h[1];
    const double firstSquare = h[0] * h[0];
    Pair w = (Both(firstWeight) * Load(d[0]) + Both(firstSquare) * Load(d[1])) / Both(x31);
    Store(X[0], w);
    for (int k = 1; k <= n - 2; ++k) {
        if (k >= 2) {
            Store(d[k], (Load(y[k + 1]) - Load(y[k])) / Both(h[k]));
        }
        // The row's lower coefficient is its spacing h[k].
        const Pair rhs = ((Load(d[k - 1]) * Both(h[k]) + Load(d[k]) * Both(h[k - 1])) * Both(3.0)) / Both(h[k]);
        w = rhs - w / Both(r[k - 1]);
        Store(X[k], w);
    }
    const double lastWeight = ((xn * 2.0) + h[n - 2]) * h[n - 3];
    const double lastSquare = h[n - 2] * h[n - 2];
    const Pair rhsLast =
        ((Both(lastWeight) * Load(d[n - 2]) + Both(lastSquare) * Load(d[n - 3])) / Both(xn)) / Both(knots.lowerLast);
    w = (rhsLast - w / Both(r[n - 2])) / Both(knots.pivot);
    Store(X[n - 1], w);

    // Back substitution; with ordered queries, those of interval k are evaluated as soon as slope k is final.
    int m = queries - 1;
    for (int k = n - 2; k >= 0; --k) {
        w = (Load(X[k]) - w * Both(s[k])) / Both(r[k]);
        Store(X[k], w);
        if (ordered && m >= 0 && intervals[m] == k) {
            const Cubic cubic(y, h, d, X, k);
            do {
                Store(out[m], cubic.At(xq[m] - x[k]));
                --m;
            } while (m >= 0 && intervals[m] == k);
        }
    }
    if (!ordered) {
        for (int q = 0; q < queries; ++q) {
            const int i = intervals[q];
            Store(out[q], Cubic(y, h, d, X, i).At(xq[q] - x[i]));
        }
    }
    return true;
}

} // namespace zel
