// What the machine can give this process now: the least of the system's available memory (MemAvailable in
// /proc/meminfo, else the physical memory), the memory cgroup's limit less its use (cgroup v2, this process's group
// and its parents), and the soft limits RLIMIT_AS and RLIMIT_DATA less what the process already maps.
// AvailableAddressSpace: RLIMIT_AS (ulimit -v) less the address space the process already maps, alone: address
// space reserved but never touched (the threads' malloc arenas) counts against it, not against the memory.
#pragma once

#include <cstdint>
#include <optional>

namespace zel {

// Bytes; nothing when no source can be read.
std::optional<std::uint64_t> AvailableMemory();
std::optional<std::uint64_t> AvailableAddressSpace();

} // namespace zel
