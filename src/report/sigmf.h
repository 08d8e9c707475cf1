// SigMF metadata (--sigmf) for the residual: the residual stays a raw ci16_le stream and the metadata file beside
// it describes it as a non-conforming dataset (core:dataset names the residual file).
//
// global: core:datatype "ci16_le", core:sample_rate, core:version "1.0.0", core:dataset, core:description (which
// carrier was removed, with what settings), core:recorder. captures: one segment from sample 0, with
// core:global_index = the start sample in the recording. annotations: one over every written sample whose
// core:freq_lower_edge / core:freq_upper_edge are the removed carrier's band (carrier offset +- bandwidth/2, Hz
// relative to the recording's centre, as the recording has no known centre frequency).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/settings.h"
#include "report/report_json.h"

namespace zel {

inline constexpr const char* kSigmfVersion = "1.0.0";

// The metadata file's path: the output name with its ".~xqr" ending replaced by ".sigmf-meta" (a name without
// that ending gets ".sigmf-meta" added), so that data and metadata share a base name.
std::string SigmfMetaPath(const std::string& outputPath);

// samplesWritten: the residual's length in samples.
nlohmann::ordered_json SigmfMetadata(const RunSettings& settings, const SetupFigures& setup,
                                     std::int64_t samplesWritten, const std::string& recorder);

} // namespace zel
