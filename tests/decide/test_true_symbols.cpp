// The true symbols as an oracle: which true symbol each decision's instant takes, the decisions' frame (turn, scale,
// the block's own points), the gaps, and zelgen's symbol file read back.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "decide/true_symbols.h"
#include "support/files.h"

namespace zel {
namespace {

constexpr double kPeriod = 40.0; // samples per symbol
constexpr double kDelay = 14.8;  // the first true instant

// QPSK points as zelgen sends them, a pseudo-random sequence of them.
std::vector<TrueSymbol> QpskSymbols(int count) {
    std::vector<TrueSymbol> symbols;
    unsigned state = 12345;
    for (int k = 0; k < count; ++k) {
        state = state * 1103515245u + 12345u;
        const int q = static_cast<int>((state >> 16) & 3u);
        symbols.push_back({kDelay + kPeriod * k, {q & 1 ? 1.0 : -1.0, q & 2 ? 1.0 : -1.0}, true});
    }
    return symbols;
}

ComplexValue Turn(ComplexValue a, double scale, double angle) {
    return {scale * (a.re * std::cos(angle) - a.im * std::sin(angle)),
            scale * (a.re * std::sin(angle) + a.im * std::cos(angle))};
}

TEST(TrueSymbols, TakeTheDecisionsFrameAndCorrectTheErrors) {
    struct Case {
        const char* why;
        double scale; // the decisions' points against the true ones
        double angle; // rad
        int errors;   // decisions turned a quarter off the true symbol
    };
    const Case cases[] = {
        {"the same frame, no error", 1.0, 0.0, 0},
        {"a quarter turn (the carrier's ambiguity) and errors", 1.0, 1.5707963267948966, 12},
        {"half a turn", 1.0, 3.141592653589793, 3},
        {"scaled and turned by 30 degrees (learned points)", 0.5, 0.5235987755982988, 20},
    };
    const std::vector<TrueSymbol> truth = QpskSymbols(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A block from stretch sample 1000 (recording sample 3000): instants within a tenth of a symbol of the
        // true ones, 100 decisions from symbol 50 on.
        const double origin = 2000.0;
        const double first = 1000.0;
        const int count = 100;
        std::vector<double> instants(count);
        std::vector<ComplexValue> decisions(count);
        std::vector<ComplexValue> expected(count);
        for (int i = 0; i < count; ++i) {
            const TrueSymbol& s = truth[static_cast<std::size_t>(50 + i)];
            instants[static_cast<std::size_t>(i)] = s.instant - origin - first + (i % 2 == 0 ? 3.5 : -3.5);
            expected[static_cast<std::size_t>(i)] = Turn(s.value, c.scale, c.angle);
            decisions[static_cast<std::size_t>(i)] = i < c.errors ? Turn(s.value, c.scale, c.angle + 1.5707963267948966)
                                                                  : expected[static_cast<std::size_t>(i)];
        }
        const TrueSymbols oracle(truth, origin);
        oracle.Overwrite(first, instants.data(), decisions.data(), count);
        for (int i = 0; i < count; ++i) {
            // Snapped onto the block's own decided points: the very values, bit for bit.
            EXPECT_EQ(decisions[static_cast<std::size_t>(i)].re, expected[static_cast<std::size_t>(i)].re) << i;
            EXPECT_EQ(decisions[static_cast<std::size_t>(i)].im, expected[static_cast<std::size_t>(i)].im) << i;
        }
        EXPECT_EQ(oracle.Overwritten(), count);
        EXPECT_EQ(oracle.Changed(), c.errors);
    }
}

TEST(TrueSymbols, InstantsWithoutATrueSymbolAndGaps) {
    std::vector<TrueSymbol> truth = QpskSymbols(20);
    truth[5].present = false;      // a burst's gap
    std::vector<TrueSymbol> known; // symbol 3 left out: its instant a whole period from the nearest known one
    for (std::size_t k = 0; k < truth.size(); ++k) {
        if (k != 3) {
            known.push_back(truth[k]);
        }
    }
    const TrueSymbols oracle(known, 0.0);
    const ComplexValue untouched{7.0, -7.0};
    // More than half a period before the first true symbol, at an instant no true symbol is near, a gap, beyond the
    // last; the rest matched.
    std::vector<double> instants;
    std::vector<ComplexValue> decisions;
    for (int k = 0; k < 12; ++k) {
        instants.push_back(truth[static_cast<std::size_t>(k)].instant);
        decisions.push_back(truth[static_cast<std::size_t>(k)].value);
    }
    instants[0] = kDelay - 0.6 * kPeriod;
    decisions[0] = untouched;
    decisions[3] = untouched;
    instants.push_back(kDelay + 20.0 * kPeriod);
    decisions.push_back(untouched);
    const ComplexValue sent5 = decisions[5];
    oracle.Overwrite(0.0, instants.data(), decisions.data(), static_cast<int>(instants.size()));
    EXPECT_EQ(decisions[0].re, untouched.re);
    EXPECT_EQ(decisions[3].re, untouched.re);
    EXPECT_EQ(decisions.back().re, untouched.re);
    EXPECT_EQ(decisions[5].re, 0.0) << "nothing sent in the gap: " << sent5.re;
    EXPECT_EQ(decisions[5].im, 0.0);
    for (const int k : {1, 2, 4, 6, 11}) {
        EXPECT_EQ(decisions[static_cast<std::size_t>(k)].re, truth[static_cast<std::size_t>(k)].value.re) << k;
        EXPECT_EQ(decisions[static_cast<std::size_t>(k)].im, truth[static_cast<std::size_t>(k)].value.im) << k;
    }
    EXPECT_EQ(oracle.Overwritten(), 10); // 13 decisions, 3 without a true symbol
}

TEST(TrueSymbols, DecisionsScaledAsTheyComeTakeTheTurnOfTheirCorrelation) {
    // More distinct decided values than a constellation has points: the true symbols scaled and turned onto them.
    const std::vector<TrueSymbol> truth = QpskSymbols(200);
    const double scale = 0.25;
    const double angle = 0.3;
    std::vector<double> instants(200);
    std::vector<ComplexValue> decisions(200);
    for (int i = 0; i < 200; ++i) {
        instants[static_cast<std::size_t>(i)] = truth[static_cast<std::size_t>(i)].instant;
        const ComplexValue exact = Turn(truth[static_cast<std::size_t>(i)].value, scale, angle);
        // Noisy values, each its own.
        decisions[static_cast<std::size_t>(i)] = {exact.re + 0.01 * std::sin(i * 1.7),
                                                  exact.im + 0.01 * std::cos(i * 2.3)};
    }
    const TrueSymbols oracle(truth, 0.0);
    oracle.Overwrite(0.0, instants.data(), decisions.data(), 200);
    for (int i = 0; i < 200; ++i) {
        const ComplexValue exact = Turn(truth[static_cast<std::size_t>(i)].value, scale, angle);
        EXPECT_NEAR(decisions[static_cast<std::size_t>(i)].re, exact.re, 2e-3) << i;
        EXPECT_NEAR(decisions[static_cast<std::size_t>(i)].im, exact.im, 2e-3) << i;
    }
}

TEST(TrueSymbols, ReadsZelgensSymbolFile) {
    test::TempDir dir;
    const std::string path = dir / "carrier.sym";
    {
        std::ofstream out(path);
        out << "# modulation qpsk\n# index instant re im present track_re track_im\n"
               "-1 -25.2 -1 1 1 1 0\n0 14.8 1 -1 0 0.5 0.5\n1 54.8 0.92388 0.382683 1 1 0\n";
    }
    const std::vector<TrueSymbol> symbols = ReadTrueSymbols(path);
    ASSERT_EQ(symbols.size(), 3u);
    EXPECT_EQ(symbols[0].instant, -25.2);
    EXPECT_EQ(symbols[0].value.re, -1.0);
    EXPECT_EQ(symbols[0].value.im, 1.0);
    EXPECT_TRUE(symbols[0].present);
    EXPECT_FALSE(symbols[1].present);
    EXPECT_EQ(symbols[2].value.re, 0.92388);
    EXPECT_EQ(symbols[2].value.im, 0.382683);
}

TEST(TrueSymbols, RefusesFilesItCannotAlign) {
    struct Case {
        const char* why;
        const char* text;
    };
    const Case cases[] = {
        {"a field missing", "0 14.8 1 -1\n1 54.8 1 1 1 1 0\n"},
        {"present neither 0 nor 1", "0 14.8 1 -1 2 1 0\n1 54.8 1 1 1 1 0\n"},
        {"instants not ascending", "0 54.8 1 -1 1 1 0\n1 14.8 1 1 1 1 0\n"},
        {"a single symbol", "# one\n0 14.8 1 -1 1 1 0\n"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = dir / "bad.sym";
        {
            std::ofstream out(path);
            out << c.text;
        }
        EXPECT_THROW(ReadTrueSymbols(path), std::runtime_error);
    }
    EXPECT_THROW(ReadTrueSymbols(dir / "none.sym"), std::runtime_error);
}

} // namespace
} // namespace zel
