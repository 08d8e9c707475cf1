// Test helper: a chain set up and run over blocks in memory, without files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/block_sizes.h"
#include "driver/chain_operations.h"
#include "driver/memory_run.h"
#include "driver/run_sizes.h"
#include "driver/settings.h"

namespace zel::test {

// Prepare and Begin as the driver calls them; the first message, or empty.
inline std::string BeginChain(ChainOperations& chain, const RunSettings& s) {
    std::string error =
        chain.Prepare(s.sampleRate, s.bandwidth, static_cast<int>(BlockSizesFor(s.blockExponent).overlap));
    if (error.empty()) {
        error = chain.Begin(s, ComputeRunSizes(s, chain));
    }
    return error;
}

// One block of N samples (copied from `samples`, zero beyond them) of which count are the block's.
inline MemoryBlock Block(const std::vector<ComplexValue>& samples, int blockLength, int count) {
    MemoryBlock block{std::vector<ComplexValue>(static_cast<std::size_t>(blockLength), ComplexValue{0.0, 0.0}), count};
    std::copy(samples.begin(), samples.begin() + std::min<std::ptrdiff_t>(blockLength,
                                                                          static_cast<std::ptrdiff_t>(samples.size())),
              block.samples.begin());
    return block;
}

// A stretch cut into blocks as the framing cuts it: block b from sample b (N - N/32), N samples or what is left;
// the last block is the one that reaches the stretch's end.
inline std::vector<MemoryBlock> CutIntoBlocks(const std::vector<ComplexValue>& stretch, int blockLength) {
    std::vector<MemoryBlock> blocks;
    const std::size_t step = static_cast<std::size_t>(blockLength - blockLength / 32);
    for (std::size_t first = 0; first < stretch.size(); first += step) {
        const std::size_t count = std::min(stretch.size() - first, static_cast<std::size_t>(blockLength));
        const std::vector<ComplexValue> part(stretch.begin() + static_cast<std::ptrdiff_t>(first),
                                             stretch.begin() + static_cast<std::ptrdiff_t>(first + count));
        blocks.push_back(Block(part, blockLength, static_cast<int>(count)));
        if (first + count == stretch.size()) {
            break;
        }
    }
    return blocks;
}

} // namespace zel::test
