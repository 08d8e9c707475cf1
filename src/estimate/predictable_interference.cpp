/*
 * Subtracts from each symbol the part of it that its neighbours predict. One working array e
 * carries the data: it first holds the symbols less gain times decision, then loses the share
 * correlated with nearby decisions, and is then read by both FitPredictionError and the
 * prediction. The filter is thus applied to the same values it was fitted to, while the result is
 * taken from the untouched symbols.
 */
#include "estimate/predictable_interference.h"

#include <algorithm>
#include <complex>
#include <vector>

#include "estimate/prediction_error.h"

namespace zel {

namespace {
constexpr int kIsiReach = 4;
} // namespace

bool CleanPredictableInterference(const ComplexValue* symbols, const ComplexValue* decisions, const ComplexValue* gains,
                                  ComplexValue gain, int count, const double* weights, int order, double floor,
                                  ComplexValue* cleaned) {
    using Cx = std::complex<double>;
    if (count <= 0) {
        return false;
    }
    // Copied before the fit can fail, so that the later false returns leave the symbols in
    // cleaned; with count <= 0 nothing is written.
    std::copy(symbols, symbols + count, cleaned);
    const int p = std::clamp(order, 1, kMaxPredictionOrder);
    std::vector<ComplexValue> rests(static_cast<std::size_t>(count));
    ComplexValue* const e = rests.data();
    int weighed = 0;
    for (int k = 0; k < count; ++k) {
        // The weights only select: their size scales nothing, and the negated test leaves out a
        // NaN weight too.
        if (weights != nullptr && !(weights[k] > 0.0)) {
            e[k] = {0.0, 0.0};
            continue;
        }
        const Cx g = gains != nullptr ? Cx{gains[k].re, gains[k].im} : Cx{gain.re, gain.im};
        const Cx rest = Cx{symbols[k].re, symbols[k].im} - g * Cx{decisions[k].re, decisions[k].im};
        e[k] = {rest.real(), rest.imag()};
        ++weighed;
    }
    // The carrier's own symbols around k as they reach e_k (what of the pulse the matched filter leaves between
    // the instants): taken out first, else the prediction of e_k from its neighbours draws d_k back in through
    // them. The decisions are white, so each coefficient is their plain correlation with the rest.
    Cx isi[2 * kIsiReach + 1] = {};
    for (int m = -kIsiReach; m <= kIsiReach; ++m) {
        if (m == 0) {
            continue;
        }
        double re = 0.0;
        double im = 0.0;
        double power = 0.0;
        // The bounds keep both k and k - m inside the block: for count = 10, m = 4 runs k = 4 ...
        // 9 and m = -4 runs k = 0 ... 5.
        for (int k = std::max(0, m); k < count && k - m < count; ++k) {
            if (weights != nullptr && !(weights[k] > 0.0)) {
                continue;
            }
            const ComplexValue dk = decisions[k - m];
            // e_k conj(d_{k-m})
            re += e[k].re * dk.re + e[k].im * dk.im;
            im += e[k].im * dk.re - e[k].re * dk.im;
            power += dk.re * dk.re + dk.im * dk.im;
        }
        isi[m + kIsiReach] = power > 0.0 ? Cx{re / power, im / power} : Cx{0.0};
    }
    for (int k = 0; k < count; ++k) {
        if (weights != nullptr && !(weights[k] > 0.0)) {
            continue;
        }
        double re = e[k].re;
        double im = e[k].im;
        for (int m = -kIsiReach; m <= kIsiReach; ++m) {
            if (m != 0 && k - m >= 0 && k - m < count) {
                const Cx c = isi[m + kIsiReach];
                const ComplexValue dk = decisions[k - m];
                re -= c.real() * dk.re - c.imag() * dk.im;
                im -= c.real() * dk.im + c.imag() * dk.re;
            }
        }
        // Overwriting in place does not disturb later k: the loop reads no element of e but e[k],
        // and the coefficients are all measured by now.
        e[k] = {re, im};
    }
    PredictionErrorFilter filter;
    // The fit counts the zeroed symbols as samples, so those of weight are counted here: p = 4
    // needs 10 of them.
    if (weighed < 2 * (p + 1) || !FitPredictionError(e, 0, count, p, filter, floor) || filter.order < 1) {
        return false;
    }
    const int q = filter.order;
    const Cx* a = filter.a;
    Cx rho[kMaxPredictionOrder + 1] = {};
    for (int m = 0; m <= q; ++m) {
        for (int j = 0; j + m <= q; ++j) {
            rho[m] += a[j] * std::conj(a[j + m]);
        }
    }
    // a[0] = 1 makes this 1 plus the other |a_j|^2, so the division below has a divisor of at
    // least 1.
    const double rho0 = rho[0].real();
    auto at = [&](int n) { return Cx{e[n].re, e[n].im}; };
    for (int k = 0; k < count; ++k) {
        Cx w = 0.0;
        // With q = 2 and count = 10, k = 0 and 1 are predicted from later symbols, 2 ... 7 from
        // both sides, 8 and 9 from earlier ones.
        if (k >= q && k + q < count) {
            // rho_{-m} = conj(rho_m): w = -(1 / rho_0) sum_m rho_m e_{k+m} + conj(rho_m) e_{k-m}, written out.
            double re = 0.0;
            double im = 0.0;
            for (int m = 1; m <= q; ++m) {
                const double pr = rho[m].real();
                const double pi = rho[m].imag();
                const ComplexValue u = e[k + m];
                const ComplexValue v = e[k - m];
                re += (pr * u.re - pi * u.im) + (pr * v.re + pi * v.im);
                im += (pr * u.im + pi * u.re) + (pr * v.im - pi * v.re);
            }
            w = Cx{-re / rho0, -im / rho0};
        } else if (k < q) {
            for (int i = 1; i <= q && k + i < count; ++i) {
                w -= std::conj(a[i]) * at(k + i);
            }
        } else {
            for (int i = 1; i <= q && k - i >= 0; ++i) {
                w -= a[i] * at(k - i);
            }
        }
        cleaned[k] = {symbols[k].re - w.real(), symbols[k].im - w.imag()};
    }
    return true;
}

} // namespace zel
