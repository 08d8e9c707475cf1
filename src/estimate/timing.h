// Symbol-timing estimation by the square law.
//
// The squared magnitude of a linearly modulated signal varies periodically with the symbol period; the phase of
// its Fourier component at the symbol rate, summed over the whole block, places the symbol instants. Input: count
// samples at sampleRate Hz (the symbol-locked rate, an even whole number of samples per symbol in the chain) and
// the symbol rate in Hz. Output: the timing offset tau in samples, -P/2 <= tau < P/2 with P = sampleRate /
// symbolRate; a peak of |x|^2 at sample d (|d| < P/2) gives tau = d, one at d >= P/2 gives d - P. count 0 or less
// gives (negative) zero. Phasor parts below the chop threshold count as exactly 0; weights and sums are not chopped.
//
// Reference: M. Oerder and H. Meyr, "Digital filter and square timing recovery", IEEE Trans. Communications 36(5),
// 1988 (the timing from the phase of the squared magnitude's component at the symbol rate).
#pragma once

#include "dsp/types.h"

namespace zel {

double EstimateTiming(const ComplexValue* block, int count, double symbolRate, double sampleRate);

// The chopped phasors {Chop(cos), Chop(sin)} of the angles n * (symbolRate * -2 pi) / sampleRate, n = 0 ...
// count - 1, that EstimateTiming weights sample n with: they depend on the rates only, so a caller that times many
// blocks at the same rates makes them once.
void TimingPhasors(ComplexValue* phasors, int count, double symbolRate, double sampleRate);

// EstimateTiming with phasors made by TimingPhasors for the same rates and at least count entries: the same bits.
double EstimateTiming(const ComplexValue* block, int count, double symbolRate, double sampleRate,
                      const ComplexValue* phasors);

} // namespace zel
