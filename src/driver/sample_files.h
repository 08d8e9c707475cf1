// Sample files: the input recording read at 64-bit sample offsets, and the residual written into a file staged in
// the run's OutputCommit (driver/output_files.h), which puts it in place with the run's other files when the run
// succeeds.
//
// Both report failures as one-line messages through the std::string they are given; nothing is thrown.
#pragma once

#include <cstdint>
#include <string>

#include "driver/output_files.h"
#include "dsp/types.h"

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

class InputRecording {
public:
    InputRecording() = default;
    ~InputRecording();
    InputRecording(const InputRecording&) = delete;
    InputRecording& operator=(const InputRecording&) = delete;

    // Opens a regular file for reading; false with a message otherwise.
    bool Open(const std::string& path, std::string& error);
    // Whole samples in the file (a trailing partial sample is not counted).
    std::int64_t SampleCount() const { return sampleCount_; }
    // Device and inode, to tell whether another path names the same file.
    std::uint64_t Device() const { return device_; }
    std::uint64_t Inode() const { return inode_; }
    // Reads up to count whole samples starting at sample index first; returns the number read, or -1 with a
    // message on a read error. Fewer than count means the recording ended. A recording that changed since it was
    // opened is a read error: one that ends before the length seen at Open, or was rewritten (modified at the same
    // or a smaller length); one that grew (still being recorded) is read up to the length seen at Open.
    std::int64_t Read(std::int64_t first, IqSample* destination, std::int64_t count, std::string& error);

private:
    int fd_ = -1;
    std::string path_;
    std::int64_t sampleCount_ = 0;
    FileState opened_; // as it was at Open
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// The residual as the block walk writes it: int16 I/Q samples, into a file staged in the run's OutputCommit.
class OutputFile {
public:
    // Stages path in files (a temporary file beside it, or standard output for "-"). False with a message when
    // the folder does not take it.
    bool Create(OutputCommit& files, const std::string& path, std::string& error);
    bool Write(const IqSample* samples, std::int64_t count, std::string& error);

private:
    OutputCommit* files_ = nullptr;
    int index_ = -1;
};

} // namespace zel
