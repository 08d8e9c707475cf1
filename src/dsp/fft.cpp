#include "dsp/fft.h"

#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace zel {

void AlignedFree::operator()(void* p) const noexcept { std::free(p); }

AlignedComplexBuffer::AlignedComplexBuffer(std::size_t count) : count_(count) {
    if (count == 0) {
        return;
    }
    std::size_t bytes = count * sizeof(ComplexValue);
    bytes = (bytes + kFftAlignment - 1) / kFftAlignment * kFftAlignment;
    void* p = std::aligned_alloc(kFftAlignment, bytes);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    std::memset(p, 0, bytes);
    data_.reset(static_cast<ComplexValue*>(p));
}

namespace {

struct PlanPair {
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
};

// Plans live as long as the process. The FFTW planner is not thread-safe, so making a plan is serialised;
// executing one (fftw_execute_dft) is safe from any number of threads.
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
        const int n = 1 << order;
        // FFTW_ESTIMATE does not look at the array's contents, only at its size, stride and alignment; the
        // plan is made in place on an array of kFftAlignment and runs later on any block of that alignment.
        AlignedComplexBuffer probe(static_cast<std::size_t>(n));
        auto* data = reinterpret_cast<fftw_complex*>(probe.data());
        PlanPair pair;
        pair.forward = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_ESTIMATE);
        pair.inverse = fftw_plan_dft_1d(n, data, data, FFTW_BACKWARD, FFTW_ESTIMATE);
        if (pair.forward == nullptr || pair.inverse == nullptr) {
            throw std::runtime_error("FFTW could not plan a transform");
        }
        plans_.emplace(order, pair);
        return pair;
    }

private:
    std::mutex mutex_;
    std::map<int, PlanPair> plans_;
};

PlanCache& Plans() {
    static PlanCache cache;
    return cache;
}

bool IsAligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kFftAlignment == 0; }

} // namespace

ZelCTCFFT::~ZelCTCFFT() = default;

void ZelCTCFFT::Init(int order, int flag, int /*hint*/) {
    if (order < 0 || order > 30) {
        throw std::invalid_argument("FFT order must lie in 0 ... 30");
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

void ZelCTCFFT::Execute(void* plan, ComplexValue* block, double scale) {
    ComplexValue* target = block;
    if (!IsAligned(block)) {
        if (scratch_.size() != static_cast<std::size_t>(size_)) {
            scratch_ = AlignedComplexBuffer(static_cast<std::size_t>(size_));
        }
        std::memcpy(scratch_.data(), block, static_cast<std::size_t>(size_) * sizeof(ComplexValue));
        target = scratch_.data();
    }
    auto* data = reinterpret_cast<fftw_complex*>(target);
    fftw_execute_dft(static_cast<fftw_plan>(plan), data, data);
    if (scale != 1.0) {
        for (std::int64_t i = 0; i < size_; ++i) {
            target[i].re = target[i].re * scale;
            target[i].im = target[i].im * scale;
        }
    }
    if (target != block) {
        std::memcpy(block, target, static_cast<std::size_t>(size_) * sizeof(ComplexValue));
    }
}

int ZelCTCFFT::Forward(const ComplexValue* source, ComplexValue* destination) {
    if (source != destination) {
        std::memcpy(destination, source, static_cast<std::size_t>(size_) * sizeof(ComplexValue));
    }
    Execute(forwardPlan_, destination, forwardScale_);
    return 0;
}

int ZelCTCFFT::ForwardInPlace(ComplexValue* block) {
    Execute(forwardPlan_, block, forwardScale_);
    return 0;
}

int ZelCTCFFT::Inverse(const ComplexValue* source, ComplexValue* destination) {
    if (source != destination) {
        std::memcpy(destination, source, static_cast<std::size_t>(size_) * sizeof(ComplexValue));
    }
    Execute(inversePlan_, destination, inverseScale_);
    return 0;
}

int ZelCTCFFT::InverseInPlace(ComplexValue* block) {
    Execute(inversePlan_, block, inverseScale_);
    return 0;
}

} // namespace zel
