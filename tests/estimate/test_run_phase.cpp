// A run's own phase: the M-th power estimate against the decisions' own moment, wrapped to its branch, and the
// decision-directed phase.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "estimate/run_phase.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;

ComplexValue Turned(ComplexValue v, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return {v.re * c - v.im * s, v.re * s + v.im * c};
}

// Points of a constellation, cycled through in a fixed order.
std::vector<ComplexValue> Points(const char* kind, int n) {
    std::vector<ComplexValue> base;
    if (std::string(kind) == "qpsk") {
        for (int k = 0; k < 4; ++k) {
            base.push_back(Turned({1.0, 0.0}, kPi / 4 + k * kPi / 2));
        }
    } else if (std::string(kind) == "8psk") {
        for (int k = 0; k < 8; ++k) {
            base.push_back(Turned({1.0, 0.0}, k * kPi / 4));
        }
    } else { // 16qam
        for (const double a : {-3.0, -1.0, 1.0, 3.0}) {
            for (const double b : {-3.0, -1.0, 1.0, 3.0}) {
                base.push_back({a / std::sqrt(10.0), b / std::sqrt(10.0)});
            }
        }
    }
    std::vector<ComplexValue> d(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        d[static_cast<std::size_t>(i)] =
            base[static_cast<std::size_t>((i * 7 + i / 3) % static_cast<int>(base.size()))];
    }
    return d;
}

TEST(RunPhase, FoldedPhaseOfARunTurnedByTheta) {
    struct Case {
        const char* kind;
        int M;
        double theta;    // the run's turn
        double expected; // on the branch within pi / M
    };
    const Case cases[] = {
        {"qpsk", 4, 0.3, 0.3},
        {"qpsk", 4, -0.7, -0.7},
        {"qpsk", 4, kPi / 4 + 0.1, 0.1 - kPi / 4}, // beyond the branch: a quarter turn back
        {"qpsk", 4, 2.0, 2.0 - kPi / 2},
        {"8psk", 8, 0.35, 0.35},
        {"8psk", 8, -0.2, -0.2},
        {"16qam", 4, 0.5, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.theta));
        const std::vector<ComplexValue> d = Points(c.kind, 64);
        std::vector<ComplexValue> z(d.size());
        for (std::size_t i = 0; i < d.size(); ++i) {
            z[i] = Turned({3.0 * d[i].re, 3.0 * d[i].im}, c.theta);
        }
        EXPECT_NEAR(FoldedRunPhase(z.data(), d.data(), 64, c.M), c.expected, 1e-12);
        // Decisions taken on the turned symbols are the points turned: the decision-directed phase is the turn
        // left over (0 when the decisions were taken on the same turn).
        EXPECT_NEAR(DecidedRunPhase(z.data(), d.data(), 64), std::remainder(c.theta, 2 * kPi), 1e-12);
    }
}

TEST(RunPhase, TheSlopeCommonToRunsOfTheirOwnPhases) {
    // Three runs of 16QAM, each turned by a phase of its own, all by one slope omega (rad per sample) at instants
    // 40 samples apart: the slope is found whatever the phase steps between the runs, which a single line through
    // them all would take for a slope.
    struct Case {
        const char* why;
        double omega;
        std::vector<std::pair<int, int>> runs;
        std::vector<double> phases; // per run
        double expected;
    };
    const Case cases[] = {
        {"three runs, steps of 2 rad", 1e-4, {{0, 99}, {130, 260}, {300, 399}}, {0.3, 2.3, -1.7}, 1e-4},
        {"two runs, a falling slope", -3e-4, {{5, 70}, {90, 399}}, {-2.0, 1.0}, -3e-4},
        {"no slope", 0.0, {{0, 199}, {200, 399}}, {0.5, -2.5}, 0.0},
        {"runs of one segment each: nothing to fit", 1e-4, {{0, 15}, {100, 110}}, {0.0, 1.0}, 0.0},
    };
    const std::vector<ComplexValue> d = Points("16qam", 400);
    std::vector<double> t(400);
    for (int i = 0; i < 400; ++i) {
        t[static_cast<std::size_t>(i)] = 40.0 * i + 7.0;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<ComplexValue> z(400, ComplexValue{0.0, 0.0});
        for (std::size_t r = 0; r < c.runs.size(); ++r) {
            for (int i = c.runs[r].first; i <= c.runs[r].second; ++i) {
                const auto k = static_cast<std::size_t>(i);
                z[k] = Turned({2.0 * d[k].re, 2.0 * d[k].im}, c.phases[r] + c.omega * t[k]);
            }
        }
        const double slope =
            RunsSlope(z.data(), d.data(), t.data(), c.runs.data(), static_cast<int>(c.runs.size()), 16);
        // First order in the phase's change across a segment (0.06 rad here): within a thousandth of the slope.
        EXPECT_NEAR(slope, c.expected, 1e-3 * std::fabs(c.expected) + 1e-15);
    }
}

TEST(RunPhase, TheStepFromOneRunToAnother) {
    // Two runs of different lengths, the second turned by a step against the first: the step on its branch within
    // pi / M, whatever the points of each (the constellation's moment drops out, on average for 16QAM).
    struct Case {
        const char* kind;
        int M;
        double step;
        double expected;
        double tolerance; // PSK: exact; 16QAM: the two runs' own fourth moments differ by a few milliradians
    };
    const Case cases[] = {
        {"qpsk", 4, 0.4, 0.4, 1e-12},
        {"qpsk", 4, -2.0, -2.0 + kPi / 2, 1e-12},
        {"8psk", 8, 0.2, 0.2, 1e-12},
        {"16qam", 4, -0.6, -0.6, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.step));
        const std::vector<ComplexValue> d = Points(c.kind, 160);
        std::vector<ComplexValue> b(d.begin() + 48, d.end());
        for (ComplexValue& v : b) {
            v = Turned({0.5 * v.re, 0.5 * v.im}, c.step);
        }
        EXPECT_NEAR(RunPhaseStep(d.data(), 48, b.data(), 112, c.M), c.expected, c.tolerance);
    }
    EXPECT_EQ(RunPhaseStep(nullptr, 0, nullptr, 0, 4), 0.0);
}

TEST(RunPhase, ARunWithoutPowerHasNoPhase) {
    const std::vector<ComplexValue> zero(8, ComplexValue{0.0, 0.0});
    const std::vector<ComplexValue> d = Points("qpsk", 8);
    EXPECT_EQ(FoldedRunPhase(zero.data(), d.data(), 8, 4), 0.0);
    EXPECT_EQ(DecidedRunPhase(zero.data(), d.data(), 8), 0.0);
    EXPECT_EQ(FoldedRunPhase(d.data(), d.data(), 0, 4), 0.0);
}

} // namespace
} // namespace zel
