#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "resample/spline.h"
#include "resample/spline_lanes.h"
#include "support/values.h"

namespace zel {
namespace {

using spline_lanes::LaneFixUps;
using spline_lanes::LaneInstructions;
using test::SameValues;

enum class Grid { kUnit, kSymbol, kUneven };
enum class Data {
    kNoise,       // the chain's kind of block
    kFallsToZero, // noise, then exact zeros to the end from just before a stretch: that stretch meets the true
                  // values only after they decay below the smallest double (hundreds of rows of fix-ups)
    kZeroBands,   // bands of exact zeros between noise: back stretches starting in a band cannot meet within the
                  // rows kept for them, so the lanes give up and the resampler works sequentially
    kSmallBand,   // values 1e13 times smaller over the 300 rows below a back stretch's top row and the 40 above
                  // it: the stretch's guess, carried down from the large values above, still shows there, and the
                  // rows below the top are formed again until they meet (back fix-ups)
    kNaN,         // one NaN: every later forward row and every earlier slope is NaN, so no stretch after it meets
                  // the true forward values, and the back stretches below it cannot meet theirs (they give up)
};

struct Case {
    const char* why;
    int n;            // knots
    Grid grid;        // knot times
    double perKnot;   // queries per knot interval
    Data data;
    int prefix;       // resample over the first `prefix` knots of the prepared ones (0: all)
    bool lanes;       // ResampleInLanes takes the call (else it declines and the sequential path runs)
};

std::vector<double> Knots(Grid grid, int n, std::mt19937_64& random) {
    std::vector<double> x(static_cast<std::size_t>(n));
    std::uniform_real_distribution<double> jitter(0.0, 0.45);
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        switch (grid) {
        case Grid::kUnit:
            x[k] = i;
            break;
        case Grid::kSymbol: // the chain's symbol grid at 96 kHz and 7000 Bd: j / B * rate
            x[k] = static_cast<double>(i) / 196000.0 * 96000.0;
            break;
        case Grid::kUneven:
            x[k] = i + jitter(random);
            break;
        }
    }
    return x;
}

// The first row of the fourth stretch of the lanes' first group, as ResampleInLanes lays them out for n knots.
int FourthStretch(int n) {
    using namespace spline_lanes;
    const int head = kWarmRows + 1;
    const int span = n - 1 - kWarmRows - head;
    const int groups = std::max(1, span / (kLanes * kMostStretchRows));
    return head + 3 * (span / (kLanes * groups));
}

std::vector<ComplexValue> Values(Data data, int n, std::mt19937_64& random) {
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<ComplexValue> y(static_cast<std::size_t>(n));
    // Zeros from 100 rows before a stretch starts: the true w there has decayed by about 3.7^100, not to 0.
    const int zerosFrom = FourthStretch(n) - 100;
    const int top = FourthStretch(n) - 1; // the third stretch's top row
    for (int i = 0; i < n; ++i) {
        const bool zero =
            (data == Data::kFallsToZero && i >= zerosFrom) || (data == Data::kZeroBands && (i / 300) % 2 == 1);
        const double scale = data == Data::kSmallBand && i >= top - 300 && i < top + 40 ? 1e-13 : 1.0;
        y[static_cast<std::size_t>(i)] =
            zero ? ComplexValue{0.0, 0.0} : ComplexValue{noise(random) * scale, noise(random) * scale};
    }
    if (data == Data::kNaN) {
        y[static_cast<std::size_t>(n / 2)].re = std::numeric_limits<double>::quiet_NaN();
    }
    return y;
}

// The lanes give the sequential resampler's bits on every kind of knots, data and length, with either kernel set;
// where their guesses meet late (fix-ups) or not within the kept rows (they decline), the result is still the
// sequential one.
TEST(SplineLanes, GiveTheSequentialBits) {
    const Case cases[] = {
        {"the recording grid, two queries per knot (resampling to the symbol grid)", 20000, Grid::kUnit, 2.0,
         Data::kNoise, 0, true},
        {"the symbol grid, a query every second knot (resampling back)", 40000, Grid::kSymbol, 0.49, Data::kNoise, 0,
         true},
        {"uneven knots", 9000, Grid::kUneven, 1.3, Data::kNoise, 0, true},
        {"the fewest knots the lanes take (one group, stretches of 192 rows)", 866, Grid::kUnit, 2.0, Data::kNoise, 0,
         true},
        {"one knot fewer: declined", 865, Grid::kUnit, 2.0, Data::kNoise, 0, false},
        {"many groups", 100000, Grid::kUnit, 0.5, Data::kNoise, 0, true},
        {"a short block: the first knots of the prepared ones", 40000, Grid::kSymbol, 0.49, Data::kNoise, 23457, true},
        {"a short block on the recording grid", 20000, Grid::kUnit, 2.0, Data::kNoise, 1001, true},
        {"values falling to zero: forward fix-ups", 20000, Grid::kUnit, 2.0, Data::kFallsToZero, 0, true},
        {"a band of small values: back fix-ups", 20000, Grid::kUnit, 2.0, Data::kSmallBand, 0, true},
        {"a band of small values on the symbol grid", 40000, Grid::kSymbol, 0.49, Data::kSmallBand, 0, true},
        {"bands of zeros: the lanes give up", 20000, Grid::kUnit, 2.0, Data::kZeroBands, 0, false},
        {"a NaN", 20000, Grid::kSymbol, 0.49, Data::kNaN, 0, false},
    };
    std::mt19937_64 random(11);
    for (const LaneInstructions instructions : {LaneInstructions::kBest, LaneInstructions::kSse2}) {
        spline_lanes::UseLaneInstructions(instructions);
        for (const Case& c : cases) {
            const std::vector<double> x = Knots(c.grid, c.n, random);
            const std::vector<ComplexValue> y = Values(c.data, c.n, random);
            const int n = c.prefix > 0 ? c.prefix : c.n;
            std::vector<double> xq;
            const double step = (x[1] - x[0]) / c.perKnot;
            for (double q = 0.0; q < x[static_cast<std::size_t>(n) - 1] + 1.5; q += step) {
                xq.push_back(q);
            }
            const int nq = static_cast<int>(xq.size());
            std::vector<ComplexValue> plain(xq.size());
            ASSERT_TRUE(SplineResample(x.data(), y.data(), n, xq.data(), plain.data(), nq)) << c.why;

            SplineKnots whole;
            ASSERT_TRUE(PrepareSplineKnots(x.data(), c.n, whole)) << c.why;
            EXPECT_EQ(whole.unit, c.grid == Grid::kUnit) << c.why;
            SplineKnots prefix;
            const SplineKnots* knots = &whole;
            if (c.prefix > 0) {
                ASSERT_TRUE(PrefixSplineKnots(whole, c.prefix, prefix)) << c.why;
                knots = &prefix;
            }
            // Through the resampler (which falls back where the lanes decline), and through the lanes directly.
            SplineScratch scratch;
            std::vector<ComplexValue> resampled(xq.size());
            ASSERT_TRUE(SplineResample(*knots, y.data(), xq.data(), resampled.data(), nq, scratch)) << c.why;
            EXPECT_TRUE(SameValues(plain, resampled)) << c.why;

            PrepareSplineQueries(whole, xq.data(), nq); // the intervals, for the lanes' own call
            std::vector<int> intervals(whole.queryIntervals.begin(), whole.queryIntervals.end());
            for (int& interval : intervals) {
                interval = std::min(interval, n - 2); // a prefix's last interval
            }
            std::vector<ComplexValue> lanes(xq.size());
            std::vector<ComplexValue> slopes(static_cast<std::size_t>(n));
            LaneFixUps fixUps;
            const bool took = spline_lanes::ResampleInLanes(*knots, y.data(), xq.data(), intervals.data(), nq,
                                                            lanes.data(), slopes.data(), &fixUps);
            EXPECT_EQ(took, c.lanes) << c.why;
            if (took) {
                EXPECT_TRUE(SameValues(plain, lanes)) << c.why;
            }
            if (c.data == Data::kFallsToZero) {
                EXPECT_GT(fixUps.forward, 300) << c.why;
            }
            if (c.data == Data::kSmallBand) {
                EXPECT_GT(fixUps.back, 0) << c.why;
            }
            if (c.data == Data::kNoise && took) {
                EXPECT_EQ(fixUps.forward + fixUps.back, 0) << c.why;
            }
        }
    }
    spline_lanes::UseLaneInstructions(LaneInstructions::kBest);
}

} // namespace
} // namespace zel
