#include "dsp/oscillator.h"

#include <cmath>

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

bool Bypassed(const Oscillator& o) {
    return !(std::fabs(o.frequency) > kChopThreshold) && !(std::fabs(o.phase) > kChopThreshold);
}

// Rotates (re, im) by the angle of sample n of the call, chopping as the mixers do.
inline ComplexValue Rotate(const Oscillator& o, int n, double re, double im) {
    const double angle =
        static_cast<double>(o.counter + n) * (o.frequency * kTwoPi) / static_cast<double>(o.sampleRate) + o.phase;
    const double c = Chop(std::cos(angle));
    const double s = Chop(std::sin(angle));
    const double outRe = Chop(re * c - im * s);
    const double outIm = Chop(im * c + re * s);
    return {outRe, outIm};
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
    if (Bypassed(o)) {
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
    if (Bypassed(o)) {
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
    if (!Bypassed(o)) {
        for (int n = 0; n < count; ++n) {
            block[n] = Rotate(o, n, block[n].re, block[n].im);
        }
    }
    o.counter += count;
}

} // namespace zel

namespace zel {
namespace {

// Rotate with a phasor made beforehand; the mirror's sine is the negated one.
inline ComplexValue RotateBy(const ComplexValue& phasor, bool mirrored, double re, double im) {
    const double c = phasor.re;
    const double s = mirrored ? -phasor.im : phasor.im;
    return {Chop(re * c - im * s), Chop(im * c + re * s)};
}

} // namespace

bool IsBypassed(const Oscillator& o) { return Bypassed(o); }

void OscillatorPhasors(const Oscillator& o, ComplexValue* phasors, int count) {
    for (int n = 0; n < count; ++n) {
        const double angle =
            static_cast<double>(o.counter + n) * (o.frequency * kTwoPi) / static_cast<double>(o.sampleRate) + o.phase;
        phasors[n] = {Chop(std::cos(angle)), Chop(std::sin(angle))};
    }
}

void MixFromIq(Oscillator& o, const IqSample* source, ComplexValue* destination, int count,
               const ComplexValue* phasors, bool mirrored) {
    if (Bypassed(o)) {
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
    if (Bypassed(o)) {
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
    if (Bypassed(o)) {
        o.counter += count;
        return;
    }
    for (int n = 0; n < count; ++n) {
        block[n] = RotateBy(phasors[n], mirrored, block[n].re, block[n].im);
    }
    o.counter += count;
}

} // namespace zel
