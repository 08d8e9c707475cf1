/*
 * Filters sample blocks through the frequency domain in two ways: a circular low-pass and a
 * zero-padded pulse shaping. The forms taking plain taps build the taps' spectrum and a scratch
 * buffer, then hand over to the overloads that transform the block, multiply bin by bin, transform
 * back and scale just the values they keep. The reach functions shorten a pulse that is long
 * against its block before it enters that same path. Nothing is kept here between calls, so
 * spectrum, order and tap count must agree whenever a caller supplies them.
 */
#include "dsp/block_filter.h"

#include <cmath>
#include <cstdint>

#include "dsp/fft.h"

namespace zel {

void LowpassFilterBlock(int order, const ComplexValue* input, ComplexValue* output, int count, const double* taps,
                        int tapCount) {
    const AlignedComplexBuffer tapSpectrum = TapSpectrum(order, taps, tapCount);
    AlignedComplexBuffer scratch(std::size_t{1} << order);
    LowpassFilterBlock(order, input, output, count, tapSpectrum.data(), tapCount, scratch.data());
}

void ShapePulses(ComplexValue* block, int n, const double* taps, int tapCount) {
    if (n <= 0) {
        return;
    }
    // Handled before ShapingOrder, which would otherwise take the logarithm of zero for n = 1 and
    // no taps.
    if (tapCount <= 0) {
        for (int i = 0; i < n; ++i) {
            block[i] = {0.0, 0.0};
        }
        return;
    }
    const int order = ShapingOrder(n, tapCount);
    const AlignedComplexBuffer tapSpectrum = TapSpectrum(order, taps, tapCount);
    AlignedComplexBuffer scratch(std::size_t{1} << order);
    ShapePulses(block, n, tapSpectrum.data(), tapCount, scratch.data());
}


AlignedComplexBuffer TapSpectrum(int order, const double* taps, int tapCount) {
    AlignedComplexBuffer spectrum(std::size_t{1} << order);
    // The buffer starts zero-filled, so imaginary parts and padding need no writing; tapCount must
    // not exceed 2^order.
    for (int i = 0; i < tapCount; ++i) {
        spectrum[static_cast<std::size_t>(i)].re = taps[i];
    }
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(spectrum.data());
    return spectrum;
}

void MultiplyBySpectrum(ComplexValue* block, const ComplexValue* spectrum, std::int64_t size) {
    for (std::int64_t k = 0; k < size; ++k) {
        // Copied first, because block[k].re is overwritten before the imaginary part is computed
        // from the old value.
        const ComplexValue a = block[k];
        const ComplexValue b = spectrum[k];
        block[k].re = a.re * b.re - a.im * b.im;
        block[k].im = b.re * a.im + a.re * b.im;
    }
}

int ShapingOrder(int n, int tapCount) {
    // The smallest power of two not below the length of the linear convolution, so that nothing wraps.
    const int convolutionLength = n + tapCount - 1;
    // For n = 100 and 33 taps the length is 132, whose base-2 logarithm of about 7.04 rounds up to
    // order 8, 256 points.
    return static_cast<int>(std::ceil(std::log10(static_cast<double>(convolutionLength)) / std::log10(2.0)));
}

void LowpassFilterBlock(int order, const ComplexValue* input, ComplexValue* output, int count,
                        const ComplexValue* tapSpectrum, int tapCount, ComplexValue* scratch) {
    const std::int64_t n = std::int64_t{1} << order;
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    fft.Forward(input, scratch);
    for (std::int64_t k = 0; k < n; ++k) {
        const ComplexValue a = scratch[k];
        const ComplexValue h = tapSpectrum[k];
        // The chop sets this product apart from MultiplyBySpectrum; sharing that loop could change
        // the output bits.
        scratch[k].re = Chop(a.re * h.re - a.im * h.im);
        scratch[k].im = Chop(h.re * a.im + a.re * h.im);
    }
    // Only the count values read out are scaled, by the factor the engine's inverse would apply to all.
    fft.InverseInPlaceUnscaled(scratch);
    const double scale = fft.InverseScale();
    const std::int64_t delay = (tapCount - 1) / 2;
    // Entry (i + delay) mod n, without a division per value: straight up to the end of the block, then wrapped.
    const std::int64_t straight = count < n - delay ? count : n - delay;
    for (std::int64_t i = 0; i < straight; ++i) {
        const ComplexValue a = scratch[i + delay];
        output[i] = {a.re * scale, a.im * scale};
    }
    for (std::int64_t i = straight; i < count; ++i) {
        const ComplexValue a = scratch[(i + delay) % n];
        output[i] = {a.re * scale, a.im * scale};
    }
    // Clears up to n, so output must have room for 2^order values, not just count.
    for (std::int64_t i = count; i < n; ++i) {
        output[i] = {0.0, 0.0};
    }
}

void ShapePulses(ComplexValue* block, int n, const ComplexValue* tapSpectrum, int tapCount, ComplexValue* scratch) {
    const int order = ShapingOrder(n, tapCount);
    const std::size_t size = std::size_t{1} << order;
    for (int i = 0; i < n; ++i) {
        scratch[i] = block[i];
    }
    // Scratch may hold an earlier call's values; the zeros also keep the circular product equal to
    // the linear convolution.
    for (std::size_t i = static_cast<std::size_t>(n); i < size; ++i) {
        scratch[i] = {0.0, 0.0};
    }
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(scratch);
    MultiplyBySpectrum(scratch, tapSpectrum, static_cast<std::int64_t>(size));
    fft.InverseInPlaceUnscaled(scratch);
    const double scale = fft.InverseScale();
    const int delay = (tapCount - 1) / 2;
    for (int i = 0; i < n; ++i) {
        // No wrap is needed: the last index, delay + n - 1, is at most n + tapCount - 2, which is
        // below size.
        const ComplexValue a = scratch[static_cast<std::size_t>(delay + i)];
        block[i] = {a.re * scale, a.im * scale};
    }
}

double ShapingWork(int n, int tapCount) {
    const int order = ShapingOrder(n, tapCount);
    // For n = 100 and 33 taps: 2 * 256 * 8 = 4096.
    return 2.0 * std::ldexp(1.0, order) * order;
}

bool TapsBeyondReach(int n, int tapCount) {
    const std::int64_t delay = (tapCount - 1) / 2;
    // The second test matters for even tap counts: with n = 2 and 4 taps the delay is 1, the first
    // test gives 0, yet tap 3 lies past the last reachable tap 2.
    return delay - (n - 1) > 0 || delay + (n - 1) < tapCount - 1;
}

std::vector<double> TapsWithinReach(int n, const double* taps, int tapCount) {
    if (!TapsBeyondReach(n, tapCount)) {
        return std::vector<double>(taps, taps + tapCount);
    }
    // For n = 3 and 9 taps the delay is 4, so first is 2 and the window holds taps 2 to 6.
    const std::int64_t first = (tapCount - 1) / 2 - (n - 1); // the tap at window index 0
    std::vector<double> window(static_cast<std::size_t>(2 * static_cast<std::int64_t>(n) - 1), 0.0);
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(window.size()); ++j) {
        const std::int64_t t = first + j;
        if (t >= 0 && t < tapCount) {
            window[static_cast<std::size_t>(j)] = taps[t];
        }
    }
    return window;
}

int ShapingOrderWithinReach(int n, int tapCount) {
    // For n = 3 and 9 taps the 5-tap window needs 7 points, order 3, where the full pulse needs
    // 11, order 4.
    return ShapingOrder(n, TapsBeyondReach(n, tapCount) ? 2 * n - 1 : tapCount);
}

void ShapePulsesWithinReach(ComplexValue* block, int n, const double* taps, int tapCount) {
    // Empty input is passed on before a window is sized, since 2n - 1 would be negative for n = 0.
    if (n <= 0 || tapCount <= 0 || !TapsBeyondReach(n, tapCount)) {
        ShapePulses(block, n, taps, tapCount);
        return;
    }
    const std::vector<double> window = TapsWithinReach(n, taps, tapCount);
    ShapePulses(block, n, window.data(), static_cast<int>(window.size()));
}

} // namespace zel
