// Symbol decisions: the ideal value at every symbol instant of a resampled block, by modulation code.
//
// Symbol i sits at position p = i * stride of input and output (stride > 0, the samples per symbol); code 9 also
// uses p + stride / 2. Only the positions a rule names are written; the caller clears the output beforehand, so
// everything between symbols stays as it was.
//   1 sign of the real part (+-1, 0)            2 signs of both parts (+-1, +-1)
//   3, 4 eight sectors of the angle: unit points at odd multiples of pi/8 (a NaN angle writes nothing)
//   5 16-point grid {-3, -1, 1, 3}^2 after scaling to mean power 10
//   6 and any code outside 1 ... 9: scaled to mean power 1; 7: mean power 3.25; 8: mean power 9.625
//   9 staggered: sign of the real part at p, sign of the imaginary part at p + stride / 2; count - 1 symbols
// Signs: +1 for x >= 0 (so for -0), -1 otherwise (so for NaN). Mean power is taken over the symbol positions.
// A span whose mean power is 0 (all symbol samples zero, or so small that their squares vanish) has no finite
// scale: the scaled rules (codes 5 to 8 and codes outside 1 ... 9) then write (0, 0) at every symbol position.
// count <= 0 writes nothing (count <= 1 for code 9). Nothing here is chopped.
#pragma once

#include "dsp/types.h"

namespace zel {

void DecideSymbols(const ComplexValue* input, ComplexValue* output, int count, int stride, int code);

// The reciprocal RMS magnitude of the symbol samples: sqrt(1 / mean(re^2 + im^2)). NaN for count <= 0,
// +infinity when the mean power is 0.
double RmsScale(const ComplexValue* input, int count, int stride);

void SliceSign(const ComplexValue* input, ComplexValue* output, int count, int stride);
void SliceQuadrant(const ComplexValue* input, ComplexValue* output, int count, int stride);
void SliceOctant(const ComplexValue* input, ComplexValue* output, int count, int stride);
// Levels 3 where |k x| >= 2, else 1, with k = RmsScale * factor; the sign comes from the unscaled part.
void SliceGrid16(const ComplexValue* input, ComplexValue* output, int count, int stride, double factor);
// Writes k * input with k = RmsScale * factor: mean power factor^2 over the symbol positions.
void ScaleByPower(const ComplexValue* input, ComplexValue* output, int count, int stride, double factor);
// Writes k * input with k = RmsScale: mean power 1 over the symbol positions.
void ScaleToUnitPower(const ComplexValue* input, ComplexValue* output, int count, int stride);
void SliceStaggered(const ComplexValue* input, ComplexValue* output, int count, int stride);

} // namespace zel
