#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "estimate/timing.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;

// Samples whose squared magnitude is 1 + cos(2 pi (n - d) / P): the symbol instants lie at d + k P.
std::vector<ComplexValue> PeriodicPower(int count, int period, int d) {
    std::vector<ComplexValue> block(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        block[static_cast<std::size_t>(n)] = {std::sqrt(1.0 + std::cos(2.0 * kPi * (n - d) / period)), 0.0};
    }
    return block;
}

TEST(EstimateTiming, ReportsThePeakOfTheSquaredMagnitudeWithinHalfAPeriod) {
    struct Case {
        int period;
        int d;
        double tau;
        const char* why;
    };
    const Case cases[] = {
        {8, 3, 3.0, "a peak below P/2 is reported where it lies"},
        {8, 6, -2.0, "a peak from P/2 on is reported one period earlier"},
        {8, 0, 0.0, "a peak at the first sample"},
        {8, -3, -3.0, "a peak before the first sample"},
        {10, 4, 4.0, "another period"},
    };
    const double symbolRate = 1000.0;
    for (const Case& c : cases) {
        const double sampleRate = symbolRate * c.period;
        const std::vector<ComplexValue> block = PeriodicPower(64 * c.period, c.period, c.d);
        const double tau = EstimateTiming(block.data(), static_cast<int>(block.size()), symbolRate, sampleRate);
        EXPECT_NEAR(tau, c.tau, 1e-9) << c.why;
    }
}

TEST(EstimateTiming, NoSamplesGiveNegativeZero) {
    const ComplexValue one{1.0, 0.0};
    for (int count : {0, -5}) {
        const double tau = EstimateTiming(&one, count, 1000.0, 8000.0);
        EXPECT_EQ(tau, 0.0) << count;
        EXPECT_TRUE(std::signbit(tau)) << count; // atan2(0, 0) / (-2 pi)
        EXPECT_EQ(std::lround(tau), 0) << count;
    }
}

TEST(EstimateTiming, ImaginaryOnlyEqualsRealOnly) {
    std::vector<ComplexValue> real = PeriodicPower(600, 6, 2);
    std::vector<ComplexValue> imaginary(real.size());
    for (std::size_t n = 0; n < real.size(); ++n) {
        real[n].re = real[n].re * (1.0 + 0.3 * std::sin(0.37 * static_cast<double>(n))); // not a pure cosine
        imaginary[n] = {0.0, real[n].re};
    }
    const double fromReal = EstimateTiming(real.data(), 600, 1200.0, 7200.0);
    const double fromImaginary = EstimateTiming(imaginary.data(), 600, 1200.0, 7200.0);
    EXPECT_EQ(fromReal, fromImaginary);
    EXPECT_NEAR(fromReal, 2.0, 0.1);
}

// With 4 samples per symbol the phasors are 1, -j, -1, +j; their parts that should be 0 are chopped to exactly 0,
// so squared magnitudes 1, 2, 1, 0 give re = 0 and im = -2 per period exactly, atan2 = -pi/2 and tau = 1 exactly,
// with the estimator's own phasors or with phasors made once.
TEST(EstimateTiming, ChoppedPhasorsLeaveNoResidueAtFourSamplesPerSymbol) {
    const ComplexValue period[4] = {{1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {0.0, 0.0}};
    std::vector<ComplexValue> block;
    for (int k = 0; k < 2500; ++k) {
        block.insert(block.end(), period, period + 4);
    }
    const int count = static_cast<int>(block.size());
    EXPECT_EQ(EstimateTiming(block.data(), count, 2400.0, 9600.0), 1.0);
    std::vector<ComplexValue> phasors(block.size()); // the phasors made once are chopped alike
    TimingPhasors(phasors.data(), count, 2400.0, 9600.0);
    EXPECT_EQ(EstimateTiming(block.data(), count, 2400.0, 9600.0, phasors.data()), 1.0);
}

// Phasors made once per run give the estimator's own estimate, bit for bit; a shorter block reads their first
// entries.
TEST(EstimateTiming, PhasorsMadeOnceGiveTheSameEstimate) {
    struct Case {
        double symbolRate;
        double sampleRate;
        int count;
    };
    const Case cases[] = {{600.0, 192000.0, 32768}, {7000.0, 196000.0, 33450}, {2500000.0, 20000000.0, 5000}};
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const Case& c : cases) {
        std::vector<ComplexValue> block(static_cast<std::size_t>(c.count));
        for (ComplexValue& z : block) {
            z = {uniform(random), uniform(random)};
        }
        std::vector<ComplexValue> phasors(block.size());
        TimingPhasors(phasors.data(), c.count, c.symbolRate, c.sampleRate);
        for (const int count : {c.count, c.count / 3, 0}) {
            EXPECT_EQ(EstimateTiming(block.data(), count, c.symbolRate, c.sampleRate),
                      EstimateTiming(block.data(), count, c.symbolRate, c.sampleRate, phasors.data()))
                << c.symbolRate << " " << count;
        }
    }
}

} // namespace
} // namespace zel
