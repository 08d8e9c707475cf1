// Band powers and dBFS: tones inside and outside the band, white noise, a single sample, no samples.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "report/band_power.h"

namespace zel {
namespace {

// Checks the mean power, the power inside a band and the dBFS conversion against signals whose
// answer is known beforehand. Tone builds a complex exponential, whose power is the amplitude
// squared at every sample, so the band tests compare against one fixed number. The noise test
// takes MeanPower as the reference for BandPower over the full width. Within a test one scratch
// object passes from call to call, so blocks of different lengths run through the same one.
std::vector<ComplexValue> Tone(int count, double frequency, double rate, double amplitude) {
    std::vector<ComplexValue> x(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        const double angle = 2.0 * M_PI * frequency * n / rate;
        x[static_cast<std::size_t>(n)] = {amplitude * std::cos(angle), amplitude * std::sin(angle)};
    }
    return x;
}

TEST(MeanPower, IsTheMeanOfTheSquaredMagnitudes) {
    // The squared magnitudes are 25, 1 and 4, so the mean is 30 / 3 = 10. A count of 0 must give
    // NaN, not a power of 0.
    const std::vector<ComplexValue> x = {{3.0, 4.0}, {0.0, 1.0}, {-2.0, 0.0}};
    EXPECT_EQ(MeanPower(x.data(), 3), (25.0 + 1.0 + 4.0) / 3.0);
    EXPECT_TRUE(std::isnan(MeanPower(x.data(), 0)));
}

TEST(BandPower, TonesInsideAndOutsideTheBand) {
    struct Case {
        int count;
        double frequency; // Hz, at the band's baseband
        double halfBand;  // Hz
        bool inside;
        const char* why;
    };
    const double rate = 96000.0;
    const Case cases[] = {
        {16384, 0.0, 400.0, true, "at the band's centre"},
        {16384, -300.0, 400.0, true, "inside, below the centre (negative bins)"},
        {15872, 310.0, 400.0, true, "a written part that is not a power of two, zero-padded"},
        {16384, 2000.0, 400.0, false, "well above the band"},
        {16384, -2000.0, 400.0, false, "well below the band"},
        {1000, 20000.0, 400.0, false, "a short stretch, far outside"},
    };
    BandPowerScratch scratch;
    for (const Case& c : cases) {
        // Amplitude 1000 means a power of 1e6, hence the division by 1e6 in both checks below.
        const std::vector<ComplexValue> x = Tone(c.count, c.frequency, rate, 1000.0);
        const double band = BandPower(x.data(), c.count, rate, c.halfBand, scratch);
        if (c.inside) {
            EXPECT_NEAR(band / 1e6, 1.0, 1e-3) << c.why;
        } else {
            // Leakage from a tone outside the band must stay more than 40 dB below the tone's own
            // power.
            EXPECT_LT(band / 1e6, 1e-4) << c.why;
        }
    }
}

TEST(BandPower, WhiteNoiseGivesTheBandsShare) {
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 100.0);
    const int count = 1 << 16;
    std::vector<ComplexValue> x(count);
    for (ComplexValue& v : x) {
        v = {gauss(random), gauss(random)};
    }
    BandPowerScratch scratch;
    const double rate = 96000.0;
    // A half band as wide as the rate takes in every bin, so this is the total power.
    const double full = BandPower(x.data(), count, rate, rate, scratch);
    // A half band of 0.05 of the rate spans 0.1 of it on both sides together, hence a tenth of the
    // noise.
    const double tenth = BandPower(x.data(), count, rate, rate * 0.05, scratch);
    EXPECT_NEAR(full / MeanPower(x.data(), count), 1.0, 0.02); // the window weights the middle more
    EXPECT_NEAR(tenth / full, 0.1, 0.01);
}

TEST(BandPower, OneSampleAndNone) {
    BandPowerScratch scratch;
    const ComplexValue x[] = {{3.0, -4.0}};
    // One sample is one bin at 0 Hz with a window value of 1: its own power.
    EXPECT_EQ(BandPower(x, 1, 96000.0, 0.0, scratch), 25.0);
    EXPECT_TRUE(std::isnan(BandPower(x, 0, 96000.0, 400.0, scratch)));
}

TEST(PowerDbfs, FullScaleSilenceAndNothing) {
    EXPECT_EQ(PowerDbfs(kFullScale * kFullScale), 0.0);
    EXPECT_NEAR(PowerDbfs(kFullScale * kFullScale / 100.0), -20.0, 1e-12);
    EXPECT_EQ(PowerDbfs(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(PowerDbfs(std::nan(""))));
}

TEST(TransformOrderFor, SmallestPowerOfTwoAtLeastTheCount) {
    // 15872 lies between 2^13 = 8192 and 2^14 = 16384, so its order is 14; counts 0 and 1 both
    // give 0.
    const std::pair<std::int64_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {1024, 10}, {1025, 11}, {15872, 14}};
    for (const auto& [count, order] : cases) {
        EXPECT_EQ(TransformOrderFor(count), order) << count;
    }
}

} // namespace
} // namespace zel
