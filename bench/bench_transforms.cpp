// The transform floor of a run: only the FFTs that one zelcancel run makes, at its sizes and as many as it makes
// them, spread over the same number of threads. bench/run.sh divides the run time by this time; a ratio near 1
// means the run is as fast as its transforms allow.
//
//   bench_transforms RATE L SYMBOL_RATE CODE COUNT [THREADS] [--uncached] --counts FILE [--repetitions R]
//
// The transforms are those the run really made: FILE holds the lines "fft 2^K forward F inverse I" that zelcancel
// prints at the end of a run with ZELCANCEL_FFT_COUNTS=1 (other lines, such as the stage times, are skipped; "-"
// reads standard input). Every transform of the FFT engine is in them: the low-pass stage, the carrier search's
// parts, the pulse shaping (one transform, segments or symbol trains, whichever the shaper chose per block), the
// enhanced chain's rebuilds, and the spectra made once. Not in them: what the stages do around their transforms
// (the scaling passes, the carrier search's twiddles and folds, the bins it sums directly).
//
// The scene's arguments (the bench scene's sample rate, block exponent, symbol rate, modulation code and sample
// count) name the run the counts came from and size --uncached: as a chain that keeps no spectra, one more forward
// transform per block after the first for the low-pass taps (2^L points) and for the pulse's kept spectrum (the
// pulse shaper's choice for a full symbol-locked block; none where it keeps none).
//
// Timing: the whole floor, as the wall clock of THREADS threads (default 1; the calling thread is one of them) that
// each take every THREADS-th transform of each size and direction, from the moment all of them are ready (buffers
// filled, plans made) until the last one is done. Transforms are FFTW's in-place plans of the engine without its
// scaling; a value's size grows by exactly 2^(K/2) per transform (Parseval), and every few transforms a buffer is
// scaled back by an exact power of two, so that nothing overflows or turns subnormal. Prints each repetition's time
// and then their median ("median 812.345 ms"), which bench/run.sh reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_stages.h"
#include "design/pulse.h"
#include "driver/block_sizes.h"
#include "driver/run_sizes.h"
#include "dsp/fft.h"
#include "dsp/pulse_shaper.h"

namespace zel {
namespace {

// The transforms of one size a run made.
struct TransformUse {
    int order = 0;            // 2^order points
    std::int64_t forward = 0; // forward transforms
    std::int64_t inverse = 0; // inverse transforms
};

struct Scene {
    std::int64_t rate = 0;
    int L = 0;
    double symbolRate = 0.0;
    std::int64_t count = 0;
};

// The fft lines of a run's stderr; false (with a message) when there are none or a line does not read.
bool ReadCounts(std::istream& in, std::vector<TransformUse>& uses) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fft ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string fft;
        std::string size;
        std::string forwardWord;
        std::string inverseWord;
        TransformUse use;
        fields >> fft >> size >> forwardWord >> use.forward >> inverseWord >> use.inverse;
        if (!fields || size.rfind("2^", 0) != 0 || forwardWord != "forward" || inverseWord != "inverse" ||
            use.forward < 0 || use.inverse < 0) {
            std::fprintf(stderr, "bench_transforms: cannot read the count line '%s'\n", line.c_str());
            return false;
        }
        use.order = std::atoi(size.c_str() + 2);
        if (use.order < 0 || use.order > 30) {
            std::fprintf(stderr, "bench_transforms: no transforms of %s points\n", size.c_str());
            return false;
        }
        const auto same =
            std::find_if(uses.begin(), uses.end(), [&use](const TransformUse& u) { return u.order == use.order; });
        if (same != uses.end()) {
            same->forward += use.forward;
            same->inverse += use.inverse;
        } else {
            uses.push_back(use);
        }
    }
    if (uses.empty()) {
        std::fprintf(stderr,
                     "bench_transforms: no \"fft 2^K forward F inverse I\" lines (a run with "
                     "ZELCANCEL_FFT_COUNTS=1 prints them)\n");
        return false;
    }
    std::sort(uses.begin(), uses.end(), [](const TransformUse& a, const TransformUse& b) { return a.order < b.order; });
    return true;
}

void AddForward(std::vector<TransformUse>& uses, int order, std::int64_t count) {
    const auto same =
        std::find_if(uses.begin(), uses.end(), [order](const TransformUse& u) { return u.order == order; });
    if (same != uses.end()) {
        same->forward += count;
    } else {
        uses.push_back({order, count, 0});
    }
}

// The spectra a chain that keeps none makes again in every block after the first.
void AddUncachedSpectra(const Scene& scene, std::vector<TransformUse>& uses) {
    const int N = 1 << scene.L;
    const BlockSizes sizes = BlockSizesFor(scene.L);
    const std::int64_t blocks = BlockCount(scene.count, N, static_cast<int>(sizes.overlap));
    const double rate = static_cast<double>(scene.rate);
    const int sps = static_cast<int>(SamplesPerSymbol(rate, scene.symbolRate));
    const double B = std::round(static_cast<double>(sps) * scene.symbolRate);
    const auto n = static_cast<std::int64_t>(static_cast<double>(N) / rate * B);
    int pulseLength = 0;
    RootRaisedCosine(kPulseRollOff, sps, pulseLength);
    AddForward(uses, scene.L, blocks - 1);
    const std::int64_t spectrum = ShaperSizes(n, pulseLength, 0).spectrum;
    if (spectrum > 0) {
        int order = 0;
        while ((std::int64_t{1} << order) < spectrum) {
            ++order;
        }
        AddForward(uses, order, blocks - 1);
    }
    std::sort(uses.begin(), uses.end(), [](const TransformUse& a, const TransformUse& b) { return a.order < b.order; });
}

// How many of count transforms the thread `me` of `threads` takes; `turn` rotates the remainder between sizes.
std::int64_t Share(std::int64_t count, int threads, int me, int turn) {
    const int position = (me + turn) % threads;
    return count / threads + (position < count % threads ? 1 : 0);
}

// One thread's part of the floor: its share of every size, on buffers of its own.
class Worker {
public:
    Worker(const std::vector<TransformUse>& uses, int threads, int me) {
        std::mt19937_64 random(static_cast<unsigned>(me + 1));
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (std::size_t u = 0; u < uses.size(); ++u) {
            Part part;
            part.order = uses[u].order;
            part.forward = Share(uses[u].forward, threads, me, static_cast<int>(2 * u));
            part.inverse = Share(uses[u].inverse, threads, me, static_cast<int>(2 * u + 1));
            const std::size_t size = std::size_t{1} << part.order;
            part.block = AlignedComplexBuffer(size);
            for (std::size_t i = 0; i < size; ++i) {
                part.block[i] = {uniform(random), uniform(random)};
            }
            part.fft.Init(part.order, kFftNoScaling, kFftHintFast); // plans made here, not while timed
            parts_.push_back(std::move(part));
        }
    }

    void Run() {
        for (Part& part : parts_) {
            // Each transform multiplies the values' root mean square by 2^(order/2): scaled back by an exact
            // power of two after at most 800 bits of growth.
            const int between = part.order == 0 ? 1 << 30 : std::max(1, 1600 / part.order);
            const double back = std::ldexp(1.0, -(between * part.order) / 2);
            int since = 0;
            std::int64_t forward = part.forward;
            std::int64_t inverse = part.inverse;
            while (forward > 0 || inverse > 0) {
                if (forward > 0 && (forward >= inverse || inverse == 0)) {
                    part.fft.ForwardInPlace(part.block.data());
                    --forward;
                } else {
                    part.fft.InverseInPlace(part.block.data());
                    --inverse;
                }
                if (++since == between) {
                    for (std::size_t i = 0; i < part.block.size(); ++i) {
                        part.block[i].re *= back;
                        part.block[i].im *= back;
                    }
                    since = 0;
                }
            }
            // What the transforms made is read, so that none of them can be left out.
            checksum_ += part.block[0].re;
        }
    }

    double Checksum() const { return checksum_; }

private:
    struct Part {
        int order = 0;
        std::int64_t forward = 0;
        std::int64_t inverse = 0;
        AlignedComplexBuffer block;
        ZelCTCFFT fft;
    };
    std::vector<Part> parts_;
    double checksum_ = 0.0;
};

// One timed floor: the wall clock from all threads ready to the last one done, in seconds. The calling thread is
// the first worker and the others wait runnable (spinning, yielding) until it starts the clock, so that exactly
// THREADS threads are runnable and none has to be woken (a woken thread may first be queued on its waker's
// processor).
double TimeFloor(const std::vector<TransformUse>& uses, int threads, double& checksum) {
    std::vector<Worker> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(uses, threads, t); // buffers and plans before the clock starts
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
        pool.emplace_back([&ready, &go, &worker = workers[static_cast<std::size_t>(t)]] {
            ready.fetch_add(1, std::memory_order_release);
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield(); // runnable all the same; only gives way where processors are short
            }
            worker.Run();
        });
    }
    while (ready.load(std::memory_order_acquire) < threads - 1) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    workers[0].Run();
    for (std::thread& thread : pool) {
        thread.join();
    }
    const auto end = std::chrono::steady_clock::now();
    for (const Worker& worker : workers) {
        checksum += worker.Checksum();
    }
    return std::chrono::duration<double>(end - start).count();
}

int Usage() {
    std::fprintf(stderr,
                 "usage: bench_transforms RATE L SYMBOL_RATE CODE COUNT [THREADS] [--uncached] --counts FILE "
                 "[--repetitions R]\n");
    return 2;
}

int Main(int argc, char** argv) {
    if (argc < 6) {
        return Usage();
    }
    Scene scene;
    scene.rate = std::atoll(argv[1]);
    scene.L = std::atoi(argv[2]);
    scene.symbolRate = std::atof(argv[3]);
    const int code = std::atoi(argv[4]);
    scene.count = std::atoll(argv[5]);
    int next = 6;
    int threads = 1;
    if (next < argc && argv[next][0] != '-') {
        threads = std::atoi(argv[next++]);
    }
    bool cached = true;
    const char* countsPath = nullptr;
    int repetitions = 1;
    for (; next < argc; ++next) {
        if (std::strcmp(argv[next], "--uncached") == 0) {
            cached = false;
        } else if (std::strcmp(argv[next], "--counts") == 0 && next + 1 < argc) {
            countsPath = argv[++next];
        } else if (std::strcmp(argv[next], "--repetitions") == 0 && next + 1 < argc) {
            repetitions = std::atoi(argv[++next]);
        } else {
            return Usage();
        }
    }
    if (scene.rate <= 0 || scene.L < 6 || scene.L > 26 || !(scene.symbolRate > 0.0) || code < 1 || scene.count <= 0 ||
        threads < 1 || threads > 256 || repetitions < 1) {
        std::fprintf(stderr, "bench_transforms: bad scene, thread count or repetitions\n");
        return 2;
    }
    if (countsPath == nullptr) {
        std::fprintf(stderr,
                     "bench_transforms: --counts FILE is needed (the fft lines of a zelcancel run with "
                     "ZELCANCEL_FFT_COUNTS=1)\n");
        return 2;
    }
    std::vector<TransformUse> uses;
    if (std::strcmp(countsPath, "-") == 0) {
        if (!ReadCounts(std::cin, uses)) {
            return 2;
        }
    } else {
        std::ifstream file(countsPath);
        if (!file) {
            std::fprintf(stderr, "bench_transforms: cannot open '%s'\n", countsPath);
            return 2;
        }
        if (!ReadCounts(file, uses)) {
            return 2;
        }
    }
    if (!cached) {
        AddUncachedSpectra(scene, uses);
    }
    std::printf("transforms on %d thread%s:", threads, threads == 1 ? "" : "s");
    for (const TransformUse& use : uses) {
        std::printf(" 2^%d x %lld", use.order, static_cast<long long>(use.forward + use.inverse));
    }
    std::printf("\n");
    std::vector<double> times;
    double checksum = 0.0;
    for (int r = 0; r < repetitions; ++r) {
        times.push_back(TimeFloor(uses, threads, checksum));
        std::printf("repetition %d %.3f ms\n", r + 1, times.back() * 1e3);
    }
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    const double median = times.size() % 2 == 1 ? times[middle] : 0.5 * (times[middle - 1] + times[middle]);
    std::printf("median %.3f ms\n", median * 1e3);
    if (!std::isfinite(checksum)) {
        std::fprintf(stderr, "bench_transforms: the transforms' values overflowed\n");
        return 1;
    }
    return 0;
}

} // namespace
} // namespace zel

int main(int argc, char** argv) { return zel::Main(argc, argv); }
