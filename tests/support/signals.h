// Test signals: complex Gaussian noise and symbol clouds of known constellations.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "dsp/types.h"

namespace zel::test {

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
