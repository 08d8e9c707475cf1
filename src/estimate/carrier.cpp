#include "estimate/carrier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/modulation.h"

namespace zel {
namespace {

constexpr double kEighthPi = 0.39269908169872414;
constexpr double kNotchLimitHz = 10000.0;    // widest accepted |frequency| of the notched search, after / M
constexpr std::int64_t kBlankBefore = 1000;  // a refused peak p blanks positions p - 1000 ...
constexpr std::int64_t kBlankAfter = 1000;   // ... up to p + 999
constexpr std::int64_t kLargestFftSize = std::int64_t{1} << 30;

struct Position {
    std::int64_t index;
    double value;
};

// FindPeak's rule over positions first ... last - 1, continuing from best: a position replaces the current peak
// only when its power is strictly greater (so equal maxima keep the lowest position and NaN never wins).
template <typename PowerOf>
void ScanPeak(std::int64_t first, std::int64_t last, PowerOf powerOf, Position& best) {
    for (std::int64_t k = first; k < last; ++k) {
        const double power = powerOf(k);
        if (power > best.value) {
            best = {k, power};
        }
    }
}

// The spectrum's geometry for a block: size = 2^order, enlarged to hold the whole block; position k of the
// half-exchanged spectrum is bin k ^ half (size is a power of two, so adding half modulo size flips the top bit).
// Bin R q + r is entry q of part r.
struct Spectrum {
    std::int64_t size = 0;
    std::int64_t half = 0;
    std::int64_t parts = 0;    // R
    std::int64_t partSize = 0; // P
    int partShift = 0;         // log2(R)

    std::int64_t PartOf(std::int64_t position) const { return (position ^ half) & (parts - 1); }
    std::int64_t EntryOf(std::int64_t position) const { return (position ^ half) >> partShift; }
    std::int64_t PositionOf(std::int64_t r, std::int64_t q) const { return ((q << partShift) + r) ^ half; }
};

// The spectrum for a block: 2^order points, enlarged to hold the whole block; and the values powered.
struct Geometry {
    int order = 0;
    std::int64_t size = 0;
    std::int64_t powered = 0;
};

Geometry GeometryFor(int count, int order) {
    Geometry g;
    g.order = order;
    g.size = std::int64_t{1} << order;
    // A block longer than the spectrum is not cut: the transform grows to the power of two that holds it.
    while (g.size < count && g.size < kLargestFftSize) {
        g.size *= 2;
        ++g.order;
    }
    g.powered = count < 0 ? 0 : (count < g.size ? count : g.size);
    return g;
}

void PowerBlock(const ComplexValue* samples, const Geometry& g, int M, CarrierSearchScratch& scratch) {
    const auto count = static_cast<std::size_t>(g.powered);
    const std::size_t aligned = (count + 3) / 4 * 4; // the coarse spectrum after it, on a 64-byte boundary
    if (scratch.lent != nullptr && scratch.lentValues >= aligned) {
        scratch.poweredData = scratch.lent;
        scratch.coarse.Lend(scratch.lent + aligned, scratch.lentValues - aligned);
    } else {
        scratch.powered.resize(count);
        scratch.poweredData = scratch.powered.data();
        scratch.coarse.Lend(nullptr, 0);
    }
    ComplexValue* powered = scratch.poweredData;
    for (std::int64_t i = 0; i < g.powered; ++i) {
        powered[i] = ComplexPower(samples[i], M);
    }
}

// Sets up the scratch's transform for the full spectrum of the powered block.
Spectrum FullSpectrum(const Geometry& g, CarrierSearchScratch& scratch) {
    scratch.transform.Init(static_cast<int>(g.powered), g.order,
                           scratch.partOrder < g.order ? scratch.partOrder : g.order);
    Spectrum spectrum;
    spectrum.size = g.size;
    spectrum.half = g.size / 2;
    spectrum.parts = scratch.transform.Parts();
    spectrum.partSize = scratch.transform.PartSize();
    while ((std::int64_t{1} << spectrum.partShift) < spectrum.parts) {
        ++spectrum.partShift;
    }
    return spectrum;
}

// rate / size * (p - half) / M, left to right in doubles.
double LineFrequency(std::int64_t rate, std::int64_t size, std::int64_t p, int M) {
    return static_cast<double>(rate) / static_cast<double>(size) * static_cast<double>(p - size / 2) /
           static_cast<double>(M);
}

double PowerOf(const ComplexValue& bin) { return bin.re * bin.re + bin.im * bin.im; }

double PhaseOf(const ComplexValue& bin) { return std::atan2(bin.im, bin.re); }

// The bin at position p: from the part last transformed (lastBins, part R - 1) when it holds p, else from a fresh
// transform of p's part.
ComplexValue BinAt(const Spectrum& spectrum, std::int64_t p, const ComplexValue* lastBins,
                   CarrierSearchScratch& scratch) {
    const std::int64_t r = spectrum.PartOf(p);
    const ComplexValue* bins =
        r == spectrum.parts - 1 ? lastBins : scratch.transform.Part(scratch.poweredData, r);
    return bins[spectrum.EntryOf(p)];
}

// The notched search's repeated peak look-ups over the stored powers (part after part: the power of position p is
// powers[PartOf(p) * P + EntryOf(p)]). The spectrum is cut into chunks of positions that each keep the first
// position of their largest power; blanking re-summarises only the chunks it touches, and a look-up combines the
// chunk summaries in position order, which gives exactly FindPeak's answer over the whole spectrum. Blanked
// positions get power exactly 0.
class NotchedPeaks {
public:
    NotchedPeaks(const Spectrum& spectrum, LargeVector<double>& powers)
        : spectrum_(spectrum), powers_(powers),
          chunks_(static_cast<std::size_t>((spectrum.size + kChunk - 1) / kChunk)) {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            Summarise(c);
        }
    }

    // FindPeak over the whole spectrum. Chunk summaries start below every power, so a NaN at a chunk's start does
    // not hide the rest of the chunk; the search itself starts from position 0's own power, as FindPeak does.
    // Powers are never negative, so a blanked position (power 0) can only be the answer at position 0.
    Position Find() const {
        Position best{0, PowerAt(0)};
        for (const Position& chunk : chunks_) {
            if (chunk.value > best.value) {
                best = chunk;
            }
        }
        return best;
    }

    // Power 0 for positions p - 1000 ... p + 999 that lie inside the spectrum.
    void Blank(std::int64_t p) {
        const std::int64_t first = p - kBlankBefore < 0 ? 0 : p - kBlankBefore;
        const std::int64_t last = p + kBlankAfter > spectrum_.size ? spectrum_.size : p + kBlankAfter;
        for (std::int64_t k = first; k < last; ++k) {
            powers_[Index(k)] = 0.0;
        }
        for (std::int64_t c = first / kChunk; c * kChunk < last; ++c) {
            Summarise(static_cast<std::size_t>(c));
        }
    }

private:
    static constexpr std::int64_t kChunk = 4096;

    std::size_t Index(std::int64_t p) const {
        return static_cast<std::size_t>(spectrum_.PartOf(p) * spectrum_.partSize + spectrum_.EntryOf(p));
    }

    double PowerAt(std::int64_t p) const { return powers_[Index(p)]; }

    void Summarise(std::size_t c) {
        const std::int64_t first = static_cast<std::int64_t>(c) * kChunk;
        const std::int64_t last = first + kChunk < spectrum_.size ? first + kChunk : spectrum_.size;
        Position best{-1, -std::numeric_limits<double>::infinity()};
        ScanPeak(first, last, [this](std::int64_t k) { return PowerAt(k); }, best);
        chunks_[c] = best;
    }

    const Spectrum& spectrum_;
    LargeVector<double>& powers_;
    std::vector<Position> chunks_;
};

// The full spectrum's plain search: FindPeak's position and its bin.
SpectrumPeak FullPlainPeak(const Geometry& g, CarrierSearchScratch& scratch) {
    const Spectrum spectrum = FullSpectrum(g, scratch);
    // FindPeak's answer without visiting the positions in order: the largest power that is a number, the lowest
    // position among equal ones; but a NaN at position 0 stays the answer, as nothing replaces it there.
    const std::int64_t originPart = spectrum.PartOf(0);
    const std::int64_t originEntry = spectrum.EntryOf(0);
    ComplexValue origin{};
    SpectrumPeak best{spectrum.size, -std::numeric_limits<double>::infinity(), {}};
    for (std::int64_t r = 0; r < spectrum.parts; ++r) {
        const ComplexValue* bins = scratch.transform.Part(scratch.poweredData, r);
        for (std::int64_t q = 0; q < spectrum.partSize; ++q) {
            const double power = PowerOf(bins[q]);
            if (power >= best.power) {
                const std::int64_t position = spectrum.PositionOf(r, q);
                if (power > best.power || position < best.position) {
                    best = {position, power, bins[q]};
                }
            }
        }
        if (r == originPart) {
            origin = bins[originEntry];
        }
    }
    if (std::isnan(PowerOf(origin))) {
        best = {0, PowerOf(origin), origin};
    }
    return best;
}

// The full spectrum's notched search: the final position and its bin.
SpectrumPeak FullNotchedPeak(const Geometry& g, std::int64_t rate, int M, CarrierSearchScratch& scratch) {
    const Spectrum spectrum = FullSpectrum(g, scratch);
    LargeVector<double>& powers = scratch.powers;
    powers.resize(static_cast<std::size_t>(spectrum.size));
    const ComplexValue* bins = nullptr;
    for (std::int64_t r = 0; r < spectrum.parts; ++r) {
        bins = scratch.transform.Part(scratch.poweredData, r);
        double* row = powers.data() + r * spectrum.partSize;
        for (std::int64_t q = 0; q < spectrum.partSize; ++q) {
            row[q] = PowerOf(bins[q]);
        }
    }
    NotchedPeaks peaks(spectrum, powers);
    Position peak = peaks.Find();
    double frequency = LineFrequency(rate, spectrum.size, peak.index, M);
    // A peak of zero power means that no position has positive power left (it is then position 0); blanking
    // again would find it again forever.
    while (std::fabs(frequency) > kNotchLimitHz && !(peak.value == 0.0)) {
        peaks.Blank(peak.index);
        peak = peaks.Find();
        frequency = LineFrequency(rate, spectrum.size, peak.index, M);
    }
    // Blanking changes powers only: the phase is that of the bin as transformed.
    return {peak.index, peak.value, BinAt(spectrum, peak.index, bins, scratch)};
}

// Adds positions p - 1000 ... p + 999 (within the spectrum) to the sorted, disjoint blanked ranges.
void AddBlank(std::vector<PositionRange>& blanked, std::int64_t p, std::int64_t size) {
    PositionRange range{p - kBlankBefore < 0 ? 0 : p - kBlankBefore, p + kBlankAfter > size ? size : p + kBlankAfter};
    std::vector<PositionRange> merged;
    merged.reserve(blanked.size() + 1);
    bool placed = false;
    for (const PositionRange& r : blanked) {
        if (r.last < range.first) {
            merged.push_back(r);
        } else if (range.last < r.first) {
            if (!placed) {
                merged.push_back(range);
                placed = true;
            }
            merged.push_back(r);
        } else {
            range = {std::min(range.first, r.first), std::max(range.last, r.last)};
        }
    }
    if (!placed) {
        merged.push_back(range);
    }
    blanked = std::move(merged);
}

// The notched search coarse to fine; false when the coarse search declines at some round.
constexpr int kCoarseNotchRounds = 32; // rounds of blanking before the full spectrum pays better
bool CoarseNotchedPeak(const Geometry& g, std::int64_t rate, int M, CarrierSearchScratch& scratch,
                       SpectrumPeak& peak) {
    scratch.blanked.clear();
    if (!scratch.coarse.Find(scratch.blanked, peak)) {
        return false;
    }
    for (int round = 0; std::fabs(LineFrequency(rate, g.size, peak.position, M)) > kNotchLimitHz; ++round) {
        if (peak.power == 0.0) {
            // Nothing outside the blanked positions has power: FindPeak over the blanked spectrum keeps position 0.
            peak = {0, 0.0, scratch.coarse.BinAt(0)};
            return true;
        }
        if (round == kCoarseNotchRounds) {
            return false;
        }
        AddBlank(scratch.blanked, peak.position, g.size);
        if (!scratch.coarse.Find(scratch.blanked, peak)) {
            return false;
        }
    }
    return true;
}

CarrierEstimate PlainEstimate(std::int64_t rate, const Geometry& g, const SpectrumPeak& peak, int code, int M) {
    CarrierEstimate estimate{};
    estimate.frequency = LineFrequency(rate, g.size, peak.position, M);
    estimate.phase = PhaseOf(peak.bin) / static_cast<double>(M);
    // The M-th power maps some constellations' points onto one line only after a rotation of pi/4 (pi/8).
    const double offset = ModulationOf(code).linePhase;
    if (offset != 0.0) {
        estimate.phase = estimate.phase + offset;
    }
    return estimate;
}

CarrierEstimate NotchedEstimate(std::int64_t rate, const Geometry& g, const SpectrumPeak& peak, int M) {
    return {LineFrequency(rate, g.size, peak.position, M), PhaseOf(peak.bin) / static_cast<double>(M) + kEighthPi};
}

} // namespace

ModulationParams LookupModulation(std::int64_t rate, int code, double divisor) {
    ModulationParams params{};
    params.sampleRate = rate;
    params.modulationCode = code;
    params.rateDivisor = divisor;
    params.powerOrder = ModulationOf(code).powerOrder;
    const double quotient = static_cast<double>(rate) / divisor;
    int n;
    if (!(quotient >= 1.0)) {
        n = 1; // below one point per second, or not a number: the smallest transform
    } else if (quotient > static_cast<double>(kLargestFftSize)) {
        n = static_cast<int>(kLargestFftSize); // the largest transform the engine makes
    } else {
        n = static_cast<int>(quotient);
    }
    params.fftOrder = static_cast<int>(std::ceil(std::log10(static_cast<double>(n)) / std::log10(2.0)));
    return params;
}

ComplexValue ComplexPower(ComplexValue z, int M) {
    ComplexValue result = z;
    for (int k = 1; k < M; ++k) {
        const double a = result.re;
        const double b = result.im;
        result = {a * z.re - b * z.im, a * z.im + b * z.re};
    }
    return result;
}

Peak FindPeak(const ComplexValue* pairs, int n) {
    if (n <= 0) {
        return {0, 0.0};
    }
    Position best{0, pairs[0].re};
    ScanPeak(0, n, [pairs](std::int64_t k) { return pairs[k].re; }, best);
    return {static_cast<int>(best.index), best.value};
}

CarrierEstimate EstimateCarrierFullSpectrum(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                            int code, int M, CarrierSearchScratch& scratch) {
    const Geometry g = GeometryFor(count, order);
    PowerBlock(samples, g, M, scratch);
    return PlainEstimate(rate, g, FullPlainPeak(g, scratch), code, M);
}

CarrierEstimate EstimateCarrierNotchedFullSpectrum(const ComplexValue* samples, int count, int order,
                                                   std::int64_t rate, int M, CarrierSearchScratch& scratch) {
    const Geometry g = GeometryFor(count, order);
    PowerBlock(samples, g, M, scratch);
    return NotchedEstimate(rate, g, FullNotchedPeak(g, rate, M, scratch), M);
}

CarrierEstimate EstimateCarrier(const ComplexValue* samples, int count, int order, std::int64_t rate, int code, int M,
                                CarrierSearchScratch& scratch) {
    const Geometry g = GeometryFor(count, order);
    PowerBlock(samples, g, M, scratch);
    SpectrumPeak peak;
    if (!scratch.coarse.Begin(scratch.poweredData, static_cast<int>(g.powered), g.order) ||
        !scratch.coarse.Find({}, peak)) {
        peak = FullPlainPeak(g, scratch);
    }
    return PlainEstimate(rate, g, peak, code, M);
}

CarrierEstimate EstimateCarrierNotched(const ComplexValue* samples, int count, int order, std::int64_t rate, int M,
                                       CarrierSearchScratch& scratch) {
    const Geometry g = GeometryFor(count, order);
    PowerBlock(samples, g, M, scratch);
    SpectrumPeak peak;
    if (!scratch.coarse.Begin(scratch.poweredData, static_cast<int>(g.powered), g.order) ||
        !CoarseNotchedPeak(g, rate, M, scratch, peak)) {
        peak = FullNotchedPeak(g, rate, M, scratch);
    }
    return NotchedEstimate(rate, g, peak, M);
}

CarrierEstimate EstimateCarrier(const ComplexValue* samples, int count, int order, std::int64_t rate, int code,
                                int M) {
    CarrierSearchScratch scratch;
    return EstimateCarrier(samples, count, order, rate, code, M, scratch);
}

CarrierEstimate EstimateCarrierNotched(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                       int M) {
    CarrierSearchScratch scratch;
    return EstimateCarrierNotched(samples, count, order, rate, M, scratch);
}

void CarrierSearchScratch::Lend(ComplexValue* space, std::size_t values) {
    lent = space;
    lentValues = space != nullptr ? values : 0;
    if (space == nullptr) {
        coarse.Lend(nullptr, 0);
    }
}

std::size_t CarrierSearchScratch::LendingFor(int count) {
    return (static_cast<std::size_t>(count > 0 ? count : 0) + 3) / 4 * 4 + SpectrumPeakSearch::LendingFor(count);
}

std::size_t CarrierSearchScratch::HeldBytes() const {
    return powered.capacity() * sizeof(ComplexValue) + coarse.HeldBytes() +
           blanked.capacity() * sizeof(PositionRange) + transform.HeldBytes() + powers.capacity() * sizeof(double);
}

std::size_t CarrierSearchScratch::BytesFor(int count, int order, bool notched) {
    const Geometry g = GeometryFor(count, order);
    std::size_t bytes = static_cast<std::size_t>(g.powered) * sizeof(ComplexValue);
    bytes += SpectrumPeakSearch::BytesFor(static_cast<int>(g.powered), g.order);
    bytes += PrunedFft::BytesFor(static_cast<int>(g.powered), g.order);
    if (notched) {
        bytes += static_cast<std::size_t>(g.size) * sizeof(double);
    }
    return bytes;
}

} // namespace zel
