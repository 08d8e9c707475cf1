// zelmeasure: how deeply a residual has lost the carrier that a perfect canceller would have removed.
//
//   zelmeasure RECORDING RESIDUAL IDEAL [--start S] [--from A] [--to B] [--parts K]
//              [--rate HZ --offset HZ --bandwidth HZ]
//
// RECORDING is the input that zelcancel read, IDEAL the same recording without the carrier (zelgen --ideal) and
// RESIDUAL zelcancel's output, whose sample 0 is recording sample S (the START argument of the run). The carrier
// suppression is 10 log10(P(recording - ideal) / P(residual - ideal)) in dB, P being the mean power, over residual
// samples A ... B - 1 (default: all of them), and again for each of K equal parts (default 10) so that the
// canceller's convergence is visible. A part where the residual equals the ideal exactly shows "inf".
//
// With --rate, --offset and --bandwidth (the recording's sample rate, the carrier's offset from its centre and the
// carrier's bandwidth, all in Hz, as given to zelcancel) it also measures what the residual adds just outside the
// carrier's band (clicks at block joins show there): averaged spectra (Hann window, 4096 points, half overlap) of
// the recording and of the residual over the same samples A ... B - 1, and for each range 0.5-1.5, 1.5-5 and
// 5-15 kHz beyond each band edge (offset -+ bandwidth / 2) the mean power per bin of both (bins whose centre lies
// in the range, ends included) and the residual's excess over the recording in dB. One line per range and side:
//   join below 0.5-1.5 kHz: recording 12.34 dB residual 12.56 dB excess +0.22 dB
// then one line per range over both sides together ("join both ..."). Ranges outside +-rate/2 are left out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/types.h"
#include "report/spectrogram.h"
#include "tool_support.h"

namespace {

constexpr const char* kProgram = "zelmeasure";

[[noreturn]] void Fail(const std::string& message) { zeltools::Fail(kProgram, message); }

double Power(const zel::IqSample& a, const zel::IqSample& b) {
    const double re = static_cast<double>(a.i) - static_cast<double>(b.i);
    const double im = static_cast<double>(a.q) - static_cast<double>(b.q);
    return re * re + im * im;
}

std::string Decibels(double carrier, double left) {
    if (left == 0.0) {
        return "inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 10.0 * std::log10(carrier / left));
    return text;
}

// A number in Hz (any sign), or a failure naming the option.
double ParseHertz(const char* text, const std::string& what) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !std::isfinite(v)) {
        Fail(std::string("bad value '") + text + "' for " + what);
    }
    return v;
}

// An averaged spectrum: bin frequencies (Hz, ascending) and mean power per bin.
struct Spectrum {
    std::vector<double> frequency;
    std::vector<double> power;
};

// The averaged spectrum of samples[from ... to - 1] over the whole band (4096-point Hann segments, half overlap).
Spectrum AveragedSpectrum(const std::vector<zel::IqSample>& samples, long long from, long long to, double rate) {
    zel::ZoomedSpectra welch(rate, rate, 2, 12);
    std::vector<zel::ComplexValue> piece;
    constexpr long long kPiece = 1 << 16;
    for (long long a = from; a < to; a += kPiece) {
        const long long b = std::min(to, a + kPiece);
        piece.resize(static_cast<std::size_t>(b - a));
        for (long long k = a; k < b; ++k) {
            const zel::IqSample& v = samples[static_cast<std::size_t>(k)];
            piece[static_cast<std::size_t>(k - a)] = {static_cast<double>(v.i), static_cast<double>(v.q)};
        }
        welch.Add(piece.data(), b - a);
    }
    return {welch.Frequencies(), welch.Average()};
}

// Mean power per bin of the bins whose centre frequency lies in [low, high] Hz; false when no bin does.
bool RangePower(const Spectrum& spectrum, double low, double high, double& mean) {
    double sum = 0.0;
    long long bins = 0;
    for (std::size_t k = 0; k < spectrum.power.size(); ++k) {
        const double f = spectrum.frequency[k];
        if (f >= low && f <= high) {
            sum += spectrum.power[k];
            ++bins;
        }
    }
    if (bins == 0) {
        return false;
    }
    mean = sum / static_cast<double>(bins);
    return true;
}

std::string Level(double power) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 10.0 * std::log10(power));
    return text;
}

std::string Excess(double residual, double recording) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f", 10.0 * std::log10(residual / recording));
    return text;
}

// The join lines: see the top of this file.
void MeasureJoins(const std::vector<zel::IqSample>& recording, const std::vector<zel::IqSample>& residual,
                  long long start, long long from, long long to, double rate, double offset, double bandwidth) {
    const Spectrum input = AveragedSpectrum(recording, start + from, start + to, rate);
    const Spectrum output = AveragedSpectrum(residual, from, to, rate);
    struct Range {
        double near, far; // Hz beyond the band edge
        const char* name;
    };
    const Range ranges[] = {{500.0, 1500.0, "0.5-1.5 kHz"}, {1500.0, 5000.0, "1.5-5 kHz"}, {5000.0, 15000.0, "5-15 kHz"}};
    const double lowerEdge = offset - bandwidth / 2.0;
    const double upperEdge = offset + bandwidth / 2.0;
    for (const Range& r : ranges) {
        double both[2] = {0.0, 0.0};
        int sides = 0;
        for (int side = 0; side < 2; ++side) {
            const double low = side == 0 ? lowerEdge - r.far : upperEdge + r.near;
            const double high = side == 0 ? lowerEdge - r.near : upperEdge + r.far;
            double in = 0.0;
            double out = 0.0;
            if (low < -rate / 2.0 || high > rate / 2.0 || !RangePower(input, low, high, in) ||
                !RangePower(output, low, high, out)) {
                continue;
            }
            std::printf("join %s %s: recording %s dB residual %s dB excess %s dB\n", side == 0 ? "below" : "above",
                        r.name, Level(in).c_str(), Level(out).c_str(), Excess(out, in).c_str());
            both[0] += in;
            both[1] += out;
            ++sides;
        }
        if (sides > 0) {
            std::printf("join both %s: recording %s dB residual %s dB excess %s dB\n", r.name,
                        Level(both[0] / sides).c_str(), Level(both[1] / sides).c_str(),
                        Excess(both[1], both[0]).c_str());
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: zelmeasure RECORDING RESIDUAL IDEAL [--start S] [--from A] [--to B] [--parts K]\n"
                             "                  [--rate HZ --offset HZ --bandwidth HZ]\n");
        return 2;
    }
    // The join measure's options take any number; the others whole numbers of 0 or more.
    double rate = 0.0;
    double offset = 0.0;
    double bandwidth = 0.0;
    int joinOptions = 0;
    std::vector<char*> counts(argv, argv + 4);
    for (int i = 4; i < argc; i += 2) {
        const std::string flag = argv[i];
        double* target = flag == "--rate" ? &rate : flag == "--offset" ? &offset : flag == "--bandwidth" ? &bandwidth
                                                                                                       : nullptr;
        if (target == nullptr) {
            counts.push_back(argv[i]);
            if (i + 1 < argc) {
                counts.push_back(argv[i + 1]);
            }
            continue;
        }
        if (i + 1 >= argc) {
            Fail("option " + flag + " needs a value");
        }
        *target = ParseHertz(argv[i + 1], flag);
        const int bit = target == &rate ? 1 : target == &offset ? 2 : 4;
        joinOptions = (joinOptions & bit) != 0 ? -1 : joinOptions < 0 ? joinOptions : joinOptions | bit;
    }
    if (joinOptions != 0 && (joinOptions != 7 || !(rate > 0.0) || !(bandwidth > 0.0))) {
        Fail("the join measure needs --rate and --bandwidth above 0 and --offset, each once");
    }
    long long start = 0;
    long long from = 0;
    long long to = -1;
    long long parts = 10;
    zeltools::ParseCountOptions(kProgram, static_cast<int>(counts.size()), counts.data(), 4,
                                {{"--start", &start}, {"--from", &from}, {"--to", &to}, {"--parts", &parts}});
    const std::vector<zel::IqSample> recording = zeltools::LoadSamples(kProgram, argv[1]);
    const std::vector<zel::IqSample> residual = zeltools::LoadSamples(kProgram, argv[2]);
    const std::vector<zel::IqSample> ideal = zeltools::LoadSamples(kProgram, argv[3]);
    if (recording.size() != ideal.size()) {
        Fail("recording and ideal residual differ in length");
    }
    if (start > static_cast<long long>(recording.size()) ||
        static_cast<long long>(residual.size()) > static_cast<long long>(recording.size()) - start) {
        Fail("the residual does not fit the recording from sample " + std::to_string(start) + " on");
    }
    if (to < 0 || to > static_cast<long long>(residual.size())) {
        to = static_cast<long long>(residual.size());
    }
    if (from >= to) {
        Fail("empty sample range");
    }
    if (parts < 1) {
        parts = 1;
    }

    double carrierTotal = 0.0;
    double leftTotal = 0.0;
    std::vector<double> carrierPart(static_cast<std::size_t>(parts), 0.0);
    std::vector<double> leftPart(static_cast<std::size_t>(parts), 0.0);
    const long long length = to - from;
    for (long long k = from; k < to; ++k) {
        const auto r = static_cast<std::size_t>(k + start);
        const double carrier = Power(recording[r], ideal[r]);
        const double left = Power(residual[static_cast<std::size_t>(k)], ideal[r]);
        carrierTotal += carrier;
        leftTotal += left;
        const auto part = static_cast<std::size_t>((k - from) * parts / length);
        carrierPart[part] += carrier;
        leftPart[part] += left;
    }
    std::printf("suppression %s dB over residual samples %lld to %lld\n", Decibels(carrierTotal, leftTotal).c_str(),
                from, to - 1);
    for (long long p = 0; p < parts; ++p) {
        const long long a = from + p * length / parts;
        const long long b = from + (p + 1) * length / parts - 1;
        std::printf("  part %lld (samples %lld to %lld): %s dB\n", p + 1, a, b,
                    Decibels(carrierPart[static_cast<std::size_t>(p)], leftPart[static_cast<std::size_t>(p)]).c_str());
    }
    if (joinOptions != 0) {
        MeasureJoins(recording, residual, start, from, to, rate, offset, bandwidth);
    }
    return 0;
}
