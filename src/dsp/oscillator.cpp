#include "dsp/oscillator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The angle of sample n of a call, rad.
inline double AngleOf(const Oscillator& o, int n) {
    // The index is summed as an integer before it becomes a double, so the angle depends on
    // counter + n alone: counter 100 with n = 5 gives the same bits as counter 105 with n = 0, and
    // cutting a block differently changes nothing. Regrouping the product could change the last
    // bits.
    return static_cast<double>(o.counter + n) * (o.frequency * kTwoPi) / static_cast<double>(o.sampleRate) + o.phase;
}

// The chopped unit phasor of sample n of a call.
inline ComplexValue Phasor(const Oscillator& o, int n) {
    const double angle = AngleOf(o, n);
    return {Chop(std::cos(angle)), Chop(std::sin(angle))};
}

// Rotates (re, im) by a phasor, chopping each part; the mirror's sine is the negated one.
inline ComplexValue RotateBy(const ComplexValue& phasor, bool mirrored, double re, double im) {
    const double c = phasor.re;
    const double s = mirrored ? -phasor.im : phasor.im;
    return {Chop(re * c - im * s), Chop(im * c + re * s)};
}

// destination[n] = source[n] rotated by phasors[n], n < count; destination may be source itself.
inline void RotateAll(const ComplexValue* phasors, bool mirrored, const ComplexValue* source, ComplexValue* destination,
                      int count) {
    for (int n = 0; n < count; ++n) {
        // Working in place is fine because both parts are passed by value and the result is
        // complete before it is stored.
        destination[n] = RotateBy(phasors[n], mirrored, source[n].re, source[n].im);
    }
}

inline ComplexValue Rotate(const Oscillator& o, int n, double re, double im) {
    return RotateBy(Phasor(o, n), false, re, im);
}

// {SaturateToInt16(re), SaturateToInt16(im)} without a test per value: both parts clamped to -32768 ... 32767
// (a NaN part to 0) side by side, then truncated; inside that range the truncation is that of SaturateToInt16.
inline IqSample ToIq(double re, double im) {
#if defined(__SSE2__)
    // _mm_set_pd takes the high lane first, so re lands in the low lane.
    const __m128d v = _mm_set_pd(im, re);
    const __m128d number = _mm_cmpord_pd(v, v);
    // max(v, -32768) gives -32768 for a NaN v; the mask then makes it 0.
    const __m128d clamped =
        _mm_and_pd(_mm_min_pd(_mm_max_pd(v, _mm_set1_pd(-32768.0)), _mm_set1_pd(32767.0)), number);
    // The clamp has to come first: an out-of-range double converts to the smallest 32-bit integer,
    // so 1e10 would end up as -32768 instead of 32767.
    const __m128i whole = _mm_cvttpd_epi32(clamped);
    // Packing leaves re in the low 16 bits and im in the next 16: (1.9, -2.7) truncates to (1, -2)
    // and gives 0xFFFE0001, split below into 1 and -2.
    const auto parts = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packs_epi32(whole, whole)));
    return {static_cast<std::int16_t>(parts & 0xFFFFu), static_cast<std::int16_t>(parts >> 16)};
#else
    return {SaturateToInt16(re), SaturateToInt16(im)};
#endif
}

} // namespace

std::int16_t SaturateToInt16(double value) {
    // NaN needs its own test, as it fails both comparisons below and would reach a cast that is
    // undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 32767.0) {
        return 32767;
    }
    if (value <= -32768.0) {
        return -32768;
    }
    return static_cast<std::int16_t>(static_cast<std::int32_t>(value)); // truncation toward zero
}

void SaturateToIq(const ComplexValue* source, IqSample* destination, int count) {
    for (int k = 0; k < count; ++k) {
        destination[k] = ToIq(source[k].re, source[k].im);
    }
}

void MixFromIq(Oscillator& o, const IqSample* source, ComplexValue* destination, int count) {
    if (IsBypassed(o)) {
        for (int n = 0; n < count; ++n) {
            destination[n] = {static_cast<double>(source[n].i), static_cast<double>(source[n].q)};
        }
    } else {
        for (int n = 0; n < count; ++n) {
            destination[n] = Rotate(o, n, static_cast<double>(source[n].i), static_cast<double>(source[n].q));
        }
    }
    // Moved only after the loop, since each angle already adds n to the counter.
    o.counter += count;
}

void MixToIq(Oscillator& o, const ComplexValue* source, IqSample* destination, int count) {
    if (IsBypassed(o)) {
        for (int n = 0; n < count; ++n) {
            destination[n] = ToIq(source[n].re, source[n].im);
        }
    } else {
        for (int n = 0; n < count; ++n) {
            const ComplexValue v = Rotate(o, n, source[n].re, source[n].im);
            destination[n] = ToIq(v.re, v.im);
        }
    }
    o.counter += count;
}

void MixInPlace(Oscillator& o, ComplexValue* block, int count) {
    if (!IsBypassed(o)) {
        for (int n = 0; n < count; ++n) {
            block[n] = Rotate(o, n, block[n].re, block[n].im);
        }
    }
    o.counter += count;
}

bool IsBypassed(const Oscillator& o) {
    // Written as negated "greater than" tests, so a value exactly at the threshold counts as
    // bypassed, and so does a NaN. A phase above the threshold is enough to rotate, even at zero
    // frequency.
    return !(std::fabs(o.frequency) > kChopThreshold) && !(std::fabs(o.phase) > kChopThreshold);
}

void OscillatorPhasors(const Oscillator& o, ComplexValue* phasors, int count) {
    if (o.frequency * kTwoPi == 0.0) {
        // No frequency (a residual carrier found on the spectrum's centre line): every sample's angle is the phase
        // itself, since (counter + n) times a zero, divided by the rate, is a zero, and a zero added to the phase
        // leaves it (a zero phase too gives angles of +0 or -0, whose chopped phasors are the same).
        std::fill(phasors, phasors + std::max(count, 0), Phasor(o, 0));
        return;
    }
    // In chunks: the angles first (a loop of independent multiplications and divisions the compiler vectorises),
    // then the cosines and sines, then the chops. Sample n's angle is that of AngleOf: counter + n, formed here as
    // a double by counting up from double(counter), is the same whole number below 2^53.
    constexpr int kChunk = 64;
    const double w = o.frequency * kTwoPi;
    const auto rate = static_cast<double>(o.sampleRate);
    double angle[kChunk];
    double c[kChunk];
    double sn[kChunk];
    for (int n0 = 0; n0 < count; n0 += kChunk) {
        const int length = std::min(kChunk, count - n0);
        const auto first = static_cast<double>(o.counter + n0);
        if (!(std::fabs(first) + kChunk < 9007199254740992.0)) {
            for (int i = 0; i < length; ++i) {
                phasors[n0 + i] = Phasor(o, n0 + i);
            }
            continue;
        }
        for (int i = 0; i < length; ++i) {
            angle[i] = (first + static_cast<double>(i)) * w / rate + o.phase;
        }
        for (int i = 0; i < length; ++i) {
            c[i] = std::cos(angle[i]);
            sn[i] = std::sin(angle[i]);
        }
        for (int i = 0; i < length; ++i) {
            phasors[n0 + i] = {Chop(c[i]), Chop(sn[i])};
        }
    }
}

void OscillatorPhasorsStepped(const Oscillator& o, ComplexValue* phasors, int count) {
    const double w = (o.frequency * kTwoPi) / static_cast<double>(o.sampleRate);
    const ComplexValue step{std::cos(w), std::sin(w)};
    // Each pass restarts from an exact angle, which bounds the rounding error the recurrence
    // gathers. With count = 600 the restarts are at 0, 256 and 512, and the last pass covers 88
    // samples.
    for (int n0 = 0; n0 < count; n0 += kSteppedExactEvery) {
        const double angle = AngleOf(o, n0);
        ComplexValue p{std::cos(angle), std::sin(angle)};
        const int n1 = std::min(count, n0 + kSteppedExactEvery);
        for (int n = n0; n < n1; ++n) {
            // Only the stored copy is chopped; p runs on unchopped, so chopping errors do not
            // build up along the recurrence.
            phasors[n] = {Chop(p.re), Chop(p.im)};
            p = {p.re * step.re - p.im * step.im, p.re * step.im + p.im * step.re};
        }
    }
}

void TurnAlongLine(ComplexValue* values, const double* instants, int count, double phase, double slope) {
    ComplexValue p{1.0, 0.0};    // the phasor of value i
    ComplexValue step{1.0, 0.0}; // the turn over stepGap
    double stepGap = 0.0;
    // Starts at the limit so that value 0 takes the exact branch and p is set from phase and
    // instants[0].
    int sinceExact = kSteppedExactEvery;
    for (int i = 0; i < count; ++i) {
        if (sinceExact >= kSteppedExactEvery) {
            const double angle = phase + slope * instants[i];
            p = {std::cos(angle), std::sin(angle)};
            sinceExact = 0;
        }
        const ComplexValue v = values[i];
        values[i] = {v.re * p.re - v.im * p.im, v.re * p.im + v.im * p.re};
        // The last value has no successor, and instants[count] must not be read.
        if (i + 1 < count) {
            const double gap = instants[i + 1] - instants[i];
            // Evenly spaced instants reuse one cosine and sine. For instants 0, 1, 2, 5 the step
            // is made at i = 0 and again at i = 2, where the gap becomes 3. The comparison is
            // exact, so gaps differing only by rounding also make a new step.
            if (gap != stepGap || i == 0) {
                stepGap = gap;
                step = {std::cos(slope * gap), std::sin(slope * gap)};
            }
            p = {p.re * step.re - p.im * step.im, p.re * step.im + p.im * step.re};
        }
        ++sinceExact;
    }
}

void MixFromIq(Oscillator& o, const IqSample* source, ComplexValue* destination, int count,
               const ComplexValue* phasors, bool mirrored) {
    if (IsBypassed(o)) {
        // The plain overload finds the same bypass, converts without rotating and advances the
        // counter itself; the return keeps it from advancing twice.
        MixFromIq(o, source, destination, count);
        return;
    }
    for (int n = 0; n < count; ++n) {
        destination[n] =
            RotateBy(phasors[n], mirrored, static_cast<double>(source[n].i), static_cast<double>(source[n].q));
    }
    o.counter += count;
}

void MixToIq(Oscillator& o, const ComplexValue* source, IqSample* destination, int count,
             const ComplexValue* phasors, bool mirrored) {
    if (IsBypassed(o)) {
        MixToIq(o, source, destination, count);
        return;
    }
    for (int n = 0; n < count; ++n) {
        const ComplexValue v = RotateBy(phasors[n], mirrored, source[n].re, source[n].im);
        destination[n] = ToIq(v.re, v.im);
    }
    o.counter += count;
}

void MixInPlace(Oscillator& o, ComplexValue* block, int count, const ComplexValue* phasors, bool mirrored) {
    // Bypass ignores the signs of frequency and phase, so an oscillator and its mirror agree on
    // it.
    if (!IsBypassed(o)) {
        RotateAll(phasors, mirrored, block, block, count);
    }
    o.counter += count;
}

void MixInto(Oscillator& o, const ComplexValue* source, ComplexValue* destination, int count,
             const ComplexValue* phasors, bool mirrored) {
    if (IsBypassed(o)) {
        // Unlike the in-place form, a bypassed call must still fill destination.
        std::copy(source, source + count, destination);
    } else {
        RotateAll(phasors, mirrored, source, destination, count);
    }
    o.counter += count;
}

} // namespace zel
