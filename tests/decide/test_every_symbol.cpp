// Decisions at every symbol instant of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "decide/decisions.h"
#include "decide/every_symbol.h"

namespace zel {
namespace {

// Input n = (n - 4.5, 4.5 - n): the signs change inside the block, so a misplaced decision shows.
std::vector<ComplexValue> Ramp(int length) {
    std::vector<ComplexValue> v(static_cast<std::size_t>(length));
    for (int n = 0; n < length; ++n) {
        v[static_cast<std::size_t>(n)] = {n - 4.5, 4.5 - n};
    }
    return v;
}

TEST(DecideEverySymbol, EveryInstantUpToTheLastSample) {
    struct Case {
        const char* why;
        int length, first, stride, code;
        int count;                         // returned
        std::vector<int> real;             // positions whose real part is written
        std::vector<int> imaginary;        // positions whose imaginary part is written
    };
    const std::vector<Case> cases = {
        {"instants 1, 5, 9: the last one sits on the last sample", 10, 1, 4, 2, 3, {1, 5, 9}, {1, 5, 9}},
        {"instants 3, 7: the rest of the block holds no instant", 10, 3, 4, 1, 2, {3, 7}, {3, 7}},
        {"first beyond the block: nothing", 10, 10, 4, 2, 0, {}, {}},
        {"the first sample is the only instant", 1, 0, 4, 2, 1, {0}, {0}},
        {"staggered: 1 and 5 whole, 9 on its real rail only", 10, 1, 4, 9, 3, {1, 5, 9}, {3, 7}},
        {"staggered: 2 and 6 whole, nothing after", 10, 2, 4, 9, 2, {2, 6}, {4, 8}},
        {"staggered: one real rail only", 3, 2, 4, 9, 1, {2}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<ComplexValue> input = Ramp(c.length);
        const ComplexValue unset{0.25, 0.25};
        std::vector<ComplexValue> output(input.size(), unset);
        EXPECT_EQ(DecideEverySymbol(input.data(), output.data(), c.length, c.first, c.stride, c.code), c.count)
            << c.why;
        for (int n = 0; n < c.length; ++n) {
            const ComplexValue& v = output[static_cast<std::size_t>(n)];
            const bool re = std::find(c.real.begin(), c.real.end(), n) != c.real.end();
            const bool im = std::find(c.imaginary.begin(), c.imaginary.end(), n) != c.imaginary.end();
            // Codes 1 and 2 write whole values (code 1 an imaginary 0); code 9 writes its rails part by part.
            if (re) {
                EXPECT_EQ(v.re, n >= 5 ? 1.0 : -1.0) << c.why << " at " << n;
            } else {
                EXPECT_EQ(v.re, unset.re) << c.why << " at " << n;
            }
            if (im) {
                EXPECT_EQ(v.im, c.code == 1 ? 0.0 : (n >= 5 ? -1.0 : 1.0)) << c.why << " at " << n;
            } else {
                EXPECT_EQ(v.im, unset.im) << c.why << " at " << n;
            }
        }
    }
}

TEST(DecideEverySymbol, ScaledRulesTakeTheirScaleOverEverySymbol) {
    // Code 6 scales by the mean power over the decided symbols, the last one included.
    const std::vector<ComplexValue> input = Ramp(10);
    std::vector<ComplexValue> every(10, ComplexValue{0.0, 0.0});
    std::vector<ComplexValue> same(10, ComplexValue{0.0, 0.0});
    ASSERT_EQ(DecideEverySymbol(input.data(), every.data(), 10, 1, 4, 6), 3);
    DecideSymbols(input.data() + 1, same.data() + 1, 3, 4, 6);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(every[static_cast<std::size_t>(n)].re, same[static_cast<std::size_t>(n)].re) << n;
        EXPECT_EQ(every[static_cast<std::size_t>(n)].im, same[static_cast<std::size_t>(n)].im) << n;
    }
}

} // namespace
} // namespace zel
