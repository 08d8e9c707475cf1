// The enhanced cancellation chain fixes the symbol set-up before block 0 (at Begin, or from the
// preview, which also teaches it the constellation of codes 6 to 8) and rebuilds the carrier from the decided
// symbols as events on the stretch's time line (J = SymbolStages::windowBlocks, K = SymbolStages::tapBlocks):
//   0 symbols   any order               low-pass, resample to the symbol grid, matched filter and timing, all
//                                       without the carrier; the samples at the symbol instants; the block's own
//                                       carrier search where the stages ask for one (the first block, code 9)
//   1 carrier   block order             the carrier carried over from the block before (or searched), the symbols
//                                       decided, the carrier refined from them, the lock tested; the learned
//                                       points moved
//   2 window    block order, J back and ahead   the carrier's phase and the symbol timing fitted over the
//                                       window (near the stretch's last block up to 2 J back, from the
//                                       step's own records, so that it keeps 2 J + 1 blocks; where it is
//                                       one-sided, the degrees chosen); where cross-validation keeps one, a gain per symbol against
//                                       that path (its decisions taken again on it); the decided symbols as
//                                       events at their instants (the first
//                                       block also chooses the rebuilt pulse's span and roll-off, and whether
//                                       the correction filter is on)
//   3 rebuild   any order, 1 back and ahead     the carrier rebuilt from the events of the block and its two
//                                       neighbours (carried on beyond the block by the correction
//                                       filter's reach while it is on); the least-squares normal equations
//                                       of the block
//   4 taps      any order, K back and ahead     the taps from the window's normal equations (the correction
//                                       filter's half-symbol taps where its criterion keeps them); the
//                                       residual; the symbols at the stretch's ends fitted
//   5 join      any order, 1 back       the half overlap the block writes blended from the block before's
//                                       residual into its own
// Look-ahead is J + 1 + K blocks; the samples of that many blocks are held, and per block only the small
// records the steps hand on (symbols, events, normal equations).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cancel/amplifier_terms.h"
#include "cancel/correction_filter.h"
#include "cancel/edge_fit.h"
#include "cancel/least_squares.h"
#include "chain/front_end.h"
#include "decide/learned_constellation.h"
#include "decide/symbol_events.h"
#include "driver/chain_operations.h"
#include "estimate/symbol_carrier.h"
#include "estimate/window_carrier.h"
#include "resample/event_rebuild.h"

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

// Enhanced chain, symbol rate estimated: the preview covers up to this many blocks ...
inline constexpr int kPreviewBlocks = 16;
// ... and at most this many samples (the cap applies from L = 20 on; from L = 23 on, where it no longer exceeds a
// block, the preview is block 0's samples).
inline constexpr std::int64_t kMaxPreviewSamples = std::int64_t{1} << 23;
// ... and, where the search window has a lowest symbol rate (a bandwidth above a twentieth of the sample rate), no
// more samples than this many symbols at that rate take, but at least a block: a rate line of so many symbols is
// placed well within the timing fit's reach, and at high rates 16 blocks were millions of symbols (10 MHz: the
// preview alone took seconds).
inline constexpr std::int64_t kPreviewSymbols = 16384;
// Enhanced chain, codes 6 to 8: the constellation is learned from the first blocks of the preview, this many.
inline constexpr int kLearningBlocks = 8;

// What the enhanced chain's steps hand on for one block (its steps are listed above).
struct SymbolBlock {
    // symbols step
    int lockedCount = 0;               // nE: symbol-grid samples of the block
    double timing = 0.0;               // tau, symbol-grid samples
    int timingIndex = 0;               // k: the grid sample of the first symbol instant
    bool searched = false;             // the block searched its own carrier (search holds it)
    std::int64_t first = 0;            // the block's first sample (stretch)
    double shift = 0.0;                // Hz: the run's carrier shift taken out before the low-pass (the
                                       // samples and the search are turned back to the offset given)
    CarrierFound search;               // f in Hz, phi in rad at the block's first sample
    LargeVector<ComplexValue> samples; // the matched filter's output at the instants, the carrier not removed
                                       // (code 9: the real rail's instants at even entries, the imaginary
                                       // rail's half a symbol later at odd ones)
    LargeVector<int> positions;        // their symbol-grid samples
    // carrier step
    LargeVector<ComplexValue> decisions; // one per sample
    CarrierEstimate coarse{0.0, 0.0};    // the carrier the symbols were decided with
    CarrierEstimate own{0.0, 0.0};       // refined from the decisions
    bool refined = false;
    bool reacquired = false;    // a carried carrier lost the decisions and the block searched afresh
    double coherence = 0.0;     // the refinement's segment coherence
    double spread = 0.0;        // the symbols' mean squared distance from their decisions (refined
                                // carrier, best gain), over the decisions' mean power
    BlockCarrierRecord carrier; // for the window's phase fit
    // carrier step, the carrier's presence (with the presence stage)
    int segments = 0;                      // segments of symbols presence was decided for
    int presentSegments = 0;               // ... where the carrier was there
    bool presenceRuns = false;             // the block holds symbols without the carrier, or begins a burst: each
                                           // run of present symbols decided on its own phase (decisions turned
                                           // onto the block's line), absent ones 0
    bool burstStart = false;               // the block's last run begins a burst: a new carrier for the window
    std::vector<std::pair<int, int>> runs; // the runs: first and last symbol
    std::vector<std::pair<int, int>> gaps; // block samples [from, to) without the carrier (the rebuild is 0 there)
    BlockTimingRecord timingRecord;        // for the window's timing fit
    LearnedConstellation points;           // codes 6 to 8 with the gain track: the points the block was decided
                                           // on (later blocks move them before its window step may run)
    // window step
    CarrierPath path;                // the carrier the block is rebuilt with (rad, stretch samples)
    bool pathFitted = false;         // from the window's fit (else the block's own line)
    PolynomialFit timingFit;         // the window's timing (not fitted: the block's own)
    BlockEvents events;              // the decided symbols at their instants
    bool tracked = false;            // gains hold the carrier's gain per symbol (a track kept, or one gain for the
                                     // block at the run's level once a block before kept one)
    double trackBandwidth = 0.0;     // its smoother's bandwidth, Hz
    double trackBest = 0.0;          // the candidate of the lowest score, kept or not, Hz
    double trackRatio = 0.0;         // its score over one gain's (0: not tried)
    LargeVector<ComplexValue> gains; // per decision: the carrier's gain against the path, over its mean
                                     // amplitude in the block
    // rebuild step
    LargeVector<ComplexValue> reference;    // the block's rebuilt carrier, E values (kept for the taps step); with
                                            // the correction filter on, the rebuild carried on by its reach D on
                                            // each side (E + 2 D values, the block's first sample at D)
    TapNormal normal;                       // the block's least-squares normal equations
    TapNormal whitened;                     // ... whitened by its residual's spectrum (with hasWhitened)
    bool hasWhitened = false;
    bool tapsWhitened = false;              // taps step: the window's whitened equations gave the taps
    CorrectionNormal correction;            // the correction filter's (with the correction filter on)
    std::vector<AmplifierNormal> amplifier; // the taps' and the amplifier terms' together (one, with the terms on)
    std::vector<ComplexValue> edges;        // with the terms on and the correction filter off: the rebuild carried
                                            // on by their reach R before and after the block (2 R values)
    // taps step
    std::vector<ComplexValue> tail; // the residual's last h values, for the next block's join
};

// One block's state in the enhanced chain.
struct EnhancedBlock final : BlockState {
    SymbolBlock symbolBlock;                         // the records the steps hand on
    ComplexValue* output = nullptr;                  // the residual: the walk's output array of the block
    BlockEstimates estimates;                        // what was found for the block
    SetupFigures setup;                              // the run's set-up as it stood when the block was rebuilt
    std::function<void(const HeldBytes&)> onRelease; // told what the block held when it goes

    EnhancedBlock() = default;
    EnhancedBlock(const EnhancedBlock&) = delete;
    EnhancedBlock& operator=(const EnhancedBlock&) = delete;
    ~EnhancedBlock() override;
    HeldBytes Held() const; // bytes held per memory term
};

// One thread's scratch in the enhanced chain.
struct EnhancedWorkspace final : FrontEndWorkspace {
    AlignedComplexBuffer filtered;       // Y, N values
    LargeVector<ComplexValue> locked;    // the block on the symbol grid, n values
    LargeVector<ComplexValue> rotated;   // a block's symbols with the carrier removed
    LargeVector<double> instants;        // their instants, block samples
    SymbolEvents kept;                   // the stitched events of a rebuild
    LargeVector<ComplexValue> reference; // the rebuilt carrier, N values
    LargeVector<ComplexValue> shifted;   // a block moved by the run's carrier shift, N values (while there is one)
    std::function<void(const HeldBytes&)> onRelease; // told what the workspace held when it goes

    EnhancedWorkspace() = default;
    EnhancedWorkspace(const EnhancedWorkspace&) = delete;
    EnhancedWorkspace& operator=(const EnhancedWorkspace&) = delete;
    ~EnhancedWorkspace() override;
    HeldBytes Held() const;
};

class EnhancedChain final : public ChainFrontEnd, public ChainOperations, public BlockPipeline {
public:
    explicit EnhancedChain(ChainOptions options = {}) : ChainFrontEnd(options) {}

    // The plan.
    std::vector<PipelineStep> PlannedSteps() const override;
    // The front end's sizes, and the preview's: for the rate estimate (16 blocks, capped) and the learned
    // constellation (its first kLearningBlocks blocks).
    void SizeRun(const RunSettings& settings, RunSizes& sizes) const override;
    BufferPlan PlanBuffers(const RunSettings& settings, const RunSizes& sizes) const override;
    // What a block's residual reads from earlier blocks (the taps' window, the rebuild's neighbours, the carrier
    // and timing window), at least kEnhancedSettleBlocks, and the steps' look-ahead.
    PipelineMargins Margins(const RunSettings& settings) const override;
    std::string CheckSettings(const RunSettings& settings) const override { return CheckSymbolRate(settings); }
    std::unique_ptr<ChainOperations> NewProbe() const override;
    double FixedSymbolRate() const override { return setup_.symbolRate; }

    // The run.
    std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) override;
    std::string Begin(const RunSettings& settings, const RunSizes& sizes) override;
    // The preview's length from RunSizes: the symbol rate (when it is to be estimated) and, for codes 6 to 8, the
    // constellation are learned from it, and the symbols set up before block 0.
    std::int64_t PreviewLength() const override { return sizes_.previewSamples; }
    void TakePreview(const ComplexValue* samples, std::int64_t count) override;
    BlockPipeline& Pipeline() override { return *this; }
    void Release() override;
    // Phasors exact every few hundred samples and turned in between.
    PhasorMaker MixPhasors() const override { return stages_.mixPhasors; }

    // The pipeline.
    std::vector<PipelineStep> Steps() const override { return PlannedSteps(); }
    std::unique_ptr<BlockState> NewBlockState() override;
    std::unique_ptr<StepWorkspace> NewWorkspace() override;
    int OutputLength() const override { return blockLength_; }
    void RunStep(int step, StepContext& context) override;
    BlockOutcome Outcome(const BlockState& state) const override;

    // The constellation learned before block 0 (codes 6 to 8), as it stands.
    const LearnedConstellation& Constellation() const { return learned_; }

private:
    enum class Step { kSymbols, kCarrier, kWindow, kEvents, kTaps, kJoin };

    void ReserveSymbolBlock(EnhancedBlock& state) const;
    void ReserveSymbolWorkspace(EnhancedWorkspace& workspace) const;
    int SymbolCapacity() const; // symbols (rails) one block can hold with the run's set-up

    void SymbolsStep(EnhancedWorkspace& workspace, const WalkBlock& block, SymbolBlock& record) const;
    void CarrierStep(EnhancedWorkspace& workspace, const WalkBlock& block, EnhancedBlock& state);
    void WindowStep(EnhancedWorkspace& workspace, StepContext& context);
    void EventsStep(EnhancedWorkspace& workspace, StepContext& context) const;
    void TapsStep(StepContext& context) const;
    void JoinStep(StepContext& context) const;
    // The symbols of a block at their instants, from its received samples (symbols step, preview).
    // first: the block's first sample; shift: Hz taken out of the block before the low-pass (0: none).
    void TakeSymbols(EnhancedWorkspace& workspace, const ComplexValue* received, int count, bool search,
                     SymbolBlock& record, std::int64_t first, double shift) const;
    // Decides a block's symbols with a carrier and refines the carrier from them.
    void DecideAndRefine(EnhancedWorkspace& workspace, CarrierEstimate carrier, SymbolBlock& record) const;
    // The refinement of DecideAndRefine from the decisions as they stand (workspace.rotated: the symbols turned
    // back along `carrier`, workspace.instants their instants in block samples).
    void RefineFromDecisions(EnhancedWorkspace& workspace, CarrierEstimate carrier, SymbolBlock& record) const;
    // The carrier's presence per segment (carrier step, block order): where a block holds symbols without the
    // carrier, its runs decided each on its own phase and the block's line refined from them.
    void MarkPresence(EnhancedWorkspace& workspace, const WalkBlock& block, SymbolBlock& record);
    // Each run's phase against the window's path (window step).
    // A block's learning symbols cloud[from ...]: those where the carrier is off dropped, the rest at unit power
    // again (unchanged where the carrier is there throughout).
    // Each run of them turned onto the last run's phase (a burst starting in the block has its own).
    void KeepPresentPoints(LargeVector<ComplexValue>& cloud, std::size_t from) const;
    void AlignRuns(const WalkBlock& block, SymbolBlock& record) const;
    // The carrier of codes 6 to 8 from a block's symbols (no carrier removed; power 0 tries both statistics);
    // leaves the unit-power symbols in workspace.rotated and their times in seconds in workspace.instants.
    // Of a searched carrier and its aliases f + k S / M (|k| <= aliasSteps), the one whose rebuild of the block
    // leaves the least power; the candidates' figures go to `found`.
    CarrierEstimate PickAlias(EnhancedWorkspace& workspace, const WalkBlock& block, SymbolBlock& record,
                              CarrierEstimate searched, SymbolEstimates& found) const;
    // With a symbol oracle (ChainOptions::symbolOracle): the block's decisions replaced by the true symbols (those
    // from `from` on, `count` of them; -1: to the block's end).
    void TakeTrueSymbols(SymbolBlock& record, int from = 0, int count = -1) const;
    SymbolCarrier FindBlockCarrier(EnhancedWorkspace& workspace, const SymbolBlock& record, int power) const;
    void LearnPoints(const ComplexValue* samples, std::int64_t count);
    void UpdatePoints(EnhancedWorkspace& workspace, const SymbolBlock& record);
    // A block's decisions as events at their instants (placed by the timing fit when it is fitted) and at the
    // recording's carrier phase along the path.
    void MakeEvents(const SymbolBlock& record, const WalkBlock& block, const CarrierPath& path,
                    const PolynomialFit& timingFit, BlockEvents& out) const;
    // The block's carrier rebuilt from its own and its neighbours' events into `into` (E values), and `extra`
    // values more on each side (into - extra ... into - 1 and into + E ... into + E + extra - 1, or, where given,
    // beforeEnd - extra ... beforeEnd - 1 and afterStart ... afterStart + extra - 1).
    void RebuildFromNeighbours(EnhancedWorkspace& workspace, StepContext& context, ComplexValue* into, int extra,
                               ComplexValue* beforeEnd = nullptr, ComplexValue* afterStart = nullptr) const;
    // What the amplifier terms read of a block's rebuilt carrier (its reference and edges).
    AmplifierReference AmplifierValues(const SymbolBlock& record, int count) const;
    void ChooseSpan(EnhancedWorkspace& workspace, StepContext& context);
    // The gain per symbol of a block against its path (window step); the decisions taken again on it where kept.
    // The track runs over the symbols of the blocks up to gainTrackBlocks on each side (within carrierFrom ...
    // carrierTo, the offsets the carrier goes on unbroken) on the block's path.
    void TrackGains(const StepContext& context, int carrierFrom, int carrierTo, SymbolBlock& record);
    // The reach of the correction filter in samples while it is on, else 0.
    int CorrectionReach() const { return correctionOn_ ? correctionLayout_.Reach() : 0; }
    // The whitened taps' equations take every this many samples (1: every one).
    int WhiteningStep() const;
    // The part of the first blocks' tested block c that a trial rebuilds (its middle: at most `trial` samples, and
    // `extra` more on each side within a block), its own and its neighbours' events stitched into workspace.kept for
    // a pulse of `span` symbol periods.
    struct TrialPart {
        int from = 0;       // the part's first sample within the block
        int length = 0;     // its samples
        double start = 0.0; // its first sample on the stretch's time line
    };
    TrialPart StitchTrial(EnhancedWorkspace& workspace, StepContext& context, int c,
                          const std::vector<BlockEvents>& own, int trial, int extra, int span) const;
    // The first blocks' test of the amplifier terms (ChooseSpan): the rebuilt pulse and the correction filter
    // chosen, the tested blocks' events and paths.
    void ChooseAmplifierTerms(EnhancedWorkspace& workspace, StepContext& context, const std::vector<int>& tested,
                              const std::vector<BlockEvents>& own, const std::vector<CarrierPath>& paths, int trial,
                              int correctionSpan);
    // With the terms on and learned points in rings (an amplifier moves its outer rings' points): a gain on each
    // outer ring's symbols in the rebuild, so that the rebuilt carrier is the one the amplifier saw; tried on the
    // tested block c, with the linear taps used. True where gains were kept.
    bool ChooseRingGains(EnhancedWorkspace& workspace, StepContext& context, int c, const std::vector<BlockEvents>& own,
                         const std::vector<CarrierPath>& paths, int trial, int used);
    // The symbols at one of the stretch's ends fitted to the block's residual and subtracted (cancel/edge_fit.h),
    // with the canceller's filter (tapCount taps at delays) on the rebuilt carrier; padded: the filter took the
    // rebuilt carrier as 0 beyond the block (the plain five taps), which the fit first makes good.
    bool FitEnd(const WalkBlock& block, const SymbolBlock& record, ComplexValue* residual, bool atStart,
                const int* delays, const ComplexValue* taps, int tapCount, bool padded) const;
    // What the end and edge fits share: the chain's model of the carrier at the block (its path and pulse, and the
    // canceller's filter), and the mean power of the block's symbol events.
    EdgeModel EdgeModelFor(const WalkBlock& block, const SymbolBlock& record, const int* delays,
                           const ComplexValue* taps, int tapCount) const;
    static double EventPower(const SymbolEvents& events);
    // The rebuilt carrier set to 0 in the block's gaps (rebuild step).
    void GateRebuild(const SymbolBlock& record, ComplexValue* reference) const;
    // The symbols next to the edges of the block's gaps fitted to the residual on the bursts' sides (taps step).
    // With the canceller's filter (tapCount taps at delays) on the rebuilt carrier, as FitEnd.
    void FitBurstEdges(const WalkBlock& block, const SymbolBlock& record, ComplexValue* residual, const int* delays,
                       const ComplexValue* taps, int tapCount) const;
    SymbolBlock& RecordOf(const WalkBlock& block) const;

    // Run-wide state of the symbol steps.
    int runThreads_ = 1;                       // threads of the run (the set-up's helper)
    LearnedConstellation learned_;             // codes 6 to 8: the learned points
    std::vector<ComplexValue> pointSums_;      // their running sums (4-fold pooled) ...
    std::vector<double> pointCounts_;          // ... and weights
    std::vector<int> pointTurns_;              // the point a quarter turn takes each point to
    bool haveLearnedCarrier_ = false;          // the preview found the first block's carrier
    CarrierEstimate learnedCarrier_{0.0, 0.0}; // that carrier (rad at the first block's first sample)
    int symbolPower_ = 0;                      // the symbol carrier search's statistic fixed by the preview
    CarrierEstimate carried_{0.0, 0.0};        // the carrier step's estimate of the block before
    std::int64_t carriedFirst_ = 0;            // that block's first sample
    bool carriedValid_ = false;                // a block before was refined
    double presenceLevel_ = 0.0;               // the carrier's level per symbol in the block before (presence)
    bool endedPresent_ = true;                 // the carrier was there at the block before's last symbol
    std::optional<PulseTable> pulseTable_;     // the rebuilt pulse, once its span is chosen
    double pulseRollOff_ = 0.35;               // its roll-off
    // The window step's records of the last 2 J blocks before the block it fits (block order, oldest first): the
    // windows of the stretch's last blocks reach further back than the J blocks the pipeline holds.
    struct WindowRecord {
        BlockCarrierRecord carrier;
        BlockTimingRecord timing;
        bool begins = false; // the block began a new carrier (searched afresh, or a burst)
    };
    std::deque<WindowRecord> windowHistory_;
    // The carrier shift (Hz) of the blocks after the first carrier step: written in block order, read by the
    // symbols step of any block (a block whose symbols were taken with another shift takes them again).
    std::atomic<double> carrierShift_{0.0};
    bool shiftDecided_ = false;
    double gainScale_ = 0.0;              // the gain track's level for the run: the first refined block's one gain
                                          // since the carrier was last acquired (window step, block order; 0: none)
    bool trackKept_ = false;              // a block since then kept a gain track (window step, block order)
    bool correctionOn_ = false;           // the first blocks asked for the correction filter
    CorrectionLayout correctionLayout_;   // its delays for the run's symbol period
    double correctionIndependence_ = 1.0; // the share of its sub-sampled values that are independent
    bool amplifierOn_ = false;            // the first blocks asked for the amplifier terms
    AmplifierLayout amplifierLayout_;     // their columns for the run's symbol period and rebuilt carrier's power
    std::vector<double> ringBounds_;      // the learned points' rings: magnitudes between them (ascending) ...
    std::vector<ComplexValue> ringGains_; // ... and each ring's gain in the rebuild (empty: none)
    // Rebuilt carriers handed back by blocks past their taps step, for the next blocks' rebuild step: only the
    // blocks between the two steps hold one, and a reused array's pages are already mapped.
    mutable std::mutex spareMutex_;
    mutable std::vector<LargeVector<ComplexValue>> spareReferences_;
};

} // namespace zel
