// PulseShaper: shapes blocks with one pulse for a whole run, choosing per block the cheapest way that gives
// ShapePulses' result (block_filter.h: the linear convolution of the n-entry block with the pulse's P taps,
// delay-compensated, in place).
//
// The ways, by block:
// - a block shorter than half the pulse: only the taps within its reach (ShapePulsesWithinReach), so the work is
//   bounded by the block however long the pulse (a symbol rate of a few Bd has a pulse of millions of taps);
// - a block much longer than the pulse (SegmentsPay): pulse-sized segments (ShapePulsesSegmented), the pulse's
//   segment spectrum made once;
// - otherwise one transform of 2^ShapingOrder(n, P) points, the pulse's spectrum at the order of the longest block
//   (fullLength) made once (a shorter block whose order differs gets its spectrum for the call);
// - ShapeTrain: a block of decided symbols (zero but at first, first + stride, ...) is shaped phase by phase
//   (SymbolTrainShaper) when that is less work than the above.
// One transform over every tap within reach gives ShapePulses' bits; the other ways agree with it up to the
// transforms' rounding. n <= 0 leaves the block alone; no taps make it zero (ShapePulses' rules).
//
// Scratch: a PulseShaperScratch per thread; Reserve sizes it for the longest block.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "dsp/large_block.h"
#include "dsp/symbol_train.h"
#include "dsp/types.h"

namespace zel {

struct PulseShaperScratch {
    AlignedComplexBuffer transform;  // one-transform shaping: 2^ShapingOrder points
    LargeVector<ComplexValue> carry; // segmented shaping: the inputs a segment overwrites but the next one needs
    AlignedComplexBuffer segment;    // segmented shaping: one segment's transform
    SymbolTrainShaper train;         // symbol trains, set up for trainLength and the shaper's stride
    int trainLength = 0;             // the block length train is set up for; 0: not set up
    std::size_t trainBytes = 0;      // what train holds (SymbolTrainShaper::BytesFor)
};

// What a shaper's scratch holds at most for blocks of up to fullLength values, a pulse of pulseLength taps and
// symbol trains every stride values (0: no trains).
struct PulseShaperSizes {
    std::int64_t transform = 0; // points of the one-transform scratch
    std::int64_t carry = 0;     // values of the segmented carry (0 without segments)
    std::int64_t segment = 0;   // points of one segment (0 without segments)
    std::int64_t spectrum = 0;  // points of the pulse spectra the shaper keeps
    std::int64_t trainBytes = 0; // the symbol-train shaper's bytes (0 without trains)
};
PulseShaperSizes ShaperSizes(std::int64_t fullLength, std::int64_t pulseLength, std::int64_t stride);

class PulseShaper {
public:
    PulseShaper() = default;
    // fullLength: the longest block the run shapes (n of a full block), at least 1. trainStride: the spacing of
    // the symbols ShapeTrain is given (0: ShapeTrain shapes as Shape does).
    PulseShaper(std::vector<double> pulse, int fullLength, int trainStride);

    void Shape(ComplexValue* block, int n, PulseShaperScratch& scratch) const;
    // A block whose values are zero but at first, first + stride, ... (0 <= first < stride).
    void ShapeTrain(ComplexValue* block, int n, int first, PulseShaperScratch& scratch) const;

    const std::vector<double>& Pulse() const { return pulse_; }
    // Sizes the scratch for this shaper's longest block.
    void Reserve(PulseShaperScratch& scratch) const;

private:
    std::vector<double> pulse_;
    int fullLength_ = 0;
    int fullOrder_ = 0;                    // ShapingOrder of a full block
    int trainStride_ = 0;
    AlignedComplexBuffer fullSpectrum_;    // the pulse's transform at fullOrder_ (when full blocks use one transform)
    AlignedComplexBuffer segmentSpectrum_; // the pulse's transform at SegmentOrder (when full blocks use segments)
};

} // namespace zel
