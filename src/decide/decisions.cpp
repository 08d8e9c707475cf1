#include "decide/decisions.h"

#include <cmath>
#include <cstddef>

#include "dsp/modulation.h"

namespace zel {
namespace {

constexpr double kPiOver8 = 0.39269908169872414;
constexpr double kPiOver4 = 0.7853981633974483;
constexpr double kPiOver2 = 1.5707963267948966;
constexpr double kThreePiOver4 = 2.356194490192345;

// +1 for x >= 0, -0 included; -1 otherwise, NaN included.
inline double Sign(double x) { return x >= 0.0 ? 1.0 : -1.0; }

inline std::ptrdiff_t Position(int i, int stride) { return static_cast<std::ptrdiff_t>(i) * stride; }

// A mean power of 0 makes the scale infinite, and infinity times a zero part is not a number. Such a span
// carries no signal to rebuild, so the scaled rules write zeros there instead of NaN, which the canceller
// would otherwise fold into its weights for the rest of the run.
inline bool WriteZerosForSilentSpan(double k, ComplexValue* output, int count, int stride) {
    if (!std::isinf(k)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        output[Position(i, stride)] = {0.0, 0.0};
    }
    return true;
}

// Writes k times each symbol sample.
void WriteScaled(double k, const ComplexValue* input, ComplexValue* output, int count, int stride) {
    if (WriteZerosForSilentSpan(k, output, count, stride)) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        const std::ptrdiff_t p = Position(i, stride);
        output[p] = {k * input[p].re, k * input[p].im};
    }
}

} // namespace

void DecideSymbols(const ComplexValue* input, ComplexValue* output, int count, int stride, int code) {
    switch (ModulationOf(code).decision) {
    case DecisionRule::kSign:
        SliceSign(input, output, count, stride);
        break;
    case DecisionRule::kQuadrant:
        SliceQuadrant(input, output, count, stride);
        break;
    case DecisionRule::kOctant:
        SliceOctant(input, output, count, stride);
        break;
    case DecisionRule::kGrid16:
        SliceGrid16(input, output, count, stride, std::sqrt(10.0));
        break;
    case DecisionRule::kPower3_25:
        ScaleByPower(input, output, count, stride, std::sqrt(3.25));
        break;
    case DecisionRule::kPower9_625:
        ScaleByPower(input, output, count, stride, std::sqrt(9.625));
        break;
    case DecisionRule::kStaggered:
        SliceStaggered(input, output, count, stride);
        break;
    case DecisionRule::kUnitPower: // code 6 and every code outside 1 ... 9
        ScaleToUnitPower(input, output, count, stride);
        break;
    }
}

double RmsScale(const ComplexValue* input, int count, int stride) {
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const ComplexValue& v = input[Position(i, stride)];
        sum = sum + (v.re * v.re + v.im * v.im);
    }
    const double mean = sum / static_cast<double>(count);
    return std::sqrt(1.0 / mean);
}

void SliceSign(const ComplexValue* input, ComplexValue* output, int count, int stride) {
    for (int i = 0; i < count; ++i) {
        const std::ptrdiff_t p = Position(i, stride);
        output[p] = {Sign(input[p].re), 0.0};
    }
}

void SliceQuadrant(const ComplexValue* input, ComplexValue* output, int count, int stride) {
    for (int i = 0; i < count; ++i) {
        const std::ptrdiff_t p = Position(i, stride);
        output[p] = {Sign(input[p].re), Sign(input[p].im)};
    }
}

void SliceOctant(const ComplexValue* input, ComplexValue* output, int count, int stride) {
    const double c = std::cos(kPiOver8);
    const double s = std::sin(kPiOver8);
    for (int i = 0; i < count; ++i) {
        const std::ptrdiff_t p = Position(i, stride);
        const double a = std::atan2(input[p].im, input[p].re);
        if (std::isnan(a)) {
            continue; // no sector: the position keeps what it held
        }
        // Each boundary belongs to the sector on its side away from 0; 0 and -0 belong to the first one.
        if (a >= 0.0) {
            if (a < kPiOver4) {
                output[p] = {c, s};
            } else if (a < kPiOver2) {
                output[p] = {s, c};
            } else if (a < kThreePiOver4) {
                output[p] = {-s, c};
            } else {
                output[p] = {-c, s}; // up to and including pi
            }
        } else {
            if (a > -kPiOver4) {
                output[p] = {c, -s};
            } else if (a > -kPiOver2) {
                output[p] = {s, -c};
            } else if (a > -kThreePiOver4) {
                output[p] = {-s, -c};
            } else {
                output[p] = {-c, -s}; // down to and including -pi
            }
        }
    }
}

void SliceGrid16(const ComplexValue* input, ComplexValue* output, int count, int stride, double factor) {
    const double k = RmsScale(input, count, stride) * factor;
    if (WriteZerosForSilentSpan(k, output, count, stride)) {
        return;
    }
    // A NaN product compares false and gives the inner level.
    const auto level = [k](double x) { return std::fabs(k * x) >= 2.0 ? 3.0 : 1.0; };
    for (int i = 0; i < count; ++i) {
        const std::ptrdiff_t p = Position(i, stride);
        const ComplexValue v = input[p];
        output[p] = {Sign(v.re) * level(v.re), Sign(v.im) * level(v.im)};
    }
}

void ScaleByPower(const ComplexValue* input, ComplexValue* output, int count, int stride, double factor) {
    WriteScaled(RmsScale(input, count, stride) * factor, input, output, count, stride);
}

void ScaleToUnitPower(const ComplexValue* input, ComplexValue* output, int count, int stride) {
    WriteScaled(RmsScale(input, count, stride), input, output, count, stride);
}

void SliceStaggered(const ComplexValue* input, ComplexValue* output, int count, int stride) {
    const int half = stride / 2;
    // count - 1 symbols: the last one's imaginary part would lie half a symbol beyond the span.
    for (int i = 0; i + 1 < count; ++i) {
        const std::ptrdiff_t p = Position(i, stride);
        output[p].re = Sign(input[p].re);
        output[p + half].im = Sign(input[p + half].im);
    }
}

} // namespace zel
