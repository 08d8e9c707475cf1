#include "driver/framing.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/memory_budget.h"
#include "driver/sample_files.h"
#include "driver/stage_times.h"
#include "dsp/large_block.h"
#include "dsp/oscillator.h"

namespace zel {

std::int64_t BlockCount(std::int64_t count, int blockLength, int overlap) {
    const double blocks = std::ceil(static_cast<double>(count - blockLength) /
                                    static_cast<double>(blockLength - overlap)) + 1.0;
    // count <= m gives 0 or less: such a stretch still takes one block.
    return blocks < 1.0 ? 1 : static_cast<std::int64_t>(blocks);
}

std::string CheckRunSettings(const RunSettings& s) {
    if (s.sampleRate <= 0) {
        return "sample rate must be above 0 Hz (got " + std::to_string(s.sampleRate) + ")";
    }
    if (s.blockExponent < kMinBlockExponent || s.blockExponent > kMaxBlockExponent) {
        return "block exponent L must lie in " + std::to_string(kMinBlockExponent) + " ... " +
               std::to_string(kMaxBlockExponent) + " (got " + std::to_string(s.blockExponent) + ")";
    }
    if (s.startSample < 0) {
        return "start sample must not be negative (got " + std::to_string(s.startSample) + ")";
    }
    if (s.sampleCount <= 0) {
        return "sample count must be above 0 (got " + std::to_string(s.sampleCount) + ")";
    }
    if (s.threads < 1 || s.threads > kMaxThreads) {
        return "threads must lie in 1 ... " + std::to_string(kMaxThreads) + " (got " + std::to_string(s.threads) + ")";
    }
    return {};
}

namespace {

// The run as the block loops see it: files, the outer oscillators and the framing.
struct BlockWalk {
    const RunSettings& settings;
    InputRecording& input;
    OutputFile& output;
    Oscillator& down;
    Oscillator& up;
    int N;               // block length
    int m;               // overlap
    std::int64_t blocks; // nblocks
    RunObserver* observer = nullptr; // told about every written block, when there is one
    std::int64_t position = 0; // next sample to read, relative to the start sample

    // Reads block i into raw, moving back by the overlap first (not before block 0): the number of samples read,
    // 0 at the end of the recording, -1 on failure.
    std::int64_t Read(std::int64_t i, IqSample* raw, std::string& error) {
        if (i > 0) {
            position -= m;
            down.counter -= m;
            up.counter -= m;
        }
        StageTimer timer(Stage::kRead);
        const std::int64_t read = input.Read(settings.startSample + position, raw, N, error);
        if (read > 0) {
            position += read;
        }
        return read;
    }

    // Block i of E samples is the last one when it is the last counted block or reached the end of the recording.
    bool IsLast(std::int64_t i, int E) const { return i == blocks - 1 || E < N; }

    // Block i's part of the residual: block 0 from its start, later blocks from half an overlap on; each drops
    // half an overlap at its end unless it is the last.
    int WrittenOffset(std::int64_t i) const { return i == 0 ? 0 : m / 2; }
    int WrittenCount(std::int64_t i, int E) const {
        const int h = m / 2;
        int written = i == 0 ? E - h : E - m;
        if (IsLast(i, E)) {
            written += h;
        }
        return written;
    }

    bool Write(std::int64_t i, const IqSample* raw, int E, std::string& error) {
        StageTimer timer(Stage::kWrite);
        return output.Write(raw + WrittenOffset(i), WrittenCount(i, E), error);
    }

    // Tells the observer about block i, written from first (relative to the start sample).
    void Observe(std::int64_t i, std::int64_t first, int E, const BlockEstimates* estimates,
                 const ComplexValue* received, const ComplexValue* residual) const {
        BlockRecord record;
        record.index = i;
        record.firstSample = settings.startSample + first;
        record.read = E;
        record.writtenOffset = WrittenOffset(i);
        record.written = WrittenCount(i, E);
        record.estimates = estimates;
        record.received = received;
        record.residual = residual;
        observer->BlockDone(record);
    }

    // The down shift of a block read into raw, keeping its phasors for the up shift: the up oscillator is the
    // down oscillator's mirror with the same counter, so the same phasors serve both.
    void MixDown(const IqSample* raw, ComplexValue* mixed, ComplexValue* phasors, int E) {
        StageTimer timer(Stage::kMixDown);
        if (!IsBypassed(down)) {
            OscillatorPhasors(down, phasors, E);
        }
        MixFromIq(down, raw, mixed, E, phasors, false);
    }

    void MixUp(const ComplexValue* residual, IqSample* raw, const ComplexValue* phasors, int E) {
        StageTimer timer(Stage::kMixUp);
        MixToIq(up, residual, raw, E, phasors, true);
    }
};

// One block after another on the calling thread, through ProcessBlock.
bool RunBlocksInOrder(BlockWalk& walk, ChainOperations& chain, std::string& error) {
    const auto N = static_cast<std::size_t>(walk.N);
    LargeVector<IqSample> raw(N, IqSample{0, 0});
    LargeVector<ComplexValue> mixed(N, ComplexValue{0.0, 0.0});
    LargeVector<ComplexValue> phasors(N);
    for (std::int64_t i = 0; i < walk.blocks; ++i) {
        const std::int64_t read = walk.Read(i, raw.data(), error);
        if (read < 0) {
            return false;
        }
        if (read == 0) {
            break;
        }
        const int E = static_cast<int>(read);
        walk.MixDown(raw.data(), mixed.data(), phasors.data(), E);
        const ComplexValue* residual = chain.ProcessBlock(mixed.data(), E);
        walk.MixUp(residual, raw.data(), phasors.data(), E);
        if (!walk.Write(i, raw.data(), E, error)) {
            return false;
        }
        if (walk.observer != nullptr) {
            walk.Observe(i, walk.position - read, E, chain.LastEstimates(), mixed.data(), residual);
        }
        if (walk.IsLast(i, E)) {
            break;
        }
    }
    return true;
}

// One block in flight in the parallel walk.
struct BlockJob {
    LargeVector<IqSample> raw;        // the read samples, later the residual to write
    LargeVector<ComplexValue> mixed;  // X: N values, entries from E on as an in-order walk would have them
    LargeVector<ComplexValue> phasors; // the outer oscillators' phasors of this block
    BlockBuffers buffers;             // W and V
    std::int64_t index = -1;          // block number
    std::int64_t first = 0;           // its first sample, relative to the start sample
    int count = 0;                    // E
    bool rebuilt = false;             // set by the worker when RebuildBlock has returned
};

// Blocks are read, shifted down, cancelled, shifted up and written in order on the calling thread, and filtered
// and rebuilt by `threads` workers meanwhile, at most threads + 2 blocks ahead of the writing. Block 0's
// set-up is made by the worker that takes it; the others filter their blocks and wait for it before rebuilding.
// A short last block copies the entries from E on from the block before it, which the in-order walk would have
// left in its single mixed buffer, so the chain sees the same N values either way.
bool RunBlocksInParallel(BlockWalk& walk, ChainOperations& chain, int threads, std::string& error) {
    const int slotCount = threads + 2;
    const auto N = static_cast<std::size_t>(walk.N);
    std::vector<BlockJob> slots(static_cast<std::size_t>(slotCount));
    for (BlockJob& job : slots) {
        job.raw.assign(N, IqSample{0, 0});
        job.mixed.assign(N, ComplexValue{0.0, 0.0});
        job.phasors.resize(N);
    }

    std::mutex mutex;
    std::condition_variable workReady;  // a block was queued, the set-up was made, or the walk stops
    std::condition_variable blockReady; // a block was rebuilt, or a worker failed
    std::deque<BlockJob*> queue;        // blocks waiting for a worker, in block order
    bool setUp = false;
    bool stopping = false;
    std::exception_ptr failure;

    const auto work = [&]() {
        ChainWorkspace workspace;
        for (;;) {
            BlockJob* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workReady.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) {
                    return;
                }
                job = queue.front();
                queue.pop_front();
            }
            try {
                chain.FilterBlock(workspace, job->mixed.data(), job->count);
                if (job->index == 0) {
                    chain.SetUpFirstBlock(workspace, threads);
                    std::lock_guard<std::mutex> lock(mutex);
                    setUp = true;
                    workReady.notify_all();
                } else {
                    std::unique_lock<std::mutex> lock(mutex);
                    workReady.wait(lock, [&] { return stopping || setUp; });
                    if (stopping) {
                        return;
                    }
                }
                chain.RebuildBlock(workspace, job->count, job->buffers);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                stopping = true;
                workReady.notify_all();
                blockReady.notify_all();
                return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            job->rebuilt = true;
            blockReady.notify_all();
        }
    };

    std::vector<std::thread> workers;
    const auto stop = [&]() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        workers.clear();
    };
    // Stops and joins the workers however this function is left.
    struct Joiner {
        const decltype(stop)& halt;
        ~Joiner() { halt(); }
    } joiner{stop};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(work);
    }

    std::int64_t nextRead = 0;
    std::int64_t nextWrite = 0;
    bool allRead = false;
    bool ok = true;
    while (ok) {
        // Keep the workers supplied.
        while (!allRead && nextRead < walk.blocks && nextRead - nextWrite < slotCount) {
            BlockJob& job = slots[static_cast<std::size_t>(nextRead % slotCount)];
            const std::int64_t read = walk.Read(nextRead, job.raw.data(), error);
            if (read <= 0) {
                ok = read == 0;
                allRead = true;
                break;
            }
            const int E = static_cast<int>(read);
            walk.MixDown(job.raw.data(), job.mixed.data(), job.phasors.data(), E);
            if (static_cast<std::size_t>(E) < N && nextRead > 0) {
                const BlockJob& previous = slots[static_cast<std::size_t>((nextRead - 1) % slotCount)];
                std::copy(previous.mixed.begin() + E, previous.mixed.end(), job.mixed.begin() + E);
            }
            job.index = nextRead;
            job.first = walk.position - read;
            job.count = E;
            job.rebuilt = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(&job);
            }
            workReady.notify_one();
            ++nextRead;
            if (walk.IsLast(job.index, E)) {
                allRead = true;
            }
        }
        if (!ok || nextWrite == nextRead) {
            break;
        }

        // The oldest block in flight: wait for its rebuilding, then cancel and write it.
        BlockJob& job = slots[static_cast<std::size_t>(nextWrite % slotCount)];
        {
            StageTimer timer(Stage::kWaiting);
            std::unique_lock<std::mutex> lock(mutex);
            blockReady.wait(lock, [&] { return job.rebuilt || failure; });
            if (failure) {
                break;
            }
        }
        const ComplexValue* residual = chain.CancelRebuilt(job.mixed.data(), job.buffers, job.count);
        walk.MixUp(residual, job.raw.data(), job.phasors.data(), job.count);
        if (!walk.Write(job.index, job.raw.data(), job.count, error)) {
            ok = false;
        } else if (walk.observer != nullptr) {
            walk.Observe(job.index, job.first, job.count, &job.buffers.estimates, job.mixed.data(), residual);
        }
        ++nextWrite;
    }
    stop();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return ok;
}

// Hands the chain the samples it asks to see before block 0 (ChainOperations::PreviewLength; none for the
// standard chain): read from the start sample, within the stretch, shifted down as the blocks are.
bool PreviewStretch(const RunSettings& s, InputRecording& input, ChainOperations& chain, std::string& error) {
    const std::int64_t wanted = std::min(chain.PreviewLength(), s.sampleCount);
    if (wanted <= 0) {
        return true;
    }
    LargeVector<ComplexValue> mixed(static_cast<std::size_t>(wanted));
    std::int64_t read = 0;
    {
        LargeVector<IqSample> raw(static_cast<std::size_t>(wanted));
        read = input.Read(s.startSample, raw.data(), wanted, error);
        if (read < 0) {
            return false;
        }
        Oscillator down{s.sampleRate, -s.carrierOffset, 0.0, 0};
        MixFromIq(down, raw.data(), mixed.data(), static_cast<int>(read));
    }
    chain.TakePreview(mixed.data(), read);
    return true;
}

} // namespace

RunStatus RunCancellation(const RunSettings& s, ChainOperations& chain, std::string& error, RunObserver* observer,
                          OutputCommit* outputFiles) {
    error = CheckRunSettings(s);
    if (!error.empty()) {
        return RunStatus::kInvalidArguments;
    }
    const int L = s.blockExponent;
    const int N = 1 << L;
    const int m = 1 << (L - 5);

    error = chain.Prepare(s.sampleRate, s.bandwidth, m);
    if (!error.empty()) {
        return RunStatus::kInvalidArguments;
    }

    InputRecording input;
    if (!input.Open(s.inputPath, error)) {
        return RunStatus::kFailed;
    }
    if (s.startSample >= input.SampleCount()) {
        error = "start sample " + std::to_string(s.startSample) + " is at or beyond the end of '" + s.inputPath +
                "' (" + std::to_string(input.SampleCount()) + " samples)";
        return RunStatus::kInvalidArguments;
    }
    // The finished output replaces whatever has its name; it must be a file and not the recording itself.
    // Only names are looked at: nothing is opened.
    if (s.outputPath != "-") {
        error = CheckTargetName(s.outputPath, "output");
        if (error.empty() && SameFile(s.outputPath, s.inputPath)) {
            error = "output '" + s.outputPath + "' is the input recording; choose another output name";
        }
        if (!error.empty()) {
            return RunStatus::kInvalidArguments;
        }
    }

    // Refuse a run that cannot fit in memory before anything large is allocated or the output exists.
    if (s.memoryCheck) {
        error = CheckRunMemory(s);
        if (!error.empty()) {
            error += " (--no-memory-check runs it all the same)";
            return RunStatus::kFailed;
        }
    }

    // The residual is staged with the run's other files (when the caller gives them) and put in place with them.
    OutputCommit ownFiles;
    OutputCommit& files = outputFiles != nullptr ? *outputFiles : ownFiles;
    OutputFile output;
    if (!output.Create(files, s.outputPath, error)) {
        return RunStatus::kFailed;
    }

    const std::int64_t nblocks = BlockCount(s.sampleCount, N, m);
    Oscillator down{s.sampleRate, -s.carrierOffset, 0.0, 0};
    Oscillator up{s.sampleRate, s.carrierOffset, 0.0, 0};
    error = chain.Begin(N, s.sampleRate, s.bandwidth, s.symbolRate, s.modulationCode, L);
    if (!error.empty()) {
        chain.Release();
        return RunStatus::kInvalidArguments;
    }

    if (!PreviewStretch(s, input, chain, error)) {
        chain.Release();
        return RunStatus::kFailed;
    }

    BlockWalk walk{s, input, output, down, up, N, m, nblocks, observer};
    if (observer != nullptr) {
        observer->RunStarted(RunLayout{nblocks, N, m});
    }
    bool ok = s.threads > 1 && nblocks > 1 && chain.SplitsBlocks() ? RunBlocksInParallel(walk, chain, s.threads, error)
                                                                    : RunBlocksInOrder(walk, chain, error);
    if (ok && observer != nullptr) {
        error = observer->RunFinished();
        ok = error.empty();
    }
    chain.Release();
    if (!ok || !files.Commit(error)) {
        return RunStatus::kFailed;
    }
    return RunStatus::kSuccess;
}

RunStatus RunCancellation(const RunSettings& settings, std::string& error) {
    CancellationChain chain(settings.chain);
    return RunCancellation(settings, chain, error);
}

} // namespace zel
