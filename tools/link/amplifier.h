// Memoryless amplifier models on a complex baseband: the travelling-wave tube of Saleh (AM/AM and AM/PM) and the
// solid-state amplifier of Rapp (AM/AM only).
//
// Saleh: an input of magnitude r leaves with magnitude A(r) = alphaA r / (1 + betaA r^2) and turned by
// Phi(r) = alphaPhi r^2 / (1 + betaPhi r^2) rad. A peaks at the saturation input r = 1 / sqrt(betaA), where it
// gives alphaA / (2 sqrt(betaA)); the classic tube's parameters are the defaults below.
// Rapp: A(r) = r / (1 + r^(2p))^(1 / (2p)) with unit gain and saturation at r = 1 (output 1); p > 0 sets how
// sharply it saturates (p 2 unless given).
// DriveAmplifier scales a block so that its RMS over the samples [from, to) lies backoff dB below the model's
// saturation input (the input back-off), then passes every sample of the block through the model. The output is
// in the model's units (the caller scales it to the level it wants).
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "dsp/types.h"

namespace zeltools::link {

struct SalehParameters {
    double alphaA = 2.1587;   // AM/AM gain
    double betaA = 1.1517;    // AM/AM saturation, 1 / input^2
    double alphaPhi = 4.0033; // AM/PM rad at large input
    double betaPhi = 9.1040;  // AM/PM saturation, 1 / input^2
};

enum class AmplifierKind { kNone, kSaleh, kRapp };

struct Amplifier {
    AmplifierKind kind = AmplifierKind::kNone;
    double backoffDb = 0.0;  // input RMS below the saturation input, dB (negative: driven beyond it)
    double smoothness = 2.0; // Rapp's p, > 0
    SalehParameters saleh;   // Saleh's parameters
};

inline std::complex<double> Saleh(std::complex<double> x, const SalehParameters& m) {
    const double r2 = std::norm(x);
    const double gain = m.alphaA / (1.0 + m.betaA * r2); // A(r) / r
    const double turn = m.alphaPhi * r2 / (1.0 + m.betaPhi * r2);
    return x * gain * std::polar(1.0, turn);
}

inline std::complex<double> Rapp(std::complex<double> x, double p) {
    const double r = std::abs(x);
    return x / std::pow(1.0 + std::pow(r, 2.0 * p), 1.0 / (2.0 * p));
}

// The input magnitude at which the model saturates.
inline double SaturationInput(const Amplifier& a) {
    return a.kind == AmplifierKind::kSaleh ? 1.0 / std::sqrt(a.saleh.betaA) : 1.0;
}

inline void DriveAmplifier(const Amplifier& a, std::vector<zel::ComplexValue>& block, std::size_t from,
                           std::size_t to) {
    if (a.kind == AmplifierKind::kNone || to <= from) {
        return;
    }
    double power = 0.0;
    for (std::size_t n = from; n < to; ++n) {
        power += block[n].re * block[n].re + block[n].im * block[n].im;
    }
    if (power == 0.0) {
        return;
    }
    const double rms = std::sqrt(power / static_cast<double>(to - from));
    const double scale = SaturationInput(a) * std::pow(10.0, -a.backoffDb / 20.0) / rms;
    for (zel::ComplexValue& v : block) {
        const std::complex<double> x{v.re * scale, v.im * scale};
        const std::complex<double> y = a.kind == AmplifierKind::kSaleh ? Saleh(x, a.saleh) : Rapp(x, a.smoothness);
        v = {y.real(), y.imag()};
    }
}

} // namespace zeltools::link
