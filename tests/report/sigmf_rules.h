// Test helper: the SigMF rules the metadata of the residual relies on, as a checker that lists what it finds wrong.
//
// Top level: an object with "global" (object), "captures" (array) and "annotations" (array). global: the required
// core:datatype (a dataset format string: c or r, then f32/f64/i32/i16/i8/u32/u16/u8, then _le or _be for the
// multi-byte types) and core:version (text "X.Y.Z"); core:sample_rate a number above 0, core:dataset and
// core:description text. captures and annotations: sorted by core:sample_start, an unsigned integer in each
// segment; annotations: core:sample_count an unsigned integer, frequency edges numbers with lower <= upper.
#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::test {

inline std::vector<std::string> SigmfProblems(const nlohmann::json& meta) {
    std::vector<std::string> problems;
    const auto need = [&](bool ok, const std::string& what) {
        if (!ok) {
            problems.push_back(what);
        }
        return ok;
    };
    if (!need(meta.is_object(), "the metadata is not an object")) {
        return problems;
    }
    for (const char* key : {"global", "captures", "annotations"}) {
        need(meta.contains(key), std::string("no ") + key);
    }
    if (need(meta.contains("global") && meta["global"].is_object(), "global is not an object")) {
        const nlohmann::json& g = meta["global"];
        need(g.contains("core:datatype") && g["core:datatype"].is_string() &&
                 std::regex_match(g["core:datatype"].get<std::string>(),
                                  std::regex("[cr]((f32|f64|i32|i16|u32|u16)_(le|be)|i8|u8)")),
             "core:datatype missing or not a dataset format");
        need(g.contains("core:version") && g["core:version"].is_string() &&
                 std::regex_match(g["core:version"].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")),
             "core:version missing or not X.Y.Z");
        need(!g.contains("core:sample_rate") ||
                 (g["core:sample_rate"].is_number() && g["core:sample_rate"].get<double>() > 0.0),
             "core:sample_rate not a number above 0");
        for (const char* key : {"core:dataset", "core:description", "core:recorder"}) {
            need(!g.contains(key) || g[key].is_string(), std::string(key) + " is not text");
        }
    }
    for (const char* list : {"captures", "annotations"}) {
        if (!need(meta.contains(list) && meta[list].is_array(), std::string(list) + " is not an array")) {
            continue;
        }
        std::uint64_t previous = 0;
        for (const nlohmann::json& segment : meta[list]) {
            if (!need(segment.is_object() && segment.contains("core:sample_start") &&
                          segment["core:sample_start"].is_number_unsigned(),
                      std::string(list) + ": a segment without an unsigned core:sample_start")) {
                continue;
            }
            const auto start = segment["core:sample_start"].get<std::uint64_t>();
            need(start >= previous, std::string(list) + " not sorted by core:sample_start");
            previous = start;
            if (std::string(list) == "annotations") {
                need(segment.contains("core:sample_count") && segment["core:sample_count"].is_number_unsigned(),
                     "annotation without an unsigned core:sample_count");
                const bool lower = segment.contains("core:freq_lower_edge");
                const bool upper = segment.contains("core:freq_upper_edge");
                if (lower || upper) {
                    need(lower && upper && segment["core:freq_lower_edge"].is_number() &&
                             segment["core:freq_upper_edge"].is_number() &&
                             segment["core:freq_lower_edge"].get<double>() <=
                                 segment["core:freq_upper_edge"].get<double>(),
                         "frequency edges not a pair of numbers, lower first");
                }
            } else {
                need(!segment.contains("core:global_index") || segment["core:global_index"].is_number_unsigned(),
                     "core:global_index not unsigned");
            }
        }
    }
    return problems;
}

// What a validator command (a shell command that prints one line per problem and then "status $?") printed: the
// problems, empty when it ended with status 0; its whole output otherwise (it did not run as it should).
inline std::string ValidatorProblems(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, got);
        }
        ::pclose(pipe);
    }
    const std::string ok = "status 0\n";
    if (output.size() >= ok.size() && output.compare(output.size() - ok.size(), ok.size(), ok) == 0) {
        return output.substr(0, output.size() - ok.size());
    }
    return output.empty() ? "the validator did not run" : output;
}

// What SigMF's official schema (tests/report/data/sigmf-schema.json) finds wrong with a metadata file, one line
// per problem; empty when it is valid. Validated by Debian's python3-jsonschema.
inline std::string SchemaProblems(const std::string& metaPath) {
    const std::string command =
        "/usr/bin/python3 -c 'import json, sys, jsonschema\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "meta = json.load(open(sys.argv[2]))\n"
        "for e in jsonschema.Draft202012Validator(schema).iter_errors(meta): print(e.message)' "
        "'" ZEL_SOURCE_DIR "/tests/report/data/sigmf-schema.json' '" +
        metaPath + "' 2>&1; echo status $?";
    return ValidatorProblems(command);
}

} // namespace zel::test
