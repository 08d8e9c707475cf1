// SigMF metadata (--sigmf) for the residual. A residual named X.sigmf-data is a conforming SigMF dataset: its
// metadata is X.sigmf-meta, without core:dataset. Any other residual name is a non-conforming dataset: the
// metadata is that name with its extension replaced by .sigmf-meta, and core:dataset names the residual file.
//
// global: core:datatype (the residual's format: "ci16_le" or "cf32_le"), core:sample_rate, core:version "1.0.0",
// core:dataset (non-conforming only), core:description (which carrier was removed, with what settings),
// core:recorder. captures: one segment from sample 0, with core:global_index = the recording's sample the residual
// starts with (the start sample; for a piece its own first sample) and core:frequency = the recording's centre frequency when it is known (a SigMF recording's core:frequency).
// annotations: one over every written sample whose core:freq_lower_edge / core:freq_upper_edge are the removed
// carrier's band: carrier offset +- bandwidth/2 plus the centre frequency when it is known, else relative to the
// recording's centre.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/settings.h"
#include "report/report_json.h"

namespace zel {

inline constexpr const char* kSigmfVersion = "1.0.0";

// The metadata file's path: the output name with its extension (".~xqr", ".sigmf-data", ...) replaced by
// ".sigmf-meta" (a name without one gets ".sigmf-meta" added), so that data and metadata share a base name.
std::string SigmfMetaPath(const std::string& outputPath);

// True for a residual name ending in ".sigmf-data": data and metadata form a conforming pair.
bool IsConformingDataset(const std::string& outputPath);

// A SigMF recording's fields carried over (input.sigmf): every global field but those of its samples' storage
// (datatype, rate, dataset, sha512, offset, trailing bytes, DOIs, collection), core:version the higher of the
// recording's and ours, its description before ours, its recorder named after ours; its captures that the
// residual's samples reach, core:sample_start moved to the residual's numbering, core:global_index (the
// recording's own, or its sample number) and core:datetime moved with it by whole nanoseconds at the recording's
// rate (written with the precision given, or more where the move needs it), core:header_bytes dropped; its
// annotations that overlap the written samples, moved and clipped to them; fields of other namespaces as written.
//
// ISO 8601 text (YYYY-MM-DDTHH:MM:SS[.digits]zone) moved by nanoseconds; nothing for text not of that form.
std::optional<std::string> ShiftedDatetime(const std::string& text, std::int64_t nanoseconds);
// The higher of two X.Y.Z versions (one that is not of that form loses).
std::string HigherVersion(const std::string& a, const std::string& b);

// samplesWritten: the residual's length in samples; firstSample: the recording's sample the residual starts with
// (the start sample, or a piece's own first sample), core:global_index; nothing for a residual without samples
// (a piece that holds no block), which then has no core:global_index.
nlohmann::ordered_json SigmfMetadata(const RunSettings& settings, const SetupFigures& setup,
                                     std::int64_t samplesWritten, std::optional<std::int64_t> firstSample,
                                     const std::string& recorder);

} // namespace zel
