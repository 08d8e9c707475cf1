// Symbol-rate estimation from the line of Re x * Hilbert(Re x).
//
// For a linearly modulated carrier with excess bandwidth, p(n) = Re x(n) * Im z(n), with z the analytic signal of
// Re x, has a periodic mean with the symbol period and so a spectral line at the symbol rate. The line is searched
// in the magnitude spectrum of p (zero-padded to N = 2^fftOrder points, bins sampleRate / N apart) within a window
// N / 10 bins wide (a tenth of the sample rate) centred on the bin of +bandwidth. The result is the unsigned
// distance of the best bin from 0 Hz in Hz: |best - N/2| * sampleRate / N, never negative.
//
// The chain sets fftOrder = ceil(log2((int)(2 * sampleRate))), so that bins lie 0.25 ... 0.5 Hz apart.
//
// Choices where the definition gives no rule:
// - count above N: the spectrum is enlarged to the smallest power of two that holds the whole block, and N in the
//   window and the result means the enlarged size, so no sample is dropped.
// - count not a power of two: the analytic signal is taken over the next power of two, zero-padded.
// - A window that runs off the spectrum is cut at both ends (bin 0 and bin N - 1); a window lying wholly below
//   bin 0 (bandwidth below about -0.45 times the sample rate, or not a number) is the single bin 0, one lying
//   wholly above bin N - 1 (bandwidth from about 0.55 times the sample rate) the single bin N - 1.
//
// Reference: W. A. Gardner, "Exploitation of spectral redundancy in cyclostationary signals", IEEE Signal
// Processing Magazine 8(2), 1991 (the spectral lines at the symbol rate that a quadratic transformation of a
// linearly modulated signal shows).
#pragma once

#include <cstdint>

#include "dsp/types.h"

namespace zel {

// The analytic signal of the real parts of input[0 ... count - 1]: output = Re input + j H{Re input} (one-sided
// spectrum; bins 0 and count/2 kept, bins above count/2 cleared). count is a power of two of at least 2 in the
// chain. For other counts the transform has the next power of two of points, and output must hold that many
// entries (those from count up are written as zero padding before the transform). count below 1 writes nothing.
void AnalyticSignal(const ComplexValue* input, ComplexValue* output, int count);

// The order of the symbol-rate spectrum for a sample rate in Hz: ceil(log2((int)(2 rate))), so that the spectrum
// has at least one point per half hertz. rate * 2 must fit an int.
int SymbolRateSpectrumOrder(double sampleRate);

// The symbol-rate estimator's parameters, filled by the chain before its one call.
struct SymbolRateParams {
    std::int64_t sampleRate; // sample rate of the block in Hz
    double bandwidth;        // signal bandwidth in Hz; the search window is centred on +bandwidth
    int fftOrder;            // base-2 logarithm of the spectrum size N
    // Where above 0, the window starts no higher than the bin of this rate (Hz): the enhanced chain's search for a
    // carrier whose bandwidth was given as its occupied band, (1 + roll-off) times its rate, which at high rates lies
    // further below +bandwidth than half the window (1 MHz, 250 kBd in 337.5 kHz: 88 kHz below, the half window
    // 50 kHz). 0 (the chain's standard estimate): the window as above.
    double lowestRate = 0.0;

    // Symbol rate in Hz of block[0 ... count - 1] (count a power of two, 2 ... N in the chain): a whole multiple
    // of sampleRate / N, never negative.
    double EstimateSymbolRate(const ComplexValue* block, int count) const;

    // The same line placed between bins: the best position b moves by the parabolic offset delta of the log powers
    // ln |S|^2 at b - 1, b, b + 1 (peak_refine.h; delta 0 when b is the first or last position of the spectrum),
    // and the result is |b + delta - N/2| * sampleRate / N Hz. The enhanced chain's estimate.
    double EstimateSymbolRateRefined(const ComplexValue* block, int count) const;
};

// Where the symbol-rate line was found: its position in the spectrum rotated so that 0 Hz sits at size / 2, and the
// squared magnitudes there and at both neighbours (-1 for a neighbour beyond either end of the spectrum).
struct SymbolRateLine {
    std::int64_t position; // best position j, 0 ... size - 1
    std::int64_t size;     // spectrum size N (enlarged for a long block)
    double powerBefore;    // |S|^2 at j - 1
    double power;          // |S|^2 at j
    double powerAfter;     // |S|^2 at j + 1
};

// The search that EstimateSymbolRate makes, with the line's position and neighbourhood.
SymbolRateLine FindSymbolRateLine(const SymbolRateParams& params, const ComplexValue* block, int count);

} // namespace zel
