#include "dsp/pulse_shaper.h"

#include <algorithm>
#include <utility>

#include "dsp/block_filter.h"
#include "dsp/segmented_filter.h"

namespace zel {

PulseShaperSizes ShaperSizes(std::int64_t fullLength, std::int64_t pulseLength, bool segmentsAllowed) {
    PulseShaperSizes sizes;
    if (fullLength < 1 || pulseLength < 1) {
        return sizes;
    }
    const int n = static_cast<int>(fullLength);
    const int P = static_cast<int>(pulseLength);
    const int fullOrder = ShapingOrder(n, P);
    if (segmentsAllowed && SegmentsPay(n, P)) {
        sizes.copy = fullLength;
        sizes.segment = std::int64_t{1} << SegmentOrder(P);
        // A short block too short for segments uses one transform of at most 2^(SegmentOrder + 1) points
        // (SegmentsPay fails below SegmentOrder + 2).
        sizes.transform = std::int64_t{1} << std::min(fullOrder, SegmentOrder(P) + 1);
        sizes.spectrum = sizes.segment;
    } else {
        sizes.transform = std::int64_t{1} << fullOrder;
        sizes.spectrum = sizes.transform;
    }
    return sizes;
}

PulseShaper::PulseShaper(std::vector<double> pulse, int fullLength, bool segmentsAllowed)
    : pulse_(std::move(pulse)), fullLength_(fullLength), segmentsAllowed_(segmentsAllowed) {
    const int P = static_cast<int>(pulse_.size());
    if (fullLength_ < 1 || P < 1) {
        return;
    }
    fullOrder_ = ShapingOrder(fullLength_, P);
    if (Segmented(fullLength_)) {
        segmentSpectrum_ = TapSpectrum(SegmentOrder(P), pulse_.data(), P);
    } else {
        fullSpectrum_ = TapSpectrum(fullOrder_, pulse_.data(), P);
    }
}

bool PulseShaper::Segmented(int n) const {
    return segmentsAllowed_ && SegmentsPay(n, static_cast<int>(pulse_.size()));
}

void PulseShaper::Reserve(PulseShaperScratch& scratch) const {
    const PulseShaperSizes sizes = ShaperSizes(fullLength_, static_cast<std::int64_t>(pulse_.size()),
                                               segmentsAllowed_);
    if (scratch.transform.size() < static_cast<std::size_t>(sizes.transform)) {
        scratch.transform = AlignedComplexBuffer(static_cast<std::size_t>(sizes.transform));
    }
    if (scratch.segment.size() < static_cast<std::size_t>(sizes.segment)) {
        scratch.segment = AlignedComplexBuffer(static_cast<std::size_t>(sizes.segment));
    }
    scratch.copy.reserve(static_cast<std::size_t>(sizes.copy));
}

void PulseShaper::Shape(ComplexValue* block, int n, PulseShaperScratch& scratch) const {
    const int P = static_cast<int>(pulse_.size());
    if (n <= 0 || P <= 0) {
        ShapePulses(block, n, pulse_.data(), P);
        return;
    }
    if (segmentSpectrum_.size() != 0 && Segmented(n)) {
        const auto segment = std::size_t{1} << SegmentOrder(P);
        if (scratch.segment.size() < segment) {
            scratch.segment = AlignedComplexBuffer(segment);
        }
        if (scratch.copy.size() < static_cast<std::size_t>(n)) {
            scratch.copy.resize(static_cast<std::size_t>(n));
        }
        ShapePulsesSegmented(block, n, segmentSpectrum_.data(), P, scratch.copy.data(), scratch.segment.data());
        return;
    }
    const int order = ShapingOrder(n, P);
    const std::size_t size = std::size_t{1} << order;
    if (scratch.transform.size() < size) {
        scratch.transform = AlignedComplexBuffer(size);
    }
    if (order == fullOrder_ && fullSpectrum_.size() != 0) {
        ShapePulses(block, n, fullSpectrum_.data(), P, scratch.transform.data());
    } else {
        // A shorter block may need a smaller transform (so may a block too short for segments when full blocks
        // shape in segments): the pulse's spectrum at that order, for this call.
        const AlignedComplexBuffer spectrum = TapSpectrum(order, pulse_.data(), P);
        ShapePulses(block, n, spectrum.data(), P, scratch.transform.data());
    }
}

} // namespace zel
