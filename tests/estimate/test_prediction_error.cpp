// The prediction-error (whitening) filter from a stretch's own autocorrelation.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "estimate/prediction_error.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

// x(n) = phi x(n - 1) + w(n), w white of variance 2 sigma^2 (phi = 0: white noise).
std::vector<ComplexValue> FirstOrder(Cx phi, double sigma, int count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, sigma);
    std::vector<ComplexValue> x(static_cast<std::size_t>(count));
    Cx last = 0.0;
    for (auto& v : x) {
        last = phi * last + Cx{normal(random), normal(random)};
        v = {last.real(), last.imag()};
    }
    return x;
}

TEST(FitPredictionError, WhitensAFirstOrderProcessBothWays) {
    // A narrow-band process (pole 0.95 at 0.3 rad) and white noise: the filter finds the pole (-phi at lag 1,
    // nothing beyond) and the innovation's power, and its conjugate run backwards leaves the same power.
    struct Case {
        Cx phi;
    };
    for (const Case& c : {Case{std::polar(0.95, 0.3)}, Case{0.0}}) {
        const std::vector<ComplexValue> x = FirstOrder(c.phi, 3.0, 40000, 7);
        PredictionErrorFilter f;
        ASSERT_TRUE(FitPredictionError(x.data(), 0, static_cast<int>(x.size()), 4, f));
        EXPECT_EQ(f.order, 4);
        EXPECT_EQ(f.a[0], Cx(1.0));
        EXPECT_LT(std::abs(f.a[1] + c.phi), 0.02);
        for (int k = 2; k <= 4; ++k) {
            EXPECT_LT(std::abs(f.a[k]), 0.02) << k;
        }
        EXPECT_NEAR(f.power, 18.0, 0.5);
        double forward = 0.0;
        double backward = 0.0;
        for (std::size_t n = 4; n + 4 < x.size(); ++n) {
            Cx e = 0.0;
            Cx b = 0.0;
            for (int k = 0; k <= 4; ++k) {
                e += f.a[k] * Cx{x[n - k].re, x[n - k].im};
                b += std::conj(f.a[k]) * Cx{x[n + k].re, x[n + k].im};
            }
            forward += std::norm(e);
            backward += std::norm(b);
        }
        const double samples = static_cast<double>(x.size() - 8);
        EXPECT_NEAR(forward / samples, f.power, 0.5);
        EXPECT_NEAR(backward / samples, f.power, 0.5);
    }
}

// A white floor bounds the whitening: on a process predicted almost exactly (pole 0.999), a floor of 1e-3 of its
// power leaves an error no lower than that floor, where without it the error is the innovation's, far below.
TEST(FitPredictionError, AWhiteFloorBoundsTheWhitening) {
    const std::vector<ComplexValue> x = FirstOrder(std::polar(0.999, 0.3), 1.0, 40000, 9);
    PredictionErrorFilter bare;
    PredictionErrorFilter floored;
    ASSERT_TRUE(FitPredictionError(x.data(), 0, 40000, 4, bare));
    ASSERT_TRUE(FitPredictionError(x.data(), 0, 40000, 4, floored, 1e-3));
    double power = 0.0;
    for (const ComplexValue& v : x) {
        power += v.re * v.re + v.im * v.im;
    }
    power /= 40000.0;
    EXPECT_LT(bare.power, 3e-3 * power);
    EXPECT_GE(floored.power, 1e-3 * power);
    EXPECT_LT(std::abs(floored.a[1]), std::abs(bare.a[1]));
}

TEST(FitPredictionError, ShortOrSilentStretchesLeaveTheIdentity) {
    const std::vector<ComplexValue> x = FirstOrder(0.5, 1.0, 100, 3);
    const std::vector<ComplexValue> silent(100, ComplexValue{0.0, 0.0});
    PredictionErrorFilter f;
    EXPECT_FALSE(FitPredictionError(x.data(), 10, 19, 4, f)); // 9 samples < 2 (4 + 1)
    EXPECT_EQ(f.order, 0);
    EXPECT_EQ(f.a[0], Cx(1.0));
    EXPECT_GT(f.power, 0.0); // r(0) of what there was
    EXPECT_FALSE(FitPredictionError(silent.data(), 0, 100, 4, f));
    EXPECT_EQ(f.power, 0.0);
    EXPECT_FALSE(FitPredictionError(x.data(), 50, 50, 4, f));
    EXPECT_TRUE(FitPredictionError(x.data(), 0, 100, 0, f));
    EXPECT_EQ(f.order, 0);
}

} // namespace
} // namespace zel
