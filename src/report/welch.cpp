#include "report/welch.h"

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
        const double v = 0.5 - 0.5 * std::cos(2.0 * M_PI * (static_cast<double>(n) + shift) / length);
        w[static_cast<std::size_t>(n)] = v;
        energy += v * v;
    }
    return w;
}

} // namespace

WelchSpectrum::WelchSpectrum(int order) : order_(order), size_(1 << order) {
    if (order < 4 || order > 20) {
        throw std::invalid_argument("Welch segment order must lie in 4 ... 20");
    }
    window_ = HannWindow(size_, 0.0, windowEnergy_);
    buffer_ = AlignedComplexBuffer(static_cast<std::size_t>(size_));
    fft_.Init(order_, kFftDivideInverse, kFftHintFast);
    sums_.assign(static_cast<std::size_t>(size_), 0.0);
    pending_.reserve(static_cast<std::size_t>(size_));
}

void WelchSpectrum::Accumulate(const ComplexValue* segment, const std::vector<double>& window, double energy,
                               std::vector<double>& sums) const {
    ComplexValue* buffer = buffer_.data();
    const std::size_t length = window.size();
    for (std::size_t n = 0; n < length; ++n) {
        buffer[n] = {segment[n].re * window[n], segment[n].im * window[n]};
    }
    std::fill(buffer + length, buffer + size_, ComplexValue{0.0, 0.0});
    fft_.ForwardInPlace(buffer);
    const double scale = 1.0 / (static_cast<double>(size_) * energy);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        sums[k] += (buffer[k].re * buffer[k].re + buffer[k].im * buffer[k].im) * scale;
    }
}

void WelchSpectrum::Add(const ComplexValue* x, std::int64_t count) {
    const auto size = static_cast<std::size_t>(size_);
    std::int64_t used = 0;
    while (used < count) {
        const auto take = static_cast<std::size_t>(
            std::min<std::int64_t>(count - used, static_cast<std::int64_t>(size - pending_.size())));
        pending_.insert(pending_.end(), x + used, x + used + static_cast<std::ptrdiff_t>(take));
        used += static_cast<std::int64_t>(take);
        if (pending_.size() == size) {
            Accumulate(pending_.data(), window_, windowEnergy_, sums_);
            ++segments_;
            // The next segment starts half a segment on: keep the second half.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size / 2));
        }
    }
    samples_ += count;
}

std::vector<double> WelchSpectrum::Power() const {
    std::vector<double> power(static_cast<std::size_t>(size_), 0.0);
    if (segments_ > 0) {
        for (std::size_t k = 0; k < power.size(); ++k) {
            power[k] = sums_[k] / static_cast<double>(segments_);
        }
    } else if (!pending_.empty()) {
        // Shorter than a segment: one periodogram of what there is.
        double energy = 0.0;
        const int length = static_cast<int>(pending_.size());
        const std::vector<double> window = HannWindow(length, 0.5, energy);
        std::vector<double> sums(power.size(), 0.0);
        Accumulate(pending_.data(), window, energy, sums);
        power = sums;
    }
    return power;
}

} // namespace zel
