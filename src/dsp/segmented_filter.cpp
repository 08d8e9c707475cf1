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

bool SegmentsPay(int n, int tapCount) { return SegmentOrder(tapCount) + 2 <= ShapingOrder(n, tapCount); }

void ShapePulsesSegmented(ComplexValue* block, int n, const ComplexValue* tapSpectrum, int tapCount,
                          ComplexValue* copy, ComplexValue* segment) {
    const int order = SegmentOrder(tapCount);
    const std::int64_t P = std::int64_t{1} << order;
    const std::int64_t history = tapCount - 1; // inputs before a segment's first output that reach it
    const std::int64_t L = P - history;        // outputs per segment
    const std::int64_t delay = (tapCount - 1) / 2;
    std::copy(block, block + n, copy);
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    for (std::int64_t first = 0; first < n; first += L) {
        // Outputs first ... first + L - 1 are convolution entries m0 ... m0 + L - 1 (m0 = first + delay), made from
        // inputs m0 - history ... m0 + L - 1; the circular convolution of those P inputs holds them from history on.
        const std::int64_t start = first + delay - history;
        for (std::int64_t p = 0; p < P; ++p) {
            const std::int64_t i = start + p;
            segment[p] = i >= 0 && i < n ? copy[i] : ComplexValue{0.0, 0.0};
        }
        fft.ForwardInPlace(segment);
        MultiplyBySpectrum(segment, tapSpectrum, P);
        fft.InverseInPlace(segment);
        const std::int64_t end = std::min<std::int64_t>(first + L, n);
        for (std::int64_t i = first; i < end; ++i) {
            block[i] = segment[history + (i - first)];
        }
    }
}

} // namespace zel
