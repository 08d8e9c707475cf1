// The rebuilt carrier straight from symbol events.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "design/pulse.h"
#include "resample/event_rebuild.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

// The table follows the closed form to 1e-7 of the peak and is 0 outside its span.
TEST(PulseTable, FollowsTheClosedForm) {
    const PulseTable table(0.35, 12, 4096);
    double worst = 0.0;
    for (double t = -11.99; t < 12.0; t += 0.0137) {
        worst = std::max(worst, std::fabs(table.At(t) - RootRaisedCosineAt(0.35, t)));
    }
    EXPECT_LT(worst, 1e-7);
    EXPECT_EQ(table.At(12.0), 0.0);
    EXPECT_EQ(table.At(-12.5), 0.0);
}

// The share of the energy beyond a reach agrees with a finer sum of the closed form; a smaller roll-off's pulse rings
// longer; nothing lies beyond the span.
TEST(PulseTable, EnergyOutsideAReach) {
    for (const double rollOff : {0.2, 0.35, 0.5}) {
        double total = 0.0;
        double outside = 0.0;
        for (double t = -16.0; t <= 16.0; t += 1e-3) {
            const double p = RootRaisedCosineAt(rollOff, t);
            total += p * p;
            outside += std::fabs(t) > 1.0 ? p * p : 0.0;
        }
        EXPECT_NEAR(PulseTable(rollOff, 16, 256).EnergyOutside(1.0), outside / total, 1e-3) << rollOff;
    }
    EXPECT_GT(PulseTable(0.2, 16, 256).EnergyOutside(1.0), 1.5 * PulseTable(0.35, 16, 256).EnergyOutside(1.0));
    EXPECT_EQ(PulseTable(0.35, 8, 256).EnergyOutside(8.0), 0.0);
    EXPECT_EQ(PulseTable(0.35, 8, 256).EnergyOutside(-1.0), 1.0);
}

// A carrier made sample by sample from its symbols (any instants, a drifting carrier path) equals the rebuild from
// events whose values carry that path at their instants; two overlapping blocks rebuilt from the same events agree
// where they overlap.
TEST(RebuildFromEvents, MatchesTheDirectSumAndJoinsSeamlessly) {
    const double rate = 96000.0;
    const double S = 2400.0 * (1.0 + 15e-6);
    const double T = rate / S;
    const PulseTable table(0.35, 16, 4096);
    CarrierPath path;
    path.centre = 3000.0;
    path.coefficients[0] = 0.3;
    path.coefficients[1] = 2.0 * M_PI * 3.7 / rate;
    path.coefficients[2] = M_PI * 2.0 / (rate * rate); // 2 Hz/s
    std::mt19937 random(3);
    std::uniform_int_distribution<int> bit(0, 1);
    std::vector<SymbolEvent> events;
    std::vector<Cx> symbols;
    std::vector<double> instants;
    for (int k = -40; k < 400; ++k) {
        const double t = (k + 0.37) * T;
        const Cx a{bit(random) ? 1.0 : -1.0, bit(random) ? 1.0 : -1.0};
        symbols.push_back(a);
        instants.push_back(t);
        const Cx v = a * std::polar(1.0, path.PhaseAt(t));
        events.push_back(MakeEvent(t, {v.real(), v.imag()}, 2.0 * S / rate, 0.0, 6000));
    }
    const int length = 4096;
    for (double start : {0.0, 3600.0}) {
        std::vector<ComplexValue> out(length);
        RebuildFromEvents(events.data(), static_cast<int>(events.size()), start, length, rate, S, path, table, out.data());
        for (int n = 0; n < length; n += 7) {
            Cx direct = 0.0;
            for (std::size_t k = 0; k < symbols.size(); ++k) {
                direct += symbols[k] * RootRaisedCosineAt(0.35, (start + n - instants[k]) / T) *
                          (std::fabs(start + n - instants[k]) < 16 * T ? 1.0 : 0.0);
            }
            direct *= std::polar(1.0, path.PhaseAt(start + n));
            EXPECT_NEAR(out[n].re, direct.real(), 1e-6) << start + n;
            EXPECT_NEAR(out[n].im, direct.imag(), 1e-6) << start + n;
        }
    }
    std::vector<ComplexValue> a(length);
    std::vector<ComplexValue> b(length);
    RebuildFromEvents(events.data(), static_cast<int>(events.size()), 0.0, length, rate, S, path, table, a.data());
    RebuildFromEvents(events.data(), static_cast<int>(events.size()), 3968.0, length, rate, S, path, table, b.data());
    for (int n = 3968; n < length; ++n) {
        EXPECT_NEAR(a[n].re, b[n - 3968].re, 1e-9);
        EXPECT_NEAR(a[n].im, b[n - 3968].im, 1e-9);
    }
    // No events, or an empty block, leave zeros / nothing.
    RebuildFromEvents(events.data(), 0, 0.0, length, rate, S, path, table, a.data());
    EXPECT_EQ(a[100].re, 0.0);
    RebuildFromEvents(events.data(), static_cast<int>(events.size()), 0.0, 0, rate, S, path, table, a.data());
}

TEST(CarrierPath, LineOfAnEstimate) {
    const CarrierPath line = CarrierPath::Line({5.0, 0.25}, 1000.0, 96000.0);
    EXPECT_DOUBLE_EQ(line.PhaseAt(1000.0), 0.25);
    EXPECT_NEAR(line.PhaseAt(1000.0 + 96000.0), 0.25 + 2.0 * M_PI * 5.0, 1e-9);
}

} // namespace
} // namespace zel
