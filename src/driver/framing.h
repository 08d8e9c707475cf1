// Block framing: one run of the tool.
//
// The stretch start ... start + count - 1 of the recording is walked in blocks of N = 2^L samples that overlap by
// m = 2^(L-5); every block is shifted down by the carrier offset, run through the chain, shifted back up and
// written without its overlap margins: block 0 writes its first E - h samples (h = m/2), every later block the
// E - m samples from h on, and the last block h more. Both oscillators' counters move back by m with the blocks,
// so the shifts follow one continuous phase ramp across the run.
//
// The recording is read once, in order: a block's first m samples are the last m of the block before it, kept in
// memory; samples read for the chain's preview are kept and handed on to the blocks. The number of blocks is
// ceil((count - N) / (N - m)) + 1, at least 1. A block that reads fewer than N samples has reached the end of the
// recording and is the last block: it writes everything from its offset on. The output is written to a temporary
// file that becomes the output only when the whole run succeeds.
//
// The chain's steps run in the block walk (block_walk.h): on the calling thread with settings.threads 1, else on
// that many worker threads while the calling thread reads and writes. The output is the same bit for bit either
// way.
//
// Observer: a RunObserver given to RunCancellation hears of every block after it is written, in block order, on
// the calling thread, with what the chain estimated and the run's set-up as the block saw them, the received
// block and the residual. It only reads, so the output is the same with or without one.
#pragma once

#include <cstdint>
#include <string>

#include "driver/block_pipeline.h"
#include "driver/block_sizes.h"
#include "driver/output_files.h"
#include "driver/run_observer.h"
#include "driver/settings.h"

namespace zel {

// Checks the values that the driver itself relies on; an empty string when they are usable.
std::string CheckRunSettings(const RunSettings& settings);

// Pieces (--piece K/P). The stretch's B blocks are shared out at block boundaries: piece K writes the blocks
// floor((K - 1) B / P) ... floor(K B / P) - 1, exactly as a run of the whole stretch writes them, so that the
// pieces' files one after another are the stretch's residual. It walks the chain's margins besides (blocks before
// for the chain to settle, blocks after for its look-ahead), which it does not write. B is what the recording holds
// from the start sample on, at most the count's blocks. With more pieces than blocks some pieces hold no block:
// their files are empty.
struct PieceLayout {
    std::int64_t walkFirst = 0;  // the first block of the stretch the run reads
    std::int64_t walkEnd = 0;    // one past the last
    std::int64_t writeFirst = 0; // the first block it writes
    std::int64_t writeEnd = 0;   // one past the last
};
// Blocks a recording holds with `remaining` samples from the start sample on (the last one short, or holding only
// the overlap when the recording ends on a block's end).
std::int64_t BlocksOfRecording(std::int64_t remaining, int blockLength, int overlap);
// The layout of a piece among `blocks`; a piece count of 0 walks and writes them all.
PieceLayout LayoutOfPiece(std::int64_t blocks, const Piece& piece, const PipelineMargins& margins);

enum class RunStatus {
    kSuccess,          // the output is complete and in place
    kInvalidArguments, // a value of the command line cannot be used
    kFailed,           // a file could not be opened, read, created or written, or the run does not fit in memory
};

class ChainOperations;

// Runs the whole tool with the given chain. On anything but success, error holds a one-line message, no output
// file is left behind and an existing file of the output's name is untouched. Without an observer the run does
// no work for one. outputFiles: the run's other files, staged by the caller (the observer writes them when the
// run finishes); the residual joins them and all are put in place together at the end. Without it the residual
// is put in place alone.
RunStatus RunCancellation(const RunSettings& settings, ChainOperations& chain, std::string& error,
                          RunObserver* observer = nullptr, OutputCommit* outputFiles = nullptr);

} // namespace zel
