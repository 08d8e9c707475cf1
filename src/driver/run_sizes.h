// RunSizes: the sizes of a run's arrays, worked out once from its settings and its chain (the driver's framing and
// block walk here, the chain's own sizes by ChainOperations::SizeRun). The chain reserves its workspaces and block
// states for them when the run begins, and the memory estimate (memory_budget.h) counts the same sizes, so the two
// cannot drift apart.
//
// Where a size depends on the symbol rate and the rate is to be estimated, the size is bounded over every symbol
// rate the first block can end up with (SymbolRatesFor): the longest pulse together with the longest
// symbol-locked block. Settings outside what the driver and the chain accept are taken at the nearest accepted
// values (L within 6 ... 26, the sample rate within 1 ... 2^28, a count of at least 1, the pulse-shaping transform
// at most 2^27 points), so the sizes stay finite for any settings.
#pragma once

#include <cstdint>

#include "driver/block_walk.h"
#include "driver/buffer_plan.h"
#include "driver/settings.h"
#include "dsp/pulse_shaper.h"

namespace zel {

// Largest transform the pulse shaping may need; a symbol rate that needs more is refused when the chain begins.
inline constexpr int kMaxShapingOrder = 27;
// Highest sample rate: the carrier spectrum has at least one point per hertz.
inline constexpr std::int64_t kMaxSampleRate = std::int64_t{1} << 28;
// The symbol rates the first block can end up with, in Hz: the given rate, or an estimate, which lies in the
// search window around +bandwidth (at most about 0.55 times the sample rate); either is replaced by the bandwidth
// when below an eighth of it. A given rate gives lowest = highest.
struct SymbolRateRange {
    double lowest = 0.0;
    double highest = 0.0;
};
SymbolRateRange SymbolRatesFor(double sampleRate, double bandwidth, double symbolRateArgument);

// Samples per symbol for a symbol rate: twice the smallest whole number of recording samples covering a symbol.
double SamplesPerSymbol(double sampleRate, double symbolRate);

struct RunSizes {
    int blockExponent = 0;          // L
    std::int64_t blockLength = 0;   // N = 2^L
    std::int64_t overlap = 0;       // m = N / 32
    std::int64_t blocks = 0;        // nblocks (a recording that ends early has fewer)
    WalkShape walk;                 // worker threads, block slots and workspaces of the block walk
    std::int64_t lockedLength = 0;  // n: the symbol-locked block length, at most
    std::int64_t pulseLength = 0;   // P: pulse taps, at most
    PulseShaperSizes shaping;       // a pulse shaper's scratch for blocks of n values, at most
    std::int64_t symbolRateSize = 0;  // points of the symbol-rate spectrum; 0 when the symbol rate is given
    std::int64_t previewSamples = 0;  // enhanced: samples read before block 0 (for the rate estimate and the
                                      // learned constellation); 0 for none
    std::int64_t previewPoints = 0;   // the power of two the rate estimate filters them over (at least N); 0 when
                                      // the rate is given
};

class ChainOperations;

// The sizes of a run of these settings with this chain.
RunSizes ComputeRunSizes(const RunSettings& settings, const ChainOperations& chain);

// The driver's own arrays for a run of these sizes (block slots, the residual to write, the preview).
BufferPlan PlanDriverBuffers(const RunSizes& sizes);

} // namespace zel
