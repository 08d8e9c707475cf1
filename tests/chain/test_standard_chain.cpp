#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain/make_chain.h"
#include "chain/standard_chain.h"
#include "support/chain_run.h"
#include "support/settings.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::BeginChain;
using test::Block;
using test::ModulatedCarrier;
using test::Settings;

std::vector<ComplexValue> Qpsk(int count, int sps, unsigned seed) {
    return ModulatedCarrier(count, {sps, 1000.0, seed});
}

bool AllFinite(const std::vector<ComplexValue>& values) {
    for (const ComplexValue& v : values) {
        if (!std::isfinite(v.re) || !std::isfinite(v.im)) {
            return false;
        }
    }
    return true;
}

TEST(Chain, FirstBlockSetUpOfTheTypicalRun) {
    StandardChain chain;
    ASSERT_EQ(BeginChain(chain, Settings()), "");
    EXPECT_EQ(chain.LowpassTaps().size(), 513u);
    EXPECT_LT(chain.Setup().symbolRate, 0.0); // nothing fixed before the first block
    const auto results = RunBlocksInMemory(chain, {Block(Qpsk(16384, 160, 1), 16384, 16384)});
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
    // What observers are told of the set-up is the same.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].setup.samplesPerSymbol, 320);
    EXPECT_EQ(results[0].setup.pulseLength, 32001);
    EXPECT_EQ(results[0].setup.lowpassTaps, 513);
    EXPECT_EQ(results[0].setup.cutoff, 800.0 / 96000.0 * 1.35);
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
        StandardChain chain;
        ASSERT_EQ(BeginChain(chain, Settings().Bandwidth(c.bandwidth).SymbolRate(c.symbolRate)), "") << c.why;
        RunBlocksInMemory(chain, {Block(Qpsk(16384, 160, 2), 16384, 16384)});
        EXPECT_EQ(chain.Setup().symbolRate, c.S) << c.why;
        EXPECT_EQ(chain.Setup().samplesPerSymbol, c.sps) << c.why;
        EXPECT_EQ(chain.Setup().lockedRate, c.B) << c.why;
        EXPECT_EQ(chain.Setup().lockedLength, c.n) << c.why;
        if (c.symbolRate == 7000.0) {
            EXPECT_EQ(chain.Setup().symbolGrid[1], 0.4897959183673469);
        }
    }
}

TEST(Chain, SetUpIsMadeOnceFromTheFirstBlock) {
    // An estimated symbol rate comes from block 0 and holds for later blocks whatever they contain.
    StandardChain chain;
    ASSERT_EQ(BeginChain(chain, Settings().SymbolRate(0.0).L(17).Count(262144)), "");
    const auto results = RunBlocksInMemory(chain, {Block(Qpsk(131072, 160, 3), 131072, 131072),  // 600 Bd
                                                   Block(Qpsk(131072, 96, 4), 131072, 131072)}); // 1000 Bd
    const double S = chain.Setup().symbolRate;
    EXPECT_NEAR(S, 600.0, 96000.0 / 262144.0); // within one bin of the rate spectrum
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].setup.symbolRate, S);
    EXPECT_TRUE(results[1].setup.symbolRateEstimated);
}

TEST(Chain, RefusedSettings) {
    struct Case {
        const char* why;
        std::int64_t rate;
        double bandwidth;
        double symbolRate;
        const char* message;
    };
    const Case cases[] = {
        {"no bandwidth to estimate around", 96000, 0.0, 0.0, "bandwidth must be above 0 Hz"},
        {"negative bandwidth, estimated rate", 96000, -800.0, -1.0, "bandwidth must not be negative"},
        {"negative bandwidth, given rate", 96000, -800.0, 600.0, "bandwidth must not be negative"},
        {"symbol rate above the sample rate", 96000, 800.0, 96001.0, "must not exceed the sample rate"},
        {"a pulse of 100 symbols beyond any transform", 2000000000, 8.0, 1.0, "must not exceed"},
        {"a pulse of 100 symbols beyond 2^27 points", 100000000, 8.0, 1.0, "pulse shaping would need"},
        {"a bandwidth far above the rate", 96000, 2e9, 1.0, "replaces the symbol rate"},
    };
    for (const Case& c : cases) {
        StandardChain chain;
        const std::string error =
            BeginChain(chain, Settings().Rate(c.rate).Bandwidth(c.bandwidth).SymbolRate(c.symbolRate));
        EXPECT_NE(error.find(c.message), std::string::npos) << c.why << ": " << error;
    }
}

TEST(Chain, CutOffAboveOnePassesTheBlockToTheEstimators) {
    // 80000 Hz of 96000 gives a cut-off of 1.125: no taps, and the chain still cancels.
    StandardChain chain;
    ASSERT_EQ(BeginChain(chain, Settings().Bandwidth(80000.0).SymbolRate(24000.0)), "");
    EXPECT_TRUE(chain.LowpassTaps().empty());
    const auto results = RunBlocksInMemory(chain, {Block(Qpsk(16384, 4, 5), 16384, 16384)});
    EXPECT_TRUE(AllFinite(results.at(0).residual));
    EXPECT_EQ(chain.Setup().samplesPerSymbol, 8);
}

TEST(Chain, ShortBlocksDownToOneSampleAreProcessed) {
    // The last block of a recording may be short, down to fewer samples than a spline or the canceller needs.
    for (const int E : {4768, 3, 1, 2, 4}) {
        StandardChain chain;
        ASSERT_EQ(BeginChain(chain, Settings()), "");
        const std::vector<ComplexValue> samples = Qpsk(16384, 160, 6);
        const auto results = RunBlocksInMemory(chain, {Block(samples, 16384, 16384), Block(samples, 16384, E)});
        ASSERT_EQ(results.size(), 2u);
        ASSERT_EQ(results[1].residual.size(), static_cast<std::size_t>(E));
        EXPECT_TRUE(AllFinite(results[1].residual)) << E;
    }
}

TEST(Chain, AnAllZeroBlockDoesNotPoisonLaterBlocks) {
    // Silence in the middle of a recording (all-zero block: zero-power spectra, zero symbol power) leaves the
    // canceller able to cancel the carrier when it comes back.
    StandardChain chain;
    ASSERT_EQ(BeginChain(chain, Settings()), "");
    const std::vector<ComplexValue> samples = Qpsk(16384, 160, 7);
    std::vector<MemoryBlock> blocks(6, Block(samples, 16384, 16384));
    blocks.push_back(Block({}, 16384, 16384));
    blocks.push_back(Block(samples, 16384, 16384));
    const auto results = RunBlocksInMemory(chain, blocks);
    ASSERT_EQ(results.size(), 8u);
    EXPECT_TRUE(AllFinite(results[6].residual));
    double carrier = 0.0;
    double left = 0.0;
    for (int i = 1024; i < 15360; ++i) {
        const ComplexValue& r = results[7].residual[static_cast<std::size_t>(i)];
        carrier += samples[i].re * samples[i].re + samples[i].im * samples[i].im;
        left += r.re * r.re + r.im * r.im;
    }
    EXPECT_GT(carrier / left, 10.0); // still more than 10 dB of suppression
}

TEST(Chain, SearchesAreBoundedByWhatTheBlockResolves) {
    // The carrier search's spectrum has a point per hertz of the sample rate and the rate estimate's two, but at
    // most 2^12 (2^13) points per sample of the block: a block of 64 samples at 2^28 Hz searched 2^28 points (1.5 s
    // a block, 8 GiB for the rate); one sample of a block of 2^14, 20 s. Below the bound nothing changes.
    struct Case {
        std::int64_t rate;
        int L;
        int carrierOrder;
        int rateOrder;
    };
    for (const Case& c : {Case{96000, 14, 17, 18}, Case{10000000, 20, 24, 25}, Case{kMaxSampleRate, 26, 28, 29},
                          Case{kMaxSampleRate, 14, 26, 27}, Case{kMaxSampleRate, 6, 18, 19}, Case{1000000, 6, 18, 19},
                          Case{262144, 6, 18, 19}}) {
        EXPECT_EQ(CarrierSearchParams(c.rate, 2, c.L).fftOrder, c.carrierOrder) << c.rate << " Hz, L " << c.L;
        EXPECT_EQ(CarrierSearchParams(c.rate, 3, c.L).fftOrder, c.carrierOrder) << c.rate << " Hz, L " << c.L;
        EXPECT_EQ(SymbolRateSearchOrder(c.rate, 1 << c.L), c.rateOrder) << c.rate << " Hz, L " << c.L;
    }
    // The run's arrays follow: the carrier search's scratch at 2^28 Hz with blocks of 64 samples.
    RunSettings s = Settings().Rate(kMaxSampleRate).Bandwidth(1e6).SymbolRate(0.0).L(6).Count(200000);
    const std::unique_ptr<ChainOperations> chain = MakeChain(s.chain);
    const RunSizes sizes = ComputeRunSizes(s, *chain);
    EXPECT_EQ(sizes.symbolRateSize, std::int64_t{1} << 19);
    const BufferPlan plan = chain->PlanBuffers(s, sizes);
    const PlannedBuffer* search = plan.Find("carrier search");
    ASSERT_NE(search, nullptr);
    EXPECT_LE(search->count * static_cast<std::int64_t>(search->elementBytes), std::int64_t{64} << 20);
}

} // namespace
} // namespace zel
