#include "driver/run_sizes.h"

#include <algorithm>
#include <cmath>

#include "driver/chain.h"
#include "driver/framing.h"
#include "dsp/block_filter.h"
#include "dsp/segmented_filter.h"
#include "estimate/carrier.h"
#include "estimate/symbol_rate.h"

namespace zel {
namespace {

// The smallest power of two not below value (value at least 1), at most 2^62.
std::int64_t PowerOfTwoHolding(double value) {
    std::int64_t size = 1;
    while (static_cast<double>(size) < value && size < (std::int64_t{1} << 62)) {
        size *= 2;
    }
    return size;
}

} // namespace

SymbolRateRange SymbolRatesFor(double sampleRate, double bandwidth, double symbolRateArgument) {
    SymbolRateRange range{bandwidth * 0.125, std::max(bandwidth, sampleRate * 0.55)};
    if (symbolRateArgument > 0.0) {
        range.lowest = bandwidth * 0.125 > symbolRateArgument ? bandwidth : symbolRateArgument;
        range.highest = range.lowest;
    }
    return range;
}

double SamplesPerSymbol(double sampleRate, double symbolRate) { return std::ceil(sampleRate / symbolRate) * 2.0; }

RunSizes ComputeRunSizes(const RunSettings& s) {
    RunSizes z;
    const int L = std::clamp(s.blockExponent, kMinBlockExponent, kMaxBlockExponent);
    z.blockExponent = L;
    z.blockLength = std::int64_t{1} << L;
    z.overlap = z.blockLength / 32;
    const int threads = std::clamp(s.threads, 1, kMaxThreads);
    const std::int64_t count = std::max<std::int64_t>(s.sampleCount, 1); // refused below 1 before any run
    z.blocks = BlockCount(count, static_cast<int>(z.blockLength), static_cast<int>(z.overlap));
    z.walk = ShapeOfWalk(CancellationChain::StepsFor(s.chain), threads, z.blocks, static_cast<int>(z.blockLength));
    const ChainStages stages = ChooseStages(s.chain, s.modulationCode);

    const double rate = static_cast<double>(std::clamp<std::int64_t>(s.sampleRate, 1, kMaxSampleRate));
    const double N = static_cast<double>(z.blockLength);
    SymbolRateRange range = SymbolRatesFor(rate, s.bandwidth, s.symbolRate);
    range.highest = std::min(range.highest, rate);
    if (!(range.lowest > 0.0) || range.lowest > range.highest) {
        range.lowest = range.highest; // refused by the chain: no bandwidth to estimate with, or a rate above the
                                      // sample rate
    }
    const double shapingCap = std::ldexp(1.0, kMaxShapingOrder);
    // sps = 2 ceil(rate / S) < 2 rate / S + 2, so B = round(sps S) < 2 rate + 2 S + 1 and n < N / rate * B.
    double locked = 0.0;
    if (range.lowest == range.highest) {
        locked = std::trunc(N / rate * std::round(SamplesPerSymbol(rate, range.lowest) * range.lowest));
    } else {
        locked = std::ceil(N / rate * (2.0 * rate + 2.0 * range.highest + 1.0));
    }
    const double pulse = SamplesPerSymbol(rate, range.lowest) * 100.0 + 1.0;
    z.lockedLength = static_cast<std::int64_t>(std::min(locked, shapingCap));
    z.pulseLength = static_cast<std::int64_t>(std::min(pulse, shapingCap));
    // Decided symbols come every sps values (every sps / 2 staggered ones, code 9).
    const std::int64_t sps = static_cast<std::int64_t>(SamplesPerSymbol(rate, range.lowest));
    const std::int64_t stride = s.modulationCode == 9 ? sps / 2 : sps;
    if (range.lowest == range.highest) {
        z.shaping = ShaperSizes(z.lockedLength, z.pulseLength, stride);
        // Settings the chain refuses may ask for more than its largest transform.
        const std::int64_t cap = std::int64_t{1} << kMaxShapingOrder;
        z.shaping.transform = std::min(z.shaping.transform, cap);
        z.shaping.spectrum = std::min(z.shaping.spectrum, cap);
    } else {
        // Over a range of rates any way of shaping may serve: the larger of each (the train's bytes grow with the
        // samples per symbol, largest at the lowest rate).
        const std::int64_t full =
            PowerOfTwoHolding(std::min(static_cast<double>(z.lockedLength + z.pulseLength - 1), shapingCap));
        z.shaping.transform = full;
        z.shaping.spectrum = full;
        z.shaping.carry = std::min(z.lockedLength, z.pulseLength);
        // Segments are used only where they are at most a quarter of the whole block's transform.
        z.shaping.segment = std::min(std::int64_t{1} << SegmentOrder(static_cast<int>(z.pulseLength)), full / 4);
        z.shaping.trainBytes = ShaperSizes(z.lockedLength, z.pulseLength, stride).trainBytes;
    }
    if (stride < 1) {
        z.shaping.trainBytes = 0;
    }

    // The symbol-rate estimate: a spectrum of 2^ceil(log2((int)(2 rate))) points, enlarged to hold the block.
    if (!(s.symbolRate > 0.0)) {
        z.symbolRateSize = std::int64_t{1} << std::max(SymbolRateSpectrumOrder(rate), L);
        if (stages.symbolRateFromPreview) {
            // Up to 16 blocks, capped; where the cap holds no more than a block (from L = 23 on) the preview is
            // block 0's samples, which the rate is then estimated from before block 0 runs.
            z.previewSamples = kMaxPreviewSamples > z.blockLength
                                   ? std::min({std::int64_t{kPreviewBlocks} * z.blockLength, kMaxPreviewSamples, count})
                                   : std::min(z.blockLength, count);
            // The search's lowest rate: the standard window's lower edge (a twentieth of the sample rate below
            // +bandwidth) or the enhanced search's, whichever is lower.
            const double lowest = std::min(s.bandwidth - rate / 20.0, LowestSearchedSymbolRate(s.bandwidth));
            if (lowest > 0.0) {
                const double symbolsLong = std::ceil(static_cast<double>(kPreviewSymbols) * rate / lowest);
                if (symbolsLong < static_cast<double>(z.previewSamples)) {
                    z.previewSamples = std::min(std::max(static_cast<std::int64_t>(symbolsLong), z.blockLength), count);
                }
            }
            z.previewPoints = z.blockLength;
            while (z.previewPoints * 2 <= z.previewSamples) {
                z.previewPoints *= 2;
            }
        }
    }
    // A constellation learned before block 0: its first blocks (within the same cap, at least one block), which
    // a preview for the rate holds already.
    if (stages.symbolSteps && stages.symbols.learnedPoints > 0) {
        const std::int64_t learning = std::min({std::int64_t{kLearningBlocks} * (z.blockLength - z.overlap) + z.overlap,
                                                std::max(z.blockLength, kMaxPreviewSamples), count});
        z.previewSamples = std::max(z.previewSamples, learning);
    }
    return z;
}

} // namespace zel
