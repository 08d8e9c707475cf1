// Fuzz input decoding: turns libFuzzer's bytes into sizes, parameters and sample values.
//
// Values are taken from the front of the input, little-endian; once the bytes run out every value is the
// smallest of its range, so a short input still gives a complete (small) case. Sample values are mostly whole
// numbers of the int16 range at several scales (what the recordings hold after filtering and mixing), and
// sometimes the values no recording gives but a stage must survive: NaN, infinities, huge and subnormal
// magnitudes, negative zero or any bit pattern.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/types.h"

namespace zel::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }

    // The next `bytes` bytes (at most 8) as an unsigned number; missing bytes count as 0.
    std::uint64_t Bits(int bytes) {
        std::uint64_t value = 0;
        for (int b = 0; b < bytes; ++b) {
            const std::uint64_t byte = offset_ < size_ ? data_[offset_++] : 0;
            value |= byte << (8 * b);
        }
        return value;
    }

    // A whole number in lo ... hi.
    std::int64_t IntIn(std::int64_t lo, std::int64_t hi) {
        const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
        int bytes = 1;
        while (bytes < 8 && (span >> (8 * bytes)) != 0) {
            ++bytes;
        }
        const std::uint64_t raw = Bits(bytes);
        const std::uint64_t offset = span == std::numeric_limits<std::uint64_t>::max() ? raw : raw % (span + 1);
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
    }

    bool Flag() { return (Bits(1) & 1) != 0; }

    // Any double, bit for bit.
    double AnyDouble() {
        const std::uint64_t bits = Bits(8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A sample value: mostly int16-range numbers at a scale, sometimes a special value.
    double Sample() {
        const auto kind = static_cast<int>(Bits(1));
        const auto whole = static_cast<double>(static_cast<std::int16_t>(Bits(2)));
        if (kind < 160) {
            return whole;
        }
        if (kind < 200) {
            return whole * (1.0 / 1024.0); // small values, as after filtering a weak signal
        }
        if (kind < 216) {
            return whole * 65536.0; // beyond the int16 range, as a filter's overshoot or a power
        }
        switch (kind) {
        case 216: return std::numeric_limits<double>::quiet_NaN();
        case 217: return -std::numeric_limits<double>::quiet_NaN();
        case 218: return std::numeric_limits<double>::infinity();
        case 219: return -std::numeric_limits<double>::infinity();
        case 220: return 1e300;
        case 221: return -1e300;
        case 222: return std::numeric_limits<double>::max();
        case 223: return std::numeric_limits<double>::denorm_min();
        case 224: return -0.0;
        case 225: return 1e-300;
        case 226: return 0.0;
        default: return AnyDouble();
        }
    }

    ComplexValue ComplexSample() {
        const double re = Sample();
        return {re, Sample()};
    }

    // count samples, each filled from the input.
    std::vector<ComplexValue> Samples(std::size_t count) {
        std::vector<ComplexValue> samples(count);
        for (ComplexValue& s : samples) {
            s = ComplexSample();
        }
        return samples;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Ends the run as a finding when a stated property does not hold.
inline void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The same bits (so NaN equals NaN of the same payload).
inline bool SameBits(const void* a, const void* b, std::size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// The same values part by part: the same bits, or both NaN. A NaN's payload comes from whichever NaN operand an
// operation passes on, and for + and * that depends on the order in which the compiler put the operands, which two
// compiled forms of one formula need not share.
inline bool SameValues(const ComplexValue* a, const ComplexValue* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double pa[2] = {a[i].re, a[i].im};
        const double pb[2] = {b[i].re, b[i].im};
        for (int k = 0; k < 2; ++k) {
            if (!(std::isnan(pa[k]) && std::isnan(pb[k])) && std::memcmp(&pa[k], &pb[k], sizeof(double)) != 0) {
                return false;
            }
        }
    }
    return true;
}

} // namespace zel::fuzz
