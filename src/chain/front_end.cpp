#include "chain/front_end.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "design/lowpass.h"
#include "design/pulse.h"
#include "driver/block_sizes.h"
#include "driver/stage_times.h"
#include "dsp/block_filter.h"
#include "dsp/modulation.h"
#include "dsp/segmented_filter.h"
#include "estimate/carrier.h"
#include "estimate/symbol_rate.h"
#include "estimate/timing.h"

namespace zel {
namespace {

constexpr std::uint64_t kComplexBytes = sizeof(ComplexValue);
constexpr std::uint64_t kDoubleBytes = sizeof(double);

std::string Hz(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The smallest power of two not below value (value at least 1), at most 2^62.
std::int64_t PowerOfTwoHolding(double value) {
    std::int64_t size = 1;
    while (static_cast<double>(size) < value && size < (std::int64_t{1} << 62)) {
        size *= 2;
    }
    return size;
}

// Adds the entries of `more` to `into`, keeping the larger value per name (arrays that held nothing are left out).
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

std::uint64_t SizeBytes(const AlignedComplexBuffer& b) { return static_cast<std::uint64_t>(b.size()) * kComplexBytes; }

// ---- sizes and buffer terms ----

void SizeSymbolArrays(const RunSettings& s, RunSizes& z) {
    const int L = z.blockExponent;
    const double rate = static_cast<double>(std::clamp<std::int64_t>(s.sampleRate, 1, kMaxSampleRate));
    const double N = static_cast<double>(z.blockLength);
    SymbolRateRange range = SymbolRatesFor(rate, s.bandwidth, s.symbolRate);
    range.highest = std::min(range.highest, rate);
    if (!(range.lowest > 0.0) || range.lowest > range.highest) {
        range.lowest = range.highest; // refused by the chain: no bandwidth to estimate with, or a rate above the
                                      // sample rate
    }
    const double shapingCap = std::ldexp(1.0, kMaxShapingOrder);
    // sps = 2 ceil(rate / S) < 2 rate / S + 2, so B = round(sps S) < 2 rate + 2 S + 1 and n < N / rate * B.
    double locked = 0.0;
    if (range.lowest == range.highest) {
        locked = std::trunc(N / rate * std::round(SamplesPerSymbol(rate, range.lowest) * range.lowest));
    } else {
        locked = std::ceil(N / rate * (2.0 * rate + 2.0 * range.highest + 1.0));
    }
    const double pulse = SamplesPerSymbol(rate, range.lowest) * 100.0 + 1.0;
    z.lockedLength = static_cast<std::int64_t>(std::min(locked, shapingCap));
    z.pulseLength = static_cast<std::int64_t>(std::min(pulse, shapingCap));
    // Decided symbols come every sps values (every sps / 2 staggered ones, code 9). A rate that needs more than the
    // largest transform is refused (CheckSymbolRate); its sizes stay within that transform.
    const std::int64_t sps = static_cast<std::int64_t>(std::min(SamplesPerSymbol(rate, range.lowest), shapingCap));
    const std::int64_t stride = ModulationOf(s.modulationCode).staggered ? sps / 2 : sps;
    if (range.lowest == range.highest) {
        z.shaping = ShaperSizes(z.lockedLength, z.pulseLength, stride);
        // Settings the chain refuses may ask for more than its largest transform.
        const std::int64_t cap = std::int64_t{1} << kMaxShapingOrder;
        z.shaping.transform = std::min(z.shaping.transform, cap);
        z.shaping.spectrum = std::min(z.shaping.spectrum, cap);
    } else {
        // Over a range of rates any way of shaping may serve: the larger of each (the train's bytes grow with the
        // samples per symbol, largest at the lowest rate).
        const std::int64_t full =
            PowerOfTwoHolding(std::min(static_cast<double>(z.lockedLength + z.pulseLength - 1), shapingCap));
        z.shaping.transform = full;
        z.shaping.spectrum = full;
        z.shaping.carry = std::min(z.lockedLength, z.pulseLength);
        // Segments are used only where they are at most a quarter of the whole block's transform.
        z.shaping.segment = std::min(std::int64_t{1} << SegmentOrder(static_cast<int>(z.pulseLength)), full / 4);
        z.shaping.trainBytes = ShaperSizes(z.lockedLength, z.pulseLength, stride).trainBytes;
    }
    if (stride < 1) {
        z.shaping.trainBytes = 0;
    }

    // The symbol-rate estimate: a spectrum of 2^ceil(log2((int)(2 rate))) points, enlarged to hold the block.
    if (!(s.symbolRate > 0.0)) {
        z.symbolRateSize = std::int64_t{1}
                           << std::max(SymbolRateSearchOrder(s.sampleRate, static_cast<int>(z.blockLength)), L);
    }
}

void AddCarrierSearches(BufferPlan& plan, const RunSettings& s, int N, const ChainStages& stages) {
    const int carrierOrder = CarrierSearchParams(s.sampleRate, s.modulationCode, s.blockExponent).fftOrder;
    plan.Add("carrier search", BufferScope::kWorkspace,
             static_cast<std::int64_t>(
                 CarrierSearchScratch::BytesFor(N, carrierOrder, ModulationOf(s.modulationCode).notchedSearch)),
             1);
    plan.Add("offset-QPSK search", BufferScope::kWorkspace,
             UsesOffsetQpskLines(stages) ? static_cast<std::int64_t>(OffsetQpskScratch::BytesFor(N, carrierOrder)) : 0,
             1);
}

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

// ---- workspaces ----

void FrontEndWorkspace::ReserveSpline(std::size_t n) {
    spline.d.reserve(n);
    spline.slopes.reserve(n);
}

HeldBytes FrontEndWorkspace::FrontEndHeld() const {
    return {{"low-pass work", SizeBytes(lowpass)},
            {"short-block padding", CapacityBytes(padded)},
            {"carrier search", static_cast<std::uint64_t>(carrier.lines.HeldBytes())},
            {"offset-QPSK search", static_cast<std::uint64_t>(carrier.offsetQpsk.HeldBytes())},
            {"spline scratch", CapacityBytes(spline.d) + CapacityBytes(spline.slopes)},
            {"pulse-shaping work", SizeBytes(shaping.transform)},
            {"segmented pulse shaping", CapacityBytes(shaping.carry) + SizeBytes(shaping.segment)},
            {"symbol-train shaping", static_cast<std::uint64_t>(shaping.trainBytes)}};
}

// ---- run operations ----

std::string ChainFrontEnd::PrepareFilter(std::int64_t sampleRate, double bandwidth, int overlap) {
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

std::string ChainFrontEnd::CheckSymbolRate(const RunSettings& settings) {
    const double rate = static_cast<double>(settings.sampleRate);
    const double bandwidth = settings.bandwidth;
    const double symbolRate = settings.symbolRate;
    const auto blockLength = static_cast<double>(BlockSizesFor(settings.blockExponent).length);
    if (!(symbolRate > 0.0) && !(bandwidth > 0.0)) {
        return "bandwidth must be above 0 Hz when the symbol rate is to be estimated (symbol rate 0 or less)";
    }
    if (symbolRate > rate) {
        return "symbol rate must not exceed the sample rate (got " + Hz(symbolRate) + " Bd at " + Hz(rate) + " Hz)";
    }
    const SymbolRateRange range = SymbolRatesFor(rate, bandwidth, symbolRate);
    if (symbolRate > 0.0 && range.lowest > rate) {
        return "bandwidth " + Hz(bandwidth) + " Hz replaces the symbol rate " + Hz(symbolRate) +
               " Bd (below an eighth of it), and the sample rate is only " + Hz(rate) +
               " Hz: give the bandwidth in Hz, at most the sample rate";
    }
    if (!(symbolRate > 0.0) && bandwidth > rate) {
        return "bandwidth must not exceed the sample rate when the symbol rate is to be estimated (got " +
               Hz(bandwidth) + " Hz at " + Hz(rate) + " Hz)";
    }
    // The pulse grows as the rate falls, the symbol-locked block as it rises; both must fit the pulse-shaping
    // transform over every rate the first block can end up with.
    for (const double S : {range.lowest, range.highest}) {
        const double sps = SamplesPerSymbol(rate, S);
        const double lockedLength = blockLength / rate * std::round(sps * S);
        if (!(sps * 100.0 + lockedLength <= std::ldexp(1.0, kMaxShapingOrder))) {
            return "symbol rate " + Hz(S) + " Bd does not fit " + Hz(rate) + " Hz with blocks of 2^" +
                   std::to_string(settings.blockExponent) + ": pulse shaping would need a transform of more than 2^" +
                   std::to_string(kMaxShapingOrder) + " points";
        }
    }
    return {};
}

void ChainFrontEnd::BeginFrontEnd(const RunSettings& settings, const RunSizes& sizes, BufferPlan plan,
                                  ChainStages stages) {
    const int blockLength = static_cast<int>(sizes.blockLength);
    blockLength_ = blockLength;
    order_ = settings.blockExponent;
    symbolRateArgument_ = settings.symbolRate;
    rateFromStretch_ = settings.symbolRateFromStretch;
    code_ = settings.modulationCode;
    modulation_ = ModulationOf(code_);
    sizes_ = sizes;
    plan_ = std::move(plan);
    stages_ = std::move(stages);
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
    std::lock_guard<std::mutex> lock(heldMutex_);
    held_.clear();
}

const ComplexValue* ChainFrontEnd::TapSpectrumData() const {
    tapSpectrumMade_.get(); // rethrows what the thread threw
    return tapSpectrum_.data();
}

void ChainFrontEnd::DropReusedWork() {
    if (tapSpectrumMade_.valid()) {
        tapSpectrumMade_.wait();
        tapSpectrumMade_ = {};
    }
    tapSpectrum_ = AlignedComplexBuffer();
    shaper_ = PulseShaper();
    recordingKnots_ = SplineKnots{};
    timingPhasors_ = {};
}

void ChainFrontEnd::ReleaseFrontEnd() {
    taps_ = {};
    recordingGrid_ = {};
    setup_ = SymbolSetup{};
    stages_ = ChainStages{};
    DropReusedWork();
}

void ChainFrontEnd::EstimateRateFromPreview(const ComplexValue* samples, std::int64_t count) {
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

SetupFigures ChainFrontEnd::Figures() const {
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

void ChainFrontEnd::NoteHeld(const HeldBytes& held) const {
    std::lock_guard<std::mutex> lock(heldMutex_);
    KeepLarger(held_, held);
}

HeldBytes ChainFrontEnd::HeldHighWater() const {
    std::lock_guard<std::mutex> lock(heldMutex_);
    return held_;
}

void ChainFrontEnd::SizeForSetup(FrontEndWorkspace& ws, std::size_t n) const {
    ws.ReserveSpline(n);
    shaper_.Reserve(ws.shaping);
    ws.sized = true;
}

// ---- per block ----

void ChainFrontEnd::Lowpass(FrontEndWorkspace& ws, const ComplexValue* received, int E, ComplexValue* y) const {
    StageTimer timer(Stage::kLowpass);
    const ComplexValue* input = stages_.shortBlock(received, E, blockLength_, ws.padded);
    if (taps_.empty()) {
        // A cut-off above the Nyquist frequency: nothing to filter away.
        std::copy(input, input + E, y);
        std::fill(y + E, y + blockLength_, ComplexValue{0.0, 0.0});
        return;
    }
    LowpassFilterBlock(order_, input, y, E, TapSpectrumData(), static_cast<int>(taps_.size()), ws.lowpass.data());
}

void ChainFrontEnd::SetUpSymbols(double S, int threads, SplineKnots* backKnots) {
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
        shaper_ = PulseShaper(setup_.pulse, std::max(n, 1),
                              modulation_.staggered ? setup_.samplesPerSymbol / 2 : setup_.samplesPerSymbol);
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
    if (backKnots != nullptr && PrepareSplineKnots(setup_.symbolGrid.data(), n, *backKnots)) {
        // The rebuild on the symbol grid resamples back from it.
        PrepareSplineQueries(*backKnots, recordingGrid_.data(), blockLength_);
    }
    if (helper.valid()) {
        helper.get(); // rethrows what the helper threw
    } else {
        spectraAndPhasors();
    }
    figures_ = Figures();
}

void ChainFrontEnd::ToSymbolGrid(FrontEndWorkspace& ws, const ComplexValue* Y, int E, const SymbolSetup& setup,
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

} // namespace zel
