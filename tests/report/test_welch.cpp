// Welch spectra: a tone's bin and power, segment counting, the short-stream periodogram, and that the pieces a
// stream comes in do not change a bit.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "report/welch.h"

namespace zel {
namespace {

std::vector<ComplexValue> Noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 50.0);
    std::vector<ComplexValue> x(count);
    for (ComplexValue& v : x) {
        v = {gauss(random), gauss(random)};
    }
    return x;
}

double Sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(WelchSpectrum, ToneLandsOnItsBinWithItsPower) {
    const int order = 8;
    const int size = 1 << order;
    struct Case {
        int bin; // negative: the upper half of the transform
    };
    for (const Case c : {Case{5}, Case{-17}, Case{0}}) {
        WelchSpectrum welch(order);
        std::vector<ComplexValue> x(size * 4);
        for (std::size_t n = 0; n < x.size(); ++n) {
            const double angle = 2.0 * M_PI * c.bin * static_cast<double>(n) / size;
            x[n] = {200.0 * std::cos(angle), 200.0 * std::sin(angle)};
        }
        welch.Add(x.data(), static_cast<std::int64_t>(x.size()));
        const std::vector<double> p = welch.Power();
        ASSERT_EQ(p.size(), static_cast<std::size_t>(size));
        const auto peak = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
        EXPECT_EQ(peak, c.bin < 0 ? c.bin + size : c.bin);
        // A constant-magnitude signal: the bins add up to its power whatever the window.
        EXPECT_NEAR(Sum(p) / 40000.0, 1.0, 1e-12) << c.bin;
        EXPECT_EQ(welch.Segments(), 7); // 4 segments' worth, half-overlapping
    }
}

TEST(WelchSpectrum, PiecesOfAnySizeGiveTheSameBits) {
    const std::vector<ComplexValue> x = Noise(5000, 3);
    WelchSpectrum whole(7);
    whole.Add(x.data(), static_cast<std::int64_t>(x.size()));
    for (const std::size_t piece : {1u, 63u, 64u, 129u, 1000u}) {
        WelchSpectrum split(7);
        for (std::size_t first = 0; first < x.size(); first += piece) {
            split.Add(x.data() + first, static_cast<std::int64_t>(std::min(piece, x.size() - first)));
        }
        EXPECT_EQ(split.Power(), whole.Power()) << piece;
        EXPECT_EQ(split.Samples(), 5000);
    }
}

TEST(WelchSpectrum, ShorterThanASegmentGivesOnePeriodogram) {
    WelchSpectrum welch(8);
    EXPECT_EQ(Sum(welch.Power()), 0.0); // nothing yet
    const std::vector<ComplexValue> one = {{30.0, 40.0}};
    welch.Add(one.data(), 1);
    EXPECT_EQ(welch.Segments(), 0);
    // One sample, zero-padded: its power spread evenly over the bins.
    const std::vector<double> p = welch.Power();
    EXPECT_NEAR(Sum(p), 2500.0, 1e-9);
    EXPECT_NEAR(p[0], p[100], 1e-9);
}

TEST(WelchSpectrum, NoiseBinsAddUpToItsPower) {
    const std::vector<ComplexValue> x = Noise(1 << 15, 11);
    WelchSpectrum welch(10);
    welch.Add(x.data(), static_cast<std::int64_t>(x.size()));
    double power = 0.0;
    for (const ComplexValue& v : x) {
        power += v.re * v.re + v.im * v.im;
    }
    EXPECT_NEAR(Sum(welch.Power()) / (power / static_cast<double>(x.size())), 1.0, 0.03);
}

TEST(WelchSpectrum, RefusesOrdersOutsideItsRange) {
    EXPECT_THROW(WelchSpectrum(3), std::invalid_argument);
    EXPECT_THROW(WelchSpectrum(21), std::invalid_argument);
}

} // namespace
} // namespace zel
