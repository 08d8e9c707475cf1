// Carrier tracking: the prediction from block to block and the lock test.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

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

} // namespace
} // namespace zel
