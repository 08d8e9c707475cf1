#include "dsp/pruned_fft.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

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
    part_ = AlignedComplexBuffer(static_cast<std::size_t>(partSize_));
    fine_.assign(static_cast<std::size_t>(fineSize_), ComplexValue{1.0, 0.0});
}

const ComplexValue* PrunedFft::Part(const ComplexValue* input, std::int64_t r) {
    ComplexValue* work = part_.data();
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
        for (std::size_t l = 0; l < fine_.size(); ++l) {
            fine_[l] = UnitRoot(r * static_cast<std::int64_t>(l), size_);
        }
        for (std::int64_t start = 0; start < count; start += fineSize_) {
            const ComplexValue c = UnitRoot(r * start, size_);
            const bool fold = start >= partSize_; // past the first P values: added onto position n mod P
            const std::int64_t run = count - start < fineSize_ ? count - start : fineSize_;
            const ComplexValue* x = input + start;
            ComplexValue* y = work + (start & (partSize_ - 1));
            if (!fold) {
                for (std::int64_t l = 0; l < run; ++l) {
                    const ComplexValue f = fine_[static_cast<std::size_t>(l)];
                    const double wRe = c.re * f.re - c.im * f.im;
                    const double wIm = c.re * f.im + c.im * f.re;
                    y[l] = {x[l].re * wRe - x[l].im * wIm, x[l].re * wIm + x[l].im * wRe};
                }
            } else {
                for (std::int64_t l = 0; l < run; ++l) {
                    const ComplexValue f = fine_[static_cast<std::size_t>(l)];
                    const double wRe = c.re * f.re - c.im * f.im;
                    const double wIm = c.re * f.im + c.im * f.re;
                    y[l] = {y[l].re + (x[l].re * wRe - x[l].im * wIm), y[l].im + (x[l].re * wIm + x[l].im * wRe)};
                }
            }
        }
    }
    if (count < partSize_) {
        std::memset(static_cast<void*>(work + count), 0,
                    static_cast<std::size_t>(partSize_ - count) * sizeof(ComplexValue));
    }
    fft_.ForwardInPlace(work);
    return work;
}

void PrunedFft::Forward(const ComplexValue* input, ComplexValue* output) {
    for (std::int64_t r = 0; r < parts_; ++r) {
        const ComplexValue* bins = Part(input, r);
        for (std::int64_t q = 0; q < partSize_; ++q) {
            output[parts_ * q + r] = bins[q];
        }
    }
}

} // namespace zel
