#include "driver/chain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "decide/decisions.h"
#include "design/lowpass.h"
#include "design/pulse.h"
#include "dsp/block_filter.h"
#include "dsp/oscillator.h"
#include "driver/stage_times.h"
#include "estimate/carrier.h"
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
    filtered_ = AlignedComplexBuffer(static_cast<std::size_t>(blockLength));
    recordingGrid_.resize(static_cast<std::size_t>(blockLength));
    for (int i = 0; i < blockLength; ++i) {
        recordingGrid_[static_cast<std::size_t>(i)] = static_cast<double>(i);
    }
    setup_ = SymbolSetup{};
    canceller_ = MakeChainCanceller();
    return {};
}

void CancellationChain::LowpassStage(const ComplexValue* block, int count) {
    ComplexValue* y = filtered_.data();
    if (taps_.empty()) {
        // A cut-off above the Nyquist frequency: nothing to filter away.
        std::copy(block, block + count, y);
        std::fill(y + count, y + blockLength_, ComplexValue{0.0, 0.0});
        return;
    }
    LowpassFilterBlock(order_, block, y, count, taps_.data(), static_cast<int>(taps_.size()));
}

void CancellationChain::FirstBlockSetup() {
    double S = symbolRateArgument_;
    if (!(S > 0.0)) {
        const SymbolRateParams params{
            sampleRate_, bandwidth_,
            static_cast<int>(std::ceil(std::log10(static_cast<double>(static_cast<int>(rate_ * 2.0))) /
                                       std::log10(2.0)))};
        S = params.EstimateSymbolRate(filtered_.data(), blockLength_);
    }
    if (bandwidth_ * 0.125 > std::fabs(S)) {
        S = bandwidth_;
    }
    setup_.symbolRate = S;
    setup_.samplesPerSymbol = static_cast<int>(SamplesPerSymbol(rate_, S));
    const int sps = setup_.samplesPerSymbol;
    setup_.lockedRate = std::round(static_cast<double>(sps) * S);
    const double B = setup_.lockedRate;
    setup_.lockedLength = static_cast<int>(static_cast<double>(blockLength_) / rate_ * B);
    const int n = setup_.lockedLength;
    work_.assign(static_cast<std::size_t>(n), ComplexValue{0.0, 0.0});
    symbols_.assign(static_cast<std::size_t>(n), ComplexValue{0.0, 0.0});
    setup_.symbolGrid.resize(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        setup_.symbolGrid[static_cast<std::size_t>(j)] = static_cast<double>(j) / B * rate_;
    }
    int length = 0;
    setup_.pulse = RootRaisedCosine(kRollOff, sps, length);
}

const ComplexValue* CancellationChain::ProcessBlock(const ComplexValue* block, int count) {
    const int E = count;
    {
        StageTimer timer(Stage::kLowpass);
        LowpassStage(block, E);
    }
    if (setup_.symbolRate < 0.0) {
        StageTimer timer(Stage::kSetUp);
        FirstBlockSetup();
    }
    const double S = setup_.symbolRate;
    const int sps = setup_.samplesPerSymbol;
    const double B = setup_.lockedRate;
    ComplexValue* Y = filtered_.data();
    ComplexValue* W = work_.data();
    ComplexValue* V = symbols_.data();

    // Residual carrier, referred to the block's first sample.
    const ModulationParams params = LookupModulation(sampleRate_, code_, 1.0);
    CarrierEstimate carrier{0.0, 0.0};
    {
        StageTimer timer(Stage::kCarrier);
        if (params.modulationCode == 3) {
            carrier = EstimateCarrierNotched(Y, blockLength_, params.fftOrder, params.sampleRate, params.powerOrder);
        } else {
            carrier = EstimateCarrier(Y, blockLength_, params.fftOrder, params.sampleRate, params.modulationCode,
                                      params.powerOrder);
        }
    }
    Oscillator remove{sampleRate_, -carrier.frequency, -carrier.phase, 0};
    Oscillator restore{sampleRate_, carrier.frequency, carrier.phase, 0};
    {
        StageTimer timer(Stage::kRemove);
        MixInPlace(remove, Y, E);
    }

    // To the symbol-locked grid. A block too short for a spline gives no rebuilt samples: zeros, not what an
    // earlier block left in the buffer.
    const int nE = static_cast<int>(static_cast<double>(E) / rate_ * B);
    {
        StageTimer timer(Stage::kResampleTo);
        if (!SplineResample(recordingGrid_.data(), Y, E, setup_.symbolGrid.data(), W, nE)) {
            std::fill(W, W + nE, ComplexValue{0.0, 0.0});
        }
    }

    double tau = 0.0;
    {
        StageTimer timer(Stage::kTiming);
        tau = EstimateTiming(W, nE, S, B);
    }
    // A block without a finite timing (not-a-number samples) decides from its first sample.
    const int k = std::isfinite(tau) ? (static_cast<int>(std::round(tau)) + sps) % sps : 0;

    {
        StageTimer timer(Stage::kDecide);
        std::fill(V, V + nE, ComplexValue{0.0, 0.0});
        DecideSymbols(W + k, V + k, (nE - k) / sps, sps, code_);
    }
    {
        StageTimer timer(Stage::kShape);
        ShapePulses(V, nE, setup_.pulse.data(), static_cast<int>(setup_.pulse.size()));
    }
    {
        StageTimer timer(Stage::kResampleBack);
        if (!SplineResample(setup_.symbolGrid.data(), V, nE, recordingGrid_.data(), W, E)) {
            std::fill(W, W + E, ComplexValue{0.0, 0.0});
        }
    }
    {
        StageTimer timer(Stage::kRestore);
        MixInPlace(restore, W, E);
    }
    {
        StageTimer timer(Stage::kCancel);
        CancelBlock(canceller_, block, W, V, E);
    }
    return V;
}

void CancellationChain::Release() {
    taps_ = {};
    filtered_ = AlignedComplexBuffer();
    recordingGrid_ = {};
    setup_ = SymbolSetup{};
    work_ = {};
    symbols_ = {};
    canceller_ = AdaptiveCanceller{};
}

} // namespace zel
