// A recording that changes while it is read: shrunk or rewritten, it fails the run with a message and no output;
// grown (still being recorded), it is read up to the length it had when it was opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "driver/framing.h"
#include "driver/sample_source.h"
#include "support/files.h"
#include "support/pass_through_chain.h"
#include "support/settings.h"

namespace zel {
namespace {

using test::NumberedSamples;
using test::ReadSamples;
using test::TempDir;
using test::WriteSamples;

// Sets a file's modification time to a second in the past, so that any later write shows.
void Age(const std::string& path) {
    struct timespec times[2] = {{std::time(nullptr) - 10, 0}, {std::time(nullptr) - 10, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(FileSource, ReportsARecordingThatChangedSinceItWasOpened) {
    struct Case {
        const char* why;
        std::function<void(const std::string&)> change;
        const char* message; // empty: the read goes on
    };
    const Case cases[] = {
        {"cut short", [](const std::string& p) { ::truncate(p.c_str(), 4000); }, "shrank while it was read"},
        {"emptied", [](const std::string& p) { ::truncate(p.c_str(), 0); }, "shrank while it was read"},
        {"rewritten in place at the same length",
         [](const std::string& p) { WriteSamples(p, std::vector<IqSample>(2000, IqSample{1, 1})); },
         "was changed while it was read"},
        {"grown", [](const std::string& p) { WriteSamples(p, NumberedSamples(3000)); }, ""},
        {"left alone", [](const std::string&) {}, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "in.iq";
        WriteSamples(path, NumberedSamples(2000));
        Age(path);
        std::string error;
        const std::unique_ptr<SampleSource> input = OpenSampleSource(test::Settings().Input(path), error);
        ASSERT_TRUE(input) << error;
        std::vector<ComplexValue> block(2000);
        ASSERT_EQ(input->Read(block.data(), 500, error), 500) << error;
        c.change(path);
        const std::int64_t read = input->Read(block.data(), 2000, error);
        if (*c.message == '\0') {
            EXPECT_EQ(read, 1500) << c.why << ": " << error; // up to the length seen when it was opened
        } else {
            EXPECT_EQ(read, -1) << c.why;
            EXPECT_EQ(error.rfind("'" + path + "' " + c.message, 0), 0u) << c.why << ": " << error;
        }
    }
}

// Cuts the recording short while the first block is processed.
class CuttingChain : public test::PassThroughChain {
public:
    explicit CuttingChain(std::string path) : path_(std::move(path)) {}

    void OnBlock(const WalkBlock&) override {
        if (blocks_++ == 0) {
            ::truncate(path_.c_str(), 20000 * 4);
        }
    }

private:
    std::string path_;
    int blocks_ = 0;
};

TEST(RunCancellation, ARecordingCutShortDuringTheRunFailsIt) {
    TempDir dir;
    WriteSamples(dir / "in.iq", NumberedSamples(60000));
    const RunSettings s =
        test::Settings().Input(dir / "in.iq").Output(dir / "out.~xqr").Offset(1500.0).Count(60000);
    CuttingChain chain(s.inputPath);
    std::string error;
    EXPECT_EQ(RunCancellation(s, chain, error), RunStatus::kFailed);
    EXPECT_EQ(error, "'" + s.inputPath + "' shrank while it was read (from 240000 to 80000 bytes)");
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

} // namespace
} // namespace zel
