#include "estimate/timing.h"

#include <cmath>

namespace zel {
namespace {

constexpr double kMinusTwoPi = -6.283185307179586;

// The chopped phasor e^(-j 2 pi n symbolRate / sampleRate) of sample n, with omega = symbolRate * -2 pi.
inline ComplexValue TimingPhasor(int n, double omega, double sampleRate) {
    const double phase = (static_cast<double>(n) * omega) / sampleRate;
    return {Chop(std::cos(phase)), Chop(std::sin(phase))};
}

// Accumulates |x(n)|^2 times the phasor of n and turns the sum's angle into the offset in samples.
template <typename PhasorOf>
double TimingFromPhasors(const ComplexValue* block, int count, double symbolRate, double sampleRate,
                         PhasorOf phasorOf) {
    double re = 0.0;
    double im = 0.0;
    for (int n = 0; n < count; ++n) {
        const double weight = block[n].re * block[n].re + block[n].im * block[n].im;
        const ComplexValue p = phasorOf(n);
        re += p.re * weight;
        im += p.im * weight;
    }
    const double theta = std::atan2(im, re);
    return (theta / kMinusTwoPi) * (sampleRate / symbolRate);
}

} // namespace

double EstimateTiming(const ComplexValue* block, int count, double symbolRate, double sampleRate) {
    const double omega = symbolRate * kMinusTwoPi;
    return TimingFromPhasors(block, count, symbolRate, sampleRate,
                             [omega, sampleRate](int n) { return TimingPhasor(n, omega, sampleRate); });
}

void TimingPhasors(ComplexValue* phasors, int count, double symbolRate, double sampleRate) {
    const double omega = symbolRate * kMinusTwoPi;
    for (int n = 0; n < count; ++n) {
        phasors[n] = TimingPhasor(n, omega, sampleRate);
    }
}

double EstimateTiming(const ComplexValue* block, int count, double symbolRate, double sampleRate,
                      const ComplexValue* phasors) {
    return TimingFromPhasors(block, count, symbolRate, sampleRate, [phasors](int n) { return phasors[n]; });
}

} // namespace zel
