// A burst's edge to the sample: rising and falling, a dip of the carrier next to the edge, nothing to tell apart.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decide/burst_edge.h"

namespace zel {
namespace {

// n samples: power N (a fixed phasor turning) before `edge` and power P after it for a start, the other way round
// for an end; the carrier's samples at `dips` have power `dip`.
std::vector<ComplexValue> Samples(int n, int edge, bool rising, double P, double N, const std::vector<int>& dips,
                                  double dip) {
    std::vector<ComplexValue> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const bool on = rising ? i >= edge : i < edge;
        double power = on ? P : N;
        for (const int d : dips) {
            if (on && i == d) {
                power = dip;
            }
        }
        const double a = std::sqrt(power);
        x[static_cast<std::size_t>(i)] = {a * std::cos(0.7 * i), a * std::sin(0.7 * i)};
    }
    return x;
}

TEST(BurstEdge, TheSampleWhereTheCarrierComesOrGoes) {
    struct Case {
        const char* why;
        int edge;
        bool rising;
        std::vector<int> dips;
        double dip;
        int expected;
    };
    const double P = 1.6e7;
    const double N = 4e4;
    const Case cases[] = {
        {"a start", 37, true, {}, 0.0, 37},
        {"an end", 52, false, {}, 0.0, 52},
        {"a start at the range's first sample", 10, true, {}, 0.0, 10},
        {"an end at the range's end", 90, false, {}, 0.0, 90},
        // The first carrier sample 20 dB down (still far above N (1 + ln(P / N)) = 7 N = 2.8e5): kept.
        {"a start whose first sample dips by 20 dB", 37, true, {37}, 1.6e5 * 2.0, 37},
        {"an end whose last sample dips by 20 dB", 52, false, {51}, 1.6e5 * 2.0, 52},
        // A carrier sample down at the gap's power next to the edge: given to the gap (it costs no more there).
        {"a start whose first sample is as weak as the gap", 37, true, {37}, N, 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<ComplexValue> x = Samples(100, c.edge, c.rising, P, N, c.dips, c.dip);
        EXPECT_EQ(FitBurstEdge(x.data(), 10, 90, c.rising, P, N), c.expected);
    }
}

TEST(BurstEdge, NothingToTellApartKeepsTheCarrier) {
    const std::vector<ComplexValue> x = Samples(100, 50, true, 1.0, 1.0, {}, 0.0);
    EXPECT_EQ(FitBurstEdge(x.data(), 10, 90, true, 1.0, 1.0), 10);
    EXPECT_EQ(FitBurstEdge(x.data(), 10, 90, false, 1.0, 1.0), 90);
    EXPECT_EQ(FitBurstEdge(x.data(), 10, 90, true, 1.0, 0.0), 10);
    EXPECT_EQ(FitBurstEdge(x.data(), 40, 40, false, 2.0, 1.0), 40);
}

} // namespace
} // namespace zel
