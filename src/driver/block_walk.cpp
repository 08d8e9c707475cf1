#include "driver/block_walk.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "driver/stage_times.h"
#include "driver/worker_threads.h"

namespace zel {

PipelineReach ReachOf(const std::vector<PipelineStep>& steps) {
    PipelineReach reach;
    for (const PipelineStep& step : steps) {
        reach.lookAhead += step.lookAhead;
        reach.lookBack = std::max(reach.lookBack, step.lookBack);
    }
    return reach;
}

int SlackSlots(int workers, int blockLength) {
    if (workers <= 0 || blockLength <= 0) {
        return 0;
    }
    return static_cast<int>(std::min<std::int64_t>(kSlackSamples / blockLength, kMostSlackSlots));
}

WalkShape ShapeOfWalk(const std::vector<PipelineStep>& steps, int threads, std::int64_t blocks, int blockLength) {
    WalkShape shape;
    shape.workers = threads > 1 && blocks > 1 ? threads : 0;
    const PipelineReach reach = ReachOf(steps);
    // Room for one block per worker and two more (one being read, one being written), or for the one block the
    // calling thread works on; plus what the steps reach beyond a block; plus, for short blocks, a few more so that
    // the workers can go on with later blocks while a slow one (the first, or one the in-order steps wait for) holds
    // up the writing.
    shape.slots = reach.lookAhead + reach.lookBack + (shape.workers > 0 ? shape.workers + 2 : 1) +
                  SlackSlots(shape.workers, blockLength);
    shape.reading = shape.slots - reach.lookBack;
    shape.workspaces = std::max(shape.workers, 1);
    // The look-ahead within the output phase (of its steps after the first: those read the phase's earlier steps
    // of later blocks, which must be let into the phase too). Without a marked step every step is in the phase.
    int outputAhead = 0;
    bool inOutput = false;
    bool marked = std::any_of(steps.begin(), steps.end(), [](const PipelineStep& s) { return s.output; });
    for (std::size_t s = 0; s < steps.size(); ++s) {
        if (inOutput || !marked) {
            outputAhead += s > 0 ? steps[s].lookAhead : 0;
        }
        inOutput = inOutput || steps[s].output;
    }
    shape.outputs = std::min(shape.reading, (shape.workers > 0 ? shape.workers + 1 : 1) + outputAhead);
    shape.phasors = reach.lookAhead == 0;
    return shape;
}

namespace {

constexpr std::int64_t kUnknown = std::numeric_limits<std::int64_t>::max();


struct Slot {
    WalkBlock block;
    std::unique_ptr<BlockState> state;
    int done = 0;      // steps done for the block
    bool busy = false; // a thread runs one of its steps
};

// The walk's shared state; every member but the constants is guarded by mutex.
class Walk {
public:
    Walk(BlockPipeline& pipeline, int blockLength, int threads, std::int64_t blocks, BlockFeed& feed)
        : pipeline_(pipeline), feed_(feed), steps_(pipeline.Steps()), stepCount_(static_cast<int>(steps_.size())),
          shape_(ShapeOfWalk(steps_, threads, blocks, blockLength)), reach_(ReachOf(steps_)), threads_(threads),
          blockLength_(blockLength) {
        slots_.resize(static_cast<std::size_t>(shape_.slots));
        // The slots' arrays are made when a block first comes into them (MakeSlotArrays), on the reading thread
        // while the workers run: a run's first touch of them is then spread over its start instead of all done
        // before the first block is read.
        data_.resize(static_cast<std::size_t>(shape_.reading));
        outputs_.resize(pipeline.OutputLength() > 0 ? static_cast<std::size_t>(shape_.outputs) : 0);
        outputStep_ = 0;
        for (int s = 0; s < stepCount_; ++s) {
            if (steps_[static_cast<std::size_t>(s)].output) {
                outputStep_ = s;
                break;
            }
        }
        for (Slot& slot : slots_) {
            slot.state = pipeline.NewBlockState();
        }
    }

    bool Run(std::string& error) {
        WorkerThreads workers(
            shape_.workers, [this](int) { Work(); },
            [this]() {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
                changed_.notify_all();
            });
        const bool ok = Drive(workers.Count() > 0, error);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        workers.Join();
        workers.RethrowFailure();
        return ok;
    }

private:
    Slot& SlotOf(std::int64_t block) { return slots_[static_cast<std::size_t>(block % shape_.slots)]; }
    WalkSlotData& DataOf(std::int64_t block) { return data_[static_cast<std::size_t>(block % shape_.reading)]; }
    ComplexValue* OutputOf(std::int64_t block) {
        return outputs_.empty() ? nullptr : outputs_[static_cast<std::size_t>(block % shape_.outputs)].data();
    }

    // Steps done for block k, which has been read; a written block has done them all.
    int DoneOf(std::int64_t k) { return k < nextWrite_ ? stepCount_ : SlotOf(k).done; }

    // Whether step s of block b can run now.
    bool Ready(std::int64_t b, int s) {
        const PipelineStep& step = steps_[static_cast<std::size_t>(s)];
        if (!outputs_.empty() && s >= outputStep_ && b >= nextWrite_ + shape_.outputs) {
            return false; // its output array is still another block's
        }
        for (std::int64_t k = b - step.lookBack; k <= b + step.lookAhead; ++k) {
            if (k < 0 || k > lastBlock_) {
                continue; // no such block
            }
            if (k >= nextRead_ || DoneOf(k) < s) {
                return false;
            }
        }
        return !step.inBlockOrder || b == 0 || DoneOf(b - 1) > s;
    }

    // The lowest block with a step that can run now; -1 when there is none.
    std::int64_t NextTask() {
        for (std::int64_t b = nextWrite_; b < nextRead_; ++b) {
            const Slot& slot = SlotOf(b);
            if (!slot.busy && slot.done < stepCount_ && Ready(b, slot.done)) {
                return b;
            }
        }
        return -1;
    }

    // Runs the next step of block b; called and returns with the lock held.
    void RunTask(std::int64_t b, std::unique_lock<std::mutex>& lock, std::unique_ptr<StepWorkspace>& workspace) {
        Slot& slot = SlotOf(b);
        const int s = slot.done;
        const PipelineStep& step = steps_[static_cast<std::size_t>(s)];
        slot.busy = true;
        // Copies: a look-back neighbour's samples and output may be another block's by now.
        std::vector<WalkBlock> blocks;
        blocks.reserve(static_cast<std::size_t>(step.lookBack + step.lookAhead + 1));
        std::vector<WalkBlock*> window;
        for (std::int64_t k = b - step.lookBack; k <= b + step.lookAhead; ++k) {
            if (k < 0 || k > lastBlock_) {
                window.push_back(nullptr);
                continue;
            }
            blocks.push_back(SlotOf(k).block);
            if (k < b) {
                blocks.back().received = nullptr;
                blocks.back().output = nullptr;
            }
            window.push_back(&blocks.back());
        }
        lock.unlock();
        if (!workspace) {
            workspace = pipeline_.NewWorkspace();
        }
        StepContext context(window.data(), step.lookBack, step.lookAhead, *workspace, threads_);
        pipeline_.RunStep(s, context);
        lock.lock();
        slot.done = s + 1;
        slot.busy = false;
        changed_.notify_all();
    }

    void Work() {
        std::unique_ptr<StepWorkspace> workspace;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) {
                return;
            }
            const std::int64_t b = NextTask();
            if (b < 0) {
                changed_.wait(lock);
                continue;
            }
            RunTask(b, lock, workspace);
        }
    }

    // The calling thread: reads, writes and, without workers, runs the steps.
    bool Drive(bool hasWorkers, std::string& error) {
        std::unique_ptr<StepWorkspace> workspace;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) {
                return true; // a worker failed; Run rethrows its exception
            }
            // The oldest block, once finished, is written.
            if (nextWrite_ < nextRead_ && SlotOf(nextWrite_).done == stepCount_) {
                Slot& slot = SlotOf(nextWrite_);
                lock.unlock();
                const bool ok = feed_.Write(slot.block, pipeline_.Outcome(*slot.state), DataOf(nextWrite_), error);
                lock.lock();
                if (!ok) {
                    return false;
                }
                ++nextWrite_;
                changed_.notify_all();
                continue;
            }
            if (readEnded_ && nextWrite_ == nextRead_) {
                return true;
            }
            // Read ahead while a slot is free: the block that used it last has been written and no step still
            // looks back at it.
            if (!readEnded_ && nextRead_ < nextWrite_ + shape_.slots - reach_.lookBack) {
                const std::int64_t b = nextRead_;
                if (!ReadBlock(b, lock, error)) {
                    return false;
                }
                continue;
            }
            if (!hasWorkers) {
                const std::int64_t b = NextTask();
                if (b >= 0) {
                    RunTask(b, lock, workspace);
                    continue;
                }
            }
            StageTimer timer(Stage::kWaiting);
            changed_.wait(lock);
        }
    }

    // The driver's arrays of block b's slot (received samples zero) and its output array, where no block has
    // used them yet. No other thread touches them: the arrays of a slot that was never read, an output array that
    // no block read so far was given.
    void MakeSlotArrays(std::int64_t b) {
        WalkSlotData& data = DataOf(b);
        const auto N = static_cast<std::size_t>(blockLength_);
        if (data.received.size() != N) {
            data.received.assign(N, ComplexValue{0.0, 0.0});
            if (shape_.phasors) {
                data.phasors.resize(N);
            }
        }
        if (!outputs_.empty()) {
            LargeVector<ComplexValue>& output = outputs_[static_cast<std::size_t>(b % shape_.outputs)];
            const auto length = static_cast<std::size_t>(pipeline_.OutputLength());
            if (output.size() != length) {
                output.resize(length);
            }
        }
    }

    // Reads block b into its slot; called and returns with the lock held.
    bool ReadBlock(std::int64_t b, std::unique_lock<std::mutex>& lock, std::string& error) {
        Slot& slot = SlotOf(b);
        WalkSlotData& data = DataOf(b);
        lock.unlock();
        MakeSlotArrays(b);
        bool last = false;
        const int count = feed_.Read(b, data, b > 0 ? &DataOf(b - 1) : nullptr, last, error);
        lock.lock();
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            readEnded_ = true;
            lastBlock_ = b - 1;
        } else {
            slot.block = WalkBlock{b, data.first, count, last, data.received.data(), slot.state.get(), OutputOf(b)};
            slot.done = 0;
            slot.busy = false;
            ++nextRead_;
            if (last) {
                readEnded_ = true;
                lastBlock_ = b;
            }
        }
        changed_.notify_all();
        return true;
    }

    BlockPipeline& pipeline_;
    BlockFeed& feed_;
    const std::vector<PipelineStep> steps_;
    const int stepCount_;
    const WalkShape shape_;
    const PipelineReach reach_;
    const int threads_;
    const int blockLength_;
    std::vector<Slot> slots_;
    std::vector<WalkSlotData> data_;
    std::vector<LargeVector<ComplexValue>> outputs_;
    int outputStep_ = 0; // the first step of the output phase

    std::mutex mutex_;
    std::condition_variable changed_; // a block was read, a step finished, a block was written, or the walk stops
    std::int64_t nextRead_ = 0;       // blocks read so far
    std::int64_t nextWrite_ = 0;      // blocks written so far
    std::int64_t lastBlock_ = kUnknown; // the last block's number, once known
    bool readEnded_ = false;
    bool stopping_ = false;
};

} // namespace

bool WalkBlocks(BlockPipeline& pipeline, int blockLength, int threads, std::int64_t blocks, BlockFeed& feed,
                std::string& error) {
    Walk walk(pipeline, blockLength, threads, blocks, feed);
    return walk.Run(error);
}

} // namespace zel
