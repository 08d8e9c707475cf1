#include "driver/sample_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zel {
namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string Reason() { return std::strerror(errno); }

// The temporary output of the run in progress, for the signal handler. Only one output is written at a time.
std::atomic<const char*> gTempPath{nullptr};

extern "C" void RemoveTempAndDie(int signo) {
    const char* path = gTempPath.load();
    if (path != nullptr) {
        ::unlink(path);
    }
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

} // namespace

InputRecording::~InputRecording() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool InputRecording::Open(const std::string& path, std::string& error) {
    path_ = path;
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
    sampleCount_ = static_cast<std::int64_t>(st.st_size) / static_cast<std::int64_t>(sizeof(IqSample));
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
            break; // the file shrank under us; what was read is all there is
        }
        done += got;
    }
    return done / static_cast<std::int64_t>(sizeof(IqSample));
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty() && !committed_) {
        gTempPath.store(nullptr);
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool OutputFile::Create(const std::string& path, std::string& error) {
    path_ = path;
    std::vector<char> pattern(path.begin(), path.end());
    const char suffix[] = ".partial-XXXXXX";
    pattern.insert(pattern.end(), suffix, suffix + sizeof(suffix)); // includes the terminating zero
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) {
        error = "cannot create " + Quoted(path) + ": " + Reason();
        return false;
    }
    tempPath_ = pattern.data();
    gTempPath.store(tempPath_.c_str());
    // mkstemp makes the file private; give it the permissions a newly created output would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    return true;
}

bool OutputFile::Write(const IqSample* samples, std::int64_t count, std::string& error) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    const std::int64_t wanted = count * static_cast<std::int64_t>(sizeof(IqSample));
    std::int64_t done = 0;
    while (done < wanted) {
        const ssize_t put = ::write(fd_, bytes + done, static_cast<std::size_t>(wanted - done));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot write " + Quoted(path_) + ": " + Reason();
            return false;
        }
        done += put;
    }
    return true;
}

bool OutputFile::Commit(std::string& error) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error = "cannot write " + Quoted(path_) + ": " + Reason();
        return false;
    }
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        error = "cannot create " + Quoted(path_) + ": " + Reason();
        return false;
    }
    committed_ = true;
    gTempPath.store(nullptr);
    tempPath_.clear();
    return true;
}

void InstallOutputCleanupOnSignals() {
    ::signal(SIGINT, RemoveTempAndDie);
    ::signal(SIGTERM, RemoveTempAndDie);
    ::signal(SIGHUP, RemoveTempAndDie);
    ::signal(SIGXFSZ, SIG_IGN);
}

} // namespace zel
