// The amplifier terms: their columns, a known odd nonlinearity recovered and kept, and a linear carrier keeping the
// taps alone.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cancel/amplifier_terms.h"
#include "cancel/least_squares.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

constexpr double kT = 40.0;      // samples per symbol
constexpr int kCount = 16384;    // samples per block
constexpr int kMargin = 16;      // the reference readable beyond each end
constexpr int kBlocks = 9;       // a window
constexpr double kSigma = 0.003; // noise RMS, -50 dB below the carrier

// A carrier-like reference of mean power about 2: random QPSK symbols every T samples through a smooth pulse, with
// kMargin samples beyond each end of the block.
std::vector<ComplexValue> Reference(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> quadrant(0, 3);
    const int length = kCount + 2 * kMargin;
    std::vector<ComplexValue> ref(static_cast<std::size_t>(length));
    const double pi = 3.141592653589793;
    for (double t = -4.0 * kT; t < length + 4.0 * kT; t += kT) {
        const Cx a = std::polar(std::sqrt(2.0), pi / 4.0 + pi / 2.0 * quadrant(random));
        const int from = std::max(0, static_cast<int>(t - 3.0 * kT));
        const int to = std::min(length, static_cast<int>(t + 3.0 * kT));
        for (int n = from; n < to; ++n) {
            const double u = (n - t) / kT;
            const double p = std::abs(u) < 1e-12 ? 1.0 : std::sin(pi * u) / (pi * u) * std::cos(pi * u / 6.0);
            ref[static_cast<std::size_t>(n)].re += p * a.real();
            ref[static_cast<std::size_t>(n)].im += p * a.imag();
        }
    }
    return ref;
}

// received[n] = gain s[n] (1 + c3 |s[n]|^2 / P) + noise of RMS kSigma (c3 = 0: a linear carrier).
std::vector<ComplexValue> Through(const std::vector<ComplexValue>& ref, Cx gain, Cx c3, double power, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, kSigma / std::sqrt(2.0));
    std::vector<ComplexValue> out(static_cast<std::size_t>(kCount));
    for (int n = 0; n < kCount; ++n) {
        const ComplexValue r = ref[static_cast<std::size_t>(kMargin + n)];
        const Cx s{r.re, r.im};
        const Cx y = gain * s * (1.0 + c3 * std::norm(s) / power) + Cx{normal(random), normal(random)};
        out[static_cast<std::size_t>(n)] = {y.real(), y.imag()};
    }
    return out;
}

// The block's part of a reference with its margins readable.
AmplifierReference Around(const std::vector<ComplexValue>& ref) {
    return {ref.data() + kMargin, ref.data() + kMargin, ref.data() + kMargin + kCount, kMargin};
}

double PowerOf(const std::vector<ComplexValue>& v) {
    double sum = 0.0;
    for (const ComplexValue& x : v) {
        sum += x.re * x.re + x.im * x.im;
    }
    return sum;
}

TEST(AmplifierLayout, ColumnsLinearThenOrdersThenMemory) {
    const AmplifierLayout layout(CorrectionLayout(kT), kLeastSquaresTaps, kT, 2.0);
    ASSERT_EQ(layout.Columns(), kLeastSquaresTaps + kAmplifierTerms);
    for (int j = 0; j < kLeastSquaresTaps; ++j) {
        EXPECT_EQ(layout.Delay(j), j - 2);
        EXPECT_EQ(layout.Order(j), 0);
    }
    for (int k = 1; k <= kAmplifierOrders; ++k) {
        EXPECT_EQ(layout.Delay(kLeastSquaresTaps + k - 1), 0) << k;
        EXPECT_EQ(layout.Order(kLeastSquaresTaps + k - 1), k) << k;
    }
    const int memory = kLeastSquaresTaps + kAmplifierOrders;
    EXPECT_EQ(layout.Delay(memory), -10) << "a quarter symbol";
    EXPECT_EQ(layout.Delay(memory + 1), 10);
    EXPECT_EQ(layout.Order(memory + 2), 2);
    EXPECT_EQ(layout.Reach(), 10);
    EXPECT_EQ(layout.Step(), 5);
    EXPECT_EQ(AmplifierLayout::Terms(0), 0);
    EXPECT_EQ(AmplifierLayout::Terms(2), 2);
    EXPECT_EQ(AmplifierLayout::Terms(kAmplifierModels - 1), kAmplifierTerms);
}

// A window of blocks through gain (1 + c3 |s|^2 / P) under noise 50 dB down: a cubic term keeps the terms, and on a
// block the fit has not seen the subtraction leaves the noise (the taps alone leave the cubic's -20 dB); a linear
// carrier keeps the taps alone, and its subtraction is the taps' own.
TEST(SolveAmplifier, KeepsTermsForACubicAndNoneForALinearCarrier) {
    struct Case {
        Cx c3;
        bool kept;
        const char* why;
    };
    const Case cases[] = {
        {{0.08, -0.05}, true, "a cubic term -20 dB below the carrier (compression and a phase turn)"},
        {{0.0, 0.0}, false, "a linear carrier: every term only fits the noise"},
    };
    const Cx gain{0.8, 0.3};
    for (const Case& c : cases) {
        std::vector<AmplifierNormal> normals;
        AmplifierLayout layout;
        for (unsigned b = 0; b < kBlocks; ++b) {
            const auto ref = Reference(10 + b);
            if (b == 0) {
                double power = 0.0;
                for (int n = 0; n < kCount; ++n) {
                    power += ref[kMargin + n].re * ref[kMargin + n].re + ref[kMargin + n].im * ref[kMargin + n].im;
                }
                layout = AmplifierLayout(CorrectionLayout(kT), kLeastSquaresTaps, kT, power / kCount);
            }
            const auto received = Through(ref, gain, c.c3, layout.Power(), 20 + b);
            normals.push_back(AccumulateAmplifierNormal(received.data(), Around(ref), kCount, layout));
        }
        std::vector<const AmplifierNormal*> blocks;
        for (const AmplifierNormal& n : normals) {
            blocks.push_back(&n);
        }
        blocks.push_back(nullptr); // a block beyond the stretch's end
        const AmplifierFit fit =
            SolveAmplifier(blocks.data(), static_cast<int>(blocks.size()), layout, kLeastSquaresTaps, 1e-9);
        ASSERT_TRUE(fit.solved) << c.why;
        EXPECT_EQ(fit.model > 0, c.kept) << c.why;
        EXPECT_EQ(fit.used, kLeastSquaresTaps) << c.why;
        if (c.kept) {
            // The cubic's coefficient: the |s|^2 s tap, gain c3 (the higher orders take next to nothing).
            const Cx cubic{fit.taps[kLeastSquaresTaps].re, fit.taps[kLeastSquaresTaps].im};
            EXPECT_LT(std::abs(cubic - gain * c.c3), 0.01 * std::abs(gain * c.c3)) << c.why;
        }
        // On a block the fit has not seen.
        const auto ref = Reference(99);
        const auto received = Through(ref, gain, c.c3, layout.Power(), 98);
        std::vector<ComplexValue> residual(static_cast<std::size_t>(kCount));
        SubtractAmplifier(received.data(), Around(ref), residual.data(), kCount, layout, fit);
        EXPECT_NEAR(PowerOf(residual) / kCount / (kSigma * kSigma), 1.0, 0.1) << c.why;
        if (c.kept) {
            // The taps alone, fitted to that block, leave the cubic.
            std::vector<ComplexValue> linear(static_cast<std::size_t>(kCount));
            ComplexValue taps[kLeastSquaresTaps];
            CancelLeastSquares(received.data(), ref.data() + kMargin, linear.data(), kCount, taps);
            EXPECT_GT(PowerOf(linear), 100.0 * PowerOf(residual)) << c.why;
        }
    }
}

TEST(SolveAmplifier, NothingToSolve) {
    const AmplifierLayout layout(CorrectionLayout(kT), kLeastSquaresTaps, kT, 2.0);
    const auto ref = Reference(1);
    const auto received = Through(ref, {1.0, 0.0}, {0.1, 0.0}, 2.0, 2);
    const AmplifierNormal one = AccumulateAmplifierNormal(received.data(), Around(ref), kCount, layout);
    const AmplifierNormal empty;
    const AmplifierNormal* none[] = {nullptr, nullptr};
    EXPECT_FALSE(SolveAmplifier(none, 2, layout, kLeastSquaresTaps, 1e-9).solved) << "no block";
    const AmplifierNormal* alone[] = {&one, nullptr};
    const AmplifierFit lone = SolveAmplifier(alone, 2, layout, kLeastSquaresTaps, 1e-9);
    EXPECT_TRUE(lone.solved) << "one block: its linear taps";
    EXPECT_EQ(lone.model, 0) << "one block: nothing to predict it from";
    const AmplifierNormal* zero[] = {&empty, &empty};
    EXPECT_FALSE(SolveAmplifier(zero, 2, layout, kLeastSquaresTaps, 1e-9).solved) << "no power";
}

} // namespace
} // namespace zel
