// Where a burst of the carrier begins or ends, to the sample: a carrier switched on and off is exactly 0 beyond
// its edge, so the rebuilt carrier must stop there (a few samples of a rebuilt pulse in a gap add the carrier's
// power there; a few samples missing inside the burst leave it in the residual).
//
// In: the received samples x, the range [from, to) of samples the edge lies in, whether the carrier rises there (a
// burst's start) or falls (its end), the mean power P of x where the carrier is on and N where it is off (N < P;
// both measured by the caller away from the edge, in the unit of |x|^2).
// Out: the edge e in [from, to] (the first sample with the carrier for a start, the first without it for an end)
// of the most likely split of the range into a part of power N and one of power P, each sample taken as complex
// Gaussian of its part's power (cost |x|^2 / P + ln P on the carrier's side, |x|^2 / N + ln N on the other):
//     start: C(e) = sum_{from <= i < e} c_N(i) + sum_{e <= i < to} c_P(i)   (the end: the sides swapped),
// the earliest of equal minima. A sample then counts for the carrier above about N (1 + ln(P / N)): the carrier's
// own envelope dips (a filtered carrier's is far from constant) move the edge only where they reach that low, and
// what the rebuilt carrier gets wrong next to an edge does not move it at all. With P <= N (nothing to tell apart)
// the edge is `from` for a start and `to` for an end (the carrier kept wherever the range leaves it in doubt).
#pragma once

#include "dsp/types.h"

namespace zel {

// 0 <= from <= to: indices into x; P, N > 0.
int FitBurstEdge(const ComplexValue* x, int from, int to, bool rising, double carrierPower, double gapPower);

} // namespace zel
