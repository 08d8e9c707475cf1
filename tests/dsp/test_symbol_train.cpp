// Pulse shaping of symbol trains phase by phase against ShapePulses (analytic tier: both go through transforms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "design/pulse.h"
#include "dsp/block_filter.h"
#include "dsp/segmented_filter.h"
#include "dsp/symbol_train.h"

namespace zel {
namespace {

// A train of random QPSK-like symbols at first + m * stride (and, staggered, imaginary parts at + stride / 2),
// zero elsewhere.
std::vector<ComplexValue> Train(int n, int first, int stride, bool staggered, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<ComplexValue> block(static_cast<std::size_t>(n), ComplexValue{0.0, 0.0});
    const auto sign = [&random] { return (random() & 1) != 0 ? 1.0 : -1.0; };
    for (int i = first; i < n; i += stride) {
        if (staggered) {
            block[static_cast<std::size_t>(i)].re = sign();
            if (i + stride / 2 < n) {
                block[static_cast<std::size_t>(i + stride / 2)].im = sign();
            }
        } else {
            block[static_cast<std::size_t>(i)] = {sign(), sign()};
        }
    }
    return block;
}

double RelativeError(const std::vector<ComplexValue>& a, const std::vector<ComplexValue>& b) {
    double error = 0.0;
    double power = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        error += (a[i].re - b[i].re) * (a[i].re - b[i].re) + (a[i].im - b[i].im) * (a[i].im - b[i].im);
        power += b[i].re * b[i].re + b[i].im * b[i].im;
    }
    return std::sqrt(error / power);
}

TEST(SymbolTrainShaper, SameConvolutionAsShapePulses) {
    struct Case {
        const char* why;
        int n;
        int samplesPerSymbol; // of the root-raised-cosine pulse
        int stride;           // of the train
        int first;
        bool staggered;
    };
    const Case cases[] = {
        {"96 kHz at 600 Bd: 320 samples per symbol, 32001 taps, a pulse as long as the block", 32768, 320, 320, 17,
         false},
        {"8 samples per symbol, a block of many symbols", 20000, 8, 8, 3, false},
        {"first symbol at the last phase", 5000, 8, 8, 7, false},
        {"staggered rails: a train at half the symbol", 6000, 8, 4, 1, true},
        {"a block shorter than the pulse", 300, 40, 40, 5, false},
        {"a block that ends inside a symbol", 1003, 10, 10, 0, false},
        {"every value on the train (stride 1)", 700, 4, 1, 0, false},
        {"segments ending exactly at the last entry", 2 * 924 * 8 - 101 * 8 + 8, 8, 8, 0, false},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        int length = 0;
        const std::vector<double> pulse = RootRaisedCosine(0.35, c.samplesPerSymbol, length);
        const std::vector<ComplexValue> train = Train(c.n, c.first, c.samplesPerSymbol, c.staggered, seed++);
        std::vector<ComplexValue> expected = train;
        ShapePulses(expected.data(), c.n, pulse.data(), length);
        SymbolTrainShaper shaper;
        shaper.Init(c.n, c.stride, pulse.data(), length);
        std::vector<ComplexValue> actual = train;
        ASSERT_TRUE(shaper.Shape(actual.data(), c.first)) << c.why;
        EXPECT_LT(RelativeError(actual, expected), 1e-13) << c.why;
    }
}

// 96 kHz, 600 Bd: 256-point transforms where the whole block takes 65536 points; 8 samples per symbol: segments
// of 1024 symbols (at least 8 G, G = 101) whatever the block.
TEST(SymbolTrainShaper, TransformsFollowTheSymbolsNotTheBlock) {
    EXPECT_EQ(SymbolTrainShaper::TrainOrder(32768, 320, 32001), 8); // 103 symbols + 101 taps - 1 = 203
    EXPECT_EQ(ShapingOrder(32768, 32001), 16);
    EXPECT_EQ(SymbolTrainShaper::TrainOrder(131072, 8, 801), 10);
    EXPECT_EQ(SymbolTrainShaper::TrainOrder(1 << 21, 8, 801), 10);
    EXPECT_EQ(SymbolTrainShaper::TrainOrder(16, 8, 3), 1) << "2 symbols + 1 tap - 1";
    EXPECT_EQ(SymbolTrainShaper::BytesFor(32768, 320, 32001), (std::size_t{322} * 256 + 103) * 16);
    // The work measures order the shapings as the bench scenes' timings do.
    EXPECT_LT(SymbolTrainShaper::Work(32768, 320, 32001), ShapingWork(32768, 32001));
    EXPECT_LT(ShapingWork(32768, 32001), SegmentedShapingWork(32768, 32001));
    for (const int n : {131072, 1 << 21}) {
        EXPECT_LT(SymbolTrainShaper::Work(n, 8, 801), SegmentedShapingWork(n, 801)) << n;
        EXPECT_LT(SegmentedShapingWork(n, 801), ShapingWork(n, 801)) << n;
    }
}

// A value off the train, also a NaN, leaves the block for another shaping; a first position outside the stride
// too.
TEST(SymbolTrainShaper, RefusesBlocksThatAreNoTrain) {
    const double taps[] = {0.25, 0.5, 1.0, 0.5, 0.25};
    SymbolTrainShaper shaper;
    shaper.Init(40, 4, taps, 5);
    for (const ComplexValue odd : {ComplexValue{1e-300, 0.0}, ComplexValue{0.0, -2.0},
                                   ComplexValue{std::numeric_limits<double>::quiet_NaN(), 0.0}}) {
        std::vector<ComplexValue> block = Train(40, 2, 4, false, 3);
        block[13] = odd;
        const std::vector<ComplexValue> before = block;
        EXPECT_FALSE(shaper.Shape(block.data(), 2));
        for (std::size_t i = 0; i < block.size(); ++i) {
            EXPECT_EQ(std::memcmp(&block[i], &before[i], sizeof(ComplexValue)), 0) << i;
        }
    }
    std::vector<ComplexValue> block = Train(40, 2, 4, false, 3);
    EXPECT_FALSE(shaper.Shape(block.data(), 4)) << "first beyond the stride";
    block[14] = {-0.0, 0.0}; // a negative zero is zero
    EXPECT_TRUE(shaper.Shape(block.data(), 2));
    EXPECT_THROW(shaper.Init(0, 4, taps, 5), std::invalid_argument);
}

} // namespace
} // namespace zel
