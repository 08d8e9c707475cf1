// Parabolic refinement of a spectral peak between bins.
//
// A peak found at position b of a sampled spectrum lies, to first order, at b + delta, where delta is the vertex of
// the parabola through the three points (b - 1, l(b - 1)), (b, l(b)), (b + 1, l(b + 1)) of a log power l:
//     delta = 0.5 (l(b-1) - l(b+1)) / (l(b-1) - 2 l(b) + l(b+1)).
// The log makes the vertex exact for a Gaussian-shaped line and close for the sinc-shaped lines of a windowless
// transform. delta is 0 when the denominator is not negative (no maximum at b: flat, a dip) or when delta is not a
// number (a NaN power, or neighbours of zero power whose log is -infinity); otherwise it is clipped to -0.5 ... 0.5,
// so the refined peak never leaves the bin that won.
#pragma once

namespace zel {

// delta for the log powers of the peak's left neighbour, the peak and its right neighbour.
double ParabolicPeakOffset(double left, double centre, double right);

} // namespace zel
