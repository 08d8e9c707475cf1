/*
 * Asks several independent sources how many bytes are left and keeps the smallest answer. The
 * helpers for cgroups and resource limits report a source that sets no bound as kUnbounded, which
 * drops out of std::min; only the two public functions turn it into an empty optional. Nothing is
 * cached, so each call reads the sources again and its result is a snapshot.
 */
#include "driver/available_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace zel {
namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects the overflow before the unsigned product could wrap to a small
    // number.
    return b != 0 && a > kUnbounded / b ? kUnbounded : a * b;
}

// A value of /proc/meminfo or /proc/self/status given in kB ("MemAvailable:  22140000 kB"), in bytes.
std::optional<std::uint64_t> ProcField(const char* path, const std::string& field) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The colon test demands the whole name: "VmData" must not be satisfied by a longer name
        // that merely begins with it.
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':') {
            std::istringstream values(line.substr(field.size() + 1));
            std::uint64_t kilobytes = 0;
            if (values >> kilobytes) {
                return SaturatingProduct(kilobytes, 1024);
            }
        }
    }
    return std::nullopt;
}

// A number alone in a file (cgroup files); nothing for "max", a missing file or other text.
std::optional<std::uint64_t> FileNumber(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

// What the cgroup v2 memory limits leave: the least of limit - use over this process's group and its parents.
std::uint64_t CgroupRoom() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::string group;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "0::") == 0) {
            group = line.substr(3);
        }
    }
    // The walk below needs a leading slash: without one, rfind could find nothing, substr would
    // return the same string and the loop would never end.
    if (group.empty() || group[0] != '/') {
        return kUnbounded;
    }
    std::uint64_t room = kUnbounded;
    for (;;) {
        const std::string folder = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
        const std::optional<std::uint64_t> limit = FileNumber(folder + "/memory.max");
        if (limit) {
            const std::uint64_t used = FileNumber(folder + "/memory.current").value_or(0);
            // Use can exceed the limit, and the unsigned difference would then wrap to a huge
            // value; a limit of 100 with 120 used leaves 0.
            room = std::min(room, *limit > used ? *limit - used : 0);
        }
        if (group == "/") {
            break;
        }
        const std::size_t slash = group.rfind('/');
        // "/a/b" becomes "/a", then "/", where the loop stops after checking that level too.
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return room;
}

// What a soft resource limit leaves beyond what the process already uses (a /proc/self/status field).
std::uint64_t LimitRoom(int resource, const char* usedField) {
    struct rlimit limit {};
    // A limit that cannot be queried counts as no limit.
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kUnbounded;
    }
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    const std::uint64_t used = ProcField("/proc/self/status", usedField).value_or(0);
    return cap > used ? cap - used : 0;
}

} // namespace

std::optional<std::uint64_t> AvailableMemory() {
    std::optional<std::uint64_t> system = ProcField("/proc/meminfo", "MemAvailable");
    if (!system) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        // sysconf returns -1 on failure, which the cast to unsigned would turn into an enormous
        // size.
        if (pages > 0 && pageSize > 0) {
            system = SaturatingProduct(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
        }
    }
    std::uint64_t room = system.value_or(kUnbounded);
    room = std::min(room, CgroupRoom());
    room = std::min(room, LimitRoom(RLIMIT_AS, "VmSize"));
    room = std::min(room, LimitRoom(RLIMIT_DATA, "VmData"));
    // Zero is a real answer, no room left, and stays distinct from the empty result.
    if (room == kUnbounded) {
        return std::nullopt;
    }
    return room;
}

std::optional<std::uint64_t> AvailableAddressSpace() {
    const std::uint64_t room = LimitRoom(RLIMIT_AS, "VmSize");
    if (room == kUnbounded) {
        return std::nullopt;
    }
    return room;
}

} // namespace zel
