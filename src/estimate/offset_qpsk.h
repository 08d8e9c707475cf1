// Offset-QPSK carrier and timing from the two lines of the squared block.
//
// Squaring an offset-QPSK carrier x(t) = s(t - tau) e^(j(2 pi f t + phi)) leaves no line at 2f: the real and the
// imaginary rail's squared pulse trains cancel there. Their symbol-rate components do not cancel, since the rails
// are half a symbol apart: x^2 has two lines at 2f + S and 2f - S (S the symbol rate), with the phases
// 2 phi - 2 pi S tau and 2 phi + 2 pi S tau. The estimator finds u = 2f as the frequency where both lines are
// present, from the product |F+| |F-| of the spectra of y e^(-j 2 pi S n / rate) and y e^(+j 2 pi S n / rate)
// (y = x^2), refines it between bins by the parabola of peak_refine.h on ln(|F+| |F-|), and takes the two lines'
// phases A+- = arg sum y e^(-j 2 pi (u +- S) n / rate). Then f = u / 2, phi = (A+ + A-) / 4 (no offset: the
// rails' symbols lie on the axes) and tau = (A- - A+) / (4 pi S) seconds.
//
// Units: sample rate and S in Hz; frequency in Hz, phase in radians at the block's first sample, timing in seconds
// after the block's first sample, -1 / (2 S) < tau < 1 / (2 S). The pair (phi, tau) is known up to the joint
// ambiguity of the modulation (phi + pi/2 with tau +- 1 / (2 S) describes the same signal with the rails swapped).
//
// Spectra: 2^order points (the carrier estimator's size for the sample rate), half-exchanged so that position k
// stands for (k - size/2) * rate / size Hz; y holds the squares of the first min(count, 2^order) samples. The
// product is scanned part by part (PrunedFft), so no spectrum of 2^order points is held. The peak is the lowest
// position among equal maxima; a product that is not a number never wins. An all-zero block gives position 0 and
// zero phases; non-finite samples give non-finite results.
//
// Scratch: three blocks of min(count, 2^order) values and two engines' parts, in a caller's OffsetQpskScratch that
// serves one call at a time (one per thread) and is reused from call to call; the overload without one makes its
// own for the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/large_block.h"
#include "dsp/pruned_fft.h"
#include "dsp/types.h"

namespace zel {

struct OffsetQpskEstimate {
    double frequency; // residual carrier frequency in Hz
    double phase;     // carrier phase in rad at the block's first sample
    double timing;    // tau: the first real-rail symbol instant after the block's first sample, in seconds
};

struct OffsetQpskScratch {
    PrunedFft plus;                 // the spectrum of y e^(-j 2 pi S n / rate), part by part
    PrunedFft minus;                // and of y e^(+j 2 pi S n / rate)
    LargeVector<ComplexValue> turn; // the phasors e^(-j 2 pi S n / rate), then e^(-j 2 pi u n / rate)
    LargeVector<ComplexValue> up;   // y moved down by S
    LargeVector<ComplexValue> down; // y moved up by S

    // The most bytes the scratch holds for blocks of count samples and spectra of 2^order points:
    // 48 min(count, 2^order) for the three blocks and 2 * 16 P min(2^order / P, 4) for the engines' parts
    // (P = PrunedFft::AutomaticPartOrder's part size, 2^17 or 2^18 points, or the spectrum when smaller).
    static std::size_t BytesFor(int count, int order);
    // What it holds now.
    std::size_t HeldBytes() const;
};

// samples[0 ... count - 1] (not changed), order 0 ... 30, rate > 0 Hz, symbolRate > 0 Hz.
OffsetQpskEstimate EstimateOffsetQpsk(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                      double symbolRate, OffsetQpskScratch& scratch);
OffsetQpskEstimate EstimateOffsetQpsk(const ComplexValue* samples, int count, int order, std::int64_t rate,
                                      double symbolRate);

} // namespace zel
