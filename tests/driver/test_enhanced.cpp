// The enhanced chain end to end: zelgen scenes, suppression per code against the standard chain, the preview
// before block 0, and the short block's zeros.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "design/pulse.h"
#include "driver/chain.h"
#include "driver/framing.h"
#include "dsp/oscillator.h"
#include "support/chain_run.h"
#include "support/files.h"
#include "support/forwarding_chain.h"
#include "support/settings.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::TempDir;

const std::string kBin = ZEL_BINARY_DIR;
constexpr std::int64_t kSamples = 500000;

// A strong carrier (RMS 4000) at -1500 Hz over a BPSK carrier of RMS 200 inside its band (-1000 Hz, 600 Bd) and
// noise of RMS 20, 500,000 samples at 96 kHz; the ideal residual is the recording without the strong carrier.
// One recording per modulation and symbol rate, made once for the whole suite.
class Scenes {
public:
    std::string Recording(const std::string& modulation, const std::string& symbolRate) {
        const std::string name = modulation + "_" + symbolRate;
        if (made_.count(name) == 0) {
            const std::string command =
                "'" + kBin + "/zelgen' '" + (dir_ / (name + ".iq")) + "' --rate 96000 --samples " +
                std::to_string(kSamples) + " --noise 20 --ideal '" + (dir_ / (name + ".ideal")) + "' --carrier " +
                modulation + ",offset=-1500,symrate=" + symbolRate + ",rms=4000,phase=0.3,seed=3,delay=0.37" +
                " --carrier bpsk,offset=-1000,symrate=600,rms=200,seed=5 2>/dev/null";
            const int status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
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

RunSettings Settings(const std::string& input, const std::string& output, double symbolRate, int code, bool enhanced) {
    RunSettings s;
    s.inputPath = input;
    s.outputPath = output;
    s.sampleRate = 96000;
    s.carrierOffset = -1500.0;
    s.bandwidth = 3200.0;
    s.symbolRate = symbolRate;
    s.modulationCode = code;
    s.blockExponent = 14;
    s.startSample = 0;
    s.sampleCount = kSamples;
    s.chain.enhanced = enhanced;
    return s;
}

// Suppression in dB after the first quarter: 10 log10(P(recording - ideal) / P(residual - ideal)).
double Suppression(const std::string& recording, const std::string& residual) {
    const std::vector<IqSample> x = ReadSamples(recording + ".iq");
    const std::vector<IqSample> ideal = ReadSamples(recording + ".ideal");
    const std::vector<IqSample> r = ReadSamples(residual);
    EXPECT_EQ(r.size(), static_cast<std::size_t>(kSamples));
    double carrier = 0.0;
    double left = 0.0;
    for (std::size_t n = kSamples / 4; n < r.size() && n < x.size(); ++n) {
        const double cr = static_cast<double>(x[n].i) - ideal[n].i;
        const double ci = static_cast<double>(x[n].q) - ideal[n].q;
        const double lr = static_cast<double>(r[n].i) - ideal[n].i;
        const double li = static_cast<double>(r[n].q) - ideal[n].q;
        carrier += cr * cr + ci * ci;
        left += lr * lr + li * li;
    }
    return 10.0 * std::log10(carrier / left);
}

double Cancel(const std::string& recording, double symbolRate, int code, bool enhanced) {
    const std::string output = recording + (enhanced ? ".enhanced" : ".standard") + std::to_string(code);
    std::string error;
    EXPECT_EQ(RunCancellation(Settings(recording + ".iq", output, symbolRate, code, enhanced), error),
              RunStatus::kSuccess)
        << error;
    return Suppression(recording, output);
}

struct CodeCase {
    const char* modulation;
    const char* symbolRate; // zelgen's
    double argument;        // the run's symbol rate argument; 0: estimated
    int code;
    double floorDb;         // enhanced: a few dB below what was measured (in the name); standard measured in brackets
    bool againstStandard;   // codes 6 to 8: also never worse than the standard chain
    const char* name;
};

class EnhancedSuppression : public testing::TestWithParam<CodeCase> {};

TEST_P(EnhancedSuppression, AfterTheFirstQuarter) {
    const CodeCase& c = GetParam();
    const std::string recording = SharedScenes().Recording(c.modulation, c.symbolRate);
    const double enhanced = Cancel(recording, c.argument, c.code, true);
    EXPECT_GE(enhanced, c.floorDb);
    if (c.againstStandard) {
        EXPECT_GE(enhanced, Cancel(recording, c.argument, c.code, false));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, EnhancedSuppression,
    testing::Values(
        CodeCase{"bpsk", "2400", 2400.0, 1, 40.0, false, "Bpsk_measured43_8_standard20_8"},
        CodeCase{"qpsk", "2400", 2400.0, 2, 40.0, false, "Qpsk_measured44_0_standard21_7"},
        CodeCase{"8psk", "2400", 2400.0, 3, 41.0, false, "EightPskNotched_measured44_9_standard20_6"},
        CodeCase{"8psk", "2400", 2400.0, 4, 41.0, false, "EightPsk_measured44_9_standard20_6"},
        CodeCase{"16qam", "2400", 2400.0, 5, 39.0, false, "SixteenPointGrid_measured42_7_standard25_5"},
        CodeCase{"16apsk", "2400", 2400.0, 6, 14.0, true, "UnitPower_measured17_0_standard12_2"},
        CodeCase{"16apsk", "2400", 2400.0, 7, 14.0, true, "SixteenApsk_measured17_0_standard12_4"},
        CodeCase{"32apsk", "2400", 2400.0, 8, 13.0, true, "ThirtyTwoApsk_measured16_4_standard12_5"},
        CodeCase{"oqpsk", "2400", 2400.0, 9, 41.0, false, "OffsetQpsk_measured44_5_standard8_7"},
        CodeCase{"qpsk", "2430", 0.0, 2, 39.0, false, "QpskRateEstimated_measured42_3_standard21_8"},
        CodeCase{"oqpsk", "2430", 0.0, 9, 39.0, false, "OffsetQpskRateEstimated_measured42_5_standard1_3"}),
    [](const testing::TestParamInfo<CodeCase>& param) { return std::string(param.param.name); });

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

TEST(EnhancedPreview, SamplesBeforeBlockZeroOnlyWhenTheRateIsEstimated) {
    const std::string recording = SharedScenes().Recording("qpsk", "2430");
    const std::vector<IqSample> file = ReadSamples(recording + ".iq");
    struct Case {
        const char* why;
        bool enhanced;
        double symbolRate;
        std::int64_t start;
        std::int64_t count;
        std::int64_t expected; // samples handed over
    };
    const Case cases[] = {
        {"standard chain: nothing", false, 0.0, 0, kSamples, 0},
        {"rate given: nothing", true, 2430.0, 0, kSamples, 0},
        {"16 blocks of 2^14 from the start sample", true, 0.0, 1000, 400000, 16 * 16384},
        {"a stretch shorter than 16 blocks: all of it", true, 0.0, 5, 100000, 100000},
        {"a stretch shorter than one block", true, 0.0, 0, 9000, 9000},
    };
    for (const Case& c : cases) {
        RunSettings s = Settings(recording + ".iq", SharedScenes().Path("preview.out"), c.symbolRate, 2, c.enhanced);
        s.startSample = c.start;
        s.sampleCount = c.count;
        PreviewChain chain(s.chain);
        test::NotingObserver observer;
        std::string error;
        ASSERT_EQ(RunCancellation(s, chain, error, &observer), RunStatus::kSuccess) << c.why << ": " << error;
        EXPECT_EQ(chain.calls, c.expected > 0 ? 1 : 0) << c.why;
        ASSERT_EQ(chain.seen.size(), static_cast<std::size_t>(c.expected)) << c.why;
        if (c.expected == 0) {
            continue;
        }
        // The stretch shifted down by the carrier offset, from counter 0.
        std::vector<ComplexValue> mixed(chain.seen.size());
        Oscillator down{96000, 1500.0, 0.0, 0};
        MixFromIq(down, file.data() + c.start, mixed.data(), static_cast<int>(mixed.size()));
        for (std::size_t n = 0; n < mixed.size(); ++n) {
            ASSERT_EQ(chain.seen[n].re, mixed[n].re) << c.why << " at " << n;
            ASSERT_EQ(chain.seen[n].im, mixed[n].im) << c.why << " at " << n;
        }
        // 2430 Bd lies half a bin of the whole-bin spectra off: the refined estimate is much closer.
        if (c.count >= 100000) {
            ASSERT_FALSE(observer.blocks.empty());
            EXPECT_NEAR(observer.blocks[0].setup.symbolRate, 2430.0, 0.02) << c.why;
        }
    }
}

TEST(EnhancedPreview, LengthIsCappedForLargeBlocks) {
    // 16 N below, at and above the cap; from L = 23 on the cap holds no more than block 0 and there is no preview.
    for (const int L : {14, 19, 20, 22, 23, 24}) {
        CancellationChain chain(ChainOptions{true});
        ASSERT_EQ(test::BeginChain(chain, test::Settings()
                                              .Rate(96000000)
                                              .Bandwidth(3200000.0)
                                              .SymbolRate(0.0)
                                              .L(L)
                                              .Count(std::int64_t{1} << 30)
                                              .Enhanced()),
                  "");
        const std::int64_t expected = L >= 23 ? 0 : std::min(std::int64_t{16} << L, kMaxPreviewSamples);
        EXPECT_EQ(chain.PreviewLength(), expected) << L;
        chain.Release();
    }
}

// QPSK at 2400 Bd (40 samples per symbol at 96 kHz), amplitude about 4000.
std::vector<ComplexValue> QpskBlock(int count, unsigned seed) {
    return test::ModulatedCarrier(count, {40, 4000.0, seed});
}

test::Settings Enhanced2400(bool enhanced) {
    return test::Settings().Bandwidth(3200.0).SymbolRate(2400.0).Enhanced(enhanced);
}

TEST(EnhancedChain, ShortBlockIsFilteredWithZerosAfterIt) {
    // The standard chain's short block sees what lies in X from E on; the enhanced one sees zeros there.
    const std::vector<ComplexValue> full = QpskBlock(16384, 1);
    std::vector<ComplexValue> other = full;
    for (std::size_t n = 5000; n < other.size(); ++n) {
        other[n] = {-other[n].im, other[n].re};
    }
    for (const bool enhanced : {false, true}) {
        std::vector<std::vector<ComplexValue>> residuals;
        const std::vector<ComplexValue>* blocks[] = {&full, &other};
        for (const std::vector<ComplexValue>* block : blocks) {
            CancellationChain chain(ChainOptions{enhanced});
            ASSERT_EQ(test::BeginChain(chain, Enhanced2400(enhanced)), "");
            const auto results =
                RunBlocksInMemory(chain, {test::Block(full, 16384, 16384), test::Block(*block, 16384, 5000)});
            residuals.push_back(results.at(1).residual);
        }
        const bool same = std::memcmp(residuals[0].data(), residuals[1].data(), 5000 * sizeof(ComplexValue)) == 0;
        EXPECT_EQ(same, enhanced) << (enhanced ? "enhanced" : "standard");
    }
}

TEST(EnhancedChain, ShortBlocksDownToOneSampleAreProcessed) {
    // 24000 Bd at 96 kHz: 8 samples per symbol, 801 pulse taps; blocks of 2^16 shape in segments, the shortest
    // blocks with one transform.
    std::vector<ComplexValue> samples(65536);
    std::mt19937 random(4);
    for (ComplexValue& v : samples) {
        v = {(random() & 1) != 0 ? 3000.0 : -3000.0, (random() & 1) != 0 ? 3000.0 : -3000.0};
    }
    for (const int code : {2, 9, 6}) {
        for (const int E : {40000, 3, 1, 2, 4, 65535}) {
            CancellationChain chain(ChainOptions{true});
            ASSERT_EQ(test::BeginChain(chain, test::Settings()
                                                  .Bandwidth(32000.0)
                                                  .SymbolRate(24000.0)
                                                  .Code(code)
                                                  .L(16)
                                                  .Enhanced()),
                      "");
            const auto results = RunBlocksInMemory(
                chain, {test::Block(samples, 65536, 65536), test::Block(samples, 65536, E)});
            for (const ComplexValue& r : results.at(1).residual) {
                ASSERT_TRUE(std::isfinite(r.re) && std::isfinite(r.im)) << "code " << code << ", E " << E;
            }
        }
    }
}

TEST(EnhancedChain, EstimatesOfABlock) {
    const std::vector<ComplexValue> block = QpskBlock(16384, 2);
    for (const bool enhanced : {false, true}) {
        CancellationChain chain(ChainOptions{enhanced});
        ASSERT_EQ(test::BeginChain(chain, Enhanced2400(enhanced)), "");
        const auto results = RunBlocksInMemory(chain, {test::Block(block, 16384, 16384)});
        const BlockEstimates& e = results.at(0).estimates;
        const SymbolSetup& setup = chain.Setup();
        const int nE = setup.lockedLength; // a full block
        ASSERT_EQ(e.weights.size(), 5u);
        EXPECT_EQ(e.carrierRefined, enhanced);
        if (enhanced) {
            // Every instant up to the last sample; the least-squares taps put the rebuilt carrier on the block
            // mostly through delay 0.
            EXPECT_EQ(e.symbolsDecided, (nE - 1 - e.timingIndex) / setup.samplesPerSymbol + 1);
            const double centre = std::hypot(e.weights[2].re, e.weights[2].im);
            EXPECT_GT(centre, 10.0 * std::hypot(e.weights[0].re, e.weights[0].im));
            EXPECT_NEAR(e.rebuiltFrequency, 0.0, 0.05);
        } else {
            EXPECT_EQ(e.symbolsDecided, (nE - e.timingIndex) / setup.samplesPerSymbol);
            EXPECT_EQ(e.rebuiltFrequency, e.carrierFrequency);
            EXPECT_EQ(e.rebuiltPhase, e.carrierPhase);
        }
    }
}

} // namespace
} // namespace zel
