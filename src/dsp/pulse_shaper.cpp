/*
 * Convolves blocks in place with one fixed pulse, choosing a route for each block from its length
 * and the pulse's. The constructor applies the tests to the longest block and keeps one spectrum,
 * or none when the pulse far outreaches the block. Shape repeats the tests on the actual block and
 * makes a spectrum for the call if the kept one does not fit. ShapeTrain compares work estimates
 * first and falls back to Shape. Shaping writes only to the block and the caller's scratch, which
 * grows on demand, so calling Reserve beforehand just moves allocations forward.
 */
#include "dsp/pulse_shaper.h"

#include <algorithm>
#include <utility>

#include "dsp/block_filter.h"
#include "dsp/segmented_filter.h"

namespace zel {

// Follows the same branches as the constructor and Shape, so a change to the choice of route there
// must be made here too. A length below 1 gives all zeros.
PulseShaperSizes ShaperSizes(std::int64_t fullLength, std::int64_t pulseLength, std::int64_t stride) {
    PulseShaperSizes sizes;
    if (fullLength < 1 || pulseLength < 1) {
        return sizes;
    }
    const int n = static_cast<int>(fullLength);
    const int P = static_cast<int>(pulseLength);
    const int fullOrder = ShapingOrder(n, P);
    if (TapsBeyondReach(n, P)) {
        // Blocks shaped with the taps within their reach, in transforms bounded by the block.
        sizes.transform = std::int64_t{1} << ShapingOrderWithinReach(n, P);
    } else if (SegmentsPay(n, P)) {
        sizes.carry = std::min(fullLength, pulseLength);
        sizes.segment = std::int64_t{1} << SegmentOrder(P);
        // A block too short for segments uses one transform of at most 2^(SegmentOrder + 1) points (SegmentsPay
        // fails below SegmentOrder + 2).
        sizes.transform = std::int64_t{1} << std::min(fullOrder, SegmentOrder(P) + 1);
        sizes.spectrum = sizes.segment;
    } else {
        sizes.transform = std::int64_t{1} << fullOrder;
        sizes.spectrum = sizes.transform;
    }
    if (stride > 0) {
        sizes.trainBytes = static_cast<std::int64_t>(SymbolTrainShaper::BytesFor(n, static_cast<int>(stride), P));
    }
    return sizes;
}

PulseShaper::PulseShaper(std::vector<double> pulse, int fullLength, int trainStride)
    : pulse_(std::move(pulse)), fullLength_(fullLength), trainStride_(trainStride) {
    const int P = static_cast<int>(pulse_.size());
    if (fullLength_ < 1 || P < 1) {
        return;
    }
    fullOrder_ = ShapingOrder(fullLength_, P);
    if (TapsBeyondReach(fullLength_, P)) {
        // Both spectra stay empty here, and Shape relies on their zero size to know that nothing
        // was kept.
        return; // every block is shaped with the taps within its reach
    }
    if (SegmentsPay(fullLength_, P)) {
        segmentSpectrum_ = TapSpectrum(SegmentOrder(P), pulse_.data(), P);
    } else {
        fullSpectrum_ = TapSpectrum(fullOrder_, pulse_.data(), P);
    }
}

void PulseShaper::Reserve(PulseShaperScratch& scratch) const {
    // Stride 0 leaves the train out of the sizes: ShapeTrain sets that part up itself when it
    // first needs it.
    const PulseShaperSizes sizes = ShaperSizes(fullLength_, static_cast<std::int64_t>(pulse_.size()), 0);
    if (scratch.transform.size() < static_cast<std::size_t>(sizes.transform)) {
        scratch.transform = AlignedComplexBuffer(static_cast<std::size_t>(sizes.transform));
    }
    if (scratch.segment.size() < static_cast<std::size_t>(sizes.segment)) {
        scratch.segment = AlignedComplexBuffer(static_cast<std::size_t>(sizes.segment));
    }
    scratch.carry.reserve(static_cast<std::size_t>(sizes.carry));
}

void PulseShaper::Shape(ComplexValue* block, int n, PulseShaperScratch& scratch) const {
    const int P = static_cast<int>(pulse_.size());
    if (n <= 0 || P <= 0) {
        ShapePulses(block, n, pulse_.data(), P);
        return;
    }
    if (TapsBeyondReach(n, P)) {
        // Far more pulse than block: the taps the block reaches, in a transform bounded by the block.
        ShapePulsesWithinReach(block, n, pulse_.data(), P);
        return;
    }
    // The spectrum exists only if full blocks use segments; the second test sends a shorter block
    // to the single transform when segments no longer pay.
    if (segmentSpectrum_.size() != 0 && SegmentsPay(n, P)) {
        const auto segment = std::size_t{1} << SegmentOrder(P);
        if (scratch.segment.size() < segment) {
            scratch.segment = AlignedComplexBuffer(segment);
        }
        const auto carry = static_cast<std::size_t>(std::min(n, P));
        if (scratch.carry.size() < carry) {
            scratch.carry.resize(carry);
        }
        ShapePulsesSegmented(block, n, segmentSpectrum_.data(), P, scratch.carry.data(), scratch.segment.data());
        return;
    }
    const int order = ShapingOrder(n, P);
    const std::size_t size = std::size_t{1} << order;
    if (scratch.transform.size() < size) {
        scratch.transform = AlignedComplexBuffer(size);
    }
    // The spectrum must have exactly the transform's order. The size test is needed as well,
    // because fullOrder_ is also set when full blocks use segments and fullSpectrum_ is empty.
    if (order == fullOrder_ && fullSpectrum_.size() != 0) {
        ShapePulses(block, n, fullSpectrum_.data(), P, scratch.transform.data());
    } else {
        // A shorter block may need a smaller transform (so may a block too short for segments when full blocks
        // shape in segments): the pulse's spectrum at that order, for this call.
        const AlignedComplexBuffer spectrum = TapSpectrum(order, pulse_.data(), P);
        ShapePulses(block, n, spectrum.data(), P, scratch.transform.data());
    }
}

void PulseShaper::ShapeTrain(ComplexValue* block, int n, int first, PulseShaperScratch& scratch) const {
    const int P = static_cast<int>(pulse_.size());
    if (trainStride_ > 0 && n > 0 && P > 0 && !TapsBeyondReach(n, P)) {
        // This is the cost of the route Shape would take for the same block, so the condition has
        // to match the one in Shape. On a tie Shape is used.
        const double other = segmentSpectrum_.size() != 0 && SegmentsPay(n, P) ? SegmentedShapingWork(n, P)
                                                                               : ShapingWork(n, P);
        if (SymbolTrainShaper::Work(n, trainStride_, P) < other) {
            // The setup is keyed on n alone, so a scratch must stay with one shaper: another pulse
            // or stride at the same length would go unnoticed. Alternating lengths set the train
            // up again at each change.
            if (scratch.trainLength != n) {
                scratch.train.Init(n, trainStride_, pulse_.data(), P);
                scratch.trainLength = n;
                scratch.trainBytes = std::max(scratch.trainBytes, SymbolTrainShaper::BytesFor(n, trainStride_, P));
            }
            // A false return comes before anything is written to the block, so the general route
            // below still sees the original values.
            if (scratch.train.Shape(block, first)) {
                return;
            }
        }
    }
    Shape(block, n, scratch);
}

} // namespace zel
