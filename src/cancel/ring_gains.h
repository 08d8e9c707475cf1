// Ring gains: a complex gain on each outer ring of a learned constellation's points in the rebuild, for a carrier
// whose points were learned after an amplifier near saturation. The amplifier compresses and turns its outer rings
// against the inner one; the points the chain learns from the received symbols are those it sent out, so a carrier
// rebuilt from them is not the one the amplifier saw, and the amplifier terms (amplifier_terms.h) cannot undo what
// they do not see: on the bench's 16APSK through a tube at 3 dB input back-off, the terms' fit to the true
// transmitted carrier left -55.5 dB, to one with its outer ring 10 % smaller -31.8 dB, 0.2 rad turned -25.2 dB.
//
// Rings: the points' magnitudes in increasing order, cut where one is more than `gap` times the one below; the
// bounds are the midpoints of the cuts (ring 0 the innermost, at most bounds.size() + 1 rings). A symbol belongs to
// the ring its value's magnitude falls in (a magnitude equal to a bound is the lower ring's).
//
// The gains: ring 0 keeps 1; each outer ring's gain g = exp(u + i v) is found by a pattern search on (u, v): from
// (0, 0), the four points at +-step in u and v are scored, the best that scores lower is moved to, and the step is
// halved where none does, down to step / 2^halvings; rings one after the other, `sweeps` times over. The score is
// the caller's (the amplifier terms' cross-validated residual of a carrier rebuilt with the gains).
#pragma once

#include <functional>
#include <vector>

#include "decide/symbol_events.h"
#include "dsp/types.h"

namespace zel {

// The bounds between the rings of `points` (empty: one ring). gap > 1.
std::vector<double> RingBounds(const std::vector<ComplexValue>& points, double gap);

// The ring of a magnitude: the number of bounds below it.
int RingOf(double magnitude, const std::vector<double>& bounds);

// Every event's value times its ring's gain (gains: bounds.size() + 1 values; nothing when gains is empty).
void ApplyRingGains(SymbolEvents& events, const std::vector<double>& bounds, const std::vector<ComplexValue>& gains);

struct RingGainSearch {
    std::vector<ComplexValue> gains; // per ring, ring 0's 1
    double score = 0.0;              // the gains' score
    double unit = 0.0;               // the score of every gain 1
    int scored = 0;                  // scores asked for
};

// rings >= 1; step > 0 (log magnitude and rad); halvings >= 0; sweeps >= 1.
RingGainSearch SearchRingGains(int rings, const std::function<double(const std::vector<ComplexValue>&)>& score,
                               double step, int halvings, int sweeps);

} // namespace zel
