// ZelCTCFFT cost at the sizes the chain uses (2^14 ... 2^24): engine creation the first time a size is seen in
// the process (FFTW plans both directions), creation for a size already planned (a cache look-up), and one forward
// in-place transform.
//
// The first-time figures are single iterations and are only first if they run before anything else plans that
// size, so run the whole target (a --benchmark_filter that skips FirstCreation leaves them out). Release build:
//   build/bench_fft --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>

#include "dsp/fft.h"

namespace {

void BM_FirstCreation(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    for (auto _ : state) {
        zel::ZelCTCFFT fft;
        fft.Init(order, zel::kFftDivideInverse, zel::kFftHintFast);
        benchmark::DoNotOptimize(&fft);
    }
}
BENCHMARK(BM_FirstCreation)->DenseRange(14, 24)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_CachedCreation(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    {
        zel::ZelCTCFFT warm;
        warm.Init(order, zel::kFftDivideInverse, zel::kFftHintFast);
    }
    for (auto _ : state) {
        zel::ZelCTCFFT fft;
        fft.Init(order, zel::kFftDivideInverse, zel::kFftHintFast);
        benchmark::DoNotOptimize(&fft);
    }
}
BENCHMARK(BM_CachedCreation)->DenseRange(14, 24)->Unit(benchmark::kMicrosecond);

void BM_ForwardInPlace(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const std::size_t n = std::size_t{1} << order;
    zel::AlignedComplexBuffer block(n);
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        block[i] = {uniform(random), uniform(random)};
    }
    zel::ZelCTCFFT fft;
    fft.Init(order, zel::kFftDivideInverse, zel::kFftHintFast);
    for (auto _ : state) {
        fft.ForwardInPlace(block.data());
        benchmark::ClobberMemory();
        // Untimed: the inverse brings the values back, so that repeated forwards never overflow.
        state.PauseTiming();
        fft.InverseInPlace(block.data());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ForwardInPlace)->DenseRange(14, 24)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
