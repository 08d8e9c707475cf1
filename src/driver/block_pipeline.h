// The block pipeline: how a chain's per-block work is cut into steps that the driver's block walk schedules.
//
// A chain lists its steps once (Steps). Every block goes through them in that order. A step declares what it
// reads besides its own block's results of the steps before it:
// - inBlockOrder: the step carries state from block to block (an adaptive filter, a tracked carrier, the
//   first-block set-up), so it runs for block b only after it ran for block b - 1. Other steps may run for
//   several blocks at once, on any thread.
// - lookAhead k: it reads the results of the earlier steps for blocks b + 1 ... b + k (those that exist);
// - lookBack k: it reads the results of the earlier steps for blocks b - k ... b - 1.
// Step s of block b therefore runs once steps 0 ... s - 1 are done for every existing block of
// b - lookBack ... b + lookAhead and, for a step in block order, step s is done for block b - 1. The walk keeps
// every block a later step may still read (block b stays until block b + the largest lookBack is written), so
// a step sees its neighbours as the steps before it left them. Everything a step writes goes into its own block's
// state (or, for a step in block order, into the chain's carried state): then the residual is the same bit for
// bit whatever the number of threads and whatever order the free steps ran in.
//
// Memory: a block's state (NewBlockState) is made once per block slot of the walk and reused for later blocks;
// a workspace (NewWorkspace) once per thread that runs steps. Both are sized for the whole run when they are
// made, so that no step allocates large arrays of its own. A block's received samples live only from the block's
// read until it is written, and the output array a pipeline may ask for (OutputLength) from its output step on
// (PipelineStep::output) until it is written: a block kept after that for a later block's look-back keeps its
// state alone, so a step reads the received samples and the output of its own block and of the blocks it looks
// ahead to, never of those it looks back to (their pointers are null there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/block_estimates.h"
#include "dsp/types.h"

namespace zel {

struct PipelineStep {
    std::string name;          // for messages and tests
    bool inBlockOrder = false; // runs for block b only after block b - 1
    int lookAhead = 0;         // later blocks whose earlier steps it reads
    int lookBack = 0;          // earlier blocks whose earlier steps it reads
    bool output = false;       // the first step that writes the block's output array (OutputLength): from it on,
                               // steps run only for the next blocks to be written (WalkShape::outputs), so that
                               // few output arrays serve the run; without such a step the output phase is all steps
};

// How many blocks a chain needs around a block for that block's residual to be what it would be in a run that
// started long before it and goes on long after it (a stretch run in parts, each with margin blocks that are run
// but not kept): `before` for what it learns and carries from block to block to settle, `after` for its steps'
// look-ahead.
struct PipelineMargins {
    std::int64_t before = 0;
    std::int64_t after = 0;
};

// The sums the walk sizes itself by.
struct PipelineReach {
    int lookAhead = 0; // the sum of the steps' look-ahead: how far the first unfinished block can lag the newest
    int lookBack = 0;  // the largest look-back: how long a finished block is kept
};
PipelineReach ReachOf(const std::vector<PipelineStep>& steps);

// A chain's per-block state; the chain's own type, made by the chain.
class BlockState {
public:
    virtual ~BlockState() = default;
};

// A thread's scratch; the chain's own type, made by the chain.
class StepWorkspace {
public:
    virtual ~StepWorkspace() = default;
};

// One block as the walk holds it.
struct WalkBlock {
    std::int64_t index = 0;                 // block number in the walk, from 0
    std::int64_t first = 0;                 // the block's first sample, counted from the start of the stretch
    int count = 0;                          // E: samples read
    bool last = false;                      // the last block of the run
    const ComplexValue* received = nullptr; // X: N values, 0 ... E - 1 this block's, shifted down by the offset
    BlockState* state = nullptr;            // the chain's state of the block
    ComplexValue* output = nullptr;         // OutputLength() values the chain may fill (null when it asks for none)
};

// What a step is given: its block, the neighbours it declared, its thread's workspace.
class StepContext {
public:
    StepContext(WalkBlock* const* blocks, int before, int after, StepWorkspace& workspace, int threads)
        : blocks_(blocks), before_(before), after_(after), workspace_(workspace), threads_(threads) {}

    WalkBlock& Block() const { return *blocks_[before_]; }
    // Block b + offset for -lookBack <= offset <= lookAhead; null where there is none (before block 0, after the
    // last block). For offset < 0 only the state is there (received and output are null).
    WalkBlock* Neighbour(int offset) const {
        return offset < -before_ || offset > after_ ? nullptr : blocks_[before_ + offset];
    }
    StepWorkspace& Workspace() const { return workspace_; }
    // Threads the run may use; a step that has the others waiting for it (the first-block set-up) may use them.
    int Threads() const { return threads_; }

private:
    WalkBlock* const* blocks_;
    int before_;
    int after_;
    StepWorkspace& workspace_;
    int threads_;
};

// What a finished block hands to the driver.
struct BlockOutcome {
    const ComplexValue* residual = nullptr;       // E values, before the up shift
    const BlockEstimates* estimates = nullptr; // what the chain found; null for a chain that keeps no record
    const SetupFigures* setup = nullptr;       // the run's set-up as the block saw it; null for such a chain
};

class BlockPipeline {
public:
    virtual ~BlockPipeline() = default;
    virtual std::vector<PipelineStep> Steps() const = 0;
    virtual std::unique_ptr<BlockState> NewBlockState() = 0;
    virtual std::unique_ptr<StepWorkspace> NewWorkspace() = 0;
    // Values of an output array the walk keeps with each block's received samples, from its read until it is
    // written (WalkBlock::output); 0 for none (a chain that keeps its result in the block state).
    virtual int OutputLength() const { return 0; }
    // Runs step `step` (an index into Steps()) for context.Block().
    virtual void RunStep(int step, StepContext& context) = 0;
    // The result of a block whose steps are all done; valid until the block's slot is reused.
    virtual BlockOutcome Outcome(const BlockState& state) const = 0;
};

} // namespace zel
