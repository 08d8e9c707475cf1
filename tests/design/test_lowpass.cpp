// Least-squares low-pass design. Golden tier: the window, the least-squares taps and the normalised design are
// free of FFTs and must equal the listed values bit for bit. Property tier: exact symmetry and unit sum.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/lowpass.h"
#include "dsp/types.h"

namespace zel {
namespace {

void ExpectBitExact(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << what << " tap " << i;
    }
}

TEST(HammingWindow, ShortWindows) {
    // 0.54 - 0.46 cos(0) is one unit in the last place above 0.08, and cos(2 pi / 3) is not exactly -1/2, so the
    // edges and the inner points of N = 4 are the nominal 0.08 and 0.77 rounded; 0.54 and the centres are exact.
    const double edge = 0.54 - 0.46;
    ExpectBitExact(HammingWindow(3), {edge, 1.0, edge}, "N = 3");
    ExpectBitExact(HammingWindow(5), {edge, 0.54, 1.0, 0.54, edge}, "N = 5");
    const std::vector<double> four = HammingWindow(4);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_DOUBLE_EQ(four[0], 0.08);
    EXPECT_DOUBLE_EQ(four[1], 0.77);
    EXPECT_EQ(four[2], four[1]);
    EXPECT_EQ(four[3], four[0]);
    EXPECT_EQ(four[0], edge);
}

TEST(HammingWindow, NothingForTwoOrFewerPoints) {
    for (int n : {2, 1, 0, -1, -100}) {
        EXPECT_TRUE(HammingWindow(n).empty()) << n;
    }
}

TEST(HammingWindow, ExactlySymmetric) {
    for (int n : {6, 7, 129, 130, 513}) {
        const std::vector<double> w = HammingWindow(n);
        ASSERT_EQ(w.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(w[i], w[n - 1 - i]) << "N = " << n << " point " << i;
        }
        if (n % 2 != 0) {
            EXPECT_EQ(w[n / 2], 1.0) << n;
        }
    }
}

// Golden values in this file: the filter design's documented worked examples (half-band designs of orders 2 to 4),
// exact in double.
TEST(LeastSquaresFir, HalfBandExamples) {
    struct Case {
        int order;
        std::vector<double> taps;
        const char* reason;
    };
    const Case cases[] = {
        {2, {0.3183098861837907, 0.5, 0.3183098861837907}, "odd length, centre a(0) = b0"},
        {3,
         {0.1500527193595177, 0.45015815807855303, 0.45015815807855303, 0.1500527193595177},
         "even length, indices 0.5 and 1.5"},
        {4, {0.0, 0.3183098861837907, 0.5, 0.3183098861837907, 0.0}, "sinc at a whole argument chopped to 0"},
    };
    for (const Case& c : cases) {
        double edges[4] = {0.0, 0.5, 0.5, 1.0};
        const double amplitudes[4] = {1.0, 1.0, 0.0, 0.0};
        ExpectBitExact(LeastSquaresFir(c.order, edges, amplitudes), c.taps, c.reason);
        // The caller's edges come back in cycles per sample.
        EXPECT_EQ(edges[0], 0.0);
        EXPECT_EQ(edges[1], 0.25);
        EXPECT_EQ(edges[2], 0.25);
        EXPECT_EQ(edges[3], 0.5);
    }
}

// A sloped band exercises the cosine term that the flat examples multiply by a zero slope.
TEST(LeastSquaresFir, SlopedBandMatchesTheLeastSquaresIntegral) {
    // Desired response D(f) = 1 - 2f on 0 ... 0.25 cycles per sample, 0 above: tap at distance k from the centre
    // is 2 * integral_0^0.25 D(f) cos(2 pi k f) df.
    double edges[4] = {0.0, 0.5, 0.5, 1.0};
    const double amplitudes[4] = {1.0, 0.5, 0.0, 0.0};
    const std::vector<double> h = LeastSquaresFir(6, edges, amplitudes);
    ASSERT_EQ(h.size(), 7u);
    for (int k = 0; k <= 3; ++k) {
        // Midpoint rule with many panels; its error is far below the tolerance.
        const int panels = 20000;
        double integral = 0.0;
        for (int p = 0; p < panels; ++p) {
            const double f = (p + 0.5) * 0.25 / panels;
            integral += (1.0 - 2.0 * f) * std::cos(6.283185307179586 * k * f);
        }
        integral *= 0.25 / panels;
        EXPECT_NEAR(h[3 + k], 2.0 * integral, 1e-9) << k;
        EXPECT_EQ(h[3 - k], h[3 + k]) << k;
    }
}

// A band whose edges coincide covers nothing; without the guard its slope would be 0 / 0 and every tap NaN.
TEST(LeastSquaresFir, ZeroWidthBandAddsNothing) {
    double withEmpty[4] = {0.0, 0.5, 0.5, 0.5};
    double without[4] = {0.0, 0.5, 0.7, 1.0};
    const double amplitudes[4] = {1.0, 1.0, 0.0, 0.0};
    const std::vector<double> h = LeastSquaresFir(8, withEmpty, amplitudes);
    ExpectBitExact(h, LeastSquaresFir(8, without, amplitudes), "stop band of zero width vs stop band of amplitude 0");
}

TEST(DesignLowpass, HalfBandExamples) {
    ExpectBitExact(DesignLowpass(2, 0.5), {0.04622149860240616, 0.9075570027951878, 0.04622149860240616}, "order 2");
    ExpectBitExact(DesignLowpass(4, 0.5), {0.0, 0.2037123692007372, 0.5925752615985256, 0.2037123692007372, 0.0},
                   "order 4");
}

TEST(DesignLowpass, SymmetricWithUnitSum) {
    struct Case {
        int order;
        double cutoff;
    };
    const Case cases[] = {
        {128, 0.01125}, // the chain's filter for 800 Hz in 96000 Hz at L = 12
        {512, 0.3},     {2, 0.999}, {3, 0.2}, {64, 0.9}, {101, 0.05}, {7, 1.0}, {9, 0.0},
    };
    for (const Case& c : cases) {
        const std::vector<double> h = DesignLowpass(c.order, c.cutoff);
        ASSERT_EQ(h.size(), static_cast<std::size_t>(c.order + 1)) << c.order;
        double sum = 0.0;
        for (int i = 0; i <= c.order; ++i) {
            EXPECT_EQ(h[i], h[c.order - i]) << "order " << c.order << " cut-off " << c.cutoff << " tap " << i;
            EXPECT_TRUE(std::isfinite(h[i]));
            sum += h[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-14) << "order " << c.order << " cut-off " << c.cutoff;
    }
}

// The limits the design meets at its edges.
TEST(DesignLowpass, Limits) {
    // Orders below 2 have no Hamming window: a single unit tap, which passes the block unchanged.
    for (int order : {1, 0, -3}) {
        ExpectBitExact(DesignLowpass(order, 0.3), {1.0}, "order below 2");
    }

    // Cut-off 1, odd tap count: the stop band vanishes and the unit impulse at the centre remains.
    std::vector<double> impulse(129, 0.0);
    impulse[64] = 1.0;
    ExpectBitExact(DesignLowpass(128, 1.0), impulse, "cut-off 1");

    // Cut-off 0: the normalised window, the limit of the design as the cut-off falls to 0.
    const std::vector<double> w = HammingWindow(33);
    double windowSum = 0.0;
    for (double v : w) {
        windowSum += v;
    }
    const std::vector<double> atZero = DesignLowpass(32, 0.0);
    const std::vector<double> nearZero = DesignLowpass(32, 1e-6);
    ASSERT_EQ(atZero.size(), w.size());
    ASSERT_EQ(nearZero.size(), w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(atZero[i], w[i] / windowSum) << i;
        EXPECT_NEAR(nearZero[i], atZero[i], 1e-9) << i;
    }
}

} // namespace
} // namespace zel
