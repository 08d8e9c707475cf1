/*
 * Cuts a stream of complex samples into half-overlapping windowed segments and keeps power sums
 * for the bins near 0 Hz. The constructor fixes the segment size, kept bins, window and transform.
 * Add gathers samples in pending_, and each full segment goes through Spectrum into both total_
 * and the newest row. Average and Rows divide those sums only when asked, so they can be called
 * between calls to Add. Spectrum is const but overwrites the shared buffer_, so calls that reach
 * it on one object must not overlap.
 */
#include "report/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zel {
namespace {

// Hann window of the given length over one period, sampled at n + shift: shift 0 is the periodic window of the
// segments, shift 1/2 a window with no zero, for a stretch shorter than a segment (even of one sample).
std::vector<double> HannWindow(int length, double shift, double& energy) {
    std::vector<double> w(static_cast<std::size_t>(length));
    energy = 0.0;
    for (int n = 0; n < length; ++n) {
        // For length 1, shift 1/2 gives 0.5 - 0.5 cos(pi) = 1 and energy 1; shift 0 would give
        // energy 0, by which Spectrum would then divide.
        const double v = 0.5 - 0.5 * std::cos(2.0 * M_PI * (static_cast<double>(n) + shift) / length);
        w[static_cast<std::size_t>(n)] = v;
        energy += v * v;
    }
    return w;
}

// Smallest order from 8 up to the cap whose bins, rate / 2^order wide, put at least kSpanBins in
// the span. For rate 48000 and span 6000 the size must reach 3200, so the order is 12 (4096).
int OrderFor(double rate, double span) {
    int order = 8;
    while (order < kMaxSpanOrder && static_cast<double>(1 << order) * span < kSpanBins * rate) {
        ++order;
    }
    return order;
}

} // namespace

ZoomedSpectra::ZoomedSpectra(double rate, double span, int maxRows, int order)
    : rate_(rate), maxRows_(maxRows) {
    // The negated comparisons also refuse NaN. Rows are merged in pairs, hence the even maxRows.
    if (!(rate > 0.0) || !(span > 0.0) || maxRows < 2 || maxRows % 2 != 0 || order < 0 || (order > 0 && order < 4) ||
        order > 20) {
        throw std::invalid_argument("zoomed spectra need a rate and span above 0, an even maxRows of 2 or more and an "
                                    "order of 4 ... 20");
    }
    size_ = 1 << (order > 0 ? order : OrderFor(rate, std::min(span, rate)));
    const double half = std::min(span, rate) * 0.5;
    for (int signedBin = -size_ / 2; signedBin < size_ / 2; ++signedBin) {
        const double f = static_cast<double>(signedBin) * rate / size_;
        if (std::fabs(f) <= half) {
            // Negative frequencies sit in the upper half of the transform: with size 256, bin -1
            // is index 255.
            bins_.push_back(signedBin < 0 ? signedBin + size_ : signedBin);
            frequencies_.push_back(f);
        }
    }
    window_ = HannWindow(size_, 0.0, windowEnergy_);
    buffer_ = AlignedComplexBuffer(static_cast<std::size_t>(size_));
    int sizeOrder = 0;
    while ((1 << sizeOrder) < size_) {
        ++sizeOrder;
    }
    fft_.Init(sizeOrder, kFftDivideInverse, kFftHintFast);
    total_.assign(bins_.size(), 0.0);
    pending_.reserve(static_cast<std::size_t>(size_));
}

std::vector<double> ZoomedSpectra::Spectrum(const ComplexValue* segment, int length) const {
    double energy = windowEnergy_;
    std::vector<double> shortWindow;
    const std::vector<double>* window = &window_;
    // A short stretch is divided by its own window's energy, so the zero padding does not lower
    // its power.
    if (length < size_) {
        shortWindow = HannWindow(length, 0.5, energy);
        window = &shortWindow;
    }
    ComplexValue* buffer = buffer_.data();
    for (int n = 0; n < length; ++n) {
        const double w = (*window)[static_cast<std::size_t>(n)];
        buffer[n] = {segment[n].re * w, segment[n].im * w};
    }
    // Clears what the previous transform left behind, as well as padding a short stretch.
    std::fill(buffer + length, buffer + size_, ComplexValue{0.0, 0.0});
    fft_.ForwardInPlace(buffer);
    const double scale = 1.0 / (static_cast<double>(size_) * energy);
    std::vector<double> power(bins_.size());
    for (std::size_t i = 0; i < bins_.size(); ++i) {
        const ComplexValue& v = buffer[bins_[i]];
        power[i] = (v.re * v.re + v.im * v.im) * scale;
    }
    return power;
}

void ZoomedSpectra::Add(const ComplexValue* x, std::int64_t count) {
    const auto size = static_cast<std::size_t>(size_);
    std::int64_t used = 0;
    while (used < count) {
        // Never takes more than completes the segment, so segment borders do not depend on how the
        // caller splits the stream.
        const auto take = static_cast<std::size_t>(
            std::min<std::int64_t>(count - used, static_cast<std::int64_t>(size - pending_.size())));
        pending_.insert(pending_.end(), x + used, x + used + static_cast<std::ptrdiff_t>(take));
        used += static_cast<std::int64_t>(take);
        if (pending_.size() < size) {
            continue;
        }
        const std::vector<double> power = Spectrum(pending_.data(), size_);
        // Keeps the second half as the start of the next segment: with size 256 the first is
        // complete after 256 samples, each later one after 128 more.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size / 2));
        for (std::size_t i = 0; i < power.size(); ++i) {
            total_[i] += power[i];
        }
        ++segments_;
        if (rows_.empty() || rowSegments_.back() == segmentsPerRow_) {
            if (static_cast<int>(rows_.size()) == maxRows_) {
                // Merge neighbours: every row now covers twice as many segments.
                for (std::size_t r = 0; r < static_cast<std::size_t>(maxRows_ / 2); ++r) {
                    // Merging in place works because row r is written only after rows 2r and 2r +
                    // 1 are read, and later pairs lie beyond r.
                    std::vector<double> merged = std::move(rows_[2 * r]);
                    const std::vector<double>& next = rows_[2 * r + 1];
                    for (std::size_t i = 0; i < merged.size(); ++i) {
                        merged[i] += next[i];
                    }
                    const int segments = rowSegments_[2 * r] + rowSegments_[2 * r + 1];
                    rows_[r] = std::move(merged);
                    rowSegments_[r] = segments;
                }
                rows_.resize(static_cast<std::size_t>(maxRows_ / 2));
                rowSegments_.resize(static_cast<std::size_t>(maxRows_ / 2));
                // Merging happens only when all rows are full, so each merged row is exactly full
                // at the doubled count and the current segment opens a new one. With maxRows 4,
                // the fifth segment turns counts 1, 1, 1, 1 into 2, 2 and starts a third row.
                segmentsPerRow_ *= 2;
            }
            if (rows_.empty() || rowSegments_.back() == segmentsPerRow_) {
                rows_.emplace_back(power.size(), 0.0);
                rowSegments_.push_back(0);
            }
        }
        std::vector<double>& row = rows_.back();
        for (std::size_t i = 0; i < power.size(); ++i) {
            row[i] += power[i];
        }
        ++rowSegments_.back();
    }
}

std::vector<double> ZoomedSpectra::Average() const {
    // The leftover samples count only while no segment is complete; after that an unfinished tail
    // is left out.
    if (segments_ == 0) {
        return pending_.empty() ? std::vector<double>(bins_.size(), 0.0)
                                : Spectrum(pending_.data(), static_cast<int>(pending_.size()));
    }
    std::vector<double> average(total_.size());
    for (std::size_t i = 0; i < total_.size(); ++i) {
        average[i] = total_[i] / static_cast<double>(segments_);
    }
    return average;
}

std::vector<std::vector<double>> ZoomedSpectra::Rows() const {
    if (segments_ == 0) {
        return pending_.empty() ? std::vector<std::vector<double>>{} : std::vector<std::vector<double>>{Average()};
    }
    // Works on a copy, so the sums stay intact for further calls to Add.
    std::vector<std::vector<double>> rows = rows_;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (double& p : rows[r]) {
            // Each row is divided by its own count, since the last may be partly filled; a row
            // gets its first segment as soon as it is opened, so the count is never 0.
            p /= static_cast<double>(rowSegments_[r]);
        }
    }
    return rows;
}

} // namespace zel
