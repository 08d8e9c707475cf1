// What a SigMF recording's metadata says that a residual of it can carry over: its global fields, its captures and
// its annotations, as they were written, kept within kMaxCarriedBytes (an estimate of the memory the kept values
// take) whatever the metadata holds. A member, capture or annotation that would go beyond the bound is left out as
// a whole and `partial` says so; the rest keeps its order.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zel {

inline constexpr std::int64_t kMaxCarriedBytes = std::int64_t{4} << 20;

struct SigmfCarried {
    nlohmann::ordered_json global = nlohmann::ordered_json::object();     // every member of global kept
    nlohmann::ordered_json captures = nlohmann::ordered_json::array();    // the capture segments kept (objects)
    nlohmann::ordered_json annotations = nlohmann::ordered_json::array(); // the annotation segments kept (objects)
    // Something was left out for the bound.
    bool partial = false;
};

// The carried parts of metadata text (already known to be SigMF metadata); a second pass over the text that keeps
// at most kMaxCarriedBytes (or `bound`) of values.
SigmfCarried ReadCarriedMetadata(const std::string& text, std::int64_t bound = kMaxCarriedBytes);

} // namespace zel
