// Cost of one carrier estimate and one symbol-rate estimate at the sample rates of a voice-band, a 1 MHz and a
// 10 MHz recording, with the block lengths the chain would use there. The spectra follow the sample rate, not the
// block: the carrier search transforms 2^ceil(log2(rate)) points, the symbol-rate search 2^ceil(log2(2 rate)).
// BM_PlainCarrierSpectrum is the plain way to the same peak, for comparison: a fresh zero-padded buffer of the
// spectrum's size, one transform of it and a scan of every power. The estimators instead search coarse to fine (or
// transform the full spectrum in parts) in a scratch kept from call to call, so after the first call they allocate
// nothing.
// Run one case at a time (--benchmark_filter) under /usr/bin/time -v to see its peak memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "estimate/carrier.h"
#include "estimate/symbol_rate.h"

namespace zel {
namespace {

struct RateCase {
    std::int64_t sampleRate;
    int blockExponent;
};

constexpr RateCase kCases[] = {{96000, 14}, {1000000, 16}, {10000000, 20}};

// A QPSK-like block: random quadrant points at 4 samples per symbol on a small carrier offset, plus noise.
std::vector<ComplexValue> TestBlock(int count, std::int64_t sampleRate) {
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<ComplexValue> block(static_cast<std::size_t>(count));
    double re = 1.0;
    double im = 1.0;
    for (int n = 0; n < count; ++n) {
        if (n % 4 == 0) {
            re = (random() & 1) != 0 ? 1.0 : -1.0;
            im = (random() & 1) != 0 ? 1.0 : -1.0;
        }
        const double angle = 2.0 * 3.141592653589793 * 37.0 * n / static_cast<double>(sampleRate);
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        block[static_cast<std::size_t>(n)] = {re * c - im * s + noise(random), re * s + im * c + noise(random)};
    }
    return block;
}

// Times `estimate` (one call on the block) after one untimed call that makes the FFT plans; FFTW plans are made
// once per size in the process, so only the first call pays for them.
template <typename Estimate>
void TimeEstimate(benchmark::State& state, const RateCase& c, int spectrumOrder, Estimate estimate) {
    estimate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimate());
    }
    state.SetLabel(std::to_string(c.sampleRate) + " Hz, block 2^" + std::to_string(c.blockExponent) +
                   ", spectrum 2^" + std::to_string(spectrumOrder));
}

// Second argument 0: EstimateCarrier for code 2; 1: EstimateCarrierNotched, the search of code 3. Third argument
// 0: coarse to fine, as the chain searches; 1: the full spectrum. One scratch serves every call, as a chain's
// workspace keeps it.
void BM_EstimateCarrier(benchmark::State& state) {
    const RateCase& c = kCases[state.range(0)];
    const bool notched = state.range(1) != 0;
    const bool full = state.range(2) != 0;
    const int count = 1 << c.blockExponent;
    const std::vector<ComplexValue> block = TestBlock(count, c.sampleRate);
    const ModulationParams params = LookupModulation(c.sampleRate, notched ? 3 : 2, 1.0);
    const int M = params.powerOrder;
    CarrierSearchScratch scratch;
    TimeEstimate(state, c, params.fftOrder, [&] {
        if (full) {
            return notched ? EstimateCarrierNotchedFullSpectrum(block.data(), count, params.fftOrder, c.sampleRate, M,
                                                                scratch)
                           : EstimateCarrierFullSpectrum(block.data(), count, params.fftOrder, c.sampleRate,
                                                         params.modulationCode, M, scratch);
        }
        return notched ? EstimateCarrierNotched(block.data(), count, params.fftOrder, c.sampleRate, M, scratch)
                       : EstimateCarrier(block.data(), count, params.fftOrder, c.sampleRate, params.modulationCode, M,
                                         scratch);
    });
}

void BM_PlainCarrierSpectrum(benchmark::State& state) {
    const RateCase& c = kCases[state.range(0)];
    const int count = 1 << c.blockExponent;
    const std::vector<ComplexValue> block = TestBlock(count, c.sampleRate);
    const ModulationParams params = LookupModulation(c.sampleRate, 2, 1.0);
    TimeEstimate(state, c, params.fftOrder, [&] {
        ZelCTCFFT fft;
        fft.Init(params.fftOrder, kFftDivideInverse, kFftHintFast);
        const std::int64_t size = std::int64_t{1} << params.fftOrder;
        AlignedComplexBuffer bins(static_cast<std::size_t>(size));
        for (int i = 0; i < count; ++i) {
            bins[static_cast<std::size_t>(i)] = ComplexPower(block[static_cast<std::size_t>(i)], params.powerOrder);
        }
        fft.ForwardInPlace(bins.data());
        const std::int64_t half = size / 2;
        auto powerAt = [&](std::int64_t k) {
            const ComplexValue& v = bins[static_cast<std::size_t>(k ^ half)];
            return v.re * v.re + v.im * v.im;
        };
        std::int64_t best = 0;
        double bestPower = powerAt(0);
        for (std::int64_t k = 1; k < size; ++k) {
            const double power = powerAt(k);
            if (power > bestPower) {
                best = k;
                bestPower = power;
            }
        }
        return best;
    });
}

void BM_EstimateSymbolRate(benchmark::State& state) {
    const RateCase& c = kCases[state.range(0)];
    const int count = 1 << c.blockExponent;
    const std::vector<ComplexValue> block = TestBlock(count, c.sampleRate);
    // The chain's order: the smallest power of two not below twice the sample rate.
    const int order = static_cast<int>(std::ceil(
        std::log10(static_cast<double>(static_cast<int>(static_cast<double>(c.sampleRate) * 2.0))) / std::log10(2.0)));
    const SymbolRateParams params{c.sampleRate, static_cast<double>(c.sampleRate) / 8.0, order};
    TimeEstimate(state, c, order, [&] { return params.EstimateSymbolRate(block.data(), count); });
}

// At least three timed runs even for the 10 MHz cases.
BENCHMARK(BM_EstimateCarrier)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainCarrierSpectrum)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EstimateSymbolRate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace zel

BENCHMARK_MAIN();
