// The chain as the driver sees it (ChainOperations), and the cancellation chain that removes one carrier.
//
// ChainOperations are the run's operations, in calling order:
//   Prepare(sampleRate, bandwidth, m)   before the input is opened; designs the low-pass filter.
//   Begin(settings, sizes)              after the driver's files exist; chooses the stages and sizes the
//                                       workspaces for the run (RunSizes).
//   PreviewLength / TakePreview         samples the chain wants before block 0: the driver reads up to
//                                       PreviewLength samples from the start of the stretch (no more than the
//                                       stretch holds), shifts them down as it shifts the blocks (oscillator counter
//                                       0) and hands them to TakePreview once; a length of 0 asks for nothing.
//   Pipeline()                          the per-block steps, run by the block walk (block_pipeline.h).
//   Release()                           after the run.
// Prepare and Begin return an empty string when the run can go on, otherwise a one-line reason.
//
// The cancellation chain, for every block: low-pass filter the block; on the first block fix the symbol rate
// (given, or estimated), the samples per symbol, the symbol-locked rate, the time grids and the pulse; estimate the
// residual carrier and take it off; resample to the symbol-locked grid; find the symbol timing; decide the symbols;
// shape them with the pulse; resample back; put the residual carrier back; and let the canceller match this
// rebuilt carrier to the received block (before low-pass filtering) and subtract it. Its steps:
//   0 low-pass          any order   Y = the low-pass filtered block (ChainStages::shortBlock picks its input)
//   1 first-block set-up block order on block 0 only: the symbol set-up and what every block reuses
//   2 rebuild           any order   from Y to the rebuilt carrier W at the recording's times
//   3 cancel            block order the canceller (it may carry state from block to block)
// Which variant of each stage runs is fixed once per run (chain_stages.h): the standard chain, or the enhanced
// chain's deeper-cancelling variants. Work that is the same for every block is made once, at Begin (the low-pass
// taps' spectrum) and at the first-block set-up (the pulse's spectra, the spline knots of both grids, the timing
// phasors); it gives the same bits as making it per block.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/block_estimates.h"
#include "driver/block_pipeline.h"
#include "driver/buffer_plan.h"
#include "driver/chain_stages.h"
#include "driver/run_sizes.h"
#include "driver/settings.h"
#include "dsp/fft.h"
#include "dsp/large_block.h"
#include "dsp/pulse_shaper.h"
#include "dsp/types.h"
#include "resample/spline.h"

namespace zel {

class ChainOperations {
public:
    virtual ~ChainOperations() = default;
    virtual std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) = 0;
    virtual std::string Begin(const RunSettings& settings, const RunSizes& sizes) = 0;
    virtual std::int64_t PreviewLength() const = 0;
    virtual void TakePreview(const ComplexValue* samples, std::int64_t count) = 0;
    virtual BlockPipeline& Pipeline() = 0;
    virtual void Release() = 0;
};

// One block's state in the cancellation chain.
struct ChainBlock final : BlockState {
    AlignedComplexBuffer filtered;     // Y: the low-pass output, N values
    LargeVector<ComplexValue> work;    // W: the resampled block, then the rebuilt carrier; n values
    LargeVector<ComplexValue> symbols; // V: the symbols, then the residual; n values
    BlockEstimates estimates;          // what was found for the block
    SetupFigures setup;                // the run's set-up as it stood when the block was rebuilt
    std::function<void(const HeldBytes&)> onRelease; // told what the block held when it goes

    ChainBlock() = default;
    ChainBlock(const ChainBlock&) = delete;
    ChainBlock& operator=(const ChainBlock&) = delete;
    ~ChainBlock() override;
    HeldBytes Held() const; // bytes held per memory term
};

// One thread's scratch in the cancellation chain.
struct ChainWorkspace final : StepWorkspace {
    AlignedComplexBuffer lowpass;       // the low-pass stage's transform, N values
    LargeVector<ComplexValue> phasors;  // the residual carrier's phasors, N values
    LargeVector<ComplexValue> padded;   // a short block with zeros after it (ChainStages::shortBlock), N values
    CarrierScratch carrier;             // the carrier searches' powered block, transforms and candidates
    SplineScratch spline;               // the resampler's per-call arrays, n values each
    SplineKnots shortKnots;             // knots of a short block (the last one), made when it comes
    PulseShaperScratch shaping;         // the pulse shaper's transform or segments
    bool sized = false;                 // the arrays that depend on the symbol rate are reserved
    std::function<void(const HeldBytes&)> onRelease; // told what the workspace held when it goes

    ChainWorkspace() = default;
    ChainWorkspace(const ChainWorkspace&) = delete;
    ChainWorkspace& operator=(const ChainWorkspace&) = delete;
    ~ChainWorkspace() override;
    HeldBytes Held() const;
};

// Blocks a block needs before and after it for its residual to be as in a run that began long before it and goes
// on long after it (a piece of a stretch run on its own walks these margins too).
struct PipelineMargins {
    std::int64_t before = 0;
    std::int64_t after = 0;
};

class CancellationChain final : public ChainOperations, public BlockPipeline {
public:
    explicit CancellationChain(ChainOptions options = {}) : options_(options) {}

    // The steps of the chain with these options (RunSizes sizes the walk by them).
    static std::vector<PipelineStep> StepsFor(const ChainOptions& options);
    // The chain's arrays for a run of these sizes: run-wide, per block and per workspace.
    static BufferPlan PlanBuffers(const RunSettings& settings, const RunSizes& sizes);
    // The margins of a run with these settings.
    static PipelineMargins MarginsFor(const RunSettings& settings);

    std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) override;
    std::string Begin(const RunSettings& settings, const RunSizes& sizes) override;
    // The preview's length from RunSizes when the stages estimate the rate from a preview; otherwise 0.
    std::int64_t PreviewLength() const override;
    // Estimates the symbol rate from the first c samples (c the largest power of two not above count, at least N;
    // a shorter preview is padded with zeros to N as block 0 would be), low-pass filtered with the run's taps over
    // c points. The first-block set-up uses this rate; without a preview it estimates from block 0.
    void TakePreview(const ComplexValue* samples, std::int64_t count) override;
    BlockPipeline& Pipeline() override { return *this; }
    void Release() override;

    std::vector<PipelineStep> Steps() const override { return StepsFor(options_); }
    std::unique_ptr<BlockState> NewBlockState() override;
    std::unique_ptr<StepWorkspace> NewWorkspace() override;
    void RunStep(int step, StepContext& context) override;
    BlockOutcome Outcome(const BlockState& state) const override;

    // What the first block fixed, and the low-pass taps (for tests).
    const SymbolSetup& Setup() const { return setup_; }
    const std::vector<double>& LowpassTaps() const { return taps_; }
    const ChainOptions& Options() const { return options_; }
    // The most bytes any block state and any workspace of the run held per memory term (for tests comparing
    // them with the plan).
    HeldBytes HeldHighWater() const;

private:
    enum Step { kLowpass, kSetUp, kRebuild, kCancel };

    void FilterBlock(ChainWorkspace& workspace, const WalkBlock& block, ChainBlock& state) const;
    void SetUpFirstBlock(const ChainBlock& first, int threads);
    void RebuildBlock(ChainWorkspace& workspace, const WalkBlock& block, ChainBlock& state) const;
    void CancelBlock(const WalkBlock& block, ChainBlock& state);
    // Reserves the workspace's arrays that depend on the symbol set-up.
    void SizeForSetup(ChainWorkspace& workspace) const;
    void NoteHeld(const HeldBytes& held) const;
    SetupFigures Figures() const;
    // Releases what the blocks reuse.
    void DropReusedWork();

    ChainOptions options_;
    ChainStages stages_;

    // Run parameters.
    std::int64_t sampleRate_ = 0; // Hz
    double rate_ = 0.0;           // the same as a double
    double bandwidth_ = 0.0;      // Hz
    double symbolRateArgument_ = 0.0; // zero or less: estimate
    bool rateFromStretch_ = false;    // the given rate was estimated at the start of the whole stretch (a piece)
    int code_ = 0;                // modulation code
    int order_ = 0;               // L
    int blockLength_ = 0;         // N
    int overlap_ = 0;             // m
    double cutoff_ = 0.0;         // Nyquist units
    std::vector<double> taps_;    // m + 1 low-pass taps; empty when the cut-off is above 1
    RunSizes sizes_;
    BufferPlan plan_;

    // Run-wide state.
    LargeVector<double> recordingGrid_; // N times 0, 1, 2, ...
    SymbolSetup setup_;
    SetupFigures figures_;

    // Made once and reused by every block (same bits as making them per block).
    AlignedComplexBuffer tapSpectrum_;        // the low-pass taps' transform, N values
    PulseShaper shaper_;                      // the pulse and its spectra
    SplineKnots recordingKnots_;              // the recording grid's N knots
    SplineKnots symbolKnots_;                 // the symbol grid's n knots
    LargeVector<ComplexValue> timingPhasors_; // EstimateTiming's phasors at S and B, n values
    double previewRate_ = -1.0;               // the rate estimated from the preview; negative: none

    mutable std::mutex heldMutex_;
    mutable HeldBytes held_; // high-water marks of the blocks' and workspaces' arrays
};

} // namespace zel
