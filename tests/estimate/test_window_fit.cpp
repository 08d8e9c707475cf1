// Fits over a window of blocks: the wrapped polynomial, the carrier of a drifting line, the symbol timing of a
// clock off its rate, and the carrier found from symbols.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimate/symbol_carrier.h"
#include "estimate/window_carrier.h"
#include "estimate/window_fit.h"
#include "support/signals.h"

namespace zel {
namespace {

constexpr double kTwoPi = 2.0 * M_PI;

// Values of a known polynomial, given only modulo 2 pi, come back exactly for every degree; a point of weight 0
// does not move the fit.
TEST(FitWrappedPolynomial, RecoversPolynomialsFromWrappedValues) {
    const double truth[4] = {1.3, 2e-3, -4e-7, 3e-11};
    for (int degree = 0; degree <= 3; ++degree) {
        std::vector<FitPoint> points;
        for (int i = 0; i < 40; ++i) {
            const double t = 1000.0 + 250.0 * i;
            double v = 0.0;
            for (int k = degree; k >= 0; --k) {
                v = v * (t - 5000.0) + truth[k];
            }
            // Wrapped into (-pi, pi]; the guide is the truth moved by up to 1 rad.
            points.push_back({t, std::remainder(v, kTwoPi), 1.0 + i % 3, v + std::sin(i)});
        }
        points.push_back({4000.0, 100.0, 0.0, 0.0}); // weight 0: ignored
        const PolynomialFit fit =
            FitWrappedPolynomial(points.data(), static_cast<int>(points.size()), 5000.0, degree, kTwoPi);
        ASSERT_TRUE(fit.fitted) << degree;
        for (int k = 0; k <= degree; ++k) {
            EXPECT_NEAR(fit.coefficients[k], truth[k], 1e-9 * std::pow(1e-3, k)) << "degree " << degree << " c" << k;
        }
        EXPECT_LT(fit.rms, 1e-9);
        EXPECT_NEAR(fit.SlopeAt(7000.0),
                    degree >= 1 ? truth[1] + (degree >= 2 ? 2 * truth[2] * 2000.0 : 0.0) +
                                      (degree >= 3 ? 3 * truth[3] * 4e6 : 0.0)
                                : 0.0,
                    1e-12);
    }
}

TEST(FitWrappedPolynomial, RefusesWhatItCannotFit) {
    const std::vector<FitPoint> two = {{0.0, 1.0, 1.0, 1.0}, {1.0, 2.0, 1.0, 2.0}, {1.0, 2.5, 1.0, 2.5}};
    EXPECT_FALSE(FitWrappedPolynomial(two.data(), 3, 0.0, 2, kTwoPi).fitted); // two distinct times
    EXPECT_TRUE(FitWrappedPolynomial(two.data(), 3, 0.0, 1, kTwoPi).fitted);
    const std::vector<FitPoint> bad = {{0.0, NAN, 1.0, 0.0}, {1.0, 2.0, 1.0, 2.0}};
    EXPECT_FALSE(FitWrappedPolynomial(bad.data(), 2, 0.0, 1, kTwoPi).fitted);
    const std::vector<FitPoint> weightless = {{0.0, 1.0, 0.0, 1.0}, {1.0, 2.0, 0.0, 2.0}};
    EXPECT_FALSE(FitWrappedPolynomial(weightless.data(), 2, 0.0, 1, kTwoPi).fitted);
    EXPECT_FALSE(FitWrappedPolynomial(nullptr, 0, 0.0, 0, kTwoPi).fitted);
}

// The chosen degree: a constant with small alternating errors stays a constant; a line or a parabola that clearly
// explains more is taken, and no higher degree than asked for.
TEST(FitChosenPolynomial, TakesADegreeOnlyWhenItExplainsClearlyMore) {
    struct Case {
        double slope;
        double curvature;
        int lowest;
        int highest;
        int degree; // expected
    };
    for (const Case& c : {Case{0.0, 0.0, 0, 2, 0}, Case{1e-3, 0.0, 0, 2, 1}, Case{1e-3, 1e-5, 0, 2, 2},
                          Case{1e-3, 1e-5, 1, 1, 1}, Case{0.0, 0.0, 1, 2, 1}}) {
        std::vector<FitPoint> points;
        for (int i = 0; i < 9; ++i) {
            const double u = (i - 4) * 100.0;
            const double v = 0.5 + c.slope * u + c.curvature * u * u + (i % 2 == 0 ? 1e-3 : -1e-3);
            points.push_back({1000.0 + u, v, 1.0, v});
        }
        const PolynomialFit fit = FitChosenPolynomial(points.data(), 9, 1400.0, c.lowest, c.highest, kTwoPi, 10.0);
        ASSERT_TRUE(fit.fitted);
        EXPECT_EQ(fit.degree, c.degree) << c.slope << " " << c.curvature << " " << c.lowest;
    }
}

// Blocks of a carrier drifting at 2 Hz/s, each with its own tangent line as its estimate and its decisions turned
// by a multiple of 2 pi / M: the window's quadratic fit gives the centre block's carrier at its start to within
// a few milliradians; a straight line over the same window misses it by far more.
TEST(FitWindowCarrier, QuadraticFollowsADriftingCarrier) {
    const double rate = 96000.0;
    const int M = 4;
    const double f0 = 3.7;
    const double drift = 2.0;
    const auto phase = [&](double t) { return 0.4 + kTwoPi * (f0 * t / rate + 0.5 * drift * (t / rate) * (t / rate)); };
    const auto frequency = [&](double t) { return f0 + drift * t / rate; };
    const int blocks = 9;
    const int E = 16384;
    const double step = 15872.0;
    std::vector<BlockCarrierRecord> records(blocks);
    for (int b = 0; b < blocks; ++b) {
        BlockCarrierRecord& r = records[static_cast<std::size_t>(b)];
        r.start = b * step;
        r.valid = true;
        const double turn = kTwoPi / M * ((b * 7) % M); // the block's decisions' own quarter
        // The block's tangent at its middle, referred to its start, as its own refined estimate.
        const double middle = r.start + E / 2.0;
        r.own = {frequency(middle), phase(middle) - kTwoPi * frequency(middle) * (E / 2.0) / rate - turn};
        r.coarse = {r.own.frequency + 0.3, r.own.phase + 0.2}; // the carrier the segments were measured against
        for (int s = 0; s < kRefinementSegments; ++s) {
            const double c = (s + 0.5) * E / kRefinementSegments;
            r.centres[s] = c;
            const double a = phase(r.start + c) - turn - (r.coarse.phase + kTwoPi * r.coarse.frequency * c / rate);
            r.sums[s] = {1000.0 * std::cos(a), 1000.0 * std::sin(a)};
        }
    }
    const int centre = 4;
    const double start = records[centre].start;
    const double centreTurn = kTwoPi / M * ((centre * 7) % M);
    const WindowCarrier quadratic = FitWindowCarrier(records.data(), blocks, centre, rate, M, 2);
    ASSERT_TRUE(quadratic.fitted);
    EXPECT_NEAR(std::remainder(quadratic.carrier.phase - (phase(start) - centreTurn), kTwoPi), 0.0, 2e-3);
    EXPECT_NEAR(quadratic.carrier.frequency, frequency(start), 1e-3);
    // The fit as a path: at the centre block's end too.
    EXPECT_NEAR(std::remainder(quadratic.fit.ValueAt(start + E) - (phase(start + E) - centreTurn), kTwoPi), 0.0, 2e-3);
    const WindowCarrier line = FitWindowCarrier(records.data(), blocks, centre, rate, M, 1);
    ASSERT_TRUE(line.fitted);
    EXPECT_GT(std::fabs(std::remainder(line.carrier.phase - (phase(start) - centreTurn), kTwoPi)), 0.05);
    // An invalid centre block keeps its own estimate.
    records[centre].valid = false;
    EXPECT_FALSE(FitWindowCarrier(records.data(), blocks, centre, rate, M, 2).fitted);
}

// A symbol clock 20 ppm fast: the blocks' fractional timings wrap through 1; the fit follows and places instants
// on the true symbol times.
TEST(FitWindowTiming, FollowsAClockOffItsRate) {
    const double rate = 96000.0;
    const double S = 2400.0;
    const double actual = S * (1.0 + 20e-6);
    const double delay = 0.93; // symbols: true instants at (k + delay) / actual seconds
    std::vector<BlockTimingRecord> records(9);
    for (int b = 0; b < 9; ++b) {
        const double middle = 8000.0 + b * 15872.0 * 20; // far apart, so the timing wraps
        // Timing relative to the nominal rate at the block's middle: frac(t S - (phase of true symbols)).
        const double t = middle / rate;
        const double u = t * S - (t * actual - delay); // where symbols lie, in nominal symbol periods
        records[static_cast<std::size_t>(b)] = {middle, u - std::floor(u), true};
    }
    const PolynomialFit fit = FitWindowTiming(records.data(), 9, 4, 1, 1);
    ASSERT_TRUE(fit.fitted);
    for (int k : {1000, 22000, 45678}) {
        const double truth = (k + delay) / actual * rate; // recording samples
        const double placed = PlaceInstant(fit, 1, truth + 9.0, S, rate);
        EXPECT_NEAR(placed, truth, 1e-6) << k;
    }
}

// 16APSK symbols on a carrier 3.2 Hz off: the 12th-power statistic finds it; V.29-like symbols: the 4th power. The
// phase is the carrier's plus the statistic's own line phase / P (a constant the learned constellation absorbs).
TEST(FindSymbolCarrier, FindsTheCarrierOfApskAndQamClouds) {
    const double S = 1000.0;
    const std::vector<ComplexValue> apsk =
        test::UnitPower(test::RingPoints({4, 12}, {1.0, 2.0}, {M_PI / 4, M_PI / 12}));
    std::vector<ComplexValue> v29;
    for (int k = 0; k < 4; ++k) {
        for (const ComplexValue p : {ComplexValue{1, 1}, ComplexValue{3, 0}, ComplexValue{3, 3}, ComplexValue{5, 0}}) {
            const double a = M_PI / 2 * k;
            v29.push_back({p.re * std::cos(a) - p.im * std::sin(a), p.re * std::sin(a) + p.im * std::cos(a)});
        }
    }
    struct Case {
        std::vector<ComplexValue> points;
        int power;
    };
    for (const Case& c : {Case{apsk, 12}, Case{test::UnitPower(v29), 4}}) {
        std::vector<ComplexValue> cloud = test::SymbolCloud(c.points, 1500, 0.05, 1000000, 4);
        std::vector<double> times;
        for (std::size_t k = 0; k < cloud.size(); ++k) {
            const double t = static_cast<double>(k) / S;
            times.push_back(t);
            const double a = 0.5 + kTwoPi * 3.2 * t;
            cloud[k] = {cloud[k].re * std::cos(a) - cloud[k].im * std::sin(a),
                        cloud[k].re * std::sin(a) + cloud[k].im * std::cos(a)};
        }
        const SymbolCarrier found = FindSymbolCarrier(cloud.data(), times.data(), static_cast<int>(cloud.size()), 20.0);
        EXPECT_EQ(found.power, c.power);
        EXPECT_NEAR(found.frequency, 3.2, 0.005);
        // The statistic's own line phase over the clean points, divided by P, is the offset the phase carries.
        double re = 0.0;
        double im = 0.0;
        for (const ComplexValue& p : c.points) {
            const double m = std::hypot(p.re, p.im);
            const double a = std::atan2(p.im, p.re) * c.power;
            const double weight = c.power == 12 ? 1.0 : m * m * m * m;
            re += weight * std::cos(a);
            im += weight * std::sin(a);
        }
        const double offset = std::atan2(im, re) / c.power;
        EXPECT_NEAR(std::remainder(found.phase - 0.5 - offset, kTwoPi / c.power), 0.0, 0.05);
        EXPECT_GT(found.strength, 10.0);
    }
    EXPECT_EQ(FindSymbolCarrier(nullptr, nullptr, 0, 20.0).power, 0);
}

} // namespace
} // namespace zel
