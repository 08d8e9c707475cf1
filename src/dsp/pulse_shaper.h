// PulseShaper: shapes blocks of symbols with one pulse for a whole run, choosing per block which transform does it.
//
// Shape(block, n) gives ShapePulses' result (block_filter.h): the linear convolution of the n-entry block with the
// pulse's P taps, delay-compensated, in place. Two ways:
// - one transform of 2^ShapingOrder(n, P) points. The pulse's spectrum at the order of the longest block the run
//   shapes (fullLength) is made once; a shorter block whose order differs gets the spectrum made for its call.
//   Bit for bit ShapePulses.
// - segments (ShapePulsesSegmented, segmented_filter.h): pulse-sized transforms, when the shaper was made with
//   segments allowed and they pay for the block (SegmentsPay); the pulse's segment spectrum is made once. Equal to
//   the one-transform result up to the transforms' rounding.
// n <= 0 leaves the block alone; no taps make it zero (ShapePulses' rules).
//
// Scratch: a PulseShaperScratch per thread, which Reserve sizes for the longest block so that Shape never grows it.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "dsp/large_block.h"
#include "dsp/types.h"

namespace zel {

struct PulseShaperScratch {
    AlignedComplexBuffer transform;  // one-transform shaping: 2^ShapingOrder points
    LargeVector<ComplexValue> copy;  // segmented shaping: the block's input, n values
    AlignedComplexBuffer segment;    // segmented shaping: one segment's transform
};

// What a shaper's scratch holds at most for blocks of up to fullLength values and a pulse of pulseLength taps.
struct PulseShaperSizes {
    std::int64_t transform = 0; // points of the one-transform scratch (0 when every block shapes in segments)
    std::int64_t copy = 0;      // values of the segmented copy (0 without segments)
    std::int64_t segment = 0;   // points of one segment (0 without segments)
    std::int64_t spectrum = 0;  // points of the pulse spectrum the shaper keeps
};
PulseShaperSizes ShaperSizes(std::int64_t fullLength, std::int64_t pulseLength, bool segmentsAllowed);

class PulseShaper {
public:
    PulseShaper() = default;
    // fullLength: the longest block the run shapes (n of a full block), at least 1.
    PulseShaper(std::vector<double> pulse, int fullLength, bool segmentsAllowed);

    void Shape(ComplexValue* block, int n, PulseShaperScratch& scratch) const;

    const std::vector<double>& Pulse() const { return pulse_; }
    // Sizes the scratch for this shaper's longest block.
    void Reserve(PulseShaperScratch& scratch) const;

private:
    bool Segmented(int n) const;

    std::vector<double> pulse_;
    int fullLength_ = 0;
    int fullOrder_ = 0;                  // ShapingOrder of a full block
    bool segmentsAllowed_ = false;
    AlignedComplexBuffer fullSpectrum_;    // the pulse's transform at fullOrder_ (when full blocks use one transform)
    AlignedComplexBuffer segmentSpectrum_; // the pulse's transform at SegmentOrder (when full blocks use segments)
};

} // namespace zel
