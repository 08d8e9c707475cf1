#include "estimate/run_phase.h"

#include <cmath>

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;

// sum |v_i|^2 (v_i / |v_i|)^M, computed as the M-th power of the unit phasor.
ComplexValue FoldedSum(const ComplexValue* v, int n, int M) {
    double re = 0.0;
    double im = 0.0;
    for (int i = 0; i < n; ++i) {
        const double power = v[i].re * v[i].re + v[i].im * v[i].im;
        if (!(power > 0.0)) {
            continue;
        }
        const double angle = M * std::atan2(v[i].im, v[i].re);
        re += power * std::cos(angle);
        im += power * std::sin(angle);
    }
    return {re, im};
}

} // namespace

double FoldedRunPhase(const ComplexValue* z, const ComplexValue* d, int n, int M) {
    if (n <= 0 || M < 1) {
        return 0.0;
    }
    const ComplexValue a = FoldedSum(z, n, M);
    const ComplexValue b = FoldedSum(d, n, M);
    if (!(a.re * a.re + a.im * a.im > 0.0) || !(b.re * b.re + b.im * b.im > 0.0)) {
        return 0.0;
    }
    double theta = (std::atan2(a.im, a.re) - std::atan2(b.im, b.re)) / M;
    const double period = 2.0 * kPi / M;
    theta -= period * std::floor(theta / period + 0.5);
    return theta;
}

double DecidedRunPhase(const ComplexValue* z, const ComplexValue* d, int n) {
    double re = 0.0;
    double im = 0.0;
    for (int i = 0; i < n; ++i) {
        re += z[i].re * d[i].re + z[i].im * d[i].im;
        im += z[i].im * d[i].re - z[i].re * d[i].im;
    }
    return re != 0.0 || im != 0.0 ? std::atan2(im, re) : 0.0;
}

} // namespace zel
