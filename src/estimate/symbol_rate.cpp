#include "estimate/symbol_rate.h"

#include <cmath>
#include <cstdint>

#include "dsp/fft.h"
#include "estimate/peak_refine.h"

namespace zel {

int SymbolRateSpectrumOrder(double sampleRate) {
    return static_cast<int>(std::ceil(std::log10(static_cast<double>(static_cast<int>(sampleRate * 2.0))) /
                                      std::log10(2.0)));
}
namespace {

int OrderHolding(int count) {
    return static_cast<int>(std::ceil(std::log10(static_cast<double>(count)) / std::log10(2.0)));
}

double Magnitude(const ComplexValue& v) { return std::sqrt(v.re * v.re + v.im * v.im); }

} // namespace

void AnalyticSignal(const ComplexValue* input, ComplexValue* output, int count) {
    if (count < 1) {
        return;
    }
    const int order = OrderHolding(count);
    const std::int64_t size = std::int64_t{1} << order;
    for (int n = 0; n < count; ++n) {
        output[n] = {input[n].re, 0.0};
    }
    for (std::int64_t n = count; n < size; ++n) {
        output[n] = {0.0, 0.0};
    }
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(output);
    // One-sided spectrum: positive frequencies doubled, 0 Hz and the Nyquist bin kept, negative ones cleared.
    // (size is count for the power-of-two counts of the chain.)
    const std::int64_t half = size / 2;
    for (std::int64_t k = 1; k < half; ++k) {
        output[k].re = output[k].re * 2.0;
        output[k].im = output[k].im * 2.0;
    }
    for (std::int64_t k = half + 1; k < 2 * half; ++k) {
        output[k] = {0.0, 0.0};
    }
    fft.InverseInPlace(output);
}

SymbolRateLine FindSymbolRateLine(const SymbolRateParams& params, const ComplexValue* block, int count) {
    const std::int64_t sampleRate = params.sampleRate;
    const double bandwidth = params.bandwidth;
    int order = params.fftOrder;
    std::int64_t size = std::int64_t{1} << order;
    // A block longer than the spectrum is not cut: the spectrum grows to the power of two that holds it.
    const int blockOrder = count > 1 ? OrderHolding(count) : 0;
    if (blockOrder > order) {
        order = blockOrder;
        size = std::int64_t{1} << order;
    }
    // The engine is set up before the spectrum exists: making a plan for a new size briefly takes a buffer of
    // that size, which then is not held at the same time as ours.
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    AlignedComplexBuffer spectrum(static_cast<std::size_t>(size)); // zero-filled, so entries from count on are 0
    AnalyticSignal(block, spectrum.data(), count);
    for (int n = 0; n < count; ++n) {
        const auto at = static_cast<std::size_t>(n);
        spectrum[at] = {block[n].re * spectrum[at].im, 0.0};
    }
    fft.ForwardInPlace(spectrum.data());

    // Position j of the magnitude spectrum, rotated so that 0 Hz sits at half, is bin j ^ half. Only the window's
    // magnitudes are ever read, so only they are computed.
    const std::int64_t half = size / 2;
    const std::int64_t width = size / 10;
    const double startValue = std::trunc(static_cast<double>(size) * bandwidth / static_cast<double>(sampleRate) +
                                         static_cast<double>(half) - static_cast<double>(width) * 0.5);
    std::int64_t first;
    std::int64_t last;
    if (startValue >= static_cast<double>(size)) {
        first = size - 1; // window wholly above the spectrum: its last bin
        last = size;
    } else if (!(startValue + static_cast<double>(width) > 0.0)) {
        first = 0; // window wholly below the spectrum (or bandwidth not a number): its first bin
        last = 1;
    } else {
        first = startValue < 0.0 ? 0 : static_cast<std::int64_t>(startValue);
        const std::int64_t end = static_cast<std::int64_t>(startValue) + width;
        last = end < size ? end : size;
    }
    if (params.lowestRate > 0.0 && last > first) {
        const double lowest =
            std::trunc(static_cast<double>(size) * params.lowestRate / static_cast<double>(sampleRate)) +
            static_cast<double>(half);
        if (lowest < static_cast<double>(first)) {
            first = lowest < static_cast<double>(half) ? half : static_cast<std::int64_t>(lowest);
        }
    }

    // The running maximum is held in single precision: a later bin wins when it exceeds the float-rounded best.
    std::int64_t best = first;
    float maximum = static_cast<float>(Magnitude(spectrum[static_cast<std::size_t>(first ^ half)]));
    for (std::int64_t j = first; j < last; ++j) {
        const double magnitude = Magnitude(spectrum[static_cast<std::size_t>(j ^ half)]);
        if (magnitude > static_cast<double>(maximum)) {
            best = j;
            maximum = static_cast<float>(magnitude);
        }
    }
    const auto powerAt = [&](std::int64_t j) {
        if (j < 0 || j >= size) {
            return -1.0;
        }
        const ComplexValue& v = spectrum[static_cast<std::size_t>(j ^ half)];
        return v.re * v.re + v.im * v.im;
    };
    return {best, size, powerAt(best - 1), powerAt(best), powerAt(best + 1)};
}

double SymbolRateParams::EstimateSymbolRate(const ComplexValue* block, int count) const {
    const SymbolRateLine line = FindSymbolRateLine(*this, block, count);
    const std::int64_t half = line.size / 2;
    const std::int64_t distance = line.position > half ? line.position - half : half - line.position;
    return static_cast<double>(distance * sampleRate) / static_cast<double>(line.size);
}

double SymbolRateParams::EstimateSymbolRateRefined(const ComplexValue* block, int count) const {
    const SymbolRateLine line = FindSymbolRateLine(*this, block, count);
    double delta = 0.0;
    if (line.powerBefore >= 0.0 && line.powerAfter >= 0.0) {
        delta = ParabolicPeakOffset(std::log(line.powerBefore), std::log(line.power), std::log(line.powerAfter));
    }
    const double offset = static_cast<double>(line.position) + delta - static_cast<double>(line.size / 2);
    return std::fabs(offset) * static_cast<double>(sampleRate) / static_cast<double>(line.size);
}

} // namespace zel
