// The transform floor of a run: only the FFTs that one zelcancel run makes, at the chain's sizes and as many as it
// makes them, spread over the same number of threads. bench/run.sh divides the run time by this time; a ratio
// near 1 means the run is as fast as its transforms allow.
//
//   bench_transforms RATE L SYMBOL_RATE CODE COUNT [THREADS] [--uncached] [benchmark options]
//
// Per block of N = 2^L samples the chain transforms: the low-pass stage, X forward and the product back (2 x N
// points); the carrier search, the coarse spectrum of 2^ceil(log2(2 N)) points of the N powered samples (where the
// spectrum of 2^ceil(log2(RATE)) points, grown to hold N, has at least twice as many points; otherwise that whole
// spectrum), which the estimator makes with PrunedFft as Parts() forward transforms of PartSize() points each (the
// engine's own geometry, so this count follows the estimator's; twiddling and folding the parts' inputs, the few
// bins the search sums directly and a block that the coarse search leaves to the full spectrum are not counted);
// the pulse shaping, the symbols forward and the
// product back (2 x 2^ceil(log2(n + P - 1)) points, n the block at the symbol-locked rate, P the pulse length).
// Once per run: the low-pass taps' and the pulse's spectra.
// --uncached counts the taps' and the pulse's spectra in every block, as a chain that does not keep them makes.
// The symbol rate is taken as given (no symbol-rate search). Every block is counted as a full block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "design/pulse.h"
#include "driver/framing.h"
#include "dsp/fft.h"
#include "dsp/pruned_fft.h"
#include "estimate/carrier.h"
#include "estimate/spectrum_peak.h"

namespace zel {
namespace {

struct TransformUse {
    int order; // transform of 2^order points
    int count; // how many per run
};

int OrderHolding(double length) { return static_cast<int>(std::ceil(std::log10(length) / std::log10(2.0))); }

std::vector<TransformUse> RunTransforms(std::int64_t rate, int L, double symbolRate, int code, std::int64_t count,
                                        bool cached) {
    const int N = 1 << L;
    const int m = 1 << (L - 5);
    const auto blocks = static_cast<int>(BlockCount(count, N, m));
    const double rateD = static_cast<double>(rate);
    const int sps = static_cast<int>(std::ceil(rateD / symbolRate) * 2.0);
    const double B = std::round(static_cast<double>(sps) * symbolRate);
    const int n = static_cast<int>(static_cast<double>(N) / rateD * B);
    int pulseLength = 0;
    RootRaisedCosine(0.35, sps, pulseLength);
    const int shapeOrder = OrderHolding(static_cast<double>(n + pulseLength - 1));
    int carrierOrder = LookupModulation(rate, code, 1.0).fftOrder;
    while ((std::int64_t{1} << carrierOrder) < N) {
        ++carrierOrder;
    }
    int coarseOrder = 0;
    while ((std::int64_t{1} << coarseOrder) < 2 * static_cast<std::int64_t>(N)) {
        ++coarseOrder;
    }
    const bool coarse = N >= SpectrumPeakSearch::kMinimumCount && coarseOrder < carrierOrder;
    PrunedFft carrier; // the estimator's automatic part size for N powered samples
    carrier.Init(N, coarse ? coarseOrder : carrierOrder);
    int partOrder = 0;
    while ((std::int64_t{1} << partOrder) < carrier.PartSize()) {
        ++partOrder;
    }
    const auto carrierParts = static_cast<int>(carrier.Parts());
    const int perBlockSpectra = cached ? 2 : 3;
    std::vector<TransformUse> uses = {{L, perBlockSpectra * blocks},
                                      {partOrder, carrierParts * blocks},
                                      {shapeOrder, perBlockSpectra * blocks}};
    if (cached) {
        uses.push_back({L, 1});
        uses.push_back({shapeOrder, 1});
    }
    return uses;
}

void TimeTransforms(benchmark::State& state, std::vector<TransformUse> uses) {
    // Each thread takes every threads-th transform of each size, on its own buffers.
    const int threads = state.threads();
    const int me = state.thread_index();
    std::vector<AlignedComplexBuffer> buffers;
    std::vector<int> shares;
    std::mt19937_64 random(static_cast<unsigned>(me + 1));
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const TransformUse& use : uses) {
        const std::size_t size = std::size_t{1} << use.order;
        AlignedComplexBuffer block(size);
        for (std::size_t i = 0; i < size; ++i) {
            block[i] = {uniform(random), uniform(random)};
        }
        ZelCTCFFT warm; // plans are made here, not in the timed loop
        warm.Init(use.order, kFftDivideInverse, kFftHintFast);
        buffers.push_back(std::move(block));
        shares.push_back(use.count / threads + (me < use.count % threads ? 1 : 0));
    }
    for (auto _ : state) {
        for (std::size_t u = 0; u < uses.size(); ++u) {
            ZelCTCFFT fft;
            fft.Init(uses[u].order, kFftDivideInverse, kFftHintFast);
            // Forward and inverse alternate so that the values stay bounded; both cost the same.
            for (int k = 0; k < shares[u]; ++k) {
                if (k % 2 == 0) {
                    fft.ForwardInPlace(buffers[u].data());
                } else {
                    fft.InverseInPlace(buffers[u].data());
                }
            }
            benchmark::ClobberMemory();
        }
    }
}

} // namespace
} // namespace zel

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: bench_transforms RATE L SYMBOL_RATE CODE COUNT [THREADS] [--uncached] "
                     "[benchmark options]\n");
        return 2;
    }
    const std::int64_t rate = std::atoll(argv[1]);
    const int L = std::atoi(argv[2]);
    const double symbolRate = std::atof(argv[3]);
    const int code = std::atoi(argv[4]);
    const std::int64_t count = std::atoll(argv[5]);
    int next = 6;
    int threads = 1;
    if (next < argc && argv[next][0] != '-') {
        threads = std::atoi(argv[next++]);
    }
    bool cached = true;
    if (next < argc && std::strcmp(argv[next], "--uncached") == 0) {
        cached = false;
        ++next;
    }
    if (rate <= 0 || L < 6 || L > 26 || !(symbolRate > 0.0) || count <= 0 || threads < 1) {
        std::fprintf(stderr, "bench_transforms: bad scene\n");
        return 2;
    }
    const std::vector<zel::TransformUse> uses = zel::RunTransforms(rate, L, symbolRate, code, count, cached);
    std::string name = "RunTransforms";
    for (const zel::TransformUse& use : uses) {
        name += "/2^" + std::to_string(use.order) + "x" + std::to_string(use.count);
    }
    benchmark::RegisterBenchmark(name.c_str(), zel::TimeTransforms, uses)
        ->Threads(threads)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    // The scene's arguments are not the library's: hand it the program name and the options after them.
    std::vector<char*> rest = {argv[0]};
    for (int i = next; i < argc; ++i) {
        rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
