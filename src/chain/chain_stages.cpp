#include "chain/chain_stages.h"

#include <algorithm>
#include <cmath>

#include "cancel/least_squares.h"
#include "decide/decisions.h"
#include "driver/block_sizes.h"
#include "driver/run_sizes.h"
#include "dsp/modulation.h"
#include "estimate/carrier_tracking.h"
#include "estimate/offset_qpsk.h"
#include "estimate/symbol_rate.h"
#include "estimate/timing.h"

namespace zel {
namespace {

int Log2(int count) {
    int order = 0;
    while ((std::int64_t{1} << order) < count) {
        ++order;
    }
    return order;
}

// ---- symbol rate ----
double LineRate(std::int64_t sampleRate, double bandwidth, const ComplexValue* filtered, int count) {
    const SymbolRateParams params{sampleRate, bandwidth, SymbolRateSearchOrder(sampleRate, count)};
    return params.EstimateSymbolRate(filtered, count);
}

// The line placed between bins, in a spectrum twice as long as the samples (the placement needs no finer bins;
// the standard estimate's half-hertz bins took 2^25 points at 10 MHz), searched from 10 % below the rate whose
// occupied band is the bandwidth given.
double RefinedLineRate(std::int64_t sampleRate, double bandwidth, const ComplexValue* filtered, int count) {
    const SymbolRateParams params{sampleRate, bandwidth, Log2(count) + 1, LowestSearchedSymbolRate(bandwidth)};
    return params.EstimateSymbolRateRefined(filtered, count);
}

// ---- short blocks ----
const ComplexValue* BufferTail(const ComplexValue* block, int /*count*/, int /*blockLength*/,
                               LargeVector<ComplexValue>& /*padded*/) {
    return block;
}

const ComplexValue* ZeroTail(const ComplexValue* block, int count, int blockLength, LargeVector<ComplexValue>& padded) {
    if (count >= blockLength) {
        return block;
    }
    padded.assign(static_cast<std::size_t>(blockLength), ComplexValue{0.0, 0.0});
    std::copy(block, block + count, padded.begin());
    return padded.data();
}

// ---- carrier ----
CarrierFound PowerLine(const ComplexValue* filtered, int blockLength, const ModulationParams& p, double /*S*/,
                       CarrierScratch& scratch) {
    return {
        EstimateCarrier(filtered, blockLength, p.fftOrder, p.sampleRate, p.modulationCode, p.powerOrder, scratch.lines),
        0.0};
}

CarrierFound NotchedPowerLine(const ComplexValue* filtered, int blockLength, const ModulationParams& p, double /*S*/,
                              CarrierScratch& scratch) {
    return {EstimateCarrierNotched(filtered, blockLength, p.fftOrder, p.sampleRate, p.powerOrder, scratch.lines), 0.0};
}

CarrierFound OffsetQpskLines(const ComplexValue* filtered, int blockLength, const ModulationParams& p, double S,
                             CarrierScratch& scratch) {
    const OffsetQpskEstimate lines =
        EstimateOffsetQpsk(filtered, blockLength, p.fftOrder, p.sampleRate, S, scratch.offsetQpsk);
    return {{lines.frequency, lines.phase}, lines.timing};
}

// ---- matched filter ----
void NoMatchedFilter(const PulseShaper& /*shaper*/, ComplexValue* /*block*/, int /*count*/,
                     PulseShaperScratch& /*scratch*/) {}

void PulseMatchedFilter(const PulseShaper& shaper, ComplexValue* block, int count, PulseShaperScratch& scratch) {
    shaper.Shape(block, count, scratch);
}

// ---- timing ----
TimingFound SquareLawTiming(const ComplexValue* block, int count, const SymbolSetup& setup, const ComplexValue* phasors,
                            const CarrierFound& /*carrier*/) {
    TimingFound found;
    found.tau = EstimateTiming(block, count, setup.symbolRate, setup.lockedRate, phasors);
    // A block without a finite timing (not-a-number samples) decides from its first sample.
    if (std::isfinite(found.tau)) {
        const int sps = setup.samplesPerSymbol;
        found.first = (static_cast<int>(std::round(found.tau)) + sps) % sps;
    }
    return found;
}

TimingFound LineTiming(const ComplexValue* /*block*/, int /*count*/, const SymbolSetup& setup,
                       const ComplexValue* /*phasors*/, const CarrierFound& carrier) {
    TimingFound found;
    found.tau = carrier.lineTiming * setup.lockedRate;
    if (std::isfinite(found.tau)) {
        const int sps = setup.samplesPerSymbol;
        found.first = (static_cast<int>(std::round(found.tau)) % sps + sps) % sps;
    }
    return found;
}

// ---- decisions ----
// Whole symbol periods from k on; code 9 (staggered) leaves the last one undecided.
int DecideWholePeriods(const ComplexValue* block, ComplexValue* symbols, int count, int first, int sps, int code) {
    DecideSymbols(block + first, symbols + first, (count - first) / sps, sps, code);
    const int decided = count > first ? (count - first) / sps : 0;
    return ModulationOf(code).staggered ? std::max(decided - 1, 0) : decided;
}

// ---- decisions on symbols taken at their instants ----
void DecideByCode(const ComplexValue* symbols, ComplexValue* decisions, int count, int code,
                  const LearnedConstellation& /*learned*/) {
    DecideSymbols(symbols, decisions, count, 1, code);
}

// Offset QPSK: the sign of the real part on the real rail, of the imaginary part on the imaginary rail.
void DecideRails(const ComplexValue* symbols, ComplexValue* decisions, int count, int /*code*/,
                 const LearnedConstellation& /*learned*/) {
    for (int i = 0; i < count; ++i) {
        decisions[i] = i % 2 == 0 ? ComplexValue{symbols[i].re >= 0.0 ? 1.0 : -1.0, 0.0}
                                  : ComplexValue{0.0, symbols[i].im >= 0.0 ? 1.0 : -1.0};
    }
}

void DecideLearned(const ComplexValue* symbols, ComplexValue* decisions, int count, int /*code*/,
                   const LearnedConstellation& learned) {
    DecideNearest(learned, symbols, decisions, count, 0, 1);
}

// ---- carrier refinement ----
CarrierRefinement KeepCarrier(const ComplexValue* /*received*/, const ComplexValue* /*rebuilt*/, int /*count*/,
                              std::int64_t /*sampleRate*/, CarrierEstimate coarse) {
    return {coarse, false};
}

// ---- cancellers ----
class AdaptiveCancellation final : public CancellerStage {
public:
    void Cancel(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual, int count,
                std::vector<ComplexValue>& weights) override {
        CancelBlock(state_, received, reference, residual, count);
        weights.assign(state_.slots.begin(), state_.slots.begin() + state_.tapCount);
    }

private:
    AdaptiveCanceller state_ = MakeChainCanceller();
};

} // namespace

ModulationParams CarrierSearchParams(std::int64_t sampleRate, int code, int blockExponent) {
    ModulationParams params = LookupModulation(sampleRate, code, 1.0);
    params.fftOrder = std::min(
        params.fftOrder, std::clamp(blockExponent, kMinBlockExponent, kMaxBlockExponent) + kCarrierOversamplingOrder);
    return params;
}

int SymbolRateSearchOrder(std::int64_t sampleRate, int count) {
    const int order =
        SymbolRateSpectrumOrder(static_cast<double>(std::clamp<std::int64_t>(sampleRate, 1, kMaxSampleRate)));
    return std::min(order, Log2(count) + kCarrierOversamplingOrder + 1);
}

bool PadsShortBlocks(const ChainStages& stages) { return stages.shortBlock == ZeroTail; }
bool UsesOffsetQpskLines(const ChainStages& stages) { return stages.carrier == OffsetQpskLines; }

ChainStages StandardStages(int code) {
    const Modulation& m = ModulationOf(code);
    ChainStages stages;
    stages.symbolRate = LineRate;
    stages.shortBlock = BufferTail;
    stages.carrier = m.notchedSearch ? NotchedPowerLine : PowerLine;
    stages.matchedFilter = NoMatchedFilter;
    stages.timing = SquareLawTiming;
    stages.decisions = DecideWholePeriods;
    stages.refinement = KeepCarrier;
    stages.canceller = std::make_unique<AdaptiveCancellation>();
    return stages;
}

ChainStages EnhancedStages(const EnhancedSwitches& on, int code) {
    const Modulation& m = ModulationOf(code);
    ChainStages stages;
    // The shifts' phasors need not be exact to the last bit: exact every few hundred samples, turned in between.
    stages.mixPhasors = OscillatorPhasorsStepped;
    const bool learned = on.learnedPoints && m.learnedPoints > 0;
    stages.symbolRate = RefinedLineRate;
    stages.symbolRateFromPreview = true;
    stages.shortBlock = ZeroTail;
    stages.carrier = m.staggered ? OffsetQpskLines : m.notchedSearch ? NotchedPowerLine : PowerLine;
    stages.matchedFilter = PulseMatchedFilter;
    stages.timing = m.staggered ? LineTiming : SquareLawTiming;
    stages.refinement = KeepCarrier; // refined from the symbols in the carrier step
    SymbolStages& y = stages.symbols;
    y.decisions = m.staggered ? DecideRails : learned ? DecideLearned : DecideByCode;
    y.learnedPoints = learned ? m.learnedPoints : 0;
    y.pointUpdate = learned && on.pointUpdate;
    y.tracking = on.tracking && !m.staggered;
    y.searchEveryBlock = !y.tracking;
    y.carrierShift = on.carrierShift && !m.staggered && !learned;
    y.aliasSteps = m.staggered || learned ? 0 : std::clamp(on.aliasSteps, 0, kMaxAliasSteps);
    y.aliasOnJumps = on.aliasOnJumps;
    y.lockCoherence = kTrackingCoherence;
    y.lockSpread = kTrackingSpread;
    y.foldPower = m.powerOrder;
    y.timingFold = m.staggered ? 2 : 1;
    y.windowBlocks = std::clamp(on.windowBlocks, 0, kMaxWindowBlocks);
    y.phaseWindow = on.phaseWindow && y.windowBlocks > 0;
    y.phaseDegree = std::clamp(on.phaseDegree, -1, 3);
    y.timingWindow = on.timingWindow && y.windowBlocks > 0;
    y.timingDegree = std::clamp(on.timingDegree, 0, 3);
    y.endWindow = on.endWindow && (y.phaseWindow || y.timingWindow);
    y.stitching = on.stitching;
    y.pulseSpan = std::clamp(on.pulseSpan, 0, kMaxPulseSpan);
    y.rollOffChoice = on.rollOffChoice;
    y.tapBlocks = std::clamp(on.tapBlocks, 0, kMaxWindowBlocks);
    y.correctionFilter = on.correctionFilter;
    y.whitenedTaps = on.whitenedTaps;
    y.gainTrack = on.gainTrack && !m.staggered;
    y.amplifierTerms = on.amplifierTerms;
    y.gainTrackBlocks = std::clamp(on.gainTrackBlocks, 0, y.windowBlocks);
    y.trackedDecisions = on.trackedDecisions;
    y.cleanedTrack = on.cleanedTrack;
    y.sampleTrack = on.sampleTrack;
    y.endFits = on.endFits;
    y.presence = on.presence && !m.staggered;
    y.crossFade = on.crossFade;
    return stages;
}

} // namespace zel
