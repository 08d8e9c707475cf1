/*
 * Pins down DecideSymbols and its helpers SliceGrid16 and RmsScale by exact values: which point
 * each code picks on a boundary, which output slots it writes and how it scales. Where untouched
 * slots matter, a test fills the output with kSentinel or zeros first and then checks the slots
 * between symbols as well as the decided ones. Codes 1 to 4 look only at signs or angles, so
 * single values suffice for them; the scaled codes depend on the mean power of the whole span and
 * get blocks. Code 9 stands apart, with its two parts half a stride apart and one symbol fewer
 * than the count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "decide/decisions.h"

namespace zel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Code 3 and 4 results are compared with these by ==, so the decided points must match them to the
// last bit.
constexpr double kC = 0.9238795325112867; // cos(pi/8)
constexpr double kS = 0.3826834323650898; // sin(pi/8)
// Both parts are finite so that == works on them, and they lie far outside any decision: six
// symbols of mean power 9.625 cannot give a part above sqrt(57.75), about 7.6.
constexpr ComplexValue kSentinel = {-123.5, 456.25};

// Every code the dispatcher knows, plus codes outside 1 ... 9 (they behave as code 6).
const int kAllCodes[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Codes whose result depends on the span's mean power. Code 5 belongs here although it returns
// grid levels, because silence must give 0 there and not a level.
const int kScaledCodes[] = {-1, 0, 5, 6, 7, 8, 10};

// A result equal to kSentinel means that nothing was written. Not usable for code 9, which decides
// count - 1 = 0 symbols here.
ComplexValue DecideOne(int code, ComplexValue in) {
    ComplexValue out = kSentinel;
    DecideSymbols(&in, &out, 1, 1, code);
    return out;
}

// The amplitude is the deviation of each part, so the mean power is about 2 * amplitude^2. The
// generator is taken by reference and moves on with each call.
std::vector<ComplexValue> RandomBlock(std::mt19937& rng, std::size_t length, double amplitude) {
    std::normal_distribution<double> value(0.0, amplitude);
    std::vector<ComplexValue> block(length);
    for (auto& v : block) {
        v = {value(rng), value(rng)};
    }
    return block;
}

// One input and all the codes that must give the same answer for it.
struct BoundaryCase {
    const char* reason;
    std::vector<int> codes;
    ComplexValue in;
    ComplexValue expected;
};

TEST(DecideSymbols, BoundaryCases) {
    // Codes 3 and 4 cut the circle into eight sectors of pi/4 and return their middles. An angle
    // exactly on a border goes to the sector farther from 0: (1, 1) at 45 degrees gives 67.5, (1,
    // -1) gives -67.5. Only pi has no sector beyond it and stays at 157.5. The sign of a zero
    // imaginary part matters on the negative real axis, where atan2 returns pi or -pi.
    const BoundaryCase cases[] = {
        {"zero real part is positive", {1}, {0.0, 5.0}, {1.0, 0.0}},
        {"-0 is positive", {1}, {-0.0, -3.0}, {1.0, 0.0}},
        {"the tiniest negative is negative", {1}, {-1e-300, 7.0}, {-1.0, 0.0}},
        {"NaN is negative", {1}, {kNaN, 1.0}, {-1.0, 0.0}},
        {"origin goes to (1, 1)", {2}, {0.0, 0.0}, {1.0, 1.0}},
        {"each part by its own sign", {2}, {-2.0, 0.0}, {-1.0, 1.0}},
        {"NaN and -0 parts", {2}, {kNaN, -0.0}, {-1.0, 1.0}},
        {"angle 0", {3, 4}, {1.0, 0.0}, {kC, kS}},
        {"angle -0 belongs to the first sector", {3, 4}, {1.0, -0.0}, {kC, kS}},
        {"origin: atan2 gives 0", {3, 4}, {0.0, 0.0}, {kC, kS}},
        {"exactly pi/4 goes away from 0", {3, 4}, {1.0, 1.0}, {kS, kC}},
        {"exactly pi/2", {3, 4}, {0.0, 1.0}, {-kS, kC}},
        {"exactly 3 pi/4", {3, 4}, {-1.0, 1.0}, {-kC, kS}},
        {"pi", {3, 4}, {-1.0, 0.0}, {-kC, kS}},
        {"-pi (negative zero imaginary part)", {3, 4}, {-1.0, -0.0}, {-kC, -kS}},
        {"exactly -3 pi/4", {3, 4}, {-1.0, -1.0}, {-kC, -kS}},
        {"exactly -pi/2", {3, 4}, {0.0, -1.0}, {-kS, -kC}},
        {"exactly -pi/4", {3, 4}, {1.0, -1.0}, {kS, -kC}},
        {"just below 0", {3, 4}, {1.0, -1e-9}, {kC, -kS}},
        {"just below pi/4", {3, 4}, {1.0, 0.999999}, {kC, kS}},
        {"just above -3 pi/4", {3, 4}, {-0.999999, -1.0}, {-kS, -kC}},
    };
    for (const auto& c : cases) {
        for (const int code : c.codes) {
            SCOPED_TRACE(testing::Message() << c.reason << ", code " << code);
            const ComplexValue out = DecideOne(code, c.in);
            EXPECT_EQ(out.re, c.expected.re);
            EXPECT_EQ(out.im, c.expected.im);
        }
    }
}

// A NaN in either part makes the angle NaN, which falls in no sector. Codes 1 and 2 differ: they
// take NaN as negative.
TEST(DecideSymbols, OctantWithoutAnAngleWritesNothing) {
    for (const int code : {3, 4}) {
        for (const ComplexValue in : {ComplexValue{kNaN, 1.0}, ComplexValue{0.5, kNaN}}) {
            const ComplexValue out = DecideOne(code, in);
            EXPECT_EQ(out.re, kSentinel.re);
            EXPECT_EQ(out.im, kSentinel.im);
        }
    }
}

TEST(DecideSymbols, GridPointsAreDecidedAsThemselvesAtAnyPositiveScale) {
    const double levels[] = {-3.0, -1.0, 1.0, 3.0};
    std::vector<ComplexValue> points;
    // Each of the 16 points occurs equally often, so the mean power is exactly 10 * gain^2 and the
    // gain cancels. Scaled to power 1, the levels 1 and 3 sit at about 0.316 and 0.949, on either
    // side of the threshold 2 / sqrt(10) = 0.632. An unbalanced set would move them against it.
    for (int copy = 0; copy < 3; ++copy) {
        for (const double re : levels) {
            for (const double im : levels) {
                points.push_back({re, im});
            }
        }
    }
    std::mt19937 rng(5);
    std::shuffle(points.begin(), points.end(), rng);
    const int stride = 2;
    const int count = static_cast<int>(points.size());
    for (const double gain : {1.0, 0.001, 0.37, 2500.0}) {
        SCOPED_TRACE(gain);
        std::vector<ComplexValue> in(points.size() * stride, ComplexValue{0.0, 0.0});
        for (int i = 0; i < count; ++i) {
            in[i * stride] = {points[i].re * gain, points[i].im * gain};
        }
        std::vector<ComplexValue> out(in.size(), ComplexValue{0.0, 0.0});
        DecideSymbols(in.data(), out.data(), count, stride, 5);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(out[i * stride].re, points[i].re) << i;
            EXPECT_EQ(out[i * stride].im, points[i].im) << i;
        }
    }
}

TEST(DecideSymbols, GridThresholdGoesToTheOuterLevelAndZeroToThePositiveSide) {
    // Mean power 1 makes RmsScale exactly 1, so the factor 2 puts every real part exactly on the threshold.
    const ComplexValue in[] = {{1.0, 0.0}, {-1.0, -0.0}};
    ComplexValue out[2] = {kSentinel, kSentinel};
    // The last argument multiplies the RMS scale: a real part of 1 becomes 2, midway between
    // levels 1 and 3.
    SliceGrid16(in, out, 2, 1, 2.0);
    EXPECT_EQ(out[0].re, 3.0);
    EXPECT_EQ(out[0].im, 1.0);
    EXPECT_EQ(out[1].re, -3.0);
    EXPECT_EQ(out[1].im, 1.0);
}

TEST(DecideSymbols, ScaledCodesApplyOneCommonFactorForTheirMeanPower) {
    struct Case {
        int code;
        double power;
    };
    const Case cases[] = {{6, 1.0}, {7, 3.25}, {8, 9.625}, {0, 1.0}, {10, 1.0}, {-1, 1.0}};
    std::mt19937 rng(17);
    const int stride = 3;
    const int count = 40;
    // The slots between symbols hold noise too, so a scale taken over all 120 samples would miss
    // the expected power.
    const auto in = RandomBlock(rng, count * stride, 0.2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<ComplexValue> out(in.size(), ComplexValue{0.0, 0.0});
        DecideSymbols(in.data(), out.data(), count, stride, c.code);
        // The first symbol gives the factor, which all other parts must share. With deviation 0.2
        // the mean power is near 0.08, so code 6 needs a factor of about 3.5.
        const double factor = out[0].re / in[0].re;
        EXPECT_GT(factor, 0.0);
        double power = 0.0;
        for (int i = 0; i < count; ++i) {
            const ComplexValue& o = out[i * stride];
            EXPECT_NEAR(o.re / in[i * stride].re, factor, 1e-14 * factor);
            EXPECT_NEAR(o.im / in[i * stride].im, factor, 1e-14 * factor);
            power += o.re * o.re + o.im * o.im;
        }
        EXPECT_NEAR(power / count, c.power, 1e-13 * c.power);
    }
}

TEST(DecideSymbols, StaggeredLayout) {
    // Stride 4, count 3: two symbols; real parts at 0 and 4, imaginary parts at 2 and 6.
    std::vector<ComplexValue> in(12);
    for (std::size_t p = 0; p < in.size(); ++p) {
        in[p] = {p % 3 == 0 ? -1.5 : 0.5, p % 2 == 0 ? -2.0 : 3.0};
    }
    std::vector<ComplexValue> out(in.size(), ComplexValue{0.0, 0.0});
    DecideSymbols(in.data(), out.data(), 3, 4, 9);
    // Slots left at 0 check the other half of each symbol too: the imaginary parts at 0 and 4 and
    // the real parts at 2 and 6 must stay unwritten.
    std::vector<ComplexValue> expected(in.size(), ComplexValue{0.0, 0.0});
    expected[0].re = -1.0; // in[0].re = -1.5
    expected[4].re = 1.0;  // in[4].re = 0.5
    expected[2].im = -1.0; // in[2].im = -2
    expected[6].im = -1.0; // in[6].im = -2
    for (std::size_t p = 0; p < in.size(); ++p) {
        EXPECT_EQ(out[p].re, expected[p].re) << p;
        EXPECT_EQ(out[p].im, expected[p].im) << p;
    }
}

// Half of stride 1 is 0 in integer division, so the imaginary part falls on the same sample as the
// real one.
TEST(DecideSymbols, StaggeredWithStrideOneWritesBothPartsAtTheSymbol) {
    const ComplexValue in[] = {{-1.0, 2.0}, {3.0, -4.0}, {5.0, 6.0}};
    ComplexValue out[3] = {kSentinel, kSentinel, kSentinel};
    DecideSymbols(in, out, 3, 1, 9);
    EXPECT_EQ(out[0].re, -1.0);
    EXPECT_EQ(out[0].im, 1.0);
    EXPECT_EQ(out[1].re, 1.0);
    EXPECT_EQ(out[1].im, -1.0);
    EXPECT_EQ(out[2].re, kSentinel.re); // count - 1 symbols
    EXPECT_EQ(out[2].im, kSentinel.im);
}

TEST(DecideSymbols, NothingIsWrittenBetweenSymbolInstants) {
    std::mt19937 rng(23);
    const int stride = 4;
    const int count = 6;
    const auto in = RandomBlock(rng, count * stride, 1.0);
    for (const int code : kAllCodes) {
        SCOPED_TRACE(code);
        std::vector<ComplexValue> out(in.size(), kSentinel);
        DecideSymbols(in.data(), out.data(), count, stride, code);
        for (std::size_t p = 0; p < out.size(); ++p) {
            // Code 9 decides count - 1 symbols, its imaginary parts half a symbol after the real ones.
            const std::size_t symbols = code == 9 ? count - 1 : count;
            const std::size_t offset = p % stride;
            const bool inSpan = p / stride < symbols;
            const bool reWritten = inSpan && offset == 0;
            const bool imWritten = inSpan && offset == (code == 9 ? stride / 2 : 0u);
            // Compares two truth values, so a missing write fails just like a stray one.
            EXPECT_EQ(out[p].re == kSentinel.re, !reWritten) << p;
            EXPECT_EQ(out[p].im == kSentinel.im, !imWritten) << p;
        }
    }
}

// Holds for the scaled codes too, although RmsScale gives NaN for a count of 0.
TEST(DecideSymbols, EmptySpansWriteNothing) {
    const std::vector<ComplexValue> in(8, ComplexValue{1.0, -1.0});
    for (const int code : kAllCodes) {
        for (const int count : {0, -3}) {
            std::vector<ComplexValue> out(in.size(), kSentinel);
            DecideSymbols(in.data(), out.data(), count, 2, code);
            for (const auto& v : out) {
                EXPECT_EQ(v.re, kSentinel.re) << code;
                EXPECT_EQ(v.im, kSentinel.im) << code;
            }
        }
    }
    std::vector<ComplexValue> out(in.size(), kSentinel);
    DecideSymbols(in.data(), out.data(), 1, 2, 9); // a single staggered symbol is left alone
    EXPECT_EQ(out[0].re, kSentinel.re);
    EXPECT_EQ(out[1].im, kSentinel.im);
}

// A level of 1e-170 squares to 1e-340, below the smallest double. RmsScale is then infinite, and
// multiplying by it would give NaN for 0 and infinity for 1e-170, so zero power needs its own
// path. The zeros are still written at the symbol positions.
TEST(DecideSymbols, SilentSpansGiveZerosInTheScaledCodes) {
    // Exactly zero, and so small that every square underflows to 0: either way the mean power is 0.
    for (const double level : {0.0, 1e-170}) {
        const int stride = 3;
        const int count = 5;
        std::vector<ComplexValue> in(count * stride, ComplexValue{level, -level});
        for (const int code : kScaledCodes) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", code " << code);
            std::vector<ComplexValue> out(in.size(), kSentinel);
            DecideSymbols(in.data(), out.data(), count, stride, code);
            for (std::size_t p = 0; p < out.size(); ++p) {
                const ComplexValue expected = p % stride == 0 ? ComplexValue{0.0, 0.0} : kSentinel;
                EXPECT_EQ(out[p].re, expected.re) << p;
                EXPECT_EQ(out[p].im, expected.im) << p;
            }
        }
    }
}

TEST(RmsScale, ReciprocalRmsOverTheSymbolPositions) {
    // Only positions 0 and 2 count: mean power (2 + 2) / 2 = 2.
    const ComplexValue in[] = {{1.0, 1.0}, {9.0, 9.0}, {1.0, -1.0}, {9.0, 9.0}};
    // The exact comparison fixes the order of operations: sqrt(1 / 2) and 1 / sqrt(2) differ in
    // the last bit as doubles.
    EXPECT_EQ(RmsScale(in, 2, 2), std::sqrt(0.5));
    const ComplexValue zeros[] = {{0.0, 0.0}, {0.0, -0.0}};
    // No guard inside: zero power gives infinity and an empty span 0 / 0 = NaN, so callers must
    // handle both before they multiply.
    EXPECT_EQ(RmsScale(zeros, 2, 1), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(RmsScale(in, 0, 1)));
}

} // namespace
} // namespace zel
