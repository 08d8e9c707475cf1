#include "report/sigmf.h"

#include <cstdio>
#include <filesystem>

namespace zel {
namespace {

constexpr const char kOutputEnding[] = ".~xqr";

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

} // namespace

std::string SigmfMetaPath(const std::string& outputPath) {
    const std::string ending = kOutputEnding;
    if (outputPath.size() > ending.size() &&
        outputPath.compare(outputPath.size() - ending.size(), ending.size(), ending) == 0) {
        return outputPath.substr(0, outputPath.size() - ending.size()) + ".sigmf-meta";
    }
    return outputPath + ".sigmf-meta";
}

nlohmann::ordered_json SigmfMetadata(const RunSettings& s, const SetupFigures& setup, std::int64_t samplesWritten,
                                     const std::string& recorder) {
    using Json = nlohmann::ordered_json;
    const double lower = s.carrierOffset - s.bandwidth * 0.5;
    const double upper = s.carrierOffset + s.bandwidth * 0.5;
    const std::string symbolRate = setup.symbolRateEstimated
                                       ? "estimated symbol rate " + Number(setup.symbolRate) + " Bd"
                                       : "symbol rate " + Number(setup.symbolRate) + " Bd";
    const std::string description =
        "Residual of '" + std::filesystem::path(s.inputPath).filename().string() + "' without the carrier at " +
        Number(s.carrierOffset) + " Hz (bandwidth " + Number(s.bandwidth) + " Hz, " + symbolRate +
        ", modulation code " + std::to_string(s.modulationCode) + ", blocks of 2^" +
        std::to_string(s.blockExponent) + " samples" + (s.chain.enhanced ? ", enhanced chain" : "") +
        "), from recording sample " + std::to_string(s.startSample) + ", " + std::to_string(s.sampleCount) +
        " samples asked for";

    Json global;
    global["core:datatype"] = "ci16_le";
    global["core:sample_rate"] = static_cast<double>(s.sampleRate);
    global["core:version"] = kSigmfVersion;
    global["core:dataset"] = std::filesystem::path(s.outputPath).filename().string();
    global["core:description"] = description;
    global["core:recorder"] = recorder;

    Json capture;
    capture["core:sample_start"] = 0;
    capture["core:global_index"] = s.startSample;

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
