// ResidualSink: the residual, shifted back up, written in the residual's format (ci16 or cf32,
// driver/sample_formats.h) into a file staged in the run's OutputCommit (or to standard output), counting the
// samples that ci16 saturates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/output_files.h"
#include "driver/sample_formats.h"
#include "dsp/types.h"

namespace zel {

class ResidualSink {
public:
    // Stages path ("-": standard output) in files; Ok() tells whether that worked, error why not.
    ResidualSink(OutputCommit& files, const std::string& path, SampleFormat format, std::string& error);
    bool Ok() const { return index_ >= 0; }

    // Appends count values in the chain's units; false with a message when the write fails.
    bool Write(const ComplexValue* residual, std::int64_t count, std::string& error);
    // Samples written so far with a part saturated to the int16 range (ci16; driver/sample_formats.h); 0 for cf32.
    std::int64_t Saturated() const { return saturated_; }

private:
    OutputCommit& files_;
    SampleFormat format_;
    int index_ = -1;
    std::vector<unsigned char> bytes_;
    std::int64_t saturated_ = 0;
};

} // namespace zel
