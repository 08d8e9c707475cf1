// zelmeasure: how deeply a residual has lost the carrier that a perfect canceller would have removed.
//
//   zelmeasure RECORDING RESIDUAL IDEAL [--start S] [--from A] [--to B] [--parts K]
//
// RECORDING is the input that zelcancel read, IDEAL the same recording without the carrier (zelgen --ideal) and
// RESIDUAL zelcancel's output, whose sample 0 is recording sample S (the START argument of the run). The carrier
// suppression is 10 log10(P(recording - ideal) / P(residual - ideal)) in dB, P being the mean power, over residual
// samples A ... B - 1 (default: all of them), and again for each of K equal parts (default 10) so that the
// canceller's convergence is visible. A part where the residual equals the ideal exactly shows "inf".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/types.h"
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: zelmeasure RECORDING RESIDUAL IDEAL [--start S] [--from A] [--to B] [--parts K]\n");
        return 2;
    }
    long long start = 0;
    long long from = 0;
    long long to = -1;
    long long parts = 10;
    zeltools::ParseCountOptions(kProgram, argc, argv, 4,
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
    return 0;
}
