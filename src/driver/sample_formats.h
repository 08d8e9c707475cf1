// Sample formats of recordings and residuals, and their conversion to and from the chain's units.
//
// Every format is complex, I then Q, with no header:
//   ci16  signed 16-bit little-endian integers, 4 bytes a sample (the default; what the chain's units are)
//   cs8   signed 8-bit integers, 2 bytes a sample
//   cu8   unsigned 8-bit integers offset by 127.5, 2 bytes a sample (what cheap receivers deliver)
//   cf32  32-bit little-endian floats, full scale +-1.0, 8 bytes a sample (what flow-graph tools write)
// The chain works in int16 units kept as doubles, converted without rounding: ci16 v, cs8 v * 256,
// cu8 (v - 127.5) * 256, cf32 v * 32768. Every value of the three integer formats converts exactly; cf32 values
// convert exactly as well (a float times a power of two) within the chain's range, the int16 range its units are
// made for: a cf32 part that is not a finite number (NaN, an infinity) is read as 0, and one beyond full scale
// (+-kCf32Limit, 32768 in the chain's units, what every integer format reaches) is clipped to it, so that no sample
// carries a non-number into the chain's spectra or the canceller's weights, or moves the weights further than a
// full-scale sample of an integer recording can. Such samples are counted (SampleRepairs).
// The residual is stored as ci16 (each part truncated toward zero and saturated to -32768 ... 32767, not a number
// gives 0: the same bits as the block walk's int16 output) or as cf32 (each part / 32768, rounded to float once;
// nothing is truncated or saturated).
// SigMF names these formats ci16_le, ci8, cu8 and cf32_le.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dsp/types.h"

namespace zel {

enum class SampleFormat { kCi16, kCs8, kCu8, kCf32 };

// The largest magnitude a cf32 part is read with: full scale.
inline constexpr double kCf32Limit = 1.0;

// What a conversion into chain units repaired: samples with a part that was not a finite number (read as 0), and
// samples with a finite part beyond +-kCf32Limit (clipped to it) but none that was not a number.
struct SampleRepairs {
    std::int64_t notNumbers = 0;
    std::int64_t clipped = 0;
    std::int64_t first = -1;     // the first repaired sample, counted from the first one converted; -1: none
    bool firstNotNumber = false; // whether that one had a part that was not a finite number

    bool Any() const { return first >= 0; }
};

int BytesPerSample(SampleFormat format);
// "ci16", "cs8", "cu8", "cf32".
const char* FormatName(SampleFormat format);
// The format of one of those names; nothing for another text.
std::optional<SampleFormat> FormatFromName(std::string_view name);
// "ci16_le", "ci8", "cu8", "cf32_le".
const char* SigmfDatatype(SampleFormat format);
// The format a SigMF core:datatype names, when it is one of the four; nothing otherwise.
std::optional<SampleFormat> FormatFromSigmfDatatype(std::string_view datatype);
// True for the formats a residual may be stored in (ci16, cf32).
bool IsResidualFormat(SampleFormat format);

// count samples of stored bytes (count * BytesPerSample) to chain units; what was repaired (cf32 only).
SampleRepairs ToChainUnits(SampleFormat format, const unsigned char* bytes, ComplexValue* destination,
                           std::int64_t count);
// count values in chain units to stored bytes (count * BytesPerSample); format ci16 or cf32. Returns the samples
// whose stored value is not what the chain had within a unit: for ci16 those with a part saturated (at or beyond
// 32768 or at or below -32769 before truncation) or not a number (stored as 0); for cf32 none.
std::int64_t FromChainUnits(SampleFormat format, const ComplexValue* source, unsigned char* bytes, std::int64_t count);

} // namespace zel
