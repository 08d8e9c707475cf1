// Spectra zoomed on the carrier, averaged over the whole stretch and row by row in time, for the picture.
//
// The samples (at the carrier's baseband, as the run record has them) are cut into segments of `size` = 2^order
// samples, each starting half a segment after the one before, multiplied by the periodic Hann window and
// transformed; a bin holds |X_k|^2 / (size * sum(w^2)), the stretch's mean power in that bin, so that
// the bins of a noise-like signal add up to its mean power.
// Only the bins within +-span/2 of 0 Hz are kept, in ascending order of frequency. The size is chosen from the
// span so that it holds about kSpanBins bins (a power of two from 2^8 to 2^16, at most the size that covers the
// whole rate).
//
// Average(): the mean over every segment. Rows(): consecutive segments averaged into rows, the first row the
// earliest; when the rows would exceed maxRows, neighbouring rows are merged in pairs and every later row
// averages twice as many segments, so a run of any length ends with between maxRows/2 and maxRows rows (fewer for
// a short one) without being told its length beforehand. A stretch shorter than one segment gives one row: the
// periodogram of what there is, zero-padded. Splitting the stream into pieces differently gives the same bits.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "dsp/types.h"

namespace zel {

inline constexpr int kSpanBins = 400;
// The largest segment the span chooses: 2^16 samples, the finest bins (sample rate / 2^16).
inline constexpr int kMaxSpanOrder = 16;

class ZoomedSpectra {
public:
    // rate: Hz; span: Hz, above 0 (taken at most as the rate); maxRows even, at least 2; order: the segments'
    // size 2^order (4 ... 20), 0 to choose it from the span.
    ZoomedSpectra(double rate, double span, int maxRows = 512, int order = 0);

    void Add(const ComplexValue* x, std::int64_t count);

    int Size() const { return size_; }
    // Frequencies of the kept bins, Hz from the baseband's 0, ascending.
    const std::vector<double>& Frequencies() const { return frequencies_; }
    double BinWidth() const { return rate_ / size_; }
    // Mean power per kept bin, int16 units squared; all zero before any sample.
    std::vector<double> Average() const;
    // Rows of mean power per kept bin (rows x bins, row by row); empty before any sample.
    std::vector<std::vector<double>> Rows() const;
    // Input samples a row covers: SamplesPerRow() samples from row r * SamplesPerRow() on (the last row may hold
    // fewer segments).
    std::int64_t SamplesPerRow() const { return static_cast<std::int64_t>(segmentsPerRow_) * size_ / 2; }
    std::int64_t Segments() const { return segments_; }

private:
    std::vector<double> Spectrum(const ComplexValue* segment, int length) const;

    double rate_;
    int size_;
    int maxRows_;
    std::vector<int> bins_;           // transform indices of the kept bins, in ascending frequency
    std::vector<double> frequencies_;
    std::vector<double> window_;
    double windowEnergy_ = 0.0;
    std::vector<ComplexValue> pending_;
    std::vector<double> total_;       // sum over every segment
    std::vector<std::vector<double>> rows_; // sums over each row's segments
    std::vector<int> rowSegments_;    // segments in each row
    int segmentsPerRow_ = 1;
    std::int64_t segments_ = 0;
    mutable AlignedComplexBuffer buffer_;
    mutable ZelCTCFFT fft_;
};

} // namespace zel
