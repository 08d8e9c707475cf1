/*
 * Turns symbols into two power-law statistics and looks for the strongest spectral line in them.
 * FindSymbolCarrier drops unusable symbols, builds both statistics in step with their times and
 * runs Search on one or both. Search scans a uniform frequency grid, refines the peak and calls
 * Sum once for the phase there. Nothing is kept between calls, and the times may come in any
 * order.
 */
#include "estimate/symbol_carrier.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace zel {
namespace {

using Cx = std::complex<double>;
constexpr double kTwoPi = 6.283185307179586;

// Frequency and phase are the carrier's own, already divided by P; a default Line has strength 0.
struct Line {
    double frequency = 0.0;
    double phase = 0.0;
    double strength = 0.0;
};

Cx Sum(const std::vector<Cx>& u, const std::vector<double>& t, int P, double f) {
    Cx s = 0.0;
    const double w = -kTwoPi * P * f;
    for (std::size_t k = 0; k < u.size(); ++k) {
        s += u[k] * std::polar(1.0, w * t[k]);
    }
    return s;
}

// Every grid point's phasors turn by the same step from the last point's: one complex product per symbol and
// point, made exact again every kExactEvery points.
constexpr int kExactEvery = 64;

Line Search(const std::vector<Cx>& u, const std::vector<double>& t, int P, double maxFrequency, double duration) {
    Line line;
    // With P = 4 and a duration of 0.25 s the step is 0.25 Hz; maxFrequency 3 then gives half = 12
    // and 25 grid points. Rounding half up lets the grid overshoot maxFrequency by less than one
    // step.
    const double step = 1.0 / (4.0 * P * duration);
    const int half = static_cast<int>(std::ceil(maxFrequency / step));
    std::vector<double> magnitude(static_cast<std::size_t>(2 * half + 1));
    // Real and imaginary parts apart, multiplied out by hand (std::complex's product checks every result for
    // infinities).
    const std::size_t n = u.size();
    std::vector<double> ur(n), ui(n), tr(n), ti(n), ar(n), ai(n);
    for (std::size_t k = 0; k < n; ++k) {
        ur[k] = u[k].real();
        ui[k] = u[k].imag();
        const double a = -kTwoPi * P * step * t[k];
        ar[k] = std::cos(a);
        ai[k] = std::sin(a);
    }
    double mean = 0.0;
    int best = 0;
    for (int i = -half; i <= half; ++i) {
        // The first pass has i + half = 0, so the phasors are set here before their first use;
        // later resets stop rounding errors from building up.
        if ((i + half) % kExactEvery == 0) {
            const double w = -kTwoPi * P * (i * step);
            for (std::size_t k = 0; k < n; ++k) {
                tr[k] = std::cos(w * t[k]);
                ti[k] = std::sin(w * t[k]);
            }
        }
        double re = 0.0;
        double im = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            re += ur[k] * tr[k] - ui[k] * ti[k];
            im += ur[k] * ti[k] + ui[k] * tr[k];
            // The new real part waits in r because the next line still needs the old tr.
            const double r = tr[k] * ar[k] - ti[k] * ai[k];
            ti[k] = tr[k] * ai[k] + ti[k] * ar[k];
            tr[k] = r;
        }
        const double m = std::hypot(re, im);
        magnitude[static_cast<std::size_t>(i + half)] = m;
        mean += m;
        // The strict comparison keeps the lowest frequency among equal peaks.
        if (m > magnitude[static_cast<std::size_t>(best)]) {
            best = i + half;
        }
    }
    // The mean includes the peak itself, so a one-point grid (maxFrequency 0) gives strength 1 for
    // a nonzero sum.
    mean /= static_cast<double>(magnitude.size());
    double offset = 0.0;
    // A peak at either end of the grid lacks a neighbour and stays unrefined. Magnitudes 6, 10, 8
    // give d = -6 and offset 1/6, towards the larger neighbour.
    if (best > 0 && best + 1 < static_cast<int>(magnitude.size())) {
        const double a = magnitude[static_cast<std::size_t>(best - 1)];
        const double b = magnitude[static_cast<std::size_t>(best)];
        const double c = magnitude[static_cast<std::size_t>(best + 1)];
        const double d = a - 2.0 * b + c;
        offset = d < 0.0 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
    }
    line.frequency = (best - half + offset) * step;
    line.phase = std::arg(Sum(u, t, P, line.frequency)) / P;
    line.strength = mean > 0.0 ? magnitude[static_cast<std::size_t>(best)] / mean : 0.0;
    return line;
}

} // namespace

SymbolCarrier FindSymbolCarrier(const ComplexValue* symbols, const double* times, int count, double maxFrequency,
                                int power) {
    SymbolCarrier result;
    std::vector<Cx> unit12;
    std::vector<Cx> plain4;
    std::vector<double> t;
    double power4 = 0.0;
    for (int k = 0; k < count; ++k) {
        const Cx s{symbols[k].re, symbols[k].im};
        const double m = std::abs(s);
        // The negated test also rejects NaN; skipping before any push_back keeps the three vectors
        // aligned by index.
        if (!(m > 0.0) || !std::isfinite(m) || !std::isfinite(times[k])) {
            continue;
        }
        // Amplitude is discarded here but kept in plain4, where stronger symbols weigh more.
        unit12.push_back(std::pow(s / m, 12));
        const Cx s2 = s * s;
        plain4.push_back(s2 * s2);
        power4 += m * m * m * m;
        t.push_back(times[k]);
    }
    if (t.size() < 2 || !(maxFrequency >= 0.0)) {
        return result;
    }
    for (Cx& v : plain4) {
        v /= power4 / static_cast<double>(plain4.size());
    }
    const auto [low, high] = std::minmax_element(t.begin(), t.end());
    // The floor keeps the grid step finite when all times are equal.
    const double duration = std::max(*high - *low, 1e-9);
    const Line twelve = power == 4 ? Line{} : Search(unit12, t, 12, maxFrequency, duration);
    const Line four = power == 12 ? Line{} : Search(plain4, t, 4, maxFrequency, duration);
    // Equal strengths go to the 12th power.
    const bool useTwelve = power == 12 || (power != 4 && twelve.strength >= four.strength);
    const Line& kept = useTwelve ? twelve : four;
    result.frequency = kept.frequency;
    result.phase = kept.phase;
    result.strength = kept.strength;
    result.power = useTwelve ? 12 : 4;
    return result;
}

} // namespace zel
