/*
 * Converts interleaved I/Q bytes to and from the chain's units, in which full scale is about 32768
 * whatever the format. One table ties each format to its names and size, and the lookups in both
 * directions read it. Input can be in any of the table's formats, while output is either cf32 or
 * 16-bit pairs.
 */
#include "driver/sample_formats.h"

#include <algorithm>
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

void ToChainUnits(SampleFormat format, const unsigned char* bytes, ComplexValue* destination, std::int64_t count) {
    switch (format) {
    case SampleFormat::kCi16:
        for (std::int64_t k = 0; k < count; ++k) {
            std::int16_t parts[2];
            std::memcpy(parts, bytes + 4 * k, sizeof parts);
            destination[k] = {static_cast<double>(parts[0]), static_cast<double>(parts[1])};
        }
        return;
    case SampleFormat::kCs8:
        for (std::int64_t k = 0; k < count; ++k) {
            const auto i = static_cast<std::int8_t>(bytes[2 * k]);
            const auto q = static_cast<std::int8_t>(bytes[2 * k + 1]);
            // Scaling by 256 puts 8-bit codes on the 16-bit scale: -128 becomes -32768 and 127
            // becomes 32512.
            destination[k] = {static_cast<double>(i) * 256.0, static_cast<double>(q) * 256.0};
        }
        return;
    case SampleFormat::kCu8:
        for (std::int64_t k = 0; k < count; ++k) {
            // Unsigned codes are centred on 127.5, so no code gives exactly zero: 127 becomes
            // -128, 128 becomes 128, and the ends 0 and 255 become -32640 and 32640.
            destination[k] = {(static_cast<double>(bytes[2 * k]) - 127.5) * 256.0,
                              (static_cast<double>(bytes[2 * k + 1]) - 127.5) * 256.0};
        }
        return;
    case SampleFormat::kCf32:
        for (std::int64_t k = 0; k < count; ++k) {
            // A float of 1.0 becomes 32768; larger values pass through without clipping.
            destination[k] = {Float32At(bytes + 8 * k) * 32768.0, Float32At(bytes + 8 * k + 4) * 32768.0};
        }
        return;
    }
}

// Every format except cf32 is written as 16-bit pairs of 4 bytes, so callers must pass one that
// IsResidualFormat accepts; for cs8 or cu8, a buffer sized by BytesPerSample would be half what is
// written here.
void FromChainUnits(SampleFormat format, const ComplexValue* source, unsigned char* bytes, std::int64_t count) {
    if (format == SampleFormat::kCf32) {
        for (std::int64_t k = 0; k < count; ++k) {
            const float parts[2] = {static_cast<float>(source[k].re / 32768.0),
                                    static_cast<float>(source[k].im / 32768.0)};
            std::memcpy(bytes + 8 * k, parts, sizeof parts);
        }
        return;
    }
    static_assert(sizeof(IqSample) == 4);
    constexpr std::int64_t kPairs = 1024; // values converted at a time
    IqSample pairs[kPairs];
    // Goes through a small stack array, so no heap memory is needed and bytes may have any
    // alignment; 2500 values take rounds of 1024, 1024 and 452.
    for (std::int64_t k = 0; k < count; k += kPairs) {
        const int n = static_cast<int>(std::min(kPairs, count - k));
        SaturateToIq(source + k, pairs, n);
        std::memcpy(bytes + 4 * k, pairs, static_cast<std::size_t>(n) * sizeof(IqSample));
    }
}

} // namespace zel
