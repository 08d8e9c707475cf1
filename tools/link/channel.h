// A linear channel on a complex baseband: echoes (delayed, scaled, turned copies of the direct path) and a
// sinusoidal group-delay ripple, applied in the frequency domain.
//
// Response at baseband frequency f (Hz), T the symbol period (s):
//   H(f) = (1 + sum_i g_i exp(j theta_i) exp(-j 2 pi f d_i T)) exp(j beta cos(2 pi f / P)),  beta = a T P,
// echo i being d_i symbol periods late (any real d_i: fractional delays are exact for a band-limited signal),
// g_i = 10^(gainDb / 20) and theta_i its phase; the ripple's group delay -(1 / 2 pi) d(arg H)/df is
// a T sin(2 pi f / P): +-a symbol periods, period P Hz in frequency, 0 at the carrier's centre. (Its impulse response
// is the paired echoes sum_n j^n J_n(beta) at n / P s early.) The direct path keeps gain 1.
// FilterBlock applies H to a block as a linear convolution: the block is padded with zeros to a power of two at
// least its length plus guard samples (the caller gives as guard twice the response's reach in samples: the late
// copies of the block's end and the early ones of its start both fall into the zeros), transformed,
// multiplied bin by bin, transformed back and cut to its length. Block and guard together are at most 2^30.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "dsp/fft.h"

namespace zeltools::link {

struct Echo {
    double delaySymbols = 0.0; // symbol periods after the direct path
    double gainDb = 0.0;       // against the direct path
    double phaseDegrees = 0.0; // turn against the direct path
};

struct Channel {
    std::vector<Echo> echoes;
    double rippleSymbols = 0.0; // group-delay ripple amplitude, symbol periods (0: none)
    double ripplePeriod = 0.0;  // Hz in frequency (> 0 where rippleSymbols is not 0)

    bool Empty() const { return echoes.empty() && rippleSymbols == 0.0; }
};

inline std::complex<double> ChannelResponse(const Channel& c, double f, double symbolPeriod) {
    constexpr double kPi = 3.141592653589793;
    std::complex<double> h{1.0, 0.0};
    for (const Echo& e : c.echoes) {
        h += std::polar(std::pow(10.0, e.gainDb / 20.0),
                        e.phaseDegrees * kPi / 180.0 - 2.0 * kPi * f * e.delaySymbols * symbolPeriod);
    }
    if (c.rippleSymbols != 0.0) {
        const double beta = c.rippleSymbols * symbolPeriod * c.ripplePeriod;
        h *= std::polar(1.0, beta * std::cos(2.0 * kPi * f / c.ripplePeriod));
    }
    return h;
}

// How far (s) the response reaches from the direct path: the largest echo delay, and for the ripple the paired
// echoes up to order beta + 3 beta^(1/3) + 10 (beyond which J_n(beta) is below 1e-8).
inline double ChannelReach(const Channel& c, double symbolPeriod) {
    double reach = 0.0;
    for (const Echo& e : c.echoes) {
        reach = std::max(reach, std::fabs(e.delaySymbols) * symbolPeriod);
    }
    if (c.rippleSymbols != 0.0) {
        const double beta = std::fabs(c.rippleSymbols * symbolPeriod * c.ripplePeriod);
        reach = std::max(reach, std::ceil(beta + 3.0 * std::cbrt(beta) + 10.0) / c.ripplePeriod);
    }
    return reach;
}

inline void FilterBlock(const Channel& c, double rate, double symbolPeriod, std::vector<zel::ComplexValue>& block,
                        std::size_t guard) {
    if (c.Empty() || block.empty()) {
        return;
    }
    int order = 0;
    while ((std::size_t{1} << order) < block.size() + guard) {
        ++order;
        if (order > 30) {
            throw std::invalid_argument("an echo or a group-delay ripple needs at most 2^30 samples with its reach");
        }
    }
    const std::size_t size = std::size_t{1} << order;
    zel::AlignedComplexBuffer work(size);
    for (std::size_t n = 0; n < block.size(); ++n) {
        work[n] = block[n];
    }
    zel::ZelCTCFFT fft;
    fft.Init(order, zel::kFftDivideInverse, 0);
    fft.ForwardInPlace(work.data());
    const double bin = rate / static_cast<double>(size);
    for (std::size_t k = 0; k < size; ++k) {
        const double f =
            k < size / 2 ? static_cast<double>(k) * bin : (static_cast<double>(k) - static_cast<double>(size)) * bin;
        const std::complex<double> h = ChannelResponse(c, f, symbolPeriod);
        const std::complex<double> v = std::complex<double>{work[k].re, work[k].im} * h;
        work[k] = {v.real(), v.imag()};
    }
    fft.InverseInPlace(work.data());
    for (std::size_t n = 0; n < block.size(); ++n) {
        block[n] = work[n];
    }
}

} // namespace zeltools::link
