// Shared sample types and the chop rule.
//
// IqSample is one sample as stored in recordings: signed 16-bit I then Q, little-endian, 4 bytes, no header.
// ComplexValue is the in-memory sample: two doubles, real part first; blocks are contiguous arrays of it.
// Chop replaces a double whose magnitude is strictly below kChopThreshold by 0; each stage says which values
// it chops and in which order, always part by part.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace zel {

static_assert(std::endian::native == std::endian::little,
              "recordings are little-endian int16 pairs read straight into IqSample");

struct IqSample {
    std::int16_t i; // in-phase (real part)
    std::int16_t q; // quadrature (imaginary part)
};
static_assert(sizeof(IqSample) == 4);

struct ComplexValue {
    double re; // real part
    double im; // imaginary part
};
static_assert(sizeof(ComplexValue) == 16);

// The double just above 2^-26 (bit pattern 0x3E50000000000001), about 1.490116119384766e-8.
inline constexpr double kChopThreshold = std::bit_cast<double>(std::uint64_t{0x3E50000000000001});

inline double Chop(double value) { return std::fabs(value) < kChopThreshold ? 0.0 : value; }

// v turned by angle (rad): v * exp(j angle).
inline ComplexValue Turn(ComplexValue v, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return {v.re * c - v.im * s, v.re * s + v.im * c};
}

} // namespace zel
