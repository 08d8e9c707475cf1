// Pulse shaping of a long block in short segments (overlap-save).
//
// ShapePulsesSegmented gives what ShapePulses gives (block_filter.h): the linear convolution of the n-entry block
// (zero outside 0 ... n - 1) with tapCount real taps, entries D ... D + n - 1 with D = (tapCount - 1) / 2, in
// place; but through transforms of P = 2^SegmentOrder(tapCount) points, each yielding P - tapCount + 1 outputs,
// instead of one transform of 2^ShapingOrder(n, tapCount) points. The results agree up to the transforms'
// rounding (not bit for bit). For a block much longer than the taps the short transforms stay in the cache and do
// fewer operations: at 1 MHz and 250 kBd with blocks of 2^20 samples (801 taps, 2^21 symbol-grid samples) they
// replace a transform of 2^22 points by 2^13-point ones. SegmentsPay says when that is worth it.
//
// The segments are made in place (overlap-save): each segment's inputs are copied into the segment's transform,
// and the few that its outputs overwrite but the next segment still needs (at most tapCount - 1 - D of them) are
// kept in `carry` first. Each output comes from one segment's inverse transform, scaled as it is read out; the
// copies have no per-sample tests.
//
// Scratch: `carry` holds min(n, tapCount) values, `segment` P aligned values. The taps' spectrum is
// TapSpectrum(SegmentOrder(tapCount), taps, tapCount). Requires n >= 1 and tapCount >= 1.
#pragma once

#include "dsp/types.h"

namespace zel {

// The smallest order with 2^order >= 8 tapCount, at least 12: at least seven eighths of each segment is output.
int SegmentOrder(int tapCount);

// Whether segments are worth it: the segment transform is at least four times smaller than the whole block's.
bool SegmentsPay(int n, int tapCount);

// The transforms' work of ShapePulsesSegmented for n values and tapCount taps, in points times log2(points), as
// ShapingWork counts it: two transforms of P points per segment of P - tapCount + 1 outputs.
double SegmentedShapingWork(int n, int tapCount);

void ShapePulsesSegmented(ComplexValue* block, int n, const ComplexValue* tapSpectrum, int tapCount,
                          ComplexValue* carry, ComplexValue* segment);

} // namespace zel
