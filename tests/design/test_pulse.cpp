// Root-raised-cosine pulse. Golden tier: the sps = 2 taps equal the listed values bit for bit. Analytic tier: the
// pulse against an independent long-double evaluation of the textbook form, with its two limits, at grids where
// the centre is not exactly t = 0 (sps = 98) and where t = +-1 / (4 beta) falls on the grid (sps = 14); the
// unnormalised pulse at any instant against the same evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/pulse.h"

namespace zel {
namespace {

constexpr double kRollOff = 0.35;

// p(t) = (sin(pi t (1 - b)) + 4 b t cos(pi t (1 + b))) / (pi t (1 - (4 b t)^2)), t in symbol periods, with the
// limits 1 - b + 4 b / pi at t = 0 and b / sqrt 2 ((1 + 2 / pi) sin(pi / 4b) + (1 - 2 / pi) cos(pi / 4b)) at
// t = +-1 / 4b, in long double. atCentre and atLimit pick the limits (the callers know where their grid meets them).
long double ReferenceAt(long double b, long double t, bool atCentre, bool atLimit) {
    const long double pi = 3.141592653589793238462643383279502884L;
    if (atCentre) {
        return 1.0L - b + 4.0L * b / pi;
    }
    if (atLimit) {
        return b / std::sqrt(2.0L) *
               ((1.0L + 2.0L / pi) * std::sin(pi / (4.0L * b)) + (1.0L - 2.0L / pi) * std::cos(pi / (4.0L * b)));
    }
    return (std::sin(pi * t * (1.0L - b)) + 4.0L * b * t * std::cos(pi * t * (1.0L + b))) /
           (pi * t * (1.0L - (4.0L * b * t) * (4.0L * b * t)));
}

// The taps of sps samples per symbol: the grid point i is the exact rational (i - 50 sps) / sps. Unit energy.
std::vector<long double> ReferencePulse(long double b, int sps) {
    const int half = 50 * sps;
    std::vector<long double> p(static_cast<std::size_t>(2 * half + 1));
    long double energy = 0.0L;
    for (int i = 0; i <= 2 * half; ++i) {
        const long double t = static_cast<long double>(i - half) / sps;
        const long double v = ReferenceAt(b, t, i == half, std::fabs(std::fabs(4.0L * b * t) - 1.0L) < 1e-12L);
        p[i] = v;
        energy += v * v;
    }
    for (auto& v : p) {
        v /= std::sqrt(energy);
    }
    return p;
}

TEST(RootRaisedCosine, TwoSamplesPerSymbol) {
    int length = -1;
    const std::vector<double> h = RootRaisedCosine(kRollOff, 2, length);
    ASSERT_EQ(length, 201);
    ASSERT_EQ(h.size(), 201u);
    // Golden values: h[97] ... h[103] are the pulse design's documented worked example (2 samples per symbol,
    // roll-off 0.35); h[0] is this implementation's own value, kept to catch a change in the order of its
    // operations (ReferencePulse below gives -9.1887770795940142e-07 in long double, 1.2e-17 away).
    EXPECT_EQ(h[100], 0.7747301718651437);
    EXPECT_EQ(h[99], 0.4297608763998414);
    EXPECT_EQ(h[101], 0.4297608763998414);
    EXPECT_EQ(h[98], -0.059885065462763405);
    EXPECT_EQ(h[102], -0.059885065462763405);
    EXPECT_EQ(h[97], -0.09557546998532883);
    EXPECT_EQ(h[103], -0.09557546998532883);
    EXPECT_EQ(h[0], -9.188777079582982e-07);
    double energy = 0.0;
    for (double v : h) {
        energy += v * v;
    }
    EXPECT_NEAR(energy, 1.0, 1e-15);
}

// Length 100 sps + 1, unit energy, and agreement with the reference everywhere, including the centre of
// sps = 98 (its grid gives a tiny non-zero t, so the general form stands in for the t = 0 limit) and the points
// t = +-5/7 where the grid meets 1 / (4 beta) (sps 7, 14, 28: indices 50 sps -+ 5 sps / 7).
TEST(RootRaisedCosine, AgreesWithTheReference) {
    for (int sps : {1, 3, 6, 7, 14, 28, 64, 98}) {
        int length = 0;
        const std::vector<double> h = RootRaisedCosine(kRollOff, sps, length);
        ASSERT_EQ(length, 100 * sps + 1);
        ASSERT_EQ(h.size(), static_cast<std::size_t>(length));
        const std::vector<long double> reference = ReferencePulse(kRollOff, sps);
        long double energy = 0.0L;
        double worst = 0.0;
        for (int i = 0; i < length; ++i) {
            energy += static_cast<long double>(h[i]) * h[i];
            worst = std::fmax(worst, static_cast<double>(std::fabs(h[i] - reference[i])));
        }
        EXPECT_NEAR(static_cast<double>(energy), 1.0, 1e-14) << sps;
        // The general form loses a few digits next to its removable singularities; 1e-11 still catches a
        // wrong branch, which misses by far more.
        EXPECT_LE(worst, 1e-11) << sps;
    }
}

// The grid premises of the cases above, so that they exercise the branches they are meant to.
TEST(RootRaisedCosine, GridReachesTheSingularPoints) {
    const auto gridTime = [](int sps, int i) {
        const double dt = 1.0 / sps;
        return i * dt + static_cast<double>(-(sps * 100) / 2) / sps;
    };
    EXPECT_NE(gridTime(98, 4900), 0.0);
    EXPECT_EQ(gridTime(96, 4800), 0.0);
    const double tolerance = std::sqrt(2.220446049250313e-16);
    for (int i : {690, 710}) {
        EXPECT_LT(std::fabs(std::fabs(4.0 * kRollOff * gridTime(14, i)) - 1.0), tolerance) << i;
    }
}

TEST(RootRaisedCosine, Symmetry) {
    struct Case {
        int sps;
        double bound; // largest allowed difference between mirrored taps
    };
    const Case cases[] = {{2, 0.0}, {4, 0.0}, {16, 0.0}, {64, 0.0}, {6, 1e-14}, {14, 1e-14}, {98, 1e-14}};
    for (const Case& c : cases) {
        int length = 0;
        const std::vector<double> h = RootRaisedCosine(kRollOff, c.sps, length);
        ASSERT_EQ(h.size(), static_cast<std::size_t>(length));
        double worst = 0.0;
        for (int i = 0; i < length; ++i) {
            worst = std::fmax(worst, std::fabs(h[i] - h[length - 1 - i]));
        }
        EXPECT_LE(worst, c.bound) << "sps " << c.sps;
    }
}

// Outside the chain's range: no samples per symbol gives no taps; no roll-off gives the normalised sinc.
TEST(RootRaisedCosine, OutsideTheChainsRange) {
    for (int sps : {0, -4}) {
        int length = 99;
        EXPECT_TRUE(RootRaisedCosine(kRollOff, sps, length).empty()) << sps;
        EXPECT_EQ(length, 0) << sps;
    }
    int length = 0;
    const std::vector<double> sinc = RootRaisedCosine(0.0, 4, length);
    ASSERT_EQ(length, 401);
    const std::vector<double> nearly = RootRaisedCosine(1e-7, 4, length);
    for (int i = 0; i < length; ++i) {
        ASSERT_TRUE(std::isfinite(sinc[i])) << i;
        EXPECT_NEAR(sinc[i], nearly[i], 1e-6) << i;
    }
    EXPECT_NEAR(sinc[200 + 4], 0.0, 1e-16); // a zero of the sinc one symbol from the centre
}

// The pulse as a function of time (unnormalised): the centre value 1 - b + 4 b / pi, the limit at |t| = 1 / (4 b)
// (and continuity into it), agreement with the reference elsewhere and exact evenness, over the roll-off range.
TEST(RootRaisedCosineAt, AgreesWithTheReferenceAndItsLimits) {
    for (double b : {0.05, 0.2, 0.35, 0.5, 1.0}) {
        EXPECT_EQ(RootRaisedCosineAt(b, 0.0), 1.0 - b + 4.0 * b / 3.141592653589793) << b;
        const double edge = 1.0 / (4.0 * b);
        const double limit = RootRaisedCosineAt(b, edge);
        EXPECT_NEAR(limit, static_cast<double>(ReferenceAt(b, edge, false, true)), 1e-15) << b;
        EXPECT_EQ(RootRaisedCosineAt(b, -edge), limit) << b;
        EXPECT_NEAR(RootRaisedCosineAt(b, edge + 1e-6), limit, 1e-5) << b;
        EXPECT_NEAR(RootRaisedCosineAt(b, edge - 1e-6), limit, 1e-5) << b;
        double worst = 0.0;
        for (double t = 0.0137; t < 20.0; t += 0.0291) {
            const double v = RootRaisedCosineAt(b, t);
            ASSERT_EQ(RootRaisedCosineAt(b, -t), v) << b << " " << t;
            if (std::fabs(4.0 * b * t - 1.0) > 1e-3) {
                worst = std::fmax(worst, std::fabs(v - static_cast<double>(ReferenceAt(b, t, false, false))));
            }
        }
        EXPECT_LE(worst, 1e-13) << b;
    }
}

} // namespace
} // namespace zel
