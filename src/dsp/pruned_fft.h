// PrunedFft: the forward DFT of size 2^order of a block that holds count values followed by zeros, without
// transforming the zeros.
//
// With R = size / P parts of P points (P a power of two dividing size), bin R q + r of the zero-padded transform is
//     X[R q + r] = sum_{n < count} x[n] w_r[n] e^(-j 2 pi n q / P),   w_r[n] = e^(-j 2 pi n r / size),
// and e^(-j 2 pi n q / P) repeats every P values of n, so X[R q + r] is bin q of the P-point transform of the
// twiddled block folded onto P points: y_r[m] = sum_j x[m + j P] w_r[m + j P]. Part r therefore gives the bins
// r, R + r, 2R + r, ... in that order. With P >= count there is no folding, and R parts of P points cost about
// size log2(P) butterflies instead of size log2(size); a P below count trades some twiddling (count complex
// products per part) for parts that stay in the cache. Memory: P points and a small table, instead of size.
//
// Scaling: unscaled, negative exponent, as ZelCTCFFT's forward transform (bins equal those of the plain
// zero-padded transform up to rounding). Part 0 has no twiddle and is the plain P-point transform of the block;
// with R = 1 the result is bit for bit that of ZelCTCFFT on the zero-padded block.
//
// Twiddles: w_r[n] for n = s + l, s a multiple of B = 2^floor(log2(P) / 2) and l < B, is the product of
// e^(-j 2 pi r s / size) and e^(-j 2 pi r l / size), each from UnitRoot with r n taken modulo size, so every
// twiddle is within a few units of rounding of its exact value. Per part that is a table of B roots and one root
// per run of B values: about sqrt(P) + count / B sine and cosine pairs, not one per value.
//
// An engine is not thread-safe; give each thread its own.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "dsp/types.h"

namespace zel {

// e^(-j 2 pi k / n) for any integer k and a power of two n >= 1. The angle is reduced to the first octant with
// integer arithmetic before sin and cos are taken, so the result is within about one unit of rounding of the exact
// value, and exact at multiples of a quarter turn.
ComplexValue UnitRoot(std::int64_t k, std::int64_t n);

// A few bins of the zero-padded transform: out[i] = sum_{n < count} x[n] e^(-j 2 pi bins[i] n / size) for a power
// of two size, each summed directly over the block (count complex products per bin, no transform). For n = s + l,
// s a multiple of B = 2^ceil(log2(count) / 2) and l < B, the root is the product of e^(-j 2 pi b s / size) and
// e^(-j 2 pi b l / size), both from UnitRoot, and the sum is taken run by run: the run's B products in four
// interleaved partial sums (n mod 4) added in a fixed order, then the run's sum times its coarse root added to the
// total. The result is within a few units of rounding (relative to sum |x[n]|) of the exact bin, like a transform's,
// and the same bits on every x86-64 processor.
void ZeroPaddedBins(const ComplexValue* x, int count, std::int64_t size, const std::int64_t* bins, int binCount,
                    ComplexValue* out);

class PrunedFft {
public:
    // Bounds of the automatic part size. Measured on FFTW's estimate plans (release build, 2-core x86-64 with a
    // 1 MiB second-level cache): parts of 2^17 or 2^18 points were the fastest for 2^17, 2^20 and 2^24 point
    // spectra of 2^14, 2^16 and 2^20 values; smaller parts lose more to twiddling and call overhead than they gain,
    // larger ones run slower per point once they leave the cache.
    static constexpr int kMinimumPartOrder = 17;
    static constexpr int kMaximumPartOrder = 18;

    // The part order Init picks when none is given: the power of two holding count, kept within
    // kMinimumPartOrder ... kMaximumPartOrder and at most order.
    static int AutomaticPartOrder(int count, int order);

    // Transforms of blocks holding count values (0 ... 2^order) padded with zeros to 2^order points, order
    // 0 ... 30, in parts of 2^partOrder points (0 ... order; a negative value picks AutomaticPartOrder). Throws
    // std::invalid_argument outside these ranges. Setting up again with the same order and part order keeps the
    // buffers and costs nothing.
    void Init(int count, int order, int partOrder = -1);

    std::int64_t Size() const { return size_; }         // 2^order, the zero-padded transform size
    std::int64_t PartSize() const { return partSize_; } // P, the points of one part
    std::int64_t Parts() const { return parts_; }       // R = size / P

    // Bins r, R + r, 2R + r, ... (P of them) of the zero-padded transform of input[0 ... count - 1], where count
    // is the value given to Init; r in 0 ... R - 1. The returned block belongs to the engine and stays valid until
    // the next call.
    //
    // Parts taken in order share the passes over the input: a call for r, a multiple of kGroupParts, twiddles the
    // inputs of parts r ... r + kGroupParts - 1 together (each input value read once for all of them, instead of
    // once per part), and a call for r + 1 right after the call for r with the same input pointer transforms the
    // one already twiddled. The input must therefore not change between such consecutive calls. Any other call
    // twiddles its own part alone. Every part gets the same bits either way.
    const ComplexValue* Part(const ComplexValue* input, std::int64_t r);

    static constexpr int kGroupParts = 4;

    // Every part at once, each in its own place: parts[r P + q] = bin R q + r (part r's bins in order), for r in
    // 0 ... R - 1, the same bits as Part. `parts` holds Size() values, aligned as AlignedComplexBuffer's (the
    // transforms run in place there). Nothing is copied into FFT order: a caller that looks at a few bins and
    // walks all of them once needs no copy (SpectrumPeakSearch).
    void Parts(const ComplexValue* input, ComplexValue* parts);

    // Bytes of the buffers the engine holds now (its parts and twiddle tables; not FFTW's shared plans), and what
    // it holds once set up by Init(count, order, partOrder).
    std::size_t HeldBytes() const;
    static std::size_t BytesFor(int count, int order, int partOrder = -1);

    // Every bin of the zero-padded transform of input[0 ... count - 1], in FFT order, into output[0 ... size - 1].
    void Forward(const ComplexValue* input, ComplexValue* output);

private:
    int count_ = 0;
    int order_ = -1;
    int partOrder_ = -1;
    std::int64_t size_ = 0;
    std::int64_t partSize_ = 0;
    std::int64_t parts_ = 0;
    std::int64_t fineSize_ = 0;      // B, the length of a run sharing one coarse twiddle
    ZelCTCFFT fft_;                  // P points
    // Twiddles and folds part r's input into work (P points).
    void FillPart(const ComplexValue* input, std::int64_t r, ComplexValue* work);
    // The same for parts first ... first + groupCount - 1, into blocks (groupCount blocks of P points).
    void FillGroup(const ComplexValue* input, std::int64_t first, std::int64_t groupCount, ComplexValue* blocks);

    AlignedComplexBuffer part_;      // kGroupParts blocks of P points for Part (made at its first call): twiddled
                                     // and folded inputs, then bins
    std::vector<ComplexValue> fine_; // e^(-j 2 pi r l / size), l < B, for each part r of the group
    const ComplexValue* groupInput_ = nullptr; // the input of the last call
    std::int64_t lastPart_ = -1;               // the part of the last call; -1 when none is pending
    std::int64_t groupEnd_ = -1;               // parts up to here (exclusive) of the last group are twiddled
};

} // namespace zel
