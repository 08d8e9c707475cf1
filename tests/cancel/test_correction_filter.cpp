// The correction filter: its delays, the fit recovering a known echo exactly, and the criterion keeping the five taps
// where nothing beyond them is there.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cancel/correction_filter.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

// A carrier-like reference: random QPSK symbols every T samples through a raised-cosine-like smooth pulse, with
// `margin` samples beyond each end of the `count` samples of the block.
std::vector<ComplexValue> Reference(int count, int margin, double T, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> quadrant(0, 3);
    const int length = count + 2 * margin;
    std::vector<ComplexValue> ref(static_cast<std::size_t>(length));
    const double pi = 3.141592653589793;
    for (double t = -4.0 * T; t < length + 4.0 * T; t += T) {
        const double angle = pi / 4.0 + pi / 2.0 * quadrant(random);
        const Cx a = std::polar(1.0, angle);
        for (int n = std::max(0, static_cast<int>(t - 3.0 * T)); n < std::min(length, static_cast<int>(t + 3.0 * T));
             ++n) {
            const double u = (n - t) / T;
            const double p = std::abs(u) < 1e-12 ? 1.0 : std::sin(pi * u) / (pi * u) * std::cos(pi * u / 6.0);
            ref[static_cast<std::size_t>(n)].re += p * a.real();
            ref[static_cast<std::size_t>(n)].im += p * a.imag();
        }
    }
    return ref;
}

// received[n] = sum_j taps_j ref[n - delay_j] over the first `used` delays, plus noise of RMS sigma.
std::vector<ComplexValue> Through(const std::vector<ComplexValue>& ref, int count, int margin,
                                  const CorrectionLayout& layout, const std::vector<Cx>& taps, double sigma,
                                  unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, sigma / std::sqrt(2.0));
    std::vector<ComplexValue> out(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        Cx y{normal(random), normal(random)};
        for (std::size_t j = 0; j < taps.size(); ++j) {
            const ComplexValue r = ref[static_cast<std::size_t>(margin + n - layout.Delay(static_cast<int>(j)))];
            y += taps[j] * Cx{r.re, r.im};
        }
        out[static_cast<std::size_t>(n)] = {y.real(), y.imag()};
    }
    return out;
}

TEST(CorrectionLayout, DelaysAtHalfSymbolsBeyondTheFiveTaps) {
    struct Case {
        double T;
        int firstPair;
        int secondPair;
        int step;
        const char* why;
    };
    const Case cases[] = {
        {40.0, 20, 40, 13, "half a symbol of 20 samples, sub-sampled by a third of a symbol"},
        {41.7, 21, 42, 13, "a symbol period not whole: rounded"},
        {4.0, 4, 6, 1, "2 samples per half symbol: the first multiple beyond the fine taps"},
        {2.0, 3, 4, 1, "1 sample per half symbol: every delay from 3 on"},
    };
    for (const Case& c : cases) {
        const CorrectionLayout layout(c.T);
        for (int j = 0; j < kLeastSquaresTaps; ++j) {
            EXPECT_EQ(layout.Delay(j), j - 2) << c.why;
        }
        EXPECT_EQ(layout.Delay(5), c.firstPair) << c.why;
        EXPECT_EQ(layout.Delay(6), -c.firstPair) << c.why;
        EXPECT_EQ(layout.Delay(7), c.secondPair) << c.why;
        EXPECT_EQ(layout.Reach(), layout.Delay(kCorrectionTaps - 2)) << c.why;
        EXPECT_EQ(layout.Step(), c.step) << c.why;
        EXPECT_EQ(layout.Taps(3), 11) << c.why;
    }
}

// Echoes on the layout's delays (one at +1.5 symbols, a pre-echo at -0.5) are recovered to rounding from a
// noiseless block, the criterion keeps exactly the span they need, and the subtraction leaves nothing.
TEST(SolveCorrection, RecoversAKnownEchoExactly) {
    const double T = 40.0;
    const CorrectionLayout layout(T);
    const int count = 16384;
    const int margin = layout.Reach();
    const auto ref = Reference(count, margin, T, 3);
    // Span 3: the fine taps (a gain and a small timing slope), the pair at +-20 (pre-echo), +-40, +-60 (echo).
    const std::vector<Cx> truth = {{0.0, 0.0},   {0.02, -0.01}, {0.9, 0.3}, {-0.02, 0.01}, {0.0, 0.0}, {0.0, 0.0},
                                   {0.05, 0.02}, {0.0, 0.0},    {0.0, 0.0}, {-0.08, 0.06}, {0.0, 0.0}};
    const auto received = Through(ref, count, margin, layout, truth, 0.0, 1);
    const CorrectionNormal normal = AccumulateCorrectionNormal(received.data(), ref.data() + margin, count, layout);
    EXPECT_EQ(normal.samples, std::ceil(count / 13.0));
    const CorrectionNormal* blocks[] = {&normal};
    const CorrectionFit fit = SolveCorrection(blocks, 1, kCorrectionPairs, 0.3, 1e-15);
    ASSERT_TRUE(fit.solved);
    EXPECT_EQ(fit.span, 3);
    // The fine taps 1 sample apart are nearly collinear at 40 samples per symbol: their sum (the gain at the band's
    // middle) is what the data fix; the half-symbol pairs are well apart and come out one by one.
    Cx fine{0.0, 0.0};
    for (int j = 0; j < kLeastSquaresTaps; ++j) {
        fine += Cx{fit.taps[j].re, fit.taps[j].im};
    }
    EXPECT_NEAR(fine.real(), 0.9, 1e-7); // the fine taps' system is conditioned about 1e8
    EXPECT_NEAR(fine.imag(), 0.3, 1e-7);
    for (std::size_t j = kLeastSquaresTaps; j < truth.size(); ++j) {
        EXPECT_NEAR(fit.taps[j].re, truth[j].real(), 1e-8) << j;
        EXPECT_NEAR(fit.taps[j].im, truth[j].imag(), 1e-8) << j;
    }
    std::vector<ComplexValue> residual(static_cast<std::size_t>(count));
    SubtractCorrection(received.data(), ref.data() + margin, residual.data(), count, layout, fit.span, fit.taps);
    double left = 0.0;
    double power = 0.0;
    for (int n = 0; n < count; ++n) {
        left += residual[n].re * residual[n].re + residual[n].im * residual[n].im;
        power += received[n].re * received[n].re + received[n].im * received[n].im;
    }
    EXPECT_LT(left, 1e-18 * power);
}

// A carrier the five taps match, under noise 30 dB down: every wider span only fits the noise, and the criterion
// keeps span 0 over a window of blocks; the same carrier with a -20 dB echo at 2 symbols takes the span reaching it.
TEST(SolveCorrection, KeepsTheFiveTapsWhereNothingIsBeyondThem) {
    const double T = 40.0;
    const CorrectionLayout layout(T);
    const int count = 16384;
    const int margin = layout.Reach();
    const std::vector<Cx> plain = {{0.0, 0.0}, {0.01, 0.0}, {1.0, -0.2}, {-0.01, 0.0}, {0.0, 0.0}};
    std::vector<Cx> echoed = plain;
    echoed.resize(static_cast<std::size_t>(layout.Taps(4)), Cx{0.0, 0.0});
    echoed[11] = {0.1, 0.0}; // +80 samples: the fourth pair's positive delay
    for (const bool echo : {false, true}) {
        std::vector<CorrectionNormal> normals;
        for (unsigned b = 0; b < 9; ++b) {
            const auto ref = Reference(count, margin, T, 10 + b);
            const auto received = Through(ref, count, margin, layout, echo ? echoed : plain, 0.03, 20 + b);
            normals.push_back(AccumulateCorrectionNormal(received.data(), ref.data() + margin, count, layout));
        }
        std::vector<const CorrectionNormal*> blocks;
        for (const auto& n : normals) {
            blocks.push_back(&n);
        }
        blocks.push_back(nullptr); // a block beyond the stretch's end
        const CorrectionFit fit =
            SolveCorrection(blocks.data(), static_cast<int>(blocks.size()), kCorrectionPairs, 1.35 * 13.0 / T, 1e-9);
        ASSERT_TRUE(fit.solved);
        EXPECT_EQ(fit.span, echo ? 4 : 0);
        // On a block the fit has not seen, the filter kept leaves the noise alone (within a few per cent).
        const auto ref = Reference(count, margin, T, 99);
        const double sigma = 0.03;
        const auto received = Through(ref, count, margin, layout, echo ? echoed : plain, sigma, 98);
        std::vector<ComplexValue> residual(static_cast<std::size_t>(count));
        SubtractCorrection(received.data(), ref.data() + margin, residual.data(), count, layout, fit.span, fit.taps);
        double left = 0.0;
        for (const ComplexValue& v : residual) {
            left += v.re * v.re + v.im * v.im;
        }
        EXPECT_NEAR(left / count / (sigma * sigma), 1.0, 0.05);
    }
}

TEST(SolveCorrection, NothingToSolve) {
    const CorrectionNormal empty;
    const CorrectionNormal* none[] = {nullptr, nullptr};
    EXPECT_FALSE(SolveCorrection(none, 2, kCorrectionPairs, 0.5, 1e-9).solved) << "no block";
    const CorrectionNormal* zero[] = {&empty};
    EXPECT_FALSE(SolveCorrection(zero, 1, kCorrectionPairs, 0.5, 1e-9).solved) << "no power";
}

} // namespace
} // namespace zel
