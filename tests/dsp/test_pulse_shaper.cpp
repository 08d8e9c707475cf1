// PulseShaper's choice of shaping per block: whichever way it takes, the block becomes the linear convolution with
// the pulse (ShapePulses' result), bit for bit on the one-transform path, to the transforms' rounding elsewhere;
// and a block far shorter than the pulse costs a transform bounded by the block.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "design/pulse.h"
#include "dsp/block_filter.h"
#include "dsp/pulse_shaper.h"
#include "dsp/segmented_filter.h"
#include "dsp/symbol_train.h"

namespace zel {
namespace {

// A train: random values at first, first + stride, ...; zero elsewhere. With stride 1 every value is set.
std::vector<ComplexValue> Train(int n, int stride, int first, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<ComplexValue> block(static_cast<std::size_t>(n), ComplexValue{0.0, 0.0});
    for (int i = first; i < n; i += stride) {
        block[static_cast<std::size_t>(i)] = {value(random), value(random)};
    }
    return block;
}

// The largest difference against the expected values, relative to the largest expected magnitude.
double RelativeError(const std::vector<ComplexValue>& got, const std::vector<ComplexValue>& expected) {
    double largest = 0.0;
    double error = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        largest = std::max(largest, std::hypot(expected[i].re, expected[i].im));
        error = std::max(error, std::hypot(got[i].re - expected[i].re, got[i].im - expected[i].im));
    }
    return error / largest;
}

TEST(PulseShaper, EveryWayGivesTheConvolution) {
    struct Case {
        const char* why;
        int sps;    // the pulse's samples per symbol (taps 100 sps + 1)
        int full;   // the shaper's longest block
        int n;      // this block
        int stride; // the train's spacing
        bool exact; // the one-transform path: ShapePulses' bits
    };
    const Case cases[] = {
        {"one transform, full block", 16, 4096, 4096, 16, true},
        {"one transform, a shorter block at its own order", 16, 4096, 1500, 16, true},
        {"segments for a block far longer than the pulse", 8, 1 << 16, 1 << 16, 8, false},
        {"a short block after segmented full blocks", 8, 1 << 16, 3000, 8, false},
        {"a staggered train every half symbol", 16, 8192, 8192, 8, false},
        {"a block shorter than half the pulse", 320, 256, 256, 320, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        int length = 0;
        const std::vector<double> pulse = RootRaisedCosine(0.35, c.sps, length);
        const PulseShaper shaper(pulse, c.full, c.stride);
        PulseShaperScratch scratch;
        shaper.Reserve(scratch);
        for (const int first : {0, c.stride / 2}) {
            const std::vector<ComplexValue> input = Train(c.n, c.stride, first, 7);
            std::vector<ComplexValue> expected = input;
            ShapePulses(expected.data(), c.n, pulse.data(), length);
            std::vector<ComplexValue> shaped = input;
            shaper.Shape(shaped.data(), c.n, scratch);
            std::vector<ComplexValue> train = input;
            shaper.ShapeTrain(train.data(), c.n, first, scratch);
            if (c.exact) {
                for (int i = 0; i < c.n; ++i) {
                    ASSERT_EQ(shaped[i].re, expected[i].re) << i;
                    ASSERT_EQ(shaped[i].im, expected[i].im) << i;
                }
            }
            EXPECT_LT(RelativeError(shaped, expected), 1e-12);
            EXPECT_LT(RelativeError(train, expected), 1e-12);
            // A block that is no train (a value off the train) is shaped all the same.
            std::vector<ComplexValue> notTrain = input;
            notTrain[static_cast<std::size_t>((first + 1) % c.n)] = {0.5, -0.25};
            std::vector<ComplexValue> notExpected = notTrain;
            ShapePulses(notExpected.data(), c.n, pulse.data(), length);
            shaper.ShapeTrain(notTrain.data(), c.n, first, scratch);
            EXPECT_LT(RelativeError(notTrain, notExpected), 1e-12);
        }
    }
}

TEST(PulseShaper, APulseFarLongerThanTheBlockCostsATransformBoundedByTheBlock) {
    // 2 Bd at 96 kHz: 96000 samples per symbol, a pulse of 9,600,001 taps, and a block of 128 symbol-grid values
    // (64 recording samples). The whole pulse would need a transform of 2^24 points; the taps within the block's
    // reach need one of at most 6 n.
    constexpr int kSps = 96000;
    constexpr int kTaps = 100 * kSps + 1;
    constexpr int kN = 128;
    EXPECT_TRUE(TapsBeyondReach(kN, kTaps));
    EXPECT_EQ(ShapingOrder(kN, kTaps), 24);
    EXPECT_LE(std::int64_t{1} << ShapingOrderWithinReach(kN, kTaps), 6 * kN);
    int length = 0;
    const std::vector<double> pulse = RootRaisedCosine(0.35, kSps, length);
    ASSERT_EQ(length, kTaps);
    const PulseShaper shaper(pulse, kN, kSps);
    PulseShaperScratch scratch;
    shaper.Reserve(scratch);
    EXPECT_LE(scratch.transform.size(), std::size_t{6 * kN}) << "no transform of the whole pulse is reserved";
    const std::vector<ComplexValue> input = Train(kN, 1, 0, 3);
    std::vector<ComplexValue> shaped = input;
    shaper.Shape(shaped.data(), kN, scratch);
    // Direct: output i takes input k through tap D + i - k.
    const int D = (kTaps - 1) / 2;
    std::vector<ComplexValue> expected(kN, ComplexValue{0.0, 0.0});
    for (int i = 0; i < kN; ++i) {
        for (int k = 0; k < kN; ++k) {
            const double tap = pulse[static_cast<std::size_t>(D + i - k)];
            expected[i].re += tap * input[k].re;
            expected[i].im += tap * input[k].im;
        }
    }
    EXPECT_LT(RelativeError(shaped, expected), 1e-12);
}

} // namespace
} // namespace zel
