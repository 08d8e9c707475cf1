// PrunedFft: exact-angle roots of unity, and the zero-padded transform in parts against the plain transform of the
// padded block (analytic tier; bit for bit where there is a single part).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/fft.h"
#include "dsp/pruned_fft.h"

namespace zel {
namespace {

TEST(UnitRoot, QuarterTurnsAreExactAndAnglesWrap) {
    struct Case {
        std::int64_t k;
        std::int64_t n;
        ComplexValue expected;
        const char* why;
    };
    const Case cases[] = {
        {0, 1, {1.0, 0.0}, "one point"},
        {1, 2, {-1.0, 0.0}, "half a turn of two points"},
        {1, 4, {0.0, -1.0}, "a quarter turn, negative exponent"},
        {3, 4, {0.0, 1.0}, "three quarters"},
        {1 << 20, 1 << 22, {0.0, -1.0}, "a quarter turn of a large size"},
        {1 << 21, 1 << 22, {-1.0, 0.0}, "half a turn of a large size"},
        {-1, 4, {0.0, 1.0}, "negative k wraps"},
        {9, 8, {std::cos(0.7853981633974483), -std::sin(0.7853981633974483)}, "k above n wraps; an eighth turn"},
    };
    for (const Case& c : cases) {
        const ComplexValue w = UnitRoot(c.k, c.n);
        EXPECT_EQ(w.re, c.expected.re) << c.why;
        EXPECT_EQ(w.im, c.expected.im) << c.why;
    }
}

// Every root of small sizes and a spread of roots of large ones, against long double sine and cosine.
TEST(UnitRoot, WithinAUnitOfRoundingOfTheExactRoot) {
    double worst = 0.0;
    for (int order = 0; order <= 24; order += 3) {
        const std::int64_t n = std::int64_t{1} << order;
        const std::int64_t step = n <= 4096 ? 1 : n / 4096 + 1; // odd steps reach every octant
        for (std::int64_t k = -n; k < 2 * n; k += step) {
            const long double angle = -2.0L * 3.141592653589793238462643383279502884L * static_cast<long double>(k) /
                                      static_cast<long double>(n);
            const ComplexValue w = UnitRoot(k, n);
            worst = std::fmax(worst, static_cast<double>(std::fabs(static_cast<long double>(w.re) - std::cos(angle))));
            worst = std::fmax(worst, static_cast<double>(std::fabs(static_cast<long double>(w.im) - std::sin(angle))));
        }
    }
    EXPECT_LE(worst, 2.3e-16); // a unit of rounding at 1; sin(2 pi k / n) taken directly is off by up to 7e-16
}

std::vector<ComplexValue> RandomValues(int count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<ComplexValue> values(static_cast<std::size_t>(count));
    for (ComplexValue& v : values) {
        v = {uniform(random), uniform(random)};
    }
    return values;
}

// One engine serves every row, so setting up again for another count, order or part size is checked as well.
TEST(PrunedFft, EqualsThePlainTransformOfThePaddedBlock) {
    struct Case {
        int count;
        int order;
        int partOrder; // negative: automatic
        std::int64_t parts;
        const char* why;
    };
    const Case cases[] = {
        {300, 10, 10, 1, "one part: the plain transform"},
        {1000, 12, 10, 4, "four parts, count no power of two"},
        {4096, 15, 12, 8, "eight parts of the block's own size"},
        {4096, 16, 12, 16, "sixteen parts"},
        {5000, 14, 11, 8, "parts smaller than the block: folded three times and a bit"},
        {4096, 14, 10, 16, "folded four times exactly"},
        {3, 8, 0, 256, "one-point parts"},
        {0, 6, 3, 8, "no values: every bin zero"},
        {16384, 17, -1, 1, "automatic, 96 kHz geometry: one part"},
        {65536, 20, -1, 8, "automatic, 1 MHz geometry: eight parts"},
        {1 << 19, 20, -1, 4, "automatic, block above the largest part: folded"},
    };
    PrunedFft pruned;
    for (const Case& c : cases) {
        const std::vector<ComplexValue> x = RandomValues(c.count, 7u + static_cast<unsigned>(c.count));
        pruned.Init(c.count, c.order, c.partOrder);
        ASSERT_EQ(pruned.Parts(), c.parts) << c.why;
        ASSERT_EQ(pruned.Size(), std::int64_t{1} << c.order) << c.why;
        const std::size_t size = std::size_t{1} << c.order;
        AlignedComplexBuffer actual(size);
        pruned.Forward(x.data(), actual.data());

        AlignedComplexBuffer expected(size);
        if (c.count > 0) {
            std::memcpy(expected.data(), x.data(), x.size() * sizeof(ComplexValue));
        }
        ZelCTCFFT fft;
        fft.Init(c.order, kFftDivideInverse, kFftHintFast);
        fft.ForwardInPlace(expected.data());

        if (c.parts == 1) {
            EXPECT_EQ(std::memcmp(actual.data(), expected.data(), size * sizeof(ComplexValue)), 0) << c.why;
            continue;
        }
        double error = 0.0;
        double norm = 0.0;
        for (std::size_t k = 0; k < size; ++k) {
            const double dRe = actual[k].re - expected[k].re;
            const double dIm = actual[k].im - expected[k].im;
            error += dRe * dRe + dIm * dIm;
            norm += expected[k].re * expected[k].re + expected[k].im * expected[k].im;
        }
        if (c.count == 0) {
            EXPECT_EQ(error, 0.0) << c.why;
            continue;
        }
        // Relative L2 error: a few units of rounding per stage of either transform, the twiddles and the folds.
        EXPECT_LE(std::sqrt(error / norm), 1e-16 * (c.order + 4)) << c.why;
    }
}

// Parts taken in order are twiddled a group at a time; taken one by one out of order, each is twiddled alone; Parts
// makes them all at once, each in its own place. All must give the same bits, for unfolded and folded inputs, a last
// run shorter than the twiddle runs, and an input that changes between two passes over the parts.
TEST(PrunedFft, PartsInOrderAndAloneGiveTheSameBits) {
    struct Case {
        int count;
        int order;
        int partOrder;
        const char* why;
    };
    const Case cases[] = {
        {1000, 12, 10, "four parts: one group, short last run"},
        {5000, 14, 11, "eight parts, folded three times and a bit"},
        {4096, 16, 12, "sixteen parts, no fold"},
        {3, 8, 0, "one-point parts (blocks not aligned)"},
    };
    for (const Case& c : cases) {
        PrunedFft pruned;
        pruned.Init(c.count, c.order, c.partOrder);
        const auto parts = pruned.Parts();
        const auto partSize = static_cast<std::size_t>(pruned.PartSize());
        std::vector<ComplexValue> x = RandomValues(c.count, 11u);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<ComplexValue> inOrder(partSize * static_cast<std::size_t>(parts));
            for (std::int64_t r = 0; r < parts; ++r) {
                const ComplexValue* bins = pruned.Part(x.data(), r);
                std::copy(bins, bins + partSize, inOrder.begin() + static_cast<std::ptrdiff_t>(r) * partSize);
            }
            for (std::int64_t r = parts - 1; r >= 0; --r) {
                const ComplexValue* bins = pruned.Part(x.data(), r);
                EXPECT_EQ(std::memcmp(bins, inOrder.data() + r * partSize, partSize * sizeof(ComplexValue)), 0)
                    << c.why << ", part " << r << ", pass " << pass;
            }
            // All parts at once, each in its own place, after parts were taken one by one (and before, next pass).
            AlignedComplexBuffer all(partSize * static_cast<std::size_t>(parts));
            pruned.Parts(x.data(), all.data());
            EXPECT_EQ(std::memcmp(all.data(), inOrder.data(), inOrder.size() * sizeof(ComplexValue)), 0) << c.why;
            // The same buffer with other values: nothing of the first pass may be reused.
            const std::vector<ComplexValue> other = RandomValues(c.count, 12u);
            std::copy(other.begin(), other.end(), x.begin());
        }
    }
}

TEST(PrunedFft, RefusesArgumentsOutOfRange) {
    struct Case {
        int count;
        int order;
        int partOrder;
        const char* why;
    };
    const Case cases[] = {
        {1, 31, -1, "order above 30"},
        {1, -1, -1, "negative order"},
        {1025, 10, -1, "more values than points"},
        {-1, 10, -1, "negative count"},
        {16, 10, 11, "parts larger than the transform"},
    };
    for (const Case& c : cases) {
        PrunedFft pruned;
        EXPECT_THROW(pruned.Init(c.count, c.order, c.partOrder), std::invalid_argument) << c.why;
    }
}

} // namespace
} // namespace zel
