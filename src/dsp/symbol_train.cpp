/*
 * Convolves a sparse train of symbols with a pulse by splitting the taps into stride phases, each
 * a short filter running at the symbol rate. Init fixes the block length, stride and taps and
 * stores one spectrum per phase; it must precede Shape, which works from those stored values.
 * Shape gathers the symbols, transforms them in overlapping segments, multiplies each segment's
 * spectrum by each phase's and interleaves the results back into the block. TrainOrder sets the
 * transform size used by Init and by both estimates, so Work and BytesFor describe what Init and
 * Shape really do. The segment and work buffers are reused by each call.
 */
#include "dsp/symbol_train.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "dsp/block_filter.h"

namespace zel {

namespace {

// Taps in the longest phase (G below), rounded up: 801 taps at stride 8 give 808 / 8 = 101.
std::int64_t PhaseTaps(int stride, int tapCount) { return (static_cast<std::int64_t>(tapCount) + stride - 1) / stride; }

int OrderHolding(std::int64_t length) {
    int order = 0;
    while ((std::int64_t{1} << order) < length) {
        ++order;
    }
    return order;
}

} // namespace

int SymbolTrainShaper::TrainOrder(int n, int stride, int tapCount) {
    const std::int64_t symbols = (static_cast<std::int64_t>(n) + stride - 1) / stride;
    // Either candidate size holds at least G points, so a segment yields at least one output and
    // the loops that advance by size - (G - 1) always progress. With 801 taps, stride 8 and 2^20
    // values, G = 101 and 8 G = 808, giving order 10 and 924 outputs per segment and phase.
    const std::int64_t phaseTaps = PhaseTaps(stride, tapCount);
    // Segments of at least 8 G points (seven eighths of each is output), but no more than the whole convolution.
    return std::min(OrderHolding(symbols + phaseTaps - 1), std::max(OrderHolding(8 * phaseTaps), 6));
}

double SymbolTrainShaper::Work(int n, int stride, int tapCount) {
    const int order = TrainOrder(n, stride, tapCount);
    const std::int64_t size = std::int64_t{1} << order;
    const std::int64_t perSegment = size - (PhaseTaps(stride, tapCount) - 1);
    // An upper bound on the entries Shape computes, since the count there depends on first, which
    // is not known here.
    const std::int64_t entries = (static_cast<std::int64_t>(n) + stride - 1) / stride + PhaseTaps(stride, tapCount);
    const std::int64_t segments = (entries + perSegment - 1) / perSegment;
    // Each segment costs one forward transform of the symbols plus one inverse per phase, hence
    // stride + 1.
    return static_cast<double>(segments) * static_cast<double>(stride + 1) * static_cast<double>(size) * order;
}

std::size_t SymbolTrainShaper::BytesFor(int n, int stride, int tapCount) {
    const std::size_t size = std::size_t{1} << TrainOrder(n, stride, tapCount);
    const std::size_t symbols = (static_cast<std::size_t>(n) + static_cast<std::size_t>(stride) - 1) /
                                static_cast<std::size_t>(stride);
    // Counts the stride phase spectra, the segment and work buffers, and the gathered symbols; it
    // must follow the allocations in Init.
    return ((static_cast<std::size_t>(stride) + 2) * size + symbols) * sizeof(ComplexValue);
}

void SymbolTrainShaper::Init(int n, int stride, const double* taps, int tapCount) {
    if (n < 1 || stride < 1 || tapCount < 1) {
        throw std::invalid_argument("symbol train shaping needs n, stride and tapCount of at least 1");
    }
    n_ = n;
    stride_ = stride;
    tapCount_ = tapCount;
    order_ = TrainOrder(n, stride, tapCount);
    size_ = std::int64_t{1} << order_;
    fft_.Init(order_, kFftDivideInverse, kFftHintFast);
    phases_ = AlignedComplexBuffer(static_cast<std::size_t>(stride) * static_cast<std::size_t>(size_));
    segment_ = AlignedComplexBuffer(static_cast<std::size_t>(size_));
    work_ = AlignedComplexBuffer(static_cast<std::size_t>(size_));
    symbols_.assign((static_cast<std::size_t>(n) + static_cast<std::size_t>(stride) - 1) / static_cast<std::size_t>(stride),
                    ComplexValue{0.0, 0.0});
    for (int phi = 0; phi < stride; ++phi) {
        ComplexValue* spectrum = phases_.data() + static_cast<std::int64_t>(phi) * size_;
        // Only the real parts of existing taps are written, so this relies on the new buffer
        // starting as zeros. A phase beyond the last tap gets none and contributes zeros.
        for (std::int64_t j = 0; phi + j * stride < tapCount; ++j) {
            spectrum[j].re = taps[phi + j * stride];
        }
        fft_.ForwardInPlace(spectrum);
    }
}

bool SymbolTrainShaper::Shape(ComplexValue* block, int first) {
    const std::int64_t n = n_;
    const std::int64_t stride = stride_;
    if (first < 0 || first >= stride) {
        return false;
    }
    // Every value between the train's positions must be zero: the gaps before first and after each position.
    bool offTrain = false;
    // With first = 2, stride = 4 and n = 8 the gaps are 0 to 1, 3 to 5, and 7. A NaN in a gap
    // counts as nonzero and makes the call return false.
    for (std::int64_t gap = 0, end = first; gap < n; gap = end + 1, end += stride) {
        for (std::int64_t i = gap; i < std::min(end, n); ++i) {
            offTrain = offTrain | (block[i].re != 0.0) | (block[i].im != 0.0);
        }
    }
    if (offTrain) {
        return false;
    }
    // Rounds up, and gives 0 when first lies at or past n. The symbols are copied out because the
    // outputs overwrite their positions in the block.
    const std::int64_t M = (n - first + stride - 1) / stride;
    ComplexValue* s = symbols_.data();
    for (std::int64_t m = 0; m < M; ++m) {
        s[m] = block[first + m * stride];
    }
    const std::int64_t Q = size_;
    const std::int64_t history = PhaseTaps(stride_, tapCount_) - 1; // G - 1 symbols before an output reach it
    const std::int64_t L = Q - history;                               // outputs per segment and phase
    const std::int64_t delay = (tapCount_ - 1) / 2;
    const double scale = fft_.InverseScale();
    // Phase phi's outputs: i = base + l stride (base = first - delay + phi), entry l of its convolution, for
    // l >= lFirst (i >= 0) and i < n.
    std::int64_t entries = 0; // convolution entries any phase needs: 0 ... entries - 1
    for (std::int64_t phi = 0; phi < stride; ++phi) {
        // Output i needs taps phi + (l - m) stride for symbol m, so each i belongs to exactly one
        // phase and entry. With 9 taps (delay 4), stride 4 and first = 1, phase 0 has base -3 and
        // its entry 1 lands on i = 1.
        const std::int64_t base = first - delay + phi;
        entries = std::max(entries, n - base <= 0 ? std::int64_t{0} : (n - base + stride - 1) / stride);
    }
    ComplexValue* segment = segment_.data();
    ComplexValue* work = work_.data();
    for (std::int64_t from = 0; from < entries; from += L) {
        // Overlap-save: entries from ... from + L - 1 come from symbols from - history ... from + L - 1, which the
        // circular convolution of the Q symbols from `from - history` on holds from `history` on.
        const std::int64_t start = from - history;
        const std::int64_t lead = start < 0 ? -start : 0;                   // before the first symbol: zeros
        // Clamped at 0 because the last segments may start beyond the final symbol, where only the
        // pulse's tail is left.
        const std::int64_t held = std::max<std::int64_t>(std::min(Q - lead, M - (start + lead)), 0); // symbols
        std::fill(segment, segment + lead, ComplexValue{0.0, 0.0});
        if (held > 0) {
            std::copy(s + start + lead, s + start + lead + held, segment + lead);
        }
        std::fill(segment + lead + held, segment + Q, ComplexValue{0.0, 0.0});
        fft_.ForwardInPlace(segment);
        for (std::int64_t phi = 0; phi < stride; ++phi) {
            const std::int64_t base = first - delay + phi;
            // Clips the entries to this segment and to the block. For base = -3 and stride 4, (3 +
            // 3) / 4 = 1 skips entry 0, which would fall before the block. A phase left with no
            // entries skips its inverse transform.
            const std::int64_t lFirst = std::max(from, base >= 0 ? std::int64_t{0} : (-base + stride - 1) / stride);
            const std::int64_t lEnd = std::min(from + L, n - base <= 0 ? std::int64_t{0} : (n - base + stride - 1) / stride);
            if (lFirst >= lEnd) {
                continue;
            }
            const ComplexValue* spectrum = phases_.data() + phi * Q;
            for (std::int64_t k = 0; k < Q; ++k) {
                const ComplexValue a = segment[k];
                const ComplexValue b = spectrum[k];
                // The product goes into a separate buffer because the segment's spectrum is needed
                // again for the next phase.
                work[k] = {a.re * b.re - a.im * b.im, b.re * a.im + a.re * b.im};
            }
            fft_.InverseInPlaceUnscaled(work);
            for (std::int64_t l = lFirst; l < lEnd; ++l) {
                // The first G - 1 values are mixed with wrapped-around products, so reading starts
                // at history.
                const ComplexValue a = work[history + (l - from)];
                block[base + l * stride] = {a.re * scale, a.im * scale};
            }
        }
    }
    return true;
}

} // namespace zel
