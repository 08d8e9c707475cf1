// FFT block filtering: FIR filters of real taps applied to blocks of ComplexValue by multiplication of spectra.
//
// Both filters compensate the delay (tapCount - 1) / 2 (integer division) that symmetric taps have, so output
// sample i lines up with input sample i. Taps are real; they are used as the real parts of complex values.
//
// LowpassFilterBlock: N = 2^order. The convolution is circular over the whole N-entry input (entries at and
// after count included), the spectra are multiplied with each part chopped, and output[i] = A[(i + D) mod N]
// for i < count, where A is the circular convolution; output entries count ... N - 1 are set to 0. The first
// D outputs therefore take part of their value from the end of the input block. Requires 1 <= count <= N,
// 1 <= tapCount <= N, output distinct from input; order 0 ... 30.
//
// ShapePulses: a linear convolution of the n-entry block (zero outside 0 ... n - 1) with the taps, in place,
// through a transform of 2^ceil(log2(n + tapCount - 1)) points; the block receives entries D ... D + n - 1 of
// the convolution. No chop. An empty block (n <= 0) is left alone; with no taps (tapCount <= 0) the block
// becomes zero, the convolution with an empty filter.
//
// Each call allocates its scratch spectra and its own ZelCTCFFT engine and releases them before returning.
//
// Repeated filtering with the same taps: the overloads below take the taps' spectrum, made once by TapSpectrum at
// the transform's order, and a caller's aligned scratch of the transform's size, and give the same bits as the
// plain functions (the same transforms, products and order of operations; only the taps' transform is not redone).
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"

#include "dsp/types.h"

namespace zel {

void LowpassFilterBlock(int order, const ComplexValue* input, ComplexValue* output, int count, const double* taps,
                        int tapCount);

void ShapePulses(ComplexValue* block, int n, const double* taps, int tapCount);

// The forward transform of the taps zero-padded to 2^order points, as both filters form it.
AlignedComplexBuffer TapSpectrum(int order, const double* taps, int tapCount);

// The order of ShapePulses' transform for n block entries and tapCount taps (both at least 1).
int ShapingOrder(int n, int tapCount);

// block[k] = block[k] * spectrum[k] for k < size, unchopped: the product of spectra of ShapePulses.
void MultiplyBySpectrum(ComplexValue* block, const ComplexValue* spectrum, std::int64_t size);

// LowpassFilterBlock with H = TapSpectrum(order, taps, tapCount); scratch holds 2^order aligned values.
void LowpassFilterBlock(int order, const ComplexValue* input, ComplexValue* output, int count,
                        const ComplexValue* tapSpectrum, int tapCount, ComplexValue* scratch);

// ShapePulses for n >= 1 with H = TapSpectrum(ShapingOrder(n, tapCount), taps, tapCount), tapCount >= 1;
// scratch holds 2^ShapingOrder(n, tapCount) aligned values.
void ShapePulses(ComplexValue* block, int n, const ComplexValue* tapSpectrum, int tapCount, ComplexValue* scratch);

// The transforms' work of ShapePulses for n values and tapCount taps, in points times log2(points): two transforms
// of 2^ShapingOrder(n, tapCount) points (the taps' spectrum made once). A measure for choosing a shaping.
double ShapingWork(int n, int tapCount);

// Pulse shaping bounded by the block. Output i of ShapePulses takes input k through tap D + i - k (D = (tapCount -
// 1) / 2), and |i - k| < n: only the taps D - (n - 1) ... D + (n - 1) are within the block's reach, however long the
// pulse (at 2 Bd and 96 kHz the pulse has about 9.6 million taps; a block of 64 recording samples is 128 values at the
// symbol-locked rate). When every tap is within reach (always when tapCount <= n) the window is the pulse itself;
// otherwise it is the 2n - 1 taps D - (n - 1) ... D + (n - 1) (a span that then lies within the pulse), whose own
// delay n - 1 lines its centre up with tap D. Shaping with the window gives ShapePulses' convolution through a
// transform of 2^ShapingOrder(n, window length) points instead of 2^ShapingOrder(n, tapCount): bit for bit
// ShapePulses' result when every tap is within reach, and equal to it up to the transforms' rounding otherwise.
bool TapsBeyondReach(int n, int tapCount);
// The window for n >= 1 block values and tapCount >= 1 taps (a copy of the taps when none lies beyond reach).
std::vector<double> TapsWithinReach(int n, const double* taps, int tapCount);
// ShapingOrder(n, window length): the order of the transform the bounded shaping of n values uses.
int ShapingOrderWithinReach(int n, int tapCount);
// ShapePulses with the window's taps; the block's transform holds 2^ShapingOrderWithinReach(n, tapCount) points.
void ShapePulsesWithinReach(ComplexValue* block, int n, const double* taps, int tapCount);

} // namespace zel
