// The per-block least-squares canceller.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cancel/least_squares.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::GaussianNoise;

// sum_j c_j ref[n - d_j], d_j = -2 ... 2, zero outside the block.
std::vector<ComplexValue> Filtered(const std::vector<ComplexValue>& ref, const ComplexValue* c) {
    // Builds test input from known taps. Unlike the adaptive canceller's filter, this one does not
    // conjugate the coefficients.
    const int count = static_cast<int>(ref.size());
    std::vector<ComplexValue> out(ref.size(), ComplexValue{0.0, 0.0});
    for (int n = 0; n < count; ++n) {
        for (int j = 0; j < kLeastSquaresTaps; ++j) {
            // Tap 2 is the centre, so taps 0 and 1 look ahead and taps 3 and 4 look back. For n =
            // 0, j = 0 reads ref[2], while j = 3 would need ref[-1] and is left out.
            const int i = n - (j - 2);
            if (i >= 0 && i < count) {
                const ComplexValue a = ref[static_cast<std::size_t>(i)];
                out[static_cast<std::size_t>(n)].re += a.re * c[j].re - a.im * c[j].im;
                out[static_cast<std::size_t>(n)].im += a.re * c[j].im + a.im * c[j].re;
            }
        }
    }
    return out;
}

// Mean of re * re + im * im, so noise with a deviation of s in each part has a power of 2 s * s.
// An empty vector would give 0 / 0, a NaN.
double Power(const std::vector<ComplexValue>& v) {
    double sum = 0.0;
    for (const ComplexValue& x : v) {
        sum += x.re * x.re + x.im * x.im;
    }
    return sum / static_cast<double>(v.size());
}

TEST(LeastSquares, RecoversKnownTaps) {
    // received = the reference through known taps (plus independent noise): the fit returns the taps and leaves
    // the noise.
    const ComplexValue known[kLeastSquaresTaps] = {{0.01, -0.02}, {-0.1, 0.05}, {0.9, 0.3}, {0.2, -0.15}, {0.0, 0.03}};
    // The short block of 300 gives its edges more weight. Recovery to 1e-9 there needs the fit to
    // take samples outside the block as zero, as Filtered does.
    struct Case {
        int count;
        double noise;
        double tapTolerance;
    };
    const Case cases[] = {{16384, 0.0, 1e-9}, {300, 0.0, 1e-9}, {16384, 0.5, 0.01}};
    for (const Case& c : cases) {
        const std::vector<ComplexValue> ref = GaussianNoise(c.count, 10.0, 1);
        std::vector<ComplexValue> received = Filtered(ref, known);
        // The noise must be independent of the reference. Were it a scaled copy, 0.5 against 10,
        // the fit would take it for an extra 0.05 on the centre tap and remove it.
        const std::vector<ComplexValue> noise = GaussianNoise(c.count, c.noise, 2);
        for (std::size_t n = 0; n < received.size(); ++n) {
            received[n].re += noise[n].re;
            received[n].im += noise[n].im;
        }
        std::vector<ComplexValue> residual(received.size());
        ComplexValue taps[kLeastSquaresTaps];
        ASSERT_TRUE(CancelLeastSquares(received.data(), ref.data(), residual.data(), c.count, taps)) << c.count;
        // With noise, a part of a tap should be off by about 0.5 / (10 * sqrt(16384)) = 0.0004, so
        // the tolerance of 0.01 leaves ample room.
        for (int j = 0; j < kLeastSquaresTaps; ++j) {
            EXPECT_NEAR(taps[j].re, known[j].re, c.tapTolerance) << c.count << " tap " << j;
            EXPECT_NEAR(taps[j].im, known[j].im, c.tapTolerance) << c.count << " tap " << j;
        }
        // What is left is the noise (or, without noise, rounding far below the carrier's power of about 90).
        const double left = Power(residual);
        // An exact comparison works because the value is the literal from the table, not a
        // computed one.
        if (c.noise == 0.0) {
            EXPECT_LT(left, 1e-18) << c.count;
        } else {
            // For a deviation of 0.5 in each part the expected power is 2 * 0.25 = 0.5. Fitting
            // five taps to 16384 samples takes away only a tiny share of it.
            EXPECT_NEAR(left, 2.0 * c.noise * c.noise, 0.05) << c.count;
        }
    }
}

TEST(LeastSquares, ZeroOrUnusableReferenceLeavesTheBlockUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<ComplexValue> received = GaussianNoise(1000, 5.0, 3);
    std::vector<ComplexValue> withNan = GaussianNoise(1000, 5.0, 4);
    // One bad part in one sample of a thousand is enough to void the fit for the whole block.
    withNan[500] = {nan, 1.0};
    std::vector<ComplexValue> withInf = GaussianNoise(1000, 5.0, 4);
    withInf[7] = {0.0, inf};
    const std::vector<ComplexValue> zeros(1000, ComplexValue{0.0, 0.0});
    const std::vector<ComplexValue>* references[] = {&zeros, &withNan, &withInf};
    for (const std::vector<ComplexValue>* ref : references) {
        // The 7.0 here and the 1.0 in taps are markers: they would survive if the call returned
        // false without filling its outputs.
        std::vector<ComplexValue> residual(1000, ComplexValue{7.0, 7.0});
        ComplexValue taps[kLeastSquaresTaps] = {{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}};
        // False means that no fit was made, yet the outputs are still usable: the residual is a
        // copy of the received block and the taps are zero.
        EXPECT_FALSE(CancelLeastSquares(received.data(), ref->data(), residual.data(), 1000, taps));
        for (std::size_t n = 0; n < received.size(); ++n) {
            ASSERT_EQ(residual[n].re, received[n].re) << n;
            ASSERT_EQ(residual[n].im, received[n].im) << n;
        }
        for (const ComplexValue& t : taps) {
            EXPECT_EQ(t.re, 0.0);
            EXPECT_EQ(t.im, 0.0);
        }
    }
}

TEST(LeastSquares, InPlaceAndShorterThanTheFilter) {
    // The residual may overwrite the received block; a block of fewer samples than taps is still fitted (the
    // diagonal load keeps the system solvable) and its residual is no larger than the block.
    for (const int count : {1, 2, 4, 5, 64}) {
        const std::vector<ComplexValue> ref = GaussianNoise(count, 3.0, 5);
        // Only the centre tap is set, so the block is (2 - i) times the reference, with no edge
        // effects, and even a single sample can be fitted.
        const ComplexValue gain[kLeastSquaresTaps] = {{0.0, 0.0}, {0.0, 0.0}, {2.0, -1.0}, {0.0, 0.0}, {0.0, 0.0}};
        std::vector<ComplexValue> block = Filtered(ref, gain);
        // Copied before the second call, which overwrites block. The first call and the power
        // comparison both need the untouched samples.
        const std::vector<ComplexValue> original = block;
        std::vector<ComplexValue> separate(block.size());
        ComplexValue taps[kLeastSquaresTaps];
        ComplexValue again[kLeastSquaresTaps];
        ASSERT_TRUE(CancelLeastSquares(original.data(), ref.data(), separate.data(), count, taps)) << count;
        ASSERT_TRUE(CancelLeastSquares(block.data(), ref.data(), block.data(), count, again)) << count;
        for (int n = 0; n < count; ++n) {
            // Exact equality shows that the in-place call does not read samples it has already
            // overwritten.
            EXPECT_EQ(block[static_cast<std::size_t>(n)].re, separate[static_cast<std::size_t>(n)].re) << count;
            EXPECT_EQ(block[static_cast<std::size_t>(n)].im, separate[static_cast<std::size_t>(n)].im) << count;
        }
        // The bound is relative because the diagonal load pulls the taps slightly away from the
        // exact solution and leaves a small remainder. A power ratio of 1e-6 means a residual
        // amplitude below a thousandth of the block's.
        EXPECT_LT(Power(block), 1e-6 * Power(original)) << count;
    }
}

} // namespace
} // namespace zel
