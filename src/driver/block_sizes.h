// The block sizes of a run and the one place that turns the block exponent L into them: blocks of N = 2^L samples
// that overlap by m = N / 32 = 2^(L-5), so that block b starts at sample b (N - m) of the stretch.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zel {

// L accepted by the driver: 6 ... 26 (blocks of 64 samples to 64 Mi samples).
inline constexpr int kMinBlockExponent = 6;
inline constexpr int kMaxBlockExponent = 26;
// Most threads a run may rebuild blocks on (RunSettings::threads).
inline constexpr int kMaxThreads = 64;

struct BlockSizes {
    int exponent = 0;         // L
    std::int64_t length = 0;  // N = 2^L
    std::int64_t overlap = 0; // m = N / 32
    std::int64_t advance = 0; // N - m: samples from one block's start to the next one's
};

// The overlap of blocks of N samples.
constexpr std::int64_t OverlapOf(std::int64_t blockLength) { return blockLength / 32; }

// The sizes for L, taken within kMinBlockExponent ... kMaxBlockExponent (the driver refuses other values before a
// run; sizing and estimates take the nearest accepted one).
constexpr BlockSizes BlockSizesFor(int exponent) {
    const int L = std::clamp(exponent, kMinBlockExponent, kMaxBlockExponent);
    const std::int64_t N = std::int64_t{1} << L;
    return {L, N, OverlapOf(N), N - OverlapOf(N)};
}

// Block count for a run; count >= 1, 2 <= m < N: ceil((count - N) / (N - m)) + 1, at least 1.
std::int64_t BlockCount(std::int64_t count, int blockLength, int overlap);

} // namespace zel
