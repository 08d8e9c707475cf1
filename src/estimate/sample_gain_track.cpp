#include "estimate/sample_gain_track.h"

#include <cmath>
#include <vector>

#include "estimate/symbol_gain_track.h"

namespace zel {

void SampleGainTerms(const ComplexValue* carrier, const ComplexValue* residual, int count, ComplexValue* u, double* w) {
    for (int n = 0; n < count; ++n) {
        const ComplexValue c = carrier[n];
        const ComplexValue r = residual[n];
        // r conj(c)
        u[n] = {r.re * c.re + r.im * c.im, r.im * c.re - r.re * c.im};
        w[n] = c.re * c.re + c.im * c.im;
    }
}

void TakeOutSampleGain(const ComplexValue* received, ComplexValue* residual, int count, double rate, double low,
                       double high, int part) {
    if (count <= 0 || !(rate > 0.0) || !(low > 0.0) || !(high > low) || part <= 0) {
        return;
    }
    const double aLow = std::exp(-6.283185307179586 * low / rate);
    const double aHigh = std::exp(-6.283185307179586 * high / rate);
    const int margin = static_cast<int>(std::ceil(kSampleTrackReach * rate / (6.283185307179586 * low)));
    if (part <= margin) {
        part = count; // parts no longer than their margins: the whole at once
    }
    // The residual as it was over the margin before each part (the part before has changed it there).
    std::vector<ComplexValue> carried;
    std::vector<ComplexValue> c, r, u, gLow, gHigh;
    std::vector<double> w;
    for (int a = 0; a < count; a += part) {
        const int b = std::min(count, a + part);
        const int lo = std::max(0, a - margin);
        const int hi = std::min(count, b + margin);
        const auto L = static_cast<std::size_t>(hi - lo);
        c.resize(L);
        r.resize(L);
        u.resize(L);
        w.resize(L);
        gLow.resize(L);
        gHigh.resize(L);
        for (int i = lo; i < hi; ++i) {
            const auto k = static_cast<std::size_t>(i - lo);
            r[k] = i < a ? carried[static_cast<std::size_t>(i - lo)] : residual[i]; // [lo, a): the margin
            c[k] = {received[i].re - r[k].re, received[i].im - r[k].im};
        }
        SampleGainTerms(c.data(), r.data(), static_cast<int>(L), u.data(), w.data());
        SmoothWeightedSums(u.data(), w.data(), static_cast<int>(L), aLow, gLow.data());
        SmoothWeightedSums(u.data(), w.data(), static_cast<int>(L), aHigh, gHigh.data());
        // The next part's margin, [b - margin, b), as it was (margin < part: it lies in this part).
        carried.assign(r.begin() + (std::max(a, b - margin) - lo), r.begin() + (b - lo));
        for (int i = a; i < b; ++i) {
            const auto k = static_cast<std::size_t>(i - lo);
            const double gr = gHigh[k].re - gLow[k].re;
            const double gi = gHigh[k].im - gLow[k].im;
            residual[i].re = r[k].re - (gr * c[k].re - gi * c[k].im);
            residual[i].im = r[k].im - (gr * c[k].im + gi * c[k].re);
        }
    }
}

} // namespace zel
