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
// The standard cancellation chain, for every block: low-pass filter the block; on the first block fix the symbol
// rate (given, or estimated), the samples per symbol, the symbol-locked rate, the time grids and the pulse;
// estimate the residual carrier and take it off; resample to the symbol-locked grid; find the symbol timing; decide
// the symbols; shape them with the pulse; resample back; put the residual carrier back; and let the canceller match
// this rebuilt carrier to the received block (before low-pass filtering) and subtract it. Its steps:
//   0 low-pass          any order   Y = the low-pass filtered block (ChainStages::shortBlock picks its input)
//   1 first-block set-up block order on block 0 only: the symbol set-up and what every block reuses
//   2 rebuild           any order   from Y to the rebuilt carrier W at the recording's times
//   3 cancel            block order the canceller (it may carry state from block to block)
// Work that is the same for every block is made once, at Begin (the low-pass taps' spectrum) and at the
// first-block set-up (the pulse's spectra, the spline knots of both grids, the timing phasors); it gives the same
// bits as making it per block.
//
// The enhanced chain (ChainStages::symbolSteps) fixes the symbol set-up before block 0 (at Begin, or from the
// preview, which also teaches it the constellation of codes 6 to 8) and rebuilds the carrier from the decided
// symbols as events on the stretch's time line (J = SymbolStages::windowBlocks, K = SymbolStages::tapBlocks):
//   0 symbols   any order               low-pass, resample to the symbol grid, matched filter and timing, all
//                                       without the carrier; the samples at the symbol instants; the block's own
//                                       carrier search where the stages ask for one (the first block, code 9)
//   1 carrier   block order             the carrier carried over from the block before (or searched), the symbols
//                                       decided, the carrier refined from them, the lock tested; the learned
//                                       points moved
//   2 window    block order, J back and ahead   the carrier's phase and the symbol timing fitted over the
//                                       window; the decided symbols as events at their instants (the first
//                                       block also chooses the rebuilt pulse's span)
//   3 rebuild   any order, 1 back and ahead     the carrier rebuilt from the events of the block and its two
//                                       neighbours; the least-squares normal equations of the block
//   4 taps      any order, K back and ahead     the taps from the window's normal equations; the rebuild
//                                       again and the residual; the symbols at the stretch's ends fitted
//   5 join      any order, 1 back       the half overlap the block writes blended from the block before's
//                                       residual into its own
// Look-ahead is J + 1 + K blocks; the samples of that many blocks are held, and per block only the small
// records the steps hand on (symbols, events, normal equations).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cancel/least_squares.h"
#include "decide/learned_constellation.h"
#include "decide/symbol_events.h"
#include "driver/block_estimates.h"
#include "driver/block_pipeline.h"
#include "driver/buffer_plan.h"
#include "driver/chain_stages.h"
#include "driver/run_sizes.h"
#include "driver/settings.h"
#include "dsp/fft.h"
#include "dsp/large_block.h"
#include "dsp/oscillator.h"
#include "dsp/pulse_shaper.h"
#include "dsp/types.h"
#include "estimate/symbol_carrier.h"
#include "estimate/window_carrier.h"
#include "resample/event_rebuild.h"
#include "resample/spline.h"

namespace zel {

// Steps per symbol period of the enhanced chain's pulse table. Linear interpolation between them errs by less than
// 1e-5 of the pulse's peak (-100 dB, 30 dB below the deepest cancellation measured); the rebuild reads the table at
// a new place for every sample and event, and at 256 steps the table of the longest span (2 x 128 KiB) stays in the
// processor's second-level cache (at 1024 steps the rebuild took half as long again).
inline constexpr int kPulseTableSteps = 256;
// Blocks after which an enhanced block's depth no longer depends on where the run started (MarginsFor): the
// tracked carrier and the learned points. Measured on bench scenes.
inline constexpr int kEnhancedSettleBlocks = 8;

// The most symbols (offset QPSK: rails) the enhanced chain takes from one block, over every symbol rate the run
// can settle on.
std::int64_t SymbolsPerBlockBound(const RunSettings& settings, const RunSizes& sizes);

class ChainOperations {
public:
    virtual ~ChainOperations() = default;
    virtual std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) = 0;
    virtual std::string Begin(const RunSettings& settings, const RunSizes& sizes) = 0;
    virtual std::int64_t PreviewLength() const = 0;
    virtual void TakePreview(const ComplexValue* samples, std::int64_t count) = 0;
    virtual BlockPipeline& Pipeline() = 0;
    virtual void Release() = 0;
    // How the run's down and up shifts make their phasors (the standard chain's exact ones by default).
    virtual PhasorMaker MixPhasors() const { return OscillatorPhasors; }
};

// What the enhanced chain's steps hand on for one block (its steps are listed above).
struct SymbolBlock {
    // symbols step
    int lockedCount = 0;                   // nE: symbol-grid samples of the block
    double timing = 0.0;                   // tau, symbol-grid samples
    int timingIndex = 0;                   // k: the grid sample of the first symbol instant
    bool searched = false;                 // the block searched its own carrier (search holds it)
    CarrierFound search;                   // f in Hz, phi in rad at the block's first sample
    LargeVector<ComplexValue> samples;     // the matched filter's output at the instants, the carrier not removed
                                           // (code 9: the real rail's instants at even entries, the imaginary
                                           // rail's half a symbol later at odd ones)
    LargeVector<int> positions;            // their symbol-grid samples
    // carrier step
    LargeVector<ComplexValue> decisions;   // one per sample
    CarrierEstimate coarse{0.0, 0.0};      // the carrier the symbols were decided with
    CarrierEstimate own{0.0, 0.0};         // refined from the decisions
    bool refined = false;
    bool reacquired = false;               // a carried carrier lost the decisions and the block searched afresh
    double coherence = 0.0;                // the refinement's segment coherence
    double spread = 0.0;                   // the symbols' mean squared distance from their decisions (refined
                                           // carrier, best gain), over the decisions' mean power
    BlockCarrierRecord carrier;            // for the window's phase fit
    BlockTimingRecord timingRecord;        // for the window's timing fit
    // window step
    CarrierPath path;                      // the carrier the block is rebuilt with (rad, stretch samples)
    bool pathFitted = false;               // from the window's fit (else the block's own line)
    PolynomialFit timingFit;               // the window's timing (not fitted: the block's own)
    BlockEvents events;                    // the decided symbols at their instants
    // rebuild step
    LargeVector<ComplexValue> reference;   // the block's rebuilt carrier, E values (kept for the taps step)
    TapNormal normal;                      // the block's least-squares normal equations
    // taps step
    std::vector<ComplexValue> tail;        // the residual's last h values, for the next block's join
};

// One block's state in the cancellation chain.
struct ChainBlock final : BlockState {
    AlignedComplexBuffer filtered;      // Y: the low-pass output, then the rebuilt carrier, then the residual (the
                                        // canceller writes it over the carrier it reads); N values (standard)
    SymbolBlock symbolBlock;           // the enhanced chain's records
    ComplexValue* output = nullptr;    // the enhanced chain's residual: the walk's output array of the block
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
    // W (the block on the symbol grid, then the rebuilt signal) and V (the decided symbols, then their pulses), n
    // values each, one after the other; lent to the carrier search before them (its powered block and coarse
    // spectrum, which are done with before W is written).
    LargeVector<ComplexValue> symbolGrid;
    LargeVector<ComplexValue> padded;   // a short block with zeros after it (ChainStages::shortBlock), N values
    CarrierScratch carrier;             // the carrier searches' powered block, transforms and candidates
    SplineScratch spline;               // the resampler's per-call arrays, n values each
    SplineKnots shortKnots;             // knots of a short block (the last one): the first of the full knots
    // Reserves the spline scratch for blocks of up to n values.
    void ReserveSpline(std::size_t n);
    PulseShaperScratch shaping;         // the pulse shaper's transform or segments
    // The enhanced chain's arrays.
    AlignedComplexBuffer filtered;      // Y, N values
    LargeVector<ComplexValue> locked;   // the block on the symbol grid, n values
    LargeVector<ComplexValue> rotated;  // a block's symbols with the carrier removed
    LargeVector<double> instants;       // their instants, block samples
    SymbolEvents kept;                  // the stitched events of a rebuild
    LargeVector<ComplexValue> reference; // the rebuilt carrier, N values
    bool sized = false;                 // the arrays that depend on the symbol rate are reserved
    std::function<void(const HeldBytes&)> onRelease; // told what the workspace held when it goes

    ChainWorkspace() = default;
    ChainWorkspace(const ChainWorkspace&) = delete;
    ChainWorkspace& operator=(const ChainWorkspace&) = delete;
    ~ChainWorkspace() override;
    HeldBytes Held() const;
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
    PhasorMaker MixPhasors() const override { return stages_.mixPhasors; }

    std::vector<PipelineStep> Steps() const override { return StepsFor(options_); }
    std::unique_ptr<BlockState> NewBlockState() override;
    std::unique_ptr<StepWorkspace> NewWorkspace() override;
    int OutputLength() const override;
    void RunStep(int step, StepContext& context) override;
    BlockOutcome Outcome(const BlockState& state) const override;

    // What the first block fixed, and the low-pass taps (for tests).
    const SymbolSetup& Setup() const { return setup_; }
    // The constellation the enhanced chain learned before block 0 (codes 6 to 8), as it stands.
    const LearnedConstellation& Constellation() const { return learned_; }
    const std::vector<double>& LowpassTaps() const { return taps_; }
    const ChainOptions& Options() const { return options_; }
    // The most bytes any block state and any workspace of the run held per memory term (for tests comparing
    // them with the plan).
    HeldBytes HeldHighWater() const;

private:
    enum class StepKind { kLowpass, kSetUp, kRebuild, kCancel, kSymbols, kCarrier, kWindow, kEvents, kTaps, kJoin };
    static std::vector<std::pair<StepKind, PipelineStep>> StepPlan(const ChainOptions& options);

    void FilterBlock(ChainWorkspace& workspace, const WalkBlock& block, ChainBlock& state) const;
    void SetUpFirstBlock(const ChainBlock& first, int threads);
    // The symbol set-up for the rate S (after the bandwidth guard), and what every block reuses.
    void SetUpSymbols(double S, int threads);
    void EstimateRateFromPreview(const ComplexValue* samples, std::int64_t count);
    void ReserveSymbolBlock(ChainBlock& state) const;
    void ReserveSymbolWorkspace(ChainWorkspace& workspace) const;
    int SymbolCapacity() const; // symbols (rails) one block can hold with the run's set-up
    void RebuildBlock(ChainWorkspace& workspace, const WalkBlock& block, ChainBlock& state) const;
    // The low-passed block Y (E values) resampled to the symbol grid, W (nE values), and matched-filtered as the
    // stages say.
    void ToSymbolGrid(ChainWorkspace& workspace, const ComplexValue* Y, int E, const SymbolSetup& setup,
                      ComplexValue* W, int nE) const;
    void CancelBlock(const WalkBlock& block, ChainBlock& state);
    // Reserves the workspace's arrays that depend on the symbol set-up.
    void SizeForSetup(ChainWorkspace& workspace) const;

    // The enhanced chain's steps (chain_symbols.cpp).
    void SymbolsStep(ChainWorkspace& workspace, const WalkBlock& block, SymbolBlock& record) const;
    void CarrierStep(ChainWorkspace& workspace, const WalkBlock& block, ChainBlock& state);
    void WindowStep(ChainWorkspace& workspace, StepContext& context);
    void EventsStep(ChainWorkspace& workspace, StepContext& context) const;
    void TapsStep(StepContext& context) const;
    void JoinStep(StepContext& context) const;
    // The symbols of a block at their instants, from its received samples (symbols step, preview).
    void TakeSymbols(ChainWorkspace& workspace, const ComplexValue* received, int count, bool search,
                     SymbolBlock& record) const;
    // Decides a block's symbols with a carrier and refines the carrier from them.
    void DecideAndRefine(ChainWorkspace& workspace, CarrierEstimate carrier, SymbolBlock& record) const;
    // The carrier of codes 6 to 8 from a block's symbols (no carrier removed; power 0 tries both statistics);
    // leaves the unit-power symbols in workspace.rotated and their times in seconds in workspace.instants.
    SymbolCarrier FindBlockCarrier(ChainWorkspace& workspace, const SymbolBlock& record, int power) const;
    void LearnPoints(const ComplexValue* samples, std::int64_t count);
    void UpdatePoints(ChainWorkspace& workspace, const SymbolBlock& record);
    // A block's decisions as events at their instants (placed by the timing fit when it is fitted) and at the
    // recording's carrier phase along the path.
    void MakeEvents(const SymbolBlock& record, const WalkBlock& block, const CarrierPath& path,
                    const PolynomialFit& timingFit, BlockEvents& out) const;
    // The block's carrier rebuilt from its own and its neighbours' events into `into` (E values).
    void RebuildFromNeighbours(ChainWorkspace& workspace, StepContext& context, ComplexValue* into) const;
    void ChooseSpan(ChainWorkspace& workspace, StepContext& context);
    bool FitEnd(const WalkBlock& block, const SymbolBlock& record, ComplexValue* residual, bool atStart) const;
    SymbolBlock& RecordOf(const WalkBlock& block) const;
    void NoteHeld(const HeldBytes& held) const;
    SetupFigures Figures() const;
    // Releases what the blocks reuse.
    void DropReusedWork();
    const ComplexValue* TapSpectrumData() const; // the low-pass taps' transform, once made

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
    AlignedComplexBuffer tapSpectrum_;        // the low-pass taps' transform, N values (made by tapSpectrumMade_)
    std::shared_future<void> tapSpectrumMade_; // the thread that makes it; TapSpectrumData waits for it
    PulseShaper shaper_;                      // the pulse and its spectra
    SplineKnots recordingKnots_;              // the recording grid's N knots
    SplineKnots symbolKnots_;                 // the symbol grid's n knots
    LargeVector<ComplexValue> timingPhasors_; // EstimateTiming's phasors at S and B, n values
    double previewRate_ = -1.0;               // the rate estimated from the preview; negative: none

    // The enhanced chain's run-wide state.
    std::vector<std::pair<StepKind, PipelineStep>> steps_; // the steps of the run
    int runThreads_ = 1;                      // threads of the run (the set-up's helper)
    LearnedConstellation learned_;            // codes 6 to 8: the learned points
    std::vector<ComplexValue> pointSums_;     // their running sums (4-fold pooled) ...
    std::vector<double> pointCounts_;         // ... and weights
    std::vector<int> pointTurns_;             // the point a quarter turn takes each point to
    bool haveLearnedCarrier_ = false;         // the preview found the first block's carrier
    CarrierEstimate learnedCarrier_{0.0, 0.0}; // that carrier (rad at the first block's first sample)
    int symbolPower_ = 0;                     // the symbol carrier search's statistic fixed by the preview
    CarrierEstimate carried_{0.0, 0.0};       // the carrier step's estimate of the block before
    std::int64_t carriedFirst_ = 0;           // that block's first sample
    bool carriedValid_ = false;               // a block before was refined
    std::optional<PulseTable> pulseTable_;    // the rebuilt pulse, once its span is chosen
    // Rebuilt carriers handed back by blocks past their taps step, for the next blocks' rebuild step: only the
    // blocks between the two steps hold one, and a reused array's pages are already mapped.
    mutable std::mutex spareMutex_;
    mutable std::vector<LargeVector<ComplexValue>> spareReferences_;

    mutable std::mutex heldMutex_;
    mutable HeldBytes held_; // high-water marks of the blocks' and workspaces' arrays
};

} // namespace zel
