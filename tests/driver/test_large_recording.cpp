// A recording larger than 4 GiB (sparse), processed from a start sample beyond 2^30, whose byte offset needs more
// than 32 bits: the residual is the same, bit for bit, as that of a small file holding the same samples.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain/make_chain.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/settings.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::RunProgram;
using test::TempDir;
using test::ToolRun;
using test::WriteSamples;

constexpr std::int64_t kSignalLength = 30000;

// A QPSK carrier at -1500 Hz, 600 Bd, at 96000 Hz with noise, made by the test-signal generator.
std::vector<IqSample> Signal(const TempDir& dir) {
    const ToolRun run = RunProgram(std::string(ZEL_BINARY_DIR) + "/zelgen",
                                   {"signal.iq", "--rate", "96000", "--samples", std::to_string(kSignalLength),
                                    "--noise", "30", "--carrier", "qpsk,offset=-1500,symrate=600,rms=3000"},
                                   dir.path().string(), 60.0);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    std::vector<IqSample> samples = ReadSamples(dir / "signal.iq");
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(kSignalLength));
    return samples;
}

// A sparse file of fileBytes bytes holding the samples from sample `at` on, zeros elsewhere.
void WriteSparse(const std::string& path, std::int64_t fileBytes, std::int64_t at,
                 const std::vector<IqSample>& samples) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fileBytes)), 0);
    const auto bytes = static_cast<std::size_t>(samples.size() * sizeof(IqSample));
    ASSERT_EQ(::pwrite(fd, samples.data(), bytes, static_cast<off_t>(at * 4)), static_cast<ssize_t>(bytes));
    ::close(fd);
}

struct LargeCase {
    const char* name;
    std::int64_t start;     // start sample in the large file; the signal begins there
    std::int64_t fileBytes; // size of the large file; 0: the signal ends the file
    std::int64_t count;
    int threads;
};

class LargeRecording : public testing::TestWithParam<LargeCase> {};

TEST_P(LargeRecording, SameResidualAsASmallFileWithTheSameSamples) {
    const LargeCase& c = GetParam();
    ASSERT_GT(c.start * 4, std::int64_t{1} << 32); // the byte offset does not fit 32 bits
    TempDir dir;
    const std::vector<IqSample> signal = Signal(dir);
    const std::int64_t fileBytes = c.fileBytes > 0 ? c.fileBytes : (c.start + kSignalLength) * 4;
    ASSERT_GT(fileBytes, std::int64_t{1} << 32);
    WriteSparse(dir / "large.iq", fileBytes, c.start, signal);
    // The small file holds what the large one holds from the start on, up to what the run can read.
    std::vector<IqSample> small = signal;
    if (c.fileBytes > 0) {
        small.resize(static_cast<std::size_t>(kSignalLength + 8192), IqSample{0, 0});
    }
    WriteSamples(dir / "small.iq", small);

    const auto run = [&](const std::string& input, std::int64_t start, int threads) {
        const RunSettings s = test::Settings()
                                  .Input(dir / input)
                                  .Output(dir / (input + ".~xqr"))
                                  .Offset(-1500.0)
                                  .SymbolRate(0.0) // estimated from the first block
                                  .L(12)
                                  .Start(start)
                                  .Count(c.count)
                                  .Threads(threads);
        std::string error;
        EXPECT_EQ(RunCancellation(s, error), RunStatus::kSuccess) << error;
        return ReadSamples(s.outputPath);
    };
    const std::vector<IqSample> fromLarge = run("large.iq", c.start, c.threads);
    const std::vector<IqSample> fromSmall = run("small.iq", 0, 1);
    ASSERT_GE(fromLarge.size(), static_cast<std::size_t>(std::min<std::int64_t>(c.count, kSignalLength)));
    ASSERT_EQ(fromLarge.size(), fromSmall.size());
    EXPECT_TRUE(test::SameSamples(fromLarge.data(), fromSmall.data(), fromLarge.size()));
    if (c.fileBytes == 0) {
        EXPECT_EQ(fromLarge.size(), static_cast<std::size_t>(kSignalLength)); // clipped to the recording's end
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeRecording,
    testing::Values(
        // 5 GiB with the signal from sample 2^30 + 777 on (byte 4 GiB + 3108); the recording goes on after it.
        LargeCase{"StartBeyondTwoToTheThirty", (std::int64_t{1} << 30) + 777, std::int64_t{5} << 30, 20000, 2},
        // The signal ends the file; the count runs past it.
        LargeCase{"StretchEndsTheFile", (std::int64_t{5} << 28) + 12345, 0, std::int64_t{1} << 40, 1}),
    [](const testing::TestParamInfo<LargeCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace zel
