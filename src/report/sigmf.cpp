#include "report/sigmf.h"

#include <cstdio>
#include <filesystem>

namespace zel {
namespace {

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

} // namespace

std::string SigmfMetaPath(const std::string& outputPath) {
    return std::filesystem::path(outputPath).replace_extension(".sigmf-meta").string();
}

bool IsConformingDataset(const std::string& outputPath) {
    return std::filesystem::path(outputPath).extension() == ".sigmf-data";
}

nlohmann::ordered_json SigmfMetadata(const RunSettings& s, const SetupFigures& setup, std::int64_t samplesWritten,
                                     std::optional<std::int64_t> firstSample, const std::string& recorder) {
    using Json = nlohmann::ordered_json;
    const double centre = s.input.centreFrequency.value_or(0.0);
    const double lower = centre + (s.carrierOffset - s.bandwidth * 0.5);
    const double upper = centre + (s.carrierOffset + s.bandwidth * 0.5);
    const std::string symbolRate = setup.symbolRateEstimated
                                       ? "estimated symbol rate " + Number(setup.symbolRate) + " Bd"
                                       : "symbol rate " + Number(setup.symbolRate) + " Bd";
    const std::string description =
        "Residual of '" + std::filesystem::path(s.inputPath).filename().string() + "' without the carrier at " +
        Number(s.carrierOffset) + " Hz (bandwidth " + Number(s.bandwidth) + " Hz, " + symbolRate +
        ", modulation code " + std::to_string(s.modulationCode) + ", blocks of 2^" +
        std::to_string(s.blockExponent) + " samples" + (s.chain.enhanced ? ", enhanced chain" : "") +
        "), from recording sample " + std::to_string(s.startSample) + ", " + std::to_string(s.sampleCount) +
        " samples asked for" +
        (s.piece.count > 0
             ? "; piece " + std::to_string(s.piece.index) + " of " + std::to_string(s.piece.count) +
                   (firstSample ? ", from recording sample " + std::to_string(*firstSample) : ", without samples")
             : "");

    Json global;
    global["core:datatype"] = SigmfDatatype(s.outputFormat);
    global["core:sample_rate"] = static_cast<double>(s.sampleRate);
    global["core:version"] = kSigmfVersion;
    if (!IsConformingDataset(s.outputPath)) {
        global["core:dataset"] = std::filesystem::path(s.outputPath).filename().string();
    }
    global["core:description"] = description;
    global["core:recorder"] = recorder;

    Json capture;
    capture["core:sample_start"] = 0;
    if (firstSample) {
        capture["core:global_index"] = *firstSample;
    }
    if (s.input.centreFrequency) {
        capture["core:frequency"] = *s.input.centreFrequency;
    }

    Json annotation;
    annotation["core:sample_start"] = 0;
    annotation["core:sample_count"] = samplesWritten;
    annotation["core:freq_lower_edge"] = lower;
    annotation["core:freq_upper_edge"] = upper;
    annotation["core:label"] = "removed carrier";
    annotation["core:generator"] = recorder;

    Json meta;
    meta["global"] = std::move(global);
    meta["captures"] = Json::array({std::move(capture)});
    meta["annotations"] = Json::array({std::move(annotation)});
    return meta;
}

} // namespace zel
