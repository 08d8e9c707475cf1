// A failure inside a run (an allocation that fails, any exception) on the calling thread or on a worker: the run
// ends by that exception reaching the caller, with the workers stopped and no output or temporary file left.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/chain_operations.h"
#include "driver/framing.h"
#include "support/files.h"
#include "support/settings.h"

namespace zel {
namespace {

using test::NumberedSamples;
using test::TempDir;
using test::WriteSamples;

// Runs RunCancellation over 40000 samples with a chain that throws at one chosen step of one
// chosen block, then checks that the exception reaches the caller with its own type and that the
// folder holds just the input. A table of cases sets the step, the block, the thread count and the
// exception. The enumerators double as step indices: RunStep casts the index it is given to Step,
// so their order has to match the list that Steps returns.
enum class Step { kFilter, kSetUp, kRebuild, kCancel };

// Hands every block back unchanged through four steps shaped as the cancellation chain's (two free, two in block
// order), and throws at one step of one block.
class FailingChain : public ChainOperations, public BlockPipeline {
public:
    FailingChain(Step step, int failingBlock, bool badAlloc)
        : step_(step), failingBlock_(failingBlock), badAlloc_(badAlloc) {}

    std::vector<PipelineStep> PlannedSteps() const override { return Steps(); }
    void SizeRun(const RunSettings&, RunSizes&) const override {}
    // Plans one buffer of a block's length, matching the vector that each Copy holds.
    BufferPlan PlanBuffers(const RunSettings&, const RunSizes& sizes) const override {
        BufferPlan plan;
        plan.Add("copies", BufferScope::kBlock, sizes.blockLength, sizeof(ComplexValue));
        return plan;
    }
    std::string CheckSettings(const RunSettings&) const override { return {}; }
    PipelineMargins Margins(const RunSettings&) const override { return {}; }
    // The probe carries the same step, block and exception, so its steps would fail at the same
    // place if they were run.
    std::unique_ptr<ChainOperations> NewProbe() const override {
        return std::make_unique<FailingChain>(step_, failingBlock_, badAlloc_);
    }
    double FixedSymbolRate() const override { return -1.0; }
    PhasorMaker MixPhasors() const override { return OscillatorPhasors; }

    std::string Prepare(std::int64_t, double, int) override { return {}; }
    std::string Begin(const RunSettings&, const RunSizes& sizes) override {
        // Kept for NewBlockState, which sizes each Copy by it; a state made before Begin would
        // have no room for the samples RunStep copies in.
        N_ = static_cast<int>(sizes.blockLength);
        return {};
    }
    std::int64_t PreviewLength() const override { return 0; }
    void TakePreview(const ComplexValue*, std::int64_t) override {}
    BlockPipeline& Pipeline() override { return *this; }
    void Release() override {}

    std::vector<PipelineStep> Steps() const override {
        return {{"filter", false, 0, 0}, {"set-up", true, 0, 0}, {"rebuild", false, 0, 0}, {"cancel", true, 0, 0}};
    }
    std::unique_ptr<BlockState> NewBlockState() override { return std::make_unique<Copy>(N_); }
    std::unique_ptr<StepWorkspace> NewWorkspace() override { return std::make_unique<StepWorkspace>(); }
    // Throws before any work is done for the chosen step and block. Otherwise only the filter step
    // acts: it copies the received samples into the block's state, and the later steps leave them
    // alone, so Outcome hands the input back.
    void RunStep(int step, StepContext& context) override {
        const WalkBlock& block = context.Block();
        if (static_cast<Step>(step) == step_ && block.index == failingBlock_) {
            if (badAlloc_) {
                throw std::bad_alloc();
            }
            throw std::runtime_error("the step failed");
        }
        if (static_cast<Step>(step) == Step::kFilter) {
            auto& copy = static_cast<Copy&>(*block.state);
            std::copy(block.received, block.received + block.count, copy.values.begin());
        }
    }
    // Points into the state's own vector, so the samples last only as long as that block state
    // does.
    BlockOutcome Outcome(const BlockState& state) const override {
        return {static_cast<const Copy&>(state).values.data(), nullptr, nullptr};
    }

private:
    struct Copy final : BlockState {
        explicit Copy(int n) : values(static_cast<std::size_t>(n)) {}
        std::vector<ComplexValue> values;
    };

    Step step_;
    int failingBlock_;
    bool badAlloc_;
    int N_ = 0;
};

struct FailureCase {
    const char* name;
    Step step;
    int block; // the block that fails
    int threads;
    bool badAlloc;
};

class RunFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RunFailure, ReachesTheCallerAndLeavesNoFile) {
    const FailureCase& c = GetParam();
    TempDir dir;
    WriteSamples(dir / "in.iq", NumberedSamples(40000));
    // 1024-sample blocks: about 40 of them.
    const RunSettings s =
        test::Settings().Input(dir / "in.iq").Output(dir / "out.~xqr").L(10).Count(40000).Threads(c.threads);
    FailingChain chain(c.step, c.block, c.badAlloc);
    std::string error;
    if (c.badAlloc) {
        EXPECT_THROW(RunCancellation(s, chain, error), std::bad_alloc);
    } else {
        EXPECT_THROW(RunCancellation(s, chain, error), std::runtime_error);
    }
    // The exact list fails on out.~xqr as well as on a leftover under another name.
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

// Blocks count from 0: 40000 / 1024 is 39.06, so block 39 is the last, with 64 samples of the
// input left for it. The name function supplies each test's suffix, which GoogleTest wants unique
// and made of letters, digits and underscores.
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
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace zel
