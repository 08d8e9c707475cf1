// Constellations learned from symbol clouds, and decisions to the nearest learned point.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decide/learned_constellation.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::RingPoints;
using test::SymbolCloud;
using test::UnitPower;

double Gap(ComplexValue a, ComplexValue b) { return std::hypot(a.re - b.re, a.im - b.im); }

std::vector<ComplexValue> V29() {
    std::vector<ComplexValue> points;
    for (int k = 0; k < 4; ++k) {
        const double a = M_PI / 2 * k;
        const auto turn = [a](double re, double im) {
            return ComplexValue{re * std::cos(a) - im * std::sin(a), re * std::sin(a) + im * std::cos(a)};
        };
        points.push_back(turn(1, 1));
        points.push_back(turn(3, 0));
        points.push_back(turn(3, 3));
        points.push_back(turn(5, 0));
    }
    return UnitPower(points);
}

struct CloudCase {
    const char* name;
    std::vector<ComplexValue> points; // the true constellation, unit power
    int K;                            // asked for
    std::size_t expected;             // points the model should keep
};


// Every true point has a learned point close to it, the count is K (or K/2 for a cloud of K/2 points), and
// learning twice gives the same bits.
TEST(LearnConstellation, FindsEveryPointOfNoisyTurnedClouds) {
    const std::vector<CloudCase> cases = {
        {"16apsk", UnitPower(RingPoints({4, 12}, {1.0, 2.0}, {M_PI / 4, M_PI / 12})), 16, 16},
        {"32apsk", UnitPower(RingPoints({4, 12, 16}, {1.0, 2.0, 4.0}, {M_PI / 4, M_PI / 12, M_PI / 16})), 32, 32},
        {"v29", V29(), 16, 16},
        {"8psk as 16", UnitPower(RingPoints({8}, {1.0}, {M_PI / 8})), 16, 8},
    };
    for (const CloudCase& c : cases) {
        const std::vector<ComplexValue> cloud = SymbolCloud(c.points, 3000, 0.03, 400, 7);
        const LearnedConstellation a = LearnConstellation(cloud.data(), static_cast<int>(cloud.size()), c.K);
        const LearnedConstellation b = LearnConstellation(cloud.data(), static_cast<int>(cloud.size()), c.K);
        ASSERT_EQ(a.points.size(), c.expected) << c.name;
        ASSERT_EQ(b.points.size(), a.points.size());
        for (std::size_t i = 0; i < a.points.size(); ++i) {
            EXPECT_EQ(a.points[i].re, b.points[i].re) << c.name;
            EXPECT_EQ(a.points[i].im, b.points[i].im) << c.name;
        }
        for (const ComplexValue& truth : c.points) {
            const ComplexValue nearest =
                a.points[static_cast<std::size_t>(NearestPoint(a.points.data(), static_cast<int>(a.points.size()), truth))];
            EXPECT_LT(Gap(nearest, truth), 0.03) << c.name;
        }
        EXPECT_LT(a.spread, 3 * 2 * 0.03 * 0.03) << c.name;
    }
}

// The ring model finds radii and rotations of a thin, noisy APSK cloud turned by quarters; V.29's four rings of
// four points are not 4 + 12 rings, so the clusters win there.
TEST(LearnConstellation, RingModelAndModelChoice) {
    const std::vector<ComplexValue> apsk = UnitPower(RingPoints({4, 12}, {1.0, 2.0}, {M_PI / 4, M_PI / 12}));
    const std::vector<ComplexValue> thin = SymbolCloud(apsk, 96, 0.08, 24, 3);
    const std::vector<ComplexValue> rings = LearnRings(thin, {4, 12});
    ASSERT_EQ(rings.size(), 16u);
    for (const ComplexValue& truth : apsk) {
        EXPECT_LT(Gap(rings[static_cast<std::size_t>(NearestPoint(rings.data(), 16, truth))], truth), 0.05);
    }
    const std::vector<ComplexValue> v29 = SymbolCloud(V29(), 2000, 0.03, 400, 5);
    EXPECT_EQ(LearnConstellation(v29.data(), static_cast<int>(v29.size()), 16).kind, ConstellationKind::kClusters);
    // Too few symbols, or a K that cannot be folded, learn nothing.
    EXPECT_EQ(LearnConstellation(thin.data(), 15, 16).kind, ConstellationKind::kNone);
    EXPECT_EQ(LearnConstellation(thin.data(), 96, 12).kind, ConstellationKind::kNone);
}

// Decisions scale the symbol positions to mean power 1 and write the nearest point there, nothing elsewhere.
TEST(DecideNearest, ScalesAndPicksTheNearestPoint) {
    LearnedConstellation c;
    c.kind = ConstellationKind::kClusters;
    c.points = {{1.0, 0.0}, {-1.0, 0.0}, {0.0, 1.0}, {0.0, -1.0}};
    // Symbols at 1, 4, 7 (stride 3) of power 4: scaled by 1/2.
    std::vector<ComplexValue> input(9, ComplexValue{5.0, 5.0});
    input[1] = {2.0, 0.1};
    input[4] = {0.2, -2.0};
    input[7] = {-1.9, 0.0};
    std::vector<ComplexValue> output(9, ComplexValue{7.0, 7.0});
    EXPECT_EQ(DecideNearest(c, input.data(), output.data(), 9, 1, 3), 3);
    EXPECT_EQ(output[1].re, 1.0);
    EXPECT_EQ(output[4].im, -1.0);
    EXPECT_EQ(output[7].re, -1.0);
    EXPECT_EQ(output[0].re, 7.0); // untouched between symbols
    EXPECT_EQ(output[8].re, 7.0);
    // A silent block writes zeros at its symbol positions.
    std::vector<ComplexValue> silent(9, ComplexValue{0.0, 0.0});
    EXPECT_EQ(DecideNearest(c, silent.data(), output.data(), 9, 1, 3), 3);
    EXPECT_EQ(output[4].re, 0.0);
    EXPECT_EQ(output[4].im, 0.0);
}

} // namespace
} // namespace zel
