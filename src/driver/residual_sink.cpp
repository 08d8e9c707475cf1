/*
 * Converts residual samples to the output format in pieces and appends each to the file staged at
 * construction.
 */
#include "driver/residual_sink.h"

#include <algorithm>

namespace zel {

ResidualSink::ResidualSink(OutputCommit& files, const std::string& path, SampleFormat format, std::string& error)
    : files_(files), format_(format), index_(files.Stage(path, error)) {}

bool ResidualSink::Write(const ComplexValue* residual, std::int64_t count, std::string& error) {
    constexpr std::int64_t kPiece = 1 << 16;
    const std::int64_t bytesPerSample = BytesPerSample(format_);
    // The buffer holds at most 65536 samples however large count is: 70000 go as 65536, then 4464.
    for (std::int64_t done = 0; done < count; done += kPiece) {
        const std::int64_t take = std::min(kPiece, count - done);
        bytes_.resize(static_cast<std::size_t>(take * bytesPerSample));
        // Counted before the write, so a piece whose write fails stays in the total.
        saturated_ += FromChainUnits(format_, residual + done, bytes_.data(), take);
        if (!files_.Write(index_, bytes_.data(), bytes_.size(), error)) {
            return false;
        }
    }
    return true;
}

} // namespace zel
