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
    if (::fstat(fd, &st) != 0) {
        return "cannot examine " + Quoted(path) + ": " + Reason();
    }
    const FileState now = FileStateOf(fd);
    if (now.bytes < before.bytes) {
        return Quoted(path) + " shrank while it was read (from " + std::to_string(before.bytes) + " to " +
               std::to_string(now.bytes) + " bytes)";
    }
    if (now.bytes == before.bytes && (now.modifiedSeconds != before.modifiedSeconds ||
                                      now.modifiedNanoseconds != before.modifiedNanoseconds)) {
        return Quoted(path) + " was changed while it was read";
    }
    return {};
}

InputRecording::~InputRecording() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool InputRecording::Open(const std::string& path, std::string& error) {
    path_ = path;
    // Looked at before it is opened: opening a FIFO or a device can wait for ever.
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        error = Quoted(path) + " is not a regular file";
        return false;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot open " + Quoted(path) + ": " + Reason();
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = "cannot examine " + Quoted(path) + ": " + Reason();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = Quoted(path) + " is not a regular file";
        return false;
    }
    opened_ = FileStateOf(fd_);
    sampleCount_ = opened_.bytes / static_cast<std::int64_t>(sizeof(IqSample));
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

std::int64_t InputRecording::Read(std::int64_t first, IqSample* destination, std::int64_t count,
                                  std::string& error) {
    if (first >= sampleCount_) {
        return 0;
    }
    if (count > sampleCount_ - first) {
        count = sampleCount_ - first; // whole samples only: a trailing partial sample is never read
    }
    auto* bytes = reinterpret_cast<char*>(destination);
    const std::int64_t wanted = count * static_cast<std::int64_t>(sizeof(IqSample));
    const off_t offset = static_cast<off_t>(first * static_cast<std::int64_t>(sizeof(IqSample)));
    std::int64_t done = 0;
    while (done < wanted) {
        const ssize_t got = ::pread(fd_, bytes + done, static_cast<std::size_t>(wanted - done), offset + done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot read " + Quoted(path_) + ": " + Reason();
            return -1;
        }
        if (got == 0) {
            break; // ends before the length seen at Open: ChangedSince says so
        }
        done += got;
    }
    error = ChangedSince(fd_, opened_, path_);
    if (!error.empty()) {
        return -1;
    }
    return done / static_cast<std::int64_t>(sizeof(IqSample));
}

bool OutputFile::Create(OutputCommit& files, const std::string& path, std::string& error) {
    files_ = &files;
    index_ = files.Stage(path, error);
    return index_ >= 0;
}

bool OutputFile::Write(const IqSample* samples, std::int64_t count, std::string& error) {
    return files_->Write(index_, samples, static_cast<std::size_t>(count) * sizeof(IqSample), error);
}

} // namespace zel
