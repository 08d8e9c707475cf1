#include "dsp/oscillator.h"

#include <cmath>

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The chopped unit phasor of sample n of a call.
inline ComplexValue Phasor(const Oscillator& o, int n) {
    const double angle =
        static_cast<double>(o.counter + n) * (o.frequency * kTwoPi) / static_cast<double>(o.sampleRate) + o.phase;
    return {Chop(std::cos(angle)), Chop(std::sin(angle))};
}

// Rotates (re, im) by a phasor, chopping each part; the mirror's sine is the negated one.
inline ComplexValue RotateBy(const ComplexValue& phasor, bool mirrored, double re, double im) {
    const double c = phasor.re;
    const double s = mirrored ? -phasor.im : phasor.im;
    return {Chop(re * c - im * s), Chop(im * c + re * s)};
}

inline ComplexValue Rotate(const Oscillator& o, int n, double re, double im) {
    return RotateBy(Phasor(o, n), false, re, im);
}

} // namespace

std::int16_t SaturateToInt16(double value) {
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
    o.counter += count;
}

void MixToIq(Oscillator& o, const ComplexValue* source, IqSample* destination, int count) {
    if (IsBypassed(o)) {
        for (int n = 0; n < count; ++n) {
            destination[n] = {SaturateToInt16(source[n].re), SaturateToInt16(source[n].im)};
        }
    } else {
        for (int n = 0; n < count; ++n) {
            const ComplexValue v = Rotate(o, n, source[n].re, source[n].im);
            destination[n] = {SaturateToInt16(v.re), SaturateToInt16(v.im)};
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
    return !(std::fabs(o.frequency) > kChopThreshold) && !(std::fabs(o.phase) > kChopThreshold);
}

void OscillatorPhasors(const Oscillator& o, ComplexValue* phasors, int count) {
    for (int n = 0; n < count; ++n) {
        phasors[n] = Phasor(o, n);
    }
}

void MixFromIq(Oscillator& o, const IqSample* source, ComplexValue* destination, int count,
               const ComplexValue* phasors, bool mirrored) {
    if (IsBypassed(o)) {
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
        destination[n] = {SaturateToInt16(v.re), SaturateToInt16(v.im)};
    }
    o.counter += count;
}

void MixInPlace(Oscillator& o, ComplexValue* block, int count, const ComplexValue* phasors, bool mirrored) {
    if (IsBypassed(o)) {
        o.counter += count;
        return;
    }
    for (int n = 0; n < count; ++n) {
        block[n] = RotateBy(phasors[n], mirrored, block[n].re, block[n].im);
    }
    o.counter += count;
}

} // namespace zel
