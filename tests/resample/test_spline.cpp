#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "resample/spline.h"
#include "support/values.h"

namespace zel {
namespace {

using test::SameValues;

// ---- An independent not-a-knot spline: second derivatives M from a dense system with partial pivoting ----
//
// Inner rows: h[i-1] M[i-1] + 2 (h[i-1] + h[i]) M[i] + h[i] M[i+1] = 6 (d[i] - d[i-1]).
// End rows (third derivative continuous across x[1] and x[n-2]):
//   h[1] M[0] - (h[0] + h[1]) M[1] + h[0] M[2] = 0, and the mirror image at the other end.
// Piece i in the offset t from x[i]: y[i] + b t + M[i]/2 t^2 + (M[i+1] - M[i]) / (6 h[i]) t^3,
// with b = d[i] - h[i] (2 M[i] + M[i+1]) / 6. Queries outside the knots use the first or the last piece.
class ReferenceSpline {
public:
    ReferenceSpline(const std::vector<double>& x, const std::vector<double>& y) : x_(x), y_(y) {
        const std::size_t n = x.size();
        std::vector<long double> h(n - 1);
        std::vector<long double> d(n - 1);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            h[i] = static_cast<long double>(x[i + 1]) - x[i];
            d[i] = (static_cast<long double>(y[i + 1]) - y[i]) / h[i];
        }
        std::vector<std::vector<long double>> a(n, std::vector<long double>(n + 1, 0.0L));
        a[0][0] = h[1];
        a[0][1] = -(h[0] + h[1]);
        a[0][2] = h[0];
        for (std::size_t i = 1; i + 1 < n; ++i) {
            a[i][i - 1] = h[i - 1];
            a[i][i] = 2.0L * (h[i - 1] + h[i]);
            a[i][i + 1] = h[i];
            a[i][n] = 6.0L * (d[i] - d[i - 1]);
        }
        a[n - 1][n - 3] = h[n - 2];
        a[n - 1][n - 2] = -(h[n - 3] + h[n - 2]);
        a[n - 1][n - 1] = h[n - 3];
        for (std::size_t col = 0; col < n; ++col) {
            std::size_t best = col;
            for (std::size_t r = col + 1; r < n; ++r) {
                if (std::fabs(a[r][col]) > std::fabs(a[best][col])) {
                    best = r;
                }
            }
            std::swap(a[col], a[best]);
            for (std::size_t r = col + 1; r < n; ++r) {
                const long double f = a[r][col] / a[col][col];
                for (std::size_t c = col; c <= n; ++c) {
                    a[r][c] -= f * a[col][c];
                }
            }
        }
        m_.assign(n, 0.0L);
        for (std::size_t r = n; r-- > 0;) {
            long double sum = a[r][n];
            for (std::size_t c = r + 1; c < n; ++c) {
                sum -= a[r][c] * m_[c];
            }
            m_[r] = sum / a[r][r];
        }
        h_ = h;
        d_ = d;
    }

    // The value of piece i at time q (any q: outside its interval the piece is extrapolated).
    double Piece(std::size_t i, double q) const {
        const long double t = static_cast<long double>(q) - x_[i];
        const long double b = d_[i] - h_[i] * (2.0L * m_[i] + m_[i + 1]) / 6.0L;
        const long double c3 = (m_[i + 1] - m_[i]) / (6.0L * h_[i]);
        return static_cast<double>(y_[i] + t * (b + t * (m_[i] / 2.0L + t * c3)));
    }

    double operator()(double q) const {
        const std::size_t n = x_.size();
        std::size_t i = std::upper_bound(x_.begin(), x_.end(), q) - x_.begin();
        i = std::clamp<std::size_t>(i == 0 ? 0 : i - 1, 0, n - 2);
        return Piece(i, q);
    }

private:
    std::vector<double> x_;
    std::vector<double> y_;
    std::vector<long double> h_;
    std::vector<long double> d_;
    std::vector<long double> m_;
};

std::vector<double> Reals(const std::vector<ComplexValue>& v) {
    std::vector<double> r;
    for (const auto& c : v) {
        r.push_back(c.re);
    }
    return r;
}

std::vector<double> Imags(const std::vector<ComplexValue>& v) {
    std::vector<double> r;
    for (const auto& c : v) {
        r.push_back(c.im);
    }
    return r;
}

// The slopes at the knots, through the same helpers SplineResample drives.
std::vector<ComplexValue> Slopes(const std::vector<double>& x, const std::vector<ComplexValue>& y) {
    const int n = static_cast<int>(x.size());
    std::vector<double> h(n - 1);
    std::vector<ComplexValue> d(n - 1);
    for (int i = 0; i + 1 < n; ++i) {
        h[i] = x[i + 1] - x[i];
        d[i] = {(y[i + 1].re - y[i].re) / h[i], (y[i + 1].im - y[i].im) / h[i]};
    }
    std::vector<ComplexValue> slopes(n, ComplexValue{0.0, 0.0});
    SplineRightHandSide(slopes.data(), n, x.data(), h.data(), d.data());
    std::vector<double> rows(3 * n);
    SplineBandRows(rows.data(), n, x.data(), h.data());
    const auto matrix = MakeBandMatrix(rows.data(), {-1, 0, 1}, n, n);
    EXPECT_TRUE(matrix.has_value());
    EXPECT_TRUE(SolveBand(*matrix, slopes.data(), n));
    return slopes;
}

std::vector<ComplexValue> Resample(const std::vector<double>& x, const std::vector<ComplexValue>& y,
                                   const std::vector<double>& xq) {
    std::vector<ComplexValue> out(xq.size(), ComplexValue{0.0, 0.0});
    EXPECT_TRUE(SplineResample(x.data(), y.data(), static_cast<int>(x.size()), xq.data(), out.data(),
                               static_cast<int>(xq.size())));
    return out;
}

// Relative closeness for values of order `scale`.
void ExpectClose(double actual, double expected, double scale, double tolerance) {
    EXPECT_NEAR(actual, expected, tolerance * std::max(1.0, scale)) << "expected " << expected;
}

// ---- Golden and analytic cases ----

struct CubicCase {
    const char* reason;
    std::vector<double> x;
    std::vector<double> xq;
};

// A cubic in each part; a not-a-knot spline reproduces any cubic for any strictly increasing knots.
ComplexValue Cubic(double t) {
    return {1.5 - 2.0 * t + 0.75 * t * t - 0.5 * t * t * t, -0.25 + t + 2.0 * t * t * t};
}

TEST(SplineResample, ReproducesCubics) {
    const CubicCase cases[] = {
        {"n = 4: the spline is the single cubic through the points", {0.0, 0.5, 1.25, 2.0}, {0.1, 1.0, 1.9, 2.5}},
        {"non-uniform knots, queries inside and outside", {-1.0, -0.2, 0.1, 1.7, 2.0, 4.5}, {-3.0, -0.5, 0.1, 2.2, 6.0}},
        {"uniform spacing 0.4", {0.0, 0.4, 0.8, 1.2, 1.6, 2.0, 2.4}, {-0.1, 0.3, 1.0, 2.4, 2.6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<ComplexValue> y;
        for (const double t : c.x) {
            y.push_back(Cubic(t));
        }
        const auto out = Resample(c.x, y, c.xq);
        for (std::size_t m = 0; m < c.xq.size(); ++m) {
            const ComplexValue expected = Cubic(c.xq[m]);
            ExpectClose(out[m].re, expected.re, std::fabs(expected.re), 1e-12);
            ExpectClose(out[m].im, expected.im, std::fabs(expected.im), 1e-12);
        }
    }
}

TEST(SplineResample, LinearDataHasTheGradientAsEverySlope) {
    const std::vector<double> x = {0.0, 0.4, 0.8, 1.2, 1.6, 2.0};
    std::vector<ComplexValue> y;
    for (const double t : x) {
        y.push_back({3.0 * t - 1.0, -0.5 * t + 2.0});
    }
    for (const auto& slope : Slopes(x, y)) {
        EXPECT_NEAR(slope.re, 3.0, 1e-13);
        EXPECT_NEAR(slope.im, -0.5, 1e-13);
    }
}

TEST(SplineResample, CubeWithLinearImaginaryPart) {
    const std::vector<double> x = {0.0, 1.0, 2.0, 3.0, 4.0};
    std::vector<ComplexValue> y;
    for (const double k : x) {
        y.push_back({k * k * k, 2.0 * k});
    }
    const auto slopes = Slopes(x, y);
    ASSERT_EQ(slopes.size(), 5u);
    const double expectedSlopes[] = {0.0, 3.0, 12.0, 27.0, 48.0};
    for (int k = 0; k < 5; ++k) {
        ExpectClose(slopes[k].re, expectedSlopes[k], expectedSlopes[k], 1e-13);
        ExpectClose(slopes[k].im, 2.0, 2.0, 1e-13);
    }

    const std::vector<double> xq = {-1.0, 0.0, 1.5, 3.0, 4.0, 4.5};
    const ComplexValue expected[] = {{-1.0, -2.0}, {0.0, 0.0}, {3.375, 3.0}, {27.0, 6.0}, {64.0, 8.0}, {91.125, 9.0}};
    const auto out = Resample(x, y, xq);
    ASSERT_EQ(out.size(), xq.size());
    for (std::size_t m = 0; m < xq.size(); ++m) {
        ExpectClose(out[m].re, expected[m].re, std::fabs(expected[m].re), 1e-13);
        ExpectClose(out[m].im, expected[m].im, std::fabs(expected[m].im), 1e-13);
    }
    // Knots 0 and 3 start their own intervals, so the offset there is 0 and the value comes back exactly.
    EXPECT_EQ(out[1].re, 0.0);
    EXPECT_EQ(out[1].im, 0.0);
    EXPECT_EQ(out[3].re, 27.0);
    EXPECT_EQ(out[3].im, 6.0);
}

// Random non-uniform knots and random values; queries cover the span and reach beyond both ends.
struct RandomSet {
    std::vector<double> x;
    std::vector<ComplexValue> y;
};

RandomSet MakeRandomSet(std::mt19937& rng, int n) {
    std::uniform_real_distribution<double> spacing(0.05, 2.0);
    std::uniform_real_distribution<double> value(-5.0, 5.0);
    RandomSet set;
    double t = value(rng);
    for (int i = 0; i < n; ++i) {
        set.x.push_back(t);
        set.y.push_back({value(rng), value(rng)});
        t += spacing(rng);
    }
    return set;
}

TEST(SplineResample, AgreesWithAnIndependentNotAKnotSpline) {
    std::mt19937 rng(20240611);
    for (const int n : {4, 5, 9, 40}) {
        SCOPED_TRACE(n);
        const RandomSet set = MakeRandomSet(rng, n);
        const double span = set.x.back() - set.x.front();
        std::vector<double> xq;
        for (int m = 0; m <= 400; ++m) {
            xq.push_back(set.x.front() - 0.1 * span + 1.2 * span * m / 400.0);
        }
        const auto out = Resample(set.x, set.y, xq);
        const ReferenceSpline re(set.x, Reals(set.y));
        const ReferenceSpline im(set.x, Imags(set.y));
        double largest = 0.0;
        for (std::size_t m = 0; m < xq.size(); ++m) {
            largest = std::max({largest, std::fabs(re(xq[m])), std::fabs(im(xq[m]))});
        }
        for (std::size_t m = 0; m < xq.size(); ++m) {
            EXPECT_NEAR(out[m].re, re(xq[m]), 1e-10 * largest) << "query " << xq[m];
            EXPECT_NEAR(out[m].im, im(xq[m]), 1e-10 * largest) << "query " << xq[m];
        }
    }
}

TEST(SplineResample, QueryAtAKnotReturnsItsValueExactly) {
    std::mt19937 rng(7);
    const RandomSet set = MakeRandomSet(rng, 12);
    // Knots 0 ... n-2 start an interval; the last knot is reached from the last interval and is only close.
    std::vector<double> xq(set.x.begin(), set.x.end() - 1);
    const auto out = Resample(set.x, set.y, xq);
    for (std::size_t k = 0; k < xq.size(); ++k) {
        EXPECT_EQ(out[k].re, set.y[k].re) << "knot " << k;
        EXPECT_EQ(out[k].im, set.y[k].im) << "knot " << k;
    }
}

TEST(SplineResample, ExtrapolatesWithTheFirstAndLastCubic) {
    std::mt19937 rng(11);
    const RandomSet set = MakeRandomSet(rng, 10);
    const std::vector<double> xq = {set.x.front() - 1.3, set.x.front() - 0.01, set.x.back(),
                                    set.x.back() + 0.01, set.x.back() + 2.2};
    const std::size_t piece[] = {0, 0, 8, 8, 8};
    const auto out = Resample(set.x, set.y, xq);
    const ReferenceSpline re(set.x, Reals(set.y));
    const ReferenceSpline im(set.x, Imags(set.y));
    for (std::size_t m = 0; m < xq.size(); ++m) {
        const double expectedRe = re.Piece(piece[m], xq[m]);
        const double expectedIm = im.Piece(piece[m], xq[m]);
        ExpectClose(out[m].re, expectedRe, std::fabs(expectedRe), 1e-10);
        ExpectClose(out[m].im, expectedIm, std::fabs(expectedIm), 1e-10);
    }
}

TEST(SplineResample, CursorNeverMovesBack) {
    std::vector<double> x;
    std::vector<ComplexValue> y;
    for (int k = 0; k < 10; ++k) {
        x.push_back(k);
        y.push_back({std::sin(1.3 * k), std::cos(0.7 * k * k)});
    }
    const auto out = Resample(x, y, {5.01, 1.01});
    const auto alone = Resample(x, y, {5.01});
    const auto fresh = Resample(x, y, {1.01});
    const ReferenceSpline re(x, Reals(y));
    const ReferenceSpline im(x, Imags(y));
    // The first query does not depend on what follows it.
    EXPECT_EQ(out[0].re, alone[0].re);
    EXPECT_EQ(out[0].im, alone[0].im);
    // The second one is the cubic of interval 5 extrapolated backward, not the cubic of interval 1.
    ExpectClose(out[1].re, re.Piece(5, 1.01), std::fabs(re.Piece(5, 1.01)), 1e-10);
    ExpectClose(out[1].im, im.Piece(5, 1.01), std::fabs(im.Piece(5, 1.01)), 1e-10);
    EXPECT_GT(std::fabs(out[1].re - fresh[0].re), 0.1);
}

TEST(SplineResample, QueriesBeyondTheLastKnotLeaveTheCursorInPlace) {
    std::mt19937 rng(3);
    const RandomSet set = MakeRandomSet(rng, 6);
    // The first query moves the cursor to knot 3; the queries past the last knot use the last cubic and leave
    // it there, so a later query back at knot 1 is evaluated on the cubic that starts at knot 2.
    const std::vector<double> xq = {set.x[2] + 0.01, set.x.back() + 0.5, set.x.back() + 0.5, set.x.back() + 1.0,
                                    set.x[1]};
    const std::size_t piece[] = {2, 4, 4, 4, 2};
    const auto out = Resample(set.x, set.y, xq);
    const ReferenceSpline re(set.x, Reals(set.y));
    for (std::size_t m = 0; m < xq.size(); ++m) {
        const double expected = re.Piece(piece[m], xq[m]);
        ExpectClose(out[m].re, expected, std::fabs(expected), 1e-10);
    }
    EXPECT_EQ(out[1].re, out[2].re);
}

// Knots (and the queries' intervals) prepared once give the same bits as the plain resampler over the same knots.
TEST(SplineResample, PreparedKnotsGiveThePlainBits) {
    struct Case {
        const char* why;
        int n;         // knots
        double step;   // knot spacing (jittered when jitter > 0)
        double jitter; // up to this fraction of a step
        double query;  // query spacing; queries start before x[0] and end after x[n-1]
        bool shuffled; // queries out of order, with a NaN among them (the cursor then only moves forward)
    };
    const Case cases[] = {
        {"the recording grid read at twice the rate", 1000, 1.0, 0.0, 0.5, false},
        {"a symbol grid of 0.4897959183673469 read at whole samples", 700, 0.4897959183673469, 0.0, 1.0, false},
        {"uneven knots", 300, 1.0, 0.4, 0.37, false},
        {"the fewest knots a spline takes", 4, 1.0, 0.0, 0.25, false},
        {"queries out of order", 200, 1.0, 0.2, 0.3, true},
        {"a few queries out of order among many", 50, 1.0, 0.0, 0.1, true},
    };
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const Case& c : cases) {
        std::vector<double> x(static_cast<std::size_t>(c.n));
        std::vector<ComplexValue> y(x.size());
        for (int i = 0; i < c.n; ++i) {
            x[static_cast<std::size_t>(i)] = (i + c.jitter * 0.5 * (uniform(random) + 1.0)) * c.step;
            y[static_cast<std::size_t>(i)] = {uniform(random) * 1000.0, uniform(random) * 1000.0};
        }
        std::vector<double> xq;
        for (double q = x.front() - 2.0; q < x.back() + 2.0; q += c.query) {
            xq.push_back(q);
        }
        if (c.shuffled) {
            std::shuffle(xq.begin(), xq.begin() + static_cast<std::ptrdiff_t>(xq.size() / 3), random);
            xq[xq.size() / 2] = std::numeric_limits<double>::quiet_NaN();
        }
        const int nq = static_cast<int>(xq.size());
        std::vector<ComplexValue> plain(xq.size()), prepared(xq.size());
        ASSERT_TRUE(SplineResample(x.data(), y.data(), c.n, xq.data(), plain.data(), nq)) << c.why;
        SplineKnots knots;
        ASSERT_TRUE(PrepareSplineKnots(x.data(), c.n, knots)) << c.why;
        SplineScratch scratch;
        // Twice with the same scratch: a used scratch must not change the result.
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(SplineResample(knots, y.data(), xq.data(), prepared.data(), nq, scratch)) << c.why;
            EXPECT_TRUE(SameValues(plain, prepared)) << c.why;
        }
        // With the queries' intervals found beforehand: the whole grid, a first part of it (a short block), and
        // another array of the same times (searched again).
        PrepareSplineQueries(knots, xq.data(), nq);
        const std::vector<double> copy = xq;
        for (const auto& [grid, count] : {std::pair<const double*, int>{xq.data(), nq}, std::pair<const double*, int>{xq.data(), nq / 2 + 1},
                                          std::pair<const double*, int>{copy.data(), nq}}) {
            std::vector<ComplexValue> known(static_cast<std::size_t>(count));
            ASSERT_TRUE(SplineResample(knots, y.data(), grid, known.data(), count, scratch)) << c.why;
            EXPECT_TRUE(SameValues(std::vector<ComplexValue>(plain.begin(), plain.begin() + count), known))
                << c.why << ", " << count << " queries";
        }
        // The first m knots taken from the prepared ones (a short block's) give the plain resampler's bits over
        // those m knots, also after knots of another length were taken into the same object.
        SplineKnots prefix;
        for (const int m : {c.n, c.n - 1, c.n / 2 + 1, 5, 4}) {
            if (m < 4 || m > c.n) {
                continue;
            }
            std::vector<ComplexValue> alone(xq.size()), taken(xq.size());
            ASSERT_TRUE(SplineResample(x.data(), y.data(), m, xq.data(), alone.data(), nq)) << c.why;
            ASSERT_TRUE(PrefixSplineKnots(knots, m, prefix)) << c.why << ", " << m << " knots";
            ASSERT_TRUE(SplineResample(prefix, y.data(), xq.data(), taken.data(), nq, scratch)) << c.why;
            EXPECT_TRUE(SameValues(alone, taken)) << c.why << ", first " << m << " knots";
        }
        EXPECT_FALSE(PrefixSplineKnots(knots, c.n + 1, prefix)) << c.why;
        EXPECT_FALSE(PrefixSplineKnots(knots, 3, prefix)) << c.why;
    }
}

// Plain or with knots prepared beforehand: too few knots are refused and nothing is written, also where the knots
// held a usable set before.
TEST(SplineResample, TooFewKnotsLeaveTheOutputUntouched) {
    const double x[] = {0.0, 1.0, 2.0, 3.0};
    const ComplexValue y[] = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}, {7.0, 8.0}};
    const double xq[] = {0.5, 1.5};
    const auto expectUntouched = [](const ComplexValue* out, int n) {
        EXPECT_EQ(out[0].re, -7.0) << n;
        EXPECT_EQ(out[0].im, 7.0) << n;
        EXPECT_EQ(out[1].re, -8.0) << n;
        EXPECT_EQ(out[1].im, 8.0) << n;
    };
    SplineKnots knots;
    ASSERT_TRUE(PrepareSplineKnots(x, 4, knots));
    for (const int n : {3, 2, 1, 0, -1}) {
        ComplexValue out[2] = {{-7.0, 7.0}, {-8.0, 8.0}};
        EXPECT_FALSE(SplineResample(x, y, n, xq, out, 2)) << n;
        expectUntouched(out, n);
        EXPECT_FALSE(PrepareSplineKnots(x, n, knots)) << n;
        SplineScratch scratch;
        EXPECT_FALSE(SplineResample(knots, y, xq, out, 2, scratch)) << n;
        expectUntouched(out, n);
    }
}

TEST(SplineResample, NoQueriesIsASuccess) {
    const double x[] = {0.0, 1.0, 2.0, 3.0};
    const ComplexValue y[] = {{1.0, 0.0}, {2.0, 0.0}, {0.0, 1.0}, {4.0, 4.0}};
    ComplexValue out[1] = {{9.0, 9.0}};
    EXPECT_TRUE(SplineResample(x, y, 4, nullptr, out, 0));
    EXPECT_EQ(out[0].re, 9.0);
}

TEST(MakeBandMatrix, GathersTheDiagonalsInOffsetOrder) {
    // Rows (upper, diagonal, lower) with values that name their place: 10 * row + element.
    const int n = 4;
    std::vector<double> rows(3 * n);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < 3; ++c) {
            rows[3 * r + c] = 10.0 * r + c;
        }
    }
    const auto matrix = MakeBandMatrix(rows.data(), {-1, 0, 1}, n, n);
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(matrix->order, n);
    ASSERT_EQ(matrix->entryCount, 3 * n - 2);
    ASSERT_EQ(matrix->entries.size(), static_cast<std::size_t>(3 * n - 2));
    // Upper entries (rows 1 ... 3, 1-based), then the diagonal (rows 1 ... 4), then the lower (rows 2 ... 4).
    const BandEntry expected[] = {{1, 2, 0.0},  {2, 3, 10.0}, {3, 4, 20.0}, {1, 1, 1.0},  {2, 2, 11.0},
                                  {3, 3, 21.0}, {4, 4, 31.0}, {2, 1, 12.0}, {3, 2, 22.0}, {4, 3, 32.0}};
    for (std::size_t e = 0; e < std::size(expected); ++e) {
        EXPECT_EQ(matrix->entries[e].row, expected[e].row) << e;
        EXPECT_EQ(matrix->entries[e].column, expected[e].column) << e;
        EXPECT_EQ(matrix->entries[e].coefficient, expected[e].coefficient) << e;
    }
}

TEST(MakeBandMatrix, CountsEachDiagonalAndRefusesNonSquareShapes) {
    const std::vector<double> rows(3 * 5, 1.0);
    const auto wide = MakeBandMatrix(rows.data(), {-2, 0, 7}, 5, 5);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->entryCount, 3 + 5 + 0); // max(0, n - |offset|) per diagonal
    EXPECT_FALSE(MakeBandMatrix(rows.data(), {-1, 0, 1}, 5, 4).has_value());
}

} // namespace
} // namespace zel
