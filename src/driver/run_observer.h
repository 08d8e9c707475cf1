// What a run tells those who watch it (reports, pictures, progress): RunObserver and the records it is handed.
// An observer only reads: the residual is the same bit for bit with or without one.
#pragma once

#include <cstdint>
#include <string>

#include "driver/block_estimates.h"
#include "driver/sample_formats.h"
#include "dsp/types.h"

namespace zel {

// What the driver tells an observer about one block, after the block has been written. The pointers are valid
// only during the call; reading them never changes a sample of the residual.
struct BlockRecord {
    std::int64_t index = 0;                    // block number, from 0
    std::int64_t firstSample = 0;              // the block's first sample, counted from the beginning of the recording
    int read = 0;                              // E: samples read
    int writtenOffset = 0;                     // the first sample of the block that went to the output (0 or h)
    int written = 0;                           // samples written from there
    const BlockEstimates* estimates = nullptr; // what the chain found; null for a chain that keeps no record
    const SetupFigures* setup = nullptr;       // the run's set-up; null for a chain that keeps no record
    const ComplexValue* received = nullptr;    // X: the block shifted down by the carrier offset, `read` values
    const ComplexValue* residual = nullptr;    // the residual before the up shift, `read` values
};

// The run's framing as counted before the first block.
struct RunLayout {
    std::int64_t blocks = 0;     // nblocks; a recording that ends early stops the run sooner; 0 when toEnd
    int blockLength = 0;         // N
    int overlap = 0;             // m
    bool toEnd = false;          // a stream run to its end (COUNT 0 or end): how many blocks it holds is not known
    std::int64_t sampleRate = 0; // Hz
};

// What the run changed of samples on their way in and out: the recording's samples the reader repaired (cf32
// parts that were not finite numbers, or beyond full scale), and the residual's samples with a part saturated to
// the int16 range when the residual is written as ci16 (0 for cf32).
struct SampleCounts {
    SampleRepairs inputRepairs;
    std::int64_t residualSaturated = 0;
};

// Watches a run without taking part in it. RunStarted comes after the chain's Begin; BlockDone once per block, in
// block order, from the calling thread, with the same content whatever the number of threads; RunFinished after
// the last block, before the output is put in place: a message from it fails the run and no output is left.
// RunCounted comes after the last block and before RunFinished, with the run's SampleCounts.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void RunStarted(const RunLayout& layout) = 0;
    virtual void BlockDone(const BlockRecord& record) = 0;
    virtual std::string RunFinished() = 0;
    virtual void RunCounted(const SampleCounts& /*counts*/) {}
};

} // namespace zel
