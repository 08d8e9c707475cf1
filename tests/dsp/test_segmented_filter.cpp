// Pulse shaping in segments against the one-transform pulse shaping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "design/pulse.h"
#include "dsp/block_filter.h"
#include "dsp/fft.h"
#include "dsp/segmented_filter.h"

namespace zel {
namespace {

TEST(SegmentedFilter, SameConvolutionAsOneTransform) {
    // Analytic tier: both are the same linear convolution; they differ by the transforms' rounding, relative
    // L2 error well below 1e-12 for these sizes.
    struct Case {
        const char* why;
        int n;
        int sps;
    };
    const Case cases[] = {
        {"801 taps, a block of many segments ending inside one", 100000, 8},
        {"shorter than one segment", 3000, 8},
        {"exactly two segments of 2^13 - 800 outputs", 2 * (8192 - 800), 8},
        {"longer taps: 4001, segments of 2^15", 70000, 40},
        {"a single sample", 1, 8},
    };
    for (const Case& c : cases) {
        int length = 0;
        const std::vector<double> pulse = RootRaisedCosine(0.35, c.sps, length);
        std::mt19937 random(7);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<ComplexValue> block(static_cast<std::size_t>(c.n));
        for (ComplexValue& v : block) {
            v = {gauss(random), gauss(random)};
        }
        std::vector<ComplexValue> expected = block;
        ShapePulses(expected.data(), c.n, pulse.data(), length);

        const int order = SegmentOrder(length);
        EXPECT_GE(std::int64_t{1} << order, 8 * length) << c.why;
        const AlignedComplexBuffer spectrum = TapSpectrum(order, pulse.data(), length);
        // The carry holds exactly what the kernel may keep (a sanitizer build sees any access beyond it).
        std::vector<ComplexValue> carry(static_cast<std::size_t>(std::min(c.n, length)));
        AlignedComplexBuffer segment(std::size_t{1} << order);
        ShapePulsesSegmented(block.data(), c.n, spectrum.data(), length, carry.data(), segment.data());
        double error = 0.0;
        double power = 0.0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const double dr = block[i].re - expected[i].re;
            const double di = block[i].im - expected[i].im;
            error += dr * dr + di * di;
            power += expected[i].re * expected[i].re + expected[i].im * expected[i].im;
        }
        EXPECT_LT(std::sqrt(error / power), 1e-12) << c.why;
    }
}

TEST(SegmentedFilter, PaysOnlyForBlocksFarLongerThanASegment) {
    EXPECT_EQ(SegmentOrder(1), 12);
    EXPECT_EQ(SegmentOrder(801), 13);
    EXPECT_EQ(SegmentOrder(32001), 18);
    EXPECT_TRUE(SegmentsPay(1 << 21, 801));   // 2^22 points against 2^13
    EXPECT_FALSE(SegmentsPay(1 << 15, 32001)); // 600 Bd at 96 kHz: 2^16 against 2^18
    EXPECT_TRUE(SegmentsPay(20000, 801));      // 2^15 against 2^13: four times
    EXPECT_FALSE(SegmentsPay(8000, 801));      // 2^14 against 2^13: only twice
}

} // namespace
} // namespace zel
