/*
 * Detects a recording that changes during a run by comparing two looks at its open descriptor. The
 * state is taken with FileStateOf before reading and handed to ChangedSince afterwards, which
 * returns an empty string or a message.
 */
#include "driver/sample_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zel {
namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string Reason() { return std::strerror(errno); }

} // namespace

FileState FileStateOf(int fd) {
    struct stat st {};
    FileState state;
    if (::fstat(fd, &st) == 0) {
        state.bytes = static_cast<std::int64_t>(st.st_size);
        state.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        state.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    }
    return state;
}

std::string ChangedSince(int fd, const FileState& before, const std::string& path) {
    struct stat st {};
    // Checked here because FileStateOf returns all zeros on failure, which would read as a file
    // shrunk to 0 bytes.
    if (::fstat(fd, &st) != 0) {
        return "cannot examine " + Quoted(path) + ": " + Reason();
    }
    const FileState now = FileStateOf(fd);
    if (now.bytes < before.bytes) {
        return Quoted(path) + " shrank while it was read (from " + std::to_string(before.bytes) + " to " +
               std::to_string(now.bytes) + " bytes)";
    }
    // Growth passes whatever the times say, since appending also moves them: 4000 to 4096 bytes is
    // accepted, 4000 to 4000 with a new time is not.
    if (now.bytes == before.bytes && (now.modifiedSeconds != before.modifiedSeconds ||
                                      now.modifiedNanoseconds != before.modifiedNanoseconds)) {
        return Quoted(path) + " was changed while it was read";
    }
    return {};
}

} // namespace zel
