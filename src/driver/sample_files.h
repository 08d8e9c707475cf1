// Sample files: the input recording read at 64-bit sample offsets, and an output written to a temporary file in
// the output's folder that becomes the output only when the run succeeds.
//
// Both report failures as one-line messages through the std::string they are given; nothing is thrown.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/types.h"

namespace zel {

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
    // message on a read error. Fewer than count means the recording ended.
    std::int64_t Read(std::int64_t first, IqSample* destination, std::int64_t count, std::string& error);

private:
    int fd_ = -1;
    std::string path_;
    std::int64_t sampleCount_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile(); // removes the temporary file unless Commit succeeded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside path. False with a message when the folder does not take it.
    bool Create(const std::string& path, std::string& error);
    bool Write(const IqSample* samples, std::int64_t count, std::string& error);
    // Flushes and closes the temporary file and renames it to the output path.
    bool Commit(std::string& error);

private:
    void Discard();

    int fd_ = -1;
    std::string path_;
    std::string tempPath_;
    bool committed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary output of a run in progress before the process ends,
// and makes a file-size limit show up as a failed write instead of ending the process.
void InstallOutputCleanupOnSignals();

} // namespace zel
