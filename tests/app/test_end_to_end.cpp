// End to end: zelgen writes a scene, zelcancel removes its strong carrier, zelmeasure tells how deeply.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain/make_chain.h"
#include "driver/framing.h"
#include "support/files.h"
#include "support/forwarding_chain.h"
#include "support/run_tool.h"
#include "support/scenes.h"
#include "support/settings.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::ReadText;
using test::TempDir;

// A strong carrier at -1500 Hz, 600 Bd, RMS 8000, over a BPSK carrier 28.5 dB weaker at -1400 Hz and noise.
void MakeScene(const TempDir& dir, const std::string& modulation, int samples, const std::string& symbolRate = "600") {
    test::MakeScene(dir, "rec.iq", 96000, samples,
                    {modulation + ",offset=-1500,symrate=" + symbolRate + ",rms=8000,phase=0.3,seed=3,delay=0.37",
                     "bpsk,offset=-1400,symrate=150,rms=300,seed=5"},
                    30.0);
}

// Suppression in dB over residual samples from ... to - 1, as zelmeasure prints it.
double Suppression(const TempDir& dir, const std::string& residual, long from, long to) {
    return test::Suppression(dir, "rec.iq", residual, from, to);
}

// zelcancel in dir; the run must succeed.
void Cancel(const TempDir& dir, const std::string& arguments) {
    const test::ToolRun run = test::RunZelcancel(dir, arguments);
    ASSERT_EQ(run.exitCode, 0) << arguments << ": " << run.stderrText;
}

struct CodeCase {
    int code;
    const char* modulation;
    double floorDb; // a few dB below what was measured (in brackets in the name)
    const char* name;
};

class CarrierSuppression : public testing::TestWithParam<CodeCase> {};

TEST_P(CarrierSuppression, AfterConvergence) {
    const CodeCase& c = GetParam();
    TempDir dir;
    MakeScene(dir, c.modulation, 400000);
    Cancel(dir, "rec.iq res 96000 -1500 800 600 " + std::to_string(c.code) + " 14 0 400000");
    // From the fourth block on, short of the recording's end.
    EXPECT_GE(Suppression(dir, "res_0_400000.~xqr", 100000, 380000), c.floorDb);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CarrierSuppression,
    testing::Values(CodeCase{1, "bpsk", 19.0, "Bpsk_measured22_5"}, CodeCase{2, "qpsk", 27.0, "Qpsk_measured30_3"},
                    CodeCase{3, "8psk", 14.0, "EightPskNearTheCentre_measured17_5"},
                    CodeCase{4, "8psk", 14.0, "EightPsk_measured17_5"},
                    CodeCase{5, "16qam", 18.0, "SixteenPointGrid_measured22_1"},
                    CodeCase{7, "16apsk", 8.5, "SixteenApskUndecided_measured11_5"},
                    CodeCase{9, "oqpsk", 3.0, "OffsetQpsk_measured5_4"}),
    [](const testing::TestParamInfo<CodeCase>& param) { return std::string(param.param.name); });

// Notes the blocks' lengths and the symbol rate the first block fixed.
class RecordingChain : public test::ForwardingChain {
public:
    std::vector<int> Counts() const {
        std::vector<int> counts;
        for (const test::NotedBlock& b : observer.blocks) {
            counts.push_back(b.read);
        }
        return counts;
    }
    double SymbolRate() const { return observer.blocks.empty() ? 0.0 : observer.blocks.back().setup.symbolRate; }
    test::NotingObserver observer;
};

RunSettings SceneSettings(const TempDir& dir, double symbolRate, int L, std::int64_t start, std::int64_t count,
                          const std::string& output) {
    return test::Settings()
        .Input(dir / "rec.iq")
        .Output(dir / output)
        .Offset(-1500.0)
        .SymbolRate(symbolRate)
        .L(L)
        .Start(start)
        .Count(count);
}

TEST(EndToEnd, EstimatedSymbolRate) {
    // Blocks of 2^17 samples hold about 800 symbols, enough for the rate estimator, whose spectrum has 2^18
    // points at 96 kHz: bins 0.3662109375 Hz apart. 585.9375 Bd lies on bin 1600, so the estimate can be exact
    // and the run must cancel as deeply as with the rate given. 600 Bd lies between bins: the estimate is the
    // nearest bin, 599.853515625 Bd, and its 0.15 Hz error lets the symbol timing drift by a fifth of a symbol
    // over a block, which costs depth (measured 19.5 dB against 30.2 dB with the rate given).
    struct Case {
        const char* rate;
        double symbolRate;
        double maxLossDb;
    };
    const Case cases[] = {{"585.9375", 585.9375, 1.0}, {"600", 600.0, 16.0}};
    for (const Case& c : cases) {
        TempDir dir;
        MakeScene(dir, "qpsk", 700000, c.rate);
        RecordingChain estimated;
        RecordingChain given;
        std::string error;
        ASSERT_EQ(RunCancellation(SceneSettings(dir, 0.0, 17, 0, 700000, "est.~xqr"), estimated, error, &estimated.observer),
                  RunStatus::kSuccess)
            << error;
        ASSERT_EQ(RunCancellation(SceneSettings(dir, c.symbolRate, 17, 0, 700000, "given.~xqr"), given, error, &given.observer),
                  RunStatus::kSuccess)
            << error;
        EXPECT_LE(std::fabs(estimated.SymbolRate() - c.symbolRate), 96000.0 / 262144.0) << c.rate;
        const double withEstimate = Suppression(dir, "est.~xqr", 200000, 680000);
        const double withGiven = Suppression(dir, "given.~xqr", 200000, 680000);
        EXPECT_GT(withGiven, 25.0) << c.rate;
        EXPECT_GT(withEstimate, withGiven - c.maxLossDb) << c.rate;
        EXPECT_GT(withEstimate, 16.0) << c.rate;
        std::printf("%s Bd: estimate %.10f, %.2f dB estimated, %.2f dB given\n", c.rate, estimated.SymbolRate(),
                    withEstimate, withGiven);
    }
}

TEST(EndToEnd, TypicalRun) {
    // in.iq res 96000 -1500 800 600 2 14 1000 500000 on a recording that ends exactly at start + count.
    TempDir dir;
    MakeScene(dir, "qpsk", 501000);
    RecordingChain chain;
    std::string error;
    ASSERT_EQ(RunCancellation(SceneSettings(dir, 600.0, 14, 1000, 500000, "res_1000_500000.~xqr"), chain, error, &chain.observer),
              RunStatus::kSuccess)
        << error;
    const std::vector<int> counts = chain.Counts();
    ASSERT_EQ(counts.size(), 32u);
    for (std::size_t i = 0; i + 1 < counts.size(); ++i) {
        EXPECT_EQ(counts[i], 16384) << i;
    }
    // Block 0 writes 16128, blocks 1 to 30 write 15872 each, block 31 reads 7968 and writes 7712.
    EXPECT_EQ(counts.back(), 7968);
    EXPECT_EQ(ReadSamples(dir / "res_1000_500000.~xqr").size(), 500000u);

    // The program itself names the output from the parsed values.
    Cancel(dir, "rec.iq res 96000 -1500 800 600 2 14 1000 500000");
    EXPECT_EQ(ReadSamples(dir / "res_1000_500000.~xqr").size(), 500000u);
}

TEST(EndToEnd, TwoRunsGiveIdenticalOutput) {
    TempDir dir;
    MakeScene(dir, "8psk", 200000);
    Cancel(dir, "rec.iq a 96000 -1500 800 600 3 14 0 200000");
    Cancel(dir, "rec.iq b 96000 -1500 800 600 3 14 0 200000");
    const std::vector<IqSample> a = ReadSamples(dir / "a_0_200000.~xqr");
    const std::vector<IqSample> b = ReadSamples(dir / "b_0_200000.~xqr");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(test::SameSamples(a.data(), b.data(), a.size()));
}

} // namespace
} // namespace zel
