#include "driver/framing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "driver/block_walk.h"
#include "driver/chain_operations.h"
#include "driver/memory_budget.h"
#include "driver/output_files.h"
#include "driver/residual_sink.h"
#include "driver/sample_source.h"
#include "driver/stage_times.h"
#include "dsp/large_block.h"
#include "dsp/oscillator.h"

namespace zel {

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
        return "sample count must be above 0 (got " + std::to_string(s.sampleCount) +
               "; COUNT 0 or end runs to the end of a stream only: standard input or a FIFO)";
    }
    if (s.threads < 1 || s.threads > kMaxThreads) {
        return "threads must lie in 1 ... " + std::to_string(kMaxThreads) + " (got " + std::to_string(s.threads) + ")";
    }
    return {};
}

std::int64_t BlocksOfRecording(std::int64_t remaining, int blockLength, int overlap) {
    // Block b starts at b (N - m) and is the last once it reads fewer than N samples.
    if (remaining < blockLength) {
        return 1;
    }
    return (remaining - blockLength) / (blockLength - overlap) + 2;
}

PieceLayout LayoutOfPiece(std::int64_t blocks, const Piece& piece, const PipelineMargins& margins) {
    PieceLayout layout;
    layout.walkEnd = layout.writeEnd = blocks;
    if (piece.count <= 0) {
        return layout;
    }
    // Integer shares: piece k of P writes blocks floor((k - 1) B / P) ... floor(k B / P) - 1.
    const std::int64_t whole = blocks / piece.count;
    const std::int64_t rest = blocks % piece.count;
    const auto share = [&](std::int64_t k) { return k * whole + k * rest / piece.count; };
    layout.writeFirst = share(piece.index - 1);
    layout.writeEnd = share(piece.index);
    layout.walkFirst = std::max<std::int64_t>(0, layout.writeFirst - margins.before);
    layout.walkEnd = std::min(blocks, layout.writeEnd + margins.after);
    return layout;
}

namespace {

// Reads the recording for the blocks, once and in order: block 0 from the start sample, every later block from the
// overlap the block before it ended with (kept here) and then N - m new samples. Samples read ahead for the
// chain's preview are handed on before the source is read again.
class BlockReader {
public:
    BlockReader(SampleSource& source, int blockLength, int overlap)
        : source_(source), N_(blockLength), m_(overlap), carried_(static_cast<std::size_t>(overlap)) {}

    // Reads up to count samples ahead into `samples`, which the blocks then take first; the number read or -1.
    std::int64_t ReadAhead(std::int64_t count, const ComplexValue*& samples, std::string& error) {
        ahead_.resize(static_cast<std::size_t>(count));
        const std::int64_t read = source_.Read(ahead_.data(), count, error);
        if (read < 0) {
            return -1;
        }
        ahead_.resize(static_cast<std::size_t>(read));
        aheadUsed_ = 0;
        samples = ahead_.data();
        return read;
    }

    // Block `index` into destination[0 ... E-1], not yet shifted; returns E (0 at the end) or -1.
    int ReadBlock(std::int64_t index, ComplexValue* destination, std::string& error) {
        StageTimer timer(Stage::kRead);
        int have = 0;
        if (index > 0) {
            std::copy(carried_.begin(), carried_.end(), destination);
            have = m_;
        }
        const std::int64_t got = Take(destination + have, N_ - have, error);
        if (got < 0) {
            return -1;
        }
        const int E = have + static_cast<int>(got);
        if (E >= m_) {
            std::copy(destination + E - m_, destination + E, carried_.begin());
        }
        return E;
    }

private:
    std::int64_t Take(ComplexValue* destination, std::int64_t count, std::string& error) {
        std::int64_t taken = 0;
        if (aheadUsed_ < ahead_.size()) {
            const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), ahead_.size() - aheadUsed_);
            std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadUsed_),
                      ahead_.begin() + static_cast<std::ptrdiff_t>(aheadUsed_ + n), destination);
            aheadUsed_ += n;
            taken = static_cast<std::int64_t>(n);
            if (aheadUsed_ == ahead_.size()) {
                ahead_ = {}; // handed on whole: release it
                aheadUsed_ = 0;
            }
        }
        if (taken < count) {
            const std::int64_t read = source_.Read(destination + taken, count - taken, error);
            if (read < 0) {
                return -1;
            }
            taken += read;
        }
        return taken;
    }

    SampleSource& source_;
    const int N_;
    const int m_;
    LargeVector<ComplexValue> carried_; // the last m samples of the block read last
    LargeVector<ComplexValue> ahead_;   // samples read ahead and not yet taken
    std::size_t aheadUsed_ = 0;
};

// The framing's side of the block walk: reads and shifts blocks down, shifts residuals up and writes them.
// Walk block i is block layout.walkFirst + i of the stretch; only blocks writeFirst ... writeEnd - 1 of the stretch
// are written and told to the observer.
class FramingFeed final : public BlockFeed {
public:
    FramingFeed(const RunSettings& settings, BlockReader& reader, ResidualSink* sink, int blockLength, int overlap,
                std::int64_t blocks, const PieceLayout& layout, RunObserver* observer, PhasorMaker makePhasors)
        : settings_(settings), reader_(reader), sink_(sink), N_(blockLength), m_(overlap), blocks_(blocks),
          layout_(layout), observer_(observer), makePhasors_(makePhasors),
          down_{settings.sampleRate, -settings.carrierOffset, 0.0, 0},
          up_{settings.sampleRate, settings.carrierOffset, 0.0, 0}, out_(static_cast<std::size_t>(blockLength)) {}

    // Whether any block was read (a stream may hold nothing from the start sample on).
    bool AnyBlock() const { return anyBlock_; }

    int Read(std::int64_t index, WalkSlotData& slot, const WalkSlotData* previous, bool& last,
             std::string& error) override {
        const std::int64_t block = layout_.walkFirst + index; // in the stretch
        if (block >= layout_.walkEnd) {
            return 0;
        }
        const int E = reader_.ReadBlock(index, slot.received.data(), error);
        if (E <= 0) {
            return E;
        }
        anyBlock_ = true;
        if (E < N_ && previous != nullptr && previous != &slot) {
            // The chain sees from E on what one reused block buffer would hold: the previous block's samples.
            std::copy(previous->received.begin() + E, previous->received.end(), slot.received.begin() + E);
        }
        slot.first = block * (N_ - m_);
        // The down shift, keeping its phasors for the up shift when the walk keeps them: the up oscillator is the
        // down oscillator's mirror at the same counter, so the same phasors serve both.
        StageTimer timer(Stage::kMixDown);
        down_.counter = slot.first;
        ComplexValue* phasors = PhasorsOf(slot);
        if (!IsBypassed(down_)) {
            makePhasors_(down_, phasors, E);
        }
        MixInPlace(down_, slot.received.data(), E, phasors, false);
        last = block == blocks_ - 1 || E < N_; // the stretch's last block
        return E;
    }

    bool Write(const WalkBlock& walked, const BlockOutcome& outcome, WalkSlotData& slot, std::string& error) override {
        const std::int64_t block = layout_.walkFirst + walked.index; // in the stretch
        if (block < layout_.writeFirst || block >= layout_.writeEnd) {
            return true; // a margin block of a piece
        }
        const int E = walked.count;
        {
            // Shifted up as doubles; the sink converts them to the residual's format (for int16 the same
            // truncation and saturation as a shift straight to int16 pairs).
            StageTimer timer(Stage::kMixUp);
            up_.counter = slot.first;
            ComplexValue* phasors = PhasorsOf(slot);
            if (slot.phasors.empty() && !IsBypassed(down_)) {
                down_.counter = slot.first;
                makePhasors_(down_, phasors, E); // the same phasors as when the block was read
            }
            MixInto(up_, outcome.residual, out_.data(), E, phasors, true); // the values a mix in place leaves
        }
        // Block i's part of the residual: block 0 from its start, later blocks from half an overlap on; each drops
        // half an overlap at its end unless it is the last.
        const int h = m_ / 2;
        const int offset = block == 0 ? 0 : h;
        const int written = (block == 0 ? E - h : E - m_) + (walked.last ? h : 0);
        {
            StageTimer timer(Stage::kWrite);
            if (!sink_->Write(out_.data() + offset, written, error)) {
                return false;
            }
        }
        if (observer_ != nullptr) {
            BlockRecord record;
            record.index = block;
            record.firstSample = settings_.startSample + slot.first;
            record.read = E;
            record.writtenOffset = offset;
            record.written = written;
            record.estimates = outcome.estimates;
            record.setup = outcome.setup;
            record.received = walked.received;
            record.residual = outcome.residual;
            observer_->BlockDone(record);
        }
        return true;
    }

private:
    // The block's phasors: kept in its slot, or made in the feed's own array when the walk keeps none.
    ComplexValue* PhasorsOf(WalkSlotData& slot) {
        if (!slot.phasors.empty()) {
            return slot.phasors.data();
        }
        phasors_.resize(static_cast<std::size_t>(N_));
        return phasors_.data();
    }

    const RunSettings& settings_;
    BlockReader& reader_;
    ResidualSink* sink_; // null when nothing is written
    const int N_;
    const int m_;
    const std::int64_t blocks_; // blocks of the stretch
    const PieceLayout layout_;
    RunObserver* observer_;
    const PhasorMaker makePhasors_;
    Oscillator down_;
    Oscillator up_;
    LargeVector<ComplexValue> out_; // the residual of the block being written, shifted up
    LargeVector<ComplexValue> phasors_; // the phasors of the block being read or written, when slots keep none
    bool anyBlock_ = false;
};

// Hands the chain the samples it asks to see before block 0 (ChainOperations::PreviewLength): read from the start
// sample, within the stretch, shifted down as the blocks are; the reader keeps them for the blocks.
bool PreviewStretch(const RunSettings& s, BlockReader& reader, ChainOperations& chain, std::string& error) {
    const std::int64_t wanted = std::min(chain.PreviewLength(), s.sampleCount);
    if (wanted <= 0) {
        return true;
    }
    const ComplexValue* samples = nullptr;
    const std::int64_t read = reader.ReadAhead(wanted, samples, error);
    if (read < 0) {
        return false;
    }
    LargeVector<ComplexValue> mixed(samples, samples + read);
    Oscillator down{s.sampleRate, -s.carrierOffset, 0.0, 0};
    MixInPlace(down, mixed.data(), static_cast<int>(read));
    chain.TakePreview(mixed.data(), read);
    return true;
}

} // namespace

namespace {

// The symbol rate a run of the whole stretch fixes at its first block, for a piece whose symbol rate is to be
// estimated: the chain is run on block 0 alone (after the preview it asks for), as the whole run would begin.
bool StretchSymbolRate(const RunSettings& s, const RunSizes& sizes, const ChainOperations& chain, double& rate,
                       std::string& error) {
    const int N = static_cast<int>(sizes.blockLength);
    const int m = static_cast<int>(sizes.overlap);
    const std::unique_ptr<ChainOperations> made = chain.NewProbe();
    ChainOperations& probe = *made;
    error = probe.Prepare(s.sampleRate, s.bandwidth, m);
    if (error.empty()) {
        error = probe.Begin(s, sizes);
    }
    if (!error.empty()) {
        return false;
    }
    const std::unique_ptr<SampleSource> source = OpenSampleSource(s, error);
    if (!source) {
        return false;
    }
    BlockReader reader(*source, N, m);
    if (!PreviewStretch(s, reader, probe, error)) {
        return false;
    }
    PieceLayout first;
    first.walkEnd = 1;
    FramingFeed feed(s, reader, nullptr, N, m, sizes.blocks, first, nullptr, probe.MixPhasors());
    if (!WalkBlocks(probe.Pipeline(), N, 1, 1, feed, error)) {
        return false;
    }
    rate = probe.FixedSymbolRate();
    probe.Release();
    return true;
}

} // namespace

RunStatus RunCancellation(const RunSettings& s, ChainOperations& chain, std::string& error, RunObserver* observer,
                          OutputCommit* outputFiles) {
    error = CheckRunSettings(s);
    if (!error.empty()) {
        return RunStatus::kInvalidArguments;
    }
    const BlockSizes block = BlockSizesFor(s.blockExponent);
    const int N = static_cast<int>(block.length);
    const int m = static_cast<int>(block.overlap);

    error = chain.Prepare(s.sampleRate, s.bandwidth, m);
    if (error.empty()) {
        error = chain.CheckSettings(s);
    }
    if (!error.empty()) {
        return RunStatus::kInvalidArguments;
    }

    // The finished output replaces whatever has its name; it must be a file and not the recording itself.
    // Only names are looked at: nothing is opened.
    if (s.outputPath != "-") {
        error = CheckTargetName(s.outputPath, "output");
        const std::string& data = s.input.dataPath.empty() ? s.inputPath : s.input.dataPath;
        if (error.empty() && SameFile(s.outputPath, data)) {
            error = "output '" + s.outputPath + "' is the input recording; choose another output name";
        }
        if (!error.empty()) {
            return RunStatus::kInvalidArguments;
        }
    }

    // Refuse a run that cannot fit in memory before anything large is allocated or the output exists.
    if (s.memoryCheck) {
        error = CheckRunMemory(s, chain);
        if (!error.empty()) {
            error += " (--no-memory-check runs it all the same)";
            return RunStatus::kFailed;
        }
    }

    // The residual is staged with the run's other files (when the caller gives them) and put in place with them.
    OutputCommit ownFiles;
    OutputCommit& files = outputFiles != nullptr ? *outputFiles : ownFiles;
    ResidualSink sink(files, s.outputPath, s.outputFormat, error);
    if (!sink.Ok()) {
        return RunStatus::kFailed;
    }

    const std::string beyondEnd =
        "start sample " + std::to_string(s.startSample) + " is at or beyond the end of '" + s.inputPath + "'";
    const RunSizes sizes = ComputeRunSizes(s, chain);
    RunSettings run = s; // what the chain runs with: a piece starts at its first margin block
    PieceLayout layout = LayoutOfPiece(sizes.blocks, Piece{}, PipelineMargins{});
    if (s.piece.count > 0) {
        // The recording's length tells how many blocks the stretch has.
        const std::unique_ptr<SampleSource> probe = OpenSampleSource(s, error);
        if (!probe) {
            return RunStatus::kFailed;
        }
        const std::int64_t remaining = probe->Remaining();
        if (remaining < 0) {
            error = "--piece needs the recording in a file (a stream cannot be cut into pieces)";
            return RunStatus::kInvalidArguments;
        }
        if (remaining == 0) {
            error = beyondEnd;
            return RunStatus::kInvalidArguments;
        }
        const std::int64_t blocks = std::min(sizes.blocks, BlocksOfRecording(remaining, N, m));
        PipelineMargins margins = chain.Margins(s);
        if (s.piece.marginBefore >= 0) {
            margins.before = s.piece.marginBefore;
        }
        layout = LayoutOfPiece(blocks, s.piece, margins);
        if (layout.writeFirst == layout.writeEnd) {
            // More pieces than blocks: this one holds none, and its file is empty (the pieces' files still join
            // into the whole residual).
            if (observer != nullptr) {
                observer->RunStarted(RunLayout{0, N, m, false, s.sampleRate});
                error = observer->RunFinished();
                if (!error.empty()) {
                    return RunStatus::kFailed;
                }
            }
            return files.Commit(error) ? RunStatus::kSuccess : RunStatus::kFailed;
        }
        if (!(s.symbolRate > 0.0)) {
            double rate = 0.0;
            if (!StretchSymbolRate(s, sizes, chain, rate, error)) {
                return RunStatus::kFailed;
            }
            run.symbolRate = rate;
            run.symbolRateFromStretch = true;
        }
        run.startSample = s.startSample + layout.walkFirst * (N - m);
    }

    // Opened last: a FIFO's reader waits for its writer.
    const std::unique_ptr<SampleSource> source = OpenSampleSource(run, error);
    if (!source) {
        return RunStatus::kFailed;
    }
    const std::int64_t remaining = source->Remaining(); // samples from the start sample on; -1 for a stream
    if (remaining == 0) {
        error = beyondEnd;
        return RunStatus::kInvalidArguments;
    }

    error = chain.Begin(run, sizes);
    if (!error.empty()) {
        chain.Release();
        return RunStatus::kInvalidArguments;
    }

    BlockReader reader(*source, N, m);
    if (!PreviewStretch(run, reader, chain, error)) {
        chain.Release();
        return RunStatus::kFailed;
    }

    if (observer != nullptr) {
        // Counted from the recording's length where it is known (COUNT may reach far beyond it).
        std::int64_t counted = layout.writeEnd - layout.writeFirst;
        if (s.piece.count == 0 && remaining > 0) {
            counted = std::min(counted, BlocksOfRecording(remaining, N, m));
        }
        observer->RunStarted(RunLayout{s.toEnd ? 0 : counted, N, m, s.toEnd, s.sampleRate});
    }
    FramingFeed feed(s, reader, &sink, N, m, sizes.blocks, layout, observer, chain.MixPhasors());
    bool ok = WalkBlocks(chain.Pipeline(), N, s.threads, layout.walkEnd - layout.walkFirst, feed, error);
    chain.Release();
    if (ok && !feed.AnyBlock()) {
        // A stream that ended before the start sample.
        error = beyondEnd;
        return RunStatus::kInvalidArguments;
    }
    if (ok && observer != nullptr) {
        observer->RunCounted(SampleCounts{source->Repairs(), sink.Saturated()});
        error = observer->RunFinished();
        ok = error.empty();
    }
    if (!ok || !files.Commit(error)) {
        return RunStatus::kFailed;
    }
    if (sink.Saturated() > 0) {
        // Once, at the end (after the progress line is done): the residual is complete, but these samples were
        // clipped to fit the int16 format.
        std::fprintf(stderr,
                     "zelcancel: warning: %lld samples of the residual had a part beyond the int16 range and were "
                     "saturated (--output-format cf32 keeps them)\n",
                     static_cast<long long>(sink.Saturated()));
    }
    return RunStatus::kSuccess;
}

} // namespace zel
