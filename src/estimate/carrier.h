// Modulation table and residual carrier estimation by the M-th power spectral line.
//
// Raising a block of M-ary phase-modulated samples to the integer power M folds the modulation away and leaves a
// spectral line at M times the residual carrier frequency, with M times its phase. The estimators locate that line
// in a zero-padded FFT of the powered block and divide its position and phase by M.
//
// Units: rates and frequencies in Hz, phases in radians. The spectrum of the M-th power has size = 2^order points;
// position k of the half-exchanged spectrum holds FFT bin (k + size/2) mod size and stands for the frequency
// (k - size/2) * rate / size Hz of the powered block. The frequency returned is rate / size * (p - size/2) / M for
// the peak position p (no interpolation), the phase is the line's phase divided by M plus the code's offset.
//
// Choices where the definition gives no rule:
// - A block longer than 2^order samples (sample rates at or below count/2 Hz with the chain's blocks) is not cut:
//   the transform is enlarged to the smallest power of two that holds the whole block, and size above means the
//   enlarged size (finer bins; the notched search's blanking width of 2000 positions then covers fewer Hz).
// - The notched search stops once the peak it finds has zero power; that happens only when every position of the
//   spectrum has zero power or is not a number (an all-zero or NaN block) and would otherwise blank forever. It
//   then reports that peak's frequency and phase (position 0, the most negative frequency).
// - LookupModulation takes rate / divisor below 1 (or not a number) as 1 and above 2^30 as 2^30, so the FFT order
//   always lies in 0 ... 30, the range of the FFT engine.
//
// Search: the chain needs only the peak of the spectrum, not the spectrum. EstimateCarrier and
// EstimateCarrierNotched find it coarse to fine (SpectrumPeakSearch, spectrum_peak.h): a transform of the powered
// block at twice its length, then exact bins only where a bound on the zero-padded spectrum between the coarse bins
// says the peak can lie. They return the full spectrum's estimate: the same peak position (hence the same frequency
// to the bit), except between positions whose powers are equal to within rounding, where either may be chosen, and
// the phase of that bin up to the rounding of the transforms. Blocks the coarse search declines (short blocks,
// spectra too flat to bound, NaN or infinite values, and the notched search's further rounds when they would
// cost more than the full spectrum) take the full spectrum, EstimateCarrierFullSpectrum and
// EstimateCarrierNotchedFullSpectrum, which are also the reference for tests.
//
// Full spectrum: the powered block holds count values and size - count zeros, so the spectrum is computed by
// PrunedFft as size / P transforms of P points, part by part (P of 2^17 or 2^18 points by default). The plain
// search scans each part's powers as it is made and keeps only the best position and its bin, with FindPeak's rule
// applied to the positions (the lowest position among equal maxima wins, a NaN never wins, a NaN at position 0 is
// never replaced); the phase (atan2) is taken at the chosen peak only. The notched search stores the power of every
// position (size doubles) for its repeated searches and takes the phase at the final peak from the last part made
// or, when the peak lies in another part, from that part made again. The bins equal those of one zero-padded
// size-point transform up to rounding in the last bits (so the phase may differ in its last bits, and the peak only
// between powers equal to rounding); with one part (size up to 2^17) they are the same bits.
//
// Memory: the estimators work in a caller's CarrierSearchScratch (the powered block, the coarse search's spectra,
// the full spectrum's parts and, for the notched search, its powers), reused from call to call and grown to the
// largest block and spectrum it served; CarrierSearchScratch::BytesFor gives the most it holds. The overloads
// without a scratch make their own for the call.
//
// Reference: A. J. Viterbi and A. M. Viterbi, "Nonlinear estimation of PSK-modulated carrier phase with
// application to burst digital transmission", IEEE Trans. Information Theory 29(4), 1983 (the M-th power that
// folds the modulation away); D. C. Rife and R. R. Boorstyn, "Single-tone parameter estimation from discrete-time
// observations", IEEE Trans. Information Theory 20(5), 1974 (a tone's frequency and phase from its DFT's peak).
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/large_block.h"
#include "dsp/pruned_fft.h"
#include "dsp/types.h"
#include "estimate/spectrum_peak.h"

namespace zel {

// What the carrier search needs to know about a modulation code.
struct ModulationParams {
    std::int64_t sampleRate; // sample rate of the block in Hz, as passed in
    int modulationCode;      // the modulation code, as passed in (any value; outside 1 ... 9 is the default row)
    int powerOrder;          // M, the power the samples are raised to: 2, 4 or 8
    double rateDivisor;      // as passed in; the chain passes 1.0
    int fftOrder;            // base-2 logarithm of the estimators' FFT size
};

// Result of both estimators.
struct CarrierEstimate {
    double frequency; // residual carrier frequency in Hz, positive above 0 Hz
    double phase;     // carrier phase in radians at the block's first sample, with the code's phase offset
};

// Result of FindPeak: the position of the strongest pair and its power.
struct Peak {
    int index;    // position of the peak
    double value; // its power
};

// Scratch of the estimators; a scratch serves one call at a time (one per thread).
struct CarrierSearchScratch {
    LargeVector<ComplexValue> powered; // the M-th powers of the block's samples: count values (unless lent)
    ComplexValue* poweredData = nullptr; // where they are: powered's, or the start of lent space
    SpectrumPeakSearch coarse;         // the coarse-to-fine search
    std::vector<PositionRange> blanked; // the notched search's blanked positions
    int partOrder = -1;                // full spectrum: parts of 2^partOrder points (capped at the spectrum);
                                       // negative: automatic (PrunedFft::AutomaticPartOrder)
    PrunedFft transform;               // full spectrum: the zero-padded spectrum, part by part
    LargeVector<double> powers;        // full notched search: the power of every bin, part after part

    // The most bytes the scratch holds for blocks of count samples and the FFT order of LookupModulation (the
    // spectrum grows to hold a longer block, as the estimators do), for the plain (notched false) or the notched
    // search: 16 count for the powered block, the coarse search (SpectrumPeakSearch::BytesFor: about 24 C + 16 P
    // min(C / P, 4) bytes, C = 2^ceil(log2(2 count)), P the coarse transform's part size, plus size / 8 for its
    // candidate list), the full spectrum's parts (16 P' min(size / P', 4), P' = 2^17 or 2^18 points) and, for the
    // notched search, 8 size bytes of powers. The blanked ranges and the engines' tables are small.
    static std::size_t BytesFor(int count, int order, bool notched);
    // What it holds now.
    std::size_t HeldBytes() const;

    // Space the caller lends (values complex values, aligned as AlignedComplexBuffer's): the powered block and the
    // coarse search's spectrum go there instead of into arrays of the scratch's own where they fit
    // (LendingFor(count) values for blocks of count samples), until Lend(null, 0). The space must not be touched
    // while an estimate runs; after it, the caller may use it for anything (the estimate has been taken).
    void Lend(ComplexValue* space, std::size_t values);
    static std::size_t LendingFor(int count);
    ComplexValue* lent = nullptr;
    std::size_t lentValues = 0;
};

// M = 2 for code 1, 8 for codes 3 and 4, 4 otherwise; FFT order = ceil(log2(rate / divisor)), so that with divisor
// 1.0 the FFT size is the smallest power of two not below the sample rate (bins 0.5 ... 1 Hz apart).
ModulationParams LookupModulation(std::int64_t rate, int code, double divisor);

// z to the power M by M - 1 complex multiplications (exact for small integer parts); z itself for M <= 1.
ComplexValue ComplexPower(ComplexValue z, int M);

// Residual carrier of samples[0 ... count - 1] (not changed) from the line of the M-th power. Adds pi/4 to the
// phase for codes 2, 5, 7, 8 and 9 and pi/8 for code 4; no offset for any other code.
CarrierEstimate EstimateCarrier(const ComplexValue* samples, int count, int order, std::int64_t rate, int code, int M,
                                CarrierSearchScratch& scratch);

// As EstimateCarrier, but refuses any line further than 10000 Hz from 0 (after division by M; exactly 10000 Hz is
// accepted): the power of the 2000 positions p - 1000 ... p + 999 around a refused peak p is set to 0 and the
// search repeated. Always adds pi/8 to the phase.
CarrierEstimate EstimateCarrierNotched(const ComplexValue* samples, int count, int order, std::int64_t rate, int M,
                                       CarrierSearchScratch& scratch);

// The same, each call with a scratch of its own.
CarrierEstimate EstimateCarrier(const ComplexValue* samples, int count, int order, std::int64_t rate, int code,
                                int M);
CarrierEstimate EstimateCarrierNotched(const ComplexValue* samples, int count, int order, std::int64_t rate, int M);

// The same estimates from the full spectrum, made part by part (the reference for the searches above).
CarrierEstimate EstimateCarrierFullSpectrum(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                            int code, int M, CarrierSearchScratch& scratch);
CarrierEstimate EstimateCarrierNotchedFullSpectrum(const ComplexValue* samples, int count, int order,
                                                   std::int64_t rate, int M, CarrierSearchScratch& scratch);

// First position of the largest power among n (power, phase) pairs; reads only the power (re) member. A position
// replaces the current peak only when its power is strictly greater, so the lowest of equal maxima wins and a
// power that is not a number never wins (a NaN at position 0 is never replaced).
Peak FindPeak(const ComplexValue* pairs, int n);

} // namespace zel
