// Decision-directed refinement of the residual carrier from segment sums of symbols and their decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "estimate/carrier_refine.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;

// Unit-modulus QPSK points, one per sample.
std::vector<ComplexValue> Points(int count, unsigned seed) {
    std::mt19937 random(seed);
    const double h = std::sqrt(0.5);
    std::vector<ComplexValue> out(static_cast<std::size_t>(count));
    for (ComplexValue& v : out) {
        v = {(random() & 1) != 0 ? h : -h, (random() & 1) != 0 ? h : -h};
    }
    return out;
}

// r turned by e^(j (alpha + 2 pi df n / rate)), plus noise.
std::vector<ComplexValue> Turned(const std::vector<ComplexValue>& r, double df, double alpha, double rate,
                                 double noise) {
    std::mt19937 random(17);
    std::normal_distribution<double> gauss(0.0, noise);
    std::vector<ComplexValue> out(r.size());
    for (std::size_t n = 0; n < r.size(); ++n) {
        const double a = alpha + 2.0 * kPi * df * static_cast<double>(n) / rate;
        const double c = std::cos(a);
        const double s = std::sin(a);
        out[n] = {r[n].re * c - r[n].im * s + gauss(random), r[n].re * s + r[n].im * c + gauss(random)};
    }
    return out;
}

// The refinement of count symbols one sample apart (instants 0, 1, ...): the segment sums and the fit.
CarrierRefinement Refine(const ComplexValue* received, const ComplexValue* decided, int count, std::int64_t rate,
                         CarrierEstimate coarse) {
    std::vector<double> instants(static_cast<std::size_t>(std::max(count, 0)));
    for (std::size_t n = 0; n < instants.size(); ++n) {
        instants[n] = static_cast<double>(n);
    }
    ComplexValue sums[kRefinementSegments];
    double centres[kRefinementSegments];
    SymbolSegmentSums(received, decided, instants.data(), count, sums, centres);
    return RefineCarrierFromSegments(sums, centres, rate, coarse);
}

TEST(RefineCarrier, RecoversAKnownSmallFrequencyAndPhaseError) {
    // The coarse estimate (f, phi) left df Hz and alpha rad; the refinement adds them. Constant-modulus points make
    // every segment's angle exactly alpha + beta t_s without noise.
    struct Case {
        double df;
        double alpha;
        double noise;
        double tolHz;
        double tolRad;
    };
    const Case cases[] = {
        {0.7, 0.3, 0.0, 1e-9, 1e-9},
        {-0.09, -2.9, 0.0, 1e-9, 1e-9},   // a phase near -pi: unwrapped across the +-pi cut
        {12.0, 3.0, 0.0, 1e-9, 1e-9},     // 12 Hz: the angle turns by more than 2 pi over the block
        {0.35, 1.0, 0.3, 0.02, 0.01},     // with noise
    };
    const CarrierEstimate coarse{-40.25, 0.125};
    for (const Case& c : cases) {
        const std::vector<ComplexValue> r = Points(16384, 3);
        const std::vector<ComplexValue> y = Turned(r, c.df, c.alpha, 96000.0, c.noise);
        const CarrierRefinement out = Refine(y.data(), r.data(), 16384, 96000, coarse);
        ASSERT_TRUE(out.refined) << c.df;
        EXPECT_NEAR(out.carrier.frequency, coarse.frequency + c.df, c.tolHz) << c.df;
        // The phase is known modulo 2 pi.
        const double phase = std::remainder(out.carrier.phase - (coarse.phase + c.alpha), 2.0 * kPi);
        EXPECT_NEAR(phase, 0.0, c.tolRad) << c.df;
    }
}

TEST(RefineCarrier, KeepsTheCoarseEstimateWhenNoFitCanBeMade) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ComplexValue> r = Points(4096, 5);
    const std::vector<ComplexValue> zeros(4096, ComplexValue{0.0, 0.0});
    std::vector<ComplexValue> withNan = r;
    withNan[100] = {nan, 0.0};
    std::vector<ComplexValue> oneSegment(4096, ComplexValue{0.0, 0.0});
    for (int n = 0; n < 256; ++n) {
        oneSegment[static_cast<std::size_t>(n)] = r[static_cast<std::size_t>(n)]; // segment 0 only
    }
    struct Case {
        const char* why;
        const std::vector<ComplexValue>* received;
        const std::vector<ComplexValue>* rebuilt;
        int count;
    };
    const Case cases[] = {
        {"nothing decided: every weight 0", &r, &zeros, 4096},
        {"a segment sum not finite", &withNan, &r, 4096},
        {"all weight in one segment: degenerate fit", &oneSegment, &r, 4096},
        {"a single sample: one segment", &r, &r, 1},
        {"no samples", &r, &r, 0},
    };
    const CarrierEstimate coarse{12.5, -0.75};
    for (const Case& c : cases) {
        const CarrierRefinement out = Refine(c.received->data(), c.rebuilt->data(), c.count, 96000, coarse);
        EXPECT_FALSE(out.refined) << c.why;
        EXPECT_EQ(out.carrier.frequency, coarse.frequency) << c.why;
        EXPECT_EQ(out.carrier.phase, coarse.phase) << c.why;
    }
}

TEST(RefineCarrier, ShortBlocksWithEmptySegmentsStillFit) {
    // 10 samples: segments of 0 or 1 sample; the empty ones take no part.
    const std::vector<ComplexValue> r = Points(10, 7);
    const std::vector<ComplexValue> y = Turned(r, 500.0, 0.2, 96000.0, 0.0);
    const CarrierRefinement out = Refine(y.data(), r.data(), 10, 96000, {0.0, 0.0});
    ASSERT_TRUE(out.refined);
    EXPECT_NEAR(out.carrier.frequency, 500.0, 1e-6);
    EXPECT_NEAR(out.carrier.phase, 0.2, 1e-9);
}

// Symbols taken at their instants (a symbol period apart) with a carrier 0.8 Hz and 0.2 rad off the coarse one,
// against their QPSK decisions: each segment's centre is the mean of its instants.
TEST(RefineCarrierFromSegments, RefinesFromSymbolsAtTheirInstants) {
    const std::int64_t rate = 96000;
    const double T = 40.0;
    std::mt19937 random(4);
    std::uniform_int_distribution<int> bit(0, 1);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<ComplexValue> symbols;
    std::vector<ComplexValue> decisions;
    std::vector<double> instants;
    for (int k = 0; k < 400; ++k) {
        const double t = 13.0 + k * T;
        const ComplexValue d{bit(random) ? 1.0 : -1.0, bit(random) ? 1.0 : -1.0};
        const double a = 0.2 + 2.0 * M_PI * 0.8 * t / static_cast<double>(rate);
        symbols.push_back({d.re * std::cos(a) - d.im * std::sin(a) + noise(random),
                           d.re * std::sin(a) + d.im * std::cos(a) + noise(random)});
        decisions.push_back(d);
        instants.push_back(t);
    }
    ComplexValue sums[kRefinementSegments];
    double centres[kRefinementSegments];
    SymbolSegmentSums(symbols.data(), decisions.data(), instants.data(), 400, sums, centres);
    EXPECT_DOUBLE_EQ(centres[0], 13.0 + 12.0 * T); // symbols 0 ... 24, mean instant
    const CarrierRefinement refined = RefineCarrierFromSegments(sums, centres, rate, {5.0, 1.0});
    ASSERT_TRUE(refined.refined);
    EXPECT_NEAR(refined.carrier.frequency, 5.8, 0.01);
    EXPECT_NEAR(refined.carrier.phase, 1.2, 0.01);

}

} // namespace
} // namespace zel
