#include "driver/sample_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/open_line.h"
#include "driver/quoted_name.h"
#include "driver/sample_files.h"

namespace zel {
namespace {

std::string Reason() { return std::strerror(errno); }

// Samples are converted through a byte buffer of at most this many samples at a time.
constexpr std::int64_t kPieceSamples = 1 << 16;

class FileSource : public SampleSource {
public:
    FileSource(int fd, std::string path, const InputLayout& layout, std::int64_t total, std::int64_t start,
               std::FILE* warnings)
        : SampleSource("'" + path + "'", warnings), fd_(fd), path_(std::move(path)), format_(layout.format),
          bytesPerSample_(BytesPerSample(layout.format)), chunks_(layout.chunks), total_(total),
          position_(std::min(start, total)), opened_(FileStateOf(fd)) {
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
            Convert(format_, bytes_.data(), destination + done, take, position_);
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
            // total_ came from the size at opening, so an end of file here means the file got
            // shorter. The message from ChangedSince is preferred, with a general one when it
            // reports nothing.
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

// The most core:trailing_bytes a stream is read with: they are known to be trailing only once the stream has ended,
// so the reader holds that many bytes back.
constexpr std::int64_t kMaxStreamTrailingBytes = std::int64_t{16} << 20;

class StreamSource : public SampleSource {
public:
    // fd < 0: the FIFO at path is opened by the first Read (a FIFO's reader waits there for its writer).
    StreamSource(int fd, bool owned, std::string path, std::string name, const InputLayout& layout, std::int64_t start,
                 std::FILE* warnings)
        : SampleSource(std::move(name), warnings), fd_(fd), owned_(owned), path_(std::move(path)),
          format_(layout.format), bytesPerSample_(BytesPerSample(layout.format)), trailing_(layout.trailingBytes),
          skip_(start) {
        // The header bytes before each chunk's first sample: the growth of byteOffset - firstSample * size.
        std::int64_t before = 0;
        for (const DataChunk& chunk : layout.chunks) {
            std::int64_t headers = 0;
            if (__builtin_mul_overflow(chunk.firstSample, bytesPerSample_, &headers) ||
                __builtin_sub_overflow(chunk.byteOffset, headers, &headers)) {
                headers = before;
            }
            chunks_.push_back({chunk.firstSample, std::max<std::int64_t>(0, headers - before)});
            before = std::max(before, headers);
        }
    }
    ~StreamSource() override {
        if (owned_ && fd_ >= 0) {
            ::close(fd_);
        }
    }

    std::int64_t Read(ComplexValue* destination, std::int64_t count, std::string& error) override {
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                error = "cannot open " + Name() + ": " + Reason();
                return -1;
            }
        }
        while (skip_ > 0 && !ended_) {
            const std::int64_t got = Next(nullptr, std::min(skip_, kPieceSamples), error);
            if (got < 0) {
                return -1;
            }
            skip_ -= got;
        }
        std::int64_t done = 0;
        while (done < count && !ended_) {
            const std::int64_t got = Next(destination + done, std::min(count - done, kPieceSamples), error);
            if (got < 0) {
                return -1;
            }
            done += got;
        }
        return done;
    }

    std::int64_t Remaining() const override { return -1; }

private:
    struct Chunk {
        std::int64_t firstSample;
        std::int64_t headerBytes; // skipped before its first sample
    };

    // The next up to `samples` samples, converted into destination (dropped when it is null); fewer where a chunk
    // or the stream ends; -1 on failure. A chunk's header bytes are skipped where its samples begin.
    std::int64_t Next(ComplexValue* destination, std::int64_t samples, std::string& error) {
        while (next_ < chunks_.size() && chunks_[next_].firstSample <= sample_) {
            if (!Discard(chunks_[next_].headerBytes, error)) {
                return -1;
            }
            ++next_;
            if (ended_) {
                return 0;
            }
        }
        if (next_ < chunks_.size()) {
            samples = std::min(samples, chunks_[next_].firstSample - sample_);
        }
        const std::int64_t wanted = samples * bytesPerSample_;
        if (!Fill(wanted, error)) {
            return -1;
        }
        std::int64_t got = std::min(wanted, Payload());
        if (got < wanted) {
            ended_ = true; // what is left is a partial sample (dropped) and the trailing bytes
        }
        got /= bytesPerSample_;
        if (destination != nullptr) {
            Convert(format_, buffer_.data() + begin_, destination, got, sample_);
        }
        begin_ += static_cast<std::size_t>(got * bytesPerSample_);
        sample_ += got;
        return got;
    }

    // Drops `bytes` bytes of the stream (fewer where it ends).
    bool Discard(std::int64_t bytes, std::string& error) {
        while (bytes > 0) {
            const std::int64_t piece = std::min(bytes, kPieceSamples * 8);
            if (!Fill(piece, error)) {
                return false;
            }
            const std::int64_t take = std::min(piece, Payload());
            begin_ += static_cast<std::size_t>(take);
            bytes -= take;
            if (take < piece) {
                ended_ = true;
                return true;
            }
        }
        return true;
    }

    // Bytes buffered that are surely not trailing bytes.
    std::int64_t Payload() const {
        return std::max<std::int64_t>(0, static_cast<std::int64_t>(end_ - begin_) - trailing_);
    }

    // Reads until `bytes` bytes beyond the trailing bytes are buffered, or the stream ends; false on failure.
    bool Fill(std::int64_t bytes, std::string& error) {
        const auto needed = static_cast<std::size_t>(bytes + trailing_);
        if (end_ - begin_ >= needed || eof_) {
            return true;
        }
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() < needed) {
            buffer_.resize(needed);
        }
        while (end_ < needed) {
            const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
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
                error = "cannot read " + Name() + ": " + Reason();
                return false;
            }
            if (got == 0) {
                eof_ = true;
                break;
            }
            end_ += static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    bool owned_;
    std::string path_; // opened by the first read when fd_ < 0
    SampleFormat format_;
    std::int64_t bytesPerSample_;
    std::int64_t trailing_; // bytes after the last sample, held back until the stream ends
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;              // the first chunk whose header is still to be skipped
    std::int64_t sample_ = 0;           // the recording's index of the next sample
    std::int64_t skip_;                 // samples still to drop before the start sample
    bool eof_ = false;                  // the stream has ended
    bool ended_ = false;                // and every sample it holds has been handed out
    std::vector<unsigned char> buffer_; // bytes read, [begin_, end_) not yet handed out
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace

void SampleSource::Convert(SampleFormat format, const unsigned char* bytes, ComplexValue* destination,
                           std::int64_t count, std::int64_t index) {
    const SampleRepairs repaired = ToChainUnits(format, bytes, destination, count);
    if (!repaired.Any()) {
        return;
    }
    const bool firstOfSource = !repairs_.Any();
    repairs_.notNumbers += repaired.notNumbers;
    repairs_.clipped += repaired.clipped;
    if (!firstOfSource) {
        return;
    }
    repairs_.first = index + repaired.first;
    repairs_.firstNotNumber = repaired.firstNotNumber;
    // stderr hears of it once in the process; another stream once per source.
    static std::atomic<bool> toldStderr{false};
    if (warnings_ == nullptr || (warnings_ == stderr && toldStderr.exchange(true))) {
        return;
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "full scale (+-%.1f)", kCf32Limit);
    const std::string where = "sample " + std::to_string(repairs_.first) + " of " + name_;
    const std::string text =
        repaired.firstNotNumber
            ? where + " is not a finite number: it and any other such part is read as 0, and a part beyond " + limit +
                  " is clipped to it"
            : where + " lies beyond " + limit + ": it and any other such part is clipped to it, and a part that is " +
                  "not a finite number is read as 0";
    EndOpenLine(warnings_); // a progress line on the same stream
    std::fprintf(warnings_, "zelcancel: warning: %s (only the first such sample is named)\n", OnOneLine(text).c_str());
}

std::unique_ptr<SampleSource> OpenSampleSource(const RunSettings& s, std::string& error, std::FILE* warnings) {
    const InputLayout& layout = s.input;
    if (s.inputPath == "-") {
        const int mode = ::fcntl(STDIN_FILENO, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY) {
            // Closed when the tool started (it then holds the null device for writing only, src/app/main.cpp).
            error = "cannot read standard input: it is not open for reading";
            return nullptr;
        }
        return std::make_unique<StreamSource>(STDIN_FILENO, false, "-", "standard input", layout, s.startSample,
                                              warnings);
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
        if (layout.trailingBytes > kMaxStreamTrailingBytes) {
            error = quoted + " is not a regular file, and a stream is read with at most " +
                    std::to_string(kMaxStreamTrailingBytes >> 20) + " MiB of core:trailing_bytes (its metadata gives " +
                    std::to_string(layout.trailingBytes) + ")";
            return nullptr;
        }
        if (S_ISFIFO(named.st_mode)) {
            // Opened by the first read, where its reader waits for the writer: the caller can still refuse the run
            // (a stream cut into pieces) without waiting.
            return std::make_unique<StreamSource>(-1, true, path, quoted, layout, s.startSample, warnings);
        }
        // A device is opened without waiting.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error = "cannot open " + quoted + ": " + Reason();
            return nullptr;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return std::make_unique<StreamSource>(fd, true, path, quoted, layout, s.startSample, warnings);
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
    return std::make_unique<FileSource>(fd, path, layout, total, s.startSample, warnings);
}

} // namespace zel
