#include "estimate/timing.h"

#include <cmath>

namespace zel {

double EstimateTiming(const ComplexValue* block, int count, double symbolRate, double sampleRate) {
    constexpr double kMinusTwoPi = -6.283185307179586;
    double re = 0.0;
    double im = 0.0;
    if (count > 0) {
        const double omega = symbolRate * kMinusTwoPi;
        for (int n = 0; n < count; ++n) {
            const double weight = block[n].re * block[n].re + block[n].im * block[n].im;
            const double phase = (static_cast<double>(n) * omega) / sampleRate;
            const double c = Chop(std::cos(phase));
            const double s = Chop(std::sin(phase));
            re += c * weight;
            im += s * weight;
        }
    }
    const double theta = std::atan2(im, re);
    return (theta / kMinusTwoPi) * (sampleRate / symbolRate);
}

} // namespace zel

namespace zel {

void TimingPhasors(ComplexValue* phasors, int count, double symbolRate, double sampleRate) {
    constexpr double kMinusTwoPi = -6.283185307179586;
    const double omega = symbolRate * kMinusTwoPi;
    for (int n = 0; n < count; ++n) {
        const double phase = (static_cast<double>(n) * omega) / sampleRate;
        phasors[n] = {Chop(std::cos(phase)), Chop(std::sin(phase))};
    }
}

double EstimateTiming(const ComplexValue* block, int count, double symbolRate, double sampleRate,
                      const ComplexValue* phasors) {
    constexpr double kMinusTwoPi = -6.283185307179586;
    double re = 0.0;
    double im = 0.0;
    for (int n = 0; n < count; ++n) {
        const double weight = block[n].re * block[n].re + block[n].im * block[n].im;
        re += phasors[n].re * weight;
        im += phasors[n].im * weight;
    }
    const double theta = std::atan2(im, re);
    return (theta / kMinusTwoPi) * (sampleRate / symbolRate);
}

} // namespace zel
