#include "estimate/carrier.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/fft.h"

namespace zel {
namespace {

constexpr double kQuarterPi = 0.7853981633974483;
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

// The powered block's spectrum, left as (re, im) bins in FFT order. Position k of the half-exchanged spectrum is
// bin k ^ half (size is a power of two, so adding half modulo size flips the top bit).
struct PoweredSpectrum {
    AlignedComplexBuffer bins;
    std::int64_t size = 0;
    std::int64_t half = 0;

    double PowerAt(std::int64_t position) const {
        const ComplexValue& v = bins[static_cast<std::size_t>(position ^ half)];
        return v.re * v.re + v.im * v.im;
    }
};

PoweredSpectrum PowerAndTransform(const ComplexValue* samples, int count, int order, int M) {
    PoweredSpectrum spectrum;
    int transformOrder = order;
    spectrum.size = std::int64_t{1} << order;
    // A block longer than the spectrum is not cut: the transform grows to the power of two that holds it.
    while (spectrum.size < count && spectrum.size < kLargestFftSize) {
        spectrum.size *= 2;
        ++transformOrder;
    }
    spectrum.half = spectrum.size / 2;
    // The engine is set up before the work buffer exists: making a plan for a new size briefly takes a buffer of
    // that size, which then is not held at the same time as ours.
    ZelCTCFFT fft;
    fft.Init(transformOrder, kFftDivideInverse, kFftHintFast);
    spectrum.bins = AlignedComplexBuffer(static_cast<std::size_t>(spectrum.size)); // zero-filled: the padding
    const std::int64_t powered = count < spectrum.size ? count : spectrum.size;
    for (std::int64_t i = 0; i < powered; ++i) {
        spectrum.bins[static_cast<std::size_t>(i)] = ComplexPower(samples[i], M);
    }
    fft.ForwardInPlace(spectrum.bins.data());
    return spectrum;
}

// rate / size * (p - half) / M, left to right in doubles.
double LineFrequency(std::int64_t rate, const PoweredSpectrum& spectrum, std::int64_t p, int M) {
    return static_cast<double>(rate) / static_cast<double>(spectrum.size) * static_cast<double>(p - spectrum.half) /
           static_cast<double>(M);
}

double PhaseOf(const ComplexValue& bin) { return std::atan2(bin.im, bin.re); }

// The notched search's repeated peak look-ups. The spectrum is cut into chunks that each keep the first position
// of their largest power; blanking re-summarises only the chunks it touches, and a look-up combines the chunk
// summaries in position order, which gives exactly FindPeak's answer over the whole spectrum. Blanked bins are
// set to (0, 0) in the buffer (power exactly 0); the phase of position 0 is kept aside, because only position 0
// can be chosen once blanked (see Find).
class NotchedPeaks {
public:
    explicit NotchedPeaks(PoweredSpectrum& spectrum)
        : spectrum_(spectrum), origin_(spectrum.bins[static_cast<std::size_t>(spectrum.half)]),
          chunks_(static_cast<std::size_t>((spectrum.size + kChunk - 1) / kChunk)) {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            Summarise(c);
        }
    }

    // FindPeak over the whole spectrum. Chunk summaries start below every power, so a NaN at a chunk's start does
    // not hide the rest of the chunk; the search itself starts from position 0's own power, as FindPeak does.
    // Powers are never negative, so a blanked position (power 0) can only be the answer at position 0.
    Position Find() const {
        Position best{0, spectrum_.PowerAt(0)};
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
            spectrum_.bins[static_cast<std::size_t>(k ^ spectrum_.half)] = {0.0, 0.0};
        }
        for (std::int64_t c = first / kChunk; c * kChunk < last; ++c) {
            Summarise(static_cast<std::size_t>(c));
        }
    }

    // The phase the (power, phase) conversion would have stored at position p; blanking leaves phases alone.
    double PhaseAt(std::int64_t p) const {
        return PhaseOf(p == 0 ? origin_ : spectrum_.bins[static_cast<std::size_t>(p ^ spectrum_.half)]);
    }

private:
    static constexpr std::int64_t kChunk = 4096;

    void Summarise(std::size_t c) {
        const std::int64_t first = static_cast<std::int64_t>(c) * kChunk;
        const std::int64_t last = first + kChunk < spectrum_.size ? first + kChunk : spectrum_.size;
        Position best{-1, -std::numeric_limits<double>::infinity()};
        ScanPeak(first, last, [this](std::int64_t k) { return spectrum_.PowerAt(k); }, best);
        chunks_[c] = best;
    }

    PoweredSpectrum& spectrum_;
    ComplexValue origin_; // bin of position 0 before any blanking
    std::vector<Position> chunks_;
};

} // namespace

ModulationParams LookupModulation(std::int64_t rate, int code, double divisor) {
    ModulationParams params{};
    params.sampleRate = rate;
    params.modulationCode = code;
    params.rateDivisor = divisor;
    params.powerOrder = code == 1 ? 2 : (code == 3 || code == 4) ? 8 : 4;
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

CarrierEstimate EstimateCarrier(const ComplexValue* samples, int count, int order, std::int64_t rate, int code,
                                int M) {
    const PoweredSpectrum spectrum = PowerAndTransform(samples, count, order, M);
    Position peak{0, spectrum.PowerAt(0)};
    ScanPeak(0, spectrum.size, [&spectrum](std::int64_t k) { return spectrum.PowerAt(k); }, peak);

    CarrierEstimate estimate{};
    estimate.frequency = LineFrequency(rate, spectrum, peak.index, M);
    estimate.phase =
        PhaseOf(spectrum.bins[static_cast<std::size_t>(peak.index ^ spectrum.half)]) / static_cast<double>(M);
    // The M-th power maps these constellations' points onto one line only after a rotation of pi/4 (pi/8).
    if (code == 2 || code == 5 || code == 7 || code == 8 || code == 9) {
        estimate.phase = estimate.phase + kQuarterPi;
    } else if (code == 4) {
        estimate.phase = estimate.phase + kEighthPi;
    }
    return estimate;
}

CarrierEstimate EstimateCarrierNotched(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                       int M) {
    PoweredSpectrum spectrum = PowerAndTransform(samples, count, order, M);
    NotchedPeaks peaks(spectrum);
    Position peak = peaks.Find();
    double frequency = LineFrequency(rate, spectrum, peak.index, M);
    // A peak of zero power means that no position has positive power left (it is then position 0); blanking
    // again would find it again forever.
    while (std::fabs(frequency) > kNotchLimitHz && !(peak.value == 0.0)) {
        peaks.Blank(peak.index);
        peak = peaks.Find();
        frequency = LineFrequency(rate, spectrum, peak.index, M);
    }
    CarrierEstimate estimate{};
    estimate.frequency = frequency;
    estimate.phase = peaks.PhaseAt(peak.index) / static_cast<double>(M) + kEighthPi;
    return estimate;
}

} // namespace zel
