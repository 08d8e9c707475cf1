// The part of what lies under a carrier's symbols that their neighbours predict.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "estimate/predictable_interference.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

// QPSK decisions d_k, a gain error delta_k (white, small) the cleaning must leave whole, and under them a narrow-band
// first-order process w_k (pole phi, innovation of variance 2 sigma^2): s_k = (1 + delta_k) d_k + w_k.
struct Scene {
    std::vector<ComplexValue> s, d;
    std::vector<Cx> delta, w;
};

Scene MakeScene(int count, Cx phi, double sigma, double deltaSigma, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> quadrant(0, 3);
    Scene c;
    Cx last = 0.0;
    for (int k = 0; k < count; ++k) {
        const Cx d = std::polar(1.0, 0.7853981633974483 + 1.5707963267948966 * quadrant(random));
        last = phi * last + sigma * Cx{normal(random), normal(random)};
        const Cx delta = deltaSigma * Cx{normal(random), normal(random)};
        const Cx s = (1.0 + delta) * d + last;
        c.s.push_back({s.real(), s.imag()});
        c.d.push_back({d.real(), d.imag()});
        c.delta.push_back(delta);
        c.w.push_back(last);
    }
    return c;
}

TEST(CleanPredictableInterference, TakesAwayANarrowBandSignalAndLeavesTheGainsError) {
    // Pole 0.98: the process's power is 1 / (1 - 0.98^2) = 25 times its innovation's, and the interpolator from
    // both sides leaves 1 / (1 + 0.98^2) of the innovation. The gain's error (white, as the decisions make it) stays
    // in the cleaned symbols with a coefficient of 1, and the rest of them is the interpolation's error.
    const Cx phi = std::polar(0.98, 0.4);
    const double sigma = 0.05;
    const Scene c = MakeScene(20000, phi, sigma, 0.01, 3);
    const int n = static_cast<int>(c.s.size());
    std::vector<ComplexValue> cleaned(c.s.size());
    ASSERT_TRUE(
        CleanPredictableInterference(c.s.data(), c.d.data(), nullptr, {1.0, 0.0}, n, nullptr, 8, 0.0, cleaned.data()));
    Cx cross = 0.0;
    double deltaPower = 0.0;
    double before = 0.0;
    double after = 0.0;
    for (int k = 0; k < n; ++k) {
        const Cx d{c.d[k].re, c.d[k].im};
        const Cx rest = Cx{cleaned[k].re, cleaned[k].im} - d;
        cross += rest * std::conj(d) * std::conj(c.delta[k]);
        deltaPower += std::norm(c.delta[k]);
        before += std::norm(c.w[k]);
        after += std::norm(rest - c.delta[k] * d);
    }
    EXPECT_NEAR((cross / deltaPower).real(), 1.0, 0.03);
    EXPECT_NEAR((cross / deltaPower).imag(), 0.0, 0.03);
    const double innovation = 2.0 * sigma * sigma;
    EXPECT_NEAR(before / n, innovation / (1.0 - 0.98 * 0.98), 0.3 * innovation / (1.0 - 0.98 * 0.98));
    // Interpolation error plus the gain error of the neighbours it draws on (2 x 10^-4 times sum |rho_m|^2 / rho_0^2).
    EXPECT_LT(after / n, 1.3 * (innovation / (1.0 + 0.98 * 0.98) + 2.0 * 1e-4 * 2.0));
    EXPECT_GT(after / n, 0.8 * innovation / (1.0 + 0.98 * 0.98));
}

TEST(CleanPredictableInterference, GainsPerSymbolAndLeftOutSymbols) {
    // The same with the gain given per symbol (the true 1 + delta_k: the rest is w alone) and every tenth symbol of
    // weight 0 holding a wild value: it moves no other symbol's cleaning, and its own is still s - w.
    const Cx phi = std::polar(0.95, -1.1);
    Scene c = MakeScene(8000, phi, 0.05, 0.01, 5);
    const int n = static_cast<int>(c.s.size());
    std::vector<ComplexValue> g(c.s.size());
    std::vector<double> weights(c.s.size(), 1.0);
    for (int k = 0; k < n; ++k) {
        g[k] = {1.0 + c.delta[k].real(), c.delta[k].imag()};
    }
    std::vector<ComplexValue> clean(c.s.size());
    ASSERT_TRUE(
        CleanPredictableInterference(c.s.data(), c.d.data(), g.data(), {}, n, weights.data(), 6, 0.0, clean.data()));
    for (int k = 5; k < n; k += 10) {
        weights[k] = 0.0;
        c.s[k] = {c.s[k].re + 40.0, c.s[k].im - 25.0};
    }
    std::vector<ComplexValue> wild(c.s.size());
    ASSERT_TRUE(
        CleanPredictableInterference(c.s.data(), c.d.data(), g.data(), {}, n, weights.data(), 6, 0.0, wild.data()));
    double off = 0.0;
    double kept = 0.0;
    for (int k = 0; k < n; ++k) {
        const Cx x{c.s[k].re - (1.0 + c.delta[k].real()) * c.d[k].re + c.delta[k].imag() * c.d[k].im,
                   c.s[k].im - (1.0 + c.delta[k].real()) * c.d[k].im - c.delta[k].imag() * c.d[k].re};
        const Cx rest = Cx{wild[k].re, wild[k].im} - Cx{c.s[k].re, c.s[k].im} + x;
        if (weights[k] > 0.0) {
            kept += std::norm(Cx{clean[k].re - wild[k].re, clean[k].im - wild[k].im});
            off += std::norm(rest);
        }
    }
    // Left out, the symbols predict their neighbours worse (a zero in place of each), no more: a wild value that
    // reached them would move them by 40 times a coefficient.
    EXPECT_LT(kept / n, 0.5 * 0.005);
    EXPECT_LT(off / n, 0.005 / (1.0 + 0.95 * 0.95) * 2.0);
}

TEST(CleanPredictableInterference, TooFewSymbolsLeaveThemAsTheyAre) {
    const Scene c = MakeScene(17, 0.9, 0.1, 0.0, 9);
    std::vector<ComplexValue> out(c.s.size());
    EXPECT_FALSE(
        CleanPredictableInterference(c.s.data(), c.d.data(), nullptr, {1.0, 0.0}, 17, nullptr, 8, 0.0, out.data()));
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(out[k].re, c.s[k].re);
        EXPECT_EQ(out[k].im, c.s[k].im);
    }
}

} // namespace
} // namespace zel
