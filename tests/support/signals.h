// Test helper: the one test-signal maker. Linearly modulated carriers with root-raised-cosine pulses (roll-off
// 0.35) at 0 Hz or shifted to an offset, as complex values or as a recording of int16 pairs; Gaussian noise; symbol
// clouds of known constellations.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "design/pulse.h"
#include "dsp/types.h"

namespace zel::test {

// Random symbols: QPSK (+-1 per rail, each rail's sign drawn in turn), BPSK without the quadrature rail, or points
// drawn from an alphabet of any constellation (one draw per symbol).
struct Modulated {
    int samplesPerSymbol = 160; // recording samples per symbol (even)
    double scale = 1000.0;      // amplitude of one rail's symbol (QPSK), or the factor on the alphabet's points
    unsigned seed = 1;
    bool quadrature = true;     // false: BPSK (real rail only)
    int quadratureDelay = 0;    // samples the imaginary rail lags (offset QPSK: samplesPerSymbol / 2)
    std::vector<ComplexValue> points{}; // the alphabet; empty: QPSK or BPSK as above
};

// count samples of the carrier; symbols start before sample 0 so that the block is filled from its first sample.
inline std::vector<ComplexValue> ModulatedCarrier(int count, const Modulated& m = {}) {
    int length = 0;
    const std::vector<double> pulse = RootRaisedCosine(0.35, m.samplesPerSymbol, length);
    std::mt19937 random(m.seed);
    std::vector<ComplexValue> out(static_cast<std::size_t>(count), ComplexValue{0.0, 0.0});
    const int sps = m.samplesPerSymbol;
    for (int s = -length / sps; s * sps < count + length; ++s) {
        double re;
        double im;
        if (m.points.empty()) {
            re = (random() & 1) ? m.scale : -m.scale;
            im = (random() & 1) ? m.scale : -m.scale;
        } else {
            const ComplexValue& p = m.points[random() % m.points.size()];
            re = p.re * m.scale;
            im = p.im * m.scale;
        }
        for (int t = 0; t < length; ++t) {
            const int i = s * sps + t - length / 2;
            if (i >= 0 && i < count) {
                out[static_cast<std::size_t>(i)].re += re * pulse[static_cast<std::size_t>(t)];
            }
            const int j = i + m.quadratureDelay;
            if (m.quadrature && j >= 0 && j < count) {
                out[static_cast<std::size_t>(j)].im += im * pulse[static_cast<std::size_t>(t)];
            }
        }
    }
    return out;
}

// The values moved up by frequency Hz at rate samples per second: value n turned by 2 pi frequency n / rate rad.
inline std::vector<ComplexValue> Shifted(std::vector<ComplexValue> values, double frequency, double rate) {
    for (std::size_t n = 0; n < values.size(); ++n) {
        const double a = 2.0 * 3.141592653589793 * frequency * static_cast<double>(n) / rate;
        const ComplexValue v = values[n];
        const double c = std::cos(a);
        const double s = std::sin(a);
        values[n] = {v.re * c - v.im * s, v.re * s + v.im * c};
    }
    return values;
}

// The values rounded to int16 pairs (saturated), optionally with Gaussian noise of the given RMS per part.
inline std::vector<IqSample> ToRecording(const std::vector<ComplexValue>& values, double noise = 0.0,
                                         unsigned seed = 11) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, noise > 0.0 ? noise : 1.0);
    const auto clip = [](double v) {
        return static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    };
    std::vector<IqSample> out(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double re = values[k].re + (noise > 0.0 ? gauss(random) : 0.0);
        const double im = values[k].im + (noise > 0.0 ? gauss(random) : 0.0);
        out[k] = {clip(re), clip(im)};
    }
    return out;
}

// count values with independent N(0, sigma^2) real and imaginary parts.
inline std::vector<ComplexValue> GaussianNoise(int count, double sigma, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, sigma);
    std::vector<ComplexValue> out(static_cast<std::size_t>(count));
    for (ComplexValue& v : out) {
        v = {gauss(random), gauss(random)};
    }
    return out;
}

// Points on rings: sizes[i] points on radius radii[i], the first at rotations[i] rad.
inline std::vector<ComplexValue> RingPoints(const std::vector<int>& sizes, const std::vector<double>& radii,
                                            const std::vector<double>& rotations) {
    std::vector<ComplexValue> points;
    for (std::size_t r = 0; r < sizes.size(); ++r) {
        for (int k = 0; k < sizes[r]; ++k) {
            const double a = rotations[r] + 2.0 * M_PI * k / sizes[r];
            points.push_back({radii[r] * std::cos(a), radii[r] * std::sin(a)});
        }
    }
    return points;
}

// The side x side square grid on [-1, 1] in each part (side >= 2): 4 gives the 16-point grid of +-1 and +-1/3.
inline std::vector<ComplexValue> SquareGrid(int side) {
    std::vector<ComplexValue> points;
    for (int i = 0; i < side; ++i) {
        for (int k = 0; k < side; ++k) {
            points.push_back({(2.0 * i - (side - 1)) / (side - 1), (2.0 * k - (side - 1)) / (side - 1)});
        }
    }
    return points;
}

// Scales points to mean power 1.
inline std::vector<ComplexValue> UnitPower(std::vector<ComplexValue> points) {
    double power = 0.0;
    for (const ComplexValue& p : points) {
        power += p.re * p.re + p.im * p.im;
    }
    const double scale = std::sqrt(static_cast<double>(points.size()) / power);
    for (ComplexValue& p : points) {
        p = {p.re * scale, p.im * scale};
    }
    return points;
}

// count symbols drawn from points, with noise of the given sigma per part; every `turnEvery` symbols the cloud is
// turned by a new multiple of pi/2 (as blocks with their own carrier phase would see it).
inline std::vector<ComplexValue> SymbolCloud(const std::vector<ComplexValue>& points, int count, double sigma,
                                             int turnEvery, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, points.size() - 1);
    std::uniform_int_distribution<int> quarter(0, 3);
    std::normal_distribution<double> gauss(0.0, sigma);
    std::vector<ComplexValue> out;
    int turn = 0;
    for (int i = 0; i < count; ++i) {
        if (i % turnEvery == 0) {
            turn = quarter(random);
        }
        ComplexValue p = points[pick(random)];
        for (int k = 0; k < turn; ++k) {
            p = {-p.im, p.re};
        }
        out.push_back({p.re + gauss(random), p.im + gauss(random)});
    }
    return out;
}

} // namespace zel::test
