#include "driver/sample_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/sample_files.h"

namespace zel {
namespace {

std::string Reason() { return std::strerror(errno); }

// Samples are converted through a byte buffer of at most this many samples at a time.
constexpr std::int64_t kPieceSamples = 1 << 16;

class FileSource : public SampleSource {
public:
    FileSource(int fd, std::string path, const InputLayout& layout, std::int64_t total, std::int64_t start)
        : fd_(fd), path_(std::move(path)), format_(layout.format), bytesPerSample_(BytesPerSample(layout.format)),
          chunks_(layout.chunks), total_(total), position_(std::min(start, total)), opened_(FileStateOf(fd)) {
        if (chunks_.empty()) {
            chunks_.push_back(DataChunk{});
        }
    }
    ~FileSource() override { ::close(fd_); }

    std::int64_t Read(ComplexValue* destination, std::int64_t count, std::string& error) override {
        count = std::max<std::int64_t>(0, std::min(count, total_ - position_));
        std::int64_t done = 0;
        while (done < count) {
            // Within one chunk, at most one piece.
            const auto chunk = std::upper_bound(chunks_.begin(), chunks_.end(), position_,
                                                [](std::int64_t p, const DataChunk& c) { return p < c.firstSample; }) -
                               1;
            std::int64_t take = std::min(count - done, kPieceSamples);
            if (chunk + 1 != chunks_.end()) {
                take = std::min(take, (chunk + 1)->firstSample - position_);
            }
            const std::int64_t offset = chunk->byteOffset + (position_ - chunk->firstSample) * bytesPerSample_;
            if (!ReadBytes(offset, take * bytesPerSample_, error)) {
                return -1;
            }
            ToChainUnits(format_, bytes_.data(), destination + done, take);
            position_ += take;
            done += take;
        }
        error = ChangedSince(fd_, opened_, path_);
        return error.empty() ? done : -1;
    }

    std::int64_t Remaining() const override { return total_ - position_; }

private:
    bool ReadBytes(std::int64_t offset, std::int64_t wanted, std::string& error) {
        bytes_.resize(static_cast<std::size_t>(wanted));
        std::int64_t done = 0;
        while (done < wanted) {
            const ssize_t got = ::pread(fd_, bytes_.data() + done, static_cast<std::size_t>(wanted - done),
                                        static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = "cannot read '" + path_ + "': " + Reason();
                return false;
            }
            if (got == 0) {
                error = ChangedSince(fd_, opened_, path_);
                if (error.empty()) {
                    error = "'" + path_ + "' ended before the length it had when it was opened";
                }
                return false;
            }
            done += got;
        }
        return true;
    }

    int fd_;
    std::string path_;
    SampleFormat format_;
    std::int64_t bytesPerSample_;
    std::vector<DataChunk> chunks_;
    std::int64_t total_;    // samples in the file
    std::int64_t position_; // the next sample to read
    FileState opened_;
    std::vector<unsigned char> bytes_;
};

class StreamSource : public SampleSource {
public:
    StreamSource(int fd, bool owned, std::string name, SampleFormat format, std::int64_t start)
        : fd_(fd), owned_(owned), name_(std::move(name)), format_(format), bytesPerSample_(BytesPerSample(format)),
          skip_(start) {}
    ~StreamSource() override {
        if (owned_) {
            ::close(fd_);
        }
    }

    std::int64_t Read(ComplexValue* destination, std::int64_t count, std::string& error) override {
        while (skip_ > 0 && !ended_) {
            const std::int64_t take = std::min(skip_, kPieceSamples);
            const std::int64_t got = ReadSamples(take, error);
            if (got < 0) {
                return -1;
            }
            skip_ -= got;
        }
        std::int64_t done = 0;
        while (done < count && !ended_) {
            const std::int64_t got = ReadSamples(std::min(count - done, kPieceSamples), error);
            if (got < 0) {
                return -1;
            }
            ToChainUnits(format_, bytes_.data(), destination + done, got);
            done += got;
        }
        return done;
    }

    std::int64_t Remaining() const override { return -1; }

private:
    // Reads up to `samples` whole samples into bytes_, fewer only at the end of the stream; -1 on failure.
    std::int64_t ReadSamples(std::int64_t samples, std::string& error) {
        const std::int64_t wanted = samples * bytesPerSample_;
        bytes_.resize(static_cast<std::size_t>(wanted));
        std::int64_t done = 0;
        while (done < wanted) {
            const ssize_t got = ::read(fd_, bytes_.data() + done, static_cast<std::size_t>(wanted - done));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // A descriptor inherited in non-blocking mode: wait for the writer.
                    pollfd ready{fd_, POLLIN, 0};
                    ::poll(&ready, 1, -1);
                    continue;
                }
                error = "cannot read " + name_ + ": " + Reason();
                return -1;
            }
            if (got == 0) {
                ended_ = true; // a trailing partial sample is dropped
                break;
            }
            done += got;
        }
        return done / bytesPerSample_;
    }

    int fd_;
    bool owned_;
    std::string name_; // for messages: "standard input" or 'path'
    SampleFormat format_;
    std::int64_t bytesPerSample_;
    std::int64_t skip_; // samples still to drop before the start sample
    bool ended_ = false;
    std::vector<unsigned char> bytes_;
};

} // namespace

std::unique_ptr<SampleSource> OpenSampleSource(const RunSettings& s, std::string& error) {
    const InputLayout& layout = s.input;
    if (s.inputPath == "-") {
        const int mode = ::fcntl(STDIN_FILENO, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY) {
            // Closed when the tool started (it then holds the null device for writing only, src/app/main.cpp).
            error = "cannot read standard input: it is not open for reading";
            return nullptr;
        }
        return std::make_unique<StreamSource>(STDIN_FILENO, false, "standard input", layout.format, s.startSample);
    }
    const std::string path = layout.dataPath.empty() ? s.inputPath : layout.dataPath;
    const std::string quoted = "'" + path + "'";
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        error = "cannot open " + quoted + ": " + Reason();
        return nullptr;
    }
    if (S_ISDIR(named.st_mode)) {
        error = quoted + " is a folder";
        return nullptr;
    }
    if (!S_ISREG(named.st_mode)) {
        // A FIFO waits here for its writer, as any reader's does; a device is opened without waiting.
        const int flags = O_RDONLY | O_CLOEXEC | (S_ISFIFO(named.st_mode) ? 0 : O_NONBLOCK);
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0) {
            error = "cannot open " + quoted + ": " + Reason();
            return nullptr;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return std::make_unique<StreamSource>(fd, true, quoted, layout.format, s.startSample);
    }
    // Non-blocking, should the name have become a FIFO since it was looked at.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + quoted + ": " + Reason();
        return nullptr;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        error = quoted + " is not a regular file";
        ::close(fd);
        return nullptr;
    }
    // Whole samples between the chunks' headers and the trailing bytes: chunk i starts at byte
    // firstSample * bytesPerSample + the headers up to and including its own, and the last one runs on to the
    // trailing bytes. A file that ends before the last chunk's header does (or within the trailing bytes) does not
    // hold what its metadata says.
    const std::int64_t bytesPerSample = BytesPerSample(layout.format);
    const DataChunk last = layout.chunks.empty() ? DataChunk{} : layout.chunks.back();
    const auto fileBytes = static_cast<std::int64_t>(opened.st_size);
    std::int64_t needs = 0;
    if (__builtin_add_overflow(last.byteOffset, layout.trailingBytes, &needs) || needs > fileBytes) {
        error = quoted + " holds " + std::to_string(fileBytes) +
                " bytes, fewer than the header and trailing bytes its metadata gives (" +
                (needs >= 0 ? std::to_string(needs) : "more than 2^63") + ")";
        ::close(fd);
        return nullptr;
    }
    const std::int64_t total = last.firstSample + (fileBytes - needs) / bytesPerSample;
    return std::make_unique<FileSource>(fd, path, layout, total, s.startSample);
}

} // namespace zel
