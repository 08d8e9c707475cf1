// Averaged power spectrum (Welch) of a stream of complex samples fed in pieces of any size.
//
// Segments of `size` = 2^order samples, each starting half a segment after the one before, are multiplied by the
// periodic Hann window w[n] = 0.5 - 0.5 cos(2 pi n / size), transformed, and |X_k|^2 / (size * sum(w^2)) is
// averaged over the segments: bin k then holds the stretch's mean power in that bin, so the bins add up to the
// mean power (for noise-like signals) and a band's power is the sum of its bins. Bin k is the frequency
// k rate / size for k < size/2 and (k - size) rate / size above. A stream shorter than one segment gives one
// periodogram of what there is, windowed by 0.5 - 0.5 cos(2 pi (n + 1/2) / length) and zero-padded.
// Splitting the stream into pieces differently gives the same bits.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "dsp/types.h"

namespace zel {

class WelchSpectrum {
public:
    // order 4 ... 20.
    explicit WelchSpectrum(int order = 12);

    void Add(const ComplexValue* x, std::int64_t count);
    // The averaged power per bin, in transform order (size values); all zero before any sample.
    std::vector<double> Power() const;
    int Size() const { return size_; }
    std::int64_t Samples() const { return samples_; }    // samples added
    std::int64_t Segments() const { return segments_; }  // whole segments averaged

private:
    void Accumulate(const ComplexValue* segment, const std::vector<double>& window, double energy,
                    std::vector<double>& sums) const;

    int order_;
    int size_;
    std::vector<double> window_;
    double windowEnergy_ = 0.0;          // sum of w^2
    std::vector<ComplexValue> pending_;  // the samples of the segment being filled (up to size)
    std::vector<double> sums_;           // sum over whole segments of |X_k|^2
    std::int64_t samples_ = 0;
    std::int64_t segments_ = 0;
    mutable AlignedComplexBuffer buffer_; // one segment's transform
    mutable ZelCTCFFT fft_;
};

} // namespace zel
