// Root-raised-cosine pulse: the impulse response with roll-off beta sampled at samplesPerSymbol samples per
// symbol, truncated to 100 symbol periods and scaled to unit energy (the squares of the taps sum to 1).
//
// Tap i lies at t = i * (1 / sps) + (-half / sps) symbol periods, half = 50 sps, so length = 100 sps + 1 taps with
// the centre at index half. length is written before any tap is computed. The closed form is 0 / 0 at t = 0 and
// at t = +-1 / (4 beta); those points take the limit values (the zero test on t is made first, then a tolerance
// of sqrt(epsilon) on |4 beta t| - 1). Symmetric about the centre: exactly when sps is a power of two, otherwise
// to within a few units in the last place, the grid's t not being exactly antisymmetric.
//
// Valid for 0 < rollOff <= 1 and samplesPerSymbol >= 1 (the chain passes 0.35 and an even count). Outside:
// samplesPerSymbol < 1 gives no taps and length 0; rollOff 0 gives the limit of the pulse as the roll-off falls to
// 0, the sinc pulse sin(pi t) / (pi t), normalised the same way.
#pragma once

#include <vector>

namespace zel {

std::vector<double> RootRaisedCosine(double rollOff, int samplesPerSymbol, int& length);

// The same pulse as a function of time, unnormalised: p(t) at t symbol periods (any real t), for a roll-off b in
// (0, 1]. p(t) = (sin(pi t (1 - b)) + 4 b t cos(pi t (1 + b))) / (pi t (1 - (4 b t)^2)); p(0) = 1 - b + 4 b / pi
// (taken when t is exactly 0); within 1e-9 of |4 b t| = 1 the limit
// b / sqrt 2 ((1 + 2 / pi) sin(pi / (4 b)) + (1 - 2 / pi) cos(pi / (4 b))). Exactly even in t. For tables of the
// pulse at arbitrary instants (the rebuild from symbol events, the test-recording generator).
double RootRaisedCosineAt(double rollOff, double t);

} // namespace zel
