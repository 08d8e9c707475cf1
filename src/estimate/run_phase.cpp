/*
 * Measures carrier phase either by multiplying the symbols' angles by M, or by multiplying each
 * symbol by its conjugate decision. The folded functions both go through FoldedSum and know a turn
 * only modulo 2 pi / M; DecidedRunPhase covers the full circle. RunsSlope applies the decided form
 * to short segments and fits one slope through all runs.
 */
#include "estimate/run_phase.h"

#include <algorithm>
#include <cmath>
#include <vector>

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
        // Multiplying the angle leaves the weight at |v|^2. For M = 4, points at 45 and 135
        // degrees go to 180 and 540, the same direction.
        const double angle = M * std::atan2(v[i].im, v[i].re);
        re += power * std::cos(angle);
        im += power * std::sin(angle);
    }
    return {re, im};
}

} // namespace

double FoldedRunPhase(const ComplexValue* z, const ComplexValue* d, int n, int M) {
    return RunPhaseStep(d, n, z, n, M); // the turn from the decisions' folded phase to the symbols'
}

double RunPhaseStep(const ComplexValue* a, int na, const ComplexValue* b, int nb, int M) {
    if (na <= 0 || nb <= 0 || M < 1) {
        return 0.0;
    }
    const ComplexValue fa = FoldedSum(a, na, M);
    const ComplexValue fb = FoldedSum(b, nb, M);
    if (!(fa.re * fa.re + fa.im * fa.im > 0.0) || !(fb.re * fb.re + fb.im * fb.im > 0.0)) {
        return 0.0;
    }
    double theta = (std::atan2(fb.im, fb.re) - std::atan2(fa.im, fa.re)) / M;
    const double period = 2.0 * kPi / M;
    // Takes off the nearest whole number of periods: for M = 4, theta = 1.0 becomes 1.0 - 1.571 =
    // -0.571.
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

double RunsSlope(const ComplexValue* z, const ComplexValue* d, const double* instants, const std::pair<int, int>* runs,
                 int runCount, int segment) {
    // A step below 1 would keep the segment loop from advancing.
    if (segment < 1) {
        return 0.0;
    }
    struct Point {
        double t;
        double psi;
        double w;
    };
    double num = 0.0;
    double den = 0.0;
    std::vector<Point> points;
    for (int r = 0; r < runCount; ++r) {
        points.clear();
        // The run's last index is inclusive and its last segment may be short: 10 ... 19 with
        // segment 4 gives 10 ... 13, 14 ... 17 and 18 ... 19.
        for (int from = runs[r].first; from <= runs[r].second; from += segment) {
            const int count = std::min(segment, runs[r].second - from + 1);
            ComplexValue sum{0.0, 0.0};
            for (int i = from; i < from + count; ++i) {
                sum.re += z[i].re * d[i].re + z[i].im * d[i].im;
                sum.im += z[i].im * d[i].re - z[i].re * d[i].im;
            }
            const double w = std::hypot(sum.re, sum.im);
            if (!(w > 0.0)) {
                continue;
            }
            // The segment's instant: the arg of its sum is the phase at its instants weighted by |z_i d_i|, to
            // first order in the phase's change across it.
            double t = 0.0;
            double weight = 0.0;
            for (int i = from; i < from + count; ++i) {
                const double a = std::hypot(z[i].re, z[i].im) * std::hypot(d[i].re, d[i].im);
                t += a * instants[i];
                weight += a;
            }
            if (!(weight > 0.0)) {
                continue;
            }
            double psi = std::atan2(sum.im, sum.re);
            // A previous phase of 3.0 and a raw one of -3.0 give 3.283 here. points is cleared for
            // each run, so no run is unwrapped against another.
            if (!points.empty()) {
                psi -= 2.0 * kPi * std::round((psi - points.back().psi) / (2.0 * kPi)); // unwrapped
            }
            points.push_back({t / weight, psi, w});
        }
        if (points.size() < 2) {
            continue;
        }
        double sw = 0.0;
        double st = 0.0;
        double sp = 0.0;
        for (const Point& p : points) {
            sw += p.w;
            st += p.w * p.t;
            sp += p.w * p.psi;
        }
        const double tr = st / sw;
        const double pr = sp / sw;
        // Deviations from the run's own means drop its phase offset, so the sums can add up over
        // runs. Points (t, psi) = (0, 0) and (10, 0.2) of weight 1 add 1 to num and 50 to den, a
        // slope of 0.02.
        for (const Point& p : points) {
            num += p.w * (p.t - tr) * (p.psi - pr);
            den += p.w * (p.t - tr) * (p.t - tr);
        }
    }
    return den > 0.0 ? num / den : 0.0;
}

} // namespace zel
