// The block walk: steps that look ahead and back, steps in block order, any thread count, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/block_walk.h"

namespace zel {
namespace {

// Block b holds the value b + 1 in every sample. The steps compute, per block:
//   0 "own"    (free)                 a = b + 1
//   1 "sum"    (block order)          s = running sum of a over blocks 0 ... b
//   2 "ahead"  (free, look-ahead 2)   c = s + a of blocks b + 1 and b + 2 (those that exist)
//   3 "behind" (free, look-back 1)    d = c + c of block b - 1 (if any); the output phase
// and the residual is d in every sample, written into the block's output array. Each value depends on another
// block's earlier step, so a step that ran too early, or read a block already reused, gives a wrong residual.
struct Values final : BlockState {
    double a = 0.0, s = 0.0, c = 0.0, d = 0.0;
    ComplexValue* residual = nullptr; // the walk's output array of the block
};

class ArithmeticPipeline final : public BlockPipeline {
public:
    ArithmeticPipeline(int blockLength, int failingStep = -1, std::int64_t failingBlock = -1)
        : N_(blockLength), failingStep_(failingStep), failingBlock_(failingBlock) {}

    std::vector<PipelineStep> Steps() const override {
        return {{"own", false, 0, 0}, {"sum", true, 0, 0}, {"ahead", false, 2, 0}, {"behind", false, 0, 1, true}};
    }
    std::unique_ptr<BlockState> NewBlockState() override {
        ++states;
        return std::make_unique<Values>();
    }
    int OutputLength() const override { return N_; }
    std::unique_ptr<StepWorkspace> NewWorkspace() override {
        ++workspaces;
        return std::make_unique<StepWorkspace>();
    }
    void RunStep(int step, StepContext& context) override {
        WalkBlock& block = context.Block();
        if (step == failingStep_ && block.index == failingBlock_) {
            throw std::runtime_error("step failed");
        }
        auto& v = static_cast<Values&>(*block.state);
        const auto at = [&](int offset) -> Values* {
            WalkBlock* other = context.Neighbour(offset);
            return other == nullptr ? nullptr : &static_cast<Values&>(*other->state);
        };
        switch (step) {
        case 0:
            v.a = block.received[0].re;
            v.residual = block.output;
            break;
        case 1: {
            std::lock_guard<std::mutex> lock(mutex_);
            order.push_back(block.index);
            running_ += v.a;
            v.s = running_;
            break;
        }
        case 2:
            v.c = v.s;
            for (int k = 1; k <= 2; ++k) {
                if (Values* next = at(k)) {
                    v.c += next->a;
                }
            }
            break;
        case 3:
            if (WalkBlock* before = context.Neighbour(-1)) {
                // A block looked back to may be written already: its samples and output are not handed on.
                if (before->received != nullptr || before->output != nullptr) {
                    throw std::logic_error("look-back neighbour with samples");
                }
            }
            v.d = v.c + (at(-1) != nullptr ? at(-1)->c : 0.0);
            for (int i = 0; i < N_; ++i) {
                v.residual[i] = {v.d, 0.0};
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                outputs.insert(v.residual);
            }
            break;
        default:
            break;
        }
    }
    BlockOutcome Outcome(const BlockState& state) const override {
        return {static_cast<const Values&>(state).residual, nullptr, nullptr};
    }

    std::vector<std::int64_t> order; // blocks in the order step 1 saw them
    std::set<const ComplexValue*> outputs; // the output arrays the output phase wrote
    std::atomic<int> states{0};
    std::atomic<int> workspaces{0};

private:
    int N_;
    int failingStep_;
    std::int64_t failingBlock_;
    std::mutex mutex_;
    double running_ = 0.0;
};

// The expected residual value of every block, worked out directly.
std::vector<double> Expected(int blocks) {
    std::vector<double> a(static_cast<std::size_t>(blocks)), s(a.size()), c(a.size()), d(a.size());
    double running = 0.0;
    for (int b = 0; b < blocks; ++b) {
        a[b] = b + 1;
        running += a[b];
        s[b] = running;
    }
    for (int b = 0; b < blocks; ++b) {
        c[b] = s[b] + (b + 1 < blocks ? a[b + 1] : 0.0) + (b + 2 < blocks ? a[b + 2] : 0.0);
        d[b] = c[b] + (b > 0 ? c[b - 1] : 0.0);
    }
    return d;
}

class CountingFeed final : public BlockFeed {
public:
    CountingFeed(int blocks, int lastCount, std::int64_t failRead = -1, std::int64_t failWrite = -1)
        : blocks_(blocks), lastCount_(lastCount), failRead_(failRead), failWrite_(failWrite) {}

    int Read(std::int64_t index, WalkSlotData& slot, const WalkSlotData*, bool& last, std::string& error) override {
        if (index == failRead_) {
            error = "read failed";
            return -1;
        }
        if (index >= blocks_) {
            return 0;
        }
        last = index == blocks_ - 1;
        slots.insert(&slot);
        const int count = last ? lastCount_ : static_cast<int>(slot.received.size());
        for (int i = 0; i < count; ++i) {
            slot.received[static_cast<std::size_t>(i)] = {static_cast<double>(index + 1), 0.0};
        }
        return count;
    }
    bool Write(const WalkBlock& block, const BlockOutcome& outcome, WalkSlotData&, std::string& error) override {
        if (block.index == failWrite_) {
            error = "write failed";
            return false;
        }
        indices.push_back(block.index);
        values.push_back(outcome.residual[block.count - 1].re);
        return true;
    }

    std::vector<std::int64_t> indices;
    std::vector<double> values;
    std::set<const WalkSlotData*> slots; // the driver's slots the walk read into

private:
    int blocks_;
    int lastCount_;
    std::int64_t failRead_;
    std::int64_t failWrite_;
};

TEST(BlockWalk, NeighboursAndOrderHoldForAnyThreadCount) {
    for (const int blocks : {1, 2, 3, 9}) {
        for (const int threads : {1, 2, 3, 5}) {
            SCOPED_TRACE(std::to_string(blocks) + " blocks, " + std::to_string(threads) + " threads");
            ArithmeticPipeline pipeline(8);
            CountingFeed feed(blocks, 3);
            std::string error;
            ASSERT_TRUE(WalkBlocks(pipeline, 8, threads, blocks, feed, error)) << error;
            std::vector<std::int64_t> inOrder;
            for (int b = 0; b < blocks; ++b) {
                inOrder.push_back(b);
            }
            EXPECT_EQ(feed.indices, inOrder);
            EXPECT_EQ(pipeline.order, inOrder);
            EXPECT_EQ(feed.values, Expected(blocks));
            // Blocks are held in the slots the shape gives, one state each, and the driver's arrays only for the
            // blocks read and not yet written (not for the one kept for the look-back); one workspace per thread
            // that ran steps.
            const WalkShape shape = ShapeOfWalk(pipeline.Steps(), threads, blocks, 8);
            EXPECT_EQ(pipeline.states.load(), shape.slots);
            EXPECT_EQ(shape.slots, 2 + 1 + (shape.workers > 0 ? shape.workers + 2 + 4 : 1)); // 4 slack for short blocks
            EXPECT_EQ(shape.reading, shape.slots - 1);
            EXPECT_EQ(feed.slots.size(), static_cast<std::size_t>(std::min(blocks, shape.reading)));
            // Output arrays only for the blocks in the output phase (one per thread and one more): fewer than the
            // blocks read, though the phase's step waits for no later block.
            EXPECT_EQ(shape.outputs, shape.workers > 0 ? shape.workers + 1 : 1);
            EXPECT_LE(pipeline.outputs.size(), static_cast<std::size_t>(std::min(blocks, shape.outputs)));
            EXPECT_FALSE(shape.phasors); // the walk holds blocks for the look-ahead
            EXPECT_LE(pipeline.workspaces.load(), shape.workspaces);
        }
    }
}

TEST(BlockWalk, AStreamThatEndsBeforeTheCountedBlocks) {
    // The feed has 4 blocks though 10 were counted: the walk ends with the fourth, the last it read.
    ArithmeticPipeline pipeline(8);
    CountingFeed feed(4, 8);
    std::string error;
    ASSERT_TRUE(WalkBlocks(pipeline, 8, 2, 10, feed, error)) << error;
    EXPECT_EQ(feed.values, Expected(4));
}

TEST(BlockWalk, FailuresEndTheWalk) {
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        {
            ArithmeticPipeline pipeline(8);
            CountingFeed feed(9, 8, 4);
            std::string error;
            EXPECT_FALSE(WalkBlocks(pipeline, 8, threads, 9, feed, error));
            EXPECT_EQ(error, "read failed");
        }
        {
            ArithmeticPipeline pipeline(8);
            CountingFeed feed(9, 8, -1, 2);
            std::string error;
            EXPECT_FALSE(WalkBlocks(pipeline, 8, threads, 9, feed, error));
            EXPECT_EQ(error, "write failed");
            EXPECT_EQ(feed.indices, (std::vector<std::int64_t>{0, 1}));
        }
        for (const int step : {0, 1, 2, 3}) {
            ArithmeticPipeline pipeline(8, step, 5);
            CountingFeed feed(9, 8);
            std::string error;
            EXPECT_THROW(WalkBlocks(pipeline, 8, threads, 9, feed, error), std::runtime_error) << step;
            EXPECT_LE(feed.indices.size(), 5u) << "nothing after the failing block is written";
        }
    }
}

} // namespace
} // namespace zel
