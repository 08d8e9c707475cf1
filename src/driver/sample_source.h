// SampleSource: the recording as the block driver reads it, sample after sample from the start sample on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
};

// Opens what settings name (a file, "-" for standard input, a FIFO, a SigMF recording), positioned at the start
// sample (a stream skips by reading). Nothing, with a message, on failure. Never blocks on a check: a FIFO is
// opened for reading as any reader of a FIFO does (waiting for its writer) only after all checks passed.
std::unique_ptr<SampleSource> OpenSampleSource(const RunSettings& settings, std::string& error);

} // namespace zel
