#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "chain/enhanced_chain.h"
#include "chain/make_chain.h"
#include "chain/standard_chain.h"
#include "driver/available_memory.h"
#include "driver/framing.h"
#include "driver/memory_budget.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/settings.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::IsOneLine;
using test::NumberedSamples;
using test::RunProgram;
using test::TempDir;
using test::ToolRun;
using test::WriteSamples;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

RunSettings Settings(std::int64_t rate, double bandwidth, double symbolRate, int code, int L, std::int64_t count,
                     int threads = 1) {
    return test::Settings()
        .Input("in.iq")
        .Output("out.~xqr")
        .Rate(rate)
        .Bandwidth(bandwidth)
        .SymbolRate(symbolRate)
        .Code(code)
        .L(L)
        .Count(count)
        .Threads(threads);
}

// The settings of a command line (the arguments after the program name, with an optional leading --threads).
RunSettings Parse(std::vector<std::string> args) {
    int threads = 1;
    if (args[0] == "--threads") {
        threads = std::stoi(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    const bool enhanced = args[0] == "--enhanced";
    if (enhanced) {
        args.erase(args.begin());
    }
    std::vector<char*> argv{nullptr};
    for (std::string& word : args) {
        argv.push_back(word.data());
    }
    std::string error;
    RunSettings s = *ParseArguments(argv.data(), error);
    s.threads = threads;
    s.chain.enhanced = enhanced;
    return s;
}

TEST(MemoryEstimate, SymbolRateSpectrumOnlyWhenTheSymbolRateIsEstimated) {
    // At the highest sample rate the symbol-rate spectrum outweighs everything else.
    const MemoryEstimate estimated = EstimateRunMemory(Settings(kMaxSampleRate, 1e6, 0.0, 2, 16, 100000));
    EXPECT_GT(estimated.Of("symbol-rate spectrum"), 4 * kGiB);
    EXPECT_EQ(estimated.Largest()->what, "symbol-rate spectrum");
    const MemoryEstimate given = EstimateRunMemory(Settings(kMaxSampleRate, 1e6, 1e6, 2, 16, 100000));
    EXPECT_EQ(given.Of("symbol-rate spectrum"), 0u);
    EXPECT_LT(given.Total() + estimated.Of("symbol-rate spectrum"), estimated.Total() + 1);
}

TEST(MemoryEstimate, TermsFollowTheStagesAndTheWalk) {
    const std::int64_t rate = std::int64_t{1} << 22;
    // The notched search (code 3) may keep the powers of its spectrum, once per thread that searches.
    const std::uint64_t notched = EstimateRunMemory(Settings(rate, 8e5, 6e5, 3, 12, 100000)).Of("carrier search");
    const std::uint64_t plain = EstimateRunMemory(Settings(rate, 8e5, 6e5, 4, 12, 100000)).Of("carrier search");
    EXPECT_GT(plain, 0u);
    EXPECT_GT(notched, plain);
    EXPECT_EQ(EstimateRunMemory(Settings(rate, 8e5, 6e5, 3, 12, 100000, 4)).Of("carrier search"), 4 * notched);

    // Blocks held: one in order; threads + 2 when workers rebuild, and a few more for short blocks (2^18 samples
    // over the block length, at most 4); one for a single-block run whatever the threads.
    const std::uint64_t one = EstimateRunMemory(Settings(96000, 800, 600, 2, 14, 1000000)).Of("received blocks");
    EXPECT_GT(one, 0u);
    EXPECT_EQ(EstimateRunMemory(Settings(96000, 800, 600, 2, 14, 1000000, 3)).Of("received blocks"), (5 + 4) * one);
    const std::uint64_t longOne = EstimateRunMemory(Settings(96000, 800, 600, 2, 17, 10000000)).Of("received blocks");
    EXPECT_EQ(EstimateRunMemory(Settings(96000, 800, 600, 2, 17, 10000000, 3)).Of("received blocks"), (5 + 2) * longOne);
    const std::uint64_t longest = EstimateRunMemory(Settings(96000, 800, 600, 2, 19, 10000000)).Of("received blocks");
    EXPECT_EQ(EstimateRunMemory(Settings(96000, 800, 600, 2, 19, 10000000, 3)).Of("received blocks"), 5 * longest);
    EXPECT_EQ(EstimateRunMemory(Settings(96000, 800, 600, 2, 14, 16384, 8)).Of("received blocks"), one);

    // The enhanced chain's preview only when it estimates the symbol rate; a short stretch previews less.
    RunSettings enhanced = Settings(96000, 800, 0, 2, 20, std::int64_t{1} << 30);
    enhanced.chain.enhanced = true;
    const std::uint64_t preview = EstimateRunMemory(enhanced).Of("symbol-rate preview");
    EXPECT_GT(preview, 0u);
    enhanced.sampleCount = 5000;
    EXPECT_LT(EstimateRunMemory(enhanced).Of("symbol-rate preview"), preview);
    enhanced.symbolRate = 600;
    EXPECT_EQ(EstimateRunMemory(enhanced).Of("symbol-rate preview"), 0u);
    EXPECT_EQ(EstimateRunMemory(Settings(96000, 800, 0, 2, 20, std::int64_t{1} << 30)).Of("symbol-rate preview"), 0u);

    // The enhanced chain holds the samples of the blocks it looks ahead to (window, rebuild and taps: 9 blocks and
    // the one it works on), its residuals only for the next block to write, and the driver makes the phasors
    // again instead of keeping them per block.
    RunSettings ahead = Settings(96000, 800, 600, 2, 14, 1000000);
    ahead.chain.enhanced = true;
    const MemoryEstimate e = EstimateRunMemory(ahead);
    EXPECT_EQ(e.Of("received blocks"), 10 * one);
    EXPECT_EQ(e.Of("residual blocks"), one);
    EXPECT_EQ(e.Of("carrier-offset phasors"), one);
    EXPECT_EQ(e.Of("filtered blocks"), 0u);
}

TEST(MemoryEstimate, GrowsWithTheBlockExponentAndTheThreads) {
    std::uint64_t previous = 0;
    for (int L = 6; L <= 26; ++L) {
        const std::uint64_t total = EstimateRunMemory(Settings(96000, 800, 600, 2, L, 1 << 30)).Total();
        EXPECT_GT(total, previous) << "L = " << L;
        previous = total;
    }
    EXPECT_GT(EstimateRunMemory(Settings(96000, 800, 600, 2, 20, 1 << 30, 8)).Total(),
              EstimateRunMemory(Settings(96000, 800, 600, 2, 20, 1 << 30, 2)).Total());
}

TEST(MemoryEstimate, SettingsTheChainRefusesStayFinite) {
    // A symbol rate above the sample rate, no bandwidth to estimate with, a pulse beyond the largest transform,
    // and values the driver refuses (the lowest count, a negative rate, L beyond its range).
    for (const RunSettings& s : {Settings(96000, 800, 1e9, 2, 26, 1 << 30, 64), Settings(96000, 0, 0, 2, 26, 1000),
                                 Settings(kMaxSampleRate, 1, 1, 2, 26, 1 << 30, 64),
                                 Settings(-1, 800, 600, 2, 40, std::numeric_limits<std::int64_t>::min(), 4)}) {
        const RunSizes sizes = ComputeRunSizes(s);
        EXPECT_LE(sizes.shaping.transform, std::int64_t{1} << kMaxShapingOrder);
        EXPECT_GT(sizes.lockedLength, 0);
        EXPECT_LT(EstimateRunMemory(s).Total(), std::uint64_t{1} << 50);
    }
}

TEST(MemoryEstimate, SizesSurviveRatesWhosePulseExceedsEveryTransform) {
    // 2^28 Hz with the rate estimated from a 1 Hz band: the lowest rate searched (1/8 Bd) has 2^32 samples per
    // symbol, more than an int holds; the sizes (and the estimate that reads them) must stay finite either way.
    for (const bool enhanced : {false, true}) {
        RunSettings s = Settings(kMaxSampleRate, 1, 0, 2, 14, 1000);
        s.chain.enhanced = enhanced;
        const RunSizes sizes = ComputeRunSizes(s);
        EXPECT_LE(sizes.shaping.transform, std::int64_t{1} << kMaxShapingOrder);
        EXPECT_LT(EstimateRunMemory(s).Total(), std::uint64_t{1} << 50);
        EXPECT_NE(MakeChain(s.chain)->CheckSettings(s), "") << "a pulse beyond the largest transform";
    }
}

TEST(MemoryEstimate, RunsTheEstimateCannotBoundAreRefusedBeforeIt) {
    // A symbol rate below an eighth of the bandwidth is replaced by the bandwidth: where that is above the sample
    // rate (or the bandwidth is, with the rate to be estimated) the chain would run at a rate the estimate never
    // saw (19 GB used against 113 MiB estimated). Those are usage errors, told before the memory check, as are the
    // chain's other refusals (a pulse beyond the largest transform).
    struct Case {
        const char* why;
        std::int64_t rate;
        double bandwidth;
        double symbolRate;
        const char* says;
    };
    const Case cases[] = {
        {"bandwidth 800 Hz at 1 Hz", 1, 800, 1, "replaces the symbol rate"},
        {"bandwidth typed 1000 times too large", 96000, 800000, 600, "replaces the symbol rate"},
        {"bandwidth above the rate, rate estimated", 96000, 120000, 0, "bandwidth must not exceed the sample rate"},
        {"pulse beyond the largest transform", kMaxSampleRate, 1, 0, "pulse shaping would need"},
    };
    for (const Case& c : cases) {
        for (const bool enhanced : {false, true}) {
            TempDir dir;
            WriteSamples(dir / "in.iq", NumberedSamples(4000));
            RunSettings s = Settings(c.rate, c.bandwidth, c.symbolRate, 2, 14, 200000);
            s.inputPath = dir / "in.iq";
            s.outputPath = dir / "out.~xqr";
            s.chain.enhanced = enhanced;
            std::string error;
            EXPECT_EQ(RunCancellation(s, error), RunStatus::kInvalidArguments) << c.why;
            EXPECT_NE(error.find(c.says), std::string::npos) << c.why << ": " << error;
            EXPECT_EQ(error.find("--no-memory-check"), std::string::npos) << c.why << ": " << error;
            EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"}) << c.why;
        }
    }
    // A symbol rate at least an eighth of a bandwidth above the sample rate is kept, and runs.
    EXPECT_EQ(MakeChain(ChainOptions{})->CheckSettings(Settings(96000, 120000, 20000, 2, 14, 200000)), "");
}

// What the chain's block states and workspaces really held in a run, against the plan the estimate adds up: every
// array is planned, and none outgrew its term.
TEST(MemoryEstimate, ArraysTheChainHeldStayWithinTheirTerms) {
    TempDir dir;
    const std::vector<ComplexValue> carrier = test::ModulatedCarrier(70000, {40, 3000.0, 7});
    WriteSamples(dir / "in.iq", test::ToRecording(carrier, 20.0));
    struct Case {
        const char* why;
        double symbolRate;
        int code;
        int L;
        int threads;
        bool enhanced;
    };
    const Case cases[] = {
        {"standard, in order", 2400, 2, 12, 1, false},
        {"standard, three workers, notched search", 2400, 3, 13, 3, false},
        {"standard, rate estimated", 0, 2, 12, 2, false},
        {"enhanced, segmented shaping", 2400, 2, 14, 2, true},
        {"enhanced, offset QPSK, rate estimated", 0, 9, 12, 1, true},
        {"enhanced, a constellation learned, three workers", 2400, 8, 12, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RunSettings s = test::Settings()
                            .Input(dir / "in.iq")
                            .Output(dir / "out.~xqr")
                            .Bandwidth(3200.0)
                            .SymbolRate(c.symbolRate)
                            .Code(c.code)
                            .L(c.L)
                            .Count(70000)
                            .Threads(c.threads)
                            .Enhanced(c.enhanced);
        StandardChain standard;
        EnhancedChain enhanced(s.chain);
        ChainOperations& chain = c.enhanced ? static_cast<ChainOperations&>(enhanced) : standard;
        const ChainFrontEnd& front = c.enhanced ? static_cast<const ChainFrontEnd&>(enhanced) : standard;
        std::string error;
        ASSERT_EQ(RunCancellation(s, chain, error), RunStatus::kSuccess) << error;
        const BufferPlan plan = chain.PlanBuffers(s, ComputeRunSizes(s, chain));
        const HeldBytes held = front.HeldHighWater();
        ASSERT_FALSE(held.empty());
        for (const auto& [name, bytes] : held) {
            const PlannedBuffer* planned = plan.Find(name);
            ASSERT_NE(planned, nullptr) << "no memory term for '" << name << "'";
            EXPECT_LE(bytes, static_cast<std::uint64_t>(planned->count) * planned->elementBytes) << name;
        }
    }
}

TEST(MemoryRefusal, NamesTheNeedItsLargestPartAndWhatIsAvailable) {
    MemoryEstimate estimate;
    estimate.Add("pulse spectrum", kGiB, 2);
    estimate.Add("raw blocks", 512 * kMiB, 2);
    EXPECT_EQ(estimate.Total(), 3 * kGiB);
    EXPECT_EQ(MemoryRefusal(estimate, 3 * kGiB / 2),
              "this run needs about 3.0 GiB of memory (2.0 GiB of it for the pulse spectrum); 1.5 GiB are available");
    EXPECT_EQ(MemoryRefusal(estimate, 300 * kMiB),
              "this run needs about 3.0 GiB of memory (2.0 GiB of it for the pulse spectrum); 300 MiB are available");
    EXPECT_EQ(MemoryRefusal(estimate, 3 * kGiB), "");  // exactly enough
    EXPECT_EQ(MemoryRefusal(estimate, std::nullopt), ""); // nothing known: the run goes ahead
}

TEST(AvailableMemory, IsKnownHereAndPositive) {
    const std::optional<std::uint64_t> available = AvailableMemory();
    ASSERT_TRUE(available.has_value());
    EXPECT_GT(*available, 0u);
}

class MemoryRuns : public testing::Test {
protected:
    void SetUp() override { WriteSamples(dir / "in.iq", NumberedSamples(20000)); }
    ToolRun Run(const std::vector<std::string>& args, std::uint64_t addressSpace = 0) {
        return RunProgram(test::ZelcancelPath(), args, dir.path().string(), 120.0, addressSpace);
    }
    TempDir dir;
};

TEST_F(MemoryRuns, EstimateBoundsWhatTheRunTakes) {
    if (test::kSanitized) {
        GTEST_SKIP() << "the sanitizer's shadow memory inflates the resident size";
    }
    const std::vector<std::vector<std::string>> cases = {
        {"in.iq", "out", "96000", "-1500", "800", "600", "2", "12", "0", "20000"},
        {"in.iq", "out", "96000", "-1500", "800", "600", "2", "20", "0", "20000"},
        {"in.iq", "out", "4194304", "0", "800000", "0", "2", "12", "0", "20000"},
        {"in.iq", "out", "4194304", "0", "800000", "600000", "3", "12", "0", "20000"},
        {"--threads", "3", "in.iq", "out", "96000", "-1500", "800", "0", "2", "13", "0", "20000"},
        {"--enhanced", "in.iq", "out", "96000", "-1500", "800", "600", "7", "12", "0", "20000"},
    };
    for (const std::vector<std::string>& args : cases) {
        const ToolRun run = Run(args);
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        const std::uint64_t peak = static_cast<std::uint64_t>(run.maxResidentKiB) * 1024;
        const std::uint64_t estimate = EstimateRunMemory(Parse(args)).Total();
        EXPECT_GE(estimate, peak) << args[4 + (args[0] == "--threads" ? 2 : args[0] == "--enhanced" ? 1 : 0)];
        EXPECT_LE(estimate, 3 * peak + 128 * kMiB) << "far above what the run takes";
    }
}

TEST_F(MemoryRuns, UnderAnAddressSpaceLimitARunTheCheckLetsThroughRunsToItsEnd) {
    if (test::kSanitized) {
        GTEST_SKIP() << "a sanitized program cannot run under an address-space limit";
    }
    // Each thread that allocates reserves a malloc arena of 64 MiB of address space: with 4 threads a run needed
    // about 280 MiB more address space than the memory the estimate counted, and a limit just above the estimate
    // let the run start and end in "out of memory". Just above the address space the estimate counts, the run
    // goes through; well below it, it is refused before it starts.
    WriteSamples(dir / "long.iq", NumberedSamples(600000));
    for (const char* threads : {"1", "2", "4"}) {
        const std::vector<std::string> args = {"--threads", threads, "long.iq", "out", "96000", "-1500",
                                               "800",       "600",   "2",       "18",  "0",     "600000"};
        const MemoryEstimate estimate = EstimateRunMemory(Parse(args));
        EXPECT_GE(estimate.AddressSpace(), estimate.Total() + 64 * kMiB) << threads;
        const ToolRun fits = Run(args, estimate.AddressSpace() + 96 * kMiB);
        EXPECT_EQ(fits.exitCode, 0) << threads << " threads: " << fits.stderrText;
        const ToolRun refused = Run(args, estimate.AddressSpace() - 64 * kMiB);
        EXPECT_EQ(refused.exitCode, 1) << threads << " threads: " << refused.stderrText;
        EXPECT_TRUE(IsOneLine(refused.stderrText)) << refused.stderrText;
        EXPECT_EQ(refused.stderrText.find("out of memory"), std::string::npos) << refused.stderrText;
        std::filesystem::remove(dir / "out_0_600000.~xqr");
    }
}

TEST_F(MemoryRuns, RunThatDoesNotFitIsRefusedBeforeItStarts) {
    if (test::kSanitized) {
        GTEST_SKIP() << "a sanitized program cannot run under an address-space limit";
    }
    // Blocks of 2^22 samples need about 3 GiB; the run gets 1 GiB of address space.
    const ToolRun run = Run({"in.iq", "out", "96000", "-1500", "800", "600", "2", "22", "0", "20000"}, kGiB);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(IsOneLine(run.stderrText)) << run.stderrText;
    EXPECT_EQ(run.stderrText.rfind("zelcancel: this run needs about ", 0), 0u) << run.stderrText;
    EXPECT_NE(run.stderrText.find(" are available (--no-memory-check runs it all the same)\n"), std::string::npos) << run.stderrText;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

TEST_F(MemoryRuns, RunBeyondTheMachineIsRefused) {
    // The highest sample rate with the symbol rate estimated in a 100 MHz band, blocks of 2^25 samples and 64
    // threads (with blocks of 2^26 the chain refuses the rates first: their pulses outgrow every transform).
    const std::vector<std::string> args = {"--threads", "64", "in.iq", "out", "268435456", "0",
                                           "100000000", "0",  "2",     "25",  "0",         "9223372036854775807"};
    const std::optional<std::uint64_t> available = AvailableMemory();
    if (available && EstimateRunMemory(Parse(args)).Total() / 2 <= *available) {
        GTEST_SKIP() << "this machine has room for " << FormatBytes(*available);
    }
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(IsOneLine(run.stderrText)) << run.stderrText;
    EXPECT_EQ(run.stderrText.rfind("zelcancel: this run needs about ", 0), 0u) << run.stderrText;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

} // namespace
} // namespace zel
