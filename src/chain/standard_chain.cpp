#include "chain/standard_chain.h"

#include <algorithm>
#include <cmath>

#include "driver/block_sizes.h"
#include "driver/stage_times.h"
#include "dsp/oscillator.h"
#include "estimate/carrier.h"

namespace zel {
namespace {

constexpr std::uint64_t kComplexBytes = sizeof(ComplexValue);
constexpr std::uint64_t kDoubleBytes = sizeof(double);

// The steps in the order Step lists them.
const std::vector<PipelineStep>& StandardSteps() {
    static const std::vector<PipelineStep> steps = {{"low-pass", false, 0, 0},
                                                    {"first-block set-up", true, 0, 0},
                                                    {"rebuild", false, 0, 0},
                                                    {"cancel", true, 0, 0}};
    return steps;
}

} // namespace

// ---- block states and workspaces ----

StandardBlock::~StandardBlock() {
    if (onRelease) {
        onRelease(Held());
    }
}

HeldBytes StandardBlock::Held() const { return {{"filtered blocks", SizeBytes(filtered)}}; }

StandardWorkspace::~StandardWorkspace() {
    if (onRelease) {
        onRelease(Held());
    }
}

HeldBytes StandardWorkspace::Held() const {
    HeldBytes held = FrontEndHeld();
    held.emplace_back("residual-carrier phasors", CapacityBytes(phasors));
    held.emplace_back("symbol-grid work", CapacityBytes(symbolGrid));
    return held;
}

// ---- the plan ----

std::vector<PipelineStep> StandardChain::PlannedSteps() const { return StandardSteps(); }

void StandardChain::SizeRun(const RunSettings& settings, RunSizes& sizes) const { SizeSymbolArrays(settings, sizes); }

BufferPlan StandardChain::PlanBuffers(const RunSettings& s, const RunSizes& z) const {
    const ChainStages stages = StandardStages(s.modulationCode);
    const std::int64_t N = z.blockLength;
    const std::int64_t n = z.lockedLength;
    BufferPlan plan;
    AddRunWideSetUp(plan, z);
    plan.Add("spline knots", BufferScope::kRun, 3 * (N + n), kDoubleBytes);    // spacings and the elimination's factors
    plan.Add("spline query intervals", BufferScope::kRun, N + n, sizeof(int)); // both grids' queries
    plan.Add("knot band rows", BufferScope::kRun, 3 * std::max(N, n), kDoubleBytes); // while knots are made
    plan.Add("timing phasors", BufferScope::kRun, n, kComplexBytes);
    if (z.symbolRateSize > 0) {
        plan.Add("symbol-rate spectrum", BufferScope::kRun, z.symbolRateSize, kComplexBytes);
    }
    // Per block in flight.
    plan.Add("filtered blocks", BufferScope::kBlock, N, kComplexBytes); // then the rebuilt carrier, the residual
    // Per workspace.
    plan.Add("low-pass work", BufferScope::kWorkspace, N, kComplexBytes);
    plan.Add("residual-carrier phasors", BufferScope::kWorkspace, N, kComplexBytes);
    plan.Add("symbol-grid work", BufferScope::kWorkspace, 2 * n, kComplexBytes); // the block and its symbols
    plan.Add("short-block padding", BufferScope::kWorkspace, PadsShortBlocks(stages) ? N : 0, kComplexBytes);
    AddCarrierSearches(plan, s, static_cast<int>(N), stages);
    plan.Add("spline scratch", BufferScope::kWorkspace, 2 * n, kComplexBytes);
    plan.Add("pulse-shaping work", BufferScope::kWorkspace, z.shaping.transform, kComplexBytes);
    plan.Add("segmented pulse shaping", BufferScope::kWorkspace, z.shaping.carry + z.shaping.segment, kComplexBytes);
    plan.Add("symbol-train shaping", BufferScope::kWorkspace, z.shaping.trainBytes, 1);
    return plan;
}

PipelineMargins StandardChain::Margins(const RunSettings& s) const {
    const PipelineReach reach = ReachOf(PlannedSteps());
    PipelineMargins margins;
    margins.after = reach.lookAhead;
    const std::int64_t advance = BlockSizesFor(s.blockExponent).advance;
    // The adaptive canceller starts from zero weights and converges over the first samples of a run: within 0.5 dB
    // of its final depth after about 130 thousand samples at 96 kHz (600 Bd), 300 thousand at 8 kHz (500 Bd), 2.9
    // million at 1 MHz (250 kBd) and 4 million at 10 MHz (2.5 MBd) on the bench scenes. 2^23 samples before a block,
    // or 8 blocks if they are more.
    constexpr std::int64_t kSettleSamples = std::int64_t{1} << 23;
    margins.before = std::max<std::int64_t>(8, (kSettleSamples + advance - 1) / advance);
    margins.before += reach.lookBack;
    return margins;
}

std::unique_ptr<ChainOperations> StandardChain::NewProbe() const { return std::make_unique<StandardChain>(); }

// ---- run operations ----

std::string StandardChain::Prepare(std::int64_t sampleRate, double bandwidth, int overlap) {
    return PrepareFilter(sampleRate, bandwidth, overlap);
}

std::string StandardChain::Begin(const RunSettings& settings, const RunSizes& sizes) {
    std::string refusal = CheckSymbolRate(settings);
    if (!refusal.empty()) {
        return refusal;
    }
    BeginFrontEnd(settings, sizes, PlanBuffers(settings, sizes), StandardStages(settings.modulationCode));
    symbolKnots_ = SplineKnots{};
    return {};
}

void StandardChain::TakePreview(const ComplexValue* /*samples*/, std::int64_t /*count*/) {}

void StandardChain::Release() {
    ReleaseFrontEnd();
    symbolKnots_ = SplineKnots{};
}

// ---- the pipeline ----

std::unique_ptr<BlockState> StandardChain::NewBlockState() {
    auto state = std::make_unique<StandardBlock>();
    // The filtered block is made by the block's first low-pass step, on the thread that runs it, so that a run's
    // first touch of these arrays is spread over its workers instead of done before the first read.
    state->onRelease = [this](const HeldBytes& held) { NoteHeld(held); };
    return state;
}

std::unique_ptr<StepWorkspace> StandardChain::NewWorkspace() {
    auto ws = std::make_unique<StandardWorkspace>();
    ws->lowpass = AlignedComplexBuffer(static_cast<std::size_t>(plan_.Count("low-pass work")));
    ws->phasors.resize(static_cast<std::size_t>(plan_.Count("residual-carrier phasors")));
    ws->padded.reserve(static_cast<std::size_t>(plan_.Count("short-block padding")));
    ws->carrier.lines.powered.reserve(static_cast<std::size_t>(blockLength_));
    ws->onRelease = [this](const HeldBytes& held) { NoteHeld(held); };
    return ws;
}

void StandardChain::RunStep(int step, StepContext& context) {
    const WalkBlock& block = context.Block();
    auto& state = static_cast<StandardBlock&>(*block.state);
    auto& ws = static_cast<StandardWorkspace&>(context.Workspace());
    switch (static_cast<Step>(step)) {
    case Step::kLowpass:
        FilterBlock(ws, block, state);
        return;
    case Step::kSetUp:
        if (setup_.symbolRate < 0.0) {
            SetUpFirstBlock(state, context.Threads());
        }
        return;
    case Step::kRebuild:
        RebuildBlock(ws, block, state);
        return;
    case Step::kCancel:
        CancelBlock(block, state);
        return;
    }
}

BlockOutcome StandardChain::Outcome(const BlockState& state) const {
    const auto& s = static_cast<const StandardBlock&>(state);
    return {s.filtered.data(), &s.estimates, &s.setup};
}

void StandardChain::FilterBlock(StandardWorkspace& ws, const WalkBlock& block, StandardBlock& state) const {
    if (state.filtered.size() == 0) {
        state.filtered = AlignedComplexBuffer(static_cast<std::size_t>(plan_.Count("filtered blocks")));
    }
    Lowpass(ws, block.received, block.count, state.filtered.data());
}

void StandardChain::SetUpFirstBlock(const StandardBlock& first, int threads) {
    StageTimer timer(Stage::kSetUp);
    double S = symbolRateArgument_;
    if (!(S > 0.0)) {
        S = stages_.symbolRate(sampleRate_, bandwidth_, first.filtered.data(), blockLength_);
    }
    SetUpSymbols(S, threads, &symbolKnots_);
}

void StandardChain::RebuildBlock(StandardWorkspace& ws, const WalkBlock& block, StandardBlock& state) const {
    const int E = block.count;
    const SymbolSetup& setup = setup_;
    const double B = setup.lockedRate;
    const auto n = static_cast<std::size_t>(setup.lockedLength);
    if (!ws.sized) {
        // The arrays that depend on the symbol rate, once it is known: for a full block of n symbol-grid values.
        SizeForSetup(ws, n);
    }
    if (ws.symbolGrid.size() < 2 * n) {
        ws.symbolGrid.resize(2 * n);
    }
    state.setup = figures_;
    BlockEstimates& found = state.estimates;
    ComplexValue* Y = state.filtered.data();
    ComplexValue* W = ws.symbolGrid.data();
    ComplexValue* V = W + n;

    // Residual carrier, referred to the block's first sample.
    const ModulationParams params = CarrierSearchParams(sampleRate_, code_, order_);
    CarrierFound carrier;
    {
        StageTimer timer(Stage::kCarrier);
        // The search works in the symbol-grid arrays, idle until it is done (where they hold what it needs).
        ws.carrier.lines.Lend(W, 2 * n);
        carrier = stages_.carrier(Y, blockLength_, params, setup.symbolRate, ws.carrier);
        ws.carrier.lines.Lend(nullptr, 0);
    }
    // Removal and restoration turn by exactly opposite angles: one set of phasors serves both.
    Oscillator remove{sampleRate_, -carrier.carrier.frequency, -carrier.carrier.phase, 0};
    Oscillator restore{sampleRate_, carrier.carrier.frequency, carrier.carrier.phase, 0};
    {
        StageTimer timer(Stage::kRemove);
        if (!IsBypassed(restore)) {
            OscillatorPhasors(restore, ws.phasors.data(), E);
        }
        MixInPlace(remove, Y, E, ws.phasors.data(), true);
    }

    // To the symbol-locked grid.
    const int nE = static_cast<int>(static_cast<double>(E) / rate_ * B);
    ToSymbolGrid(ws, Y, E, setup, W, nE);
    TimingFound timing;
    {
        StageTimer timer(Stage::kTiming);
        timing = stages_.timing(W, nE, setup, timingPhasors_.data(), carrier);
    }
    {
        StageTimer timer(Stage::kDecide);
        std::fill(V, V + nE, ComplexValue{0.0, 0.0});
        found.symbolsDecided = stages_.decisions(W, V, nE, timing.first, setup.samplesPerSymbol, code_);
    }
    found.carrierFrequency = carrier.carrier.frequency;
    found.carrierPhase = carrier.carrier.phase;
    found.timing = timing.tau;
    found.timingIndex = timing.first;
    {
        StageTimer timer(Stage::kShape);
        const int stride = modulation_.staggered ? setup.samplesPerSymbol / 2 : setup.samplesPerSymbol;
        shaper_.ShapeTrain(V, nE, stride > 0 ? timing.first % stride : 0, ws.shaping);
    }
    {
        StageTimer timer(Stage::kResampleBack);
        const SplineKnots* knots = &symbolKnots_;
        if (nE != setup.lockedLength) {
            PrefixSplineKnots(symbolKnots_, nE, ws.shortKnots);
            knots = &ws.shortKnots;
        }
        if (!SplineResample(*knots, V, recordingGrid_.data(), W, E, ws.spline)) {
            std::fill(W, W + E, ComplexValue{0.0, 0.0});
        }
    }
    {
        // Y still holds the filtered block with the coarse carrier removed, W the rebuilt signal at the same times.
        StageTimer timer(Stage::kRestore);
        const CarrierRefinement refinement = stages_.refinement(Y, W, E, sampleRate_, carrier.carrier);
        found.carrierRefined = refinement.refined;
        if (refinement.refined) {
            restore = {sampleRate_, refinement.carrier.frequency, refinement.carrier.phase, 0};
            if (!IsBypassed(restore)) {
                OscillatorPhasors(restore, ws.phasors.data(), E);
            }
        }
        found.rebuiltFrequency = restore.frequency;
        found.rebuiltPhase = restore.phase;
        MixInto(restore, W, Y, E, ws.phasors.data(), false); // Y: the rebuilt carrier
    }
}

void StandardChain::CancelBlock(const WalkBlock& block, StandardBlock& state) {
    StageTimer timer(Stage::kCancel);
    // The residual over the rebuilt carrier: each of its values is read before the residual's is written there.
    stages_.canceller->Cancel(block.received, state.filtered.data(), state.filtered.data(), block.count,
                              state.estimates.weights);
}

} // namespace zel
