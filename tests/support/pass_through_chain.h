// Test helper: a chain whose residual is the block it was given, with one step in block order that notes every
// block; derived tests watch more through OnBlock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/block_pipeline.h"
#include "driver/chain_operations.h"

namespace zel::test {

class PassThroughChain : public ChainOperations, public BlockPipeline {
public:
    // Its plan: one residual array per block slot; it carries nothing from block to block, so a piece needs no
    // blocks before it, and its step's look-ahead after it.
    std::vector<PipelineStep> PlannedSteps() const override { return Steps(); }
    void SizeRun(const RunSettings&, RunSizes&) const override {}
    BufferPlan PlanBuffers(const RunSettings&, const RunSizes& sizes) const override {
        BufferPlan plan;
        plan.Add("pass-through residuals", BufferScope::kBlock, sizes.blockLength, sizeof(ComplexValue));
        return plan;
    }
    std::string CheckSettings(const RunSettings&) const override { return {}; }
    PipelineMargins Margins(const RunSettings&) const override { return {marginBefore, lookAhead}; }
    std::unique_ptr<ChainOperations> NewProbe() const override { return std::make_unique<PassThroughChain>(); }
    double FixedSymbolRate() const override { return symbolRate; }

    std::string Prepare(std::int64_t, double, int) override { return {}; }
    std::string Begin(const RunSettings& settings, const RunSizes& sizes) override {
        blockLength = static_cast<int>(sizes.blockLength);
        symbolRate = settings.symbolRate;
        return {};
    }
    std::int64_t PreviewLength() const override { return 0; }
    void TakePreview(const ComplexValue*, std::int64_t) override {}
    BlockPipeline& Pipeline() override { return *this; }
    void Release() override { released = true; }
    PhasorMaker MixPhasors() const override { return OscillatorPhasors; }

    std::vector<PipelineStep> Steps() const override { return {{"copy", true, lookAhead, 0}}; }
    std::unique_ptr<BlockState> NewBlockState() override { return std::make_unique<Residual>(blockLength); }
    std::unique_ptr<StepWorkspace> NewWorkspace() override { return std::make_unique<StepWorkspace>(); }
    void RunStep(int, StepContext& context) override {
        const WalkBlock& block = context.Block();
        auto& residual = static_cast<Residual&>(*block.state);
        std::copy(block.received, block.received + block.count, residual.values.begin());
        counts.push_back(block.count);
        OnBlock(block);
    }
    BlockOutcome Outcome(const BlockState& state) const override {
        return {static_cast<const Residual&>(state).values.data(), nullptr, nullptr};
    }

    virtual void OnBlock(const WalkBlock& /*block*/) {}

    std::vector<int> counts; // E of every block, in block order
    bool released = false;
    int blockLength = 0;
    int lookAhead = 0; // the step's look-ahead (it reads nothing of those blocks; the walk holds them)
    std::int64_t marginBefore = 0; // blocks a piece walks before the blocks it writes
    double symbolRate = 0.0;       // the rate it was begun with, which it "fixes"

private:
    struct Residual final : BlockState {
        explicit Residual(int n) : values(static_cast<std::size_t>(n)) {}
        std::vector<ComplexValue> values;
    };
};

} // namespace zel::test
