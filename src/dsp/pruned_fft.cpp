#include "dsp/pruned_fft.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// y[l] = x[l] w[l] for l < run, or y[l] + x[l] w[l] when folding, with w[l] = c f[l]; every product formed as
//     w = {c.re f.re - c.im f.im, c.re f.im + c.im f.re},  x w = {x.re w.re - x.im w.im, x.re w.im + x.im w.re}.
// The vector forms put real and imaginary parts through the same operations side by side, one value per SSE2
// register or two per AVX register (chosen at run time by what the processor has): a - b is formed as a + (-b),
// which IEEE arithmetic rounds identically, and nothing is fused, so every form gives the same bits.
template <bool fold>
void TwiddleRunScalar(ComplexValue c, const ComplexValue* f, const ComplexValue* x, ComplexValue* y,
                      std::int64_t first, std::int64_t run) {
    for (std::int64_t l = first; l < run; ++l) {
        const double wRe = c.re * f[l].re - c.im * f[l].im;
        const double wIm = c.re * f[l].im + c.im * f[l].re;
        const ComplexValue product{x[l].re * wRe - x[l].im * wIm, x[l].re * wIm + x[l].im * wRe};
        y[l] = fold ? ComplexValue{y[l].re + product.re, y[l].im + product.im} : product;
    }
}

#if defined(__SSE2__)
template <bool fold>
void TwiddleRunSse2(ComplexValue c, const ComplexValue* f, const ComplexValue* x, ComplexValue* y,
                    std::int64_t first, std::int64_t run) {
    const __m128d cRe = _mm_set1_pd(c.re);
    const __m128d cIm = _mm_set1_pd(c.im);
    const __m128d negateRe = _mm_set_pd(0.0, -0.0); // flips the sign of the low (real) lane
    const auto* fv = reinterpret_cast<const double*>(f);
    const auto* xv = reinterpret_cast<const double*>(x);
    auto* yv = reinterpret_cast<double*>(y);
    for (std::int64_t l = first; l < run; ++l) {
        const __m128d fl = _mm_loadu_pd(fv + 2 * l);                                    // {f.re, f.im}
        const __m128d a = _mm_mul_pd(cRe, fl);                                          // {c.re f.re, c.re f.im}
        const __m128d b = _mm_mul_pd(cIm, _mm_shuffle_pd(fl, fl, 1));                   // {c.im f.im, c.im f.re}
        const __m128d w = _mm_add_pd(a, _mm_xor_pd(b, negateRe));                       // {w.re, w.im}
        const __m128d xl = _mm_loadu_pd(xv + 2 * l);
        const __m128d p = _mm_mul_pd(_mm_unpacklo_pd(xl, xl), w);                       // {x.re w.re, x.re w.im}
        const __m128d q = _mm_mul_pd(_mm_unpackhi_pd(xl, xl), _mm_shuffle_pd(w, w, 1)); // {x.im w.im, x.im w.re}
        __m128d product = _mm_add_pd(p, _mm_xor_pd(q, negateRe));
        if constexpr (fold) {
            product = _mm_add_pd(_mm_loadu_pd(yv + 2 * l), product);
        }
        _mm_storeu_pd(yv + 2 * l, product);
    }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_TWIDDLE_AVX 1
template <bool fold>
__attribute__((target("avx"))) void TwiddleRunAvx(ComplexValue c, const ComplexValue* f, const ComplexValue* x,
                                                  ComplexValue* y, std::int64_t run) {
    const __m256d cRe = _mm256_set1_pd(c.re);
    const __m256d cIm = _mm256_set1_pd(c.im);
    const __m256d negateRe = _mm256_set_pd(0.0, -0.0, 0.0, -0.0); // the real lanes
    const auto* fv = reinterpret_cast<const double*>(f);
    const auto* xv = reinterpret_cast<const double*>(x);
    auto* yv = reinterpret_cast<double*>(y);
    std::int64_t l = 0;
    for (; l + 2 <= run; l += 2) {
        const __m256d fl = _mm256_loadu_pd(fv + 2 * l);
        const __m256d a = _mm256_mul_pd(cRe, fl);
        const __m256d b = _mm256_mul_pd(cIm, _mm256_permute_pd(fl, 0x5));
        const __m256d w = _mm256_add_pd(a, _mm256_xor_pd(b, negateRe));
        const __m256d xl = _mm256_loadu_pd(xv + 2 * l);
        const __m256d p = _mm256_mul_pd(_mm256_movedup_pd(xl), w);
        const __m256d q = _mm256_mul_pd(_mm256_permute_pd(xl, 0xF), _mm256_permute_pd(w, 0x5));
        __m256d product = _mm256_add_pd(p, _mm256_xor_pd(q, negateRe));
        if constexpr (fold) {
            product = _mm256_add_pd(_mm256_loadu_pd(yv + 2 * l), product);
        }
        _mm256_storeu_pd(yv + 2 * l, product);
    }
    TwiddleRunScalar<fold>(c, f, x, y, l, run);
}

const bool kHasAvx = __builtin_cpu_supports("avx");
#endif

template <bool fold>
void TwiddleRun(ComplexValue c, const ComplexValue* f, const ComplexValue* x, ComplexValue* y, std::int64_t run) {
#if defined(ZEL_TWIDDLE_AVX)
    if (kHasAvx) {
        TwiddleRunAvx<fold>(c, f, x, y, run);
        return;
    }
#endif
#if defined(__SSE2__)
    TwiddleRunSse2<fold>(c, f, x, y, 0, run);
#else
    TwiddleRunScalar<fold>(c, f, x, y, 0, run);
#endif
}

// sum_{l < run} x[l] f[l] in four partial sums over l mod 4, added as (s0 + s1) + (s2 + s3); each product is
//     {x.re f.re - x.im f.im, x.re f.im + x.im f.re}.
// The vector forms keep each partial sum in its own lanes and do the same operations in the same order.
#if !defined(__SSE2__)
ComplexValue RunSumScalar(const ComplexValue* x, const ComplexValue* f, std::int64_t run) {
    ComplexValue partial[4] = {};
    for (std::int64_t l = 0; l < run; ++l) {
        ComplexValue& sum = partial[l & 3];
        sum.re = sum.re + (x[l].re * f[l].re - x[l].im * f[l].im);
        sum.im = sum.im + (x[l].re * f[l].im + x[l].im * f[l].re);
    }
    return {(partial[0].re + partial[1].re) + (partial[2].re + partial[3].re),
            (partial[0].im + partial[1].im) + (partial[2].im + partial[3].im)};
}
#endif

#if defined(__SSE2__)
inline __m128d ProductSse2(__m128d xl, __m128d fl, __m128d negateRe) {
    const __m128d p = _mm_mul_pd(_mm_unpacklo_pd(xl, xl), fl);                         // {x.re f.re, x.re f.im}
    const __m128d q = _mm_mul_pd(_mm_unpackhi_pd(xl, xl), _mm_shuffle_pd(fl, fl, 1)); // {x.im f.im, x.im f.re}
    return _mm_add_pd(p, _mm_xor_pd(q, negateRe));
}

ComplexValue RunSumSse2(const ComplexValue* x, const ComplexValue* f, std::int64_t run) {
    const __m128d negateRe = _mm_set_pd(0.0, -0.0);
    const auto* xv = reinterpret_cast<const double*>(x);
    const auto* fv = reinterpret_cast<const double*>(f);
    __m128d s0 = _mm_setzero_pd();
    __m128d s1 = _mm_setzero_pd();
    __m128d s2 = _mm_setzero_pd();
    __m128d s3 = _mm_setzero_pd();
    std::int64_t l = 0;
    for (; l + 4 <= run; l += 4) {
        s0 = _mm_add_pd(s0, ProductSse2(_mm_loadu_pd(xv + 2 * l), _mm_loadu_pd(fv + 2 * l), negateRe));
        s1 = _mm_add_pd(s1, ProductSse2(_mm_loadu_pd(xv + 2 * l + 2), _mm_loadu_pd(fv + 2 * l + 2), negateRe));
        s2 = _mm_add_pd(s2, ProductSse2(_mm_loadu_pd(xv + 2 * l + 4), _mm_loadu_pd(fv + 2 * l + 4), negateRe));
        s3 = _mm_add_pd(s3, ProductSse2(_mm_loadu_pd(xv + 2 * l + 6), _mm_loadu_pd(fv + 2 * l + 6), negateRe));
    }
    __m128d* partial[4] = {&s0, &s1, &s2, &s3};
    for (; l < run; ++l) {
        *partial[l & 3] = _mm_add_pd(*partial[l & 3],
                                     ProductSse2(_mm_loadu_pd(xv + 2 * l), _mm_loadu_pd(fv + 2 * l), negateRe));
    }
    ComplexValue sum;
    _mm_storeu_pd(&sum.re, _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3)));
    return sum;
}
#endif

#if defined(ZEL_TWIDDLE_AVX)
// Lanes {s0, s1} and {s2, s3} of the SSE2 form in two registers.
__attribute__((target("avx"))) ComplexValue RunSumAvx(const ComplexValue* x, const ComplexValue* f,
                                                      std::int64_t run) {
    const __m256d negateRe = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
    const auto* xv = reinterpret_cast<const double*>(x);
    const auto* fv = reinterpret_cast<const double*>(f);
    __m256d s01 = _mm256_setzero_pd();
    __m256d s23 = _mm256_setzero_pd();
    std::int64_t l = 0;
    for (; l + 4 <= run; l += 4) {
        const __m256d x01 = _mm256_loadu_pd(xv + 2 * l);
        const __m256d f01 = _mm256_loadu_pd(fv + 2 * l);
        const __m256d x23 = _mm256_loadu_pd(xv + 2 * l + 4);
        const __m256d f23 = _mm256_loadu_pd(fv + 2 * l + 4);
        const __m256d p01 = _mm256_mul_pd(_mm256_movedup_pd(x01), f01);
        const __m256d q01 = _mm256_mul_pd(_mm256_permute_pd(x01, 0xF), _mm256_permute_pd(f01, 0x5));
        const __m256d p23 = _mm256_mul_pd(_mm256_movedup_pd(x23), f23);
        const __m256d q23 = _mm256_mul_pd(_mm256_permute_pd(x23, 0xF), _mm256_permute_pd(f23, 0x5));
        s01 = _mm256_add_pd(s01, _mm256_add_pd(p01, _mm256_xor_pd(q01, negateRe)));
        s23 = _mm256_add_pd(s23, _mm256_add_pd(p23, _mm256_xor_pd(q23, negateRe)));
    }
    ComplexValue partial[4];
    _mm256_storeu_pd(&partial[0].re, s01);
    _mm256_storeu_pd(&partial[2].re, s23);
    for (; l < run; ++l) {
        ComplexValue& sum = partial[l & 3];
        const double re = x[l].re * f[l].re + -(x[l].im * f[l].im);
        const double im = x[l].re * f[l].im + x[l].im * f[l].re;
        sum = {sum.re + re, sum.im + im};
    }
    return {(partial[0].re + partial[1].re) + (partial[2].re + partial[3].re),
            (partial[0].im + partial[1].im) + (partial[2].im + partial[3].im)};
}
#endif

ComplexValue RunSum(const ComplexValue* x, const ComplexValue* f, std::int64_t run) {
#if defined(ZEL_TWIDDLE_AVX)
    if (kHasAvx) {
        return RunSumAvx(x, f, run);
    }
#endif
#if defined(__SSE2__)
    return RunSumSse2(x, f, run);
#else
    return RunSumScalar(x, f, run);
#endif
}

} // namespace

void ZeroPaddedBins(const ComplexValue* x, int count, std::int64_t size, const std::int64_t* bins, int binCount,
                    ComplexValue* out) {
    int fineOrder = 0;
    while ((std::int64_t{1} << (2 * fineOrder)) < count) {
        ++fineOrder;
    }
    const std::int64_t fineSize = std::int64_t{1} << fineOrder;
    std::vector<ComplexValue> fine(static_cast<std::size_t>(fineSize));
    for (int i = 0; i < binCount; ++i) {
        const std::int64_t b = bins[i] % size;
        for (std::int64_t l = 0; l < fineSize; ++l) {
            fine[static_cast<std::size_t>(l)] = UnitRoot(b * l, size);
        }
        ComplexValue total{0.0, 0.0};
        for (std::int64_t s = 0; s < count; s += fineSize) {
            const std::int64_t run = count - s < fineSize ? count - s : fineSize;
            const ComplexValue sum = RunSum(x + s, fine.data(), run);
            const ComplexValue c = UnitRoot(b * s, size);
            total.re = total.re + (c.re * sum.re - c.im * sum.im);
            total.im = total.im + (c.re * sum.im + c.im * sum.re);
        }
        out[i] = total;
    }
}

ComplexValue UnitRoot(std::int64_t k, std::int64_t n) {
    // Scale to at least 8 points, so that quarter and eighth turns are whole steps; the angle is unchanged.
    std::int64_t m = k % n;
    if (m < 0) {
        m += n;
    }
    if (n < 8) {
        m *= 8 / n;
        n = 8;
    }
    const std::int64_t quarter = n / 4;
    const std::int64_t eighth = n / 8;
    const std::int64_t quadrant = m / quarter;
    const std::int64_t u = m - quadrant * quarter; // 0 ... quarter - 1 steps into the quadrant
    // cos and sin of 2 pi u / n, from an angle of at most pi / 4 (u / n is exact: n is a power of two).
    double c;
    double s;
    if (u <= eighth) {
        const double angle = kTwoPi * (static_cast<double>(u) / static_cast<double>(n));
        c = std::cos(angle);
        s = std::sin(angle);
    } else {
        const double angle = kTwoPi * (static_cast<double>(quarter - u) / static_cast<double>(n));
        c = std::sin(angle);
        s = std::cos(angle);
    }
    // Whole quarter turns are exact: e^(j a) j^quadrant, then the sign of the exponent.
    switch (quadrant) {
    case 0:
        return {c, -s};
    case 1:
        return {-s, -c};
    case 2:
        return {-c, s};
    default:
        return {s, c};
    }
}

int PrunedFft::AutomaticPartOrder(int count, int order) {
    int partOrder = 0;
    while ((std::int64_t{1} << partOrder) < count) {
        ++partOrder;
    }
    if (partOrder < kMinimumPartOrder) {
        partOrder = kMinimumPartOrder;
    }
    if (partOrder > kMaximumPartOrder) {
        partOrder = kMaximumPartOrder;
    }
    return partOrder < order ? partOrder : order;
}

void PrunedFft::Init(int count, int order, int partOrder) {
    if (order < 0 || order > 30) {
        throw std::invalid_argument("pruned FFT order must lie in 0 ... 30");
    }
    if (count < 0 || static_cast<std::int64_t>(count) > (std::int64_t{1} << order)) {
        throw std::invalid_argument("pruned FFT count must lie in 0 ... 2^order");
    }
    if (partOrder < 0) {
        partOrder = AutomaticPartOrder(count, order);
    } else if (partOrder > order) {
        throw std::invalid_argument("pruned FFT part order must lie in 0 ... order");
    }
    count_ = count;
    lastPart_ = -1;
    groupEnd_ = -1;
    if (order == order_ && partOrder == partOrder_) {
        return;
    }
    order_ = order;
    partOrder_ = partOrder;
    size_ = std::int64_t{1} << order;
    partSize_ = std::int64_t{1} << partOrder;
    parts_ = size_ / partSize_;
    fineSize_ = std::int64_t{1} << (partOrder / 2);
    // The engine first: making a plan for a new size briefly takes a buffer of that size.
    fft_.Init(partOrder, kFftDivideInverse, kFftHintFast);
    part_ = AlignedComplexBuffer();
    fine_.assign(static_cast<std::size_t>(fineSize_ * kGroupParts), ComplexValue{1.0, 0.0});
    lastPart_ = -1;
    groupEnd_ = -1;
}

const ComplexValue* PrunedFft::Part(const ComplexValue* input, std::int64_t r) {
    if (part_.size() == 0) {
        const std::int64_t blocks = parts_ < kGroupParts ? parts_ : kGroupParts;
        part_ = AlignedComplexBuffer(static_cast<std::size_t>(partSize_ * blocks));
    }
    const std::int64_t slot = parts_ < kGroupParts ? 0 : r % kGroupParts;
    ComplexValue* work = part_.data() + slot * partSize_;
    const bool follows = input == groupInput_ && r == lastPart_ + 1 && r < groupEnd_;
    if (!follows) {
        if (slot == 0 && parts_ >= kGroupParts) {
            const std::int64_t groupCount = parts_ - r < kGroupParts ? parts_ - r : kGroupParts;
            FillGroup(input, r, groupCount, part_.data());
            groupEnd_ = r + groupCount;
        } else {
            FillPart(input, r, work);
            groupEnd_ = -1;
        }
    }
    groupInput_ = input;
    lastPart_ = r;
    fft_.ForwardInPlace(work);
    return work;
}

void PrunedFft::FillPart(const ComplexValue* input, std::int64_t r, ComplexValue* work) {
    const std::int64_t count = count_;
    const std::int64_t head = count < partSize_ ? count : partSize_; // values of the first fold
    if (r == 0) {
        // Every twiddle is 1: without multiplications (which would also turn an infinite sample into a NaN).
        if (head > 0) {
            std::memcpy(work, input, static_cast<std::size_t>(head) * sizeof(ComplexValue));
        }
        for (std::int64_t n = partSize_; n < count; ++n) {
            ComplexValue& y = work[n & (partSize_ - 1)];
            y = {y.re + input[n].re, y.im + input[n].im};
        }
    } else {
        // Twiddle e^(-j 2 pi r n / size) for n = start + l, start a multiple of B: the product of the run's
        // e^(-j 2 pi r start / size) and e^(-j 2 pi r l / size), both exact-angle roots (r n is taken modulo size).
        ComplexValue* fine = fine_.data();
        for (std::int64_t l = 0; l < fineSize_; ++l) {
            fine[l] = UnitRoot(r * l, size_);
        }
        // Run by run of the first P positions, each run's folds one after the other while the run is in the
        // cache: every position still receives its values in the order n, n + P, n + 2P, ...
        for (std::int64_t first = 0; first < head; first += fineSize_) {
            ComplexValue* y = work + first;
            for (std::int64_t start = first; start < count; start += partSize_) {
                const ComplexValue c = UnitRoot(r * start, size_);
                const std::int64_t run = count - start < fineSize_ ? count - start : fineSize_;
                if (start >= partSize_) { // past the first P values: added onto position n mod P
                    TwiddleRun<true>(c, fine, input + start, y, run);
                } else {
                    TwiddleRun<false>(c, fine, input + start, y, run);
                }
            }
        }
    }
    if (count < partSize_) {
        std::memset(static_cast<void*>(work + count), 0,
                    static_cast<std::size_t>(partSize_ - count) * sizeof(ComplexValue));
    }
}

void PrunedFft::FillGroup(const ComplexValue* input, std::int64_t firstPart, std::int64_t groupCount,
                          ComplexValue* blocks) {
    // Part 0 has no twiddle and goes its own way; the others share each run of the input while it is in the cache.
    std::int64_t twiddled = firstPart;
    if (firstPart == 0) {
        FillPart(input, 0, blocks);
        twiddled = 1;
    }
    const std::int64_t end = firstPart + groupCount;
    if (twiddled >= end) {
        return;
    }
    const std::int64_t count = count_;
    const std::int64_t head = count < partSize_ ? count : partSize_;
    for (std::int64_t r = twiddled; r < end; ++r) {
        ComplexValue* fine = fine_.data() + (r - firstPart) * fineSize_;
        for (std::int64_t l = 0; l < fineSize_; ++l) {
            fine[l] = UnitRoot(r * l, size_);
        }
    }
    for (std::int64_t first = 0; first < head; first += fineSize_) {
        for (std::int64_t r = twiddled; r < end; ++r) {
            const ComplexValue* fine = fine_.data() + (r - firstPart) * fineSize_;
            ComplexValue* y = blocks + (r - firstPart) * partSize_ + first;
            for (std::int64_t start = first; start < count; start += partSize_) {
                const ComplexValue c = UnitRoot(r * start, size_);
                const std::int64_t run = count - start < fineSize_ ? count - start : fineSize_;
                if (start >= partSize_) {
                    TwiddleRun<true>(c, fine, input + start, y, run);
                } else {
                    TwiddleRun<false>(c, fine, input + start, y, run);
                }
            }
        }
    }
    if (count < partSize_) {
        for (std::int64_t r = twiddled; r < end; ++r) {
            ComplexValue* work = blocks + (r - firstPart) * partSize_;
            std::memset(static_cast<void*>(work + count), 0,
                        static_cast<std::size_t>(partSize_ - count) * sizeof(ComplexValue));
        }
    }
}

std::size_t PrunedFft::HeldBytes() const {
    return part_.size() * sizeof(ComplexValue) + fine_.capacity() * sizeof(ComplexValue);
}

std::size_t PrunedFft::BytesFor(int count, int order, int partOrder) {
    if (partOrder < 0 || partOrder > order) {
        partOrder = AutomaticPartOrder(count, order);
    }
    const std::int64_t partSize = std::int64_t{1} << partOrder;
    const std::int64_t parts = (std::int64_t{1} << order) / partSize;
    const std::int64_t group = parts < kGroupParts ? parts : kGroupParts;
    const std::int64_t fineSize = std::int64_t{1} << (partOrder / 2);
    return static_cast<std::size_t>(partSize * group + fineSize * kGroupParts) * sizeof(ComplexValue);
}

void PrunedFft::Parts(const ComplexValue* input, ComplexValue* parts) {
    // The groups' inputs twiddled straight into their parts' places, then each part transformed where it is.
    const std::int64_t group = parts_ < kGroupParts ? 1 : kGroupParts;
    for (std::int64_t first = 0; first < parts_; first += group) {
        if (group == 1) {
            FillPart(input, first, parts + first * partSize_);
        } else {
            FillGroup(input, first, parts_ - first < group ? parts_ - first : group, parts + first * partSize_);
        }
    }
    for (std::int64_t r = 0; r < parts_; ++r) {
        fft_.ForwardInPlace(parts + r * partSize_);
    }
    lastPart_ = -1; // the engine's own blocks hold no pending part
    groupEnd_ = -1;
}

void PrunedFft::Forward(const ComplexValue* input, ComplexValue* output) {
    // A group's parts stay in their blocks until the next group, so the group's bins are written side by side:
    // output[R q + r] for the group's r at once, a few whole cache lines per q instead of one value in each.
    const std::int64_t group = parts_ < kGroupParts ? 1 : kGroupParts;
    const ComplexValue* bins[kGroupParts] = {};
    for (std::int64_t first = 0; first < parts_; first += group) {
        for (std::int64_t g = 0; g < group; ++g) {
            bins[g] = Part(input, first + g);
        }
        for (std::int64_t q = 0; q < partSize_; ++q) {
            ComplexValue* row = output + parts_ * q + first;
            for (std::int64_t g = 0; g < group; ++g) {
                row[g] = bins[g][q];
            }
        }
    }
}

} // namespace zel
