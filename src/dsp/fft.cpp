#include "dsp/fft.h"

#include <fftw3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "dsp/large_block.h"

namespace zel {

// The measured plans (FFTW wisdom), compiled in from src/dsp/fft_wisdom.txt.
extern const char* const kFftWisdom;

void AlignedFree::operator()(void* p) const noexcept { FreeLargeBlock(p); }

namespace {

// std::aligned_alloc wants a size that is a multiple of the alignment.
std::size_t RoundToAlignment(std::size_t bytes) { return (bytes + kFftAlignment - 1) / kFftAlignment * kFftAlignment; }

} // namespace

AlignedComplexBuffer::AlignedComplexBuffer(std::size_t count) : count_(count) {
    if (count == 0) {
        return;
    }
    // Large spectra ask for huge pages (see dsp/large_block.h); the contents are the same either way.
    const std::size_t bytes = count * sizeof(ComplexValue);
    void* p = AllocateLargeBlock(bytes);
    std::memset(p, 0, bytes);
    data_.reset(static_cast<ComplexValue*>(p));
}

namespace {

// ZELCANCEL_FFT_NO_WISDOM set to anything but "" or "0": estimated plans only (see fft.h).
bool WisdomSwitchedOff() {
    const char* value = std::getenv("ZELCANCEL_FFT_NO_WISDOM");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

struct PlanPair {
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
};

// Plans live as long as the process. The FFTW planner is not thread-safe, so making a plan is serialised;
// executing one (fftw_execute_dft) is safe from any number of threads.
//
// A plan comes from the measured plans compiled in (kFftWisdom, made by tools/dev/fft_wisdom.cpp) where they apply
// to this FFTW and this processor, and otherwise from FFTW_ESTIMATE. Neither measures anything when the run
// plans: the plans, and with them the transforms' rounding, are the same in every run on the same kind of machine.
// Neither reads nor writes the array, so the plan is made on an uninitialised array of kFftAlignment: its pages
// are never touched and cost no time or memory even at 2^24 points. The plan later runs on any block of that
// alignment.
class PlanCache {
public:
    ~PlanCache() {
        for (auto& [order, pair] : plans_) {
            fftw_destroy_plan(pair.forward);
            fftw_destroy_plan(pair.inverse);
        }
    }

    PlanPair Get(int order) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = plans_.find(order);
        if (found != plans_.end()) {
            return found->second;
        }
        if (!wisdomRead_) {
            wisdomRead_ = true;
            if (!WisdomSwitchedOff()) {
                fftw_import_wisdom_from_string(kFftWisdom); // what does not parse or apply is simply not used
            }
        }
        const int n = 1 << order;
        std::unique_ptr<void, AlignedFree> probe(
            std::aligned_alloc(kFftAlignment, RoundToAlignment(static_cast<std::size_t>(n) * sizeof(ComplexValue))));
        if (probe == nullptr) {
            throw std::bad_alloc();
        }
        auto* data = static_cast<fftw_complex*>(probe.get());
        PlanPair pair;
        pair.forward = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE | FFTW_WISDOM_ONLY);
        pair.inverse = fftw_plan_dft_1d(n, data, data, FFTW_BACKWARD, FFTW_MEASURE | FFTW_WISDOM_ONLY);
        if (pair.forward == nullptr || pair.inverse == nullptr) {
            // Both directions from the same source.
            for (fftw_plan plan : {pair.forward, pair.inverse}) {
                if (plan != nullptr) {
                    fftw_destroy_plan(plan);
                }
            }
            pair.forward = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_ESTIMATE);
            pair.inverse = fftw_plan_dft_1d(n, data, data, FFTW_BACKWARD, FFTW_ESTIMATE);
        }
        if (pair.forward == nullptr || pair.inverse == nullptr) {
            throw std::runtime_error("FFTW could not plan a transform");
        }
        plans_.emplace(order, pair);
        return pair;
    }

private:
    std::mutex mutex_;
    std::map<int, PlanPair> plans_;
    bool wisdomRead_ = false;
};

PlanCache& Plans() {
    static PlanCache cache;
    return cache;
}

bool IsAligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kFftAlignment == 0; }

constexpr int kOrderCount = 31; // orders 0 ... 30

// ZELCANCEL_FFT_COUNTS set to anything but "" or "0": transforms counted (see fft.h).
bool CountSwitchFromEnvironment() {
    const char* value = std::getenv("ZELCANCEL_FFT_COUNTS");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// Read from the environment on first use; relaxed loads suffice, as nothing else is ordered by the flag.
std::atomic<bool>& CountSwitch() {
    static std::atomic<bool> on{CountSwitchFromEnvironment()};
    return on;
}

// [order][0] forward, [order][1] inverse.
std::atomic<std::int64_t> gCounts[kOrderCount][2];

} // namespace

bool FftCountsEnabled() { return CountSwitch().load(std::memory_order_relaxed); }

void SetFftCounting(bool on) { CountSwitch().store(on, std::memory_order_relaxed); }

std::vector<FftCount> FftCounts() {
    std::vector<FftCount> counts;
    for (int order = 0; order < kOrderCount; ++order) {
        const std::int64_t forward = gCounts[order][0].load(std::memory_order_relaxed);
        const std::int64_t inverse = gCounts[order][1].load(std::memory_order_relaxed);
        if (forward != 0 || inverse != 0) {
            counts.push_back({order, forward, inverse});
        }
    }
    return counts;
}

void ResetFftCounts() {
    for (auto& pair : gCounts) {
        pair[0].store(0, std::memory_order_relaxed);
        pair[1].store(0, std::memory_order_relaxed);
    }
}

ZelCTCFFT::~ZelCTCFFT() = default;

void ZelCTCFFT::Init(int order, int flag, int /*hint*/) {
    if (order < 0 || order > 30) {
        throw std::invalid_argument("FFT order must lie in 0 ... 30");
    }
    if (flag != kFftDivideForward && flag != kFftDivideInverse && flag != kFftNoScaling) {
        throw std::invalid_argument("FFT scaling flag must be 1, 2 or 8");
    }
    order_ = order;
    size_ = std::int64_t{1} << order;
    const double reciprocal = 1.0 / static_cast<double>(size_); // exact: the size is a power of two
    forwardScale_ = flag == kFftDivideForward ? reciprocal : 1.0;
    inverseScale_ = flag == kFftDivideInverse ? reciprocal : 1.0;
    const PlanPair pair = Plans().Get(order);
    forwardPlan_ = pair.forward;
    inversePlan_ = pair.inverse;
    scratch_ = AlignedComplexBuffer();
}

int ZelCTCFFT::Execute(void* plan, const ComplexValue* source, ComplexValue* destination, double scale, bool forward) {
    if (plan == nullptr) {
        return kFftNotInitialised;
    }
    if (CountSwitch().load(std::memory_order_relaxed)) {
        gCounts[order_][forward ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
    }
    const std::size_t count = static_cast<std::size_t>(size_);
    ComplexValue* target = destination;
    if (!IsAligned(destination)) {
        if (scratch_.size() != count) {
            scratch_ = AlignedComplexBuffer(count);
        }
        target = scratch_.data();
    }
    if (source != target) {
        std::memcpy(target, source, count * sizeof(ComplexValue));
    }
    auto* data = reinterpret_cast<fftw_complex*>(target);
    fftw_execute_dft(static_cast<fftw_plan>(plan), data, data);
    // Multiplying by 1/N equals dividing by N bit for bit, N being a power of two.
    if (scale != 1.0) {
        for (std::size_t i = 0; i < count; ++i) {
            target[i].re = target[i].re * scale;
            target[i].im = target[i].im * scale;
        }
    }
    if (target != destination) {
        std::memcpy(destination, target, count * sizeof(ComplexValue));
    }
    return 0;
}

int ZelCTCFFT::Forward(const ComplexValue* source, ComplexValue* destination) {
    return Execute(forwardPlan_, source, destination, forwardScale_, true);
}

int ZelCTCFFT::ForwardInPlace(ComplexValue* block) { return Execute(forwardPlan_, block, block, forwardScale_, true); }

int ZelCTCFFT::Inverse(const ComplexValue* source, ComplexValue* destination) {
    return Execute(inversePlan_, source, destination, inverseScale_, false);
}

int ZelCTCFFT::InverseInPlace(ComplexValue* block) { return Execute(inversePlan_, block, block, inverseScale_, false); }

int ZelCTCFFT::InverseInPlaceUnscaled(ComplexValue* block) { return Execute(inversePlan_, block, block, 1.0, false); }

} // namespace zel
