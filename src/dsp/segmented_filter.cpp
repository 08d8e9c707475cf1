#include "dsp/segmented_filter.h"

#include <algorithm>
#include <cstdint>

#include "dsp/block_filter.h"
#include "dsp/fft.h"

namespace zel {

int SegmentOrder(int tapCount) {
    int order = 12;
    while ((std::int64_t{1} << order) < std::int64_t{8} * tapCount) {
        ++order;
    }
    return order;
}

double SegmentedShapingWork(int n, int tapCount) {
    const int order = SegmentOrder(tapCount);
    const std::int64_t P = std::int64_t{1} << order;
    const std::int64_t perSegment = P - (tapCount - 1);
    const std::int64_t segments = (static_cast<std::int64_t>(n) + perSegment - 1) / perSegment;
    return static_cast<double>(segments) * 2.0 * static_cast<double>(P) * order;
}

bool SegmentsPay(int n, int tapCount) { return SegmentOrder(tapCount) + 2 <= ShapingOrder(n, tapCount); }

void ShapePulsesSegmented(ComplexValue* block, int n, const ComplexValue* tapSpectrum, int tapCount,
                          ComplexValue* carry, ComplexValue* segment) {
    const int order = SegmentOrder(tapCount);
    const std::int64_t P = std::int64_t{1} << order;
    const std::int64_t history = tapCount - 1; // inputs before a segment's first output that reach it
    const std::int64_t L = P - history;        // outputs per segment
    const std::int64_t delay = (tapCount - 1) / 2;
    const std::int64_t length = n;
    constexpr ComplexValue kZero{0.0, 0.0};
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    const double scale = fft.InverseScale();
    // carry[0 ... carried - 1] holds the inputs start ... first - 1 of the segment at hand, which the outputs of the
    // segment before it have overwritten (start = first + delay - history <= first, as delay <= history).
    std::int64_t carried = 0;
    for (std::int64_t first = 0; first < length; first += L) {
        // Outputs first ... first + L - 1 are convolution entries m0 ... m0 + L - 1 (m0 = first + delay), made from
        // inputs m0 - history ... m0 + L - 1; the circular convolution of those P inputs holds them from history on.
        const std::int64_t start = first + delay - history;
        const std::int64_t before = start < 0 ? -start : 0; // inputs before the block: zeros
        std::fill(segment, segment + before, kZero);
        std::copy(carry, carry + carried, segment + before);
        const std::int64_t from = before + carried; // segment index of input `first` (or of 0 at the start)
        const std::int64_t available = std::min(P - from, length - first);
        std::copy(block + first, block + first + available, segment + from);
        std::fill(segment + from + available, segment + P, kZero);

        fft.ForwardInPlace(segment);
        MultiplyBySpectrum(segment, tapSpectrum, P);
        // Scaling only the values read out gives the bits of the scaled inverse (InverseInPlaceUnscaled).
        fft.InverseInPlaceUnscaled(segment);
        const std::int64_t end = std::min(first + L, length);
        // The next segment starts at next + delay - history; its inputs up to first + L - 1 are about to be
        // overwritten.
        const std::int64_t nextStart = std::max<std::int64_t>(first + L + delay - history, 0);
        carried = end > nextStart ? end - nextStart : 0;
        std::copy(block + nextStart, block + nextStart + carried, carry);
        for (std::int64_t i = first; i < end; ++i) {
            const ComplexValue a = segment[history + (i - first)];
            block[i] = {a.re * scale, a.im * scale};
        }
    }
}

} // namespace zel
