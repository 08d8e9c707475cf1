// SigMF recordings as input: an input named X.sigmf-meta or X.sigmf-data is the recording described by
// X.sigmf-meta, whose samples lie in X.sigmf-data (or, for a non-conforming dataset, in the file core:dataset
// names, beside the metadata).
//
// From the metadata: core:datatype chooses the format (ci16_le, ci8, cu8, cf32_le; any other is refused by name),
// core:sample_rate the rate, each capture's core:header_bytes the bytes skipped before its samples (captures are
// read one after another as one stream), core:trailing_bytes the bytes after the last sample, and the first
// capture's core:frequency the centre frequency that the residual's metadata records. A recording of more than one
// channel or one without samples (core:metadata_only) is refused.
//
// The sample rate: a SAMPLE_RATE of 0 takes the metadata's (it must be a whole number of hertz, at most
// 2147483647); a SAMPLE_RATE above 0 must agree with it: equal to a whole rate, within 1 Hz of a rate that is not
// whole (SAMPLE_RATE then gives the whole number the run uses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "driver/sigmf_carried.h"

namespace zel {

struct SigmfRecording {
    std::string metaPath;
    std::string dataPath;
    std::string datatype;               // core:datatype as written
    std::optional<SampleFormat> format; // nothing for a datatype that is not read
    std::optional<double> sampleRate;   // core:sample_rate, Hz
    std::optional<double> frequency;    // the first capture's core:frequency, Hz
    std::vector<DataChunk> chunks;      // one per capture, in the datatype's sample size
    std::int64_t trailingBytes = 0;
    std::size_t captures = 0;
    std::int64_t channels = 1;          // core:num_channels
    bool metadataOnly = false;          // core:metadata_only
    std::shared_ptr<const SigmfCarried> carried; // what a residual's metadata carries over (driver/sigmf_carried.h)
};

// The largest metadata file read: 64 MiB.
inline constexpr std::int64_t kMaxSigmfMetadataBytes = std::int64_t{64} << 20;

// True for a name ending in .sigmf-meta or .sigmf-data.
bool IsSigmfName(const std::string& path);

// Reads the metadata of the recording path names. Nothing, with a message, when the metadata file cannot be read,
// is longer than kMaxSigmfMetadataBytes or is not SigMF metadata (not a JSON object with a global object, captures
// not an array, captures reaching beyond a 64-bit file offset, ...). Only the fields above are kept as the text is
// parsed: the memory taken is the text's and 16 bytes a capture, however the rest of the document is nested, and
// the fields carried over (at most kMaxCarriedBytes, read in a second pass over the text).
std::optional<SigmfRecording> ReadSigmfRecording(const std::string& path, std::string& error);
// The same for metadata text already read; path names the recording as for ReadSigmfRecording.
std::optional<SigmfRecording> ParseSigmfMetadata(const std::string& text, const std::string& path, std::string& error);

// Takes the recording's format, data layout, centre frequency and (for a SAMPLE_RATE of 0) rate into settings;
// the one-line reason when the recording cannot be read as asked (a datatype not read, several channels, no
// samples, rates that disagree, a --format that is not the recording's); empty otherwise.
std::string ApplySigmfRecording(const SigmfRecording& recording, RunSettings& settings);

} // namespace zel
