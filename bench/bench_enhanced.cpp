// Cost of the enhanced chain against the standard one.
//
// BM_Chain: ProcessBlock over the blocks of a generated 96 kHz recording (L = 14, a carrier of 2400 Bd with the
// code's alphabet), standard (second argument 0) and enhanced (1), per modulation code; the ratio of the two times
// is the enhanced mode's cost. The first-block set-up is made before the timing starts.
// BM_OffsetQpskCarrier / BM_PowerCarrier: code 9's carrier search, enhanced (two line spectra) and standard (the
// 4th-power spectrum), on one block at the three sample rates of bench_estimate.
// BM_LeastSquares / BM_Adaptive: the two cancellers on one block of 2^14 samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cancel/canceller.h"
#include "cancel/least_squares.h"
#include "chain/make_chain.h"
#include "driver/memory_run.h"
#include "estimate/carrier.h"
#include "estimate/offset_qpsk.h"
#include "support/signals.h"

namespace zel {
namespace {

// Symbols of a code's alphabet with root-raised-cosine pulses at sps samples per symbol, amplitude about 4000,
// a small carrier offset and noise; code 9 staggers the imaginary rail by half a symbol.
std::vector<ComplexValue> Carrier(int count, int sps, int code, std::int64_t rate) {
    test::Modulated m;
    m.samplesPerSymbol = sps;
    m.scale = 4000.0;
    m.seed = 3;
    m.quadratureDelay = code == 9 ? sps / 2 : 0;
    if (code == 3 || code == 4) {
        m.points = test::RingPoints({8}, {1.0}, {0.0});
    } else if (code == 5) {
        m.points = test::SquareGrid(4);
    }
    std::vector<ComplexValue> out = test::Shifted(test::ModulatedCarrier(count, m), 3.0, static_cast<double>(rate));
    const std::vector<ComplexValue> noise = test::GaussianNoise(count, 20.0, 4);
    for (std::size_t n = 0; n < out.size(); ++n) {
        out[n] = {out[n].re + noise[n].re, out[n].im + noise[n].im};
    }
    return out;
}

void BM_Chain(benchmark::State& state) {
    const int code = static_cast<int>(state.range(0));
    const bool enhanced = state.range(1) != 0;
    constexpr int L = 14;
    constexpr int N = 1 << L;
    constexpr int blocks = 8;
    const std::vector<ComplexValue> recording = Carrier(N * blocks, 40, code, 96000);
    RunSettings settings;
    settings.sampleRate = 96000;
    settings.bandwidth = 3200.0;
    settings.symbolRate = 2400.0;
    settings.modulationCode = code;
    settings.blockExponent = L;
    settings.sampleCount = std::int64_t{N} * blocks;
    settings.chain.enhanced = enhanced;
    std::vector<MemoryBlock> input(blocks);
    for (int b = 0; b < blocks; ++b) {
        const auto first = recording.begin() + static_cast<std::ptrdiff_t>(b) * N;
        input[static_cast<std::size_t>(b)] = {std::vector<ComplexValue>(first, first + N), N};
    }
    const std::unique_ptr<ChainOperations> chain = MakeChain(settings.chain);
    for (auto _ : state) {
        // The first-block set-up is part of every pass, as it is of every run.
        chain->Prepare(settings.sampleRate, settings.bandwidth, N / 32);
        chain->Begin(settings, ComputeRunSizes(settings, *chain));
        benchmark::DoNotOptimize(RunBlocksInMemory(*chain, input));
        chain->Release();
    }
    state.SetLabel(std::string(enhanced ? "enhanced" : "standard") + ", code " + std::to_string(code) + ", " +
                   std::to_string(blocks) + " blocks of 2^14");
}
BENCHMARK(BM_Chain)
    ->ArgsProduct({{1, 2, 4, 5, 7, 9}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

struct RateCase {
    std::int64_t sampleRate;
    int blockExponent;
};
constexpr RateCase kCases[] = {{96000, 14}, {1000000, 16}, {10000000, 20}};

void BM_OffsetQpskCarrier(benchmark::State& state) {
    const RateCase& c = kCases[state.range(0)];
    const int count = 1 << c.blockExponent;
    const std::vector<ComplexValue> block = Carrier(count, 8, 9, c.sampleRate);
    const ModulationParams params = LookupModulation(c.sampleRate, 9, 1.0);
    const double S = static_cast<double>(c.sampleRate) / 8.0;
    EstimateOffsetQpsk(block.data(), count, params.fftOrder, c.sampleRate, S);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EstimateOffsetQpsk(block.data(), count, params.fftOrder, c.sampleRate, S));
    }
    state.SetLabel(std::to_string(c.sampleRate) + " Hz, block 2^" + std::to_string(c.blockExponent));
}
BENCHMARK(BM_OffsetQpskCarrier)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_PowerCarrier(benchmark::State& state) {
    const RateCase& c = kCases[state.range(0)];
    const int count = 1 << c.blockExponent;
    const std::vector<ComplexValue> block = Carrier(count, 8, 9, c.sampleRate);
    const ModulationParams params = LookupModulation(c.sampleRate, 9, 1.0);
    const auto estimate = [&] {
        return EstimateCarrier(block.data(), count, params.fftOrder, c.sampleRate, 9, params.powerOrder);
    };
    estimate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimate());
    }
    state.SetLabel(std::to_string(c.sampleRate) + " Hz, block 2^" + std::to_string(c.blockExponent));
}
BENCHMARK(BM_PowerCarrier)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_LeastSquares(benchmark::State& state) {
    const int count = 1 << 14;
    const std::vector<ComplexValue> received = Carrier(count, 40, 2, 96000);
    const std::vector<ComplexValue> reference = Carrier(count, 40, 2, 96000);
    std::vector<ComplexValue> residual(static_cast<std::size_t>(count));
    ComplexValue taps[kLeastSquaresTaps];
    for (auto _ : state) {
        CancelLeastSquares(received.data(), reference.data(), residual.data(), count, taps);
        benchmark::DoNotOptimize(residual.data());
    }
}
BENCHMARK(BM_LeastSquares)->Unit(benchmark::kMicrosecond);

void BM_Adaptive(benchmark::State& state) {
    const int count = 1 << 14;
    const std::vector<ComplexValue> received = Carrier(count, 40, 2, 96000);
    const std::vector<ComplexValue> reference = Carrier(count, 40, 2, 96000);
    std::vector<ComplexValue> residual(static_cast<std::size_t>(count));
    AdaptiveCanceller canceller = MakeChainCanceller();
    for (auto _ : state) {
        CancelBlock(canceller, received.data(), reference.data(), residual.data(), count);
        benchmark::DoNotOptimize(residual.data());
    }
}
BENCHMARK(BM_Adaptive)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace zel

BENCHMARK_MAIN();
