// Sample sources: the recording read in order, converted into the chain's units (driver/sample_formats.h).
//
// A file (a regular file, or a SigMF recording's dataset) is read from the start sample on, stretch by stretch as
// its DataChunks lay it out, up to the length it had when it was opened (less core:trailing_bytes); a file that
// changes meanwhile (ChangedSince, driver/sample_files.h) fails the read. A stream (standard input "-", a FIFO, a
// character device) is read as it comes: the samples before the start sample are read and dropped, and the stream
// ends where its writer stops; a trailing partial sample is never returned. A SigMF dataset read as a stream skips
// its captures' header bytes as the file reader does, and holds back its core:trailing_bytes (at most 16 MiB) until
// the stream ends.
//
// OpenSampleSource looks at the input by name only (stat) and never waits: a FIFO is opened by the first Read, as
// any reader of a FIFO opens it, waiting there for its writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "driver/sample_formats.h"
#include "driver/settings.h"
#include "dsp/types.h"

namespace zel {

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Reads the next up to `count` samples in recording order, converted into the chain's int16 units as
    // doubles (ci16 v; cs8 v*256; cu8 (v-127.5)*256; cf32 v*32768; no rounding). Returns the number read: fewer
    // than count only where the recording (or the stream) ends; -1 with a one-line message in `error` on failure,
    // including a file that shrank or changed under the tool.
    virtual std::int64_t Read(ComplexValue* destination, std::int64_t count, std::string& error) = 0;
    // Samples in the recording from the first one the source starts at, when known (files); -1 for a stream.
    virtual std::int64_t Remaining() const = 0;

    // What the reads so far repaired (cf32 parts that were not finite numbers read as 0, parts beyond the chain's
    // range clipped; driver/sample_formats.h), first counted from the recording's first sample. For the run's
    // report.
    const SampleRepairs& Repairs() const { return repairs_; }

protected:
    // name: the recording as messages name it; warnings: where the one warning about repaired samples goes
    // (nothing: nowhere).
    SampleSource(std::string name, std::FILE* warnings) : name_(std::move(name)), warnings_(warnings) {}
    // Converts count samples whose first is the recording's sample `index`, counting what is repaired; the first
    // repair gives one warning.
    void Convert(SampleFormat format, const unsigned char* bytes, ComplexValue* destination, std::int64_t count,
                 std::int64_t index);
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::FILE* warnings_;
    SampleRepairs repairs_;
};

// Opens what settings name (a file, "-" for standard input, a FIFO, a SigMF recording), positioned at the start
// sample (a stream skips by reading). Nothing, with a message, on failure: a file shorter than its metadata's header
// and trailing bytes, a standard input not open for reading. Never blocks: a FIFO is opened for reading by the
// first Read (a failure to open it is that Read's).
// The samples' format and layout come from settings.input (a SigMF recording's are filled in by
// ApplySigmfRecording, driver/sigmf_recording.h); the file read is settings.input.dataPath when it is set.
// Repaired samples are told of by one line on `warnings` ("zelcancel: warning: ...") at the first of them; with the
// default, stderr, by one line in the whole process (a piece reads its stretch's first block twice).
std::unique_ptr<SampleSource> OpenSampleSource(const RunSettings& settings, std::string& error,
                                               std::FILE* warnings = stderr);

} // namespace zel
