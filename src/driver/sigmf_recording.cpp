#include "driver/sigmf_recording.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zel {
namespace {

using Json = nlohmann::json;

bool EndsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// A non-negative whole number of the metadata, or nothing (absent); false when it is there and not one.
bool WholeField(const Json& object, const char* key, std::int64_t& value) {
    if (!object.contains(key)) {
        return true;
    }
    const Json& v = object[key];
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return false;
    }
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 16)) {
        return false;
    }
    value = static_cast<std::int64_t>(u);
    return true;
}

} // namespace

bool IsSigmfName(const std::string& path) { return EndsWith(path, ".sigmf-meta") || EndsWith(path, ".sigmf-data"); }

std::optional<SigmfRecording> ReadSigmfRecording(const std::string& path, std::string& error) {
    SigmfRecording r;
    const std::string base = path.substr(0, path.size() - std::strlen(".sigmf-meta"));
    r.metaPath = base + ".sigmf-meta";
    const std::string quoted = "'" + r.metaPath + "'";
    struct stat st {};
    if (::stat(r.metaPath.c_str(), &st) != 0) {
        error = "cannot open " + quoted + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = quoted + " is not a regular file";
        return std::nullopt;
    }
    std::ifstream in(r.metaPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        error = "cannot read " + quoted;
        return std::nullopt;
    }
    const Json meta = Json::parse(text.str(), nullptr, false);
    const std::string bad = quoted + " is not SigMF metadata: ";
    if (meta.is_discarded() || !meta.is_object()) {
        error = bad + "not a JSON object";
        return std::nullopt;
    }
    if (!meta.contains("global") || !meta["global"].is_object()) {
        error = bad + "no global object";
        return std::nullopt;
    }
    const Json& global = meta["global"];
    if (!global.contains("core:datatype") || !global["core:datatype"].is_string()) {
        error = bad + "no core:datatype";
        return std::nullopt;
    }
    r.datatype = global["core:datatype"].get<std::string>();
    r.format = FormatFromSigmfDatatype(r.datatype);
    if (global.contains("core:sample_rate")) {
        if (!global["core:sample_rate"].is_number()) {
            error = bad + "core:sample_rate is not a number";
            return std::nullopt;
        }
        r.sampleRate = global["core:sample_rate"].get<double>();
    }
    if (!WholeField(global, "core:trailing_bytes", r.trailingBytes) ||
        !WholeField(global, "core:num_channels", r.channels)) {
        error = bad + "core:trailing_bytes or core:num_channels is not a whole number";
        return std::nullopt;
    }
    r.metadataOnly = global.contains("core:metadata_only") && global["core:metadata_only"].is_boolean() &&
                     global["core:metadata_only"].get<bool>();

    // The samples: a conforming dataset beside the metadata, or the file core:dataset names (in the same folder).
    if (EndsWith(path, ".sigmf-data")) {
        r.dataPath = path;
    } else if (global.contains("core:dataset") && global["core:dataset"].is_string()) {
        const std::string name = global["core:dataset"].get<std::string>();
        if (name.empty() || name.find('/') != std::string::npos) {
            error = bad + "core:dataset must name a file beside the metadata";
            return std::nullopt;
        }
        r.dataPath = (std::filesystem::path(r.metaPath).parent_path() / name).string();
    } else {
        r.dataPath = base + ".sigmf-data";
    }

    const std::int64_t bytesPerSample = r.format ? BytesPerSample(*r.format) : 1;
    std::int64_t headers = 0;
    std::int64_t previousStart = -1;
    if (meta.contains("captures")) {
        if (!meta["captures"].is_array()) {
            error = bad + "captures is not an array";
            return std::nullopt;
        }
        for (const Json& capture : meta["captures"]) {
            std::int64_t start = 0;
            std::int64_t header = 0;
            if (!capture.is_object() || !WholeField(capture, "core:sample_start", start) ||
                !WholeField(capture, "core:header_bytes", header)) {
                error = bad + "a capture without a whole core:sample_start or core:header_bytes";
                return std::nullopt;
            }
            if (start <= previousStart) {
                error = bad + "captures are not in ascending order of core:sample_start";
                return std::nullopt;
            }
            if (r.captures == 0 && capture.contains("core:frequency") && capture["core:frequency"].is_number()) {
                r.frequency = capture["core:frequency"].get<double>();
            }
            previousStart = start;
            // Every offset must fit a file offset: the sums are checked (a start and a header are each at most
            // 2^59, but their sums over the captures are not).
            std::int64_t offset = 0;
            if (__builtin_add_overflow(headers, header, &headers) ||
                __builtin_mul_overflow(start, bytesPerSample, &offset) ||
                __builtin_add_overflow(offset, headers, &offset)) {
                error = bad + "its captures reach beyond the largest file offset";
                return std::nullopt;
            }
            r.chunks.push_back(DataChunk{start, offset});
            ++r.captures;
        }
    }
    if (r.chunks.empty() || r.chunks.front().firstSample != 0) {
        // Samples before the first capture lie at the start of the file.
        r.chunks.insert(r.chunks.begin(), DataChunk{0, 0});
    }
    return r;
}

std::string ApplySigmfRecording(const SigmfRecording& r, RunSettings& s) {
    const std::string quoted = "'" + r.metaPath + "'";
    if (!r.format) {
        return quoted + " holds samples of type '" + r.datatype +
               "'; zelcancel reads ci16_le, ci8, cu8 and cf32_le";
    }
    if (r.channels != 1) {
        return quoted + " holds " + std::to_string(r.channels) + " channels; zelcancel reads one";
    }
    if (r.metadataOnly) {
        return quoted + " has no samples (core:metadata_only)";
    }
    if (s.input.formatGiven && s.input.format != *r.format) {
        return std::string("--format ") + FormatName(s.input.format) + " is not the recording's datatype '" +
               r.datatype + "'";
    }
    if (s.sampleRate == 0) {
        if (!r.sampleRate) {
            return quoted + " gives no core:sample_rate; give SAMPLE_RATE";
        }
        const double rate = *r.sampleRate;
        if (!(rate > 0.0) || rate > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            return quoted + " gives a sample rate of " + Number(rate) + " Hz, which zelcancel cannot use";
        }
        if (rate != std::floor(rate)) {
            return quoted + " gives a sample rate of " + Number(rate) +
                   " Hz, not a whole number; give SAMPLE_RATE (" + Number(std::floor(rate)) + " or " +
                   Number(std::ceil(rate)) + ")";
        }
        s.sampleRate = static_cast<std::int64_t>(rate);
    } else if (s.sampleRate > 0 && r.sampleRate) {
        const double given = static_cast<double>(s.sampleRate);
        const double rate = *r.sampleRate;
        const bool agrees = rate == std::floor(rate) ? given == rate : std::fabs(given - rate) < 1.0;
        if (!agrees) {
            return "SAMPLE_RATE " + std::to_string(s.sampleRate) + " is not the recording's sample rate (" +
                   Number(rate) + " Hz in " + quoted + "); give 0 to take it";
        }
    }
    s.input.format = *r.format;
    s.input.dataPath = r.dataPath;
    s.input.chunks = r.chunks;
    s.input.trailingBytes = r.trailingBytes;
    s.input.centreFrequency = r.frequency;
    return {};
}

} // namespace zel
