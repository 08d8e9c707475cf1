// The enhanced chain's steps (enhanced_chain.h lists them): symbols taken at their instants, the carrier tracked and
// refined from them, fits over a window of blocks, the rebuild from symbol events, taps shared by a window of
// blocks, the stretch's ends and the joins.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "cancel/edge_fit.h"
#include "cancel/join_blend.h"
#include "cancel/ring_gains.h"
#include "cancel/whitened_taps.h"
#include "cancel/window_least_squares.h"
#include "chain/enhanced_chain.h"
#include "decide/symbol_oracle.h"
#include "driver/stage_times.h"
#include "dsp/block_filter.h"
#include "dsp/oscillator.h"
#include "estimate/carrier_tracking.h"
#include "estimate/predictable_interference.h"
#include "estimate/sample_gain_track.h"
#include "estimate/symbol_carrier.h"
#include "estimate/symbol_gain_track.h"

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// A carrier searched afresh within this much of the carried one's prediction (radians: its phase at the block's start,
// folded by the decisions' ambiguity, and the phase its frequency moves over the block) is the carried one found
// again (a slip or a jump moves it further: with the frequency within S / 64 alone, all of a satellite link together
// fell from 19.3 to 10.0 dB, and a carrier 20 Hz higher from block 6 on was fitted across the jump; the carried
// prediction holds the block before's own error: 0.03 kept most of the cuts, 0.05 ... 0.2 gained 2.1 ... 2.8 dB on the
// co-channel scene).
constexpr double kSameCarrierPhase = 0.1;
// The window taps' diagonal loading, relative to the trace of the summed normal equations: enough to keep a
// nearly singular system solvable, far too little to bias taps fitted over thousands of samples.
constexpr double kWindowTapLoading = 1e-9;
// The stretch's ends: amplitudes at the symbol instants from kEndInside symbol periods inside the end to
// kEndOutside beyond it, fitted over the kEndSpan periods of samples next to the end, whitened by a prediction-error
// filter of kEndWhiteningOrder taps; those inside the end and up to kEndDecided periods beyond it taken onto the
// constellation where the fit puts them clearly near one point (cancel/edge_fit.h).
constexpr double kEndInside = 0.5;
constexpr double kEndOutside = 6.0;
constexpr double kEndSpan = 10.0;
constexpr int kEndWhiteningOrder = 16;
constexpr int kEndWhiteningSamples = 1024; // at least this many away from the end, else the whole block
constexpr double kEndDecided = 1.0;
// The taps' whitening: where a symbol period holds at least 4 kMinTapDecimation samples, boxcar sums every
// kTapWhiteningPerSymbol-th of a period whitened by a filter of kTapWhiteningOrder taps (a band that narrow against
// the sample rate needs that many; sums every quarter period lose nothing measurable: clean QPSK at 2400 Bd 66.2 dB
// against 66.2 with every sample); else every sample, by a filter of kTapWhiteningRateOrder taps (1 MHz at 250 kBd:
// 69.4 dB with 4 taps, 69.5 with 16, at a quarter of the cost).
constexpr int kTapWhiteningOrder = 16;
constexpr double kTapWhiteningPerSymbol = 4.0;
constexpr int kMinTapDecimation = 5;
constexpr int kTapWhiteningRateOrder = 4;
// Below this many samples per symbol period the taps are not whitened: the band fills most of the sample rate, the
// whitening gains little (1 MHz at 250 kBd: 68.7 -> 69.4 dB) and it cost a fifth more run time there.
constexpr double kMinTapWhiteningPeriod = 8.0;
constexpr int kMaxEdgePoints = 64;
// The symbol carrier search reaches this far around the given offset, at most S / 24 (Hz).
constexpr double kSymbolCarrierReach = 25.0;
// The alias trial rebuilds the block's middle part, at least this many samples and symbols (whole blocks below).
constexpr double kSpanTrialSamplesAlias = 16384.0;
constexpr double kSpanTrialSymbolsAlias = 4096.0;
// A re-searched line nearer the carried carrier than this fraction of the alias spacing S / M is the carried one.
constexpr double kAliasNearFraction = 0.25;

double Power(ComplexValue v) { return v.re * v.re + v.im * v.im; }

// The first-sample offset within the block of the half overlap the block writes.
int HalfOverlap(int overlap) { return overlap / 2; }

} // namespace

// ---- sizes ----

int EnhancedChain::SymbolCapacity() const {
    const int n = std::max(setup_.lockedLength, 1);
    const int sps = std::max(setup_.samplesPerSymbol, 1);
    const int instants = (n - 1) / sps + 1;
    return modulation_.staggered ? 2 * instants : instants;
}

void EnhancedChain::ReserveSymbolBlock(EnhancedBlock& state) const {
    const auto capacity = static_cast<std::size_t>(SymbolCapacity());
    SymbolBlock& y = state.symbolBlock;
    y.samples.reserve(capacity);
    y.positions.reserve(capacity);
    y.decisions.reserve(capacity);
    y.events.events.reserve(capacity);
    if (stages_.symbols.gainTrack) {
        y.gains.reserve(capacity);
    }
    y.tail.reserve(static_cast<std::size_t>(HalfOverlap(overlap_)));
}

void EnhancedChain::ReserveSymbolWorkspace(EnhancedWorkspace& ws) const {
    const auto N = static_cast<std::size_t>(blockLength_);
    const auto capacity = static_cast<std::size_t>(SymbolCapacity());
    ws.filtered = AlignedComplexBuffer(N);
    ws.locked.resize(static_cast<std::size_t>(std::max(setup_.lockedLength, 1)));
    ws.rotated.reserve(capacity);
    ws.instants.reserve(capacity);
    ws.kept.reserve(3 * capacity);
    ws.reference.resize(N);
    SizeForSetup(ws, N);
}

SymbolBlock& EnhancedChain::RecordOf(const WalkBlock& block) const {
    return static_cast<EnhancedBlock&>(*block.state).symbolBlock;
}

// ---- step 0: symbols ----

void EnhancedChain::TakeSymbols(EnhancedWorkspace& ws, const ComplexValue* received, int E, bool search, SymbolBlock& y,
                                std::int64_t first, double shift) const {
    const SymbolSetup& setup = setup_;
    const double B = setup.lockedRate;
    const int sps = setup.samplesPerSymbol;
    ComplexValue* Y = ws.filtered.data();
    y.first = first;
    y.shift = shift;
    if (shift != 0.0) {
        // The carrier moved near 0 Hz, so that the low-pass and the matched filter are centred on it: a carrier a
        // quarter of the symbol rate off gave the matched filter's output enough of its neighbours to move the
        // timing by hundredths of a symbol from block to block.
        ws.shifted.assign(received, received + E);
        Oscillator down{sampleRate_, -shift, 0.0, first};
        MixInPlace(down, ws.shifted.data(), E);
        received = ws.shifted.data();
    }
    // The shift's phase at the block's first sample (rad, reduced to a turn first).
    const double startCycles = shift != 0.0 ? std::fmod(shift * static_cast<double>(first) / rate_, 1.0) : 0.0;
    Lowpass(ws, received, E, Y);
    y.searched = search;
    y.search = CarrierFound{};
    if (search) {
        StageTimer timer(Stage::kCarrier);
        const ModulationParams params = CarrierSearchParams(sampleRate_, code_, order_);
        y.search = stages_.carrier(Y, blockLength_, params, setup.symbolRate, ws.carrier);
    }
    const int nE = static_cast<int>(static_cast<double>(E) / rate_ * B);
    y.lockedCount = nE;
    ComplexValue* W = ws.locked.data();
    ToSymbolGrid(ws, Y, E, setup, W, nE);
    TimingFound timing;
    {
        StageTimer timer(Stage::kTiming);
        timing = stages_.timing(W, nE, setup, timingPhasors_.data(), y.search);
    }
    if (search && shift != 0.0) {
        y.search.carrier.frequency += shift;
        y.search.carrier.phase += kTwoPi * startCycles;
    }
    y.timing = std::isfinite(timing.tau) ? timing.tau : 0.0;
    y.timingIndex = timing.first;
    y.samples.clear();
    y.positions.clear();
    const int half = sps / 2;
    for (int p = timing.first; p <= nE - 1; p += sps) {
        y.samples.push_back(W[p]);
        y.positions.push_back(p);
        if (modulation_.staggered) {
            // The imaginary rail half a symbol later; a last instant without it keeps its real rail alone.
            if (p + half > nE - 1) {
                break;
            }
            y.samples.push_back(W[p + half]);
            y.positions.push_back(p + half);
        }
    }
    if (shift != 0.0) {
        // Back to the offset given: the samples as a matched filter centred on the shifted carrier gives them.
        for (std::size_t i = 0; i < y.samples.size(); ++i) {
            const double cycles = startCycles + shift * static_cast<double>(y.positions[i]) / B;
            y.samples[i] = Turn(y.samples[i], kTwoPi * (cycles - std::floor(cycles)));
        }
    }
}

void EnhancedChain::SymbolsStep(EnhancedWorkspace& ws, const WalkBlock& block, SymbolBlock& y) const {
    if (setup_.symbolRate < 0.0) {
        throw std::logic_error("the enhanced chain was given no preview to set its symbols up from");
    }
    if (!ws.sized) {
        ReserveSymbolWorkspace(ws);
    }
    y.tracked = false;
    y.trackBandwidth = 0.0;
    y.trackBest = 0.0;
    y.trackRatio = 0.0;
    // Codes 6 to 8 find their carrier from the symbols themselves, in the carrier step.
    const bool lineSearch =
        stages_.symbols.learnedPoints == 0 && (block.index == 0 || stages_.symbols.searchEveryBlock);
    TakeSymbols(ws, block.received, block.count, lineSearch, y, block.first, carrierShift_.load());
}

// ---- step 1: carrier ----

void EnhancedChain::DecideAndRefine(EnhancedWorkspace& ws, CarrierEstimate carrier, SymbolBlock& y) const {
    StageTimer timer(Stage::kTracking);
    const auto count = y.samples.size();
    const double B = setup_.lockedRate;
    ws.rotated.resize(count);
    ws.instants.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        ws.instants[i] = static_cast<double>(y.positions[i]) * rate_ / B;
        ws.rotated[i] = y.samples[i];
    }
    // Turned back along the carrier's line: -(phase + 2 pi f t / rate).
    TurnAlongLine(ws.rotated.data(), ws.instants.data(), static_cast<int>(count), -carrier.phase,
                  -(kTwoPi * carrier.frequency / rate_));
    y.decisions.assign(count, ComplexValue{0.0, 0.0});
    stages_.symbols.decisions(ws.rotated.data(), y.decisions.data(), static_cast<int>(count), code_, learned_);
    TakeTrueSymbols(y);
    RefineFromDecisions(ws, carrier, y);
}

void EnhancedChain::RefineFromDecisions(EnhancedWorkspace& ws, CarrierEstimate carrier, SymbolBlock& y) const {
    const auto count = y.samples.size();
    BlockCarrierRecord& r = y.carrier;
    SymbolSegmentSums(ws.rotated.data(), y.decisions.data(), ws.instants.data(), static_cast<int>(count), r.sums,
                      r.centres);
    const CarrierRefinement refinement = RefineCarrierFromSegments(r.sums, r.centres, sampleRate_, carrier);
    y.coarse = carrier;
    y.own = refinement.carrier;
    y.refined = refinement.refined;
    y.coherence = SegmentCoherence(r.sums, r.centres, carrier, refinement.carrier, rate_);
    // The spread with the refined carrier: the symbols turned on by the refinement's line.
    const double alpha = y.own.phase - carrier.phase;
    const double beta = kTwoPi * (y.own.frequency - carrier.frequency) / rate_;
    TurnAlongLine(ws.rotated.data(), ws.instants.data(), static_cast<int>(count), -alpha, -beta);
    y.spread = DecisionSpread(ws.rotated.data(), y.decisions.data(), static_cast<int>(count));
}

void EnhancedChain::TakeTrueSymbols(SymbolBlock& y, int from, int count) const {
    const SymbolOracle* oracle = options_.symbolOracle.get();
    if (oracle == nullptr || modulation_.staggered) {
        return; // staggered rails are not single points an oracle could align
    }
    const int size = static_cast<int>(y.decisions.size());
    from = std::clamp(from, 0, size);
    count = count < 0 ? size - from : std::min(count, size - from);
    const double B = setup_.lockedRate;
    std::vector<double> instants(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        instants[static_cast<std::size_t>(i)] =
            static_cast<double>(y.positions[static_cast<std::size_t>(from + i)]) * rate_ / B;
    }
    oracle->Overwrite(static_cast<double>(y.first), instants.data(), y.decisions.data() + from, count);
}

namespace {

// The alias trial's pulse: the nominal one, a short span (the candidates differ by tens of decibels).
constexpr int kAliasPulseSpan = 8;

} // namespace

CarrierEstimate EnhancedChain::PickAlias(EnhancedWorkspace& ws, const WalkBlock& block, SymbolBlock& y,
                                         CarrierEstimate searched, SymbolEstimates& found) const {
    StageTimer timer(Stage::kCarrier);
    const int steps = stages_.symbols.aliasSteps;
    const double S = setup_.symbolRate;
    const double spacing = S / stages_.symbols.foldPower;
    const PulseTable table(kPulseRollOff, kAliasPulseSpan, kPulseTableSteps);
    // The block's middle part at most (as the span trial): enough symbols to tell the candidates apart.
    const double T = rate_ / S;
    const int length =
        static_cast<int>(std::min<double>(block.count, std::max(kSpanTrialSamplesAlias, kSpanTrialSymbolsAlias * T)));
    const int from = (block.count - length) / 2;
    double received = 0.0;
    for (int i = 0; i < length; ++i) {
        received += Power(block.received[from + i]);
    }
    BlockEvents events;
    double powers[2 * kMaxAliasSteps + 1];
    found.aliasResidualDb.assign(static_cast<std::size_t>(2 * steps + 1), 0.0);
    for (int k = -steps; k <= steps; ++k) {
        const auto slot = static_cast<std::size_t>(k + steps);
        powers[slot] = std::numeric_limits<double>::infinity();
        DecideAndRefine(ws, CarrierEstimate{searched.frequency + k * spacing, searched.phase}, y);
        if (!y.refined) {
            continue;
        }
        const CarrierPath path = CarrierPath::Line(y.own, static_cast<double>(block.first), rate_);
        MakeEvents(y, block, path, PolynomialFit{}, events);
        RebuildFromEvents(events.events.data(), static_cast<int>(events.events.size()),
                          static_cast<double>(block.first + from), length, rate_, S, path, table, ws.reference.data());
        ComplexValue taps[kLeastSquaresTaps];
        ComplexValue* residual = ws.filtered.data();
        CancelLeastSquares(block.received + from, ws.reference.data(), residual, length, taps);
        double power = 0.0;
        for (int i = 0; i < length; ++i) {
            power += Power(residual[i]);
        }
        powers[slot] = power;
        found.aliasResidualDb[slot] = received > 0.0 && power > 0.0 ? 10.0 * std::log10(power / received) : 0.0;
    }
    // The line as found unless an alias leaves clearly less power (a tenth less).
    int kept = 0;
    double bestPower = powers[static_cast<std::size_t>(steps)];
    for (int k = -steps; k <= steps; ++k) {
        const double power = powers[static_cast<std::size_t>(k + steps)];
        if (k != 0 && power < 0.9 * bestPower) {
            bestPower = power;
            kept = k;
        }
    }
    const CarrierEstimate best{searched.frequency + kept * spacing, searched.phase};
    found.aliasCandidates = 2 * steps + 1;
    found.aliasKept = kept;
    return best;
}

SymbolCarrier EnhancedChain::FindBlockCarrier(EnhancedWorkspace& ws, const SymbolBlock& y, int power) const {
    StageTimer timer(Stage::kCarrier);
    const auto count = y.samples.size();
    double sum = 0.0;
    for (const ComplexValue& v : y.samples) {
        sum += Power(v);
    }
    const double scale = sum > 0.0 ? std::sqrt(static_cast<double>(count) / sum) : 0.0;
    ws.rotated.resize(count);
    ws.instants.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        ws.rotated[i] = {y.samples[i].re * scale, y.samples[i].im * scale};
        ws.instants[i] = static_cast<double>(y.positions[i]) / setup_.lockedRate;
    }
    const double reach = std::min(kSymbolCarrierReach, setup_.symbolRate / 24.0);
    return FindSymbolCarrier(ws.rotated.data(), ws.instants.data(), static_cast<int>(count), reach, power);
}

void EnhancedChain::CarrierStep(EnhancedWorkspace& ws, const WalkBlock& block, EnhancedBlock& state) {
    SymbolBlock& y = state.symbolBlock;
    const SymbolStages& stages = stages_.symbols;
    const bool learnedCode = stages.learnedPoints > 0;
    state.estimates.symbols.aliasCandidates = 0; // until a search tries them
    state.estimates.symbols.aliasKept = 0;
    state.estimates.symbols.aliasResidualDb.clear();
    if (y.shift != carrierShift_.load()) {
        // Taken before the first block set the run's shift.
        TakeSymbols(ws, block.received, block.count, y.searched, y, block.first, carrierShift_.load());
    }
    const CarrierEstimate predicted =
        carriedValid_ ? PredictCarrier(carried_, static_cast<double>(block.first - carriedFirst_), rate_)
                      : CarrierEstimate{0.0, 0.0};
    // A fresh search: the line of the filtered block, or for codes 6 to 8 the line of the symbols (known up to a
    // multiple of 2 pi / P: the branch nearest the carried carrier).
    const auto search = [&]() -> CarrierEstimate {
        if (learnedCode) {
            const SymbolCarrier found = FindBlockCarrier(ws, y, symbolPower_);
            CarrierEstimate carrier{found.frequency, found.phase};
            if (carriedValid_ && found.power > 0) {
                const double period = kTwoPi / found.power;
                carrier.phase -= period * std::round((carrier.phase - predicted.phase) / period);
            }
            return carrier;
        }
        if (!y.searched) {
            // Same symbols, now with the block's search.
            TakeSymbols(ws, block.received, block.count, true, y, block.first, y.shift);
        }
        const CarrierEstimate line = y.search.carrier;
        if (stages.aliasSteps <= 0) {
            return line;
        }
        // A re-search whose line lies near the carried carrier keeps it: the carried one came down from a search
        // that tried the aliases, and phase noise makes re-searches frequent. A line that jumped from it (by about
        // k S / M, or anywhere a quarter of that spacing away) is tried against its aliases again.
        const double spacing = setup_.symbolRate / stages.foldPower;
        if (stages.aliasOnJumps && carriedValid_ &&
            std::fabs(line.frequency - predicted.frequency) < kAliasNearFraction * spacing) {
            return line;
        }
        return PickAlias(ws, block, y, line, state.estimates.symbols);
    };
    CarrierEstimate carrier;
    bool searched = true;
    if (learnedCode && block.index == 0 && haveLearnedCarrier_) {
        carrier = learnedCarrier_; // found in the preview, whose first block this is
    } else if (stages.searchEveryBlock || !carriedValid_ || (!learnedCode && y.searched)) {
        carrier = search();
    } else {
        carrier = predicted;
        searched = false;
    }
    DecideAndRefine(ws, carrier, y);
    y.reacquired = false;
    if (!searched && (!y.refined || y.coherence < stages.lockCoherence || y.spread > stages.lockSpread)) {
        // The carried carrier lost the decisions, or they slip: search this block afresh and keep whichever
        // carrier the decisions follow better (a noisy block searches for nothing).
        const bool lost = !y.refined || y.coherence < stages.lockCoherence;
        const double trackedSpread = y.spread;
        DecideAndRefine(ws, search(), y);
        if (y.refined && (lost || y.spread < trackedSpread)) {
            searched = true;
            // Found again where the carried one said it would be (its phase at the block's start, folded by M, and
            // its frequency, which over the block moves the phase by as little): the same carrier, and the window's
            // fits go on through this block. A second carrier 10 dB below in the band spread the symbols past the
            // lock's limit in half the blocks; each then began a new carrier, the phase was fitted on one side of
            // it only and jumped by a hundredth of a radian from block to block (38.7 dB; 41.0 so, and 6 dB below
            // 22.9 -> 23.1).
            const double M = stages.foldPower;
            const double turn = std::remainder(M * (y.own.phase - predicted.phase), kTwoPi) / M;
            const double drift = kTwoPi * (y.own.frequency - predicted.frequency) * block.count / rate_;
            y.reacquired =
                lost || !carriedValid_ || std::fabs(turn) > kSameCarrierPhase || std::fabs(drift) > kSameCarrierPhase;
        } else {
            DecideAndRefine(ws, carrier, y);
        }
    }
    if (!shiftDecided_) {
        // The first block's carrier far off the offset given: taken out of this and every later block before the
        // low-pass and the matched filter, and this block's symbols decided again on it.
        shiftDecided_ = true;
        if (stages.carrierShift && y.refined && std::fabs(y.own.frequency) > setup_.symbolRate / 16.0) {
            carrierShift_ = y.own.frequency;
            const CarrierEstimate own = y.own;
            const bool wasSearched = y.searched;
            const CarrierFound found = y.search;
            TakeSymbols(ws, block.received, block.count, false, y, block.first, carrierShift_.load());
            y.searched = wasSearched;
            y.search = found;
            DecideAndRefine(ws, own, y);
        }
    }
    if (stages.presence) {
        MarkPresence(ws, block, y);
    }
    carried_ = y.own;
    carriedFirst_ = block.first;
    carriedValid_ = y.refined;
    y.carrier.start = static_cast<double>(block.first);
    y.carrier.coarse = y.coarse;
    y.carrier.own = y.own;
    y.carrier.valid = y.refined;
    const double S = setup_.symbolRate;
    const double u = static_cast<double>(block.first) * S / rate_ + y.timing / setup_.samplesPerSymbol;
    y.timingRecord.middle = static_cast<double>(block.first) + block.count / 2.0;
    y.timingRecord.delta = u - std::floor(u);
    y.timingRecord.valid = std::isfinite(u);
    y.timingRecord.weight = stages.endWindow ? std::max(static_cast<double>(y.samples.size()), 1.0) : 1.0;
    if (y.presenceRuns && 2 * y.presentSegments < y.segments) {
        y.timingRecord.valid = false; // the carrier is off in most of the block: its timing is mostly the noise's
    }
    if (stages.gainTrack && learnedCode) {
        y.points.kind = learned_.kind;
        y.points.points.assign(learned_.points.begin(), learned_.points.end());
        y.points.spread = learned_.spread;
    }
    if (stages.pointUpdate && y.refined && y.coherence >= stages.lockCoherence && !y.presenceRuns) {
        UpdatePoints(ws, y);
    }

    BlockEstimates& found = state.estimates;
    found.carrierFrequency = y.coarse.frequency;
    found.carrierPhase = y.coarse.phase;
    found.rebuiltFrequency = y.own.frequency;
    found.rebuiltPhase = y.own.phase;
    found.carrierRefined = y.refined;
    found.timing = y.timing;
    found.timingIndex = y.timingIndex;
    found.symbolsDecided = static_cast<int>(modulation_.staggered ? (y.samples.size() + 1) / 2 : y.samples.size());
    SymbolEstimates& more = found.symbols;
    more.present = true;
    more.carrierSearched = searched;
    more.coherence = y.coherence;
    more.constellation = learned_.kind == ConstellationKind::kClusters ? "clusters"
                         : learned_.kind == ConstellationKind::kRings  ? "rings"
                                                                       : "";
    more.constellationPoints = static_cast<int>(learned_.points.size());
    more.segments = stages.presence ? y.segments : 0;
    more.presentSegments = stages.presence ? y.presentSegments : 0;
}

// ---- learned constellations ----

void EnhancedChain::LearnPoints(const ComplexValue* samples, std::int64_t count) {
    const int N = blockLength_;
    const int m = overlap_;
    auto workspace = NewWorkspace();
    auto& ws = static_cast<EnhancedWorkspace&>(*workspace);
    ReserveSymbolWorkspace(ws);
    EnhancedBlock scratch;
    ReserveSymbolBlock(scratch);
    SymbolBlock& y = scratch.symbolBlock;
    LargeVector<ComplexValue> cloud;
    cloud.reserve(static_cast<std::size_t>(kLearningBlocks) * static_cast<std::size_t>(SymbolCapacity()));
    CarrierEstimate previous{0.0, 0.0};
    std::int64_t previousFirst = 0;
    for (int j = 0; j < kLearningBlocks; ++j) {
        const std::int64_t first = static_cast<std::int64_t>(j) * (N - m);
        if (first >= count) {
            break;
        }
        const int E = static_cast<int>(std::min<std::int64_t>(N, count - first));
        if (j > 0 && E < N) {
            break; // full blocks only after the first
        }
        TakeSymbols(ws, samples + first, E, false, y, first, 0.0);
        const SymbolCarrier found = FindBlockCarrier(ws, y, symbolPower_);
        CarrierEstimate carrier{found.frequency, found.phase};
        if (j == 0) {
            // The statistic that found block 0's line serves every later search.
            symbolPower_ = found.power;
            learnedCarrier_ = carrier;
            haveLearnedCarrier_ = symbolPower_ > 0;
        } else if (symbolPower_ > 0) {
            // Chained to the block before: the phase at this block's start nearest that block's line, carried
            // with the mean of the two frequencies.
            const double step = static_cast<double>(first - previousFirst);
            const double expected =
                previous.phase + kTwoPi * 0.5 * (previous.frequency + carrier.frequency) * step / rate_;
            const double period = kTwoPi / symbolPower_;
            carrier.phase -= period * std::round((carrier.phase - expected) / period);
        }
        previous = carrier;
        previousFirst = first;
        // ws.rotated holds the block's symbols at unit power and ws.instants their times in seconds.
        const std::size_t from = cloud.size();
        for (std::size_t i = 0; i < ws.rotated.size(); ++i) {
            cloud.push_back(Turn(ws.rotated[i], -(carrier.phase + kTwoPi * carrier.frequency * ws.instants[i])));
        }
        if (stages_.symbols.presence) {
            KeepPresentPoints(cloud, from);
        }
    }
    StageTimer timer(Stage::kLearning);
    learned_ = zel::LearnConstellation(cloud.data(), static_cast<int>(cloud.size()), stages_.symbols.learnedPoints);
    // The running means start from the learned points, each worth the preview's symbols per point.
    const std::size_t K = learned_.points.size();
    const double weight = K > 0 ? static_cast<double>(cloud.size()) / static_cast<double>(K) : 0.0;
    pointSums_.resize(K);
    pointCounts_.assign(K, weight);
    pointTurns_.resize(K);
    for (std::size_t k = 0; k < K; ++k) {
        const ComplexValue p = learned_.points[k];
        pointSums_[k] = {p.re * weight, p.im * weight};
        pointTurns_[k] = NearestPoint(learned_.points.data(), static_cast<int>(K), ComplexValue{-p.im, p.re});
    }
}

void EnhancedChain::UpdatePoints(EnhancedWorkspace& ws, const SymbolBlock& y) {
    const int K = static_cast<int>(learned_.points.size());
    if (K == 0 || y.samples.empty()) {
        return;
    }
    StageTimer timer(Stage::kTracking);
    // The block's symbols with its refined carrier removed, at mean power 1 as the decisions scale them.
    const auto count = y.samples.size();
    const double B = setup_.lockedRate;
    double power = 0.0;
    ws.rotated.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(y.positions[i]) * rate_ / B;
        ws.rotated[i] = Turn(y.samples[i], -(y.own.phase + kTwoPi * y.own.frequency * t / rate_));
        power += Power(ws.rotated[i]);
    }
    if (!(power > 0.0) || !std::isfinite(power)) {
        return;
    }
    // Decided at mean power 1, then moved by the block's complex gain against the points it was decided on: the
    // power of a hundred symbols of a many-ringed constellation scatters by several per cent from block to block,
    // and that scatter would smear the points' means.
    const double scale = std::sqrt(static_cast<double>(count) / power);
    ws.instants.resize(count); // here: the index of each symbol's point

    ComplexValue cross{0.0, 0.0};
    double pointPower = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        ws.rotated[i] = {ws.rotated[i].re * scale, ws.rotated[i].im * scale};
        const int k = NearestPoint(learned_.points.data(), K, ws.rotated[i]);
        ws.instants[i] = static_cast<double>(k);
        const ComplexValue p = learned_.points[static_cast<std::size_t>(k)];
        cross.re += p.re * ws.rotated[i].re + p.im * ws.rotated[i].im;
        cross.im += p.re * ws.rotated[i].im - p.im * ws.rotated[i].re;
        pointPower += Power(p);
    }
    const double gainPower = cross.re * cross.re + cross.im * cross.im;
    if (!(gainPower > 0.0) || !(pointPower > 0.0)) {
        return;
    }
    // z / g with g = cross / pointPower: z * conj(cross) * pointPower / |cross|^2.
    const ComplexValue inverse{cross.re * pointPower / gainPower, -cross.im * pointPower / gainPower};
    for (std::size_t i = 0; i < count; ++i) {
        const ComplexValue z{ws.rotated[i].re * inverse.re - ws.rotated[i].im * inverse.im,
                             ws.rotated[i].re * inverse.im + ws.rotated[i].im * inverse.re};
        const auto k = static_cast<std::size_t>(ws.instants[i]);
        pointSums_[k].re += z.re;
        pointSums_[k].im += z.im;
        pointCounts_[k] += 1.0;
    }
    // Each point is the pooled mean of its four quarter turns (the constellation is 4-fold symmetric).
    std::vector<bool> done(static_cast<std::size_t>(K), false);
    for (int base = 0; base < K; ++base) {
        if (done[static_cast<std::size_t>(base)]) {
            continue;
        }
        int orbit[4] = {base, 0, 0, 0};
        int size = 1;
        for (int q = 1; q < 4; ++q) {
            const int next = pointTurns_[static_cast<std::size_t>(orbit[q - 1])];
            if (next == base) {
                break;
            }
            orbit[size++] = next;
        }
        ComplexValue sum{0.0, 0.0};
        double weight = 0.0;
        for (int q = 0; q < size; ++q) {
            // A point reached by q quarter turns from the base, turned back by them.
            ComplexValue v = pointSums_[static_cast<std::size_t>(orbit[q])];
            for (int t = 0; t < q; ++t) {
                v = {v.im, -v.re};
            }
            sum.re += v.re;
            sum.im += v.im;
            weight += pointCounts_[static_cast<std::size_t>(orbit[q])];
        }
        if (!(weight > 0.0)) {
            continue;
        }
        ComplexValue mean{sum.re / weight, sum.im / weight};
        for (int q = 0; q < size; ++q) {
            learned_.points[static_cast<std::size_t>(orbit[q])] = mean;
            done[static_cast<std::size_t>(orbit[q])] = true;
            mean = {-mean.im, mean.re};
        }
    }
}

// ---- step 2: window ----

void EnhancedChain::WindowStep(EnhancedWorkspace& ws, StepContext& context) {
    if (!pulseTable_) {
        StageTimer timer(Stage::kSetUp);
        ChooseSpan(ws, context);
    }
    StageTimer timer(Stage::kWindowFit);
    const WalkBlock& block = context.Block();
    SymbolBlock& y = RecordOf(block);
    const SymbolStages& stages = stages_.symbols;
    const int J = stages.windowBlocks;
    // Near the stretch's last block the window takes as many blocks more before it as are missing after it (from
    // the records of the blocks that went through this step before), so that its fits keep 2 J + 1 blocks: a
    // polynomial read at the end of a one-sided window of J + 1 blocks scatters several times more than one
    // read near the middle of 2 J + 1.
    if (context.Neighbour(-1) == nullptr) {
        windowHistory_.clear(); // the stretch's first block
    }
    int ahead = 0;
    while (ahead < J && context.Neighbour(ahead + 1) != nullptr) {
        ++ahead;
    }
    const int held = static_cast<int>(windowHistory_.size()); // offsets -1 ... -held, newest first
    const int from = stages.endWindow ? -std::min(J + (J - ahead), std::max(held, J)) : -J;
    // The window's blocks by offset: the carrier and timing records, and whether the block began a new carrier.
    struct Member {
        const BlockCarrierRecord* carrier = nullptr;
        const BlockTimingRecord* timing = nullptr;
        bool begins = false;
    };
    const auto member = [&](int offset) {
        Member m;
        if (offset >= -J) {
            const WalkBlock* other = context.Neighbour(offset);
            if (other != nullptr) {
                const SymbolBlock& r = RecordOf(*other);
                m = {&r.carrier, &r.timingRecord, r.reacquired || r.burstStart};
            }
        } else if (-offset <= held) {
            const WindowRecord& r = windowHistory_[static_cast<std::size_t>(held + offset)];
            m = {&r.carrier, &r.timing, r.begins};
        }
        return m;
    };
    BlockCarrierRecord carriers[2 * kMaxWindowBlocks + 1];
    BlockTimingRecord timings[2 * kMaxWindowBlocks + 1];
    int count = 0;
    int centre = 0;
    // A block that had to search its carrier afresh begins a new carrier: the phase is fitted on one side of it
    // only (the timing goes on).
    int carrierFrom = from;
    int carrierTo = J;
    for (int offset = from; offset <= J; ++offset) {
        if (member(offset).begins) {
            if (offset <= 0) {
                carrierFrom = offset;
            } else if (carrierTo == J) {
                carrierTo = offset - 1;
            }
        }
    }
    for (int offset = from; offset <= J; ++offset) {
        const Member m = member(offset);
        if (m.carrier == nullptr) {
            continue;
        }
        if (offset == 0) {
            centre = count;
        }
        carriers[count] = *m.carrier;
        carriers[count].valid = m.carrier->valid && offset >= carrierFrom && offset <= carrierTo;
        timings[count] = *m.timing;
        ++count;
    }
    // A window of the stretch's last blocks reads its fits at its end: there each degree must earn its place
    // (FitChosenPolynomial), down to a constant, where the window holds its 2 J + 1 blocks. Not in the first
    // blocks' windows of J + 1 ... 2 J blocks: the test then too often took a drifting carrier's clock or phase
    // for a lower degree (bench/depth.sh, the first 1,000 samples: 16APSK at 1000 Bd drifting 52.0 -> 44.2 dB).
    const bool oneSided = stages.endWindow && J > 0 && ahead < J && count >= 2 * J + 1;
    if (stages.endWindow) {
        // This block's records, for the windows of the stretch's last blocks (at most J more than the window's own).
        windowHistory_.push_back({y.carrier, y.timingRecord, y.reacquired || y.burstStart});
        if (static_cast<int>(windowHistory_.size()) > 2 * J) {
            windowHistory_.pop_front();
        }
    }
    const double first = static_cast<double>(block.first);
    y.path = CarrierPath::Line(y.own, first, rate_);
    y.pathFitted = false;
    int degree = 0;
    if (stages.phaseWindow) {
        const WindowCarrier w =
            FitWindowCarrier(carriers, count, centre, rate_, stages.foldPower, stages.phaseDegree, oneSided ? 0 : 1);
        if (w.fitted) {
            y.path.centre = w.fit.centre;
            for (int k = 0; k < 4; ++k) {
                y.path.coefficients[k] = k <= w.fit.degree ? w.fit.coefficients[k] : 0.0;
            }
            y.pathFitted = true;
            degree = w.fit.degree;
        }
    }
    y.timingFit = PolynomialFit{};
    if (stages.timingWindow) {
        y.timingFit = FitWindowTiming(timings, count, centre, stages.timingFold, stages.timingDegree,
                                      oneSided ? 0 : stages.timingDegree);
    }
    if (y.presenceRuns) {
        AlignRuns(block, y);
    }
    if (stages.gainTrack && !y.presenceRuns) {
        // (not across a burst's edges: its smoother would run through the gaps)
        TrackGains(context, carrierFrom, carrierTo, y);
    }
    MakeEvents(y, block, y.path, y.timingFit, y.events);

    BlockEstimates& found = static_cast<EnhancedBlock&>(*block.state).estimates;
    found.symbols.gainTrackHz = y.trackBandwidth;
    found.symbols.gainTrackKept = y.trackBandwidth > 0.0;
    found.symbols.gainTrackBestHz = y.trackBest;
    found.symbols.gainTrackRatio = y.trackRatio;
    found.rebuiltPhase = y.path.PhaseAt(first);
    found.rebuiltFrequency = (y.path.PhaseAt(first + 0.5) - y.path.PhaseAt(first - 0.5)) * rate_ / kTwoPi;
    SymbolEstimates& more = found.symbols;
    more.windowFitted = y.pathFitted;
    more.windowDegree = degree;
    more.windowBlocks = count;
    more.timingFitted = y.timingFit.fitted;
    const int q = stages.timingFold;
    const double middle = y.timingRecord.middle;
    if (y.timingFit.fitted) {
        const double fraction = y.timingFit.ValueAt(middle) / q;
        more.timingFraction = fraction - std::floor(fraction);
        // Symbols that come at S (1 + e) move back against the given rate's grid by e symbol periods per period.
        more.symbolClockPpm = -y.timingFit.SlopeAt(middle) / q * rate_ / setup_.symbolRate * 1e6;
    } else {
        more.timingFraction = y.timingRecord.delta;
        more.symbolClockPpm = 0.0;
    }
    more.pulseSpan = pulseTable_->Span();
    more.pulseRollOff = pulseRollOff_;
    more.pulseOutsideDb = 10.0 * std::log10(std::max(pulseTable_->EnergyOutside(1.0), 1e-30));
}

void EnhancedChain::MakeEvents(const SymbolBlock& y, const WalkBlock& block, const CarrierPath& path,
                               const PolynomialFit& timingFit, BlockEvents& out) const {
    const double S = setup_.symbolRate;
    const double B = setup_.lockedRate;
    const double first = static_cast<double>(block.first);
    const double fraction = y.timing - std::round(y.timing);
    const int q = stages_.symbols.timingFold;
    out.start = first;
    out.length = block.count;
    out.events.clear();
    for (std::size_t i = 0; i < y.decisions.size(); ++i) {
        double t = first + (static_cast<double>(y.positions[i]) + fraction) * rate_ / B;
        if (timingFit.fitted) {
            t = PlaceInstant(timingFit, q, t, S, rate_);
        }
        ComplexValue value = y.decisions[i];
        if (y.tracked) {
            const ComplexValue g = y.gains[i];
            value = {value.re * g.re - value.im * g.im, value.re * g.im + value.im * g.re};
        }
        out.events.push_back(MakeEvent(t, Turn(value, path.PhaseAt(t)), 2.0 * S / rate_, first, block.count));
    }
}

namespace {

// The gain track's candidate bandwidths, the share of the constant's cross-validation score a candidate must stay
// below (1 - scale / sqrt(symbols)), and the passes of decisions taken again on the track. The widest candidate is
// 0.35 S: Wiener phase noise of 1 Hz under a weak signal 26 dB down chose S / 6 to S / 4 from the symbols as they
// are (its random walk against the noise wants a wide kernel; S / 8 as the widest lost 0.7 dB there and 3 dB at 600
// Bd), and the widest there was from the cleaned symbols; against S / 4 as the widest, 0.35 S gained 0.2 dB there,
// 0.5 dB at 10 Hz and 0.4 dB at 1 Hz and 600 Bd, S / 2 0.1 dB less at 1 Hz.
constexpr int kGainTrackCandidates = 25;  // W = 0.35 S down to 0.35 S / 4096, a factor sqrt(2) apart
constexpr double kGainTrackWidest = 0.35; // the widest W over S
constexpr double kGainTrackMarginScale = 4.0;
constexpr int kGainTrackPasses = 4;
constexpr int kGainTrackTrialSymbols = 4096;
// Symbols at each end of a block left out of the track (weight 0, their gains from the symbols inside): the
// low-pass and matched filter's transients corrupt them (on a clean QPSK carrier at 2400 Bd without the weak signal
// the last symbol's gain erred by 300-365 times the others' scatter and the one before by 10-18, the first by up
// to 51; they made a wide track look better than one gain and cost 7 dB). Two: three and four cost Wiener phase
// noise at 600 Bd 0.2 and 0.8 dB (fewer symbols to track the ends from) and changed nothing on the clean carriers.
constexpr int kGainTrackEdgeSymbols = 2;
// The gain tracked sample by sample: where the gain per symbol was kept at one of its two widest candidates (at the
// widest alone, the converter's mask gained 2.8 dB, not 4.7), from the symbol rate up to kSampleTrackTop of the
// sample rate (at 2400 Bd and 96 kHz: up to 8 S, the mask 0.3 dB less; from 1.5 S up to 0.4 of the rate, the mask
// 0.2 dB more and Wiener phase noise of 10 Hz 0.5 dB less).
constexpr double kSampleTrackGate = kGainTrackWidest * 0.7071 * 0.999;
constexpr double kSampleTrackTop = 0.25;
// A track only the cleaned symbols ask for must predict the symbols as they are better by this many standard
// errors (1: a good receiver's mask 43.4 dB, with 0.5 43.6; 0 kept one block's chance track under a second carrier).
constexpr double kCleanedTrackSigmas = 1.0;
// The prediction-error filter that finds what the symbols' neighbours predict of the rest under them: its order
// and white floor (the whitened taps' 16 and 10^-3).
constexpr int kTrackCleaningOrder = 16;
constexpr double kTrackCleaningFloor = 1e-3;
constexpr int kTrackCleaningMargin = 1024; // symbols cleaned on each side of a block's own
// A carrier searched afresh this far from the one before (over S) begins a new level for the track.
constexpr double kGainTrackNewCarrier = 1.0 / 64.0;

} // namespace

void EnhancedChain::TrackGains(const StepContext& context, int carrierFrom, int carrierTo, SymbolBlock& y) {
    const auto count = y.decisions.size();
    if (count < 3 || y.samples.size() != count || y.positions.size() != count) {
        return;
    }
    StageTimer timer(Stage::kTracking);
    const double S = setup_.symbolRate;
    const double B = setup_.lockedRate;
    const double T = rate_ / S; // samples per symbol period
    // The window's symbols on the block's path, in time order: the blocks before and after this one (as far as the
    // track reaches and the carrier goes on unbroken) give those outside this block's own, their edge symbols left
    // out; this block's own all, its edge symbols of weight 0.
    const int reach = y.pathFitted ? stages_.symbols.gainTrackBlocks : 0;
    // Neighbours' symbols at most kGainTrackTrialSymbols periods beyond the block's ends (at 2 MHz the window holds
    // 73,728 symbols; the track's reach is far shorter).
    const double ownFrom = static_cast<double>(context.Block().first) +
                           (static_cast<double>(y.positions.front()) + y.timing - std::round(y.timing)) * rate_ / B;
    const double ownTo = static_cast<double>(context.Block().first) +
                         (static_cast<double>(y.positions.back()) + y.timing - std::round(y.timing)) * rate_ / B;
    const double beyond = kGainTrackTrialSymbols * T;
    // Not across a burst's edge: a block with symbols without the carrier, or one that begins a burst (its own
    // carrier phase), bounds the symbols the track takes.
    for (int offset = -1; offset >= -reach && offset >= carrierFrom; --offset) {
        const WalkBlock* other = context.Neighbour(offset);
        if (other != nullptr && (RecordOf(*other).presenceRuns || RecordOf(*other).burstStart)) {
            carrierFrom = offset + 1;
            break;
        }
    }
    for (int offset = 1; offset <= reach && offset <= carrierTo; ++offset) {
        const WalkBlock* other = context.Neighbour(offset);
        if (other != nullptr && (RecordOf(*other).presenceRuns || RecordOf(*other).burstStart)) {
            carrierTo = offset - 1;
            break;
        }
    }
    std::vector<ComplexValue> s;
    std::vector<ComplexValue> d;
    std::vector<double> weights;
    std::vector<double> times;
    std::size_t own = 0;
    for (int offset = -reach; offset <= reach; ++offset) {
        const WalkBlock* other = context.Neighbour(offset);
        if (other == nullptr || offset < carrierFrom || offset > carrierTo) {
            continue;
        }
        const SymbolBlock& r = offset == 0 ? y : RecordOf(*other);
        const std::size_t m = r.decisions.size();
        if (m != r.samples.size() || m != r.positions.size()) {
            continue;
        }
        const double first = static_cast<double>(other->first);
        const double fraction = r.timing - std::round(r.timing);
        const auto edge = static_cast<std::size_t>(kGainTrackEdgeSymbols);
        for (std::size_t i = 0; i < m; ++i) {
            const bool inner = i >= edge && i + edge < m;
            const double t = first + (static_cast<double>(r.positions[i]) + fraction) * rate_ / B;
            if (offset == 0) {
                if (i == 0) {
                    // This block's symbols replace what the blocks before gave of the same instants.
                    while (!times.empty() && times.back() > t - 0.5 * T) {
                        times.pop_back();
                        s.pop_back();
                        d.pop_back();
                        weights.pop_back();
                    }
                    own = times.size();
                }
            } else if (!inner || (!times.empty() && t < times.back() + 0.5 * T) || t < ownFrom - beyond ||
                       t > ownTo + beyond) {
                continue;
            }
            times.push_back(t);
            s.push_back(Turn(r.samples[i], -y.path.PhaseAt(t)));
            d.push_back(r.decisions[i]);
            weights.push_back(offset != 0 || inner ? 1.0 : 0.0);
        }
    }
    const int n = static_cast<int>(count);
    const int total = static_cast<int>(times.size());
    // The block's one gain (the mean of its inner symbols' gains), and the run's level from the window of the first
    // block whose carrier was refined: the level of a gain of 1 for the blocks before any kept a track. A block
    // that searched its carrier afresh and found it elsewhere begins a new level: a carrier found S / 8 off the
    // offset given came out of the low-pass and matched filter 5 % weaker, and held at the level before, the blocks
    // after it lost 11 dB (a carrier found again near where it was, after a gap or a slip, keeps the level: reset
    // there, bursts lost 4.5 dB).
    const WalkBlock* previous = context.Neighbour(-1);
    if (y.reacquired && previous != nullptr &&
        std::fabs(y.own.frequency - RecordOf(*previous).own.frequency) > S * kGainTrackNewCarrier) {
        gainScale_ = 0.0;
        trackKept_ = false;
    }
    ComplexValue one{0.0, 0.0};
    ComplexValue mean{0.0, 0.0};
    {
        std::vector<ComplexValue> z(times.size());
        SymbolGains(s.data(), d.data(), total, z.data());
        ComplexValue all{0.0, 0.0};
        double weight = 0.0;
        double allWeight = 0.0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double w = weights[i];
            all = {all.re + w * z[i].re, all.im + w * z[i].im};
            allWeight += w;
            if (i >= own && i < own + count) {
                one = {one.re + w * z[i].re, one.im + w * z[i].im};
                weight += w;
            }
        }
        one = weight > 0.0 ? ComplexValue{one.re / weight, one.im / weight} : ComplexValue{0.0, 0.0};
        mean = allWeight > 0.0 ? ComplexValue{all.re / allWeight, all.im / allWeight} : ComplexValue{0.0, 0.0};
        // The level over the window (a block where a burst begins holds part of the gap before it).
        const double level = allWeight > 0.0 ? std::hypot(all.re, all.im) / allWeight : 0.0;
        if (!(gainScale_ > 0.0) && y.refined && level > 0.0 && std::isfinite(level)) {
            gainScale_ = level;
        }
    }
    double candidates[kGainTrackCandidates];
    const int tried = kGainTrackCandidates;
    for (int c = 0; c < tried; ++c) {
        candidates[c] = S * kGainTrackWidest * std::pow(0.5, 0.5 * c);
    }
    // Chosen on at most kGainTrackTrialSymbols of the window around this block's middle (at 2 MHz a block holds
    // 8192). The margin narrows with their number: the ratio of the scores scatters by about 1 / sqrt(n) where
    // nothing moves (measured on clean carriers with the exact leave-one-out score on a block's own symbols: 0.98-1
    // at 410 symbols, down to 0.88 at 102; phase noise of 1 and 10 Hz and a dish converter's mask: 0.05-0.77; a
    // fade of 3 dB at 0.2 Hz 0.48-1 on 1,024 symbols, kept in 23 of 32 blocks, 0.08-0.73 on 4,096, kept in all).
    const int trial = std::min(total, kGainTrackTrialSymbols);
    const int centre = static_cast<int>(own) + n / 2;
    const int from = std::clamp(centre - trial / 2, 0, total - trial);
    const double margin = 1.0 - kGainTrackMarginScale / std::sqrt(static_cast<double>(trial));
    std::vector<ComplexValue> g(times.size());
    std::vector<ComplexValue> z(times.size());
    GainTrackChoice choice = ChooseGainTrack(s.data() + from, d.data() + from, trial, S, candidates, tried, margin,
                                             g.data() + from, weights.data() + from);
    // The symbols the track is drawn from: with the part of what lies under them that their neighbours predict
    // taken away, against the best gain there is (the track just chosen, else the window's one gain; then the
    // track drawn from them), and the track chosen again on them. A weak narrow-band signal under the carrier
    // moves the symbols' gains as much as a good receiver's phase noise does, and its own spectrum gives it away.
    std::vector<ComplexValue> clean(s);
    const bool cleaned = stages_.symbols.cleanedTrack;
    // Over the symbols the choice is made on, and where a track is kept (or a block before kept one) this block's
    // own with kTrackCleaningMargin on each side; the others as they are (at 1 MHz the window holds nine blocks of
    // 16,384 symbols: cleaned all, the run took 1.3 times as long).
    const int cleanFrom = std::max(0, std::min(from, static_cast<int>(own) - kTrackCleaningMargin));
    const int cleanTo = std::min(total, std::max(from + trial, static_cast<int>(own) + n + kTrackCleaningMargin));
    const auto cleanAgainst = [&](const ComplexValue* gains, int lo, int hi) {
        CleanPredictableInterference(s.data() + lo, d.data() + lo, gains != nullptr ? gains + lo : nullptr, mean,
                                     hi - lo, weights.data() + lo, kTrackCleaningOrder, kTrackCleaningFloor,
                                     clean.data() + lo);
    };
    if (cleaned) {
        const ComplexValue* against = nullptr;
        if (choice.bandwidth > 0.0) {
            SymbolGains(s.data(), d.data(), total, z.data());
            SmoothGains(z.data(), total, GainSmootherPole(choice.bandwidth, S), g.data(), weights.data());
            against = g.data();
            cleanAgainst(against, cleanFrom, cleanTo);
        } else {
            cleanAgainst(nullptr, from, from + trial);
        }
        choice = ChooseGainTrack(clean.data() + from, d.data() + from, trial, S, candidates, tried, margin,
                                 g.data() + from, weights.data() + from);
        if (against == nullptr && choice.bandwidth > 0.0) {
            // A track the symbols as they are did not ask for is kept only where it predicts them, too, better than
            // one gain (its prediction at k drawn from the other cleaned symbols, whose noise is not k's), by more
            // than kCleanedTrackSigmas standard errors of the paired differences. On clean carriers (BPSK at 1000
            // Bd, QPSK at 2430 Bd) the cleaned symbols alone asked for tracks in two or three blocks (score ratios
            // 0.80-0.90; kept, the runs lost 3.3 and 4.5 dB), which predicted the symbols as they are worse (-1.0
            // to -1.9 standard errors); under a second carrier 10 dB below, 18 blocks asked, one predicted them by
            // a hair better (0.00), and its track, following the other carrier, took the run from 51.7 to 41.0 dB;
            // a good receiver's phase noise asks in every block, and 29 of 32 predict them better by 1.1-3.7.
            std::vector<ComplexValue> raw(static_cast<std::size_t>(trial));
            SymbolGains(s.data() + from, d.data() + from, trial, raw.data());
            SymbolGains(clean.data() + from, d.data() + from, trial, z.data() + from);
            const TrackAdvantage advantage = CompareWithOneGain(
                z.data() + from, raw.data(), trial, GainSmootherPole(choice.bandwidth, S), weights.data() + from);
            if (!(advantage.mean > kCleanedTrackSigmas * advantage.standardError) || !(advantage.mean > 0.0)) {
                choice.bandwidth = 0.0;
            }
        }
        if (against == nullptr && (choice.bandwidth > 0.0 || trackKept_) &&
            (cleanFrom < from || cleanTo > from + trial)) {
            cleanAgainst(nullptr, cleanFrom, cleanTo);
        }
        // The block's one gain from them as well.
        SymbolGains(clean.data() + own, d.data() + own, n, z.data() + own);
        ComplexValue sum{0.0, 0.0};
        double weight = 0.0;
        for (std::size_t i = own; i < own + count; ++i) {
            sum = {sum.re + weights[i] * z[i].re, sum.im + weights[i] * z[i].im};
            weight += weights[i];
        }
        if (weight > 0.0) {
            one = {sum.re / weight, sum.im / weight};
        }
    }
    y.trackBest = choice.bestBandwidth;
    y.trackRatio = choice.constantScore > 0.0 ? choice.bestScore / choice.constantScore : 1.0;
    if (!(choice.bandwidth > 0.0)) {
        if (trackKept_ && gainScale_ > 0.0 && (one.re != 0.0 || one.im != 0.0)) {
            // One gain for the block, at the run's level once a block before kept a track: the blocks of a slow
            // fade where it turns (or of a weak one) keep none, and at 1 beside their tracked neighbours they
            // were off the level the taps share (amplitude +-3 dB at 0.05 Hz: 47.7 dB without the track, 25.0
            // with it so; Rician scintillation at 0.1 Hz 40.4 and 18.0).
            y.gains.assign(count, ComplexValue{one.re / gainScale_, one.im / gainScale_});
            y.tracked = true;
        }
        return;
    }
    const double a = GainSmootherPole(choice.bandwidth, S);
    SymbolGains(clean.data(), d.data(), total, z.data());
    SmoothGains(z.data(), total, a, g.data(), weights.data());
    if (cleaned) {
        cleanAgainst(g.data(), cleanFrom, cleanTo);
        SymbolGains(clean.data(), d.data(), total, z.data());
        SmoothGains(z.data(), total, a, g.data(), weights.data());
    }
    // This block's decisions again with the track taken out, and the track again from them.
    std::vector<ComplexValue> level(count);
    if (stages_.symbols.trackedDecisions) {
        // The block's symbols decided one by one along a forward track (decision-directed: each decided on the
        // gain the symbols before it left, which then moves towards the new symbol's own gain, with the chosen
        // bandwidth), started from the smoothed track at the first inner symbol. Where the window's line or
        // parabola leaves the phase a quarter turn off in places, the decisions taken on it are wrong there, and
        // the smoothed track, drawn from them, cannot right them; the forward track follows the phase from symbol
        // to symbol (a slip by a quarter turn turns the decisions and the gains together, the rebuilt carrier
        // stays). Kept where the smoothed track's score on them is lower (Wiener phase noise of 10 Hz at 2400 Bd:
        // 19.1 -> 21.3 dB, of 1 Hz 25.7 -> 27.8).
        const double mu = 1.0 - a;
        std::vector<ComplexValue> forward(count);
        std::vector<ComplexValue> zf(z);
        ComplexValue h = g[own + std::min<std::size_t>(count - 1, static_cast<std::size_t>(kGainTrackEdgeSymbols))];
        for (std::size_t i = 0; i < count; ++i) {
            const ComplexValue v = s[own + i];
            const double power = h.re * h.re + h.im * h.im;
            const ComplexValue on =
                power > 0.0 ? ComplexValue{(v.re * h.re + v.im * h.im) / power, (v.im * h.re - v.re * h.im) / power}
                            : v;
            stages_.symbols.decisions(&on, &forward[i], 1, code_, y.points);
            // Decided on the symbol as it is, the gain measured on it cleaned (decided on the cleaned symbols,
            // Wiener phase noise of 1 Hz lost 0.5 dB: the prediction of what lies under a symbol carries its
            // neighbours' gain errors into it).
            ComplexValue measured;
            SymbolGains(&clean[own + i], &forward[i], 1, &measured);
            zf[own + i] = measured;
            if (measured.re != 0.0 || measured.im != 0.0) {
                h = {h.re + mu * (measured.re - h.re), h.im + mu * (measured.im - h.im)};
            }
        }
        if (LeaveOneOutScore(zf.data(), total, a, weights.data()) <
            LeaveOneOutScore(z.data(), total, a, weights.data())) {
            std::copy(forward.begin(), forward.end(), y.decisions.begin());
            std::copy(forward.begin(), forward.end(), d.begin() + static_cast<std::ptrdiff_t>(own));
            z.swap(zf);
            SmoothGains(z.data(), total, a, g.data(), weights.data());
        }
    }
    for (int pass = 0; pass < kGainTrackPasses; ++pass) {
        for (std::size_t i = 0; i < count; ++i) {
            const ComplexValue v = s[own + i];
            const ComplexValue h = g[own + i];
            const double power = h.re * h.re + h.im * h.im;
            level[i] = power > 0.0
                           ? ComplexValue{(v.re * h.re + v.im * h.im) / power, (v.im * h.re - v.re * h.im) / power}
                           : v;
        }
        stages_.symbols.decisions(level.data(), y.decisions.data(), n, code_, y.points);
        TakeTrueSymbols(y);
        std::copy(y.decisions.begin(), y.decisions.end(), d.begin() + static_cast<std::ptrdiff_t>(own));
        if (cleaned) {
            cleanAgainst(g.data(), cleanFrom, cleanTo);
            SymbolGains(clean.data(), d.data(), total, z.data());
        } else {
            SymbolGains(s.data() + own, d.data() + own, n, z.data() + own);
        }
        SmoothGains(z.data(), total, a, g.data(), weights.data());
    }
    // Over the run's level (the phase is kept whole: the track's mean is where the carrier's phase is against the
    // path). The level from block to block is then the track's, not the taps': their one gain over the window of
    // blocks cannot follow a fade (amplitude +-3 dB at 0.2 Hz: 30.6 dB with each block at its own mean level, 49.4
    // at the run's; Rician scintillation 31.3 and 48.5). A block kept before any was refined: its own level.
    const double amplitude = gainScale_ > 0.0 ? gainScale_ : std::hypot(one.re, one.im);
    if (!(amplitude > 0.0) || !std::isfinite(amplitude)) {
        return;
    }
    trackKept_ = true;
    y.gains.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        y.gains[i] = {g[own + i].re / amplitude, g[own + i].im / amplitude};
    }
    y.tracked = true;
    y.trackBandwidth = choice.bandwidth;
}

namespace {

// The part of a block the pulse spans are tried on: at least this many samples and symbols (whole blocks below).
constexpr double kSpanTrialSamples = 16384.0;
constexpr double kSpanTrialSymbols = 4096.0;
// The roll-offs the rebuilt pulse is tried with, and the span it is tried at.
constexpr double kPulseRollOffs[] = {0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40, 0.45, 0.50};
constexpr int kRollOffTrialSpan = 8;
constexpr int kNominalRollOff = 5; // the nominal 0.35 in that list
constexpr double kRollOffMargin = 0.9;
// The amplifier terms' test on the first blocks cuts each tested block into this many parts.
constexpr int kAmplifierTrialParts = 4;
// Learned points in rings (codes 6 to 8): a ring starts where a point's magnitude is this many times the one below;
// each outer ring's gain is searched from this step (log magnitude and rad) down to a 16th of it, on the middle
// samples of the tested block, and kept where
// the terms' fit predicts the tested parts with less than this share of what the learned points leave.
constexpr double kRingGap = 1.3;
constexpr double kRingGainStep = 0.08;
constexpr int kRingGainHalvings = 4;
constexpr double kRingGainMargin = 0.9;
constexpr int kRingTrialSamples = 8192; // the middle of the tested block the search rebuilds

} // namespace

void EnhancedChain::ChooseSpan(EnhancedWorkspace& ws, StepContext& context) {
    const SymbolStages& stages = stages_.symbols;
    pulseRollOff_ = kPulseRollOff;
    if (stages.pulseSpan > 0) {
        pulseTable_.emplace(kPulseRollOff, stages.pulseSpan, kPulseTableSteps);
        return;
    }
    // Each candidate rebuilds blocks 1 and 2 (those whose neighbours the window shows) from the events their
    // blocks decided on their own carriers and timing, with taps fitted per block; the span that leaves the
    // least power wins. Block 0 serves when no later block can; a lone block takes the middle span.
    std::vector<int> tested;
    for (int c = 1; c <= 2; ++c) {
        if (context.Neighbour(c) != nullptr && context.Neighbour(c + 1) != nullptr) {
            tested.push_back(c);
        }
    }
    if (tested.empty() && context.Neighbour(1) != nullptr) {
        tested.push_back(0);
    }
    if (tested.empty()) {
        pulseTable_.emplace(kPulseRollOff, 16, kPulseTableSteps);
        return;
    }
    const int last = tested.back() + 1;
    std::vector<BlockEvents> own(static_cast<std::size_t>(last + 1));
    std::vector<CarrierPath> paths(static_cast<std::size_t>(last + 1));
    for (int c = 0; c <= last; ++c) {
        const WalkBlock& other = *context.Neighbour(c);
        const SymbolBlock& r = RecordOf(other);
        paths[static_cast<std::size_t>(c)] = CarrierPath::Line(r.own, static_cast<double>(other.first), rate_);
        MakeEvents(r, other, paths[static_cast<std::size_t>(c)], PolynomialFit{}, own[static_cast<std::size_t>(c)]);
    }
    const double S = setup_.symbolRate;
    // A long block is tried on its middle part only: enough symbols to tell the spans apart (they differ by
    // decibels), at a small part of the cost of rebuilding whole blocks five times before any block can go on.
    const double T = rate_ / S;
    const int trial =
        static_cast<int>(std::min<double>(blockLength_, std::max(kSpanTrialSamples, kSpanTrialSymbols * T)));
    // The power a span leaves over the tested blocks, with the caller's scratch (events, rebuilt carrier and
    // residual of `trial` values).
    const auto powerOf = [&](double rollOff, int span, SymbolEvents& kept, ComplexValue* reference,
                             ComplexValue* residual) {
        const PulseTable table(rollOff, span, kPulseTableSteps);
        const double reach = span * T;
        double power = 0.0;
        for (const int c : tested) {
            const WalkBlock& other = *context.Neighbour(c);
            const BlockEvents* near[3] = {c > 0 ? &own[static_cast<std::size_t>(c - 1)] : nullptr,
                                          &own[static_cast<std::size_t>(c)], &own[static_cast<std::size_t>(c + 1)]};
            const int length = std::min(other.count, trial);
            const int from = (other.count - length) / 2;
            const double start = static_cast<double>(other.first + from);
            StitchEvents(near, 3, start - reach, start + length + reach, 2.0 * S / rate_, kept);
            RebuildFromEvents(kept.data(), static_cast<int>(kept.size()), start, length, rate_, S,
                              paths[static_cast<std::size_t>(c)], table, reference);
            ComplexValue taps[kLeastSquaresTaps];
            CancelLeastSquares(other.received + from, reference, residual, length, taps);
            for (int i = 0; i < length; ++i) {
                power += Power(residual[i]);
            }
        }
        return power;
    };
    // The other blocks wait for the pulse: with a second thread, the candidates are tried two at a time (the
    // costliest first, each wholly by one thread, so the powers are the same whichever thread tries it).
    const auto tryAll = [&](int candidates,
                            const std::function<double(int, SymbolEvents&, ComplexValue*, ComplexValue*)>& tryOne,
                            double* powers) {
        std::atomic<int> next{0};
        const auto tryNext = [&](SymbolEvents& kept, ComplexValue* reference, ComplexValue* residual) {
            for (int k = next++; k < candidates; k = next++) {
                const int index = candidates - 1 - k;
                powers[index] = tryOne(index, kept, reference, residual);
            }
        };
        std::future<void> helper;
        SymbolEvents helperKept;
        LargeVector<ComplexValue> helperArrays;
        if (context.Threads() > 1) {
            helperArrays.resize(2 * static_cast<std::size_t>(trial));
            ComplexValue* arrays = helperArrays.data();
            helper = std::async(std::launch::async, [&tryNext, &helperKept, arrays, trial]() {
                tryNext(helperKept, arrays, arrays + trial);
            });
        }
        tryNext(ws.kept, ws.reference.data(), ws.filtered.data());
        if (helper.valid()) {
            helper.get(); // rethrows what the helper threw
        }
    };
    // The roll-off first (at a middle span), on a grid and then at the least of the parabola through the best
    // grid point and its neighbours (in decibels); then the span with that roll-off.
    double rollOff = kPulseRollOff;
    if (stages.rollOffChoice) {
        // The coarse grid, then a finer one around its best point, then the parabola's least.
        const auto bestOf = [](const double* powers, int count) {
            int best = 0;
            for (int index = 1; index < count; ++index) {
                if (powers[index] < powers[best]) {
                    best = index;
                }
            }
            return best;
        };
        constexpr int kRollOffs = static_cast<int>(std::size(kPulseRollOffs));
        double rollPowers[kRollOffs] = {};
        const auto tryGrid = [&](const double* grid, int count, double* out) {
            tryAll(
                count,
                [&](int index, SymbolEvents& kept, ComplexValue* reference, ComplexValue* residual) {
                    return powerOf(grid[index], kRollOffTrialSpan, kept, reference, residual);
                },
                out);
        };
        tryGrid(kPulseRollOffs, kRollOffs, rollPowers);
        const double coarse = kPulseRollOffs[bestOf(rollPowers, kRollOffs)];
        // The fine grid: steps of a fifth of the coarse one, two on each side (the parabola's points).
        constexpr int kFine = 5;
        const double step = (kPulseRollOffs[1] - kPulseRollOffs[0]) / 5.0;
        double fine[kFine];
        double finePowers[kFine] = {};
        for (int k = 0; k < kFine; ++k) {
            fine[k] = coarse + (k - kFine / 2) * step;
        }
        tryGrid(fine, kFine, finePowers);
        const int best = bestOf(finePowers, kFine);
        rollOff = fine[best];
        if (best > 0 && best < kFine - 1 && finePowers[best - 1] > 0.0 && finePowers[best] > 0.0 &&
            finePowers[best + 1] > 0.0) {
            const double a = std::log(finePowers[best - 1]);
            const double b = std::log(finePowers[best]);
            const double c = std::log(finePowers[best + 1]);
            const double curvature = a - 2.0 * b + c;
            if (curvature > 0.0) {
                rollOff += std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) * step;
            }
        }
        rollOff = std::clamp(rollOff, 0.05, 1.0);
        // The nominal roll-off unless the one found leaves clearly less (a tenth less power): the trial's own
        // scatter moved a nominal pulse by a few thousandths, a loss at the depths above 60 dB.
        const double nominal = rollPowers[kNominalRollOff];
        if (!(finePowers[best] < kRollOffMargin * nominal)) {
            rollOff = kPulseRollOff;
        }
    }
    constexpr int kSpans = static_cast<int>(std::size(kPulseSpans));
    double powers[kSpans] = {};
    tryAll(
        kSpans,
        [&](int index, SymbolEvents& kept, ComplexValue* reference, ComplexValue* residual) {
            return powerOf(rollOff, kPulseSpans[index], kept, reference, residual);
        },
        powers);
    double best = std::numeric_limits<double>::infinity();
    int chosen = 16;
    for (int index = 0; index < kSpans; ++index) {
        if (powers[index] < best) {
            best = powers[index];
            chosen = kPulseSpans[index];
        }
    }
    pulseRollOff_ = rollOff;
    pulseTable_.emplace(rollOff, chosen, kPulseTableSteps);
    // The correction filter, on for the run where the tested blocks' criterion keeps a span beyond the five taps
    // (a carrier the rebuilt pulse matches then costs nothing more).
    correctionOn_ = false;
    int correctionSpan = 0;
    if (stages.correctionFilter) {
        correctionLayout_ = CorrectionLayout(T);
        const int D = correctionLayout_.Reach();
        correctionIndependence_ =
            std::min(1.0, (1.0 + rollOff) * S * static_cast<double>(correctionLayout_.Step()) / rate_);
        if (D <= blockLength_ / 16) {
            std::vector<CorrectionNormal> normals(tested.size());
            std::vector<const CorrectionNormal*> pointers;
            // Rebuilt into the workspace's array (N values, free once the spans are tried): a fresh one would map
            // a huge page of its own, 2 MB more at the run's peak.
            ComplexValue* reference = ws.reference.data();
            for (std::size_t t = 0; t < tested.size(); ++t) {
                const int c = tested[t];
                const WalkBlock& other = *context.Neighbour(c);
                const TrialPart part = StitchTrial(ws, context, c, own, trial, D, chosen);
                const int length = part.length;
                const int from = part.from;
                const double start = part.start;
                RebuildFromEvents(ws.kept.data(), static_cast<int>(ws.kept.size()), start - D, length + 2 * D, rate_, S,
                                  paths[static_cast<std::size_t>(c)], *pulseTable_, reference);
                normals[t] =
                    AccumulateCorrectionNormal(other.received + from, reference + D, length, correctionLayout_);
                pointers.push_back(&normals[t]);
            }
            const CorrectionFit fit = SolveCorrection(pointers.data(), static_cast<int>(pointers.size()),
                                                      kCorrectionPairs, correctionIndependence_, kWindowTapLoading);
            correctionOn_ = fit.solved && fit.span > 0;
            correctionSpan = correctionOn_ ? fit.span : 0;
        }
    }
    ChooseAmplifierTerms(ws, context, tested, own, paths, trial, correctionSpan);
}

EnhancedChain::TrialPart EnhancedChain::StitchTrial(EnhancedWorkspace& ws, StepContext& context, int c,
                                                    const std::vector<BlockEvents>& own, int trial, int extra,
                                                    int span) const {
    const double S = setup_.symbolRate;
    const WalkBlock& other = *context.Neighbour(c);
    const BlockEvents* near[3] = {c > 0 ? &own[static_cast<std::size_t>(c - 1)] : nullptr,
                                  &own[static_cast<std::size_t>(c)], &own[static_cast<std::size_t>(c + 1)]};
    TrialPart part;
    part.length = std::min({other.count, trial, blockLength_ - 2 * extra});
    part.from = (other.count - part.length) / 2;
    part.start = static_cast<double>(other.first + part.from);
    const double reach = span * (rate_ / S) + extra;
    StitchEvents(near, 3, part.start - reach, part.start + part.length + reach, 2.0 * S / rate_, ws.kept);
    return part;
}

void EnhancedChain::ChooseAmplifierTerms(EnhancedWorkspace& ws, StepContext& context, const std::vector<int>& tested,
                                         const std::vector<BlockEvents>& own, const std::vector<CarrierPath>& paths,
                                         int trial, int correctionSpan) {
    // On for the run where the tested blocks' criterion keeps a term beyond the linear taps the run has chosen (the
    // five, or the correction filter's span): a linear carrier then costs nothing more, and is rebuilt as before.
    amplifierOn_ = false;
    if (!stages_.symbols.amplifierTerms) {
        return;
    }
    const double S = setup_.symbolRate;
    const double T = rate_ / S;
    const CorrectionLayout linear = correctionOn_ ? correctionLayout_ : CorrectionLayout(T);
    AmplifierLayout layout(linear, correctionOn_ ? kCorrectionTaps : kLeastSquaresTaps, T, 0.0);
    const int D = layout.Reach();
    if (D > blockLength_ / 16) {
        return;
    }
    const int used = correctionOn_ ? linear.Taps(correctionSpan) : kLeastSquaresTaps;
    // Rebuilt into the workspace's array (N values, free once the spans are tried), as for the correction filter.
    ComplexValue* reference = ws.reference.data();
    // The fit of the tested blocks rebuilt with a pulse, each block in parts, so that the criterion has parts
    // enough to predict each from the others. The first call fixes the terms' scale: the rebuilt carrier's mean
    // power over the first tested block.
    std::vector<AmplifierNormal> normals;
    normals.reserve(tested.size() * kAmplifierTrialParts);
    const auto fitWith = [&](const PulseTable& table) {
        normals.clear();
        for (std::size_t t = 0; t < tested.size(); ++t) {
            const int c = tested[t];
            const WalkBlock& other = *context.Neighbour(c);
            const TrialPart trialPart = StitchTrial(ws, context, c, own, trial, D, table.Span());
            const int length = trialPart.length;
            const int from = trialPart.from;
            const double start = trialPart.start;
            ApplyRingGains(ws.kept, ringBounds_, ringGains_);
            RebuildFromEvents(ws.kept.data(), static_cast<int>(ws.kept.size()), start - D, length + 2 * D, rate_, S,
                              paths[static_cast<std::size_t>(c)], table, reference);
            if (!(layout.Power() > 0.0)) {
                double power = 0.0;
                for (int i = 0; i < length; ++i) {
                    power += Power(reference[D + i]);
                }
                power /= std::max(length, 1);
                if (!(power > 0.0) || !std::isfinite(power)) {
                    return AmplifierFit{};
                }
                layout = AmplifierLayout(linear, layout.Linear(), T, power);
            }
            for (int k = 0; k < kAmplifierTrialParts; ++k) {
                const int a = length * k / kAmplifierTrialParts;
                const int z = length * (k + 1) / kAmplifierTrialParts;
                const ComplexValue* part = reference + D + a;
                const AmplifierReference values{part, part, part + (z - a), std::min(a, length - z) + D};
                normals.push_back(AccumulateAmplifierNormal(other.received + from + a, values, z - a, layout));
            }
        }
        std::vector<const AmplifierNormal*> pointers;
        for (const AmplifierNormal& normal : normals) {
            pointers.push_back(&normal);
        }
        return SolveAmplifier(pointers.data(), static_cast<int>(pointers.size()), layout, used, kWindowTapLoading);
    };
    AmplifierFit fit = fitWith(*pulseTable_);
    amplifierOn_ = fit.solved && fit.model > 0;
    amplifierLayout_ = layout;
    if (!amplifierOn_) {
        return;
    }
    if (ChooseRingGains(ws, context, tested.front(), own, paths, trial, used)) {
        fit = fitWith(*pulseTable_);
    }
    if (stages_.symbols.pulseSpan > 0) {
        return;
    }
    // The pulse's span chosen again with the terms: the amplifier's distortion hid what a longer pulse gives (the
    // criterion's prediction of the parts with every order at delay 0).
    int chosen = pulseTable_->Span();
    double best = fit.criterion[kAmplifierOrders];
    for (const int span : kPulseSpans) {
        if (span == chosen) {
            continue;
        }
        const AmplifierFit other = fitWith(PulseTable(pulseRollOff_, span, kPulseTableSteps));
        if (other.solved && other.criterion[kAmplifierOrders] < best) {
            best = other.criterion[kAmplifierOrders];
            chosen = span;
        }
    }
    if (chosen != pulseTable_->Span()) {
        pulseTable_.emplace(pulseRollOff_, chosen, kPulseTableSteps);
    }
}

bool EnhancedChain::ChooseRingGains(EnhancedWorkspace& ws, StepContext& context, int c,
                                    const std::vector<BlockEvents>& own, const std::vector<CarrierPath>& paths,
                                    int trial, int used) {
    ringBounds_.clear();
    ringGains_.clear();
    if (stages_.symbols.learnedPoints <= 0 || learned_.points.empty()) {
        return false;
    }
    const std::vector<double> bounds = RingBounds(learned_.points, kRingGap);
    if (bounds.empty()) {
        return false;
    }
    const std::size_t rings = bounds.size() + 1;
    // The tested block's carrier rebuilt ring by ring (D more on each side), and the terms' fit of the sum with a
    // gain on each outer ring, in parts as above.
    const double S = setup_.symbolRate;
    const int D = amplifierLayout_.Reach();
    const WalkBlock& other = *context.Neighbour(c);
    const TrialPart trialPart =
        StitchTrial(ws, context, c, own, std::min(trial, kRingTrialSamples), D, pulseTable_->Span());
    const int length = trialPart.length;
    const int from = trialPart.from;
    const double start = trialPart.start;
    const auto width = static_cast<std::size_t>(length + 2 * D);
    std::vector<ComplexValue> parts(rings * width);
    SymbolEvents ring;
    for (std::size_t r = 0; r < rings; ++r) {
        ring.assign(ws.kept.begin(), ws.kept.end());
        for (SymbolEvent& e : ring) {
            if (RingOf(std::sqrt(Power(e.value)), bounds) != static_cast<int>(r)) {
                e.value = {0.0, 0.0};
            }
        }
        RebuildFromEvents(ring.data(), static_cast<int>(ring.size()), start - D, length + 2 * D, rate_, S,
                          paths[static_cast<std::size_t>(c)], *pulseTable_, parts.data() + r * width);
    }
    ComplexValue* sum = ws.reference.data();
    const auto scoreOf = [&](const std::vector<ComplexValue>& g) -> double {
        for (std::size_t i = 0; i < width; ++i) {
            ComplexValue v = parts[i];
            for (std::size_t r = 1; r < rings; ++r) {
                const ComplexValue a = parts[r * width + i];
                v.re += a.re * g[r].re - a.im * g[r].im;
                v.im += a.re * g[r].im + a.im * g[r].re;
            }
            sum[i] = v;
        }
        AmplifierNormal normals[kAmplifierTrialParts];
        const AmplifierNormal* pointers[kAmplifierTrialParts];
        for (int k = 0; k < kAmplifierTrialParts; ++k) {
            const int a = length * k / kAmplifierTrialParts;
            const int z = length * (k + 1) / kAmplifierTrialParts;
            const ComplexValue* part = sum + D + a;
            const AmplifierReference values{part, part, part + (z - a), std::min(a, length - z) + D};
            normals[k] = AccumulateAmplifierNormal(other.received + from + a, values, z - a, amplifierLayout_);
            pointers[k] = &normals[k];
        }
        const AmplifierFit fit =
            SolveAmplifier(pointers, kAmplifierTrialParts, amplifierLayout_, used, kWindowTapLoading);
        return fit.solved ? fit.criterion[kAmplifierModels - 1] : std::numeric_limits<double>::infinity();
    };
    // Each outer ring's gain by a pattern search from 1 (rings after the first: twice over).
    const RingGainSearch found =
        SearchRingGains(static_cast<int>(rings), scoreOf, kRingGainStep, kRingGainHalvings, rings > 2 ? 2 : 1);
    // Kept where they predict the parts clearly better than the learned points as they are.
    if (!(found.score < kRingGainMargin * found.unit)) {
        return false;
    }
    ringBounds_ = bounds;
    ringGains_ = found.gains;
    return true;
}

// ---- step 3: rebuild ----

void EnhancedChain::RebuildFromNeighbours(EnhancedWorkspace& ws, StepContext& context, ComplexValue* into, int extra,
                                          ComplexValue* beforeEnd, ComplexValue* afterStart) const {
    StageTimer timer(Stage::kEventRebuild);
    const WalkBlock& block = context.Block();
    const SymbolBlock& y = RecordOf(block);
    const double S = setup_.symbolRate;
    const double start = static_cast<double>(block.first);
    const double reach = pulseTable_->Span() * rate_ / S;
    const WalkBlock* before = context.Neighbour(-1);
    const WalkBlock* after = context.Neighbour(1);
    const BlockEvents* near[3] = {before != nullptr ? &RecordOf(*before).events : nullptr, &y.events,
                                  after != nullptr ? &RecordOf(*after).events : nullptr};
    if (stages_.symbols.stitching) {
        StitchEvents(near, 3, start - reach, start + block.count + reach, 2.0 * S / rate_, ws.kept);
    } else {
        const BlockEvents* own[1] = {&y.events};
        StitchEvents(own, 1, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                     2.0 * S / rate_, ws.kept);
    }
    ApplyRingGains(ws.kept, ringBounds_, ringGains_);
    RebuildFromEvents(ws.kept.data(), static_cast<int>(ws.kept.size()), start, block.count, rate_, S, y.path,
                      *pulseTable_, into);
    if (extra <= 0) {
        return;
    }
    // The rebuild carried on beyond the block's ends (the block's own part above stays as it is without them).
    if (stages_.symbols.stitching) {
        StitchEvents(near, 3, start - reach - extra, start + block.count + reach + extra, 2.0 * S / rate_, ws.kept);
        ApplyRingGains(ws.kept, ringBounds_, ringGains_);
    }
    RebuildFromEvents(ws.kept.data(), static_cast<int>(ws.kept.size()), start - extra, extra, rate_, S, y.path,
                      *pulseTable_, (beforeEnd != nullptr ? beforeEnd : into) - extra);
    RebuildFromEvents(ws.kept.data(), static_cast<int>(ws.kept.size()), start + block.count, extra, rate_, S, y.path,
                      *pulseTable_, afterStart != nullptr ? afterStart : into + block.count);
}

AmplifierReference EnhancedChain::AmplifierValues(const SymbolBlock& y, int count) const {
    const int D = CorrectionReach();
    const ComplexValue* reference = y.reference.data() + D;
    if (D > 0 || y.edges.empty()) {
        return {reference, reference, reference + count, D};
    }
    const int R = static_cast<int>(y.edges.size() / 2);
    return {reference, y.edges.data() + R, y.edges.data() + R, R};
}

int EnhancedChain::WhiteningStep() const {
    const int step = static_cast<int>(rate_ / setup_.symbolRate / kTapWhiteningPerSymbol);
    return step >= kMinTapDecimation ? step : 1;
}

void EnhancedChain::EventsStep(EnhancedWorkspace& ws, StepContext& context) const {
    const WalkBlock& block = context.Block();
    SymbolBlock& y = RecordOf(block);
    // Kept with the block for the taps step, which subtracts it once the window's taps are known and hands the
    // array back. Sized here, on the thread that first needs it, not when the block slots are made.
    {
        std::lock_guard<std::mutex> lock(spareMutex_);
        if (y.reference.empty() && !spareReferences_.empty()) {
            y.reference = std::move(spareReferences_.back());
            spareReferences_.pop_back();
        }
    }
    const int D = CorrectionReach();
    y.reference.resize(static_cast<std::size_t>(blockLength_ + 2 * D));
    ComplexValue* reference = y.reference.data() + D;
    // The amplifier terms' reach beyond the block, where the correction filter's does not cover it, in arrays of
    // their own (the rebuilt carriers stay of a size that the large-block slabs hold whole).
    const int R = amplifierOn_ ? amplifierLayout_.Reach() : 0;
    if (R > D) {
        y.edges.resize(static_cast<std::size_t>(2 * R));
        RebuildFromNeighbours(ws, context, reference, R, y.edges.data() + R, y.edges.data() + R);
    } else {
        y.edges.clear();
        RebuildFromNeighbours(ws, context, reference, D);
    }
    if (!y.gaps.empty()) {
        GateRebuild(y, reference);
    }
    StageTimer timer(Stage::kWindowTaps);
    if (!amplifierOn_) {
        // (with the amplifier terms on, their equations hold the five taps' as well)
        y.normal = AccumulateTapNormal(block.received, reference, block.count);
        // (a stretch across a gap has no one spectrum)
        y.hasWhitened =
            stages_.symbols.whitenedTaps && rate_ / setup_.symbolRate >= kMinTapWhiteningPeriod && y.gaps.empty();
        if (y.hasWhitened) {
            y.whitened = AccumulateWhitenedTapNormal(block.received, reference, block.count,
                                                     WhiteningStep() > 1 ? kTapWhiteningOrder : kTapWhiteningRateOrder,
                                                     WhiteningStep(), &y.normal);
        }
    }
    if (correctionOn_) {
        y.correction = AccumulateCorrectionNormal(block.received, reference, block.count, correctionLayout_);
    }
    if (amplifierOn_) {
        y.amplifier.resize(1);
        y.amplifier[0] =
            AccumulateAmplifierNormal(block.received, AmplifierValues(y, block.count), block.count, amplifierLayout_);
    }
}

// ---- step 4: taps ----

void EnhancedChain::TapsStep(StepContext& context) const {
    const WalkBlock& block = context.Block();
    auto& state = static_cast<EnhancedBlock&>(*block.state);
    SymbolBlock& y = state.symbolBlock;
    const int K = stages_.symbols.tapBlocks;
    ComplexValue taps[kLeastSquaresTaps] = {};
    bool solved = false;
    if (!amplifierOn_) {
        StageTimer timer(Stage::kWindowTaps);
        const TapNormal* normals[2 * kMaxWindowBlocks + 1];
        int count = 0;
        for (int offset = -K; offset <= K; ++offset) {
            const WalkBlock* other = context.Neighbour(offset);
            normals[count++] = other != nullptr ? &RecordOf(*other).normal : nullptr;
        }
        // The whitened equations where the window's blocks all have them.
        const TapNormal* whitened[2 * kMaxWindowBlocks + 1];
        bool all = true;
        for (int b = 0; b < count; ++b) {
            const SymbolBlock* record = normals[b] != nullptr ? &RecordOf(*context.Neighbour(b - K)) : nullptr;
            whitened[b] = record != nullptr && record->hasWhitened ? &record->whitened : nullptr;
            all = all && (normals[b] == nullptr || whitened[b] != nullptr);
        }
        solved = SolveWindowTaps(all ? whitened : normals, count, kWindowTapLoading, taps);
        y.tapsWhitened = all && solved;
    }
    // The correction filter: the window's widened taps where its criterion keeps a span beyond the five.
    CorrectionFit correction;
    if (correctionOn_) {
        StageTimer timer(Stage::kWindowTaps);
        const CorrectionNormal* normals[2 * kMaxWindowBlocks + 1];
        int count = 0;
        for (int offset = -K; offset <= K; ++offset) {
            const WalkBlock* other = context.Neighbour(offset);
            normals[count++] = other != nullptr ? &RecordOf(*other).correction : nullptr;
        }
        correction = SolveCorrection(normals, count, kCorrectionPairs, correctionIndependence_, kWindowTapLoading);
    }
    const bool widened = correction.solved && correction.span > 0;
    // With the amplifier terms on, the linear taps kept above fitted with them, joined by the terms where the
    // window's criterion asks for them.
    AmplifierFit amplifier;
    if (amplifierOn_) {
        StageTimer timer(Stage::kWindowTaps);
        const AmplifierNormal* normals[2 * kMaxWindowBlocks + 1];
        int count = 0;
        for (int offset = -K; offset <= K; ++offset) {
            const WalkBlock* other = context.Neighbour(offset);
            const SymbolBlock* record = other != nullptr ? &RecordOf(*other) : nullptr;
            normals[count++] = record != nullptr && !record->amplifier.empty() ? record->amplifier.data() : nullptr;
        }
        const int used = widened ? correctionLayout_.Taps(correction.span) : kLeastSquaresTaps;
        amplifier = SolveAmplifier(normals, count, amplifierLayout_, used, kWindowTapLoading);
    }
    const bool joined = amplifier.solved;
    const ComplexValue* reference = y.reference.data() + CorrectionReach();
    ComplexValue* residual = block.output;
    {
        StageTimer timer(Stage::kWindowTaps);
        if (joined) {
            SubtractAmplifier(block.received, AmplifierValues(y, block.count), residual, block.count, amplifierLayout_,
                              amplifier);
            std::copy(amplifier.taps, amplifier.taps + kLeastSquaresTaps, taps);
        } else if (widened) {
            SubtractCorrection(block.received, reference, residual, block.count, correctionLayout_, correction.span,
                               correction.taps);
            std::copy(correction.taps, correction.taps + kLeastSquaresTaps, taps);
        } else if (solved) {
            SubtractTaps(block.received, reference, residual, block.count, taps);
        } else {
            std::copy(block.received, block.received + block.count, residual);
        }
        std::lock_guard<std::mutex> lock(spareMutex_);
        spareReferences_.push_back(std::move(y.reference));
        y.reference = {};
    }
    SymbolEstimates& more = state.estimates.symbols;
    more.correctionSpan =
        widened ? correctionLayout_.Delay(correctionLayout_.Taps(correction.span) - 2) * setup_.symbolRate / rate_
                : 0.0;
    more.amplifierTerms = AmplifierLayout::Terms(amplifier.model);
    more.tapsWhitened = y.tapsWhitened && solved && !joined && !widened;
    more.startFitted = false;
    more.endFitted = false;
    // The canceller's filter on the rebuilt carrier, for the edge fits' regressors.
    int delays[kCorrectionTaps];
    int tapCount = kLeastSquaresTaps;
    for (int j = 0; j < kLeastSquaresTaps; ++j) {
        delays[j] = j - kLeastSquaresTaps / 2;
    }
    const ComplexValue* applied = taps;
    if (joined) {
        // (the terms' own columns left out of the regressors: the fits see the carrier's linear part)
        tapCount = amplifier.used;
        for (int j = 0; j < tapCount; ++j) {
            delays[j] = amplifierLayout_.Delay(j);
        }
        applied = amplifier.taps;
    } else if (widened) {
        tapCount = correctionLayout_.Taps(correction.span);
        for (int j = 0; j < tapCount; ++j) {
            delays[j] = correctionLayout_.Delay(j);
        }
        applied = correction.taps;
    }
    const bool subtracted = joined || widened || solved;
    // Phase noise as fast as the gain per symbol can follow reaches beyond half the symbol rate, where a gain per
    // symbol cannot: the gain between the symbol rate and a quarter of the sample rate, sample by sample against
    // what was subtracted (below the symbol rate what else the recording holds, times the carrier's symbols, is as
    // strong as the gain; above it only the noise is). Not by a cross-validated choice: the samples' scores followed
    // those products rather than the gain (sample_gain_track.h). A dish converter's phase noise went from 26.7 to
    // 31.4 dB, Wiener phase noise of 10 Hz from 21.6 to 23.5; with every kept track, a good receiver's mask, whose
    // track is narrow, lost 6 dB, and a fade 18.
    const double topBand = kSampleTrackTop * rate_;
    more.sampleTrackHz = 0.0;
    const double S = setup_.symbolRate;
    if (stages_.symbols.sampleTrack && subtracted && y.gaps.empty() && y.trackBandwidth >= kSampleTrackGate * S &&
        topBand > 2.0 * S) {
        StageTimer timer(Stage::kTracking);
        TakeOutSampleGain(block.received, residual, block.count, rate_, S, topBand);
        more.sampleTrackHz = topBand;
    }
    const bool padded = !joined && !widened; // the plain taps took the rebuilt carrier as 0 beyond the block
    if (!y.gaps.empty() && subtracted) {
        StageTimer timer(Stage::kEndFits);
        FitBurstEdges(block, y, residual, delays, applied, tapCount);
    }
    if (stages_.symbols.endFits) {
        StageTimer timer(Stage::kEndFits);
        // The stretch's true ends: block 0 of a run that starts at the stretch's first sample, and the run's last
        // block.
        if (block.index == 0 && block.first == 0 && subtracted) {
            more.startFitted = FitEnd(block, y, residual, true, delays, applied, tapCount, padded);
        }
        if (block.last && subtracted) {
            more.endFitted = FitEnd(block, y, residual, false, delays, applied, tapCount, padded);
        }
    }
    const int h = HalfOverlap(overlap_);
    y.tail.clear();
    if (block.count >= h) {
        y.tail.assign(residual + block.count - h, residual + block.count);
    }
    state.estimates.weights.assign(taps, taps + kLeastSquaresTaps);
}

EdgeModel EnhancedChain::EdgeModelFor(const WalkBlock& block, const SymbolBlock& y, const int* delays,
                                      const ComplexValue* taps, int tapCount) const {
    EdgeModel model;
    model.start = static_cast<double>(block.first);
    model.rate = rate_;
    model.symbolRate = setup_.symbolRate;
    model.carrier = &y.path;
    model.pulse = &*pulseTable_;
    model.delays = delays;
    model.taps = taps;
    model.tapCount = tapCount;
    return model;
}

double EnhancedChain::EventPower(const SymbolEvents& events) {
    double power = 0.0;
    for (const SymbolEvent& e : events) {
        power += Power(e.value);
    }
    return events.empty() ? 0.0 : power / static_cast<double>(events.size());
}

bool EnhancedChain::FitEnd(const WalkBlock& block, const SymbolBlock& y, ComplexValue* residual, bool atStart,
                           const int* delays, const ComplexValue* taps, int tapCount, bool padded) const {
    const SymbolEvents& events = y.events.events;
    if (events.empty()) {
        return false;
    }
    const double S = setup_.symbolRate;
    const double T = rate_ / S;
    const double spacing = modulation_.staggered ? T / 2.0 : T;
    const int E = block.count;
    const int window = static_cast<int>(std::ceil(kEndSpan * T));
    // The instants on the block's own timing: anchored at its event nearest the end.
    double anchor = events.front().time;
    for (const SymbolEvent& e : events) {
        anchor = atStart ? std::min(anchor, e.time) : std::max(anchor, e.time);
    }
    const double symbolPower = EventPower(events);
    const double start = static_cast<double>(block.first);
    const double edge = atStart ? start : start + E;
    const double low = atStart ? edge - kEndOutside * T : edge - kEndInside * T;
    const double high = atStart ? edge + kEndInside * T : edge + kEndOutside * T;
    double instants[kMaxEdgeSymbols];
    const int count = EdgeInstants(anchor, spacing, low, high, instants);
    if (padded) {
        // The plain canceller takes the rebuilt carrier as 0 beyond the block's ends, so its taps at delays
        // reaching past the end left the carrier there in the residual: taken out now with the rebuild carried on.
        const int reach = kLeastSquaresTaps / 2;
        ComplexValue beyond[kLeastSquaresTaps / 2];
        const double first = atStart ? start - reach : start + E;
        RebuildFromEvents(events.data(), static_cast<int>(events.size()), first, reach, rate_, S, y.path, *pulseTable_,
                          beyond);
        for (int j = 0; j < tapCount; ++j) {
            for (int n = atStart ? 0 : std::max(0, E - reach); n < (atStart ? std::min(E, reach) : E); ++n) {
                const int at = n - delays[j]; // the column's sample, outside [0, E) where it was left out
                const int slot = atStart ? at + reach : at - E;
                if ((atStart ? at < 0 : at >= E) && slot >= 0 && slot < reach) {
                    const ComplexValue a = beyond[slot];
                    residual[n].re -= a.re * taps[j].re - a.im * taps[j].im;
                    residual[n].im -= a.re * taps[j].im + a.im * taps[j].re;
                }
            }
        }
    }
    const int from = atStart ? 0 : std::max(0, E - window);
    const int to = atStart ? std::min(E, window) : E;
    // The residual's spectrum away from the end: its prediction-error filter.
    int awayFrom = atStart ? std::min(E, window) : 0;
    int awayTo = atStart ? E : std::max(0, E - window);
    if (awayTo - awayFrom < kEndWhiteningSamples) {
        awayFrom = 0; // a short block: its whole residual
        awayTo = E;
    }
    PredictionErrorFilter whitener;
    FitPredictionError(residual, awayFrom, awayTo, kEndWhiteningOrder, whitener);
    const EdgeModel model = EdgeModelFor(block, y, delays, taps, tapCount);
    // The constellation (the block's own decisions, at carrier phase 0) and, per instant, the decision the block
    // made there; instants up to kEndDecided periods beyond the end are taken onto it.
    ComplexValue points[kMaxEdgePoints];
    int pointCount = 0;
    bool deciding = !y.tracked; // a gain per symbol scales the decisions off the points
    for (std::size_t i = 0; deciding && i < y.decisions.size(); ++i) {
        const ComplexValue d = y.decisions[i];
        bool known = false;
        for (int a = 0; a < pointCount && !known; ++a) {
            known = points[a].re == d.re && points[a].im == d.im;
        }
        if (!known && pointCount == kMaxEdgePoints) {
            deciding = false; // too many values to be a constellation
        } else if (!known) {
            points[pointCount++] = d;
        }
    }
    ComplexValue prior[kMaxEdgeSymbols] = {};
    bool decidable[kMaxEdgeSymbols] = {};
    const double reach = kEndDecided * T;
    for (int u = 0; u < count; ++u) {
        decidable[u] = atStart ? instants[u] >= edge - reach : instants[u] <= edge + reach;
        for (const SymbolEvent& e : events) {
            if (std::fabs(e.time - instants[u]) < spacing / 4.0) {
                prior[u] = Turn(e.value, -y.path.PhaseAt(e.time));
                break;
            }
        }
    }
    EdgeDecisions decisions;
    decisions.points = points;
    decisions.pointCount = deciding ? pointCount : 0;
    decisions.prior = prior;
    decisions.decidable = decidable;
    return FitEdgeSymbols(residual, E, from, to, atStart, instants, count, model, whitener, symbolPower, &decisions) >
           0;
}

// ---- step 5: join ----

void EnhancedChain::JoinStep(StepContext& context) const {
    const WalkBlock* before = context.Neighbour(-1);
    if (!stages_.symbols.crossFade || before == nullptr) {
        return;
    }
    StageTimer timer(Stage::kJoin);
    const WalkBlock& block = context.Block();
    const std::vector<ComplexValue>& tail = RecordOf(*before).tail;
    // The samples this block writes of the overlap, h ... m - 1, are the block before's last h: fade from its
    // residual into this block's.
    const int h = HalfOverlap(overlap_);
    const int count = std::min(static_cast<int>(tail.size()), block.count - h);
    if (count <= 0) {
        return;
    }
    BlendOverlap(tail.data(), block.output + h, block.output + h, count);
}

} // namespace zel
