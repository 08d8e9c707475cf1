// Fading of a carrier as a complex gain g(t) over time t (s), by which the carrier is multiplied.
//
// Sinusoidal: |g(t)| = 10^(depth sin(2 pi rate t) / 20), g real: the level swings +-depth dB at rate Hz, starting
// at 0 dB and rising.
// Rician (scintillation, a line of sight and a diffuse part): g(t) = sqrt(K / (K + 1)) + sqrt(1 / (K + 1)) d(t),
// K the ratio of the line's power to the diffuse power (linear, 0 for Rayleigh fading), d(t) a sum of kPaths unit
// phasors over sqrt(kPaths), path m turning at doppler cos(alpha_m) Hz with alpha_m = (2 pi m + theta) / kPaths and
// its own phase (theta and the phases uniform from the generator): the classic Doppler spectrum of a maximum shift
// of doppler Hz, E|d|^2 = 1, so E|g|^2 = 1 and the mean of g over a long time is sqrt(K / (K + 1)).
#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace zeltools::link {

inline double SinusoidalGain(double t, double depthDb, double rate) {
    return std::pow(10.0, depthDb * std::sin(2.0 * 3.141592653589793 * rate * t) / 20.0);
}

class RicianFading {
public:
    static constexpr int kPaths = 16;

    RicianFading(double k, double doppler, std::mt19937_64& random)
        : line_(std::sqrt(k / (k + 1.0))), diffuse_(std::sqrt(1.0 / (k + 1.0) / kPaths)) {
        constexpr double kPi = 3.141592653589793;
        std::uniform_real_distribution<double> angle(-kPi, kPi);
        const double theta = angle(random);
        for (int m = 0; m < kPaths; ++m) {
            const double alpha = (2.0 * kPi * m + theta) / kPaths;
            paths_.push_back({2.0 * kPi * doppler * std::cos(alpha), angle(random)});
        }
    }

    std::complex<double> operator()(double t) const {
        std::complex<double> d{0.0, 0.0};
        for (const Path& p : paths_) {
            d += std::polar(1.0, p.angularFrequency * t + p.phase);
        }
        return line_ + diffuse_ * d;
    }

private:
    struct Path {
        double angularFrequency; // rad/s
        double phase;            // rad at t = 0
    };
    double line_;             // the line of sight's amplitude
    double diffuse_;          // each path's amplitude
    std::vector<Path> paths_; // the diffuse part's paths
};

} // namespace zeltools::link
