#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "design/pulse.h"
#include "driver/chain.h"
#include "dsp/oscillator.h"

namespace zel {
namespace {

// A QPSK carrier with root-raised-cosine pulses at 0 Hz, sps recording samples per symbol, amplitude about scale.
std::vector<ComplexValue> QpskBlock(int count, int sps, double scale, unsigned seed) {
    int length = 0;
    const std::vector<double> pulse = RootRaisedCosine(0.35, sps, length);
    std::mt19937 random(seed);
    std::vector<ComplexValue> out(static_cast<std::size_t>(count), ComplexValue{0.0, 0.0});
    for (int s = -length / sps; s * sps < count + length; ++s) {
        const double re = (random() & 1) ? scale : -scale;
        const double im = (random() & 1) ? scale : -scale;
        for (int t = 0; t < length; ++t) {
            const int i = s * sps + t - length / 2;
            if (i >= 0 && i < count) {
                out[i].re += re * pulse[t];
                out[i].im += im * pulse[t];
            }
        }
    }
    return out;
}

TEST(Chain, FirstBlockSetUpOfTheTypicalRun) {
    CancellationChain chain;
    ASSERT_EQ(chain.Prepare(96000, 800.0, 512), "");
    EXPECT_EQ(chain.LowpassTaps().size(), 513u);
    ASSERT_EQ(chain.Begin(16384, 96000, 800.0, 600.0, 2, 14), "");
    EXPECT_LT(chain.Setup().symbolRate, 0.0); // nothing fixed before the first block
    const std::vector<ComplexValue> block = QpskBlock(16384, 160, 1000.0, 1);
    chain.ProcessBlock(block.data(), 16384);
    const SymbolSetup& s = chain.Setup();
    EXPECT_EQ(s.symbolRate, 600.0);
    EXPECT_EQ(s.samplesPerSymbol, 320);
    EXPECT_EQ(s.lockedRate, 192000.0);
    EXPECT_EQ(s.lockedLength, 32768);
    ASSERT_EQ(s.symbolGrid.size(), 32768u);
    EXPECT_EQ(s.symbolGrid[1], 0.5);
    EXPECT_EQ(s.symbolGrid[2], 1.0);
    EXPECT_EQ(s.symbolGrid[3], 1.5);
    EXPECT_EQ(s.pulse.size(), 32001u);
    chain.Release();
}

TEST(Chain, SymbolRateSetUpCases) {
    struct Case {
        const char* why;
        double bandwidth;
        double symbolRate;
        double S;
        int sps;
        double B;
        int n;
    };
    const Case cases[] = {
        {"7000 Bd: a symbol grid of 0.4897959183673469 samples", 800.0, 7000.0, 7000.0, 28, 196000.0, 33450},
        {"below an eighth of the bandwidth the bandwidth is used", 800.0, 50.0, 800.0, 240, 192000.0, 32768},
        {"exactly an eighth of the bandwidth is kept", 800.0, 100.0, 100.0, 1920, 192000.0, 32768},
    };
    for (const Case& c : cases) {
        CancellationChain chain;
        ASSERT_EQ(chain.Prepare(96000, c.bandwidth, 512), "") << c.why;
        ASSERT_EQ(chain.Begin(16384, 96000, c.bandwidth, c.symbolRate, 2, 14), "") << c.why;
        const std::vector<ComplexValue> block = QpskBlock(16384, 160, 1000.0, 2);
        chain.ProcessBlock(block.data(), 16384);
        EXPECT_EQ(chain.Setup().symbolRate, c.S) << c.why;
        EXPECT_EQ(chain.Setup().samplesPerSymbol, c.sps) << c.why;
        EXPECT_EQ(chain.Setup().lockedRate, c.B) << c.why;
        EXPECT_EQ(chain.Setup().lockedLength, c.n) << c.why;
    }
    CancellationChain chain;
    ASSERT_EQ(chain.Prepare(96000, 800.0, 512), "");
    ASSERT_EQ(chain.Begin(16384, 96000, 800.0, 7000.0, 2, 14), "");
    const std::vector<ComplexValue> block = QpskBlock(16384, 160, 1000.0, 2);
    chain.ProcessBlock(block.data(), 16384);
    EXPECT_EQ(chain.Setup().symbolGrid[1], 0.4897959183673469);
}

TEST(Chain, SetUpIsMadeOnceFromTheFirstBlock) {
    // An estimated symbol rate comes from block 0 and holds for later blocks whatever they contain.
    CancellationChain chain;
    ASSERT_EQ(chain.Prepare(96000, 800.0, 4096), "");
    ASSERT_EQ(chain.Begin(131072, 96000, 800.0, 0.0, 2, 17), "");
    const std::vector<ComplexValue> first = QpskBlock(131072, 160, 1000.0, 3); // 600 Bd
    chain.ProcessBlock(first.data(), 131072);
    const double S = chain.Setup().symbolRate;
    EXPECT_NEAR(S, 600.0, 96000.0 / 262144.0); // within one bin of the rate spectrum
    const std::vector<ComplexValue> other = QpskBlock(131072, 96, 1000.0, 4); // 1000 Bd
    chain.ProcessBlock(other.data(), 131072);
    EXPECT_EQ(chain.Setup().symbolRate, S);
}

TEST(Chain, RefusedSettings) {
    struct Case {
        const char* why;
        std::int64_t rate;
        double bandwidth;
        double symbolRate;
        int L;
        const char* message;
    };
    const Case cases[] = {
        {"no bandwidth to estimate around", 96000, 0.0, 0.0, 14, "bandwidth must be above 0 Hz"},
        {"negative bandwidth, estimated rate", 96000, -800.0, -1.0, 14, "bandwidth must not be negative"},
        {"negative bandwidth, given rate", 96000, -800.0, 600.0, 14, "bandwidth must not be negative"},
        {"symbol rate above the sample rate", 96000, 800.0, 96001.0, 14, "must not exceed the sample rate"},
        {"a pulse of 100 symbols beyond any transform", 2000000000, 8.0, 1.0, 14, "must not exceed"},
        {"a pulse of 100 symbols beyond 2^27 points", 100000000, 8.0, 1.0, 14, "pulse shaping would need"},
        {"a bandwidth far above the rate", 96000, 2e9, 1.0, 14, "pulse shaping would need"},
    };
    for (const Case& c : cases) {
        CancellationChain chain;
        std::string error = chain.Prepare(c.rate, c.bandwidth, 1 << (c.L - 5));
        if (error.empty()) {
            error = chain.Begin(1 << c.L, c.rate, c.bandwidth, c.symbolRate, 2, c.L);
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << c.why << ": " << error;
    }
}

TEST(Chain, CutOffAboveOnePassesTheBlockToTheEstimators) {
    // 80000 Hz of 96000 gives a cut-off of 1.125: no taps, and the chain still cancels.
    CancellationChain chain;
    ASSERT_EQ(chain.Prepare(96000, 80000.0, 512), "");
    EXPECT_TRUE(chain.LowpassTaps().empty());
    ASSERT_EQ(chain.Begin(16384, 96000, 80000.0, 24000.0, 2, 14), "");
    const std::vector<ComplexValue> block = QpskBlock(16384, 4, 1000.0, 5);
    const ComplexValue* residual = chain.ProcessBlock(block.data(), 16384);
    for (int i = 0; i < 16384; ++i) {
        ASSERT_TRUE(std::isfinite(residual[i].re) && std::isfinite(residual[i].im)) << i;
    }
    EXPECT_EQ(chain.Setup().samplesPerSymbol, 8);
}

TEST(Chain, ShortBlocksDownToOneSampleAreProcessed) {
    // The last block of a recording may be short, down to fewer samples than a spline or the canceller needs.
    CancellationChain chain;
    ASSERT_EQ(chain.Prepare(96000, 800.0, 512), "");
    ASSERT_EQ(chain.Begin(16384, 96000, 800.0, 600.0, 2, 14), "");
    const std::vector<ComplexValue> block = QpskBlock(16384, 160, 1000.0, 6);
    for (const int E : {16384, 4768, 3, 1, 2, 4}) {
        const ComplexValue* residual = chain.ProcessBlock(block.data(), E);
        for (int i = 0; i < E; ++i) {
            ASSERT_TRUE(std::isfinite(residual[i].re) && std::isfinite(residual[i].im)) << E << " " << i;
        }
    }
}

TEST(Chain, AnAllZeroBlockDoesNotPoisonLaterBlocks) {
    // Silence in the middle of a recording (all-zero block: zero-power spectra, zero symbol power) leaves the
    // canceller able to cancel the carrier when it comes back.
    CancellationChain chain;
    ASSERT_EQ(chain.Prepare(96000, 800.0, 512), "");
    ASSERT_EQ(chain.Begin(16384, 96000, 800.0, 600.0, 2, 14), "");
    const std::vector<ComplexValue> block = QpskBlock(16384, 160, 1000.0, 7);
    const std::vector<ComplexValue> zeros(16384, ComplexValue{0.0, 0.0});
    for (int k = 0; k < 6; ++k) {
        chain.ProcessBlock(block.data(), 16384);
    }
    const ComplexValue* r = chain.ProcessBlock(zeros.data(), 16384);
    for (int i = 0; i < 16384; ++i) {
        ASSERT_TRUE(std::isfinite(r[i].re) && std::isfinite(r[i].im)) << i;
    }
    const ComplexValue* after = chain.ProcessBlock(block.data(), 16384);
    double carrier = 0.0;
    double left = 0.0;
    for (int i = 1024; i < 15360; ++i) {
        carrier += block[i].re * block[i].re + block[i].im * block[i].im;
        left += after[i].re * after[i].re + after[i].im * after[i].im;
    }
    EXPECT_GT(carrier / left, 10.0); // still more than 10 dB of suppression
}

} // namespace
} // namespace zel
