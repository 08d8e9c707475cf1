// The enhanced chain: depth on zelgen scenes (steady and drifting carriers, learned constellations, the rate given
// and estimated), what it asks for before block 0, short blocks, what it finds per block, a lost carrier, its
// margins, and that every switch of its stages takes effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/enhanced_chain.h"
#include "chain/make_chain.h"
#include "decide/true_symbols.h"
#include "driver/framing.h"
#include "dsp/oscillator.h"
#include "support/chain_run.h"
#include "support/files.h"
#include "support/forwarding_chain.h"
#include "support/run_tool.h"
#include "support/settings.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::TempDir;

constexpr std::int64_t kSamples = 500000;

// Scenes as bench/depth.sh writes them: the carrier to remove at -1500 Hz (RMS 4000, phase 0.3, its symbol
// instants 0.37 symbol off the sample grid), a BPSK carrier 26 dB weaker inside its band (-1400 Hz, 150 Bd,
// RMS 200) and noise of RMS 20, 500,000 samples at 96 kHz; the ideal residual is the recording without the strong
// carrier. Each recording is made once for the whole suite.
class Scenes {
public:
    // carrier: zelgen's description of the strong carrier after its modulation, offset and symbol rate; weak: the
    // weaker BPSK carrier in its band (else the noise alone).
    // others: more of zelgen's --carrier texts, whole (a second carrier in the band).
    std::string Recording(const std::string& name, const std::string& carrier, bool weak = true,
                          const std::vector<std::string>& others = {}) {
        if (made_.count(name) == 0) {
            std::vector<std::string> arguments = {dir_ / (name + ".iq"),
                                                  "--rate",
                                                  "96000",
                                                  "--samples",
                                                  std::to_string(kSamples),
                                                  "--noise",
                                                  "20",
                                                  "--seed",
                                                  "11",
                                                  "--ideal",
                                                  dir_ / (name + ".ideal"),
                                                  "--carrier",
                                                  carrier + ",rms=4000,phase=0.3,seed=3,delay=0.37"};
            for (const std::string& other : others) {
                arguments.insert(arguments.end(), {"--carrier", other});
            }
            if (weak) {
                arguments.insert(arguments.end(), {"--carrier", "bpsk,offset=-1400,symrate=150,rms=200,seed=5"});
            }
            const test::ToolRun run =
                test::RunProgram(std::string(ZEL_BINARY_DIR) + "/zelgen", arguments, dir_.path().string(), 60.0);
            EXPECT_EQ(run.exitCode, 0) << run.stderrText;
            made_[name] = true;
        }
        return dir_ / name;
    }
    std::string Path(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
    std::map<std::string, bool> made_;
};

Scenes& SharedScenes() {
    static Scenes scenes;
    return scenes;
}

test::Settings SceneSettings(const std::string& recording, double bandwidth, double symbolRate, int code) {
    return test::Settings()
        .Input(recording + ".iq")
        .Output(recording + ".out")
        .Offset(-1500.0)
        .Bandwidth(bandwidth)
        .SymbolRate(symbolRate)
        .Code(code)
        .Count(kSamples)
        .Enhanced();
}

// Suppression in dB over samples [from, to) (by default after the first quarter):
// 10 log10(P(recording - ideal) / P(residual - ideal)).
double Suppression(const std::string& recording, const std::string& residual, std::int64_t from = kSamples / 4,
                   std::int64_t to = kSamples) {
    const std::vector<IqSample> x = ReadSamples(recording + ".iq");
    const std::vector<IqSample> ideal = ReadSamples(recording + ".ideal");
    const std::vector<IqSample> r = ReadSamples(residual);
    EXPECT_EQ(r.size(), static_cast<std::size_t>(kSamples));
    double carrier = 0.0;
    double left = 0.0;
    for (auto n = static_cast<std::size_t>(from); n < static_cast<std::size_t>(to) && n < r.size() && n < x.size();
         ++n) {
        const double cr = static_cast<double>(x[n].i) - ideal[n].i;
        const double ci = static_cast<double>(x[n].q) - ideal[n].q;
        const double lr = static_cast<double>(r[n].i) - ideal[n].i;
        const double li = static_cast<double>(r[n].q) - ideal[n].q;
        carrier += cr * cr + ci * ci;
        left += lr * lr + li * li;
    }
    return 10.0 * std::log10(carrier / left);
}

// The depth of a scene's enhanced run with the switches as `change` leaves them, the residual written to the
// scene's name with `tag`; NaN (and a failure) when the run fails.
double SwitchedDepth(const std::string& recording, const std::string& tag, double bandwidth, double symbolRate,
                     int code, const std::function<void(EnhancedSwitches&)>& change) {
    test::Settings s = SceneSettings(recording, bandwidth, symbolRate, code);
    s.Output(recording + tag + ".out");
    change(s.Get().chain.switches);
    std::string error;
    if (RunCancellation(s, error) != RunStatus::kSuccess) {
        ADD_FAILURE() << error;
        return std::nan("");
    }
    return Suppression(recording, s.Get().outputPath);
}

// The depth with one switch on at least `floor`, and with it off below `ceiling` (the rest of the chain as it runs).
void ExpectSwitchGain(const std::string& recording, double bandwidth, double symbolRate, int code,
                      bool EnhancedSwitches::*part, double floor, double ceiling) {
    for (const bool on : {true, false}) {
        const auto switches = [&](EnhancedSwitches& set) { set.*part = on; };
        const double depth = SwitchedDepth(recording, on ? "-on" : "-off", bandwidth, symbolRate, code, switches);
        if (on) {
            EXPECT_GE(depth, floor) << recording;
        } else {
            EXPECT_LT(depth, ceiling) << recording;
        }
    }
}

// zelcancel --enhanced on a shared scene (96 kHz, -1500 Hz, 3200 Hz, QPSK, L 14) with its JSON report, read back
// (null, with a failure added, when the run fails).
nlohmann::json EnhancedReport(const std::string& recording, const std::string& symbolRate) {
    const test::ToolRun run =
        test::RunProgram(std::string(ZEL_BINARY_DIR) + "/zelcancel",
                         {"--enhanced", "--report", recording + ".json", recording + ".iq", recording + "-report",
                          "96000", "-1500", "3200", symbolRate, "2", "14", "0", std::to_string(kSamples)},
                         SharedScenes().Path(""), 60.0);
    if (run.exitCode != 0) {
        ADD_FAILURE() << run.stderrText;
        return nullptr;
    }
    return nlohmann::json::parse(test::ReadText(recording + ".json"));
}

// The enhanced chain run on s, with what each block found (none, with a failure added, when the run fails).
std::vector<test::NotedBlock> NotedBlocks(test::Settings& s) {
    EnhancedChain chain(s.Get().chain);
    test::NotingObserver observer;
    std::string error;
    if (RunCancellation(s, chain, error, &observer) != RunStatus::kSuccess) {
        ADD_FAILURE() << error;
        return {};
    }
    return observer.blocks;
}

struct SceneCase {
    const char* name;    // with the depth measured (bench/depth.sh's scene of the same carrier)
    const char* carrier; // zelgen's modulation, offset, symbol rate and drift
    double bandwidth;
    double argument; // the run's symbol rate; 0: estimated
    int code;
    double floorDb; // a few dB below the measured depth
};

class EnhancedSuppression : public testing::TestWithParam<SceneCase> {};

TEST_P(EnhancedSuppression, AfterTheFirstQuarter) {
    const SceneCase& c = GetParam();
    const std::string recording = SharedScenes().Recording(c.name, c.carrier);
    const RunSettings s = SceneSettings(recording, c.bandwidth, c.argument, c.code);
    std::string error;
    ASSERT_EQ(RunCancellation(s, error), RunStatus::kSuccess) << error;
    EXPECT_GE(Suppression(recording, s.outputPath), c.floorDb);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, EnhancedSuppression,
    testing::Values(SceneCase{"Qpsk600_measured53_9", "qpsk,offset=-1500,symrate=600", 800, 600, 2, 50},
                    SceneCase{"Bpsk2400_measured55_0", "bpsk,offset=-1500,symrate=2400", 3200, 2400, 1, 51},
                    SceneCase{"EightPskNotched1000_measured54_0", "8psk,offset=-1500,symrate=1000", 1400, 1000, 3, 50},
                    SceneCase{"SixteenQam1000_measured55_1", "16qam,offset=-1500,symrate=1000", 1400, 1000, 5, 51},
                    SceneCase{"V29At2400_measured55_0", "v29,offset=-1500,symrate=2400", 3200, 2400, 6, 51},
                    SceneCase{"SixteenApsk1000_measured50_7", "16apsk,offset=-1500,symrate=1000", 1400, 1000, 7, 47},
                    SceneCase{"ThirtyTwoApsk2400_measured52_3", "32apsk,offset=-1500,symrate=2400", 3200, 2400, 8, 49},
                    SceneCase{"OffsetQpsk1000_measured53_9", "oqpsk,offset=-1500,symrate=1000", 1400, 1000, 9, 50},
                    SceneCase{"QpskRateEstimated2400_measured57_2", "qpsk,offset=-1500,symrate=2400", 3200, 0, 2, 53},
                    // 3.7 Hz off the given offset and drifting 0.4 Hz/s, the symbol clock 15 ppm fast.
                    SceneCase{"QpskDrifting2400_measured60_5", "qpsk,offset=-1496.3,symrate=2400,df=0.4,ppm=15", 3200,
                              2400, 2, 56},
                    SceneCase{"SixteenApskDrifting1000_measured50_9", "16apsk,offset=-1497,symrate=1000,df=0.5,ppm=10",
                              1400, 1000, 7, 47}),
    [](const testing::TestParamInfo<SceneCase>& param) { return std::string(param.param.name); });

// The true symbols in place of the decisions (the ceiling bench/link_scenes.sh measures): where the chain decides
// every symbol right they are the same values, and the residual is the same bits; where its decisions err, the
// same model rebuilt from the true symbols cancels deeper.
TEST(EnhancedTrueSymbolSuppression, SameResidualWhereDecisionsAreRightDeeperWhereTheyErr) {
    struct Case {
        const char* why;
        const char* carrier; // zelgen's description of the carrier to remove
        const char* noise;   // RMS
        int code;
        double gainDb; // the ceiling's depth over the blind run's at least (0: the same residual)
    };
    const Case cases[] = {
        {"QPSK, 61 dB signal to noise in the band: no decision errs", "qpsk", "20", 2, 0.0},
        // Measured: 28.5 dB blind, 42.5 with the true symbols.
        {"16QAM, 16 dB signal to noise in the band: decisions err", "16qam", "3500", 5, 6.0},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string scene = dir / c.carrier;
        const test::ToolRun made = test::RunProgram(
            std::string(ZEL_BINARY_DIR) + "/zelgen",
            {scene + ".iq", "--rate", "96000", "--samples", std::to_string(kSamples), "--noise", c.noise, "--seed",
             "11", "--ideal", scene + ".ideal", "--symbols", scene + ".sym", "--carrier",
             std::string(c.carrier) + ",offset=-1500,symrate=2400,rms=4000,phase=0.3,seed=3,delay=0.37", "--carrier",
             "bpsk,offset=-1400,symrate=150,rms=200,seed=5"},
            dir.path().string(), 60.0);
        ASSERT_EQ(made.exitCode, 0) << made.stderrText;
        test::Settings blind = SceneSettings(scene, 3200, 2400, c.code);
        test::Settings ceiling = SceneSettings(scene, 3200, 2400, c.code).Output(scene + ".ceiling.out");
        const auto truth = std::make_shared<TrueSymbols>(ReadTrueSymbols(scene + ".sym"), 0.0);
        ceiling.Get().chain.symbolOracle = truth;
        std::string error;
        ASSERT_EQ(RunCancellation(blind, error), RunStatus::kSuccess) << error;
        ASSERT_EQ(RunCancellation(ceiling, error), RunStatus::kSuccess) << error;
        EXPECT_GE(truth->Overwritten(), kSamples / 40); // every symbol of the recording at least once
        const std::vector<IqSample> a = ReadSamples(blind.Get().outputPath);
        const std::vector<IqSample> b = ReadSamples(ceiling.Get().outputPath);
        ASSERT_EQ(a.size(), b.size());
        if (c.gainDb == 0.0) {
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(IqSample)), 0);
        } else {
            EXPECT_GE(Suppression(scene, ceiling.Get().outputPath),
                      Suppression(scene, blind.Get().outputPath) + c.gainDb);
        }
    }
}

// The cancellation chain, noting what the driver hands over before block 0.
class PreviewChain : public test::ForwardingChain {
public:
    using ForwardingChain::ForwardingChain;
    void TakePreview(const ComplexValue* samples, std::int64_t count) override {
        ++calls;
        seen.assign(samples, samples + count);
        ForwardingChain::TakePreview(samples, count);
    }
    int calls = 0;
    std::vector<ComplexValue> seen;
};

TEST(EnhancedPreview, SamplesBeforeBlockZeroForTheRateAndTheConstellation) {
    const std::string qpsk = SharedScenes().Recording("Qpsk2430", "qpsk,offset=-1500,symrate=2430");
    const std::string apsk =
        SharedScenes().Recording("SixteenApsk1000_measured50_7", "16apsk,offset=-1500,symrate=1000");
    struct Case {
        const char* why;
        const std::string* recording;
        double bandwidth;
        bool enhanced;
        double symbolRate;
        int code;
        std::int64_t start;
        std::int64_t count;
        std::int64_t expected; // samples handed over
    };
    const Case cases[] = {
        {"standard chain: nothing", &qpsk, 3200, false, 0.0, 2, 0, kSamples, 0},
        {"rate given: nothing", &qpsk, 3200, true, 2430.0, 2, 0, kSamples, 0},
        {"rate estimated: 16 blocks of 2^14 from the start sample", &qpsk, 3200, true, 0.0, 2, 1000, 400000,
         16 * 16384},
        {"a stretch shorter than 16 blocks: all of it", &qpsk, 3200, true, 0.0, 2, 5, 100000, 100000},
        {"a stretch shorter than one block", &qpsk, 3200, true, 0.0, 2, 0, 9000, 9000},
        {"a constellation to learn: its 8 blocks", &apsk, 1400, true, 1000.0, 7, 0, kSamples, 8 * 15872 + 512},
        {"a constellation and the rate: the rate's 16 blocks", &apsk, 1400, true, 0.0, 7, 0, kSamples, 16 * 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        test::Settings s = SceneSettings(*c.recording, c.bandwidth, c.symbolRate, c.code)
                               .Output(SharedScenes().Path("preview.out"))
                               .Start(c.start)
                               .Count(c.count)
                               .Enhanced(c.enhanced);
        PreviewChain chain(s.Get().chain);
        test::NotingObserver observer;
        std::string error;
        ASSERT_EQ(RunCancellation(s, chain, error, &observer), RunStatus::kSuccess) << error;
        EXPECT_EQ(chain.calls, c.expected > 0 ? 1 : 0);
        ASSERT_EQ(chain.seen.size(), static_cast<std::size_t>(c.expected));
        if (c.expected == 0) {
            continue;
        }
        // The stretch shifted down by the carrier offset, from counter 0.
        const std::vector<IqSample> file = ReadSamples(*c.recording + ".iq");
        std::vector<ComplexValue> mixed(chain.seen.size());
        Oscillator down{96000, 1500.0, 0.0, 0};
        MixFromIq(down, file.data() + c.start, mixed.data(), static_cast<int>(mixed.size()));
        for (std::size_t n = 0; n < mixed.size(); ++n) {
            ASSERT_EQ(chain.seen[n].re, mixed[n].re) << n;
            ASSERT_EQ(chain.seen[n].im, mixed[n].im) << n;
        }
        ASSERT_FALSE(observer.blocks.empty());
        const SymbolEstimates& last = observer.blocks.back().estimates.symbols;
        if (c.code == 7) {
            // 16APSK (4 + 12): learned before block 0, 16 points.
            EXPECT_EQ(last.constellationPoints, 16);
            EXPECT_FALSE(last.constellation.empty());
        } else if (c.count >= 100000) {
            // 2430 Bd lies half a bin of the whole-bin spectra off: the refined estimate is much closer.
            EXPECT_NEAR(observer.blocks[0].setup.symbolRate, 2430.0, 0.02);
        }
    }
}

TEST(EnhancedPreview, LengthIsCappedForLargeBlocks) {
    // 16 N below, at and above the cap; from L = 23 on the cap holds no more than a block, and the preview is
    // block 0's samples, which the rate is estimated from before block 0 runs.
    for (const int L : {14, 19, 20, 22, 23, 24}) {
        EnhancedChain chain(ChainOptions{true});
        ASSERT_EQ(test::BeginChain(chain, test::Settings()
                                              .Rate(96000000)
                                              .Bandwidth(3200000.0)
                                              .SymbolRate(0.0)
                                              .L(L)
                                              .Count(std::int64_t{1} << 30)
                                              .Enhanced()),
                  "");
        const std::int64_t expected =
            L >= 23 ? std::int64_t{1} << L : std::min(std::int64_t{16} << L, kMaxPreviewSamples);
        EXPECT_EQ(chain.PreviewLength(), expected) << L;
        chain.Release();
    }
}

TEST(EnhancedPreview, HighRatesTakeSixteenThousandSymbolsOfTheLowestSearchedRate) {
    // The search reaches down to 0.9 bandwidth / 1.35 (below the standard window's edge, bandwidth - rate / 20):
    // 1 MHz in 337.5 kHz: 225 kBd, 16384 symbols of it 72818 samples; 10 MHz in 3.375 MHz: 2.25 MBd, fewer samples
    // than a block, so a block. Where the window reaches 0 Hz (96 kHz in 3.2 kHz) the 16 blocks stay.
    struct Case {
        std::int64_t rate;
        double bandwidth;
        int L;
        std::int64_t expected;
    };
    const Case cases[] = {{1000000, 337500.0, 16, 72818},
                          {10000000, 3375000.0, 20, std::int64_t{1} << 20},
                          {96000, 3200.0, 14, 16 * 16384}};
    for (const Case& c : cases) {
        EnhancedChain chain(ChainOptions{true});
        ASSERT_EQ(test::BeginChain(chain, test::Settings()
                                              .Rate(c.rate)
                                              .Bandwidth(c.bandwidth)
                                              .SymbolRate(0.0)
                                              .L(c.L)
                                              .Count(std::int64_t{1} << 26)
                                              .Enhanced()),
                  "");
        EXPECT_EQ(chain.PreviewLength(), c.expected) << c.rate;
        chain.Release();
    }
}

// QPSK at 2400 Bd (40 samples per symbol at 96 kHz), amplitude about 4000.
std::vector<ComplexValue> QpskSignal(int count, unsigned seed) {
    return test::ModulatedCarrier(count, {40, 4000.0, seed});
}

test::Settings Qpsk2400() { return test::Settings().Bandwidth(3200.0).SymbolRate(2400.0).Enhanced(); }

// The chain begun with these settings and run over a stretch in memory.
std::vector<MemoryBlockResult> RunStretch(const RunSettings& s, const std::vector<ComplexValue>& stretch,
                                          int threads = 1) {
    const std::unique_ptr<ChainOperations> chain = MakeChain(s.chain);
    EXPECT_EQ(test::BeginChain(*chain, s), "");
    return RunBlocksInMemory(*chain, test::CutIntoBlocks(stretch, 1 << s.blockExponent), threads);
}

TEST(EnhancedChain, ShortBlockIsFilteredWithZerosAfterIt) {
    // The standard chain's short block sees what lies in X from E on; the enhanced one sees zeros there.
    const std::vector<ComplexValue> full = QpskSignal(16384, 1);
    std::vector<ComplexValue> other = full;
    for (std::size_t n = 5000; n < other.size(); ++n) {
        other[n] = {-other[n].im, other[n].re};
    }
    for (const bool enhanced : {false, true}) {
        std::vector<std::vector<ComplexValue>> residuals;
        const std::vector<ComplexValue>* blocks[] = {&full, &other};
        for (const std::vector<ComplexValue>* block : blocks) {
            const std::unique_ptr<ChainOperations> chain = MakeChain(ChainOptions{enhanced});
            ASSERT_EQ(test::BeginChain(*chain, Qpsk2400().Enhanced(enhanced)), "");
            const auto results =
                RunBlocksInMemory(*chain, {test::Block(full, 16384, 16384), test::Block(*block, 16384, 5000)});
            residuals.push_back(results.at(1).residual);
        }
        const bool same = std::memcmp(residuals[0].data(), residuals[1].data(), 5000 * sizeof(ComplexValue)) == 0;
        EXPECT_EQ(same, enhanced) << (enhanced ? "enhanced" : "standard");
    }
}

TEST(EnhancedChain, ShortBlocksDownToOneSampleAreProcessed) {
    // 24000 Bd at 96 kHz: 8 samples per symbol, 801 pulse taps; blocks of 2^16 shape in segments, the shortest
    // blocks with one transform. Code 6 learns its points from the first block.
    std::vector<ComplexValue> samples(65536);
    std::mt19937 random(4);
    for (ComplexValue& v : samples) {
        v = {(random() & 1) != 0 ? 3000.0 : -3000.0, (random() & 1) != 0 ? 3000.0 : -3000.0};
    }
    for (const int code : {2, 9, 6}) {
        for (const int E : {40000, 3, 1, 65535}) {
            EnhancedChain chain(ChainOptions{true});
            ASSERT_EQ(test::BeginChain(
                          chain, test::Settings().Bandwidth(32000.0).SymbolRate(24000.0).Code(code).L(16).Enhanced()),
                      "");
            const auto results =
                RunBlocksInMemory(chain, {test::Block(samples, 65536, 65536), test::Block(samples, 65536, E)});
            ASSERT_EQ(results.at(1).residual.size(), static_cast<std::size_t>(E));
            for (const ComplexValue& r : results.at(1).residual) {
                ASSERT_TRUE(std::isfinite(r.re) && std::isfinite(r.im)) << "code " << code << ", E " << E;
            }
        }
    }
}

TEST(EnhancedChain, WhatTheBlocksFound) {
    // Twelve blocks of a steady QPSK carrier, the last one short.
    const std::vector<ComplexValue> stretch = QpskSignal(11 * 15872 + 512 + 3000, 2);
    const auto results = RunStretch(Qpsk2400(), stretch);
    ASSERT_EQ(results.size(), 12u);
    for (std::size_t b = 0; b < results.size(); ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const BlockEstimates& e = results[b].estimates;
        const SymbolEstimates& y = e.symbols;
        ASSERT_TRUE(y.present);
        // The carrier is searched in block 0 only and carried over from there; the decisions follow it.
        EXPECT_EQ(y.carrierSearched, b == 0);
        EXPECT_GT(y.coherence, 0.99);
        EXPECT_TRUE(e.carrierRefined);
        EXPECT_NEAR(e.rebuiltFrequency, 0.0, 0.05);
        // The window holds up to 4 blocks on each side, fewer after the stretch's first blocks; near its last
        // blocks as many more before as are missing after.
        EXPECT_TRUE(y.windowFitted);
        const std::size_t after = std::min<std::size_t>(results.size() - 1 - b, 4);
        EXPECT_EQ(y.windowBlocks, static_cast<int>(std::min<std::size_t>(b, 8 - after) + 1 + after));
        EXPECT_TRUE(y.timingFitted);
        EXPECT_LT(std::fabs(y.symbolClockPpm), 20.0);
        EXPECT_TRUE(y.constellation.empty());
        EXPECT_GT(y.pulseSpan, 0);
        EXPECT_EQ(y.startFitted, b == 0);
        EXPECT_EQ(y.endFitted, b + 1 == results.size());
        // A carrier that goes on is there in every segment.
        EXPECT_GT(y.segments, 0);
        EXPECT_EQ(y.presentSegments, y.segments);
        // Every instant up to the last sample is decided; the taps put the rebuilt carrier on the block mostly
        // through delay 0.
        const int E = static_cast<int>(results[b].residual.size());
        EXPECT_NEAR(e.symbolsDecided, E / 40.0, 1.0);
        ASSERT_EQ(e.weights.size(), 5u);
    }
    // The plain taps put the rebuilt carrier on the block mostly through delay 0 (the whitened ones weigh the band's
    // edges, where a carrier without noise holds next to nothing, and spread over the delays, which at 40 samples a
    // symbol are nearly the same column).
    test::Settings plain = Qpsk2400();
    plain.Get().chain.switches.whitenedTaps = false;
    for (const MemoryBlockResult& r : RunStretch(plain, stretch)) {
        const BlockEstimates& e = r.estimates;
        ASSERT_EQ(e.weights.size(), 5u);
        EXPECT_GT(std::hypot(e.weights[2].re, e.weights[2].im), 10.0 * std::hypot(e.weights[0].re, e.weights[0].im));
    }
}

TEST(EnhancedChain, ACarrierThatJumpsIsSearchedAgain) {
    // From block 6 on the carrier is 300 Hz higher (S / 8: the decisions slip through every quadrant, yet every
    // segment's sum points the same way): the block searches afresh, keeps the carrier found, and from there on
    // the carrier is carried again and the residual is deep (7 dB when the jump went unnoticed).
    std::vector<ComplexValue> stretch = QpskSignal(11 * 15872 + 16384, 3);
    const std::size_t jump = 6 * 15872;
    Oscillator shift{96000, 300.0, 0.0, 0};
    MixInPlace(shift, stretch.data() + jump, static_cast<int>(stretch.size() - jump));
    const auto results = RunStretch(Qpsk2400(), stretch);
    ASSERT_EQ(results.size(), 12u);
    EXPECT_FALSE(results[5].estimates.symbols.carrierSearched);
    EXPECT_TRUE(results[6].estimates.symbols.carrierSearched);
    EXPECT_FALSE(results[8].estimates.symbols.carrierSearched);
    EXPECT_NEAR(results[8].estimates.carrierFrequency, 300.0, 0.5);
    double received = 0.0;
    double left = 0.0;
    for (int i = 0; i < 16384; ++i) {
        const ComplexValue x = stretch[9 * 15872 + static_cast<std::size_t>(i)];
        const ComplexValue r = results[9].residual[static_cast<std::size_t>(i)];
        received += x.re * x.re + x.im * x.im;
        left += r.re * r.re + r.im * r.im;
    }
    EXPECT_GT(10.0 * std::log10(received / left), 50.0);
}

TEST(EnhancedChain, AReSearchNearTheCarriedCarrierSkipsTheAliasTrial) {
    // From block 6 on the carrier is 20 Hz higher: the carried carrier loses the decisions and the block searches
    // afresh, finding a line 20 Hz from the carried one (far less than a quarter of the alias spacing S / 4 =
    // 600 Hz), which it keeps without trying its aliases again; the first search tried them, and a carrier that
    // jumps by S / 8 tries them again. With the trial on every search, block 6 tries all five.
    std::vector<ComplexValue> stretch = QpskSignal(11 * 15872 + 16384, 3);
    const std::size_t jump = 6 * 15872;
    Oscillator shift{96000, 20.0, 0.0, 0};
    MixInPlace(shift, stretch.data() + jump, static_cast<int>(stretch.size() - jump));
    for (const bool onJumps : {true, false}) {
        RunSettings settings = Qpsk2400();
        settings.chain.switches.aliasOnJumps = onJumps;
        const auto results = RunStretch(settings, stretch);
        ASSERT_EQ(results.size(), 12u);
        EXPECT_EQ(results[0].estimates.symbols.aliasCandidates, 5);
        EXPECT_TRUE(results[6].estimates.symbols.carrierSearched);
        EXPECT_EQ(results[6].estimates.symbols.aliasCandidates, onJumps ? 0 : 5);
        EXPECT_NEAR(results[8].estimates.rebuiltFrequency, 20.0, 0.5);
    }
    Oscillator jumpBy{96000, 300.0, 0.0, 0};
    std::vector<ComplexValue> far = QpskSignal(11 * 15872 + 16384, 3);
    MixInPlace(jumpBy, far.data() + jump, static_cast<int>(far.size() - jump));
    const auto results = RunStretch(Qpsk2400(), far);
    EXPECT_EQ(results[6].estimates.symbols.aliasCandidates, 5);
    EXPECT_EQ(results[6].estimates.symbols.aliasKept, 0);
}

TEST(EnhancedChain, AnAliasOfThePowerLineIsNotKept) {
    // 8PSK at 600 Bd whose eighth-power line is strongest S / 8 = 75 Hz off the carrier for this seed and phase:
    // decided there, every symbol turns by one sector and the decisions stay coherent, yet the rebuild is the
    // carrier shifted by 75 Hz (12.9 dB). Among the line and its aliases the true carrier leaves the least power
    // (measured 49.4 dB).
    TempDir dir;
    const std::string recording = dir / "alias";
    const test::ToolRun made = test::RunProgram(
        std::string(ZEL_BINARY_DIR) + "/zelgen",
        {recording + ".iq", "--rate", "96000", "--samples", std::to_string(kSamples), "--noise", "20", "--seed", "11",
         "--ideal", recording + ".ideal", "--carrier", "8psk,offset=-1500,symrate=600,rms=4000,phase=2.164208,seed=6",
         "--carrier", "bpsk,offset=-1300,symrate=300,rms=200,seed=5"},
        dir.path().string(), 60.0);
    ASSERT_EQ(made.exitCode, 0) << made.stderrText;
    for (const int steps : {2, 0}) {
        const auto switches = [&](EnhancedSwitches& on) {
            on.aliasSteps = steps;
            // The alias trial's gain alone: the correction filter makes up part of a wrong alias (31 dB) without it.
            on.correctionFilter = steps > 0;
        };
        const double depth =
            SwitchedDepth(recording, std::string("-").append(std::to_string(steps)), 810.0, 600.0, 4, switches);
        if (steps > 0) {
            EXPECT_GE(depth, 46.0);
        } else {
            EXPECT_LT(depth, 20.0); // the alias the line search alone keeps
        }
    }
}

TEST(EnhancedChain, TheRebuiltPulseTakesTheCarriersRollOff) {
    // A carrier shaped with roll-off 0.25: the pulse's roll-off found on the first blocks (reported per block) and
    // the carrier rebuilt with it (measured 56.9 dB; with the nominal 0.35, 22.8 dB).
    const std::string recording = SharedScenes().Recording("RollOff025", "qpsk,offset=-1500,symrate=2400,rolloff=0.25");
    for (const bool choice : {true, false}) {
        const auto switches = [&](EnhancedSwitches& on) {
            on.rollOffChoice = choice;
            // The roll-off choice's gain alone: the correction filter makes up part of a wrong roll-off (40 dB) without
            // it.
            on.correctionFilter = choice;
        };
        const double depth = SwitchedDepth(recording, choice ? "-chosen" : "-nominal", 3200.0, 2400.0, 2, switches);
        if (choice) {
            EXPECT_GE(depth, 53.0);
        } else {
            EXPECT_LT(depth, 26.0);
        }
    }
    const nlohmann::json report = EnhancedReport(recording, "2400");
    ASSERT_FALSE(report.is_null());
    EXPECT_NEAR(report["blocks"][5]["enhanced"]["pulse_roll_off"].get<double>(), 0.25, 0.005);
}

TEST(EnhancedChain, TheCorrectionFilterTakesTheEchoes) {
    // Echoes at 0.5, 1.3 and 3 symbols (-20, -23, -26 dB): the correction filter's span chosen per block reaches
    // the last of them (measured 51.3 dB; with the five taps alone, 21.0 dB). On a clean carrier it stays
    // off (span 0 in every block).
    const std::string recording =
        SharedScenes().Recording("Echoes", "qpsk,offset=-1500,symrate=2400,echo=0.5:-20/1.3:-23/3:-26");
    ExpectSwitchGain(recording, 3200.0, 2400.0, 2, &EnhancedSwitches::correctionFilter, 50.0, 24.0);
    const std::string clean = SharedScenes().Recording("Qpsk2430", "qpsk,offset=-1500,symrate=2430");
    for (const auto& [name, rate] : {std::pair{recording, "2400"}, std::pair{clean, "2430"}}) {
        const nlohmann::json report = EnhancedReport(name, rate);
        ASSERT_FALSE(report.is_null());
        const int blocks = static_cast<int>(report["blocks"].size());
        for (const nlohmann::json& block : report["blocks"]) {
            const double span = block["enhanced"]["correction_span_symbols"].get<double>();
            const int index = block["index"].get<int>();
            if (name == clean) {
                EXPECT_EQ(span, 0.0) << index;
            } else if (index >= 2 && index < blocks - 1) {
                EXPECT_EQ(span, 3.0) << index;
            }
        }
    }
}

TEST(EnhancedChain, AFarCarrierIsTakenOutBeforeTheMatchedFilter) {
    // QPSK at 600 Bd 150 Hz (a quarter of the symbol rate) above the offset given: found and tracked, but with the
    // low-pass and the matched filter left on the offset the timing wandered by hundredths of a symbol from block
    // to block. Taken out of every block first (measured 53.5 dB, as with the offset given right; left in, 29.1 dB).
    const std::string recording = SharedScenes().Recording("Offset150", "qpsk,offset=-1350,symrate=600");
    ExpectSwitchGain(recording, 800.0, 600.0, 2, &EnhancedSwitches::carrierShift, 51.0, 32.0);
}

TEST(EnhancedChain, APhaseThatWandersIsTrackedPerSymbol) {
    // Wiener phase noise of 1 Hz linewidth: the window's line or parabola leaves the phase wandering by tenths of a
    // radian within a block; the gain tracked per symbol follows it (measured 27.8 dB; without it, 12.4 dB), with
    // its bandwidth reported per block. The clean scene of the same carrier tracks nothing.
    const std::string recording = SharedScenes().Recording("Wiener1", "qpsk,offset=-1500,symrate=2400,linewidth=1");
    ExpectSwitchGain(recording, 3200.0, 2400.0, 2, &EnhancedSwitches::gainTrack, 26.5, 14.0);
    // At 10 Hz the phase leaves the window's fit a quarter turn off in places: the symbols decided one by one along
    // a forward track right what the smoothed track alone cannot (measured 21.3 dB; 19.1 without).
    const std::string faster = SharedScenes().Recording("Wiener10", "qpsk,offset=-1500,symrate=2400,linewidth=10");
    ExpectSwitchGain(faster, 3200.0, 2400.0, 2, &EnhancedSwitches::trackedDecisions, 20.8, 20.0);
    // The bandwidth chosen per block, as the report gives it.
    const std::string clean = SharedScenes().Recording("Qpsk2430", "qpsk,offset=-1500,symrate=2430");
    for (const auto& [name, rate] : {std::pair{recording, 2400.0}, std::pair{clean, 2430.0}}) {
        test::Settings s = test::Settings()
                               .Input(name + ".iq")
                               .Output(name + "-track.out")
                               .Offset(-1500.0)
                               .Bandwidth(3200.0)
                               .SymbolRate(rate)
                               .Code(2)
                               .Count(kSamples)
                               .Enhanced();
        s.Get().chain.switches.gainTrack = true;
        const std::vector<test::NotedBlock> blocks = NotedBlocks(s);
        ASSERT_FALSE(blocks.empty());
        for (const test::NotedBlock& block : blocks) {
            const double bandwidth = block.estimates.symbols.gainTrackHz;
            EXPECT_EQ(block.estimates.symbols.gainTrackKept, bandwidth > 0.0) << block.index;
            if (name == clean) {
                EXPECT_EQ(bandwidth, 0.0) << block.index;
                EXPECT_EQ(block.estimates.symbols.sampleTrackHz, 0.0) << block.index;
            } else {
                EXPECT_GE(bandwidth, 50.0) << block.index;
                EXPECT_LT(block.estimates.symbols.gainTrackRatio, 0.8) << block.index;
            }
        }
    }
}

TEST(EnhancedChain, TheTrackIsDrawnFromSymbolsWithTheWeakSignalTakenOut) {
    // A good receiver's phase noise (0.5 degrees RMS, most of it within a few hundred Hz) under the weak BPSK
    // signal 26 dB down: drawn from the symbols as they are, the track sees the weak signal more than the phase and
    // is kept nowhere; with what the symbols' neighbours predict of the rest under them taken away, it is kept and
    // follows the phase (measured 43.6 dB; 41.5 without). A fade of 3 dB at 0.2 Hz is tracked either way, more
    // closely so (55.5 dB; 49.8).
    struct Case {
        const char* name;
        const char* carrier;
        double cleanedFloor;
        double plainCeiling;
    };
    for (const Case& c :
         {Case{"MaskReceiver", "qpsk,offset=-1500,symrate=2400,pnmask=100:-70/1000:-85/10000:-95/100000:-110", 43.0,
               42.0},
          Case{"Fade3", "qpsk,offset=-1500,symrate=2400,fade=3:0.2", 54.0, 51.0}}) {
        const std::string recording = SharedScenes().Recording(c.name, c.carrier);
        ExpectSwitchGain(recording, 3200.0, 2400.0, 2, &EnhancedSwitches::cleanedTrack, c.cleanedFloor, c.plainCeiling);
    }
}

TEST(EnhancedChain, PhaseNoiseAboveTheSymbolRateIsTrackedPerSample) {
    // A dish converter's phase noise (-70 dBc/Hz at 1 kHz, -75 at 10 kHz: 4.3 degrees RMS, about -27 dBc of it above
    // half the symbol rate): the gain per symbol is kept at its widest, and the gain between the symbol rate and a
    // quarter of the sample rate, tracked sample by sample, takes what it cannot (measured 31.4 dB; 26.7 without).
    // A good receiver's mask keeps a narrow track and nothing per sample (43.6 dB either way).
    const std::string converter = SharedScenes().Recording(
        "MaskConverter", "qpsk,offset=-1500,symrate=2400,pnmask=100:-50/1000:-70/10000:-75/100000:-85");
    ExpectSwitchGain(converter, 3200.0, 2400.0, 2, &EnhancedSwitches::sampleTrack, 30.5, 28.0);
    const std::string receiver = SharedScenes().Recording(
        "MaskReceiver", "qpsk,offset=-1500,symrate=2400,pnmask=100:-70/1000:-85/10000:-95/100000:-110");
    for (const std::string& name : {converter, receiver}) {
        test::Settings s = SceneSettings(name, 3200.0, 2400.0, 2);
        s.Output(name + "-sample-track.out");
        const std::vector<test::NotedBlock> blocks = NotedBlocks(s);
        int tracked = 0;
        for (const test::NotedBlock& block : blocks) {
            const double top = block.estimates.symbols.sampleTrackHz;
            EXPECT_TRUE(top == 0.0 || top == 24000.0) << block.index;
            tracked += top > 0.0 ? 1 : 0;
        }
        if (name == converter) {
            EXPECT_GE(tracked, static_cast<int>(blocks.size()) / 2);
        } else {
            EXPECT_EQ(tracked, 0);
        }
    }
}

TEST(EnhancedChain, ACarrierFoundAgainWhereItWasGoesOn) {
    // A second carrier 10 dB below in the band (QPSK at 1200 Bd, -1000 Hz) spreads the symbols past the lock's limit
    // in half the blocks, which search afresh and find the carrier where it was. Taken for a new carrier, each cut
    // the window's phase fit, and the phase jumped by a hundredth of a radian from block to block (38.7 dB);
    // found again, the fits go on through it. The other carrier also makes the cleaned symbols ask for a gain track
    // in 18 blocks; kept in the one where it predicted the symbols as they are by a hair better, it followed the
    // other carrier (41.0 dB); kept only where it predicts them better by a standard error, in none (51.7 dB).
    const std::string recording = SharedScenes().Recording("Cochannel10", "qpsk,offset=-1500,symrate=2400", true,
                                                           {"qpsk,offset=-1000,symrate=1200,rms=1265,seed=7"});
    EXPECT_GE(SwitchedDepth(recording, "-found", 3200.0, 2400.0, 2, [](EnhancedSwitches&) {}), 50.0);
}

// A scene of one carrier (zelgen's --carrier text) and how it is run.
struct CarrierCase {
    const char* name;
    const char* carrier;
    double bandwidth;
    double symbolRate;
    int code;
};

TEST(EnhancedChain, TheEndsReachTheMiddlesDepth) {
    // The first and the last 1,000 samples within 6 dB of the depth over samples 200,000 ... 299,999: the symbols
    // beyond the ends fitted through the canceller's taps, whitened by the residual's own spectrum and taken onto
    // the constellation where their pulses lie inside (measured, first / last / middle: 16QAM at 1000 Bd
    // 50.9 / 49.5 / 53.6 dB, 16APSK at 2400 Bd 55.7 / 53.3 / 57.3; before, 35.9 / 40.9 and 39.6 / 46.6); and the
    // last block's window kept at 2 J + 1 blocks, its degrees chosen (BPSK at 1000 Bd 53.8 / 53.2 / 57.0, QPSK at
    // 2400 Bd 54.9 / 57.1 / 57.5; with J blocks before and a fixed degree, 53.6 / 45.3 and 53.2 / 49.8).
    for (const CarrierCase& c : {CarrierCase{"Qam1000", "16qam,offset=-1500,symrate=1000", 1400.0, 1000.0, 5},
                                 CarrierCase{"Apsk2400", "16apsk,offset=-1500,symrate=2400", 3200.0, 2400.0, 7},
                                 CarrierCase{"Bpsk1000", "bpsk,offset=-1500,symrate=1000", 1400.0, 1000.0, 1},
                                 CarrierCase{"Qpsk2400", "qpsk,offset=-1500,symrate=2400", 3200.0, 2400.0, 2}}) {
        const std::string recording = SharedScenes().Recording(c.name, c.carrier);
        double plainFirst = 0.0;
        double plainLast = 0.0;
        for (const bool whitened : {false, true}) {
            test::Settings s = SceneSettings(recording, c.bandwidth, c.symbolRate, c.code);
            s.Output(recording + (whitened ? "-ends-whitened.out" : "-ends.out"));
            s.Get().chain.switches.whitenedTaps = whitened;
            std::string error;
            ASSERT_EQ(RunCancellation(s, error), RunStatus::kSuccess) << error;
            const std::string residual = s.Get().outputPath;
            const double middle = Suppression(recording, residual, 200000, 300000);
            const double first = Suppression(recording, residual, 0, 1000);
            const double last = Suppression(recording, residual, kSamples - 1000, kSamples);
            if (!whitened) {
                // The plain taps: the ends within 6 dB of the middle.
                EXPECT_GE(first, middle - 6.0) << c.name << ": middle " << middle;
                EXPECT_GE(last, middle - 6.0) << c.name << ": middle " << middle;
                plainFirst = first;
                plainLast = last;
            } else {
                // Whitened taps deepen the middle more than the ends (16QAM at 1000 Bd: 60.5 dB, the ends 53.5 and
                // 50.8), but the ends lose nothing by them.
                EXPECT_GE(first, plainFirst - 0.5) << c.name;
                EXPECT_GE(last, plainLast - 0.5) << c.name;
            }
        }
    }
}

TEST(EnhancedChain, NothingIsRebuiltWhereABurstsCarrierIsOff) {
    // QPSK at 2400 Bd sent in bursts, each with its own phase (zelgen's burst model). In the gaps the residual is
    // the recording (measured +0.00 dB in each scene; without the presence stage +19 to +23 dB: a carrier of full
    // power rebuilt where there is none), and each burst is cancelled from its own symbols. Over the last three
    // quarters.
    struct Case {
        const char* name;
        const char* burst;   // zelgen's burst=ON_MS:OFF_MS
        std::int64_t on;     // samples on per burst ...
        std::int64_t period; // ... and from one burst's start to the next
        double floorDb;      // over the bursts, a few dB below the measured depth
        double withoutDb;    // ... and above what the chain reaches without the presence stage
    };
    const Case cases[] = {
        // Gaps of 4,800 samples within blocks of 16,384: measured 51.1 dB (without: 17.0).
        {"Bursts450", "450:50", 43200, 48000, 47.0, 25.0},
        // Gaps longer than a block (the carrier off in whole blocks): measured 48.2 dB (without: 8.9).
        {"Bursts200", "200:300", 19200, 48000, 44.0, 20.0},
        // Bursts of 144 symbols, three phases in a block: measured 44.4 dB (without: 9.6).
        {"Bursts60", "60:40", 5760, 9600, 40.0, 20.0},
    };
    for (const Case& c : cases) {
        const std::string recording =
            SharedScenes().Recording(c.name, std::string("qpsk,offset=-1500,symrate=2400,burst=").append(c.burst));
        const std::vector<IqSample> x = ReadSamples(recording + ".iq");
        const std::vector<IqSample> ideal = ReadSamples(recording + ".ideal");
        ASSERT_EQ(x.size(), static_cast<std::size_t>(kSamples));
        ASSERT_EQ(ideal.size(), x.size());
        for (const bool presence : {true, false}) {
            SCOPED_TRACE(std::string(c.name) +
                         (presence ? ": presence" : ": the carrier taken to be there throughout"));
            test::Settings s = SceneSettings(recording, 3200.0, 2400.0, 2);
            s.Output(recording + (presence ? "-present" : "-throughout") + ".out");
            s.Get().chain.switches.presence = presence;
            // (without presence, the one gain of the taps: a gain tracked per symbol also falls to nothing in
            // the gaps, +0.2 to +0.5 dB there, but cancels the bursts 15-20 dB less deep)
            s.Get().chain.switches.gainTrack = presence;
            std::string error;
            ASSERT_EQ(RunCancellation(s, error), RunStatus::kSuccess) << error;
            const std::vector<IqSample> r = ReadSamples(s.Get().outputPath);
            ASSERT_EQ(r.size(), x.size());
            const auto power = [](double re, double im) { return re * re + im * im; };
            double gapResidual = 0.0;
            double gapRecording = 0.0;
            double carrier = 0.0;
            double left = 0.0;
            for (std::int64_t n = kSamples / 4; n < kSamples; ++n) {
                const auto k = static_cast<std::size_t>(n);
                if (n % c.period >= c.on) {
                    gapResidual += power(r[k].i, r[k].q);
                    gapRecording += power(x[k].i, x[k].q);
                } else {
                    carrier +=
                        power(static_cast<double>(x[k].i) - ideal[k].i, static_cast<double>(x[k].q) - ideal[k].q);
                    left += power(static_cast<double>(r[k].i) - ideal[k].i, static_cast<double>(r[k].q) - ideal[k].q);
                }
            }
            const double gapDb = 10.0 * std::log10(gapResidual / gapRecording);
            const double burstDb = 10.0 * std::log10(carrier / left);
            if (presence) {
                EXPECT_LE(gapDb, 0.5);
                EXPECT_GE(gapDb, -0.5);
                EXPECT_GE(burstDb, c.floorDb);
            } else {
                EXPECT_GT(gapDb, 10.0);
                EXPECT_LT(burstDb, c.withoutDb);
            }
        }
    }
    const std::string recording = SharedScenes().Path("Bursts450");
    // The report counts the segments the carrier was there in: fewer than all in a block with a gap (block 2:
    // samples 31,744 ... 48,127, the gap from 43,200 on), all of them in a block within a burst (block 4).
    const nlohmann::json report = EnhancedReport(recording, "2400");
    ASSERT_FALSE(report.is_null());
    const nlohmann::json& gapBlock = report["blocks"][2]["enhanced"];
    EXPECT_GT(gapBlock["segments"].get<int>(), 0);
    EXPECT_LT(gapBlock["present_segments"].get<int>(), gapBlock["segments"].get<int>());
    const nlohmann::json& burstBlock = report["blocks"][4]["enhanced"];
    EXPECT_GT(burstBlock["segments"].get<int>(), 0);
    EXPECT_EQ(burstBlock["present_segments"].get<int>(), burstBlock["segments"].get<int>());
}

TEST(EnhancedChain, AFadeIsFollowedFromBlockToBlock) {
    // Amplitude +-3 dB at 0.2 Hz: the taps' one gain over the window of blocks cannot follow it (26.3 dB without
    // the track); the track over the window's symbols, at one level for the whole run, follows it (measured 49.4).
    const std::string recording = SharedScenes().Recording("Fade3", "qpsk,offset=-1500,symrate=2400,fade=3:0.2");
    for (const bool track : {true, false}) {
        const double depth = SwitchedDepth(recording, track ? "-tracked" : "-fitted", 3200.0, 2400.0, 2,
                                           [&](EnhancedSwitches& on) { on.gainTrack = track; });
        if (track) {
            EXPECT_GE(depth, 46.0);
        } else {
            EXPECT_LT(depth, 30.0);
        }
    }
    // A slower fade (0.05 Hz): the blocks where it turns keep no track; they go on at the run's level beside their
    // tracked neighbours (measured 53.2 dB; 47.7 without the track, 25.0 with those blocks left at one gain of 1).
    const std::string slow = SharedScenes().Recording("Fade3Slow", "qpsk,offset=-1500,symrate=2400,fade=3:0.05");
    const double fitted =
        SwitchedDepth(slow, "-fitted", 3200.0, 2400.0, 2, [](EnhancedSwitches& on) { on.gainTrack = false; });
    const double tracked = SwitchedDepth(slow, "-tracked", 3200.0, 2400.0, 2, [](EnhancedSwitches&) {});
    EXPECT_GE(tracked, 51.0);
    EXPECT_GT(tracked, fitted + 3.0);
}

TEST(EnhancedChain, ACarrierWithNothingToTrackKeepsOneGain) {
    // Clean carriers under the noise alone (no weak signal: the gains per symbol scatter least, so a kept track
    // costs most): the track is kept in no block and the depth is that without it. A score that let the ends'
    // transients or the smoother's end weights pass kept wide tracks here (8PSK at 600 Bd 59.0 -> 46.2 dB, QPSK at
    // 2400 Bd 67.8 -> 52.8).
    for (const CarrierCase& c : {CarrierCase{"Bare8psk600", "8psk,offset=-1500,symrate=600", 810.0, 600.0, 4},
                                 CarrierCase{"BareQpsk2400", "qpsk,offset=-1500,symrate=2400", 3200.0, 2400.0, 2}}) {
        const std::string recording = SharedScenes().Recording(c.name, c.carrier, false);
        const double fitted = SwitchedDepth(recording, "-fitted", c.bandwidth, c.symbolRate, c.code,
                                            [](EnhancedSwitches& on) { on.gainTrack = false; });
        test::Settings s = SceneSettings(recording, c.bandwidth, c.symbolRate, c.code);
        s.Output(recording + "-tracked.out");
        s.Get().chain.switches.gainTrack = true;
        const std::vector<test::NotedBlock> blocks = NotedBlocks(s);
        ASSERT_FALSE(blocks.empty());
        for (const test::NotedBlock& block : blocks) {
            EXPECT_FALSE(block.estimates.symbols.gainTrackKept) << c.name << " " << block.index;
            EXPECT_EQ(block.estimates.symbols.gainTrackHz, 0.0) << c.name << " " << block.index;
        }
        EXPECT_NEAR(Suppression(recording, s.Get().outputPath), fitted, 0.05) << c.name;
    }
}

TEST(EnhancedChain, EverySwitchTakesEffect) {
    // Each stage switched off (or changed) alone changes the residual of a short QPSK stretch, and nothing else
    // breaks: a switch wired to nothing would leave it as it was.
    const std::vector<ComplexValue> stretch = QpskSignal(9 * 8064 + 256 + 4000, 5);
    const auto run = [&](int code, const std::function<void(EnhancedSwitches&)>& change) {
        test::Settings s = test::Settings().Bandwidth(3200.0).SymbolRate(2400.0).Code(code).L(13).Enhanced();
        change(s.Get().chain.switches);
        std::vector<ComplexValue> all;
        for (const MemoryBlockResult& r : RunStretch(s, stretch)) {
            all.insert(all.end(), r.residual.begin(), r.residual.end());
        }
        for (const ComplexValue& v : all) {
            EXPECT_TRUE(std::isfinite(v.re) && std::isfinite(v.im));
        }
        return all;
    };
    struct Case {
        const char* name;
        int code; // 7: a constellation to learn
        std::function<void(EnhancedSwitches&)> change;
    };
    const Case cases[] = {
        {"tracking", 2, [](EnhancedSwitches& on) { on.tracking = false; }},
        {"learned points", 7, [](EnhancedSwitches& on) { on.learnedPoints = false; }},
        {"point update", 7, [](EnhancedSwitches& on) { on.pointUpdate = false; }},
        {"phase window", 2, [](EnhancedSwitches& on) { on.phaseWindow = false; }},
        {"phase degree", 2, [](EnhancedSwitches& on) { on.phaseDegree = 2; }},
        {"timing window", 2, [](EnhancedSwitches& on) { on.timingWindow = false; }},
        {"timing degree", 2, [](EnhancedSwitches& on) { on.timingDegree = 0; }},
        {"window blocks", 2, [](EnhancedSwitches& on) { on.windowBlocks = 2; }},
        {"end window", 2, [](EnhancedSwitches& on) { on.endWindow = false; }},
        {"tap blocks", 2, [](EnhancedSwitches& on) { on.tapBlocks = 0; }},
        {"stitching", 2, [](EnhancedSwitches& on) { on.stitching = false; }},
        {"pulse span", 2, [](EnhancedSwitches& on) { on.pulseSpan = 8; }},
        {"end fits", 2, [](EnhancedSwitches& on) { on.endFits = false; }},
        {"cross-fade", 2, [](EnhancedSwitches& on) { on.crossFade = false; }},
    };
    std::map<int, std::vector<ComplexValue>> full;
    for (const int code : {2, 7}) {
        full[code] = run(code, [](EnhancedSwitches&) {});
    }
    for (const Case& c : cases) {
        const std::vector<ComplexValue> changed = run(c.code, c.change);
        ASSERT_EQ(changed.size(), full[c.code].size()) << c.name;
        EXPECT_NE(std::memcmp(changed.data(), full[c.code].data(), changed.size() * sizeof(ComplexValue)), 0) << c.name;
    }
}

TEST(EnhancedChain, MarginsFollowTheSteps) {
    // The enhanced chain: after = its look-ahead (window J, rebuild 1, taps K); before = what a block's taps reach
    // back to (K + 1 + J), or the settling of what it carries, whichever is more.
    struct Case {
        int window;
        int taps;
        bool stitching;
        int after;
        int before;
    };
    for (const Case& c : {Case{4, 4, true, 9, 9}, Case{2, 1, true, 4, kEnhancedSettleBlocks}, Case{8, 8, true, 17, 17},
                          Case{4, 0, false, 4, kEnhancedSettleBlocks}}) {
        ChainOptions options{true};
        options.switches.windowBlocks = c.window;
        options.switches.tapBlocks = c.taps;
        options.switches.stitching = c.stitching;
        RunSettings settings;
        settings.chain = options;
        const PipelineMargins margins = EnhancedChain(options).Margins(settings);
        EXPECT_EQ(margins.after, c.after) << c.window << " " << c.taps;
        EXPECT_EQ(margins.after, ReachOf(EnhancedChain(options).PlannedSteps()).lookAhead);
        EXPECT_EQ(margins.before, std::max(c.before, kEnhancedSettleBlocks)) << c.window << " " << c.taps;
    }
}

TEST(EnhancedStages, FollowTheCodeAndTheSwitches) {
    const ChainStages qpsk = EnhancedStages(EnhancedSwitches{}, 2);
    EXPECT_TRUE(qpsk.symbols.tracking);
    EXPECT_EQ(qpsk.symbols.learnedPoints, 0);
    EXPECT_EQ(qpsk.symbols.foldPower, 4);
    EXPECT_EQ(qpsk.symbols.timingFold, 1);
    // Code 9's lines give its timing too: every block searches them; its rails may swap.
    const ChainStages offset = EnhancedStages(EnhancedSwitches{}, 9);
    EXPECT_FALSE(offset.symbols.tracking);
    EXPECT_TRUE(offset.symbols.searchEveryBlock);
    EXPECT_EQ(offset.symbols.timingFold, 2);
    EXPECT_EQ(EnhancedStages(EnhancedSwitches{}, 1).symbols.foldPower, 2);
    EXPECT_EQ(EnhancedStages(EnhancedSwitches{}, 3).symbols.foldPower, 8);
    EXPECT_EQ(EnhancedStages(EnhancedSwitches{}, 7).symbols.learnedPoints, 16);
    EXPECT_EQ(EnhancedStages(EnhancedSwitches{}, 8).symbols.learnedPoints, 32);
    // The power line's aliases are tried where the carrier comes from that line (not code 9's two lines, not the
    // learned codes' symbol search).
    EXPECT_EQ(qpsk.symbols.aliasSteps, 2);
    EXPECT_EQ(offset.symbols.aliasSteps, 0);
    EXPECT_EQ(EnhancedStages(EnhancedSwitches{}, 7).symbols.aliasSteps, 0);
    // The carrier's presence per segment, but not for code 9 (a run's own phase would have to keep its rails in
    // pairs); off with its switch.
    EXPECT_TRUE(qpsk.symbols.presence);
    EXPECT_TRUE(EnhancedStages(EnhancedSwitches{}, 7).symbols.presence);
    EXPECT_FALSE(offset.symbols.presence);
    EnhancedSwitches throughout;
    throughout.presence = false;
    EXPECT_FALSE(EnhancedStages(throughout, 2).symbols.presence);
    ChainOptions off{true};
    off.switches.learnedPoints = false;
    off.switches.windowBlocks = 0;
    const ChainStages plain = EnhancedStages(off.switches, 8);
    EXPECT_EQ(plain.symbols.learnedPoints, 0);
    EXPECT_FALSE(plain.symbols.phaseWindow);                 // no window to fit over
    EXPECT_EQ(StandardStages(2).symbols.decisions, nullptr); // the standard chain decides on its grid

    // Decisions on symbols taken at their instants: code 9's rails alternate (real, imaginary); code 2 by
    // quadrant; a learned constellation to its nearest point.
    const auto decide = [](const ChainStages& stages, std::vector<ComplexValue> symbols, int code,
                           const LearnedConstellation& learned) {
        std::vector<ComplexValue> decided(symbols.size());
        stages.symbols.decisions(symbols.data(), decided.data(), static_cast<int>(symbols.size()), code, learned);
        std::vector<double> parts;
        for (const ComplexValue& v : decided) {
            parts.push_back(v.re);
            parts.push_back(v.im);
        }
        return parts;
    };
    const std::vector<ComplexValue> symbols = {{0.9, -2.0}, {-3.0, 0.1}, {-0.2, 0.4}};
    EXPECT_EQ(decide(offset, symbols, 9, {}), (std::vector<double>{1.0, 0.0, 0.0, 1.0, -1.0, 0.0}));
    EXPECT_EQ(decide(qpsk, symbols, 2, {}), (std::vector<double>{1.0, -1.0, -1.0, 1.0, -1.0, 1.0}));
    LearnedConstellation learned;
    learned.kind = ConstellationKind::kClusters;
    learned.points = {{1.0, 0.0}, {-1.0, 0.0}};
    EXPECT_EQ(decide(EnhancedStages(EnhancedSwitches{}, 7), {{0.8, 0.3}, {-1.2, -0.1}}, 7, learned),
              (std::vector<double>{1.0, 0.0, -1.0, 0.0}));
}

} // namespace
} // namespace zel
