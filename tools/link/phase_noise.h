// Phase noise of an oscillator as a phase track phi[n] (rad) for n = 0 ... count - 1 at rate samples/s, which a
// carrier takes on as a factor exp(j phi[n]).
//
// Wiener (a free-running oscillator, Lorentzian spectrum): phi[0] = 0 and each step adds a Gaussian increment of
// variance 2 pi linewidth / rate, linewidth being the 3-dB width of the carrier's line in Hz.
// Mask (a locked oscillator): a stationary Gaussian phase whose two-sided spectrum is the single-sideband mask
// L(|f|) (dBc/Hz, taken as rad^2/Hz, the small-angle reading) at every frequency f of the recording's band. The mask
// is given as points (f Hz > 0, strictly rising, dBc/Hz) and read linearly in dB against log f between them, flat
// at the first point's level below it and at the last one's above it. The phase is made over the whole recording at
// once: a white complex Gaussian spectrum on the 2^k >= count bins of the band, each bin scaled to the mask, taken
// back to time; the real part's first count samples are the track (bin 0, a constant, is left out). Its variance
// is MaskVariance (the mask summed over those bins), about 2 * integral of L from 0 to rate / 2.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/fft.h"

namespace zeltools::link {

struct MaskPoint {
    double frequency; // Hz, > 0
    double level;     // dBc/Hz
};

inline std::vector<double> WienerPhase(std::size_t count, double linewidth, double rate, std::mt19937_64& random) {
    std::vector<double> phi(count, 0.0);
    std::normal_distribution<double> step(0.0, std::sqrt(2.0 * 3.141592653589793 * linewidth / rate));
    for (std::size_t n = 1; n < count; ++n) {
        phi[n] = phi[n - 1] + step(random);
    }
    return phi;
}

// The mask's level at |f| (dBc/Hz).
inline double MaskLevel(const std::vector<MaskPoint>& mask, double f) {
    const double a = std::fabs(f);
    if (a <= mask.front().frequency) {
        return mask.front().level;
    }
    for (std::size_t i = 1; i < mask.size(); ++i) {
        if (a <= mask[i].frequency) {
            const double u = std::log(a / mask[i - 1].frequency) / std::log(mask[i].frequency / mask[i - 1].frequency);
            return mask[i - 1].level + (mask[i].level - mask[i - 1].level) * u;
        }
    }
    return mask.back().level;
}

// The smallest power of two that holds count (at least 2); the order of the transform.
inline int MaskOrder(std::size_t count) {
    int order = 1;
    while ((std::size_t{1} << order) < count) {
        ++order;
    }
    return order;
}

// Frequency of bin k of a size-point transform at rate samples/s (bins above the middle are negative).
inline double BinFrequency(std::size_t k, std::size_t size, double rate) {
    const double bin = rate / static_cast<double>(size);
    return k < size / 2 ? static_cast<double>(k) * bin : (static_cast<double>(k) - static_cast<double>(size)) * bin;
}

// The variance of MaskedPhase's track for count samples (rad^2).
inline double MaskVariance(const std::vector<MaskPoint>& mask, std::size_t count, double rate) {
    const std::size_t size = std::size_t{1} << MaskOrder(count);
    double sum = 0.0;
    for (std::size_t k = 1; k < size; ++k) {
        sum += std::pow(10.0, MaskLevel(mask, BinFrequency(k, size, rate)) / 10.0);
    }
    return sum * rate / static_cast<double>(size);
}

// count is at most 2^30.
inline std::vector<double> MaskedPhase(std::size_t count, const std::vector<MaskPoint>& mask, double rate,
                                       std::mt19937_64& random) {
    const int order = MaskOrder(count);
    if (order > 30) {
        throw std::invalid_argument("a phase-noise mask needs at most 2^30 samples");
    }
    const std::size_t size = std::size_t{1} << order;
    zel::AlignedComplexBuffer spectrum(size);
    // E|bin|^2 = 2 L(f) rate size, so that the inverse (divided by size) has E|phi|^2 = 2 sum L(f) rate / size and
    // its real part half of that.
    std::normal_distribution<double> gauss(0.0, std::sqrt(0.5));
    for (std::size_t k = 1; k < size; ++k) {
        const double level = std::pow(10.0, MaskLevel(mask, BinFrequency(k, size, rate)) / 10.0);
        const double scale = std::sqrt(2.0 * level * rate * static_cast<double>(size));
        const double re = gauss(random);
        const double im = gauss(random);
        spectrum[k] = {re * scale, im * scale};
    }
    zel::ZelCTCFFT fft;
    fft.Init(order, zel::kFftDivideInverse, 0);
    fft.InverseInPlace(spectrum.data());
    std::vector<double> phi(count);
    for (std::size_t n = 0; n < count; ++n) {
        phi[n] = spectrum[n].re;
    }
    return phi;
}

} // namespace zeltools::link
