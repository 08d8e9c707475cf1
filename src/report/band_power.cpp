/*
 * Measures the power of a stretch of complex samples, whole or within a band around 0 Hz, and
 * turns such figures into dBFS. BandPower copies the windowed samples into the scratch buffer,
 * pads and transforms them there and sums the squared bins of the band, so the input stays as it
 * was. The scratch carries buffer and window from call to call, so calls running at the same time
 * need one each.
 */
#include "report/band_power.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zel {

double MeanPower(const ComplexValue* x, int count) {
    if (count <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        sum += x[i].re * x[i].re + x[i].im * x[i].im;
    }
    return sum / static_cast<double>(count);
}

int TransformOrderFor(std::int64_t count) {
    int order = 0;
    while ((std::int64_t{1} << order) < count) {
        ++order;
    }
    return order;
}

double BandPower(const ComplexValue* x, int count, double sampleRate, double halfBand, BandPowerScratch& scratch) {
    if (count <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const int order = TransformOrderFor(count);
    const std::size_t size = std::size_t{1} << order;
    if (scratch.spectrum.size() < size) {
        scratch.spectrum = AlignedComplexBuffer(size);
    }
    ComplexValue* spectrum = scratch.spectrum.data();
    // The window is kept by its length alone: the same count as last time reuses weights and
    // energy, another count recomputes both together, since the final division needs the energy of
    // these very weights.
    if (scratch.window.size() != static_cast<std::size_t>(count)) {
        scratch.window.resize(static_cast<std::size_t>(count));
        scratch.windowEnergy = 0.0;
        const double step = M_PI / static_cast<double>(count);
        for (int n = 0; n < count; ++n) {
            const double s = std::sin(step * (static_cast<double>(n) + 0.5));
            const double w = s * s;
            scratch.windowEnergy += w * w;
            scratch.window[static_cast<std::size_t>(n)] = w;
        }
    }
    const double windowEnergy = scratch.windowEnergy;
    const double* window = scratch.window.data();
    for (int n = 0; n < count; ++n) {
        const double w = window[n];
        spectrum[n] = {x[n].re * w, x[n].im * w};
    }
    // The buffer may still hold an earlier transform's output here.
    for (std::size_t n = static_cast<std::size_t>(count); n < size; ++n) {
        spectrum[n] = {0.0, 0.0};
    }
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(spectrum);

    // Bins 0 ... K and size - K ... size - 1 lie within +-halfBand.
    const double binWidth = sampleRate / static_cast<double>(size);
    const auto half = static_cast<std::int64_t>(size / 2);
    // Size 8 at 8000 Hz has bins of 1000 Hz, so a halfBand of 2500 gives K = 2: bins 0, 1, 2, 6
    // and 7.
    const std::int64_t K = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(halfBand / binWidth)), half);
    double sum = 0.0;
    for (std::int64_t k = -K; k <= K; ++k) {
        if (k == -half && K == half && half > 0) {
            continue; // the Nyquist bin once, not twice
        }
        const ComplexValue& v = spectrum[static_cast<std::size_t>(k < 0 ? k + static_cast<std::int64_t>(size) : k)];
        sum += v.re * v.re + v.im * v.im;
    }
    return sum / (static_cast<double>(size) * windowEnergy);
}

double PowerDbfs(double power) {
    if (power == 0.0) {
        return -std::numeric_limits<double>::infinity();
    }
    return 10.0 * std::log10(power / (kFullScale * kFullScale));
}

} // namespace zel
