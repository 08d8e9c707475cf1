#include "driver/chain.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "design/lowpass.h"
#include "design/pulse.h"
#include "dsp/block_filter.h"
#include "dsp/oscillator.h"
#include "driver/stage_times.h"
#include "estimate/timing.h"

namespace zel {
namespace {

constexpr std::uint64_t kComplexBytes = sizeof(ComplexValue);
constexpr std::uint64_t kDoubleBytes = sizeof(double);

std::string Hz(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

template <typename Vector>
std::uint64_t CapacityBytes(const Vector& v) {
    return static_cast<std::uint64_t>(v.capacity()) * sizeof(typename Vector::value_type);
}

std::uint64_t SizeBytes(const AlignedComplexBuffer& b) { return static_cast<std::uint64_t>(b.size()) * kComplexBytes; }

// Adds the entries of `more` to `into`, keeping the larger value per name (arrays that held nothing are left out:
// the other chain's).
void KeepLarger(HeldBytes& into, const HeldBytes& more) {
    for (const auto& entry : more) {
        if (entry.second == 0) {
            continue;
        }
        auto found = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.first == entry.first; });
        if (found == into.end()) {
            into.push_back(entry);
        } else {
            found->second = std::max(found->second, entry.second);
        }
    }
}

} // namespace

// ---- block states and workspaces ----

ChainBlock::~ChainBlock() {
    if (onRelease) {
        onRelease(Held());
    }
}

HeldBytes ChainBlock::Held() const {
    const SymbolBlock& y = symbolBlock;
    return {{"filtered blocks", SizeBytes(filtered)},
            {"block symbols", CapacityBytes(y.samples) + CapacityBytes(y.decisions)},
            {"block symbol positions", CapacityBytes(y.positions)},
            {"block events", CapacityBytes(y.events.events)},
            {"block residual tails", CapacityBytes(y.tail)},
            {"block rebuilt carriers", CapacityBytes(y.reference)}};
}

void ChainWorkspace::ReserveSpline(std::size_t n) {
    spline.d.reserve(n);
    spline.slopes.reserve(n);
}

ChainWorkspace::~ChainWorkspace() {
    if (onRelease) {
        onRelease(Held());
    }
}

HeldBytes ChainWorkspace::Held() const {
    return {{"low-pass work", SizeBytes(lowpass)},
            {"residual-carrier phasors", CapacityBytes(phasors)},
            {"symbol-grid work", CapacityBytes(symbolGrid)},
            {"short-block padding", CapacityBytes(padded)},
            {"carrier search", static_cast<std::uint64_t>(carrier.lines.HeldBytes())},
            {"offset-QPSK search", static_cast<std::uint64_t>(carrier.offsetQpsk.HeldBytes())},
            {"spline scratch", CapacityBytes(spline.d) + CapacityBytes(spline.slopes)},
            {"pulse-shaping work", SizeBytes(shaping.transform)},
            {"segmented pulse shaping", CapacityBytes(shaping.carry) + SizeBytes(shaping.segment)},
            {"symbol-train shaping", static_cast<std::uint64_t>(shaping.trainBytes)},
            {"filtered block", SizeBytes(filtered)},
            {"symbol-grid block", CapacityBytes(locked)},
            {"symbols without the carrier", CapacityBytes(rotated) + CapacityBytes(instants)},
            {"stitched events", CapacityBytes(kept)},
            {"rebuilt carrier", CapacityBytes(reference)}};
}

// ---- the plan ----

std::vector<std::pair<CancellationChain::StepKind, PipelineStep>>
CancellationChain::StepPlan(const ChainOptions& options) {
    if (!options.enhanced) {
        return {{StepKind::kLowpass, {"low-pass", false, 0, 0}},
                {StepKind::kSetUp, {"first-block set-up", true, 0, 0}},
                {StepKind::kRebuild, {"rebuild", false, 0, 0}},
                {StepKind::kCancel, {"cancel", true, 0, 0}}};
    }
    // The reaches depend on the switches alone (the code does not change them), so that RunSizes can size the walk.
    const EnhancedSwitches& on = options.switches;
    const int window = std::clamp(on.windowBlocks, 0, kMaxWindowBlocks);
    const int neighbours = on.stitching ? 1 : 0;
    const int taps = std::max(std::clamp(on.tapBlocks, 0, kMaxWindowBlocks), neighbours);
    return {{StepKind::kSymbols, {"symbols", false, 0, 0}},
            {StepKind::kCarrier, {"carrier", true, 0, 0}},
            {StepKind::kWindow, {"window", true, window, window}},
            {StepKind::kEvents, {"rebuild", false, neighbours, neighbours}},
            {StepKind::kTaps, {"taps", false, taps, taps, true}},
            {StepKind::kJoin, {"join", false, 0, on.crossFade ? 1 : 0}}};
}

std::vector<PipelineStep> CancellationChain::StepsFor(const ChainOptions& options) {
    std::vector<PipelineStep> steps;
    for (const auto& [kind, step] : StepPlan(options)) {
        steps.push_back(step);
    }
    return steps;
}

namespace {

// The carrier searches' scratch, per workspace; the searches report their own bounds (in bytes).
void AddCarrierSearches(BufferPlan& plan, const RunSettings& s, int N, const ChainStages& stages) {
    const int carrierOrder = LookupModulation(s.sampleRate, s.modulationCode, 1.0).fftOrder;
    plan.Add("carrier search", BufferScope::kWorkspace,
             static_cast<std::int64_t>(CarrierSearchScratch::BytesFor(N, carrierOrder, s.modulationCode == 3)), 1);
    plan.Add("offset-QPSK search", BufferScope::kWorkspace,
             UsesOffsetQpskLines(stages) ? static_cast<std::int64_t>(OffsetQpskScratch::BytesFor(N, carrierOrder))
                                         : 0,
             1);
}

// The run-wide arrays both chains' set-ups hold; arrays a stage holds only for a while are counted as if held
// throughout.
void AddRunWideSetUp(BufferPlan& plan, const RunSizes& z) {
    const std::int64_t N = z.blockLength;
    const std::int64_t n = z.lockedLength;
    plan.Add("low-pass design", BufferScope::kRun, 4 * (z.overlap + 1), kDoubleBytes); // taps and design arrays
    plan.Add("low-pass spectrum", BufferScope::kRun, N, kComplexBytes);
    plan.Add("time grids", BufferScope::kRun, N + n, kDoubleBytes);
    plan.Add("pulse", BufferScope::kRun, 2 * z.pulseLength, kDoubleBytes); // the set-up's and the shaper's copy
    plan.Add("pulse spectrum", BufferScope::kRun, z.shaping.spectrum, kComplexBytes);
    plan.Add("short-block pulse spectrum", BufferScope::kRun, z.shaping.transform, kComplexBytes);
}

// The enhanced chain's arrays (ChainStages::symbolSteps).
BufferPlan PlanSymbolBuffers(const RunSettings& s, const RunSizes& z, const ChainStages& stages) {
    const std::int64_t N = z.blockLength;
    const std::int64_t n = z.lockedLength;
    const std::int64_t symbols = SymbolsPerBlockBound(s, z);
    BufferPlan plan;
    AddRunWideSetUp(plan, z);
    plan.Add("spline knots", BufferScope::kRun, 3 * N, kDoubleBytes); // spacings and the elimination's factors
    plan.Add("spline query intervals", BufferScope::kRun, n, sizeof(int)); // the symbol grid's queries
    plan.Add("knot band rows", BufferScope::kRun, 3 * N, kDoubleBytes); // while knots are made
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
    plan.Add("block residual tails", BufferScope::kBlock, z.overlap / 2, kComplexBytes);
    plan.Add("block rebuilt carriers", BufferScope::kBlock, N, kComplexBytes);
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
    return plan;
}

} // namespace

std::int64_t SymbolsPerBlockBound(const RunSettings& s, const RunSizes& z) {
    const double rate = static_cast<double>(std::clamp<std::int64_t>(s.sampleRate, 1, kMaxSampleRate));
    SymbolRateRange range = SymbolRatesFor(rate, s.bandwidth, s.symbolRate);
    const double highest = std::min(std::max(range.highest, range.lowest), rate);
    const double sps = highest > 0.0 ? SamplesPerSymbol(rate, highest) : 2.0;
    // Instants k, k + sps, ... below n; offset QPSK's two rails take two entries each.
    const std::int64_t instants = static_cast<std::int64_t>(static_cast<double>(z.lockedLength) / std::max(sps, 2.0)) + 2;
    return s.modulationCode == 9 ? 2 * instants : instants;
}

BufferPlan CancellationChain::PlanBuffers(const RunSettings& s, const RunSizes& z) {
    const ChainStages stages = ChooseStages(s.chain, s.modulationCode);
    if (stages.symbolSteps) {
        return PlanSymbolBuffers(s, z, stages);
    }
    const std::int64_t N = z.blockLength;
    const std::int64_t n = z.lockedLength;
    BufferPlan plan;
    AddRunWideSetUp(plan, z);
    plan.Add("spline knots", BufferScope::kRun, 3 * (N + n), kDoubleBytes); // spacings and the elimination's factors
    plan.Add("spline query intervals", BufferScope::kRun, N + n, sizeof(int)); // both grids' queries
    plan.Add("knot band rows", BufferScope::kRun, 3 * std::max(N, n), kDoubleBytes); // while knots are made
    plan.Add("timing phasors", BufferScope::kRun, n, kComplexBytes);
    if (z.symbolRateSize > 0) {
        plan.Add("symbol-rate spectrum", BufferScope::kRun, z.symbolRateSize, kComplexBytes);
    }
    if (z.previewSamples > 0) {
        // The preview padded, filtered and the filter's transform over c points, and the refined estimator's
        // spectrum of at least 2c points.
        plan.Add("symbol-rate preview", BufferScope::kRun, 4 * z.previewPoints, kComplexBytes);
        plan.Add("refined symbol-rate spectrum", BufferScope::kRun,
                 std::max(z.symbolRateSize, 2 * z.previewPoints), kComplexBytes);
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

PipelineMargins CancellationChain::MarginsFor(const RunSettings& s) {
    const PipelineReach reach = ReachOf(StepsFor(s.chain));
    PipelineMargins margins;
    margins.after = reach.lookAhead;
    if (s.chain.enhanced) {
        // What a block's residual reads from earlier blocks: its taps' window (K back), whose normal equations come
        // from rebuilds with the events of one block more, whose carrier and timing came from a window J further
        // back; and the carrier carried from block to block and the learned points, measured to settle within
        // kEnhancedSettleBlocks blocks.
        const EnhancedSwitches& on = s.chain.switches;
        const int window = std::clamp(on.windowBlocks, 0, kMaxWindowBlocks);
        const int taps = std::clamp(on.tapBlocks, 0, kMaxWindowBlocks);
        const int reads = taps + (on.stitching ? 1 : 0) + window;
        margins.before = std::max(reads, kEnhancedSettleBlocks);
        return margins;
    }
    const std::int64_t N = std::int64_t{1} << std::clamp(s.blockExponent, 6, 26);
    const std::int64_t advance = N - N / 32;
    // The adaptive canceller starts from zero weights and converges over the first samples of a run: within 0.5 dB
    // of its final depth after about 130 thousand samples at 96 kHz (600 Bd), 300 thousand at 8 kHz (500 Bd), 2.9
    // million at 1 MHz (250 kBd) and 4 million at 10 MHz (2.5 MBd) on the bench scenes. 2^23 samples before a block,
    // or 8 blocks if they are more.
    constexpr std::int64_t kSettleSamples = std::int64_t{1} << 23;
    margins.before = std::max<std::int64_t>(8, (kSettleSamples + advance - 1) / advance);
    margins.before += reach.lookBack;
    return margins;
}

// ---- run operations ----

std::string CancellationChain::Prepare(std::int64_t sampleRate, double bandwidth, int overlap) {
    if (sampleRate > kMaxSampleRate) {
        return "sample rate must not exceed " + std::to_string(kMaxSampleRate) + " Hz (got " +
               std::to_string(sampleRate) + ")";
    }
    if (!(bandwidth >= 0.0)) {
        return "bandwidth must not be negative (got " + Hz(bandwidth) + ")";
    }
    sampleRate_ = sampleRate;
    rate_ = static_cast<double>(sampleRate);
    bandwidth_ = bandwidth;
    overlap_ = overlap;
    cutoff_ = bandwidth / rate_ * 1.35;
    taps_.clear();
    if (!(cutoff_ > 1.0)) {
        taps_ = DesignLowpass(overlap, cutoff_);
    }
    return {};
}

std::string CancellationChain::Begin(const RunSettings& settings, const RunSizes& sizes) {
    const double rate = static_cast<double>(settings.sampleRate);
    const double bandwidth = settings.bandwidth;
    const double symbolRate = settings.symbolRate;
    const int blockLength = static_cast<int>(sizes.blockLength);
    if (!(symbolRate > 0.0) && !(bandwidth > 0.0)) {
        return "bandwidth must be above 0 Hz when the symbol rate is to be estimated (symbol rate 0 or less)";
    }
    if (symbolRate > rate) {
        return "symbol rate must not exceed the sample rate (got " + Hz(symbolRate) + " Bd at " + Hz(rate) + " Hz)";
    }
    // The pulse grows as the rate falls, the symbol-locked block as it rises; both must fit the pulse-shaping
    // transform over every rate the first block can end up with.
    const SymbolRateRange range = SymbolRatesFor(rate, bandwidth, symbolRate);
    for (const double S : {range.lowest, range.highest}) {
        const double sps = SamplesPerSymbol(rate, S);
        const double lockedLength = static_cast<double>(blockLength) / rate * std::round(sps * S);
        if (!(sps * 100.0 + lockedLength <= std::ldexp(1.0, kMaxShapingOrder))) {
            return "symbol rate " + Hz(S) + " Bd does not fit " + Hz(rate) + " Hz with blocks of 2^" +
                   std::to_string(settings.blockExponent) + ": pulse shaping would need a transform of more than 2^" +
                   std::to_string(kMaxShapingOrder) + " points";
        }
    }

    blockLength_ = blockLength;
    order_ = settings.blockExponent;
    symbolRateArgument_ = symbolRate;
    rateFromStretch_ = settings.symbolRateFromStretch;
    code_ = settings.modulationCode;
    sizes_ = sizes;
    plan_ = PlanBuffers(settings, sizes);
    stages_ = ChooseStages(options_, code_);
    recordingGrid_.resize(static_cast<std::size_t>(blockLength));
    for (int i = 0; i < blockLength; ++i) {
        recordingGrid_[static_cast<std::size_t>(i)] = static_cast<double>(i);
    }
    setup_ = SymbolSetup{};
    previewRate_ = -1.0;
    DropReusedWork();
    if (!taps_.empty()) {
        // Made on a thread of its own while the recording is opened and its first block read, which the first
        // low-pass step waits for: the transform's first plan alone takes about 40 ms at 2^20 points.
        tapSpectrumMade_ = std::async(std::launch::async, [this]() {
                               tapSpectrum_ = TapSpectrum(order_, taps_.data(), static_cast<int>(taps_.size()));
                           }).share();
    }
    figures_ = Figures();
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        held_.clear();
    }
    steps_ = StepPlan(options_);
    runThreads_ = settings.threads;
    learned_ = {};
    pointSums_.clear();
    pointCounts_.clear();
    pointTurns_.clear();
    haveLearnedCarrier_ = false;
    learnedCarrier_ = {0.0, 0.0};
    symbolPower_ = 0;
    carriedValid_ = false;
    pulseTable_.reset();
    // The enhanced chain sets the symbols up before block 0: here when it wants no preview (the rate is given),
    // else from the preview.
    if (stages_.symbolSteps && PreviewLength() == 0) {
        StageTimer timer(Stage::kSetUp);
        SetUpSymbols(symbolRate, runThreads_);
        figures_ = Figures();
    }
    return {};
}

const ComplexValue* CancellationChain::TapSpectrumData() const {
    tapSpectrumMade_.get(); // rethrows what the thread threw
    return tapSpectrum_.data();
}

void CancellationChain::DropReusedWork() {
    if (tapSpectrumMade_.valid()) {
        tapSpectrumMade_.wait();
        tapSpectrumMade_ = {};
    }
    tapSpectrum_ = AlignedComplexBuffer();
    shaper_ = PulseShaper();
    recordingKnots_ = SplineKnots{};
    symbolKnots_ = SplineKnots{};
    timingPhasors_ = {};
}

std::int64_t CancellationChain::PreviewLength() const {
    if (stages_.symbolSteps) {
        return sizes_.previewSamples;
    }
    return stages_.symbolRateFromPreview && !(symbolRateArgument_ > 0.0) ? sizes_.previewSamples : 0;
}

void CancellationChain::TakePreview(const ComplexValue* samples, std::int64_t count) {
    if (count <= 0) {
        return;
    }
    if (!(symbolRateArgument_ > 0.0)) {
        EstimateRateFromPreview(samples, count);
    }
    if (stages_.symbolSteps) {
        {
            StageTimer timer(Stage::kSetUp);
            SetUpSymbols(symbolRateArgument_ > 0.0 ? symbolRateArgument_ : previewRate_, runThreads_);
        }
        if (stages_.symbols.learnedPoints > 0) {
            LearnPoints(samples, count);
        }
        figures_ = Figures();
    }
}

void CancellationChain::EstimateRateFromPreview(const ComplexValue* samples, std::int64_t count) {
    StageTimer timer(Stage::kSetUp);
    // c: the largest power of two not above count, but at least N (a shorter preview is padded as block 0 is).
    int order = order_;
    while ((std::int64_t{1} << (order + 1)) <= count) {
        ++order;
    }
    const auto c = std::size_t{1} << order;
    LargeVector<ComplexValue> padded;
    if (static_cast<std::size_t>(count) < c) {
        padded.assign(c, ComplexValue{0.0, 0.0});
        std::copy(samples, samples + count, padded.begin());
        samples = padded.data();
    }
    AlignedComplexBuffer filtered(c);
    if (taps_.empty()) {
        std::copy(samples, samples + c, filtered.data());
    } else {
        const AlignedComplexBuffer spectrum = TapSpectrum(order, taps_.data(), static_cast<int>(taps_.size()));
        AlignedComplexBuffer scratch(c);
        LowpassFilterBlock(order, samples, filtered.data(), static_cast<int>(c), spectrum.data(),
                           static_cast<int>(taps_.size()), scratch.data());
    }
    padded = {};
    previewRate_ = stages_.symbolRate(sampleRate_, bandwidth_, filtered.data(), static_cast<int>(c));
}

void CancellationChain::Release() {
    taps_ = {};
    recordingGrid_ = {};
    setup_ = SymbolSetup{};
    stages_ = ChainStages{};
    learned_ = {};
    pointSums_ = {};
    pointCounts_ = {};
    pointTurns_ = {};
    pulseTable_.reset();
    spareReferences_ = {};
    DropReusedWork();
}

SetupFigures CancellationChain::Figures() const {
    SetupFigures f;
    f.cutoff = cutoff_;
    f.lowpassTaps = static_cast<int>(taps_.size());
    f.symbolRate = setup_.symbolRate;
    f.symbolRateEstimated = !(symbolRateArgument_ > 0.0) || rateFromStretch_;
    f.samplesPerSymbol = setup_.samplesPerSymbol;
    f.lockedRate = setup_.lockedRate;
    f.resampledLength = setup_.lockedLength;
    f.pulseLength = static_cast<int>(setup_.pulse.size());
    return f;
}

// ---- the pipeline ----

std::unique_ptr<BlockState> CancellationChain::NewBlockState() {
    auto state = std::make_unique<ChainBlock>();
    if (stages_.symbolSteps) {
        ReserveSymbolBlock(*state);
    }
    // The standard chain's filtered block is made by the block's first low-pass step, on the thread that runs it,
    // so that a run's first touch of these arrays is spread over its workers instead of done before the first read.
    state->onRelease = [this](const HeldBytes& held) { NoteHeld(held); };
    return state;
}

std::unique_ptr<StepWorkspace> CancellationChain::NewWorkspace() {
    auto ws = std::make_unique<ChainWorkspace>();
    ws->lowpass = AlignedComplexBuffer(static_cast<std::size_t>(plan_.Count("low-pass work")));
    if (stages_.symbolSteps) {
        ReserveSymbolWorkspace(*ws);
    } else {
        ws->phasors.resize(static_cast<std::size_t>(plan_.Count("residual-carrier phasors")));
    }
    ws->padded.reserve(static_cast<std::size_t>(plan_.Count("short-block padding")));
    ws->carrier.lines.powered.reserve(static_cast<std::size_t>(blockLength_));
    ws->onRelease = [this](const HeldBytes& held) { NoteHeld(held); };
    return ws;
}

int CancellationChain::OutputLength() const { return stages_.symbolSteps ? blockLength_ : 0; }

void CancellationChain::SizeForSetup(ChainWorkspace& ws) const {
    // The arrays that depend on the symbol rate, once it is known: for a full block of n symbol-grid values.
    ws.ReserveSpline(static_cast<std::size_t>(setup_.lockedLength));
    shaper_.Reserve(ws.shaping);
    ws.sized = true;
}

void CancellationChain::NoteHeld(const HeldBytes& held) const {
    std::lock_guard<std::mutex> lock(heldMutex_);
    KeepLarger(held_, held);
}

HeldBytes CancellationChain::HeldHighWater() const {
    std::lock_guard<std::mutex> lock(heldMutex_);
    return held_;
}

void CancellationChain::RunStep(int step, StepContext& context) {
    const WalkBlock& block = context.Block();
    auto& state = static_cast<ChainBlock&>(*block.state);
    auto& ws = static_cast<ChainWorkspace&>(context.Workspace());
    switch (steps_.at(static_cast<std::size_t>(step)).first) {
    case StepKind::kLowpass:
        FilterBlock(ws, block, state);
        return;
    case StepKind::kSetUp:
        if (setup_.symbolRate < 0.0) {
            SetUpFirstBlock(state, context.Threads());
        }
        return;
    case StepKind::kRebuild:
        RebuildBlock(ws, block, state);
        return;
    case StepKind::kCancel:
        CancelBlock(block, state);
        return;
    case StepKind::kSymbols:
        state.output = block.output;
        state.setup = figures_;
        SymbolsStep(ws, block, state.symbolBlock);
        return;
    case StepKind::kCarrier:
        CarrierStep(ws, block, state);
        return;
    case StepKind::kWindow:
        WindowStep(ws, context);
        return;
    case StepKind::kEvents:
        EventsStep(ws, context);
        return;
    case StepKind::kTaps:
        TapsStep(context);
        return;
    case StepKind::kJoin:
        JoinStep(context);
        return;
    }
}

BlockOutcome CancellationChain::Outcome(const BlockState& state) const {
    const auto& s = static_cast<const ChainBlock&>(state);
    return {stages_.symbolSteps ? s.output : s.filtered.data(), &s.estimates, &s.setup};
}

void CancellationChain::FilterBlock(ChainWorkspace& ws, const WalkBlock& block, ChainBlock& state) const {
    StageTimer timer(Stage::kLowpass);
    const int E = block.count;
    const ComplexValue* input = stages_.shortBlock(block.received, E, blockLength_, ws.padded);
    if (state.filtered.size() == 0) {
        state.filtered = AlignedComplexBuffer(static_cast<std::size_t>(plan_.Count("filtered blocks")));
    }
    ComplexValue* y = state.filtered.data();
    if (taps_.empty()) {
        // A cut-off above the Nyquist frequency: nothing to filter away.
        std::copy(input, input + E, y);
        std::fill(y + E, y + blockLength_, ComplexValue{0.0, 0.0});
        return;
    }
    LowpassFilterBlock(order_, input, y, E, TapSpectrumData(), static_cast<int>(taps_.size()), ws.lowpass.data());
}

void CancellationChain::SetUpFirstBlock(const ChainBlock& first, int threads) {
    StageTimer timer(Stage::kSetUp);
    double S = symbolRateArgument_;
    if (!(S > 0.0)) {
        S = previewRate_ >= 0.0 ? previewRate_
                                : stages_.symbolRate(sampleRate_, bandwidth_, first.filtered.data(), blockLength_);
    }
    SetUpSymbols(S, threads);
}

void CancellationChain::SetUpSymbols(double S, int threads) {
    if (bandwidth_ * 0.125 > std::fabs(S)) {
        S = bandwidth_;
    }
    SymbolSetup setup;
    setup.symbolRate = S;
    setup.samplesPerSymbol = static_cast<int>(SamplesPerSymbol(rate_, S));
    const int sps = setup.samplesPerSymbol;
    setup.lockedRate = std::round(static_cast<double>(sps) * S);
    const double B = setup.lockedRate;
    setup.lockedLength = static_cast<int>(static_cast<double>(blockLength_) / rate_ * B);
    const int n = setup.lockedLength;
    setup.symbolGrid.resize(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        setup.symbolGrid[static_cast<std::size_t>(j)] = static_cast<double>(j) / B * rate_;
    }
    int length = 0;
    setup.pulse = RootRaisedCosine(kPulseRollOff, sps, length);
    setup_ = std::move(setup);

    // What every full block reuses: a full block has E = N knots at the recording's times and n at rate B.
    // The spectra and phasors do not depend on the knots: with a second thread they are made meanwhile.
    const auto spectraAndPhasors = [this, n, S, B]() {
        // Decided symbols come every sps values (staggered ones, code 9, every sps / 2).
        shaper_ = PulseShaper(setup_.pulse, std::max(n, 1), code_ == 9 ? setup_.samplesPerSymbol / 2
                                                                       : setup_.samplesPerSymbol);
        timingPhasors_.resize(static_cast<std::size_t>(n));
        TimingPhasors(timingPhasors_.data(), n, S, B);
    };
    std::future<void> helper;
    if (threads > 1) {
        helper = std::async(std::launch::async, spectraAndPhasors);
    }
    if (PrepareSplineKnots(recordingGrid_.data(), blockLength_, recordingKnots_)) {
        PrepareSplineQueries(recordingKnots_, setup_.symbolGrid.data(), n);
    }
    if (!stages_.symbolSteps && PrepareSplineKnots(setup_.symbolGrid.data(), n, symbolKnots_)) {
        // The rebuild on the symbol grid resamples back from it.
        PrepareSplineQueries(symbolKnots_, recordingGrid_.data(), blockLength_);
    }
    if (helper.valid()) {
        helper.get(); // rethrows what the helper threw
    } else {
        spectraAndPhasors();
    }
    figures_ = Figures();
}

void CancellationChain::ToSymbolGrid(ChainWorkspace& ws, const ComplexValue* Y, int E, const SymbolSetup& setup,
                                     ComplexValue* W, int nE) const {
    {
        // A block too short for a spline gives no samples: zeros, not what an earlier block left in the buffer.
        StageTimer timer(Stage::kResampleTo);
        const SplineKnots* knots = &recordingKnots_;
        if (E != blockLength_) {
            PrefixSplineKnots(recordingKnots_, E, ws.shortKnots);
            knots = &ws.shortKnots;
        }
        if (!SplineResample(*knots, Y, setup.symbolGrid.data(), W, nE, ws.spline)) {
            std::fill(W, W + nE, ComplexValue{0.0, 0.0});
        }
    }
    StageTimer timer(Stage::kShape);
    stages_.matchedFilter(shaper_, W, nE, ws.shaping);
}

void CancellationChain::RebuildBlock(ChainWorkspace& ws, const WalkBlock& block, ChainBlock& state) const {
    const int E = block.count;
    const SymbolSetup& setup = setup_;
    const double B = setup.lockedRate;
    const auto n = static_cast<std::size_t>(setup.lockedLength);
    if (!ws.sized) {
        SizeForSetup(ws);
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
    const ModulationParams params = LookupModulation(sampleRate_, code_, 1.0);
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
        const int stride = code_ == 9 ? setup.samplesPerSymbol / 2 : setup.samplesPerSymbol;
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

void CancellationChain::CancelBlock(const WalkBlock& block, ChainBlock& state) {
    StageTimer timer(Stage::kCancel);
    // The residual over the rebuilt carrier: each of its values is read before the residual's is written there.
    stages_.canceller->Cancel(block.received, state.filtered.data(), state.filtered.data(), block.count,
                              state.estimates.weights);
}

} // namespace zel
