// Knots prepared once give the same bits as the plain resampler over the same knots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "resample/spline.h"

namespace zel {
namespace {

// The same bits part by part, or NaN for NaN: a NaN's payload depends on the order of the operands of + and *,
// which the compiler may choose differently for two forms of one formula.
bool SameValues(const std::vector<ComplexValue>& a, const std::vector<ComplexValue>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double pa[2] = {a[i].re, a[i].im};
        const double pb[2] = {b[i].re, b[i].im};
        for (int k = 0; k < 2; ++k) {
            if (!(std::isnan(pa[k]) && std::isnan(pb[k])) && std::memcmp(&pa[k], &pb[k], sizeof(double)) != 0) {
                return false;
            }
        }
    }
    return a.size() == b.size();
}

TEST(SplineKnots, SameValuesAsThePlainResampler) {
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
    }
}

TEST(SplineKnots, ThreeKnotsAreRefusedAndWriteNothing) {
    const double x[] = {0.0, 1.0, 2.0};
    const ComplexValue y[] = {{1.0, 1.0}, {2.0, 2.0}, {3.0, 3.0}};
    SplineKnots knots;
    EXPECT_FALSE(PrepareSplineKnots(x, 3, knots));
    SplineScratch scratch;
    const double xq[] = {0.5};
    ComplexValue out[] = {{7.0, 7.0}};
    EXPECT_FALSE(SplineResample(knots, y, xq, out, 1, scratch));
    EXPECT_EQ(out[0].re, 7.0);
}

} // namespace
} // namespace zel
