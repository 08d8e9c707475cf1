// The strongest bin of a zero-padded spectrum, found coarse to fine.
//
// X(b) = sum_{n < count} x[n] e^(-j 2 pi b n / size), b = 0 ... size - 1 (size = 2^order), is the spectrum of the
// block x padded with zeros to size points. Position p of the half-exchanged spectrum holds bin p ^ (size / 2).
// SpectrumPeakSearch gives FindPeak's answer over the positions (the largest power |X|^2; the lowest position among
// equal powers), optionally outside some excluded ranges of positions, without making the size bins:
//
// 1. Coarse: the C-point transform of the block, C the smallest power of two not below 2 count, gives every R-th
//    bin, X(k R) = Xc[k], R = size / C (PrunedFft, so the bits are those of the zero-padded C-point transform up to
//    its rounding).
// 2. Bound: as x vanishes outside 0 ... count - 1, every bin is a combination of the coarse ones,
//        X(k R + r) = sum_j Xc[k + j] W_r[j],   W_r[j] = G((r - j R) / size) / C,
//    where G is the transform of a window g that is 1 on 0 ... count - 1 and 0 on that span's other copies modulo C:
//    a trapezoid (a box of count + 2T - 2 values convolved twice with a box of T, T = (C - count + 1) / 2), so that
//        G(v) = e^(-j pi v (count - 1)) S_A(v) S_T(v)^2 / T^2,   S_L(v) = sin(pi v L) / sin(pi v),
//    whose weights fall off as |j|^-3. The 2J weights nearest a bin (J = kInterpolationReach) give it within
//    E_r amax, E_r being the sum of the other weights' magnitudes (exact up to a reach of 512 coarse bins, bounded
//    in closed form beyond) and amax the largest coarse magnitude. A coarser test, the magnitudes of the
//    2 kScreenReach nearest coarse bins times the weights' magnitudes, first rules out most bins, and only the
//    gaps near strong coarse bins are tested at all.
// 3. Fine: the largest coarse power and the interpolated bins' lower bounds give a power that the peak reaches; only
//    the bins whose upper bound reaches it (to within rounding: 1e-12 log2(C) sqrt(C) amax, far above the
//    transforms' error) are made exactly, each by a direct sum over the block (ZeroPaddedBins). The peak is the
//    strongest of these and of the coarse bins.
//
// The answer is the full spectrum's peak: the same position, except where the full spectrum's peak and another
// position have powers equal to within rounding, where either may come out; its bin equals that position's bin of
// the full transform up to rounding. The search declines (Begin or Find returns false, and the caller makes the
// full spectrum) where it would not pay or cannot bound: fewer than kMinimumCount values or fewer than two fine
// bins per coarse bin, coarse bins that are not finite (a block with NaN or infinite values), or more than
// ExactBinLimit bins to make exactly or more bins to interpolate than size / 64 (nearly flat spectra; weak lines
// with far stronger ones excluded). An all-zero block gives position 0 and bin 0, as FindPeak
// over an all-zero spectrum does, whatever is excluded.
//
// Scratch: the coarse engine (PrunedFft of C points), the coarse spectrum (C values, kept in the engine's parts as
// they come out of its transforms), the coarse magnitudes (C doubles) and small tables; BytesFor gives the most it
// holds. Kept between calls; set up again for another block length or spectrum size. Not thread-safe: one search
// per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/fft.h"
#include "dsp/large_block.h"
#include "dsp/pruned_fft.h"
#include "dsp/types.h"

namespace zel {

// Positions first ... last - 1 of the half-exchanged spectrum.
struct PositionRange {
    std::int64_t first;
    std::int64_t last;
};

struct SpectrumPeak {
    std::int64_t position = 0; // position in the half-exchanged spectrum
    double power = 0.0;        // |X|^2 of its bin
    ComplexValue bin{};        // the bin X(position ^ size/2)
};

class SpectrumPeakSearch {
public:
    static constexpr int kMinimumCount = 256;      // shorter blocks go to the full spectrum
    static constexpr int kInterpolationReach = 16; // J: coarse bins each side an interpolated bin uses
    static constexpr int kScreenReach = 3;         // coarse bins each side of a gap the screening test uses
    static constexpr int kMinimumExactBinLimit = 64; // see ExactBinLimit

    // Bins a search makes exactly before it declines: max(64, 4 size / count), so that the direct sums cost at most
    // a few times what one transform of the full spectrum would (count products per bin against about size
    // log2(size) for the transform). Blocks much shorter than the spectrum have a main lobe many fine bins wide,
    // whose top can hold dozens of bins within the interpolation's error of the peak.
    static std::int64_t ExactBinLimit(int count, int order);

    // Sets up for x[0 ... count - 1] padded with zeros to 2^order points (order 0 ... 30) and makes the coarse
    // spectrum. x must stay unchanged until the last Find. False when the search does not apply (see above).
    bool Begin(const ComplexValue* x, int count, int order);

    // FindPeak's answer over the positions outside `excluded` (sorted by first, disjoint, within 0 ... size), into
    // peak. False when the search declines (see above); peak is then unchanged.
    bool Find(std::span<const PositionRange> excluded, SpectrumPeak& peak);

    // The bin at a position of the spectrum set up last (the coarse bin where there is one, else made exactly).
    ComplexValue BinAt(std::int64_t position);

    // Bins made exactly by the last Find (for tests and measurements).
    int ExactBins() const { return exactBins_; }
    std::int64_t CoarseSize() const { return coarseSize_; }

    // The most memory a search holds for a block of count values and a spectrum of 2^order points, in bytes, and
    // what it holds now (after serving blocks of one length and spectrum size it holds at most BytesFor of them).
    static std::size_t BytesFor(int count, int order);
    std::size_t HeldBytes() const;

    // Space the caller lends for the coarse spectrum and its magnitudes (values complex values from space, aligned
    // as AlignedComplexBuffer's): Begin puts them there instead of in arrays of its own where they fit (1.5 C
    // values), and the space must then stay as Begin left it until the last Find or BinAt of that block. Lend(null,
    // 0) ends the loan. A caller whose own arrays are idle while the search runs saves the search's.
    void Lend(ComplexValue* space, std::size_t values);
    // Complex values a loan must hold for blocks of count values: the coarse spectrum and its magnitudes.
    static std::size_t LendingFor(int count);

private:
    struct Candidate {
        std::int64_t bin;
        double upper; // bound on |X(bin)|
    };

    void MakeWeights();
    bool Excluded(std::span<const PositionRange> excluded, std::int64_t position) const;

    const ComplexValue* x_ = nullptr;
    int count_ = 0;
    int order_ = -1;
    std::int64_t size_ = 0;
    std::int64_t half_ = 0;
    std::int64_t coarseSize_ = 0; // C
    std::int64_t ratio_ = 0;      // R = size / C
    bool allZero_ = false;
    double largest_ = 0.0; // amax
    double slack_ = 0.0;   // allowance for rounding, in magnitude

    PrunedFft coarse_;
    ComplexValue* parts_ = nullptr; // Xc in the coarse engine's parts: Xc[k] at parts_[(k mod Rc) Pc + k / Rc]
    double* magnitude_ = nullptr;   // |Xc|, C values, in bin order
    AlignedComplexBuffer ownParts_; // where parts_ points when nothing is lent
    LargeVector<double> ownMagnitude_;
    ComplexValue* lent_ = nullptr;  // the caller's space, lentValues_ complex values
    std::size_t lentValues_ = 0;
    int partShift_ = 0;             // log2 of the coarse engine's parts Rc
    std::int64_t partSize_ = 0;     // Pc, the points of one part

    // Coarse bin k (0 ... C - 1).
    ComplexValue Coarse(std::int64_t k) const {
        return parts_[static_cast<std::size_t>(((k & ((std::int64_t{1} << partShift_) - 1)) * partSize_) +
                                               (k >> partShift_))];
    }

    // Weights for the block length, C and R they were made for.
    int weightsCount_ = -1;
    std::int64_t weightsCoarse_ = 0;
    std::int64_t weightsRatio_ = 0;
    std::vector<ComplexValue> weights_; // W_r[j], r = 1 ... R - 1, j = -J + 1 ... J: row r - 1, column j + J - 1
    std::vector<double> interpolationError_; // E_r, r = 1 ... R - 1
    std::vector<double> screenWeight_;       // |W_r[j]|, j = -S + 1 ... S (S = kScreenReach): row r - 1
    std::vector<double> screenError_;        // the sum of |W_r[j]| outside that window, per r
    double screenSum_ = 0.0;                 // max_r of the sum of |W_r[j]| inside it

    std::vector<Candidate> candidates_;
    std::vector<std::int64_t> exactBins_list_;
    std::vector<ComplexValue> exactValues_;
    int exactBins_ = 0;
};

} // namespace zel
