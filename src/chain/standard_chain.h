// The standard cancellation chain. For every block: low-pass filter the block; on the first block fix the symbol
// rate (given, or estimated from the block's line), the samples per symbol, the symbol-locked rate, the time grids
// and the pulse; estimate the residual carrier and take it off; resample to the symbol-locked grid; find the
// symbol timing; decide the symbols; shape them with the pulse; resample back; put the residual carrier back; and
// let the adaptive canceller match this rebuilt carrier to the received block (before low-pass filtering) and
// subtract it. Its steps:
//   0 low-pass          any order   Y = the low-pass filtered block (ChainStages::shortBlock picks its input)
//   1 first-block set-up block order on block 0 only: the symbol set-up and what every block reuses
//   2 rebuild           any order   from Y to the rebuilt carrier W at the recording's times
//   3 cancel            block order the canceller (it carries its weights from block to block)
// Work that is the same for every block is made once, at Begin (the low-pass taps' spectrum) and at the
// first-block set-up (the pulse's spectra, the spline knots of both grids, the timing phasors); it gives the same
// bits as making it per block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/front_end.h"
#include "driver/chain_operations.h"

namespace zel {

// One block's state in the standard chain.
struct StandardBlock final : BlockState {
    AlignedComplexBuffer filtered; // Y: the low-pass output, then the rebuilt carrier, then the residual (the
                                   // canceller writes it over the carrier it reads); N values
    BlockEstimates estimates;      // what was found for the block
    SetupFigures setup;            // the run's set-up as it stood when the block was rebuilt
    std::function<void(const HeldBytes&)> onRelease; // told what the block held when it goes

    StandardBlock() = default;
    StandardBlock(const StandardBlock&) = delete;
    StandardBlock& operator=(const StandardBlock&) = delete;
    ~StandardBlock() override;
    HeldBytes Held() const; // bytes held per memory term
};

// One thread's scratch in the standard chain.
struct StandardWorkspace final : FrontEndWorkspace {
    LargeVector<ComplexValue> phasors; // the residual carrier's phasors, N values
    // W (the block on the symbol grid, then the rebuilt signal) and V (the decided symbols, then their pulses), n
    // values each, one after the other; lent to the carrier search before them (its powered block and coarse
    // spectrum, which are done with before W is written).
    LargeVector<ComplexValue> symbolGrid;
    std::function<void(const HeldBytes&)> onRelease; // told what the workspace held when it goes

    StandardWorkspace() = default;
    StandardWorkspace(const StandardWorkspace&) = delete;
    StandardWorkspace& operator=(const StandardWorkspace&) = delete;
    ~StandardWorkspace() override;
    HeldBytes Held() const;
};

class StandardChain final : public ChainFrontEnd, public ChainOperations, public BlockPipeline {
public:
    StandardChain() : ChainFrontEnd(ChainOptions{}) {}

    // The plan.
    std::vector<PipelineStep> PlannedSteps() const override;
    void SizeRun(const RunSettings& settings, RunSizes& sizes) const override;
    BufferPlan PlanBuffers(const RunSettings& settings, const RunSizes& sizes) const override;
    // Blocks before a block for the adaptive canceller to converge (at least 2^23 samples or 8 blocks) and the
    // steps' reach.
    PipelineMargins Margins(const RunSettings& settings) const override;
    std::string CheckSettings(const RunSettings& settings) const override { return CheckSymbolRate(settings); }
    std::unique_ptr<ChainOperations> NewProbe() const override;
    double FixedSymbolRate() const override { return setup_.symbolRate; }

    // The run.
    std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) override;
    std::string Begin(const RunSettings& settings, const RunSizes& sizes) override;
    // The standard chain reads nothing before block 0: its first block fixes the symbol rate.
    std::int64_t PreviewLength() const override { return 0; }
    void TakePreview(const ComplexValue* samples, std::int64_t count) override;
    BlockPipeline& Pipeline() override { return *this; }
    void Release() override;
    // The exact phasors of the oscillators.
    PhasorMaker MixPhasors() const override { return OscillatorPhasors; }

    // The pipeline.
    std::vector<PipelineStep> Steps() const override { return PlannedSteps(); }
    std::unique_ptr<BlockState> NewBlockState() override;
    std::unique_ptr<StepWorkspace> NewWorkspace() override;
    void RunStep(int step, StepContext& context) override;
    BlockOutcome Outcome(const BlockState& state) const override;

private:
    enum class Step { kLowpass, kSetUp, kRebuild, kCancel };

    void FilterBlock(StandardWorkspace& workspace, const WalkBlock& block, StandardBlock& state) const;
    void SetUpFirstBlock(const StandardBlock& first, int threads);
    void RebuildBlock(StandardWorkspace& workspace, const WalkBlock& block, StandardBlock& state) const;
    void CancelBlock(const WalkBlock& block, StandardBlock& state);

    SplineKnots symbolKnots_; // the symbol grid's n knots (the rebuild resamples back from them)
};

} // namespace zel
