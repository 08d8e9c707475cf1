#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "estimate/symbol_rate.h"
#include "support/signals.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;

// The FFT order the chain gives the estimator: the smallest power of two not below twice the sample rate.
int ChainOrder(std::int64_t sampleRate) {
    return static_cast<int>(
        std::ceil(std::log10(static_cast<double>(static_cast<int>(static_cast<double>(sampleRate) * 2.0))) /
                  std::log10(2.0)));
}

// Random QPSK symbols shaped by a root-raised-cosine pulse (roll-off 0.35), at samplesPerSymbol samples per
// symbol.
std::vector<ComplexValue> RrcCarrier(int count, int samplesPerSymbol) {
    return test::ModulatedCarrier(count, {samplesPerSymbol, 1.0, 3});
}

TEST(AnalyticSignal, CosineBecomesTheComplexExponential) {
    struct Case {
        int count;
        int cycles;
    };
    const Case cases[] = {{64, 5}, {1024, 100}, {4096, 2047}};
    for (const Case& c : cases) {
        std::vector<ComplexValue> input(static_cast<std::size_t>(c.count));
        for (int n = 0; n < c.count; ++n) {
            // The imaginary part is ignored.
            input[static_cast<std::size_t>(n)] = {std::cos(2.0 * kPi * c.cycles * n / c.count), 9.0};
        }
        std::vector<ComplexValue> output(static_cast<std::size_t>(c.count));
        AnalyticSignal(input.data(), output.data(), c.count);
        double worst = 0.0;
        for (int n = 0; n < c.count; ++n) {
            const double angle = 2.0 * kPi * c.cycles * n / c.count;
            worst = std::fmax(worst, std::fabs(output[static_cast<std::size_t>(n)].re - std::cos(angle)));
            worst = std::fmax(worst, std::fabs(output[static_cast<std::size_t>(n)].im - std::sin(angle)));
        }
        // Two transforms of log2(count) stages, plus the reference's own rounding of angles up to 2 pi * cycles.
        EXPECT_LT(worst, 1e-11) << c.count << " samples, " << c.cycles << " cycles";
    }
}

// 8000 Hz, 1000 symbols per second, 8 samples per symbol: the line at 1000 Hz lies on bin 2048 of 16384.
TEST(EstimateSymbolRate, FindsTheRateOfARootRaisedCosineCarrier) {
    const std::int64_t sampleRate = 8000;
    const int order = ChainOrder(sampleRate);
    ASSERT_EQ(order, 14);
    const std::vector<ComplexValue> block = RrcCarrier(8192, 8);
    const SymbolRateParams params{sampleRate, 1100.0, order}; // window 700 ... 1500 Hz
    const double binWidth = static_cast<double>(sampleRate) / (1 << order);
    EXPECT_LE(std::fabs(params.EstimateSymbolRate(block.data(), 8192) - 1000.0), binWidth);

    // Centred on 1500 Hz the window (about 1100 ... 1900 Hz) misses the line: the best bin inside is reported.
    const SymbolRateParams beside{sampleRate, 1500.0, order};
    const double outside = beside.EstimateSymbolRate(block.data(), 8192);
    EXPECT_GE(outside, 1100.0);
    EXPECT_LT(outside, 1900.0);
}

// 1 MHz, 250 kBd (4 samples per symbol) with its occupied band, 337.5 kHz, given as the bandwidth: the line lies
// 87.5 kHz below +bandwidth, outside the window of a tenth of the sample rate (287.5 ... 387.5 kHz). The standard
// estimate gives the window's best bin; the enhanced search, reaching down to 225 kHz, finds the line.
TEST(EstimateSymbolRate, TheEnhancedSearchReachesTheRateOfAnOccupiedBand) {
    const std::int64_t sampleRate = 1000000;
    const int count = 65536;
    const std::vector<ComplexValue> block = RrcCarrier(count, 4);
    const SymbolRateParams standard{sampleRate, 337500.0, ChainOrder(sampleRate)};
    const double missed = standard.EstimateSymbolRate(block.data(), count);
    EXPECT_GE(missed, 287500.0 - 1.0);
    EXPECT_LE(missed, 387500.0);
    const SymbolRateParams reaching{sampleRate, 337500.0, 17, 225000.0};
    EXPECT_NEAR(reaching.EstimateSymbolRateRefined(block.data(), count), 250000.0, 2.0);
    // The same search without the lower reach misses as the standard one does.
    const SymbolRateParams window{sampleRate, 337500.0, 17};
    EXPECT_GT(window.EstimateSymbolRateRefined(block.data(), count), 287000.0);
    // Where the window already reaches lower, the reach changes nothing: 8 kHz, 1000 Bd in 1100 Hz.
    const std::vector<ComplexValue> slow = RrcCarrier(8192, 8);
    const SymbolRateParams wide{8000, 1100.0, 14};
    const SymbolRateParams wideReaching{8000, 1100.0, 14, 1100.0 / 1.35 * 0.9};
    EXPECT_EQ(wide.EstimateSymbolRateRefined(slow.data(), 8192),
              wideReaching.EstimateSymbolRateRefined(slow.data(), 8192));
}

// A block without real part has an all-zero spectrum: nothing beats the window's first bin.
// start = (int)(N * bandwidth / rate + N/2 - (N/10) * 0.5), result |start - N/2| * rate / N.
TEST(EstimateSymbolRate, ZeroRealPartGivesTheWindowsFirstBin) {
    struct Case {
        std::int64_t sampleRate;
        double bandwidth;
        int count;
        double expected;
        const char* why;
    };
    const Case cases[] = {
        // N = 131072, width 13107: start = (int)(16384 + 65536 - 6553.5) = 75366.
        {48000, 6000.0, 16384, 9830.0 * 48000 / 131072, "48000 Hz: order 17, window 13107 bins"},
        // N = 2048, width 204: start = (int)(204.8 + 1024 - 102) = 1126.
        {1000, 100.0, 1024, 102.0 * 1000 / 2048, "count below N"},
        // Enlarged to N = 8192, width 819: start = (int)(819.2 + 4096 - 409.5) = 4505.
        {1000, 100.0, 8192, 409.0 * 1000 / 8192, "count above N enlarges the spectrum to the block"},
        // start = (int)(-1024 + 1024 - 102) = -102: cut to bin 0, which is -rate/2.
        {1000, -500.0, 1024, 1024.0 * 1000 / 2048, "window partly below the spectrum is cut at bin 0"},
        // start = (int)(-1228.8 + 1024 - 102) = -306, window ends at -102: bin 0 alone.
        {1000, -600.0, 1024, 1024.0 * 1000 / 2048, "window wholly below the spectrum: bin 0"},
        // start = (int)(1228.8 + 1024 - 102) = 2150 >= N: bin N - 1 alone.
        {1000, 600.0, 1024, 1023.0 * 1000 / 2048, "window wholly above the spectrum: bin N - 1"},
    };
    for (const Case& c : cases) {
        std::vector<ComplexValue> block(static_cast<std::size_t>(c.count));
        for (int n = 0; n < c.count; ++n) {
            block[static_cast<std::size_t>(n)] = {0.0, std::sin(0.1 * n)};
        }
        const SymbolRateParams params{c.sampleRate, c.bandwidth, ChainOrder(c.sampleRate)};
        EXPECT_EQ(params.EstimateSymbolRate(block.data(), c.count), c.expected) << c.why;
    }
}

// The block's samples beyond N = 2^order take part: a carrier that starts after sample N is still found.
TEST(EstimateSymbolRate, LongerBlockIsNotCut) {
    const std::int64_t sampleRate = 2000;
    const int order = ChainOrder(sampleRate); // N = 4096
    ASSERT_EQ(order, 12);
    std::vector<ComplexValue> block = RrcCarrier(16384, 8); // 250 symbols per second
    for (int n = 0; n < 4096; ++n) {
        block[static_cast<std::size_t>(n)] = {0.0, 0.0};
    }
    const SymbolRateParams params{sampleRate, 240.0, order};
    const double binWidth = static_cast<double>(sampleRate) / 16384;
    EXPECT_LE(std::fabs(params.EstimateSymbolRate(block.data(), 16384) - 250.0), binWidth);
}

} // namespace
} // namespace zel
