// Least-squares low-pass design: a two-band linear-phase FIR in closed form (equal band weights, no linear
// system solved), multiplied by a Hamming window and scaled to unit gain at zero frequency.
//
// Frequencies at the interface are in Nyquist units (1.0 is half the sample rate); LeastSquaresFir halves its
// edges in place, so inside it and in the caller's array afterwards they are cycles per sample (0.5 = Nyquist).
// A filter of order M has M + 1 taps and is exactly symmetric: tap i equals tap M - i bit for bit.
//
// HammingWindow(N): N points, w[k] = 0.54 - 0.46 cos(2 pi k / (N - 1)) for the first half, the centre of an odd
//   window exactly 1.0, the second half an exact mirror. Empty for N <= 2 (no window of two or fewer points).
// LeastSquaresFir(order, edges, amplitudes): order + 1 taps (none for a negative order) for the desired response
//   that is linear between the two edges of each band; edges = {band 1 low, band 1 high, band 2 low, band 2 high},
//   amplitudes at those four edges. A band whose two edges coincide covers no frequency and adds nothing (its
//   slope would be 0 / 0). Taps whose magnitude is below kChopThreshold are 0.
// DesignLowpass(order, cutoff): pass band 0 ... cutoff with gain 1, stop band cutoff ... 1, windowed, taps summing
//   to 1 (up to rounding). Meant for order >= 2 and 0 < cutoff < 1; at the limits:
//   - order < 2 (no Hamming window exists): a single tap 1.0, a pass-through, so the returned size is 1;
//   - cutoff 1: the stop band has zero width and drops out, the pass band is everything: an odd number of taps
//     gives exactly the unit impulse at the centre (the filter passes the block unchanged), an even number the
//     windowed half-sample interpolator, normalised to unit sum;
//   - cutoff 0: the limit of the design as the cut-off falls to 0, where every least-squares tap tends to the same
//     value: the Hamming window normalised to unit sum, the narrowest low-pass this window gives.
//
// Reference: T. W. Parks and C. S. Burrus, Digital Filter Design, Wiley, 1987 (least-squares linear-phase FIR
// design); F. J. Harris, "On the use of windows for harmonic analysis with the discrete Fourier transform",
// Proc. IEEE 66(1), 1978 (the Hamming window).
#pragma once

#include <span>
#include <vector>

namespace zel {

std::vector<double> HammingWindow(int n);

std::vector<double> LeastSquaresFir(int order, std::span<double, 4> edges, std::span<const double, 4> amplitudes);

std::vector<double> DesignLowpass(int order, double cutoff);

} // namespace zel
