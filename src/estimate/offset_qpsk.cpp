#include "estimate/offset_qpsk.h"

#include <cmath>
#include <vector>

#include "dsp/large_block.h"
#include "dsp/pruned_fft.h"
#include "estimate/peak_refine.h"

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

constexpr std::size_t kFineSteps = 64;

ComplexValue Times(ComplexValue a, ComplexValue b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

double Power(ComplexValue v) { return v.re * v.re + v.im * v.im; }

// e^(-j 2 pi frequency n / rate) for n = 0 ... count - 1. For n = s + l with s a multiple of kFineSteps and
// l < kFineSteps it is the product of the phasors at s and at l, each from its own angle: within a few units of
// rounding of the exact value, with about count / kFineSteps + kFineSteps sine and cosine pairs instead of count.
void Phasors(double frequency, double rate, ComplexValue* phasors, std::size_t count) {
    const auto at = [frequency, rate](std::size_t n) {
        const double angle = frequency * kTwoPi * static_cast<double>(n) / rate;
        return ComplexValue{std::cos(angle), -std::sin(angle)};
    };
    ComplexValue fine[kFineSteps];
    for (std::size_t l = 0; l < kFineSteps; ++l) {
        fine[l] = at(l);
    }
    for (std::size_t s = 0; s < count; s += kFineSteps) {
        const ComplexValue coarse = at(s);
        const std::size_t end = count - s < kFineSteps ? count - s : kFineSteps;
        for (std::size_t l = 0; l < end; ++l) {
            phasors[s + l] = Times(coarse, fine[l]);
        }
    }
}

// sum over n of a[n] b[n].
ComplexValue ProductSum(const LargeVector<ComplexValue>& a, const LargeVector<ComplexValue>& b) {
    ComplexValue sum{0.0, 0.0};
    for (std::size_t n = 0; n < a.size(); ++n) {
        const ComplexValue term = Times(a[n], b[n]);
        sum.re = sum.re + term.re;
        sum.im = sum.im + term.im;
    }
    return sum;
}

// The two shifted spectra, part by part, with the bin -> (part, entry) geometry of PrunedFft.
struct ShiftedSpectra {
    PrunedFft& plus;
    PrunedFft& minus;
    std::int64_t size = 0;
    std::int64_t half = 0;
    std::int64_t parts = 0;
    int partShift = 0;
    std::int64_t held = -1;               // the part whose bins both engines hold now
    const ComplexValue* plusBins = nullptr;  // its bins of F+
    const ComplexValue* minusBins = nullptr; // and of F-

    void Make(const LargeVector<ComplexValue>& up, const LargeVector<ComplexValue>& down, std::int64_t r) {
        plusBins = plus.Part(up.data(), r);
        minusBins = minus.Part(down.data(), r);
        held = r;
    }

    // ln(|F+| |F-|) at position k (0 ... size - 1), making its part again unless it is the one held.
    double LogProduct(const LargeVector<ComplexValue>& up, const LargeVector<ComplexValue>& down, std::int64_t k) {
        const std::int64_t bin = k ^ half;
        const std::int64_t r = bin & (parts - 1);
        if (r != held) {
            Make(up, down, r);
        }
        const std::int64_t q = bin >> partShift;
        return 0.5 * (std::log(Power(plusBins[q])) + std::log(Power(minusBins[q])));
    }
};

} // namespace

std::size_t OffsetQpskScratch::HeldBytes() const {
    return plus.HeldBytes() + minus.HeldBytes() +
           (turn.capacity() + up.capacity() + down.capacity()) * sizeof(ComplexValue);
}

std::size_t OffsetQpskScratch::BytesFor(int count, int order) {
    const std::int64_t size = std::int64_t{1} << order;
    const std::int64_t used = count < 0 ? 0 : (count < size ? count : size);
    return static_cast<std::size_t>(3 * used) * sizeof(ComplexValue) +
           2 * PrunedFft::BytesFor(static_cast<int>(used), order);
}

OffsetQpskEstimate EstimateOffsetQpsk(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                      double symbolRate) {
    OffsetQpskScratch scratch;
    return EstimateOffsetQpsk(samples, count, order, rate, symbolRate, scratch);
}

OffsetQpskEstimate EstimateOffsetQpsk(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                      double symbolRate, OffsetQpskScratch& scratch) {
    const double rateHz = static_cast<double>(rate);
    const std::int64_t size = std::int64_t{1} << order;
    const std::int64_t used = count < 0 ? 0 : (count < size ? count : size);
    const auto m = static_cast<std::size_t>(used);

    // y = x^2 moved down by S (up: the line at 2f + S to 2f) and up by S (down: the line at 2f - S to 2f).
    LargeVector<ComplexValue>& turn = scratch.turn;
    LargeVector<ComplexValue>& up = scratch.up;
    LargeVector<ComplexValue>& down = scratch.down;
    turn.resize(m);
    up.resize(m);
    down.resize(m);
    Phasors(symbolRate, rateHz, turn.data(), m);
    for (std::size_t n = 0; n < m; ++n) {
        const ComplexValue y = Times(samples[n], samples[n]);
        up[n] = Times(y, turn[n]);
        down[n] = Times(y, {turn[n].re, -turn[n].im});
    }

    ShiftedSpectra spectra{scratch.plus, scratch.minus};
    spectra.plus.Init(static_cast<int>(used), order);
    spectra.minus.Init(static_cast<int>(used), order);
    spectra.size = size;
    spectra.half = size / 2;
    spectra.parts = spectra.plus.Parts();
    while ((std::int64_t{1} << spectra.partShift) < spectra.parts) {
        ++spectra.partShift;
    }
    const std::int64_t partSize = spectra.plus.PartSize();

    // The peak of |F+|^2 |F-|^2 (the same position as that of |F+| |F-|).
    std::int64_t best = 0;
    double bestValue = -1.0;
    for (std::int64_t r = 0; r < spectra.parts; ++r) {
        spectra.Make(up, down, r);
        for (std::int64_t q = 0; q < partSize; ++q) {
            const double value = Power(spectra.plusBins[q]) * Power(spectra.minusBins[q]);
            const std::int64_t k = ((q << spectra.partShift) + r) ^ spectra.half;
            if (value > bestValue || (value == bestValue && k < best)) {
                best = k;
                bestValue = value;
            }
        }
    }
    double delta = 0.0;
    if (best > 0 && best + 1 < size) {
        const double centre = spectra.LogProduct(up, down, best);
        const double left = spectra.LogProduct(up, down, best - 1);
        const double right = spectra.LogProduct(up, down, best + 1);
        delta = ParabolicPeakOffset(left, centre, right);
    }
    const double u = rateHz / static_cast<double>(size) * (static_cast<double>(best) + delta -
                                                          static_cast<double>(spectra.half));

    // sum y e^(-j 2 pi (u +- S) n / rate) = sum (y e^(-+j 2 pi S n / rate)) e^(-j 2 pi u n / rate).
    Phasors(u, rateHz, turn.data(), m);
    const ComplexValue plusLine = ProductSum(up, turn);
    const ComplexValue minusLine = ProductSum(down, turn);
    const double argPlus = std::atan2(plusLine.im, plusLine.re);
    const double argMinus = std::atan2(minusLine.im, minusLine.re);
    return {u / 2.0, (argPlus + argMinus) / 4.0, (argMinus - argPlus) / (4.0 * kPi * symbolRate)};
}

} // namespace zel
