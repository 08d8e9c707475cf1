// compare_runs: how far two runs of zelcancel on the same recording differ.
//
//   compare_runs RESIDUAL_A RESIDUAL_B [REPORT_A REPORT_B] [--min-fraction F]
//
// Residuals: the share of samples whose I and Q both lie within 1 LSB of the other run's (and the share that are
// equal), the largest difference of a part in LSB, and whether the lengths agree. Reports (--report JSON files of
// the two runs): block by block, the carrier peak (the residual carrier frequency, a whole number of spectrum bins,
// compared exactly), the timing index and the number of symbols decided must agree; the largest difference of the
// carrier phase is shown (the line's phase may differ in its last bits where the runs' transforms round
// differently). In the enhanced mode the carrier is tracked and refined from the decisions, so its frequency is
// not a whole number of bins: there it must agree within 1e-9 Hz (a bin is 0.1 Hz or more), and the largest
// difference is shown. The verdict is "same" when the residuals are equal bit for bit and the reports agree, "within"
// when they agree and at least F of the samples (default 0.9999) lie within 1 LSB, otherwise "differ".
// Exit status: 0 for "same" or "within", 1 for "differ", 2 for unusable arguments or files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kProgram = "compare_runs";

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::exit(2);
}

std::vector<std::int16_t> LoadParts(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail("cannot open '" + path + "'");
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() % 4 != 0) {
        Fail("'" + path + "' is not a whole number of int16 I/Q samples");
    }
    std::vector<std::int16_t> parts(bytes.size() / 2);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto lo = static_cast<std::uint8_t>(bytes[2 * k]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * k + 1]);
        parts[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return parts;
}

nlohmann::json LoadReport(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        Fail("cannot open '" + path + "'");
    }
    try {
        return nlohmann::json::parse(file);
    } catch (const nlohmann::json::exception& error) {
        Fail("'" + path + "' is not a JSON report: " + error.what());
    }
}

struct ResidualComparison {
    bool sameLength = false;
    std::size_t samples = 0;  // compared (the shorter file's)
    std::size_t equal = 0;    // both parts equal
    std::size_t withinOne = 0; // both parts within 1 LSB
    long largest = 0;         // largest difference of a part, LSB
};

ResidualComparison CompareResiduals(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    ResidualComparison c;
    c.sameLength = a.size() == b.size();
    const std::size_t parts = a.size() < b.size() ? a.size() : b.size();
    c.samples = parts / 2;
    for (std::size_t k = 0; k < c.samples; ++k) {
        const long di = std::labs(static_cast<long>(a[2 * k]) - static_cast<long>(b[2 * k]));
        const long dq = std::labs(static_cast<long>(a[2 * k + 1]) - static_cast<long>(b[2 * k + 1]));
        const long d = di > dq ? di : dq;
        c.equal += d == 0 ? 1 : 0;
        c.withinOne += d <= 1 ? 1 : 0;
        c.largest = d > c.largest ? d : c.largest;
    }
    return c;
}

struct ReportComparison {
    std::size_t blocks = 0;
    std::size_t peakDiffers = 0;   // blocks whose carrier frequency differs
    std::size_t timingDiffers = 0; // blocks whose timing index differs
    std::size_t countDiffers = 0;  // blocks whose number of decided symbols differs
    long firstDiffering = -1;      // the first block that differs in any of these
    double largestPhase = 0.0;     // largest carrier phase difference, rad
    double largestFrequency = 0.0; // largest carrier frequency difference, Hz
    bool tracked = false;          // enhanced-mode reports: frequencies compared within kTrackedHz
    bool sameBlockCount = false;
};

constexpr double kTrackedHz = 1e-9;

ReportComparison CompareReports(const nlohmann::json& a, const nlohmann::json& b) {
    ReportComparison c;
    const nlohmann::json& blocksA = a.at("blocks");
    const nlohmann::json& blocksB = b.at("blocks");
    c.sameBlockCount = blocksA.size() == blocksB.size();
    c.blocks = blocksA.size() < blocksB.size() ? blocksA.size() : blocksB.size();
    c.tracked = a.value("mode", "") == "enhanced" && b.value("mode", "") == "enhanced";
    for (std::size_t k = 0; k < c.blocks; ++k) {
        const nlohmann::json& x = blocksA[k];
        const nlohmann::json& y = blocksB[k];
        const nlohmann::json& frequencyA = x.at("carrier_frequency_hz");
        const nlohmann::json& frequencyB = y.at("carrier_frequency_hz");
        bool peak = frequencyA != frequencyB;
        if (frequencyA.is_number() && frequencyB.is_number()) {
            const double d = std::fabs(frequencyA.get<double>() - frequencyB.get<double>());
            c.largestFrequency = d > c.largestFrequency ? d : c.largestFrequency;
            peak = c.tracked ? !(d <= kTrackedHz) : peak;
        }
        const bool timing = x.at("timing_index") != y.at("timing_index");
        const bool count = x.at("symbols_decided") != y.at("symbols_decided");
        c.peakDiffers += peak ? 1 : 0;
        c.timingDiffers += timing ? 1 : 0;
        c.countDiffers += count ? 1 : 0;
        if ((peak || timing || count) && c.firstDiffering < 0) {
            c.firstDiffering = static_cast<long>(k);
        }
        const nlohmann::json& phaseA = x.at("carrier_phase_rad");
        const nlohmann::json& phaseB = y.at("carrier_phase_rad");
        if (phaseA.is_number() && phaseB.is_number()) {
            const double d = std::fabs(phaseA.get<double>() - phaseB.get<double>());
            c.largestPhase = d > c.largestPhase ? d : c.largestPhase;
        } else if (phaseA != phaseB) {
            c.largestPhase = INFINITY;
        }
    }
    return c;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    double minFraction = 0.9999;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--min-fraction" && i + 1 < argc) {
            char* end = nullptr;
            minFraction = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(minFraction >= 0.0 && minFraction <= 1.0)) {
                Fail("--min-fraction takes a number in 0 ... 1");
            }
        } else {
            paths.push_back(argument);
        }
    }
    if (paths.size() != 2 && paths.size() != 4) {
        std::fprintf(stderr, "usage: %s RESIDUAL_A RESIDUAL_B [REPORT_A REPORT_B] [--min-fraction F]\n", kProgram);
        return 2;
    }

    const ResidualComparison r = CompareResiduals(LoadParts(paths[0]), LoadParts(paths[1]));
    const double fraction = r.samples == 0 ? 1.0 : static_cast<double>(r.withinOne) / static_cast<double>(r.samples);
    std::printf("residual: %zu samples%s, %zu equal (%.6f %%), %.6f %% within 1 LSB, largest difference %ld LSB\n",
                r.samples, r.sameLength ? "" : " (LENGTHS DIFFER)", r.equal,
                r.samples == 0 ? 100.0 : 100.0 * static_cast<double>(r.equal) / static_cast<double>(r.samples),
                100.0 * fraction, r.largest);
    bool agree = r.sameLength && fraction >= minFraction;
    bool same = r.sameLength && r.equal == r.samples;

    if (paths.size() == 4) {
        const ReportComparison c = CompareReports(LoadReport(paths[2]), LoadReport(paths[3]));
        std::printf("reports: %zu blocks%s; carrier peak differs in %zu, timing index in %zu, symbols decided in %zu",
                    c.blocks, c.sameBlockCount ? "" : " (BLOCK COUNTS DIFFER)", c.peakDiffers, c.timingDiffers,
                    c.countDiffers);
        if (c.firstDiffering >= 0) {
            std::printf(" (first: block %ld)", c.firstDiffering);
        }
        std::printf("; largest carrier phase difference %.3g rad", c.largestPhase);
        if (c.tracked) {
            std::printf(", frequency difference %.3g Hz (tracked carrier: within %.0e Hz counts as the same peak)",
                        c.largestFrequency, kTrackedHz);
        }
        std::printf("\n");
        const bool blocksAgree = c.sameBlockCount && c.peakDiffers == 0 && c.timingDiffers == 0 &&
                                 c.countDiffers == 0;
        agree = agree && blocksAgree;
        same = same && blocksAgree && c.largestPhase == 0.0 && c.largestFrequency == 0.0;
    }
    const char* verdict = same ? "same" : (agree ? "within" : "differ");
    std::printf("verdict: %s\n", verdict);
    return agree ? 0 : 1;
}
