#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "driver/chain.h"
#include "driver/memory_budget.h"
#include "support/files.h"
#include "support/run_tool.h"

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
    RunSettings s;
    s.inputPath = "in.iq";
    s.outputPath = "out.~xqr";
    s.sampleRate = rate;
    s.carrierOffset = 0.0;
    s.bandwidth = bandwidth;
    s.symbolRate = symbolRate;
    s.modulationCode = code;
    s.blockExponent = L;
    s.startSample = 0;
    s.sampleCount = count;
    s.threads = threads;
    return s;
}

// The settings of a command line (the arguments after the program name, with an optional leading --threads).
RunSettings Parse(std::vector<std::string> args) {
    int threads = 1;
    if (args[0] == "--threads") {
        threads = std::stoi(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    std::vector<char*> argv{nullptr};
    for (std::string& word : args) {
        argv.push_back(word.data());
    }
    std::string error;
    RunSettings s = *ParseArguments(argv.data(), error);
    s.threads = threads;
    return s;
}

TEST(MemoryEstimate, SymbolRateSpectrumOnlyWhenTheSymbolRateIsEstimated) {
    // At the highest sample rate the spectrum has 2^29 points of 16 bytes: 8 GiB.
    const MemoryEstimate estimated = EstimateRunMemory(Settings(kMaxSampleRate, 1e6, 0.0, 2, 12, 100000));
    EXPECT_EQ(estimated.Of("symbol-rate spectrum"), 8 * kGiB);
    EXPECT_EQ(estimated.Largest()->what, "symbol-rate spectrum");
    const MemoryEstimate given = EstimateRunMemory(Settings(kMaxSampleRate, 1e6, 1e6, 2, 12, 100000));
    EXPECT_EQ(given.Of("symbol-rate spectrum"), 0u);
    EXPECT_LT(given.Total() + 8 * kGiB, estimated.Total() + 1);
}

TEST(MemoryEstimate, NotchedSearchHoldsThePowersOfItsSpectrum) {
    // 2^22 Hz: a spectrum of 2^22 points, 8 bytes of power each, per thread that searches.
    const std::int64_t rate = std::int64_t{1} << 22;
    EXPECT_EQ(EstimateRunMemory(Settings(rate, 8e5, 6e5, 3, 12, 100000)).Of("carrier powers"), 32 * kMiB);
    EXPECT_EQ(EstimateRunMemory(Settings(rate, 8e5, 6e5, 3, 12, 100000, 4)).Of("carrier powers"), 4 * 32 * kMiB);
    EXPECT_EQ(EstimateRunMemory(Settings(rate, 8e5, 6e5, 4, 12, 100000)).Of("carrier powers"), 0u);
}

TEST(MemoryEstimate, EnhancedChainAddsItsPreviewWhenItEstimatesTheSymbolRate) {
    // L = 20 on a long stretch: the preview is capped at 2^23 samples (16 blocks would be 2^24), filtered over
    // c = 2^23 points, with a refined spectrum of 2^24 points.
    RunSettings estimated = Settings(96000, 800, 0, 2, 20, std::int64_t{1} << 30);
    estimated.chain.enhanced = true;
    const MemoryEstimate enhanced = EstimateRunMemory(estimated);
    const std::uint64_t preview = (std::uint64_t{1} << 23) * (4 + 16) + (std::uint64_t{1} << 23) * 64;
    EXPECT_EQ(enhanced.Of("symbol-rate preview"), preview);
    EXPECT_EQ(enhanced.Of("refined symbol-rate spectrum"), (std::uint64_t{1} << 24) * 16);
    estimated.chain.enhanced = false;
    EXPECT_EQ(EstimateRunMemory(estimated).Of("symbol-rate preview"), 0u);
    EXPECT_GT(enhanced.Total(), EstimateRunMemory(estimated).Total() + preview);

    // A short stretch previews only what it holds; a given symbol rate needs no preview.
    RunSettings shortStretch = Settings(96000, 800, 0, 2, 12, 5000);
    shortStretch.chain.enhanced = true;
    EXPECT_EQ(EstimateRunMemory(shortStretch).Of("symbol-rate preview"), 5000u * 20 + 4096u * 64);
    RunSettings given = Settings(96000, 800, 600, 2, 20, std::int64_t{1} << 30);
    given.chain.enhanced = true;
    EXPECT_EQ(EstimateRunMemory(given).Of("symbol-rate preview"), 0u);
}

TEST(MemoryEstimate, BlocksInFlightFollowTheThreadsOnlyWhenBlocksRunInParallel) {
    const std::uint64_t block = 16 * (std::uint64_t{1} << 14); // one mixed block of N = 2^14 values
    struct Case {
        const char* why;
        int threads;
        std::int64_t count;
        std::uint64_t mixed;
    };
    const Case cases[] = {
        {"in order", 1, 1000000, block},
        {"parallel: threads + 2 blocks in flight", 3, 1000000, 5 * block},
        {"parallel with the most threads", 64, 1000000, 66 * block},
        {"one block is always in order", 8, 16384, block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(EstimateRunMemory(Settings(96000, 800, 600, 2, 14, c.count, c.threads)).Of("mixed blocks"),
                  c.mixed);
    }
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
        const RunSizes sizes = EstimateRunSizes(s);
        EXPECT_LE(sizes.shapingSize, std::int64_t{1} << kMaxShapingOrder);
        EXPECT_GT(sizes.lockedLength, 0);
        EXPECT_LT(EstimateRunMemory(s).Total(), std::uint64_t{1} << 50);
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
    };
    for (const std::vector<std::string>& args : cases) {
        const ToolRun run = Run(args);
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        const std::uint64_t peak = static_cast<std::uint64_t>(run.maxResidentKiB) * 1024;
        const std::uint64_t estimate = EstimateRunMemory(Parse(args)).Total();
        EXPECT_GE(estimate, peak) << args[4 + (args[0] == "--threads" ? 2 : 0)];
        EXPECT_LE(estimate, 3 * peak + 128 * kMiB) << "far above what the run takes";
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
    EXPECT_NE(run.stderrText.find(" are available\n"), std::string::npos) << run.stderrText;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

TEST_F(MemoryRuns, RunBeyondTheMachineIsRefused) {
    // The highest sample rate with the symbol rate estimated, blocks of 2^26 samples and 64 threads.
    const std::vector<std::string> args = {"--threads", "64", "in.iq", "out", "268435456", "0", "1000000", "0",
                                           "2", "26", "0", "9223372036854775807"};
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
