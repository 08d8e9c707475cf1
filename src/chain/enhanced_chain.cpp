#include "chain/enhanced_chain.h"

#include <algorithm>
#include <cmath>

#include "driver/stage_times.h"

namespace zel {
namespace {

constexpr std::uint64_t kComplexBytes = sizeof(ComplexValue);
constexpr std::uint64_t kDoubleBytes = sizeof(double);

} // namespace

// ---- block states and workspaces ----

EnhancedBlock::~EnhancedBlock() {
    if (onRelease) {
        onRelease(Held());
    }
}

HeldBytes EnhancedBlock::Held() const {
    const SymbolBlock& y = symbolBlock;
    return {{"block symbols", CapacityBytes(y.samples) + CapacityBytes(y.decisions)},
            {"block symbol positions", CapacityBytes(y.positions)},
            {"block events", CapacityBytes(y.events.events)},
            {"block symbol gains", CapacityBytes(y.gains)},
            {"block residual tails", CapacityBytes(y.tail)},
            {"block rebuilt carriers", CapacityBytes(y.reference) + CapacityBytes(y.edges)}};
}

EnhancedWorkspace::~EnhancedWorkspace() {
    if (onRelease) {
        onRelease(Held());
    }
}

HeldBytes EnhancedWorkspace::Held() const {
    HeldBytes held = FrontEndHeld();
    held.emplace_back("filtered block", SizeBytes(filtered));
    held.emplace_back("symbol-grid block", CapacityBytes(locked));
    held.emplace_back("symbols without the carrier", CapacityBytes(rotated) + CapacityBytes(instants));
    held.emplace_back("stitched events", CapacityBytes(kept));
    held.emplace_back("rebuilt carrier", CapacityBytes(reference));
    held.emplace_back("shifted block", CapacityBytes(shifted));
    return held;
}

// ---- the plan ----

std::vector<PipelineStep> EnhancedChain::PlannedSteps() const {
    // The reaches depend on the switches alone (the code does not change them), so that RunSizes can size the walk.
    const EnhancedSwitches& on = options_.switches;
    const int window = std::clamp(on.windowBlocks, 0, kMaxWindowBlocks);
    const int neighbours = on.stitching ? 1 : 0;
    const int taps = std::max(std::clamp(on.tapBlocks, 0, kMaxWindowBlocks), neighbours);
    return {{"symbols", false, 0, 0},          {"carrier", true, 0, 0},
            {"window", true, window, window},  {"rebuild", false, neighbours, neighbours},
            {"taps", false, taps, taps, true}, {"join", false, 0, on.crossFade ? 1 : 0}};
}

void EnhancedChain::SizeRun(const RunSettings& s, RunSizes& z) const {
    SizeSymbolArrays(s, z);
    const ChainStages stages = EnhancedStages(options_.switches, s.modulationCode);
    const double rate = static_cast<double>(std::clamp<std::int64_t>(s.sampleRate, 1, kMaxSampleRate));
    const std::int64_t count = std::max<std::int64_t>(s.sampleCount, 1); // refused below 1 before any run
    if (!(s.symbolRate > 0.0) && stages.symbolRateFromPreview) {
        // Up to 16 blocks, capped; where the cap holds no more than a block (from L = 23 on) the preview is block
        // 0's samples, which the rate is then estimated from before block 0 runs.
        z.previewSamples = kMaxPreviewSamples > z.blockLength
                               ? std::min({std::int64_t{kPreviewBlocks} * z.blockLength, kMaxPreviewSamples, count})
                               : std::min(z.blockLength, count);
        // The search's lowest rate: the standard window's lower edge (a twentieth of the sample rate below
        // +bandwidth) or the enhanced search's, whichever is lower.
        const double lowest = std::min(s.bandwidth - rate / 20.0, LowestSearchedSymbolRate(s.bandwidth));
        if (lowest > 0.0) {
            const double symbolsLong = std::ceil(static_cast<double>(kPreviewSymbols) * rate / lowest);
            if (symbolsLong < static_cast<double>(z.previewSamples)) {
                z.previewSamples = std::min(std::max(static_cast<std::int64_t>(symbolsLong), z.blockLength), count);
            }
        }
        z.previewPoints = z.blockLength;
        while (z.previewPoints * 2 <= z.previewSamples) {
            z.previewPoints *= 2;
        }
    }
    // A constellation learned before block 0: its first blocks (within the same cap, at least one block), which a
    // preview for the rate holds already.
    if (stages.symbols.learnedPoints > 0) {
        const std::int64_t learning = std::min({std::int64_t{kLearningBlocks} * (z.blockLength - z.overlap) + z.overlap,
                                                std::max(z.blockLength, kMaxPreviewSamples), count});
        z.previewSamples = std::max(z.previewSamples, learning);
    }
}

std::int64_t SymbolsPerBlockBound(const RunSettings& s, const RunSizes& z) {
    const double rate = static_cast<double>(std::clamp<std::int64_t>(s.sampleRate, 1, kMaxSampleRate));
    SymbolRateRange range = SymbolRatesFor(rate, s.bandwidth, s.symbolRate);
    const double highest = std::min(std::max(range.highest, range.lowest), rate);
    const double sps = highest > 0.0 ? SamplesPerSymbol(rate, highest) : 2.0;
    // Instants k, k + sps, ... below n; offset QPSK's two rails take two entries each.
    const std::int64_t instants =
        static_cast<std::int64_t>(static_cast<double>(z.lockedLength) / std::max(sps, 2.0)) + 2;
    return ModulationOf(s.modulationCode).staggered ? 2 * instants : instants;
}

BufferPlan EnhancedChain::PlanBuffers(const RunSettings& s, const RunSizes& z) const {
    const ChainStages stages = EnhancedStages(options_.switches, s.modulationCode);
    const std::int64_t N = z.blockLength;
    const std::int64_t n = z.lockedLength;
    const std::int64_t symbols = SymbolsPerBlockBound(s, z);
    BufferPlan plan;
    AddRunWideSetUp(plan, z);
    plan.Add("spline knots", BufferScope::kRun, 3 * N, kDoubleBytes);      // spacings and the elimination's factors
    plan.Add("spline query intervals", BufferScope::kRun, n, sizeof(int)); // the symbol grid's queries
    plan.Add("knot band rows", BufferScope::kRun, 3 * N, kDoubleBytes);    // while knots are made
    plan.Add("timing phasors", BufferScope::kRun, n, kComplexBytes);
    // The rebuilt pulse's table, and a candidate's while the span is chosen.
    plan.Add("pulse tables", BufferScope::kRun, 2 * (2 * kMaxPulseSpan * kPulseTableSteps + 2), kDoubleBytes);
    if (z.previewPoints > 0) {
        // The rate from the preview (or, without one, from block 0) in a spectrum of twice its points.
        plan.Add("symbol-rate preview", BufferScope::kRun, 4 * z.previewPoints, kComplexBytes);
        plan.Add("refined symbol-rate spectrum", BufferScope::kRun, 2 * z.previewPoints, kComplexBytes);
    }
    if (stages.symbols.learnedPoints > 0) {
        // The preview's symbols and their instants, the points and their running sums.
        plan.Add("learning symbols", BufferScope::kRun, 2 * kLearningBlocks * symbols, kComplexBytes);
        plan.Add("learned points", BufferScope::kRun, 4 * stages.symbols.learnedPoints, kComplexBytes);
    }
    // Per block in flight: the records the steps hand on; the residual lives as long as the received samples.
    plan.Add("block symbols", BufferScope::kBlock, 2 * symbols, kComplexBytes); // samples and decisions
    plan.Add("block symbol positions", BufferScope::kBlock, symbols, sizeof(int));
    plan.Add("block events", BufferScope::kBlock, symbols, sizeof(SymbolEvent));
    if (stages.symbols.gainTrack) {
        plan.Add("block symbol gains", BufferScope::kBlock, symbols, kComplexBytes);
    }
    plan.Add("block residual tails", BufferScope::kBlock, z.overlap / 2, kComplexBytes);
    // With the correction filter, carried on by its reach on each side (at most N / 16, else it stays off).
    plan.Add("block rebuilt carriers", BufferScope::kBlock,
             stages.symbols.correctionFilter || stages.symbols.amplifierTerms ? N + N / 8 : N, kComplexBytes);
    plan.Add("residual blocks", BufferScope::kOutput, N, kComplexBytes);
    // Per workspace.
    plan.Add("low-pass work", BufferScope::kWorkspace, N, kComplexBytes);
    plan.Add("short-block padding", BufferScope::kWorkspace, N, kComplexBytes);
    plan.Add("filtered block", BufferScope::kWorkspace, N, kComplexBytes);
    AddCarrierSearches(plan, s, static_cast<int>(N), stages);
    plan.Add("spline scratch", BufferScope::kWorkspace, 2 * N, kComplexBytes);
    plan.Add("symbol-grid block", BufferScope::kWorkspace, n, kComplexBytes);
    plan.Add("pulse-shaping work", BufferScope::kWorkspace, z.shaping.transform, kComplexBytes);
    plan.Add("segmented pulse shaping", BufferScope::kWorkspace, z.shaping.carry + z.shaping.segment, kComplexBytes);
    plan.Add("symbol-train shaping", BufferScope::kWorkspace, z.shaping.trainBytes, 1);
    plan.Add("symbols without the carrier", BufferScope::kWorkspace, symbols, kComplexBytes + kDoubleBytes);
    plan.Add("stitched events", BufferScope::kWorkspace, 3 * symbols, sizeof(SymbolEvent));
    plan.Add("rebuilt carrier", BufferScope::kWorkspace, N, kComplexBytes);
    if (stages.symbols.carrierShift) {
        plan.Add("shifted block", BufferScope::kWorkspace, N, kComplexBytes);
    }
    return plan;
}

PipelineMargins EnhancedChain::Margins(const RunSettings& /*settings*/) const {
    const PipelineReach reach = ReachOf(PlannedSteps());
    PipelineMargins margins;
    margins.after = reach.lookAhead;
    // What a block's residual reads from earlier blocks: its taps' window (K back), whose normal equations come
    // from rebuilds with the events of one block more, whose carrier and timing came from a window J further back;
    // and the carrier carried from block to block and the learned points, measured to settle within
    // kEnhancedSettleBlocks blocks.
    const EnhancedSwitches& on = options_.switches;
    const int window = std::clamp(on.windowBlocks, 0, kMaxWindowBlocks);
    const int taps = std::clamp(on.tapBlocks, 0, kMaxWindowBlocks);
    const int reads = taps + (on.stitching ? 1 : 0) + window;
    margins.before = std::max(reads, kEnhancedSettleBlocks);
    return margins;
}

std::unique_ptr<ChainOperations> EnhancedChain::NewProbe() const { return std::make_unique<EnhancedChain>(options_); }

// ---- run operations ----

std::string EnhancedChain::Prepare(std::int64_t sampleRate, double bandwidth, int overlap) {
    return PrepareFilter(sampleRate, bandwidth, overlap);
}

std::string EnhancedChain::Begin(const RunSettings& settings, const RunSizes& sizes) {
    std::string refusal = CheckSymbolRate(settings);
    if (!refusal.empty()) {
        return refusal;
    }
    BeginFrontEnd(settings, sizes, PlanBuffers(settings, sizes),
                  EnhancedStages(options_.switches, settings.modulationCode));
    runThreads_ = settings.threads;
    learned_ = {};
    pointSums_.clear();
    pointCounts_.clear();
    pointTurns_.clear();
    haveLearnedCarrier_ = false;
    learnedCarrier_ = {0.0, 0.0};
    symbolPower_ = 0;
    carriedValid_ = false;
    presenceLevel_ = 0.0;
    endedPresent_ = true;
    pulseTable_.reset();
    windowHistory_.clear();
    correctionOn_ = false;
    amplifierOn_ = false;
    ringBounds_.clear();
    ringGains_.clear();
    carrierShift_ = 0.0;
    shiftDecided_ = false;
    gainScale_ = 0.0;
    trackKept_ = false;
    // The symbols are set up before block 0: here when no preview is wanted (the rate is given), else from the
    // preview.
    if (PreviewLength() == 0) {
        StageTimer timer(Stage::kSetUp);
        SetUpSymbols(settings.symbolRate, runThreads_, nullptr);
        figures_ = Figures();
    }
    return {};
}

void EnhancedChain::TakePreview(const ComplexValue* samples, std::int64_t count) {
    if (count <= 0) {
        return;
    }
    if (!(symbolRateArgument_ > 0.0)) {
        EstimateRateFromPreview(samples, count);
    }
    {
        StageTimer timer(Stage::kSetUp);
        SetUpSymbols(symbolRateArgument_ > 0.0 ? symbolRateArgument_ : previewRate_, runThreads_, nullptr);
    }
    if (stages_.symbols.learnedPoints > 0) {
        LearnPoints(samples, count);
    }
    figures_ = Figures();
}

void EnhancedChain::Release() {
    ReleaseFrontEnd();
    learned_ = {};
    pointSums_ = {};
    pointCounts_ = {};
    pointTurns_ = {};
    pulseTable_.reset();
    spareReferences_ = {};
}

// ---- the pipeline ----

std::unique_ptr<BlockState> EnhancedChain::NewBlockState() {
    auto state = std::make_unique<EnhancedBlock>();
    ReserveSymbolBlock(*state);
    state->onRelease = [this](const HeldBytes& held) { NoteHeld(held); };
    return state;
}

std::unique_ptr<StepWorkspace> EnhancedChain::NewWorkspace() {
    auto ws = std::make_unique<EnhancedWorkspace>();
    ws->lowpass = AlignedComplexBuffer(static_cast<std::size_t>(plan_.Count("low-pass work")));
    ReserveSymbolWorkspace(*ws);
    ws->padded.reserve(static_cast<std::size_t>(plan_.Count("short-block padding")));
    ws->carrier.lines.powered.reserve(static_cast<std::size_t>(blockLength_));
    ws->onRelease = [this](const HeldBytes& held) { NoteHeld(held); };
    return ws;
}

void EnhancedChain::RunStep(int step, StepContext& context) {
    const WalkBlock& block = context.Block();
    auto& state = static_cast<EnhancedBlock&>(*block.state);
    auto& ws = static_cast<EnhancedWorkspace&>(context.Workspace());
    switch (static_cast<Step>(step)) {
    case Step::kSymbols:
        state.output = block.output;
        state.setup = figures_;
        SymbolsStep(ws, block, state.symbolBlock);
        return;
    case Step::kCarrier:
        CarrierStep(ws, block, state);
        return;
    case Step::kWindow:
        WindowStep(ws, context);
        return;
    case Step::kEvents:
        EventsStep(ws, context);
        return;
    case Step::kTaps:
        TapsStep(context);
        return;
    case Step::kJoin:
        JoinStep(context);
        return;
    }
}

BlockOutcome EnhancedChain::Outcome(const BlockState& state) const {
    const auto& s = static_cast<const EnhancedBlock&>(state);
    return {s.output, &s.estimates, &s.setup};
}

} // namespace zel
