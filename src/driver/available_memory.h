// What the machine can give this process now: the least of the system's available memory (MemAvailable in
// /proc/meminfo, else the physical memory), the memory cgroup's limit less its use (cgroup v2, this process's group
// and its parents), and the soft limits RLIMIT_AS and RLIMIT_DATA less what the process already maps.
#pragma once

#include <cstdint>
#include <optional>

namespace zel {

// Bytes; nothing when no source can be read.
std::optional<std::uint64_t> AvailableMemory();

} // namespace zel
