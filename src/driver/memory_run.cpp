#include "driver/memory_run.h"

#include <algorithm>
#include <stdexcept>

#include "driver/block_sizes.h"
#include "driver/block_walk.h"

namespace zel {
namespace {

class MemoryFeed final : public BlockFeed {
public:
    MemoryFeed(const std::vector<MemoryBlock>& blocks, std::vector<MemoryBlockResult>& results)
        : blocks_(blocks), results_(results) {}

    int Read(std::int64_t index, WalkSlotData& slot, const WalkSlotData* /*previous*/, bool& last,
             std::string& /*error*/) override {
        if (index >= static_cast<std::int64_t>(blocks_.size())) {
            return 0;
        }
        const MemoryBlock& block = blocks_[static_cast<std::size_t>(index)];
        const std::size_t n = std::min(block.samples.size(), slot.received.size());
        std::copy(block.samples.begin(), block.samples.begin() + static_cast<std::ptrdiff_t>(n),
                  slot.received.begin());
        last = index + 1 == static_cast<std::int64_t>(blocks_.size());
        // Placed as the framing places blocks: each N - m samples after the one before.
        const auto N = static_cast<std::int64_t>(slot.received.size());
        slot.first = index * (N - OverlapOf(N));
        return block.count;
    }

    bool Write(const WalkBlock& block, const BlockOutcome& outcome, WalkSlotData& /*slot*/,
               std::string& /*error*/) override {
        MemoryBlockResult result;
        // The values are copied, so the result does not depend on the walk's buffers afterwards.
        result.residual.assign(outcome.residual, outcome.residual + block.count);
        if (outcome.estimates != nullptr) {
            result.estimates = *outcome.estimates;
        }
        if (outcome.setup != nullptr) {
            result.setup = *outcome.setup;
        }
        results_.push_back(std::move(result));
        return true;
    }

private:
    // Both are references to the caller's vectors, which must outlive the feed.
    const std::vector<MemoryBlock>& blocks_;
    std::vector<MemoryBlockResult>& results_;
};

} // namespace

std::vector<MemoryBlockResult> RunBlocksInMemory(ChainOperations& chain, const std::vector<MemoryBlock>& blocks,
                                                 int threads) {
    std::vector<MemoryBlockResult> results;
    if (blocks.empty()) {
        return results;
    }
    const int N = static_cast<int>(blocks.front().samples.size());
    const std::int64_t wanted = chain.PreviewLength();
    if (wanted > 0) {
        std::vector<ComplexValue> stretch;
        for (std::size_t b = 0; b < blocks.size() && static_cast<std::int64_t>(stretch.size()) < wanted; ++b) {
            const MemoryBlock& block = blocks[b];
            const int from = b == 0 ? 0 : static_cast<int>(OverlapOf(N));
            for (int i = from; i < block.count && static_cast<std::int64_t>(stretch.size()) < wanted; ++i) {
                stretch.push_back(block.samples[static_cast<std::size_t>(i)]);
            }
        }
        chain.TakePreview(stretch.data(), static_cast<std::int64_t>(stretch.size()));
    }
    MemoryFeed feed(blocks, results);
    std::string error;
    if (!WalkBlocks(chain.Pipeline(), N, threads, static_cast<std::int64_t>(blocks.size()), feed, error)) {
        throw std::runtime_error(error);
    }
    return results;
}

} // namespace zel
