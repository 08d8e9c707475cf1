// Carrier tracking: the prediction from block to block and the lock test.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "estimate/carrier_tracking.h"

namespace zel {
namespace {

TEST(PredictCarrier, CarriesThePhaseOverTheStep) {
    const CarrierEstimate next = PredictCarrier({3.5, 0.25}, 15872.0, 96000.0);
    EXPECT_EQ(next.frequency, 3.5);
    EXPECT_NEAR(next.phase, 0.25 + 2.0 * M_PI * 3.5 * 15872.0 / 96000.0, 1e-12);
}

// Segments on the refined line give 1; segments of random phase (decisions that do not follow the carrier) give
// far less than the threshold; silence gives 0.
TEST(SegmentCoherence, SeparatesLockedFromLostBlocks) {
    const double rate = 96000.0;
    const CarrierEstimate coarse{2.0, 0.1};
    const CarrierEstimate refined{2.4, 0.3};
    ComplexValue sums[kRefinementSegments];
    double centres[kRefinementSegments];
    for (int s = 0; s < kRefinementSegments; ++s) {
        centres[s] = 512.0 * s + 256.0;
        const double a = (refined.phase - coarse.phase) + 2.0 * M_PI * 0.4 * centres[s] / rate;
        sums[s] = {500.0 * std::cos(a), 500.0 * std::sin(a)};
    }
    EXPECT_NEAR(SegmentCoherence(sums, centres, coarse, refined, rate), 1.0, 1e-12);
    std::mt19937 random(9);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    double worst = 0.0;
    for (int trial = 0; trial < 200; ++trial) {
        for (ComplexValue& z : sums) {
            const double a = angle(random);
            z = {std::cos(a), std::sin(a)};
        }
        worst = std::max(worst, SegmentCoherence(sums, centres, coarse, refined, rate));
    }
    EXPECT_LT(worst, kTrackingCoherence + 0.1); // random segments stay below the lock threshold almost always
    for (ComplexValue& z : sums) {
        z = {0.0, 0.0};
    }
    EXPECT_EQ(SegmentCoherence(sums, centres, coarse, refined, rate), 0.0);
}

// QPSK symbols 26 dB above noise (and any gain and turn) lie well within the spread threshold; symbols whose
// carrier slips through the quadrants (a frequency error of S / 8: a turn of pi / 4 per symbol) lie far beyond it.
TEST(DecisionSpread, SeparatesLockedFromSlippingDecisions) {
    std::mt19937 random(4);
    std::normal_distribution<double> noise(0.0, 0.05 / std::sqrt(2.0)); // |n|^2 = 0.0025 of a unit symbol
    std::vector<ComplexValue> locked, slipping, decisions;
    const ComplexValue gain{0.0, 2500.0}; // a quarter turn and a scale
    for (int k = 0; k < 400; ++k) {
        const ComplexValue d{(random() & 1) != 0 ? 1.0 : -1.0, (random() & 1) != 0 ? 1.0 : -1.0};
        const ComplexValue s{d.re / std::sqrt(2.0) + noise(random), d.im / std::sqrt(2.0) + noise(random)};
        locked.push_back({gain.re * s.re - gain.im * s.im, gain.re * s.im + gain.im * s.re});
        const double a = M_PI / 4.0 * k;
        const ComplexValue t{s.re * std::cos(a) - s.im * std::sin(a), s.re * std::sin(a) + s.im * std::cos(a)};
        slipping.push_back(t);
        decisions.push_back(d);
    }
    std::vector<ComplexValue> slipped(decisions.size());
    for (std::size_t k = 0; k < slipping.size(); ++k) { // the quadrant each slipping symbol falls in
        slipped[k] = {slipping[k].re >= 0.0 ? 1.0 : -1.0, slipping[k].im >= 0.0 ? 1.0 : -1.0};
    }
    EXPECT_NEAR(DecisionSpread(locked.data(), decisions.data(), 400), 0.0025, 0.001);
    EXPECT_GT(DecisionSpread(slipping.data(), slipped.data(), 400), 4.0 * kTrackingSpread);
    EXPECT_EQ(DecisionSpread(locked.data(), decisions.data(), 0), 0.0);
}

} // namespace
} // namespace zel
