// The parabolic peak offset, and the symbol-rate estimate it refines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "design/pulse.h"
#include "estimate/peak_refine.h"
#include "estimate/symbol_rate.h"

namespace zel {
namespace {

TEST(ParabolicPeakOffset, VertexOfASampledParabola) {
    // l(q) = c - a (q - x0)^2 sampled at -1, 0, 1 has its vertex at x0: delta = x0 for |x0| <= 0.5.
    struct Case {
        double x0;
        double a;
        double c;
    };
    const Case cases[] = {{0.0, 1.0, 0.0}, {0.25, 3.0, 10.0}, {-0.4, 0.01, -50.0}, {0.5, 2.0, 1.0}, {-0.5, 7.0, 3.0}};
    for (const Case& k : cases) {
        const auto l = [&](double q) { return k.c - k.a * (q - k.x0) * (q - k.x0); };
        EXPECT_NEAR(ParabolicPeakOffset(l(-1.0), l(0.0), l(1.0)), k.x0, 1e-12) << k.x0;
    }
}

TEST(ParabolicPeakOffset, LogOfAGaussianLineIsExact) {
    // A Gaussian line's log power is a parabola: its centre is found between the bins.
    const double centre = 0.3125;
    const auto power = [&](double q) { return std::exp(-(q - centre) * (q - centre) / 0.8); };
    EXPECT_NEAR(ParabolicPeakOffset(std::log(power(-1.0)), std::log(power(0.0)), std::log(power(1.0))), centre, 1e-12);
}

TEST(ParabolicPeakOffset, NoMaximumOrNotANumberGivesZeroAndFarVerticesAreClipped) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* why;
        double left, centre, right;
        double delta;
    };
    const Case cases[] = {
        {"flat: denominator 0", 1.0, 1.0, 1.0, 0.0},
        {"a dip: denominator positive", 2.0, 1.0, 2.0, 0.0},
        {"a straight slope: denominator 0", 0.0, 1.0, 2.0, 0.0},
        {"not a number", nan, 1.0, 0.0, 0.0},
        {"both neighbours of zero power (log -inf)", -inf, 0.0, -inf, 0.0},
        {"left neighbour of zero power", -inf, 0.0, -1.0, 0.0},
        {"vertex at -0.83, beyond the bin: clipped", 5.0, 4.0, 0.0, -0.5},
        {"vertex at +0.83, beyond the bin: clipped", 0.0, 4.0, 5.0, 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParabolicPeakOffset(c.left, c.centre, c.right), c.delta) << c.why;
    }
}

// QPSK at a symbol rate that need not divide the sample rate (which the test signals' whole samples per symbol
// cannot give), pulses kept to +-8 symbols.
std::vector<ComplexValue> QpskAt(int count, double rate, double symbolRate) {
    const double period = rate / symbolRate; // samples per symbol, not whole
    std::mt19937 random(11);
    std::vector<ComplexValue> block(static_cast<std::size_t>(count), ComplexValue{0.0, 0.0});
    for (int s = -9; s * period < count + 9 * period; ++s) {
        const double re = (random() & 1) != 0 ? 1.0 : -1.0;
        const double im = (random() & 1) != 0 ? 1.0 : -1.0;
        const double centre = s * period;
        const int first = std::max(0, static_cast<int>(std::ceil(centre - 8.0 * period)));
        const int last = std::min(count - 1, static_cast<int>(std::floor(centre + 8.0 * period)));
        for (int n = first; n <= last; ++n) {
            const double h = RootRaisedCosineAt(0.35, (n - centre) / period);
            block[static_cast<std::size_t>(n)].re += re * h;
            block[static_cast<std::size_t>(n)].im += im * h;
        }
    }
    return block;
}

TEST(SymbolRateRefined, FindsARateBetweenBins) {
    // 2^18 samples at 96 kHz, spectrum of 2^19 points: bins 0.18310546875 Hz apart. Each rate lies at a different
    // fraction of a bin; the whole-bin estimate may be off by half a bin, the refined one was measured within 0.02.
    const std::int64_t rate = 96000;
    const int count = 1 << 18;
    const SymbolRateParams params{rate, 3200.0, 19};
    const double bin = 96000.0 / 524288.0;
    for (const double symbolRate : {2430.0, 2437.55, 2400.0, 1999.9}) {
        const std::vector<ComplexValue> block = QpskAt(count, static_cast<double>(rate), symbolRate);
        const double whole = params.EstimateSymbolRate(block.data(), count);
        const double refined = params.EstimateSymbolRateRefined(block.data(), count);
        EXPECT_LE(std::fabs(whole - symbolRate), 0.5 * bin + 1e-9) << symbolRate;
        EXPECT_LE(std::fabs(refined - symbolRate), 0.05 * bin) << symbolRate << ": " << whole << " -> " << refined;
        // The refinement never leaves the winning bin.
        EXPECT_LE(std::fabs(refined - whole), 0.5 * bin + 1e-9) << symbolRate;
    }
}

TEST(SymbolRateRefined, LineAtTheSpectrumsEdgeIsNotRefined) {
    // A window wholly above the spectrum is its last bin, which has no right neighbour: delta 0, as the whole-bin
    // estimate.
    const std::vector<ComplexValue> block = QpskAt(4096, 8000.0, 1000.0);
    const SymbolRateParams params{8000, 7000.0, 13};
    EXPECT_EQ(params.EstimateSymbolRateRefined(block.data(), 4096), params.EstimateSymbolRate(block.data(), 4096));
}

TEST(SymbolRateLine, NeighboursOfTheLine) {
    const std::vector<ComplexValue> block = QpskAt(8192, 8000.0, 1000.0);
    const SymbolRateParams params{8000, 1000.0, 14};
    const SymbolRateLine line = FindSymbolRateLine(params, block.data(), 8192);
    EXPECT_EQ(line.size, 16384);
    EXPECT_EQ(static_cast<double>(std::llabs(line.position - line.size / 2)) * 8000.0 / 16384.0,
              params.EstimateSymbolRate(block.data(), 8192));
    EXPECT_GE(line.power, line.powerBefore);
    EXPECT_GE(line.power, line.powerAfter);
    EXPECT_GT(line.powerBefore, 0.0);
}

} // namespace
} // namespace zel
