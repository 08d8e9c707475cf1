// ZelCTCFFT: complex double FFT of size 2^order, on FFTW 3.
//
// Scaling (flag kFftDivideInverse, the one every stage uses): the forward transform is unscaled with the
// negative exponent, X[k] = sum_n x[n] e^(-j 2 pi n k / N); the inverse is divided by N, so inverse(forward(x))
// returns x and a product of two forward transforms gives their circular convolution after the inverse.
// Bin k < N/2 holds k/N cycles per sample, bin N - k holds -k/N.
//
// Determinism: plans come from a fixed set of measured plans compiled into the program (src/dsp/fft_wisdom.txt,
// made by tools/dev/fft_wisdom.cpp) where they apply to the FFTW library and processor at hand, and otherwise from
// FFTW_ESTIMATE, which picks the algorithm from the size alone; nothing is timed while a run plans. Every transform
// runs the one in-place plan of its size and direction, so the same input gives the same bits on every run, in
// place or out of place, on any thread. Plans are made once per size and direction in the process and shared by
// every engine; creating an engine for a size already seen costs a map look-up. Code elsewhere in the process must
// not make FFTW plans with a measuring planner mode: its wisdom would then be reused and the choice of algorithm
// would depend on timing.
//
// The environment variable ZELCANCEL_FFT_NO_WISDOM, set to a value other than "0" when the process starts planning,
// leaves the compiled-in plans unread, so that every plan comes from FFTW_ESTIMATE as on a processor the measured
// plans do not fit. It changes the transforms' rounding only; tests/reference uses it to tell a difference of plans
// from a change of the chain.
//
// Counting (for measuring the tool: bench/run.sh's transform floor): with the environment variable
// ZELCANCEL_FFT_COUNTS set to a value other than "" or "0" when the process first transforms or asks, every
// transform of every engine adds one to a per-process count of its size and direction (forward; inverse, scaled or
// not). The counts are atomic, so any number of threads may transform meanwhile; they never change a transform's
// bits. Off, a transform tests one flag and counts nothing.
//
// Alignment: a block whose address is a multiple of kFftAlignment is transformed where it lies; any other block is
// copied through a scratch buffer of the engine (made on first need). Both paths run the same plan and give the
// same bits. AlignedComplexBuffer gives blocks of the right alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/types.h"

namespace zel {

inline constexpr std::size_t kFftAlignment = 64;

// Scaling flags; the values are those the stages pass to Init.
inline constexpr int kFftDivideForward = 1; // forward divided by N, inverse unscaled
inline constexpr int kFftDivideInverse = 2; // inverse divided by N, forward unscaled (used by every stage)
inline constexpr int kFftNoScaling = 8;     // neither direction scaled
inline constexpr int kFftHintFast = 1;      // accepted for the interface; FFTW plans by estimate only

// Status of a transform on an engine that was never initialised: nothing is transformed.
inline constexpr int kFftNotInitialised = -1;

// Transforms made in this process of one size (2^order points) while counting was on.
struct FftCount {
    int order;            // 0 ... 30
    std::int64_t forward; // forward transforms
    std::int64_t inverse; // inverse transforms, scaled or not
};

// True when transforms are being counted (the environment variable, or SetFftCounting since).
bool FftCountsEnabled();
// Switches counting on or off for the whole process from now on (tests, measuring tools); the counts so far stay.
void SetFftCounting(bool on);
// The counts of every size transformed at least once while counting was on, in increasing size.
std::vector<FftCount> FftCounts();
// Sets every count to zero.
void ResetFftCounts();

struct AlignedFree {
    void operator()(void* p) const noexcept;
};

// An owning, zero-filled array of ComplexValue aligned to kFftAlignment.
class AlignedComplexBuffer {
public:
    AlignedComplexBuffer() = default;
    explicit AlignedComplexBuffer(std::size_t count);
    ComplexValue* data() { return data_.get(); }
    const ComplexValue* data() const { return data_.get(); }
    std::size_t size() const { return count_; }
    ComplexValue& operator[](std::size_t i) { return data_[i]; }
    const ComplexValue& operator[](std::size_t i) const { return data_[i]; }

private:
    std::unique_ptr<ComplexValue[], AlignedFree> data_;
    std::size_t count_ = 0;
};

class ZelCTCFFT {
public:
    ZelCTCFFT() = default;
    virtual ~ZelCTCFFT();
    ZelCTCFFT(const ZelCTCFFT&) = delete;
    ZelCTCFFT& operator=(const ZelCTCFFT&) = delete;
    // Moving hands the plans (shared, owned by the process-wide cache) and the scratch buffer over, so that an
    // engine can live in a workspace that its owner replaces.
    ZelCTCFFT(ZelCTCFFT&&) noexcept = default;
    ZelCTCFFT& operator=(ZelCTCFFT&&) noexcept = default;

    // order 0 ... 30; flag one of the scaling flags above; hint is accepted and not used. Throws
    // std::invalid_argument for any other order or flag. An engine may be initialised again for another size.
    virtual void Init(int order, int flag, int hint);
    // Transforms of 2^order values. Source and destination of the out-of-place forms may be the same block but
    // must not overlap otherwise; an out-of-place transform leaves a different source untouched. Each returns 0,
    // or kFftNotInitialised (touching nothing) before Init.
    virtual int Forward(const ComplexValue* source, ComplexValue* destination);
    virtual int ForwardInPlace(ComplexValue* block);
    virtual int Inverse(const ComplexValue* source, ComplexValue* destination);
    virtual int InverseInPlace(ComplexValue* block);
    // The inverse transform in place without the engine's scaling: a caller that keeps only some of the values
    // multiplies those by InverseScale() itself, which gives the bits of InverseInPlace for them (the factor is
    // 1 or 1/N, exact as N is a power of two) without a pass over the whole block.
    int InverseInPlaceUnscaled(ComplexValue* block);
    double InverseScale() const { return inverseScale_; }

    std::int64_t Size() const { return size_; }

private:
    int Execute(void* plan, const ComplexValue* source, ComplexValue* destination, double scale, bool forward);

    int order_ = -1;              // base-2 logarithm of the size; -1 before Init
    std::int64_t size_ = 0;       // 2^order
    double forwardScale_ = 1.0;   // factor applied after a forward transform (1 or 1/N)
    double inverseScale_ = 1.0;   // factor applied after an inverse transform (1 or 1/N)
    void* forwardPlan_ = nullptr; // shared in-place FFTW plan, owned by the process-wide cache
    void* inversePlan_ = nullptr; // likewise, for the backward direction
    AlignedComplexBuffer scratch_; // for blocks that are not aligned; empty until needed
};

} // namespace zel
