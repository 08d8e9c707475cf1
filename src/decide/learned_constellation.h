// Constellations learned from the signal, for carriers whose points the chain is not told (codes 6, 7 and 8), and
// decisions to the nearest learned point.
//
// Learning takes symbols taken at the symbol instants after the matched filter, each block scaled to mean power 1
// and with its own carrier removed, so the cloud may be turned by any multiple of pi / 2 from block to block. It
// is treated as 4-fold symmetric. Two models are fitted:
// - clusters: k-means with K / 4 and with K / 8 base centres, each standing for itself and its turns by multiples
//   of pi / 2 (a symbol belongs to the nearest of all those points and counts, turned back by that point's
//   quarter, towards its base centre, so clusters on the axes are not cut in two as a fold would cut them);
//   k-means++ start on the folded cloud (each symbol turned into [0, pi / 2)) from a fixed seed, 3 restarts, the
//   lowest spread kept, at most 100 Lloyd steps each; K is kept when its spread is below 0.3 of the K / 2
//   model's (a cloud of K / 2 points split in two gains much less), otherwise K / 2;
// - rings (K = 16: 4 + 12 points, K = 32: 4 + 12 + 16): the radii by 1-D k-means on the magnitudes (started at
//   the quantiles the ring sizes give), each ring's rotation theta = arg(sum over its symbols of (s/|s|)^n) / n
//   for its n points at theta + 2 pi k / n.
// Spread: the mean squared distance of the (unfolded) symbols to their nearest point. The model with the lower
// spread is kept. The result is the same bits for the same input on every run.
//
// Deciding: a block's symbol positions first, first + stride, ... < length are scaled to mean power 1 over those
// positions (as the chain's scaled decisions) and each is replaced by its nearest point (the first of equal
// distances); nothing else is written. A block whose symbols have no power writes (0, 0) there.
//
// Reference: S. P. Lloyd, "Least squares quantization in PCM", IEEE Trans. Information Theory 28(2), 1982 (the
// k-means steps); D. Arthur and S. Vassilvitskii, "k-means++: the advantages of careful seeding", Proc. ACM-SIAM
// Symposium on Discrete Algorithms, 2007 (the start).
#pragma once

#include <vector>

#include "dsp/types.h"

namespace zel {

enum class ConstellationKind { kNone, kClusters, kRings };

struct LearnedConstellation {
    ConstellationKind kind = ConstellationKind::kNone;
    std::vector<ComplexValue> points; // unfolded; empty when nothing was learned
    double spread = 0.0;              // mean squared distance of the learning symbols to their nearest point
};

// symbols[0 ... count - 1] at mean power about 1; K a multiple of 8 (16 or 32 for codes 6 to 8). Fewer symbols
// than K gives kind kNone and no points.
LearnedConstellation LearnConstellation(const ComplexValue* symbols, int count, int K);

// The ring model alone (sizes: points per ring, innermost first), for the symbols given.
std::vector<ComplexValue> LearnRings(const std::vector<ComplexValue>& symbols, const std::vector<int>& sizes);

// The nearest point of points[0 ... pointCount - 1] to z (squared distance; first on ties).
int NearestPoint(const ComplexValue* points, int pointCount, ComplexValue z);

// Decisions at first, first + stride, ... (stride > 0, first >= 0) below length; returns the number decided.
int DecideNearest(const LearnedConstellation& constellation, const ComplexValue* input, ComplexValue* output,
                  int length, int first, int stride);

} // namespace zel
