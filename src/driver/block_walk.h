// The block walk: runs a chain's block pipeline (block_pipeline.h) over a stream of blocks, on the calling thread
// alone or with worker threads, and hands every finished block back in block order.
//
// The caller supplies the blocks and takes the results through a BlockFeed: Read fills a block (on the calling
// thread, in block order), Write takes a finished block (on the calling thread, in block order). Without workers
// (threads 1, or a single block) the calling thread also runs every step. With workers the calling thread only
// reads and writes, and the workers run the steps: any step whose inputs are ready, lowest block first, steps in
// block order one block after another. Either way it is the same walk with the same results bit for bit.
//
// Blocks are held in slots: as many as the pipeline's reach needs plus room for the workers (ShapeOfWalk). A block
// kept only for a later block's look-back needs its state alone, so the driver's arrays (WalkSlotData) are held for
// the blocks read and not yet written only (WalkShape::reading), and the pipeline's output arrays only for the next
// blocks to write (WalkShape::outputs: the output phase of a block waits until it is among them). A slot's
// received samples start at zero; what a feed leaves from E on is up to the feed (Read gets the previous block's
// slot for that).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/block_pipeline.h"
#include "dsp/large_block.h"

namespace zel {

// The driver's arrays of one slot.
struct WalkSlotData {
    LargeVector<ComplexValue> received; // X: N values
    LargeVector<ComplexValue> phasors;  // the outer oscillators' phasors of the block, N values (empty when the
                                        // walk keeps none: WalkShape::phasors)
    std::int64_t first = 0;             // the block's first sample, relative to the start of the stretch (set by
                                        // the feed; the walk hands it on in WalkBlock::first)
};

class BlockFeed {
public:
    virtual ~BlockFeed() = default;
    // Fills block `index` into slot.received[0 ... E-1] (and whatever else the driver keeps per slot); returns
    // E in 1 ... N, 0 when the stream has nothing more (there is no such block), -1 with a message on failure.
    // Sets last when the block is the run's last one. previous is the slot of block index - 1 (null for block 0;
    // the same slot as `slot` when the walk has only one), still as that block left it.
    virtual int Read(std::int64_t index, WalkSlotData& slot, const WalkSlotData* previous, bool& last,
                     std::string& error) = 0;
    // Takes a finished block, in block order; false with a message on failure.
    virtual bool Write(const WalkBlock& block, const BlockOutcome& outcome, WalkSlotData& slot,
                       std::string& error) = 0;
};

// How a walk is laid out for a pipeline's steps, a thread count and a number of blocks.
struct WalkShape {
    int workers = 0;    // worker threads (0: everything on the calling thread)
    int slots = 1;      // blocks held at once (their states)
    int reading = 1;    // blocks read and not yet written at once: slots less the largest look-back (the driver's
                        // arrays are held this many times)
    int outputs = 1;    // blocks in their output phase at once (the pipeline's output arrays): one per thread that
                        // runs steps and one more, plus the look-ahead of the output phase's steps
    int workspaces = 1; // step workspaces: one per thread that runs steps
    bool phasors = true; // the driver keeps each block's oscillator phasors from its read to its write (a walk
                         // that holds blocks for look-ahead makes them again when writing instead)
};
WalkShape ShapeOfWalk(const std::vector<PipelineStep>& steps, int threads, std::int64_t blocks, int blockLength);
// The slots a walk with workers holds beyond what its steps and workers need: kSlackSamples / blockLength, at most
// kMostSlackSlots (a few for blocks of up to 2^16 samples, none from 2^19 on).
inline constexpr std::int64_t kSlackSamples = std::int64_t{1} << 18;
inline constexpr std::int64_t kMostSlackSlots = 4;
int SlackSlots(int workers, int blockLength);

// Runs the walk over at most `blocks` blocks of `blockLength` samples. False with a message when the feed
// failed; a step's exception is rethrown on the calling thread after every worker has stopped.
bool WalkBlocks(BlockPipeline& pipeline, int blockLength, int threads, std::int64_t blocks, BlockFeed& feed,
                std::string& error);

} // namespace zel
