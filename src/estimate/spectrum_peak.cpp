#include "estimate/spectrum_peak.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {
namespace {

// Coarse spectra below or above these magnitudes are left to the full spectrum: their powers could underflow or
// overflow, and the bounds below work on magnitudes taken from powers.
constexpr double kSmallestMagnitude = 1e-150;
constexpr double kLargestMagnitude = 1e150;
// Weights summed exactly up to this many coarse bins from a gap; beyond, the closed-form bound.
constexpr std::int64_t kExactWeightReach = 512;

// sin(pi m / size) for an integer m, from UnitRoot's exact-angle reduction.
double SinPi(std::int64_t m, std::int64_t size) { return -UnitRoot(m, 2 * size).im; }

double Magnitude(ComplexValue v) { return std::sqrt(v.re * v.re + v.im * v.im); }

double Power(ComplexValue v) { return v.re * v.re + v.im * v.im; }

// Whether (power, position) beats (bestPower, bestPosition) by FindPeak's rule.
bool Beats(double power, std::int64_t position, double bestPower, std::int64_t bestPosition) {
    return power > bestPower || (power == bestPower && position < bestPosition);
}

// magnitude[k] = sqrt(|Xc[k]|^2) for the C = Rc Pc coarse bins held part by part (bin q Rc + r at
// parts[r Pc + q]), written in bin order, and their largest; false when a power is not finite. Two values at a time,
// with the same operations as the scalar forms above.
bool Magnitudes(const ComplexValue* parts, std::int64_t partCount, std::int64_t partSize, double* magnitude,
                double& largest) {
    const std::int64_t count = partCount * partSize;
#if defined(__SSE2__)
    const auto* v = reinterpret_cast<const double*>(parts);
    const __m128d limit = _mm_set1_pd(std::numeric_limits<double>::max());
    __m128d top = _mm_setzero_pd();
    __m128d finite = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    // Bins k and k + 1: parts r and r + 1 at entry q when Rc > 1, entries q and q + 1 of the one part otherwise.
    const std::int64_t next = partCount > 1 ? partSize : 1;
    for (std::int64_t k = 0; k < count; k += 2) {
        const std::int64_t at = partCount > 1 ? (k & (partCount - 1)) * partSize + k / partCount : k;
        const __m128d a = _mm_loadu_pd(v + 2 * at);          // {re0, im0}
        const __m128d b = _mm_loadu_pd(v + 2 * (at + next)); // {re1, im1}
        const __m128d aa = _mm_mul_pd(a, a);
        const __m128d bb = _mm_mul_pd(b, b);
        const __m128d power = _mm_add_pd(_mm_unpacklo_pd(aa, bb), _mm_unpackhi_pd(aa, bb));
        finite = _mm_and_pd(finite, _mm_cmple_pd(power, limit)); // false for NaN and infinity
        const __m128d m = _mm_sqrt_pd(power);
        _mm_storeu_pd(magnitude + k, m);
        top = _mm_max_pd(top, m);
    }
    if (_mm_movemask_pd(finite) != 3) {
        return false;
    }
    double tops[2];
    _mm_storeu_pd(tops, top);
    largest = tops[0] > tops[1] ? tops[0] : tops[1];
    return true;
#else
    bool finite = true;
    largest = 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
        const double power = Power(parts[(k % partCount) * partSize + k / partCount]);
        finite = finite && power <= std::numeric_limits<double>::max();
        magnitude[k] = std::sqrt(power);
        largest = magnitude[k] > largest ? magnitude[k] : largest;
    }
    return finite;
#endif
}

} // namespace

std::int64_t SpectrumPeakSearch::ExactBinLimit(int count, int order) {
    const std::int64_t share = 4 * (std::int64_t{1} << order) / (count < 1 ? 1 : count);
    return share > kMinimumExactBinLimit ? share : kMinimumExactBinLimit;
}

std::size_t SpectrumPeakSearch::BytesFor(int count, int order) {
    if (count < kMinimumCount || order < 0 || order > 30) {
        return 0;
    }
    std::int64_t coarse = 1;
    int coarseOrder = 0;
    while (coarse < 2 * static_cast<std::int64_t>(count)) {
        coarse *= 2;
        ++coarseOrder;
    }
    if (coarse * 2 > (std::int64_t{1} << order)) {
        return 0;
    }
    const std::int64_t ratio = (std::int64_t{1} << order) / coarse;
    std::size_t bytes = PrunedFft::BytesFor(count, coarseOrder);
    bytes += static_cast<std::size_t>(coarse) * (sizeof(ComplexValue) + sizeof(double)); // spectrum, magnitudes
    bytes += static_cast<std::size_t>((ratio - 1) * 2 * kInterpolationReach) * sizeof(ComplexValue); // weights
    bytes += static_cast<std::size_t>((ratio - 1) * (2 * kScreenReach + 2)) * sizeof(double); // errors, screen
    // Candidates: at most every fine bin interpolated (size / 64 of them) before the search declines; exact bins.
    bytes += static_cast<std::size_t>((std::int64_t{1} << order) / 64 + ratio) * sizeof(Candidate);
    bytes += static_cast<std::size_t>(ExactBinLimit(count, order)) * (sizeof(std::int64_t) + sizeof(ComplexValue));
    return bytes;
}

std::size_t SpectrumPeakSearch::HeldBytes() const {
    return coarse_.HeldBytes() + ownParts_.size() * sizeof(ComplexValue) +
           ownMagnitude_.capacity() * sizeof(double) + weights_.capacity() * sizeof(ComplexValue) +
           (interpolationError_.capacity() + screenWeight_.capacity() + screenError_.capacity()) * sizeof(double) +
           candidates_.capacity() * sizeof(Candidate) + exactBins_list_.capacity() * sizeof(std::int64_t) +
           exactValues_.capacity() * sizeof(ComplexValue);
}

void SpectrumPeakSearch::Lend(ComplexValue* space, std::size_t values) {
    lent_ = space;
    lentValues_ = space != nullptr ? values : 0;
}

std::size_t SpectrumPeakSearch::LendingFor(int count) {
    std::size_t coarse = 1;
    while (coarse < 2 * static_cast<std::size_t>(count > 0 ? count : 0)) {
        coarse *= 2;
    }
    return coarse + coarse / 2;
}

bool SpectrumPeakSearch::Begin(const ComplexValue* x, int count, int order) {
    x_ = x;
    count_ = count;
    order_ = order;
    size_ = std::int64_t{1} << order;
    half_ = size_ / 2;
    exactBins_ = 0;
    allZero_ = false;
    if (count < kMinimumCount) {
        return false;
    }
    std::int64_t coarse = 1;
    int coarseOrder = 0;
    while (coarse < 2 * static_cast<std::int64_t>(count)) {
        coarse *= 2;
        ++coarseOrder;
    }
    if (coarse * 2 > size_) {
        return false;
    }
    coarseSize_ = coarse;
    ratio_ = size_ / coarse;
    coarse_.Init(count, coarseOrder);
    const auto C = static_cast<std::size_t>(coarse);
    if (lent_ != nullptr && lentValues_ >= C + C / 2) {
        parts_ = lent_;
        magnitude_ = reinterpret_cast<double*>(lent_ + C);
    } else {
        if (ownParts_.size() != C) {
            ownParts_ = AlignedComplexBuffer(C);
        }
        ownMagnitude_.resize(C);
        parts_ = ownParts_.data();
        magnitude_ = ownMagnitude_.data();
    }
    coarse_.Parts(x, parts_);
    partSize_ = coarse_.PartSize();
    partShift_ = 0;
    while ((std::int64_t{1} << partShift_) < coarse_.Parts()) {
        ++partShift_;
    }
    double largest = 0.0;
    if (!Magnitudes(parts_, coarse_.Parts(), partSize_, magnitude_, largest)) {
        return false;
    }
    if (largest == 0.0) {
        // Only a block of zeros has no coarse bin (the coarse transform is invertible); tiny values whose products
        // underflowed are left to the full spectrum.
        allZero_ = std::all_of(x, x + count, [](ComplexValue v) { return v.re == 0.0 && v.im == 0.0; });
        return allZero_;
    }
    if (largest < kSmallestMagnitude || largest > kLargestMagnitude) {
        return false;
    }
    largest_ = largest;
    slack_ = 1e-12 * static_cast<double>(coarseOrder) * std::sqrt(static_cast<double>(coarse)) * largest;
    if (weightsCount_ != count || weightsCoarse_ != coarse || weightsRatio_ != ratio_) {
        MakeWeights();
    }
    return true;
}

void SpectrumPeakSearch::MakeWeights() {
    const std::int64_t C = coarseSize_;
    const std::int64_t R = ratio_;
    const std::int64_t T = (C - count_ + 1) / 2;
    const std::int64_t A = count_ + 2 * T - 2;
    const double scale = 1.0 / (static_cast<double>(T) * static_cast<double>(T) * static_cast<double>(C));
    const auto weight = [&](std::int64_t r, std::int64_t j) {
        const std::int64_t t = r - j * R; // never a multiple of size: 0 < r < R and |j| <= C / 2
        const double s = SinPi(t, size_);
        const double sT = SinPi(t * T, size_) / s;
        const double magnitude = SinPi(t * A, size_) / s * (sT * sT) * scale;
        const ComplexValue turn = UnitRoot(t * (count_ - 1), 2 * size_); // e^(-j pi t (count - 1) / size)
        return ComplexValue{turn.re * magnitude, turn.im * magnitude};
    };
    const int J = kInterpolationReach;
    const int S = kScreenReach;
    weights_.assign(static_cast<std::size_t>((R - 1) * 2 * J), ComplexValue{});
    interpolationError_.assign(static_cast<std::size_t>(R - 1), 0.0);
    screenWeight_.assign(static_cast<std::size_t>((R - 1) * 2 * S), 0.0);
    screenError_.assign(static_cast<std::size_t>(R - 1), 0.0);
    screenSum_ = 0.0;
    // j runs over one period of the coarse bins, -C/2 + 1 ... C/2, where |t| / size <= 1/2.
    const std::int64_t reach = std::min(C / 2, kExactWeightReach);
    const double beyond = reach < C / 2 ? static_cast<double>(C) * static_cast<double>(C) /
                                              (8.0 * static_cast<double>(T) * static_cast<double>(T) *
                                               static_cast<double>(reach - 1) * static_cast<double>(reach - 1))
                                        : 0.0;
    for (std::int64_t r = 1; r < R; ++r) {
        double outside = beyond;   // weights outside the interpolation window
        double screenGap = 0.0;    // weights inside it but outside the screening window
        for (std::int64_t j = -reach + 1; j <= reach; ++j) {
            const ComplexValue w = weight(r, j);
            const double magnitude = Magnitude(w);
            if (j > -J && j <= J) {
                weights_[static_cast<std::size_t>((r - 1) * 2 * J + (j + J - 1))] = w;
                if (j > -S && j <= S) {
                    screenWeight_[static_cast<std::size_t>((r - 1) * 2 * S + (j + S - 1))] = magnitude;
                } else {
                    screenGap += magnitude;
                }
            } else {
                outside += magnitude;
            }
        }
        interpolationError_[static_cast<std::size_t>(r - 1)] = outside;
        screenError_[static_cast<std::size_t>(r - 1)] = outside + screenGap;
        double sum = 0.0;
        for (int j = 0; j < 2 * S; ++j) {
            sum += screenWeight_[static_cast<std::size_t>((r - 1) * 2 * S + j)];
        }
        screenSum_ = std::max(screenSum_, sum);
    }
    weightsCount_ = count_;
    weightsCoarse_ = C;
    weightsRatio_ = R;
}

ComplexValue SpectrumPeakSearch::BinAt(std::int64_t position) {
    const std::int64_t bin = position ^ half_;
    if (allZero_) {
        return {0.0, 0.0};
    }
    if (bin % ratio_ == 0) {
        return Coarse(bin / ratio_);
    }
    ComplexValue value;
    ZeroPaddedBins(x_, count_, size_, &bin, 1, &value);
    return value;
}

bool SpectrumPeakSearch::Excluded(std::span<const PositionRange> excluded, std::int64_t position) const {
    for (const PositionRange& range : excluded) {
        if (position >= range.first && position < range.last) {
            return true;
        }
    }
    return false;
}

bool SpectrumPeakSearch::Find(std::span<const PositionRange> excluded, SpectrumPeak& peak) {
    exactBins_ = 0;
    if (allZero_) {
        // Every power is 0: FindPeak keeps position 0.
        peak = {0, 0.0, {0.0, 0.0}};
        return true;
    }
    const std::int64_t C = coarseSize_;
    const std::int64_t R = ratio_;
    const std::int64_t mask = C - 1;

    // The strongest coarse bin outside the excluded ranges. Without exclusions it is among those of the largest
    // magnitude, found in the pass below. With them, coarse bins in position order: k = C/2 ... C - 1 hold positions
    // kR - size/2, then k = 0 ... C/2 - 1 positions kR + size/2.
    SpectrumPeak best{size_, -1.0, {}};
    if (!excluded.empty()) {
        std::size_t range = 0;
        for (std::int64_t step = 0; step < C; ++step) {
            const std::int64_t k = (step + C / 2) & mask;
            const std::int64_t position = (k * R) ^ half_;
            while (range < excluded.size() && excluded[range].last <= position) {
                ++range;
            }
            if (range < excluded.size() && excluded[range].first <= position) {
                continue;
            }
            const ComplexValue bin = Coarse(k);
            const double power = Power(bin);
            if (Beats(power, position, best.power, best.position)) {
                best = {position, power, bin};
            }
        }
    }
    // A magnitude that the peak certainly reaches. A fine bin can only reach it where its screening bound (the
    // magnitudes of the 2S coarse bins around its gap, weighted) does, so only near a coarse bin of at least `hot`.
    // (sqrt of the best power is the largest magnitude when nothing is excluded: the same operations made both.)
    double reached = excluded.empty() ? largest_ - slack_ : (best.power < 0.0 ? 0.0 : std::sqrt(best.power) - slack_);
    const double widestError = *std::max_element(screenError_.begin(), screenError_.end());
    const double hot = (reached - widestError * largest_ - slack_) / screenSum_;
    if (!(hot > 0.0)) {
        return false;
    }

    // Gaps i (the fine bins iR + 1 ... iR + R - 1) near strong coarse bins, screened bin by bin by the magnitudes
    // around them, then interpolated.
    const int S = kScreenReach;
    const int J = kInterpolationReach;
    const std::int64_t interpolationLimit = size_ / 64;
    std::int64_t interpolated = 0;
    candidates_.clear();
    std::int64_t nextGap = -S;
    double around[2 * kScreenReach];
    for (std::int64_t k = 0; k < C; ++k) {
        const double m = magnitude_[static_cast<std::size_t>(k)];
        if (!(m >= hot)) {
            continue;
        }
        if (excluded.empty() && m == largest_) {
            const ComplexValue bin = Coarse(k);
            const double power = Power(bin);
            const std::int64_t position = (k * R) ^ half_;
            if (Beats(power, position, best.power, best.position)) {
                best = {position, power, bin};
            }
        }
        // The gaps whose screening window holds k: i = k - S ... k + S - 1.
        for (std::int64_t i = std::max(nextGap, k - S); i <= k + S - 1; ++i) {
            for (int j = -S + 1; j <= S; ++j) {
                around[j + S - 1] = magnitude_[static_cast<std::size_t>((i + j) & mask)];
            }
            const std::int64_t gap = i & mask;
            for (std::int64_t r = 1; r < R; ++r) {
                const double* v = screenWeight_.data() + (r - 1) * 2 * S;
                double bound = screenError_[static_cast<std::size_t>(r - 1)] * largest_ + slack_;
                for (int j = 0; j < 2 * S; ++j) {
                    bound += around[j] * v[j];
                }
                if (bound < reached) {
                    continue;
                }
                const std::int64_t bin = gap * R + r;
                if (!excluded.empty() && Excluded(excluded, bin ^ half_)) {
                    continue;
                }
                if (++interpolated > interpolationLimit) {
                    return false;
                }
                const ComplexValue* w = weights_.data() + (r - 1) * 2 * J;
                ComplexValue sum{0.0, 0.0};
                for (int j = -J + 1; j <= J; ++j) {
                    const ComplexValue c = Coarse((gap + j) & mask);
                    const ComplexValue u = w[j + J - 1];
                    sum.re = sum.re + (c.re * u.re - c.im * u.im);
                    sum.im = sum.im + (c.re * u.im + c.im * u.re);
                }
                const double magnitude = Magnitude(sum);
                const double error = interpolationError_[static_cast<std::size_t>(r - 1)] * largest_ + slack_;
                reached = std::max(reached, magnitude - error);
                if (magnitude + error >= reached) {
                    candidates_.push_back({bin, magnitude + error});
                }
            }
        }
        nextGap = k + S;
    }

    // The bins that can still reach the peak, made exactly.
    exactBins_list_.clear();
    for (const Candidate& c : candidates_) {
        if (c.upper >= reached) {
            exactBins_list_.push_back(c.bin);
        }
    }
    std::sort(exactBins_list_.begin(), exactBins_list_.end());
    exactBins_list_.erase(std::unique(exactBins_list_.begin(), exactBins_list_.end()), exactBins_list_.end());
    if (exactBins_list_.size() > static_cast<std::size_t>(ExactBinLimit(count_, order_))) {
        return false;
    }
    exactBins_ = static_cast<int>(exactBins_list_.size());
    exactValues_.resize(exactBins_list_.size());
    ZeroPaddedBins(x_, count_, size_, exactBins_list_.data(), exactBins_, exactValues_.data());
    for (std::size_t i = 0; i < exactBins_list_.size(); ++i) {
        const double power = Power(exactValues_[i]);
        if (!(power <= std::numeric_limits<double>::max())) {
            return false;
        }
        const std::int64_t position = exactBins_list_[i] ^ half_;
        if (Beats(power, position, best.power, best.position)) {
            best = {position, power, exactValues_[i]};
        }
    }
    if (best.power < 0.0) {
        return false; // every coarse bin and every candidate excluded
    }
    peak = best;
    return true;
}

} // namespace zel
