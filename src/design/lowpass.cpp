#include "design/lowpass.h"

#include <cmath>
#include <cstddef>

#include "dsp/types.h"

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kFourPiSquared = 39.47841760435743;

// sin(pi y) / (pi y), 1 near y = 0, chopped so that the zeros at whole y come out as exact zeros.
double GuardedSinc(double y) {
    if (std::fabs(y) < kChopThreshold) {
        return 1.0;
    }
    const double piY = y * kPi;
    return Chop(std::sin(piY) / piY);
}

// The position in a vector or span of an index that the loops below count in int.
std::size_t At(int i) { return static_cast<std::size_t>(i); }

} // namespace

std::vector<double> HammingWindow(int n) {
    if (n <= 2) {
        return {};
    }
    std::vector<double> w(static_cast<std::size_t>(n));
    int half = n / 2;
    for (int k = 0; k < half; ++k) {
        w[At(k)] = 0.54 - 0.46 * std::cos((k * kTwoPi) / (n - 1));
    }
    if (n % 2 != 0) {
        w[At(half)] = 1.0;
        ++half;
    }
    for (int i = half; i < n; ++i) {
        w[At(i)] = w[At(n - 1 - i)];
    }
    return w;
}

std::vector<double> LeastSquaresFir(int order, std::span<double, 4> edges, std::span<const double, 4> amplitudes) {
    for (double& edge : edges) {
        edge = edge / 2.0;
    }
    if (order < 0) {
        return {};
    }
    const int tapCount = order + 1;
    const bool odd = tapCount % 2 != 0;
    // b[i] belongs to the frequency index k = i + offset: 1, 2, ... (odd) or 0.5, 1.5, ... (even); b0 to k = 0.
    const int n = odd ? order / 2 : (order + 1) / 2;
    const double offset = odd ? 1.0 : 0.5;
    std::vector<double> b(static_cast<std::size_t>(n), 0.0);
    double b0 = 0.0;

    for (int band = 0; band < 2; ++band) {
        const double fa = edges[At(2 * band)];
        const double fb = edges[At(2 * band + 1)];
        const double da = amplitudes[At(2 * band)];
        const double db = amplitudes[At(2 * band + 1)];
        if (fb == fa) {
            continue; // the integrals over an empty band are 0; its slope would be 0 / 0
        }
        const double s = (db - da) / (fb - fa);
        const double c = da - fa * s;
        if (odd) {
            b0 += (fb * fb - fa * fa) * (s * 0.5) + (fb - fa) * c;
        }
        for (int i = 0; i < n; ++i) {
            const double k = i + offset;
            const double t = k * kTwoPi;
            b[At(i)] += ((std::cos(fb * t) - std::cos(fa * t)) * (s / kFourPiSquared)) / (k * k);
        }
        for (int i = 0; i < n; ++i) {
            const double twoK = (i + offset) * 2.0;
            b[At(i)] += fb * (fb * s + c) * GuardedSinc(twoK * fb) - fa * (fa * s + c) * GuardedSinc(twoK * fa);
        }
    }

    // Coefficients a(m), four times the accumulated values, at positions 0 ... n (odd, a(0) = b0 first) or
    // 0 ... n - 1 (even).
    std::vector<double> h(static_cast<std::size_t>(tapCount));
    const int first = odd ? 1 : 0;
    if (odd) {
        h[0] = b0;
    }
    for (int i = 0; i < n; ++i) {
        h[At(first + i)] = b[At(i)];
    }
    for (int m = 0; m < n + first; ++m) {
        h[At(m)] = h[At(m)] * 4.0;
    }

    // Mirror into the symmetric response: a(n - 1) ... a(0) a(0) ... a(n - 1) or a(n) ... a(1) a(0) a(1) ... a(n).
    if (odd) {
        for (int m = 1; m <= n; ++m) {
            h[At(n + m)] = h[At(m)];
        }
        h[At(n)] = h[0];
        for (int i = 0; i < n; ++i) {
            h[At(i)] = h[At(2 * n - i)];
        }
    } else {
        for (int m = 0; m < n; ++m) {
            h[At(n + m)] = h[At(m)];
        }
        for (int i = 0; i < n; ++i) {
            h[At(i)] = h[At(2 * n - 1 - i)];
        }
    }

    // A tap at distance k from the centre is twice the coefficient of index k.
    for (double& tap : h) {
        tap = std::fabs(tap) < kChopThreshold ? 0.0 : tap * 0.5;
    }
    return h;
}

std::vector<double> DesignLowpass(int order, double cutoff) {
    if (order < 2) {
        return {1.0};
    }
    const int tapCount = order + 1;
    const std::vector<double> w = HammingWindow(tapCount);
    std::vector<double> h;
    if (cutoff == 0.0) {
        // As the cut-off tends to 0 every least-squares tap tends to cutoff / 2 times the same factor; the
        // common factor cancels in the normalisation below.
        h.assign(static_cast<std::size_t>(tapCount), 1.0);
    } else {
        double edges[4] = {0.0, cutoff, cutoff, 1.0};
        const double amplitudes[4] = {1.0, 1.0, 0.0, 0.0};
        h = LeastSquaresFir(order, edges, amplitudes);
    }
    double sum = 0.0;
    for (int i = 0; i < tapCount; ++i) {
        h[At(i)] = w[At(i)] * h[At(i)];
        sum += h[At(i)];
    }
    for (double& tap : h) {
        tap = tap / sum;
    }
    return h;
}

} // namespace zel
