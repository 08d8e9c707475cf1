#include "driver/run_sizes.h"

#include <algorithm>
#include <cmath>

#include "driver/block_sizes.h"
#include "driver/chain_operations.h"

namespace zel {

SymbolRateRange SymbolRatesFor(double sampleRate, double bandwidth, double symbolRateArgument) {
    SymbolRateRange range{bandwidth * 0.125, std::max(bandwidth, sampleRate * 0.55)};
    if (symbolRateArgument > 0.0) {
        range.lowest = bandwidth * 0.125 > symbolRateArgument ? bandwidth : symbolRateArgument;
        range.highest = range.lowest;
    }
    return range;
}

double SamplesPerSymbol(double sampleRate, double symbolRate) { return std::ceil(sampleRate / symbolRate) * 2.0; }

RunSizes ComputeRunSizes(const RunSettings& s, const ChainOperations& chain) {
    RunSizes z;
    const BlockSizes block = BlockSizesFor(s.blockExponent);
    z.blockExponent = block.exponent;
    z.blockLength = block.length;
    z.overlap = block.overlap;
    const int threads = std::clamp(s.threads, 1, kMaxThreads);
    const std::int64_t count = std::max<std::int64_t>(s.sampleCount, 1); // refused below 1 before any run
    z.blocks = BlockCount(count, static_cast<int>(z.blockLength), static_cast<int>(z.overlap));
    z.walk = ShapeOfWalk(chain.PlannedSteps(), threads, z.blocks, static_cast<int>(z.blockLength));
    chain.SizeRun(s, z);
    return z;
}

BufferPlan PlanDriverBuffers(const RunSizes& z) {
    BufferPlan plan;
    plan.Add("received blocks", BufferScope::kReading, z.blockLength, sizeof(ComplexValue));
    // Kept per block from its read to its write, or made again when writing in one array of the feed's.
    plan.Add("carrier-offset phasors", z.walk.phasors ? BufferScope::kReading : BufferScope::kRun, z.blockLength,
             sizeof(ComplexValue));
    plan.Add("residual to write", BufferScope::kRun, z.blockLength, sizeof(ComplexValue)); // shifted up
    plan.Add("residual bytes", BufferScope::kRun, std::int64_t{1} << 16, 8);               // the residual sink's pieces
    plan.Add("carried overlap", BufferScope::kRun, z.overlap, sizeof(ComplexValue));
    // The preview's samples, kept for the blocks, and their shifted copy for the chain.
    plan.Add("preview samples", BufferScope::kRun, 2 * z.previewSamples, sizeof(ComplexValue));
    return plan;
}

} // namespace zel
