// Oscillator mixers: multiply a block by a unit phasor whose angle grows linearly with the sample index.
//
// Sample n of a call turns by phi(n) = (counter + n) * (frequency * 2 pi) / sampleRate + phase, computed afresh
// for every sample (never accumulated), so consecutive calls continue one phase ramp and moving the counter back
// repeats earlier angles exactly. cos and sin are chopped, then each rotated part is chopped.
// Bypass: when neither |frequency| nor |phase| exceeds kChopThreshold nothing is rotated or chopped; the counter
// still advances by count.
// MixToIq truncates toward zero and saturates to -32768 ... 32767; a value that is not a number becomes 0.
#pragma once

#include <cstdint>

#include "dsp/types.h"

namespace zel {

struct Oscillator {
    std::int64_t sampleRate; // Hz
    double frequency;        // Hz; a positive value moves the spectrum up
    double phase;            // radians, added to every sample's angle
    std::int64_t counter;    // index of the next sample on the oscillator's time line
};

void MixFromIq(Oscillator& oscillator, const IqSample* source, ComplexValue* destination, int count);
void MixToIq(Oscillator& oscillator, const ComplexValue* source, IqSample* destination, int count);
void MixInPlace(Oscillator& oscillator, ComplexValue* block, int count);

// Mixing with phasors made beforehand. OscillatorPhasors writes the chopped phasors {Chop(cos phi(n)),
// Chop(sin phi(n))} of the oscillator's next count samples and leaves the counter alone. The mixers below take such
// phasors, made either for the oscillator itself (mirrored false) or for its mirror: an oscillator with the same
// sample rate and counter and the negated frequency and phase (mirrored true). The mirror's angles are exactly the
// negated ones (negation commutes with every rounding step of the angle), cos(-a) = cos(a) and sin(-a) = -sin(a)
// hold bit for bit in the math library, and Chop maps both zeros to +0, so one set of phasors serves a shift and
// the shift that undoes it with the same results as the plain mixers. The counter advances by count. A bypassed
// oscillator (IsBypassed) never reads the phasors.
bool IsBypassed(const Oscillator& oscillator);
void OscillatorPhasors(const Oscillator& oscillator, ComplexValue* phasors, int count);
// Phasors as OscillatorPhasors makes them at samples 0, kSteppedExactEvery, 2 kSteppedExactEvery, ... of the call,
// and in between the previous one turned by the phasor of one sample's angle (chopped as above): within about
// 1e-13 of OscillatorPhasors' values at a hundredth of the cost (one cosine and sine per kSteppedExactEvery samples
// instead of per sample). Not bit for bit the same: for the modes that are not bound to those bits. The same call
// always gives the same phasors.
inline constexpr int kSteppedExactEvery = 256;
void OscillatorPhasorsStepped(const Oscillator& oscillator, ComplexValue* phasors, int count);
// values[i] turned by the angle phase + slope * instants[i] (rad), i = 0 ... count - 1: Turn's result within about
// 1e-13, with the phasor taken exactly for every kSteppedExactEvery-th value and turned from one value to the next
// by the phasor of the step between their instants (made again wherever that spacing changes). For the modes that
// are not bound to Turn's bits.
void TurnAlongLine(ComplexValue* values, const double* instants, int count, double phase, double slope);
// Either of the two: a run's rule for its down and up shifts.
using PhasorMaker = void (*)(const Oscillator& oscillator, ComplexValue* phasors, int count);
void MixFromIq(Oscillator& oscillator, const IqSample* source, ComplexValue* destination, int count,
               const ComplexValue* phasors, bool mirrored);
void MixToIq(Oscillator& oscillator, const ComplexValue* source, IqSample* destination, int count,
             const ComplexValue* phasors, bool mirrored);
void MixInPlace(Oscillator& oscillator, ComplexValue* block, int count, const ComplexValue* phasors, bool mirrored);
// destination[0 ... count-1] = source mixed: the values MixInPlace leaves in a copy of source (a bypassed
// oscillator copies). source and destination do not overlap.
void MixInto(Oscillator& oscillator, const ComplexValue* source, ComplexValue* destination, int count,
             const ComplexValue* phasors, bool mirrored);

// The conversion of a residual part to a stored 16-bit value: truncation toward zero, saturation, NaN to 0.
std::int16_t SaturateToInt16(double value);
// destination[k] = {SaturateToInt16(source[k].re), SaturateToInt16(source[k].im)}, k < count: the same values, both
// parts at a time.
void SaturateToIq(const ComplexValue* source, IqSample* destination, int count);

} // namespace zel
