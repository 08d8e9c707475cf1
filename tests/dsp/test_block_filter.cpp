// FFT block filtering: the delay-compensated circular low-pass and the linear pulse-shaping convolution,
// checked against direct convolutions (analytic tier: both go through FFTs, so the tolerance is a few units of
// rounding per transform stage relative to the signal). The forms that take the taps' spectrum made once and a
// reused scratch give the plain forms' bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/block_filter.h"

namespace zel {
namespace {

std::vector<ComplexValue> RandomValues(int count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<ComplexValue> values(static_cast<std::size_t>(count));
    for (auto& v : values) {
        v = {uniform(random), uniform(random)};
    }
    return values;
}

std::vector<double> RandomTaps(int count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> taps(static_cast<std::size_t>(count));
    for (auto& t : taps) {
        t = uniform(random);
    }
    return taps;
}

double MaxDifference(const std::vector<ComplexValue>& a, const std::vector<ComplexValue>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::fmax(worst, std::hypot(a[i].re - b[i].re, a[i].im - b[i].im));
    }
    return worst;
}

bool SameBits(const std::vector<ComplexValue>& a, const std::vector<ComplexValue>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ComplexValue)) == 0;
}

// A scratch holding leftovers of some earlier block, which must not matter.
AlignedComplexBuffer UsedScratch(int order) {
    AlignedComplexBuffer scratch(std::size_t{1} << order);
    std::fill(scratch.data(), scratch.data() + scratch.size(), ComplexValue{5.0, -5.0});
    return scratch;
}

// LowpassFilterBlock through the taps' spectrum made once.
std::vector<ComplexValue> LowpassWithSpectrum(int order, const std::vector<ComplexValue>& input, int count,
                                              const std::vector<double>& taps) {
    const int tapCount = static_cast<int>(taps.size());
    const AlignedComplexBuffer spectrum = TapSpectrum(order, taps.data(), tapCount);
    AlignedComplexBuffer scratch = UsedScratch(order);
    std::vector<ComplexValue> output(input.size(), {9.0, 9.0});
    LowpassFilterBlock(order, input.data(), output.data(), count, spectrum.data(), tapCount, scratch.data());
    return output;
}

constexpr double kTolerance = 1e-13;

struct LowpassCase {
    int order;
    int count;
    std::vector<double> taps;
    const char* reason;
};

// Expected output by direct circular convolution: output[i] = sum_j taps[j] x[(i + D - j) mod N] for i < count,
// 0 from count on, D = (taps - 1) / 2.
std::vector<ComplexValue> DirectLowpass(const std::vector<ComplexValue>& x, int count,
                                       const std::vector<double>& taps) {
    const int n = static_cast<int>(x.size());
    const int delay = (static_cast<int>(taps.size()) - 1) / 2;
    std::vector<ComplexValue> out(x.size(), {0.0, 0.0});
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < static_cast<int>(taps.size()); ++j) {
            const int source = ((i + delay - j) % n + n) % n;
            out[i].re += taps[j] * x[source].re;
            out[i].im += taps[j] * x[source].im;
        }
    }
    return out;
}

TEST(LowpassFilterBlock, MatchesDirectCircularConvolution) {
    const LowpassCase cases[] = {
        {6, 64, {1.0}, "a single unit tap reproduces the block"},
        {6, 40, {1.0}, "... its first count entries, the rest zeroed"},
        {8, 256, {0.0, 0.0, 1.0, 0.0, 0.0}, "D = 2 cancels the delay of the centred unit tap"},
        {8, 200, {0.0, 0.0, 1.0, 0.0, 0.0}, "likewise with count below N"},
        {5, 32, {1.0, 0.0, 0.0}, "D = 1 assumes symmetric taps: output i is input i + 1, wrapping at N"},
        {5, 20, {1.0, 0.0, 0.0}, "count below N reads input entry count, whatever the caller left there"},
        {10, 1024, RandomTaps(65, 2), "odd tap count, circular wrap at both ends"},
        {10, 1000, RandomTaps(64, 3), "even tap count, D = 31, count + D beyond N wraps"},
        {4, 16, RandomTaps(16, 4), "as many taps as the block"},
        {0, 1, {0.5}, "a one-point block"},
    };
    for (const LowpassCase& c : cases) {
        const int n = 1 << c.order;
        const std::vector<ComplexValue> input = RandomValues(n, 7u + static_cast<unsigned>(c.count));
        const std::vector<ComplexValue> untouched = input;
        std::vector<ComplexValue> output(static_cast<std::size_t>(n), {9.0, 9.0});
        LowpassFilterBlock(c.order, input.data(), output.data(), c.count, c.taps.data(),
                           static_cast<int>(c.taps.size()));
        EXPECT_LE(MaxDifference(output, DirectLowpass(input, c.count, c.taps)), kTolerance) << c.reason;
        EXPECT_TRUE(SameBits(LowpassWithSpectrum(c.order, input, c.count, c.taps), output)) << c.reason;
        for (int i = c.count; i < n; ++i) {
            EXPECT_EQ(output[i].re, 0.0) << c.reason;
            EXPECT_EQ(output[i].im, 0.0) << c.reason;
        }
        EXPECT_EQ(MaxDifference(input, untouched), 0.0) << c.reason;
    }
}

// The wrap written out without the reference: taps 1, 0, 0 and count = N give output[i] = input[(i + 1) mod N].
TEST(LowpassFilterBlock, WrapAtCountEqualToN) {
    const int order = 4;
    const int n = 16;
    const std::vector<ComplexValue> input = RandomValues(n, 21);
    std::vector<ComplexValue> output(n);
    const double taps[] = {1.0, 0.0, 0.0};
    LowpassFilterBlock(order, input.data(), output.data(), n, taps, 3);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(output[i].re, input[(i + 1) % n].re, kTolerance) << i;
        EXPECT_NEAR(output[i].im, input[(i + 1) % n].im, kTolerance) << i;
    }
}

// Spectral products are chopped part by part: a tap of 1e-9 on a unit impulse gives products of 1e-9 in every bin,
// below the chop threshold, so the output is exactly zero where the plain convolution would give 1e-9. The form
// with the taps' spectrum chops alike.
TEST(LowpassFilterBlock, ChopsSmallSpectralProducts) {
    const int order = 5;
    std::vector<ComplexValue> input(32, {0.0, 0.0});
    input[0] = {1.0, 0.0};
    std::vector<ComplexValue> output(32);
    const std::vector<double> small = {1e-9};
    LowpassFilterBlock(order, input.data(), output.data(), 32, small.data(), 1);
    for (const ComplexValue& v : output) {
        EXPECT_EQ(v.re, 0.0);
        EXPECT_EQ(v.im, 0.0);
    }
    EXPECT_TRUE(SameBits(LowpassWithSpectrum(order, input, 32, small), output));
    const std::vector<double> large = {1e-7}; // above the threshold: the impulse comes through scaled
    LowpassFilterBlock(order, input.data(), output.data(), 32, large.data(), 1);
    EXPECT_NEAR(output[0].re, 1e-7, 1e-20);
    EXPECT_TRUE(SameBits(LowpassWithSpectrum(order, input, 32, large), output));
}

// Expected ShapePulses result by direct linear convolution, block zero outside 0 ... n - 1:
// out[i] = sum_j taps[j] x[i + D - j].
std::vector<ComplexValue> DirectShape(const std::vector<ComplexValue>& x, const std::vector<double>& taps) {
    const int n = static_cast<int>(x.size());
    const int delay = (static_cast<int>(taps.size()) - 1) / 2;
    std::vector<ComplexValue> out(x.size(), {0.0, 0.0});
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < static_cast<int>(taps.size()); ++j) {
            const int source = i + delay - j;
            if (source >= 0 && source < n) {
                out[i].re += taps[j] * x[source].re;
                out[i].im += taps[j] * x[source].im;
            }
        }
    }
    return out;
}

TEST(ShapePulses, TenValuesWithHalfOneHalf) {
    const std::vector<ComplexValue> x = RandomValues(10, 1);
    std::vector<ComplexValue> block = x;
    const double taps[] = {0.5, 1.0, 0.5};
    ShapePulses(block.data(), 10, taps, 3);
    for (int i = 0; i < 10; ++i) {
        const ComplexValue before = i > 0 ? x[i - 1] : ComplexValue{0.0, 0.0};
        const ComplexValue after = i < 9 ? x[i + 1] : ComplexValue{0.0, 0.0};
        EXPECT_NEAR(block[i].re, 0.5 * before.re + x[i].re + 0.5 * after.re, kTolerance) << i;
        EXPECT_NEAR(block[i].im, 0.5 * before.im + x[i].im + 0.5 * after.im, kTolerance) << i;
    }
}

// One decided symbol c at i0 becomes c times the taps centred on i0, cut off at the block's ends.
TEST(ShapePulses, SingleSymbolGivesTheCentredPulse) {
    struct Case {
        int n;
        int position;
        int tapCount;
        const char* reason;
    };
    const Case cases[] = {
        {40, 20, 7, "inside the block"},
        {40, 1, 7, "cut off at the start"},
        {40, 39, 7, "cut off at the end"},
        {40, 10, 8, "even tap count, D = 3"},
        {5, 2, 21, "pulse longer than the block"},
        {1, 0, 1, "one value, one tap, a one-point transform"},
    };
    const ComplexValue symbol = {0.75, -1.25};
    for (const Case& c : cases) {
        const std::vector<double> taps = RandomTaps(c.tapCount, 9);
        std::vector<ComplexValue> block(static_cast<std::size_t>(c.n), {0.0, 0.0});
        block[c.position] = symbol;
        ShapePulses(block.data(), c.n, taps.data(), c.tapCount);
        const int delay = (c.tapCount - 1) / 2;
        for (int i = 0; i < c.n; ++i) {
            const int j = i - c.position + delay;
            const double tap = j >= 0 && j < c.tapCount ? taps[j] : 0.0;
            EXPECT_NEAR(block[i].re, symbol.re * tap, kTolerance) << c.reason << " at " << i;
            EXPECT_NEAR(block[i].im, symbol.im * tap, kTolerance) << c.reason << " at " << i;
        }
    }
}

TEST(ShapePulses, MatchesDirectLinearConvolution) {
    struct Case {
        int n;
        int tapCount;
        const char* reason;
    };
    const Case cases[] = {
        {1000, 201, "chain-like: long block, odd pulse"},
        {512, 1, "n + taps - 1 exactly a power of two"},
        {513, 512, "n + taps - 1 = 1024, even taps"},
        {3, 100, "pulse much longer than the block"},
        {1500, 801, "the chain's pulse length at 8 samples per symbol"},
        {1, 801, "one value"},
    };
    for (const Case& c : cases) {
        const std::vector<ComplexValue> x = RandomValues(c.n, static_cast<unsigned>(c.n));
        const std::vector<double> taps = RandomTaps(c.tapCount, static_cast<unsigned>(c.tapCount));
        std::vector<ComplexValue> block = x;
        ShapePulses(block.data(), c.n, taps.data(), c.tapCount);
        EXPECT_LE(MaxDifference(block, DirectShape(x, taps)), kTolerance) << c.reason;
        // Through the taps' spectrum made once and a used scratch: the same bits.
        const int order = ShapingOrder(c.n, c.tapCount);
        const AlignedComplexBuffer spectrum = TapSpectrum(order, taps.data(), c.tapCount);
        AlignedComplexBuffer scratch = UsedScratch(order);
        std::vector<ComplexValue> reused = x;
        ShapePulses(reused.data(), c.n, spectrum.data(), c.tapCount, scratch.data());
        EXPECT_TRUE(SameBits(reused, block)) << c.reason;
    }
}

// Degenerate calls: an empty block is left alone, no taps give a zero block (nothing to convolve with).
TEST(ShapePulses, EmptyBlockOrNoTaps) {
    ComplexValue block[2] = {{1.0, 2.0}, {3.0, 4.0}};
    const double tap = 1.0;
    ShapePulses(block, 0, &tap, 1);
    EXPECT_EQ(block[0].re, 1.0);
    EXPECT_EQ(block[1].im, 4.0);
    ShapePulses(block, 2, nullptr, 0);
    for (const ComplexValue& v : block) {
        EXPECT_EQ(v.re, 0.0);
        EXPECT_EQ(v.im, 0.0);
    }
}

// Shaping bounded by the block: the same convolution as ShapePulses, bit for bit where every tap is within the
// block's reach (the pulse no longer than 2n - 1 values centred on its delay), and to rounding through a far smaller
// transform where the pulse is longer.
TEST(ShapePulsesWithinReach, SameConvolutionThroughATransformBoundedByTheBlock) {
    struct Case {
        int n;
        int tapCount;
        bool beyond;
        const char* reason;
    };
    const Case cases[] = {
        {1000, 201, false, "pulse shorter than the block"},
        {100, 100, false, "pulse as long as the block"},
        {100, 199, false, "2n - 1 taps: the last that all lie within reach"},
        {100, 200, true, "2n taps, even: the last tap lies beyond"},
        {100, 201, true, "2n + 1 taps: one beyond at each end"},
        {128, 40001, true, "pulse hundreds of times longer than the block"},
        {3, 100, true, "three values"},
        {1, 9, true, "one value: only the centre tap"},
    };
    for (const Case& c : cases) {
        const std::vector<ComplexValue> x = RandomValues(c.n, static_cast<unsigned>(c.n) + 3);
        const std::vector<double> taps = RandomTaps(c.tapCount, static_cast<unsigned>(c.tapCount) + 5);
        EXPECT_EQ(TapsBeyondReach(c.n, c.tapCount), c.beyond) << c.reason;
        std::vector<ComplexValue> plain = x;
        ShapePulses(plain.data(), c.n, taps.data(), c.tapCount);
        std::vector<ComplexValue> bounded = x;
        ShapePulsesWithinReach(bounded.data(), c.n, taps.data(), c.tapCount);
        if (c.beyond) {
            EXPECT_LE(MaxDifference(bounded, plain), kTolerance) << c.reason;
            EXPECT_LE(MaxDifference(bounded, DirectShape(x, taps)), kTolerance) << c.reason;
            // The block's transform holds fewer than 6n points (the power of two holding 3n - 2), whatever the pulse.
            EXPECT_LT(std::int64_t{1} << ShapingOrderWithinReach(c.n, c.tapCount), 6 * std::int64_t{c.n}) << c.reason;
        } else {
            EXPECT_EQ(ShapingOrderWithinReach(c.n, c.tapCount), ShapingOrder(c.n, c.tapCount)) << c.reason;
            for (int i = 0; i < c.n; ++i) {
                EXPECT_EQ(bounded[i].re, plain[i].re) << c.reason << " at " << i;
                EXPECT_EQ(bounded[i].im, plain[i].im) << c.reason << " at " << i;
            }
        }
    }
}

// The window is the 2n - 1 taps centred on the pulse's delay D, zero where that span leaves the pulse.
TEST(ShapePulsesWithinReach, WindowIsCentredOnTheDelay) {
    const double taps[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // D = 4
    const std::vector<double> odd = TapsWithinReach(2, taps, 10); // taps 3 ... 5
    EXPECT_EQ(odd, (std::vector<double>{4, 5, 6}));
    const std::vector<double> wide = TapsWithinReach(4, taps, 9); // D = 4: taps 1 ... 7
    EXPECT_EQ(wide, (std::vector<double>{2, 3, 4, 5, 6, 7, 8}));
    const std::vector<double> right = TapsWithinReach(5, taps, 10); // D = 4: taps 0 ... 8 (the last beyond)
    EXPECT_EQ(right, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const std::vector<double> padded = TapsWithinReach(4, taps, 4); // D = 1: none beyond, the pulse itself
    EXPECT_EQ(padded, (std::vector<double>{1, 2, 3, 4}));
}

} // namespace
} // namespace zel
