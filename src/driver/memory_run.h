// Runs a chain's block pipeline over blocks held in memory, without files or oscillators: for tests and benchmarks
// that look at the chain alone. The chain must have been prepared and begun (Prepare, Begin). Before block 0 the
// chain gets the preview it asks for (PreviewLength) from the stretch the blocks make up (block 0, then each
// later block's samples after its overlap), as the driver hands it.
#pragma once

#include <vector>

#include "driver/block_estimates.h"
#include "driver/chain_operations.h"
#include "dsp/types.h"

namespace zel {

struct MemoryBlock {
    std::vector<ComplexValue> samples; // N values; the chain's block is the first `count` of them, the rest is what
                                       // the block buffer holds after it
    int count = 0;                     // E
};

struct MemoryBlockResult {
    std::vector<ComplexValue> residual; // E values
    BlockEstimates estimates;           // what the chain found (default when it keeps no record)
    SetupFigures setup;                 // the run's set-up as the block saw it
};

// Block i's samples are blocks[i], placed as the framing places blocks (block i's first sample is i (N - N/32));
// the last block is the last of the list. Throws what a step throws.
std::vector<MemoryBlockResult> RunBlocksInMemory(ChainOperations& chain, const std::vector<MemoryBlock>& blocks,
                                                 int threads = 1);

} // namespace zel
