// A failure inside a run (an allocation that fails, any exception) on the calling thread or on a worker: the run
// ends by that exception reaching the caller, with the workers stopped and no output or temporary file left.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/framing.h"
#include "support/files.h"

namespace zel {
namespace {

using test::NumberedSamples;
using test::TempDir;
using test::WriteSamples;

enum class Step { kFilter, kSetUp, kRebuild, kCancel };

// Hands every block back unchanged through the split steps, and throws at one step of one block.
class FailingChain : public ChainOperations {
public:
    FailingChain(Step step, int failingBlock, bool badAlloc) : step_(step), failingBlock_(failingBlock), badAlloc_(badAlloc) {}

    std::string Prepare(std::int64_t, double, int) override { return {}; }
    std::string Begin(int blockLength, std::int64_t, double, double, int, int) override {
        N_ = blockLength;
        return {};
    }
    const ComplexValue* ProcessBlock(const ComplexValue* block, int count) override {
        FilterBlock(workspace_, block, count);
        if (!setUp_) {
            SetUpFirstBlock(workspace_);
        }
        RebuildBlock(workspace_, count, buffers_);
        return CancelRebuilt(block, buffers_, count);
    }
    void Release() override {}

    bool SplitsBlocks() const override { return true; }
    void FilterBlock(ChainWorkspace& ws, const ComplexValue* block, int count) const override {
        const int index = filtered_++;
        Fail(Step::kFilter, index);
        ws.filtered = AlignedComplexBuffer(static_cast<std::size_t>(N_));
        std::copy(block, block + count, ws.filtered.data());
    }
    void SetUpFirstBlock(ChainWorkspace& /*ws*/) override {
        Fail(Step::kSetUp, 0);
        setUp_ = true;
    }
    void RebuildBlock(ChainWorkspace& ws, int count, BlockBuffers& buffers) const override {
        Fail(Step::kRebuild, rebuilt_++);
        buffers.work.assign(ws.filtered.data(), ws.filtered.data() + count);
    }
    const ComplexValue* CancelRebuilt(const ComplexValue* /*block*/, BlockBuffers& buffers, int /*count*/) override {
        Fail(Step::kCancel, cancelled_++);
        return buffers.work.data();
    }

private:
    void Fail(Step step, int index) const {
        if (step == step_ && index == failingBlock_) {
            if (badAlloc_) {
                throw std::bad_alloc();
            }
            throw std::runtime_error("the step failed");
        }
    }

    Step step_;
    int failingBlock_;
    bool badAlloc_;
    int N_ = 0;
    bool setUp_ = false;
    mutable std::atomic<int> filtered_{0};
    mutable std::atomic<int> rebuilt_{0};
    int cancelled_ = 0;
    ChainWorkspace workspace_;
    BlockBuffers buffers_;
};

struct FailureCase {
    const char* name;
    Step step;
    int block; // the block (in the order the step sees them) that fails
    int threads;
    bool badAlloc;
};

class RunFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RunFailure, ReachesTheCallerAndLeavesNoFile) {
    const FailureCase& c = GetParam();
    TempDir dir;
    WriteSamples(dir / "in.iq", NumberedSamples(40000));
    RunSettings s;
    s.inputPath = dir / "in.iq";
    s.outputPath = dir / "out.~xqr";
    s.sampleRate = 96000;
    s.bandwidth = 800.0;
    s.symbolRate = 600.0;
    s.modulationCode = 2;
    s.blockExponent = 10; // 1024-sample blocks: about 40 of them
    s.sampleCount = 40000;
    s.threads = c.threads;
    FailingChain chain(c.step, c.block, c.badAlloc);
    std::string error;
    if (c.badAlloc) {
        EXPECT_THROW(RunCancellation(s, chain, error), std::bad_alloc);
    } else {
        EXPECT_THROW(RunCancellation(s, chain, error), std::runtime_error);
    }
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFailure,
    testing::Values(FailureCase{"FilterInOrder", Step::kFilter, 5, 1, true},
                    FailureCase{"SetUpInOrder", Step::kSetUp, 0, 1, true},
                    FailureCase{"RebuildInOrder", Step::kRebuild, 7, 1, false},
                    FailureCase{"CancelInOrder", Step::kCancel, 3, 1, true},
                    FailureCase{"FilterOnAWorker", Step::kFilter, 5, 3, true},
                    FailureCase{"SetUpOnAWorker", Step::kSetUp, 0, 3, true},
                    FailureCase{"RebuildOnAWorker", Step::kRebuild, 7, 3, true},
                    FailureCase{"RebuildOnAWorkerNotAnAllocation", Step::kRebuild, 7, 3, false},
                    FailureCase{"CancelWhileWorkersRun", Step::kCancel, 3, 3, true},
                    FailureCase{"LastBlockOnAWorker", Step::kRebuild, 39, 2, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zel
