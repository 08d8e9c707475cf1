// Power figures of a stretch of complex samples, for reports.
//
// Powers are mean |x|^2 in int16 units squared; PowerDbfs gives them in dB relative to a full-scale complex tone
// (|x| = 32767, 0 dBFS). BandPower is the part of the mean power that lies within +-halfBand Hz of 0 Hz, for a
// stretch already shifted so that the band's centre is at 0 Hz: the stretch times a Hann window
// w[n] = sin^2(pi (n + 1/2) / count) (never zero, so that even one sample has a figure), zero-padded to the next
// power of two `size`, transformed, and the bins k with |f_k| <= halfBand summed (f_k = k rate / size, bins in the
// upper half taken as negative frequencies), divided by size * sum(w^2). Summed over all bins this is the
// window-weighted mean power, so white noise of power P gives P times the share of the bins in the band.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "dsp/types.h"

namespace zel {

inline constexpr double kFullScale = 32767.0; // |x| of a full-scale complex tone

// Mean |x|^2 over count values; NaN for count 0.
double MeanPower(const ComplexValue* x, int count);

// Reused transform buffer of BandPower (grown to the largest size asked for), and the window of the count asked for
// last with its sum of w^2: blocks of one run share a count or two, so the window is computed once for each.
struct BandPowerScratch {
    AlignedComplexBuffer spectrum;
    std::vector<double> window;
    double windowEnergy = 0.0;
};

// The mean power within +-halfBand Hz (see above); NaN for count 0. sampleRate > 0, halfBand >= 0.
double BandPower(const ComplexValue* x, int count, double sampleRate, double halfBand, BandPowerScratch& scratch);

// 10 log10(power / 32767^2): -infinity for 0, NaN for NaN.
double PowerDbfs(double power);

// The smallest power of two >= count (1 for count <= 1), and its exponent.
int TransformOrderFor(std::int64_t count);

} // namespace zel
