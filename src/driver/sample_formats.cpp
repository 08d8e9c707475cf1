#include "driver/sample_formats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/oscillator.h"

namespace zel {
namespace {

struct FormatRow {
    SampleFormat format;
    const char* name;
    const char* sigmf;
    int bytes;
};

constexpr FormatRow kFormats[] = {
    {SampleFormat::kCi16, "ci16", "ci16_le", 4},
    {SampleFormat::kCs8, "cs8", "ci8", 2},
    {SampleFormat::kCu8, "cu8", "cu8", 2},
    {SampleFormat::kCf32, "cf32", "cf32_le", 8},
};

const FormatRow& Row(SampleFormat format) {
    for (const FormatRow& row : kFormats) {
        if (row.format == format) {
            return row;
        }
    }
    // A value without a row is treated as ci16, so the lookup has a row to return.
    return kFormats[0];
}

double Float32At(const unsigned char* bytes) {
    float value = 0.0f;
    // Copied rather than cast, because the byte buffer need not be aligned for a float.
    std::memcpy(&value, bytes, sizeof value); // little-endian machines only (dsp/types.h)
    return static_cast<double>(value);
}

// A cf32 part within the chain's range: the same value for a finite one within +-kCf32Limit (the one test a part
// in range takes), 0 for one that is not a finite number, the limit with its sign for one beyond it. Counts which.
double InRange(double v, bool& notNumber, bool& clipped) {
    if (std::fabs(v) <= kCf32Limit) {
        return v;
    }
    if (!std::isfinite(v)) {
        notNumber = true;
        return 0.0;
    }
    clipped = true;
    return std::copysign(kCf32Limit, v);
}

} // namespace

int BytesPerSample(SampleFormat format) { return Row(format).bytes; }
const char* FormatName(SampleFormat format) { return Row(format).name; }
const char* SigmfDatatype(SampleFormat format) { return Row(format).sigmf; }
bool IsResidualFormat(SampleFormat format) { return format == SampleFormat::kCi16 || format == SampleFormat::kCf32; }

std::optional<SampleFormat> FormatFromName(std::string_view name) {
    for (const FormatRow& row : kFormats) {
        if (name == row.name) {
            return row.format;
        }
    }
    return std::nullopt;
}

std::optional<SampleFormat> FormatFromSigmfDatatype(std::string_view datatype) {
    for (const FormatRow& row : kFormats) {
        if (datatype == row.sigmf) {
            return row.format;
        }
    }
    return std::nullopt;
}

SampleRepairs ToChainUnits(SampleFormat format, const unsigned char* bytes, ComplexValue* destination,
                           std::int64_t count) {
    SampleRepairs repairs;
    switch (format) {
    case SampleFormat::kCi16:
        for (std::int64_t k = 0; k < count; ++k) {
            std::int16_t parts[2];
            std::memcpy(parts, bytes + 4 * k, sizeof parts);
            destination[k] = {static_cast<double>(parts[0]), static_cast<double>(parts[1])};
        }
        return repairs;
    case SampleFormat::kCs8:
        for (std::int64_t k = 0; k < count; ++k) {
            const auto i = static_cast<std::int8_t>(bytes[2 * k]);
            const auto q = static_cast<std::int8_t>(bytes[2 * k + 1]);
            destination[k] = {static_cast<double>(i) * 256.0, static_cast<double>(q) * 256.0};
        }
        return repairs;
    case SampleFormat::kCu8:
        for (std::int64_t k = 0; k < count; ++k) {
            destination[k] = {(static_cast<double>(bytes[2 * k]) - 127.5) * 256.0,
                              (static_cast<double>(bytes[2 * k + 1]) - 127.5) * 256.0};
        }
        return repairs;
    case SampleFormat::kCf32:
        for (std::int64_t k = 0; k < count; ++k) {
            bool notNumber = false;
            bool clipped = false;
            const double i = InRange(Float32At(bytes + 8 * k), notNumber, clipped);
            const double q = InRange(Float32At(bytes + 8 * k + 4), notNumber, clipped);
            destination[k] = {i * 32768.0, q * 32768.0};
            if (notNumber || clipped) {
                repairs.notNumbers += notNumber ? 1 : 0;
                repairs.clipped += notNumber ? 0 : 1;
                if (repairs.first < 0) {
                    repairs.first = k;
                    repairs.firstNotNumber = notNumber;
                }
            }
        }
        return repairs;
    }
    return repairs;
}

std::int64_t FromChainUnits(SampleFormat format, const ComplexValue* source, unsigned char* bytes, std::int64_t count) {
    if (format == SampleFormat::kCf32) {
        for (std::int64_t k = 0; k < count; ++k) {
            const float parts[2] = {static_cast<float>(source[k].re / 32768.0),
                                    static_cast<float>(source[k].im / 32768.0)};
            std::memcpy(bytes + 8 * k, parts, sizeof parts);
        }
        return 0;
    }
    static_assert(sizeof(IqSample) == 4);
    // A part the int16 range holds after truncation toward zero; false for a number beyond it and for NaN.
    const auto fits = [](double v) { return v < 32768.0 && v > -32769.0; };
    std::int64_t saturated = 0;
    constexpr std::int64_t kPairs = 1024; // values converted at a time
    IqSample pairs[kPairs];
    for (std::int64_t k = 0; k < count; k += kPairs) {
        const int n = static_cast<int>(std::min(kPairs, count - k));
        SaturateToIq(source + k, pairs, n);
        std::memcpy(bytes + 4 * k, pairs, static_cast<std::size_t>(n) * sizeof(IqSample));
        for (int j = 0; j < n; ++j) {
            saturated += fits(source[k + j].re) && fits(source[k + j].im) ? 0 : 1;
        }
    }
    return saturated;
}

} // namespace zel
