#include "driver/framing.h"

#include <cmath>
#include <vector>

#include "driver/sample_files.h"
#include "driver/stage_times.h"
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
    return {};
}

RunStatus RunCancellation(const RunSettings& s, ChainOperations& chain, std::string& error) {
    error = CheckRunSettings(s);
    if (!error.empty()) {
        return RunStatus::kInvalidArguments;
    }
    const int L = s.blockExponent;
    const int N = 1 << L;
    const int m = 1 << (L - 5);
    const int h = m / 2;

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
    {
        // The finished output replaces whatever has its name; it must not be the recording itself.
        InputRecording existing;
        std::string ignored;
        if (existing.Open(s.outputPath, ignored) && existing.Device() == input.Device() &&
            existing.Inode() == input.Inode()) {
            error = "output '" + s.outputPath + "' is the input recording; choose another output name";
            return RunStatus::kInvalidArguments;
        }
    }

    OutputFile output;
    if (!output.Create(s.outputPath, error)) {
        return RunStatus::kFailed;
    }

    const std::int64_t nblocks = BlockCount(s.sampleCount, N, m);
    std::vector<IqSample> raw(static_cast<std::size_t>(N), IqSample{0, 0});
    std::vector<ComplexValue> mixed(static_cast<std::size_t>(N), ComplexValue{0.0, 0.0});
    Oscillator down{s.sampleRate, -s.carrierOffset, 0.0, 0};
    Oscillator up{s.sampleRate, s.carrierOffset, 0.0, 0};
    error = chain.Begin(N, s.sampleRate, s.bandwidth, s.symbolRate, s.modulationCode, L);
    if (!error.empty()) {
        chain.Release();
        return RunStatus::kInvalidArguments;
    }

    bool ok = true;
    std::int64_t position = 0; // next sample to read, relative to the start sample
    for (std::int64_t i = 0; i < nblocks; ++i) {
        if (i > 0) {
            position -= m;
            down.counter -= m;
            up.counter -= m;
        }
        std::int64_t read = 0;
        {
            StageTimer timer(Stage::kRead);
            read = input.Read(s.startSample + position, raw.data(), N, error);
        }
        if (read < 0) {
            ok = false;
            break;
        }
        if (read == 0) {
            break;
        }
        const int E = static_cast<int>(read);
        position += E;
        const bool last = i == nblocks - 1 || E < N;

        {
            StageTimer timer(Stage::kMixDown);
            MixFromIq(down, raw.data(), mixed.data(), E);
        }
        const ComplexValue* residual = chain.ProcessBlock(mixed.data(), E);
        {
            StageTimer timer(Stage::kMixUp);
            MixToIq(up, residual, raw.data(), E);
        }

        const int offset = i == 0 ? 0 : h;
        int written = i == 0 ? E - h : E - m;
        if (last) {
            written += h;
        }
        StageTimer timer(Stage::kWrite);
        if (!output.Write(raw.data() + offset, written, error)) {
            ok = false;
            break;
        }
        if (last) {
            break;
        }
    }
    chain.Release();
    if (!ok || !output.Commit(error)) {
        return RunStatus::kFailed;
    }
    return RunStatus::kSuccess;
}

RunStatus RunCancellation(const RunSettings& settings, std::string& error) {
    CancellationChain chain;
    return RunCancellation(settings, chain, error);
}

} // namespace zel
