// One sample's share of least-squares normal equations G c = h (G's upper triangle): for columns a_0 ... a_{m-1} of
// the sample and its received value x, G_ij += conj(a_i) a_j (j >= i) and h_i += conj(a_i) x, and the sums of |x|^2
// and of samples taken. The correction filter's and the amplifier terms' equations are such sums; the order of the
// operations is theirs.
#pragma once

#include "dsp/types.h"

namespace zel {

// normal: a struct with ComplexValue G[N][N], h[N] and doubles power and samples; columns <= N.
template <typename Normal>
void AddToNormal(const ComplexValue* a, int columns, ComplexValue x, Normal& normal) {
    normal.power += x.re * x.re + x.im * x.im;
    normal.samples += 1.0;
    for (int i = 0; i < columns; ++i) {
        // conj(a_i) x and conj(a_i) a_j
        normal.h[i].re += a[i].re * x.re + a[i].im * x.im;
        normal.h[i].im += a[i].re * x.im - a[i].im * x.re;
        ComplexValue* row = normal.G[i];
        for (int j = i; j < columns; ++j) {
            row[j].re += a[i].re * a[j].re + a[i].im * a[j].im;
            row[j].im += a[i].re * a[j].im - a[i].im * a[j].re;
        }
    }
}

} // namespace zel
