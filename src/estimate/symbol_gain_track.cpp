#include "estimate/symbol_gain_track.h"

#include <cmath>
#include <vector>

namespace zel {

void SymbolGains(const ComplexValue* s, const ComplexValue* d, int count, ComplexValue* z) {
    for (int k = 0; k < count; ++k) {
        const double power = d[k].re * d[k].re + d[k].im * d[k].im;
        if (!(power > 0.0)) {
            z[k] = {0.0, 0.0};
            continue;
        }
        // s conj(d) / |d|^2
        z[k] = {(s[k].re * d[k].re + s[k].im * d[k].im) / power, (s[k].im * d[k].re - s[k].re * d[k].im) / power};
    }
}

double GainSmootherPole(double bandwidth, double symbolRate) {
    return std::exp(-6.283185307179586 * bandwidth / symbolRate);
}

void SmoothGains(const ComplexValue* z, int count, double a, ComplexValue* out) {
    if (count <= 0) {
        return;
    }
    const double b = 1.0 - a;
    ComplexValue f = z[0];
    out[0] = f;
    for (int k = 1; k < count; ++k) {
        f = {a * f.re + b * z[k].re, a * f.im + b * z[k].im};
        out[k] = f;
    }
    ComplexValue g = out[count - 1];
    for (int k = count - 2; k >= 0; --k) {
        g = {a * g.re + b * out[k].re, a * g.im + b * out[k].im};
        out[k] = g;
    }
}

GainTrackChoice ChooseGainTrack(const ComplexValue* symbols, const ComplexValue* decisions, int count,
                                double symbolRate, const double* bandwidths, int candidates, double margin,
                                ComplexValue* gains) {
    GainTrackChoice choice;
    if (count < 3 || !(symbolRate > 0.0)) {
        return choice;
    }
    std::vector<ComplexValue> z(static_cast<std::size_t>(count));
    std::vector<ComplexValue> g(static_cast<std::size_t>(count));
    SymbolGains(symbols, decisions, count, z.data());
    ComplexValue mean{0.0, 0.0};
    for (const ComplexValue& v : z) {
        mean.re += v.re;
        mean.im += v.im;
    }
    mean = {mean.re / count, mean.im / count};
    double spread = 0.0;
    for (const ComplexValue& v : z) {
        spread += (v.re - mean.re) * (v.re - mean.re) + (v.im - mean.im) * (v.im - mean.im);
    }
    const double inflate = static_cast<double>(count) / (count - 1);
    choice.constantScore = spread / count * inflate * inflate;
    choice.score = choice.constantScore;
    if (!(choice.constantScore > 0.0) || !std::isfinite(choice.constantScore)) {
        return choice;
    }
    double best = margin * choice.constantScore;
    for (int c = 0; c < candidates; ++c) {
        const double W = bandwidths[c];
        if (!(W > 0.0)) {
            continue;
        }
        const double a = GainSmootherPole(W, symbolRate);
        SmoothGains(z.data(), count, a, g.data());
        double left = 0.0;
        for (int k = 0; k < count; ++k) {
            const double re = z[static_cast<std::size_t>(k)].re - g[static_cast<std::size_t>(k)].re;
            const double im = z[static_cast<std::size_t>(k)].im - g[static_cast<std::size_t>(k)].im;
            left += re * re + im * im;
        }
        const double h0 = (1.0 - a) / (1.0 + a);
        const double score = left / count / ((1.0 - h0) * (1.0 - h0));
        if (score < best) {
            best = score;
            choice.bandwidth = W;
            choice.score = score;
        }
    }
    if (choice.bandwidth > 0.0) {
        SmoothGains(z.data(), count, GainSmootherPole(choice.bandwidth, symbolRate), gains);
    }
    return choice;
}

} // namespace zel
