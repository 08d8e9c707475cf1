// Ring gains: the rings of learned points, the gains applied ring by ring, and the search finding a known gain.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "cancel/ring_gains.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

// Spaces the points evenly by angle, the first at `turn` radians: Ring(4, 1.0, 0.78) puts them at
// 0.78, 2.35, 3.92 and 5.49. Their magnitudes agree only to rounding, so a ring of them is not
// bit-equal in radius.
std::vector<ComplexValue> Ring(int count, double radius, double turn) {
    std::vector<ComplexValue> points;
    for (int k = 0; k < count; ++k) {
        const Cx p = std::polar(radius, turn + 2.0 * 3.141592653589793 * k / count);
        points.push_back({p.real(), p.imag()});
    }
    return points;
}

TEST(RingBounds, CutWhereAMagnitudeJumps) {
    struct Case {
        std::vector<ComplexValue> points;
        std::vector<double> bounds;
        const char* why;
    };
    std::vector<ComplexValue> apsk = Ring(4, 1.0, 0.78);
    for (const ComplexValue& p : Ring(12, 2.0, 0.26)) {
        apsk.push_back(p);
    }
    // Odd coordinates from -3 to 3 give squared magnitudes 2 (4 points), 10 (8 points) and 18 (4
    // points).
    std::vector<ComplexValue> grid;
    for (int re = -3; re <= 3; re += 2) {
        for (int im = -3; im <= 3; im += 2) {
            grid.push_back({static_cast<double>(re), static_cast<double>(im)});
        }
    }
    const Case cases[] = {
        {apsk, {1.5}, "4 + 12 points on radii 1 and 2: one cut half way"},
        {grid,
         {0.5 * (std::sqrt(2.0) + std::sqrt(10.0)), 0.5 * (std::sqrt(10.0) + std::sqrt(18.0))},
         "the 16-point grid: radii sqrt 2, sqrt 10, sqrt 18 (ratios 2.24 and 1.34)"},
        {Ring(8, 1.0, 0.0), {}, "a PSK ring: one ring"},
    };
    for (const Case& c : cases) {
        // With 1.3 the grid's closer pair of radii, sqrt 18 / sqrt 10 = 1.34, is still cut; a
        // threshold above 1.34 would merge them and lose the second bound.
        const std::vector<double> bounds = RingBounds(c.points, 1.3);
        // Fatal on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(bounds.size(), c.bounds.size()) << c.why;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            EXPECT_NEAR(bounds[i], c.bounds[i], 1e-12) << c.why;
        }
    }
    EXPECT_EQ(RingOf(1.5, {1.5}), 0) << "a bound is the lower ring's";
    EXPECT_EQ(RingOf(1.6, {1.5}), 1);
}

TEST(ApplyRingGains, EachRingItsOwnGain) {
    SymbolEvents events(3);
    events[0].value = {0.6, 0.0};  // ring 0
    events[1].value = {0.0, -1.2}; // ring 1
    events[2].value = {1.0, 1.0};  // ring 1 (magnitude 1.41)
    const std::vector<double> bounds = {0.9};
    // Ring 1's gain 2i turns by a quarter and doubles: -1.2i becomes 2.4, and 1 + i becomes -2 +
    // 2i. The gains' parts are 0, 1 or 2, so the products can be compared exactly.
    ApplyRingGains(events, bounds, {{1.0, 0.0}, {0.0, 2.0}});
    EXPECT_EQ(events[0].value.re, 0.6);
    EXPECT_EQ(events[0].value.im, 0.0);
    EXPECT_EQ(events[1].value.re, 2.4);
    EXPECT_EQ(events[1].value.im, 0.0);
    EXPECT_EQ(events[2].value.re, -2.0);
    EXPECT_EQ(events[2].value.im, 2.0);
    // Runs on the values already scaled above, so 2.4 is what must survive.
    ApplyRingGains(events, bounds, {});
    EXPECT_EQ(events[1].value.re, 2.4) << "no gains: nothing changed";
}

// A score whose least lies at a known gain on each outer ring: the search ends within its last step of it.
TEST(SearchRingGains, FindsAKnownGain) {
    const std::vector<Cx> truth = {{1.0, 0.0}, std::polar(1.3, -0.085), std::polar(0.85, 0.2)};
    // One plus the squared distances to the known gains, so the least possible score is 1, reached
    // only at `truth`.
    const auto score = [&](const std::vector<ComplexValue>& g) {
        double s = 1.0;
        for (std::size_t r = 0; r < truth.size(); ++r) {
            s += std::norm(Cx{g[r].re, g[r].im} - truth[r]);
        }
        return s;
    };
    const RingGainSearch found = SearchRingGains(3, score, 0.08, 4, 2);
    ASSERT_EQ(found.gains.size(), 3u);
    // Exact, not near: the innermost ring's gain has to stay the unit reference.
    EXPECT_EQ(found.gains[0].re, 1.0);
    EXPECT_EQ(found.gains[0].im, 0.0);
    for (std::size_t r = 1; r < truth.size(); ++r) {
        EXPECT_LT(std::abs(Cx{found.gains[r].re, found.gains[r].im} - truth[r]), 0.01) << r;
    }
    // Both sides come from the same arithmetic on the same inputs, hence the exact comparison; the
    // value is about 1 + 0.099 + 0.056 = 1.156.
    EXPECT_EQ(found.unit, score({{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}));
    // Tighter than the loop above: the squared errors of the rings together must stay below 1e-4.
    EXPECT_LT(found.score, 1.0001);
    EXPECT_GT(found.scored, 20);
}

} // namespace
} // namespace zel
