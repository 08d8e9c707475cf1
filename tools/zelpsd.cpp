// zelpsd: the averaged power spectrum of a recording (raw little-endian int16 I/Q) as text, for plotting.
//
//   zelpsd FILE SAMPLE_RATE [--size 2^K points, default 4096] [--from A] [--to B]
//
// Prints "frequency_hz power_db" lines from -rate/2 to +rate/2: the mean of Hann-windowed periodograms of
// consecutive, half-overlapping segments of samples A ... B - 1, in dB relative to a full-scale sine.
// Plot input and residual together, for example with gnuplot:
//   zelpsd in.iq 96000 > in.txt; zelpsd res_0_500000.~xqr 96000 > res.txt
//   gnuplot -p -e "plot 'in.txt' with lines, 'res.txt' with lines"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "dsp/types.h"
#include "tool_support.h"

namespace {

constexpr const char* kProgram = "zelpsd";

[[noreturn]] void Fail(const std::string& message) { zeltools::Fail(kProgram, message); }

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zelpsd FILE SAMPLE_RATE [--size N] [--from A] [--to B]\n");
        return 2;
    }
    const double rate = static_cast<double>(zeltools::ParseCount(kProgram, argv[2], "SAMPLE_RATE"));
    long long size = 4096;
    long long from = 0;
    long long to = -1;
    zeltools::ParseCountOptions(kProgram, argc, argv, 3, {{"--size", &size}, {"--from", &from}, {"--to", &to}});
    int order = 0;
    while ((1LL << order) < size) {
        ++order;
    }
    if ((1LL << order) != size || order < 4 || order > 24) {
        Fail("--size must be a power of two from 16 to 2^24");
    }
    if (rate <= 0.0) {
        Fail("SAMPLE_RATE must be above 0");
    }
    const std::vector<zel::IqSample> recording = zeltools::LoadSamples(kProgram, argv[1]);
    const auto total = static_cast<long long>(recording.size());
    const zel::IqSample* samples = recording.data();
    if (to < 0 || to > total) {
        to = total;
    }
    if (to - from < size) {
        Fail("fewer samples in the range than one segment of " + std::to_string(size));
    }

    std::vector<double> window(static_cast<std::size_t>(size));
    double windowSum = 0.0;
    for (long long n = 0; n < size; ++n) {
        window[n] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(size));
        windowSum += window[n];
    }
    zel::ZelCTCFFT fft;
    fft.Init(order, zel::kFftDivideInverse, zel::kFftHintFast);
    zel::AlignedComplexBuffer segment(static_cast<std::size_t>(size));
    std::vector<double> power(static_cast<std::size_t>(size), 0.0);
    long long segments = 0;
    for (long long first = from; first + size <= to; first += size / 2, ++segments) {
        for (long long n = 0; n < size; ++n) {
            segment[n] = {samples[first + n].i * window[n], samples[first + n].q * window[n]};
        }
        fft.ForwardInPlace(segment.data());
        for (long long k = 0; k < size; ++k) {
            power[k] += segment[k].re * segment[k].re + segment[k].im * segment[k].im;
        }
    }
    // A full-scale complex sine of amplitude 32767 on a bin gives 0 dB there.
    const double reference = 32767.0 * 32767.0 * windowSum * windowSum;
    for (long long j = 0; j < size; ++j) {
        const long long k = (j + size / 2) % size;
        const double p = power[k] / static_cast<double>(segments) / reference;
        std::printf("%.3f %.2f\n", (static_cast<double>(j) - static_cast<double>(size / 2)) * rate / static_cast<double>(size),
                    10.0 * std::log10(p > 0.0 ? p : 1e-30));
    }
    return 0;
}
