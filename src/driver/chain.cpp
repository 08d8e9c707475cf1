#include "driver/chain.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "cancel/least_squares.h"
#include "decide/decisions.h"
#include "decide/every_symbol.h"
#include "design/lowpass.h"
#include "design/pulse.h"
#include "dsp/block_filter.h"
#include "dsp/oscillator.h"
#include "dsp/segmented_filter.h"
#include "driver/stage_times.h"
#include "estimate/carrier.h"
#include "estimate/carrier_refine.h"
#include "estimate/offset_qpsk.h"
#include "estimate/symbol_rate.h"
#include "estimate/timing.h"
#include "resample/spline.h"

namespace zel {
namespace {

constexpr double kRollOff = 0.35;

std::string Hz(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// Samples per symbol for a symbol rate: twice the smallest whole number of recording samples covering a symbol.
double SamplesPerSymbol(double rate, double symbolRate) { return std::ceil(rate / symbolRate) * 2.0; }

} // namespace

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

std::string CancellationChain::Begin(int blockLength, std::int64_t sampleRate, double bandwidth, double symbolRate,
                                     int modulationCode, int blockExponent) {
    const double rate = static_cast<double>(sampleRate);
    if (!(symbolRate > 0.0) && !(bandwidth > 0.0)) {
        return "bandwidth must be above 0 Hz when the symbol rate is to be estimated (symbol rate 0 or less)";
    }
    if (symbolRate > rate) {
        return "symbol rate must not exceed the sample rate (got " + Hz(symbolRate) + " Bd at " + Hz(rate) + " Hz)";
    }
    // The symbol rates the first block can end up with: the given one, or an estimate, which lies in the
    // search window around +bandwidth (at most about 0.55 times the sample rate); either is replaced by the
    // bandwidth when below an eighth of it. The pulse grows as the rate falls, the symbol-locked block as it
    // rises; both must fit the pulse-shaping transform.
    double lowest = bandwidth * 0.125;
    double highest = std::max(bandwidth, rate * 0.55);
    if (symbolRate > 0.0) {
        lowest = bandwidth * 0.125 > symbolRate ? bandwidth : symbolRate;
        highest = lowest;
    }
    for (const double S : {lowest, highest}) {
        const double sps = SamplesPerSymbol(rate, S);
        const double lockedLength = static_cast<double>(blockLength) / rate * std::round(sps * S);
        if (!(sps * 100.0 + lockedLength <= std::ldexp(1.0, kMaxShapingOrder))) {
            return "symbol rate " + Hz(S) + " Bd does not fit " + Hz(rate) + " Hz with blocks of 2^" +
                   std::to_string(blockExponent) + ": pulse shaping would need a transform of more than 2^" +
                   std::to_string(kMaxShapingOrder) + " points";
        }
    }

    blockLength_ = blockLength;
    order_ = blockExponent;
    symbolRateArgument_ = symbolRate;
    code_ = modulationCode;
    recordingGrid_.resize(static_cast<std::size_t>(blockLength));
    for (int i = 0; i < blockLength; ++i) {
        recordingGrid_[static_cast<std::size_t>(i)] = static_cast<double>(i);
    }
    setup_ = SymbolSetup{};
    canceller_ = MakeChainCanceller();
    previewRate_ = -1.0;
    DropReusedWork();
    if (!taps_.empty()) {
        tapSpectrum_ = TapSpectrum(order_, taps_.data(), static_cast<int>(taps_.size()));
    }
    return {};
}

void CancellationChain::DropReusedWork() {
    tapSpectrum_ = AlignedComplexBuffer();
    pulseSpectrum_ = AlignedComplexBuffer();
    segmentSpectrum_ = AlignedComplexBuffer();
    shapingOrder_ = 0;
    recordingKnots_ = SplineKnots{};
    symbolKnots_ = SplineKnots{};
    timingPhasors_ = {};
    workspace_ = ChainWorkspace{};
    buffers_ = BlockBuffers{};
}

double CancellationChain::EstimateRateRefined(const ComplexValue* filtered, int c) const {
    int log2c = 0;
    while ((std::int64_t{1} << log2c) < c) {
        ++log2c;
    }
    const SymbolRateParams params{sampleRate_, bandwidth_, std::max(SymbolRateSpectrumOrder(rate_), log2c + 1)};
    return params.EstimateSymbolRateRefined(filtered, c);
}

std::int64_t CancellationChain::PreviewLength() const {
    if (!options_.enhanced || symbolRateArgument_ > 0.0) {
        return 0;
    }
    return std::min(std::int64_t{kPreviewBlocks} * blockLength_, kMaxPreviewSamples);
}

void CancellationChain::TakePreview(const ComplexValue* samples, std::int64_t count) {
    if (count <= 0) {
        return;
    }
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
    previewRate_ = EstimateRateRefined(filtered.data(), static_cast<int>(c));
}

void CancellationChain::FilterBlock(ChainWorkspace& ws, const ComplexValue* block, int count) const {
    StageTimer timer(Stage::kLowpass);
    const auto N = static_cast<std::size_t>(blockLength_);
    if (ws.filtered.size() != N) {
        ws.filtered = AlignedComplexBuffer(N);
    }
    if (options_.enhanced && count < blockLength_) {
        // The enhanced chain filters a short block with zeros after it, not with the samples an earlier block
        // left in the driver's buffer.
        ws.padded.assign(N, ComplexValue{0.0, 0.0});
        std::copy(block, block + count, ws.padded.begin());
        block = ws.padded.data();
    }
    ComplexValue* y = ws.filtered.data();
    if (taps_.empty()) {
        // A cut-off above the Nyquist frequency: nothing to filter away.
        std::copy(block, block + count, y);
        std::fill(y + count, y + blockLength_, ComplexValue{0.0, 0.0});
        return;
    }
    if (ws.spectrum.size() != N) {
        ws.spectrum = AlignedComplexBuffer(N);
    }
    LowpassFilterBlock(order_, block, y, count, tapSpectrum_.data(), static_cast<int>(taps_.size()),
                       ws.spectrum.data());
}

void CancellationChain::SetUpFirstBlock(ChainWorkspace& ws, int threads) {
    StageTimer timer(Stage::kSetUp);
    double S = symbolRateArgument_;
    if (!(S > 0.0)) {
        if (!options_.enhanced) {
            const SymbolRateParams params{sampleRate_, bandwidth_, SymbolRateSpectrumOrder(rate_)};
            S = params.EstimateSymbolRate(ws.filtered.data(), blockLength_);
        } else if (previewRate_ >= 0.0) {
            S = previewRate_;
        } else {
            S = EstimateRateRefined(ws.filtered.data(), blockLength_);
        }
    }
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
    setup.pulse = RootRaisedCosine(kRollOff, sps, length);
    setup_ = std::move(setup);

    // What every full block reuses: a full block has E = N knots at the recording's times and n at rate B.
    // The spectrum and phasors do not depend on the knots: with a second thread they are made meanwhile.
    const auto spectrumAndPhasors = [this, n, S, B]() {
        const int pulseLength = static_cast<int>(setup_.pulse.size());
        shapingOrder_ = 0;
        pulseSpectrum_ = AlignedComplexBuffer();
        segmentSpectrum_ = AlignedComplexBuffer();
        if (n >= 1 && pulseLength >= 1) {
            shapingOrder_ = ShapingOrder(n, pulseLength);
            if (options_.enhanced && SegmentsPay(n, pulseLength)) {
                segmentSpectrum_ = TapSpectrum(SegmentOrder(pulseLength), setup_.pulse.data(), pulseLength);
            } else {
                pulseSpectrum_ = TapSpectrum(shapingOrder_, setup_.pulse.data(), pulseLength);
            }
        }
        timingPhasors_.resize(static_cast<std::size_t>(n));
        TimingPhasors(timingPhasors_.data(), n, S, B);
    };
    std::future<void> helper;
    if (threads > 1) {
        helper = std::async(std::launch::async, spectrumAndPhasors);
    }
    PrepareSplineKnots(recordingGrid_.data(), blockLength_, recordingKnots_);
    PrepareSplineKnots(setup_.symbolGrid.data(), n, symbolKnots_);
    if (helper.valid()) {
        helper.get(); // rethrows what the helper threw
    } else {
        spectrumAndPhasors();
    }
}

void CancellationChain::RebuildBlock(ChainWorkspace& ws, int count, BlockBuffers& buffers) const {
    const int E = count;
    const double S = setup_.symbolRate;
    const int sps = setup_.samplesPerSymbol;
    const double B = setup_.lockedRate;
    const auto n = static_cast<std::size_t>(setup_.lockedLength);
    if (buffers.work.size() < n) {
        buffers.work.resize(n);
        buffers.symbols.resize(n);
    }
    ComplexValue* Y = ws.filtered.data();
    ComplexValue* W = buffers.work.data();
    ComplexValue* V = buffers.symbols.data();

    // Residual carrier, referred to the block's first sample. The enhanced chain takes code 9's carrier and
    // timing from the two lines of the squared block.
    const bool enhanced = options_.enhanced;
    const bool offsetQpsk = enhanced && code_ == 9;
    const ModulationParams params = LookupModulation(sampleRate_, code_, 1.0);
    CarrierEstimate carrier{0.0, 0.0};
    double lineTiming = 0.0; // offsetQpsk: tau in seconds
    {
        StageTimer timer(Stage::kCarrier);
        if (offsetQpsk) {
            const OffsetQpskEstimate lines =
                EstimateOffsetQpsk(Y, blockLength_, params.fftOrder, params.sampleRate, S);
            carrier = {lines.frequency, lines.phase};
            lineTiming = lines.timing;
        } else if (params.modulationCode == 3) {
            carrier = EstimateCarrierNotched(Y, blockLength_, params.fftOrder, params.sampleRate, params.powerOrder);
        } else {
            carrier = EstimateCarrier(Y, blockLength_, params.fftOrder, params.sampleRate, params.modulationCode,
                                      params.powerOrder);
        }
    }
    // Removal and restoration turn by exactly opposite angles: one set of phasors serves both.
    Oscillator remove{sampleRate_, -carrier.frequency, -carrier.phase, 0};
    Oscillator restore{sampleRate_, carrier.frequency, carrier.phase, 0};
    const bool rotates = !IsBypassed(restore);
    {
        StageTimer timer(Stage::kRemove);
        if (rotates) {
            if (ws.phasors.size() < static_cast<std::size_t>(E)) {
                ws.phasors.resize(static_cast<std::size_t>(blockLength_));
            }
            OscillatorPhasors(restore, ws.phasors.data(), E);
        }
        MixInPlace(remove, Y, E, ws.phasors.data(), true);
    }

    // To the symbol-locked grid. A block too short for a spline gives no rebuilt samples: zeros, not what an
    // earlier block left in the buffer.
    const int nE = static_cast<int>(static_cast<double>(E) / rate_ * B);
    {
        StageTimer timer(Stage::kResampleTo);
        const SplineKnots* knots = &recordingKnots_;
        if (E != blockLength_) {
            PrepareSplineKnots(recordingGrid_.data(), E, ws.shortKnots);
            knots = &ws.shortKnots;
        }
        if (!SplineResample(*knots, Y, setup_.symbolGrid.data(), W, nE, ws.spline)) {
            std::fill(W, W + nE, ComplexValue{0.0, 0.0});
        }
    }

    if (enhanced) {
        // The matched filter: the pulse once more, so that the decisions see raised-cosine symbols.
        StageTimer timer(Stage::kShape);
        Shape(ws, W, nE);
    }

    double tau = 0.0;
    {
        StageTimer timer(Stage::kTiming);
        tau = offsetQpsk ? lineTiming * B : EstimateTiming(W, nE, S, B, timingPhasors_.data());
    }
    // A block without a finite timing (not-a-number samples) decides from its first sample.
    int k = 0;
    if (std::isfinite(tau)) {
        const int rounded = static_cast<int>(std::round(tau));
        k = offsetQpsk ? (rounded % sps + sps) % sps : (rounded + sps) % sps;
    }

    int decided = 0;
    {
        StageTimer timer(Stage::kDecide);
        std::fill(V, V + nE, ComplexValue{0.0, 0.0});
        if (enhanced) {
            decided = DecideEverySymbol(W, V, nE, k, sps, code_);
        } else {
            DecideSymbols(W + k, V + k, (nE - k) / sps, sps, code_);
            decided = nE > k ? (nE - k) / sps : 0;
            decided = code_ == 9 ? std::max(decided - 1, 0) : decided; // code 9 drops one
        }
    }
    buffers.estimates.carrierFrequency = carrier.frequency;
    buffers.estimates.carrierPhase = carrier.phase;
    buffers.estimates.timing = tau;
    buffers.estimates.timingIndex = k;
    buffers.estimates.symbolsDecided = decided;
    {
        StageTimer timer(Stage::kShape);
        Shape(ws, V, nE);
    }
    {
        StageTimer timer(Stage::kResampleBack);
        const SplineKnots* knots = &symbolKnots_;
        if (nE != setup_.lockedLength) {
            PrepareSplineKnots(setup_.symbolGrid.data(), nE, ws.shortKnots);
            knots = &ws.shortKnots;
        }
        if (!SplineResample(*knots, V, recordingGrid_.data(), W, E, ws.spline)) {
            std::fill(W, W + E, ComplexValue{0.0, 0.0});
        }
    }
    bool refined = false;
    if (enhanced) {
        // Y still holds the filtered block with the coarse carrier removed, W the rebuilt signal at the same times.
        StageTimer timer(Stage::kRestore);
        const CarrierRefinement refinement = RefineCarrier(Y, W, E, sampleRate_, carrier);
        if (refinement.refined) {
            refined = true;
            restore = {sampleRate_, refinement.carrier.frequency, refinement.carrier.phase, 0};
            if (!IsBypassed(restore)) {
                if (ws.phasors.size() < static_cast<std::size_t>(E)) {
                    ws.phasors.resize(static_cast<std::size_t>(blockLength_));
                }
                OscillatorPhasors(restore, ws.phasors.data(), E);
            }
        }
    }
    buffers.estimates.rebuiltFrequency = restore.frequency;
    buffers.estimates.rebuiltPhase = restore.phase;
    buffers.estimates.carrierRefined = refined;
    {
        StageTimer timer(Stage::kRestore);
        MixInPlace(restore, W, E, ws.phasors.data(), false);
    }
}

void CancellationChain::Shape(ChainWorkspace& ws, ComplexValue* block, int n) const {
    const int pulseLength = static_cast<int>(setup_.pulse.size());
    if (n <= 0 || pulseLength <= 0) {
        ShapePulses(block, n, setup_.pulse.data(), pulseLength);
        return;
    }
    if (segmentSpectrum_.size() != 0 && SegmentsPay(n, pulseLength)) {
        const auto segment = std::size_t{1} << SegmentOrder(pulseLength);
        if (ws.shapingSegment.size() != segment) {
            ws.shapingSegment = AlignedComplexBuffer(segment);
        }
        if (ws.shapingCopy.size() < static_cast<std::size_t>(n)) {
            ws.shapingCopy.resize(static_cast<std::size_t>(setup_.lockedLength));
        }
        ShapePulsesSegmented(block, n, segmentSpectrum_.data(), pulseLength, ws.shapingCopy.data(),
                             ws.shapingSegment.data());
        return;
    }
    const int order = ShapingOrder(n, pulseLength);
    const std::size_t size = std::size_t{1} << order;
    if (ws.shaping.size() < size) {
        ws.shaping = AlignedComplexBuffer(std::size_t{1} << std::max(order, shapingOrder_));
    }
    if (order == shapingOrder_ && pulseSpectrum_.size() != 0) {
        ShapePulses(block, n, pulseSpectrum_.data(), pulseLength, ws.shaping.data());
    } else {
        // A short block may need a smaller transform: the pulse's spectrum at that order, for this block. (So does
        // an enhanced block too short for segments when a full one shapes in segments.)
        const AlignedComplexBuffer spectrum = TapSpectrum(order, setup_.pulse.data(), pulseLength);
        ShapePulses(block, n, spectrum.data(), pulseLength, ws.shaping.data());
    }
}

const ComplexValue* CancellationChain::CancelRebuilt(const ComplexValue* block, BlockBuffers& buffers, int count) {
    StageTimer timer(Stage::kCancel);
    if (options_.enhanced) {
        ComplexValue taps[kLeastSquaresTaps];
        CancelLeastSquares(block, buffers.work.data(), buffers.symbols.data(), count, taps);
        buffers.estimates.weights.assign(taps, taps + kLeastSquaresTaps);
    } else {
        CancelBlock(canceller_, block, buffers.work.data(), buffers.symbols.data(), count);
        buffers.estimates.weights.assign(canceller_.slots.begin(), canceller_.slots.begin() + canceller_.tapCount);
    }
    return buffers.symbols.data();
}

const ComplexValue* CancellationChain::ProcessBlock(const ComplexValue* block, int count) {
    FilterBlock(workspace_, block, count);
    if (setup_.symbolRate < 0.0) {
        SetUpFirstBlock(workspace_);
    }
    RebuildBlock(workspace_, count, buffers_);
    return CancelRebuilt(block, buffers_, count);
}

void CancellationChain::Release() {
    taps_ = {};
    recordingGrid_ = {};
    setup_ = SymbolSetup{};
    canceller_ = AdaptiveCanceller{};
    DropReusedWork();
}

} // namespace zel
