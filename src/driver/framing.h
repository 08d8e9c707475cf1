// Block framing: one run of the tool.
//
// The stretch start ... start + count - 1 of the recording is walked in blocks of N = 2^L samples that overlap by
// m = 2^(L-5); every block is shifted down by the carrier offset, run through the chain, shifted back up and
// written without its overlap margins: block 0 writes its first E - h samples (h = m/2), every later block the
// E - m samples from h on, and the last block h more. Both oscillators' counters move back by m with the input,
// so the shifts follow one continuous phase ramp across the run.
//
// The number of blocks is ceil((count - N) / (N - m)) + 1, at least 1. A block that reads fewer than N samples
// has reached the end of the recording and is the last block: it writes everything from its offset on.
// The output is written to a temporary file that becomes the output only when the whole run succeeds.
//
// Threads: with settings.threads above 1 and a chain that splits its blocks (ChainOperations::SplitsBlocks), the
// blocks are filtered and rebuilt on that many worker threads while the calling thread reads, cancels in block
// order and writes; at most threads + 2 blocks are in flight. The output is the same bit for bit as with 1 thread.
#pragma once

#include <cstdint>
#include <string>

#include "driver/chain.h"
#include "driver/settings.h"

namespace zel {

inline constexpr int kMinBlockExponent = 6;
inline constexpr int kMaxBlockExponent = 26;
// Most threads a run may rebuild blocks on (RunSettings::threads).
inline constexpr int kMaxThreads = 64;

// Block count for a run; count >= 1, 2 <= m < N.
std::int64_t BlockCount(std::int64_t count, int blockLength, int overlap);

// Checks the values that the driver itself relies on; an empty string when they are usable.
std::string CheckRunSettings(const RunSettings& settings);

enum class RunStatus {
    kSuccess,          // the output is complete and in place
    kInvalidArguments, // a value of the command line cannot be used
    kFailed,           // a file could not be opened, read, created or written, or the run does not fit in memory
};

// Runs the whole tool with the given chain. On anything but success, error holds a one-line message, no output
// file is left behind and an existing file of the output's name is untouched.
RunStatus RunCancellation(const RunSettings& settings, ChainOperations& chain, std::string& error);

// The same with the cancellation chain.
RunStatus RunCancellation(const RunSettings& settings, std::string& error);

} // namespace zel
