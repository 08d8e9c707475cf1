// The carrier's gain between two bandwidths, sample by sample, against what was subtracted.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "estimate/sample_gain_track.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

constexpr double kRate = 96000.0;
constexpr double kSymbolRate = 2400.0;
constexpr double kPi = 3.141592653589793;

// A carrier of QPSK symbols at 2400 Bd shaped by a raised-cosine window two periods long, its gain 1 + low + high
// (two small tones: 240 Hz and 7.2 kHz), and noise; received = carrier x gain + noise, and the residual what is left
// after subtracting the carrier alone: carrier x (low + high) + noise.
struct Scene {
    std::vector<ComplexValue> received, residual;
    std::vector<Cx> c, low, high;
};

Scene MakeScene(int count, double noise, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, noise);
    std::uniform_int_distribution<int> quadrant(0, 3);
    const double T = kRate / kSymbolRate;
    std::vector<Cx> symbols(static_cast<std::size_t>(count / T) + 4);
    for (auto& d : symbols) {
        d = std::polar(1000.0, kPi / 4.0 + kPi / 2.0 * quadrant(random));
    }
    Scene s;
    for (int n = 0; n < count; ++n) {
        Cx c = 0.0;
        const int k0 = static_cast<int>(n / T);
        for (int k = k0 - 1; k <= k0 + 1; ++k) {
            const double t = (n - k * T) / T; // periods from symbol k
            if (k >= 0 && std::fabs(t) < 1.0) {
                c += symbols[static_cast<std::size_t>(k)] * (0.5 + 0.5 * std::cos(kPi * t));
            }
        }
        const Cx low = 0.01 * std::polar(1.0, 2.0 * kPi * 240.0 * n / kRate);
        const Cx high = 0.01 * std::polar(1.0, 2.0 * kPi * 7200.0 * n / kRate + 0.4);
        const Cx v{normal(random), normal(random)};
        const Cx received = c * (1.0 + low + high) + v;
        const Cx residual = c * (low + high) + v;
        s.received.push_back({received.real(), received.imag()});
        s.residual.push_back({residual.real(), residual.imag()});
        s.c.push_back(c);
        s.low.push_back(low);
        s.high.push_back(high);
    }
    return s;
}

TEST(TakeOutSampleGain, TakesTheBandAboveTheSymbolRateAndLeavesTheOneBelow) {
    // The band from S to a quarter of the sample rate: the 7.2 kHz part of the gain leaves (the two smoothers pass
    // 0.92 and 0.10 of it: 3 % of its power stays), the 240 Hz part stays (0.99 of it), and the noise moves little.
    const int count = 20000;
    const Scene s = MakeScene(count, 2.0, 3);
    std::vector<ComplexValue> r = s.residual;
    TakeOutSampleGain(s.received.data(), r.data(), count, kRate, kSymbolRate, kRate / 4.0);
    double highPower = 0.0;
    double left = 0.0;
    Cx kept = 0.0;
    double lowPower = 0.0;
    // Away from the ends, where the smoothers have one side.
    for (int n = 1000; n < count - 1000; ++n) {
        const Cx out{r[n].re, r[n].im};
        const Cx noise = Cx{s.residual[n].re, s.residual[n].im} - s.c[n] * (s.low[n] + s.high[n]);
        const Cx low = s.c[n] * s.low[n];
        highPower += std::norm(s.c[n] * s.high[n]);
        left += std::norm(out - low - noise);
        kept += (out - noise) * std::conj(low);
        lowPower += std::norm(low);
    }
    EXPECT_LT(left, 0.1 * highPower);
    EXPECT_NEAR(kept.real() / lowPower, 1.0, 0.05);
}

TEST(TakeOutSampleGain, InPartsAsAtOnce) {
    // Parts of 4096 samples, each smoothed over its margin beyond: the same residual to a part in 10^8 of it as the
    // whole block at once; parts shorter than their margins take the block at once.
    const int count = 30000;
    const Scene s = MakeScene(count, 2.0, 5);
    std::vector<ComplexValue> whole = s.residual;
    std::vector<ComplexValue> parts = s.residual;
    std::vector<ComplexValue> tiny = s.residual;
    TakeOutSampleGain(s.received.data(), whole.data(), count, kRate, kSymbolRate, kRate / 4.0, count);
    TakeOutSampleGain(s.received.data(), parts.data(), count, kRate, kSymbolRate, kRate / 4.0, 4096);
    TakeOutSampleGain(s.received.data(), tiny.data(), count, kRate, kSymbolRate, kRate / 4.0, 10);
    double largest = 0.0;
    double apart = 0.0;
    for (int n = 0; n < count; ++n) {
        largest = std::max(largest, std::abs(Cx{whole[n].re, whole[n].im}));
        apart = std::max(apart, std::abs(Cx{whole[n].re - parts[n].re, whole[n].im - parts[n].im}));
        ASSERT_EQ(tiny[n].re, whole[n].re) << n;
        ASSERT_EQ(tiny[n].im, whole[n].im) << n;
    }
    EXPECT_LT(apart, 1e-8 * largest);
    EXPECT_GT(apart, 0.0); // (the parts did run)
}

TEST(TakeOutSampleGain, NothingWithoutABand) {
    const Scene s = MakeScene(500, 2.0, 7);
    for (const double high : {kSymbolRate, kSymbolRate / 2.0}) {
        std::vector<ComplexValue> r = s.residual;
        TakeOutSampleGain(s.received.data(), r.data(), 500, kRate, kSymbolRate, high);
        for (int n = 0; n < 500; ++n) {
            ASSERT_EQ(r[n].re, s.residual[n].re);
        }
    }
}

} // namespace
} // namespace zel
