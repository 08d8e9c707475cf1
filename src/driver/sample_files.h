// Sample files: whether a recording changed while it was read (its length and modification time), for the file
// sources (driver/sample_source.h).
#pragma once

#include <cstdint>
#include <string>

namespace zel {

// What tells whether a file changed since it was looked at: its length and modification time.
struct FileState {
    std::int64_t bytes = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
};
FileState FileStateOf(int fd);
// Empty when the open file fd still has the length it had (or more: a recording still being written) and has
// not been modified at that same length; otherwise the one-line reason ("'x' shrank while it was read ...").
std::string ChangedSince(int fd, const FileState& before, const std::string& path);

} // namespace zel
