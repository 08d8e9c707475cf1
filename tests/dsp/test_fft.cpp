// ZelCTCFFT: the transform identities the stages rely on (analytic tier, tolerances from the rounding of an
// N-point FFT), scaling flags, and bit-identity of the in-place, out-of-place and unaligned paths; the per-process
// transform counts (off by default, per size and direction, from any thread, the same bits either way).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/fft.h"

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Sizes from a single point up to the largest the identities are checked at.
const int kOrders[] = {0, 1, 2, 3, 5, 10, 14, 17, 20};

AlignedComplexBuffer RandomBlock(int order, unsigned seed) {
    const std::size_t n = std::size_t{1} << order;
    AlignedComplexBuffer block(n);
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        block[i] = {uniform(random), uniform(random)};
    }
    return block;
}

bool SameBits(const ComplexValue* a, const ComplexValue* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(ComplexValue)) == 0;
}

// A few units of rounding per butterfly stage.
double Tolerance(int order) { return 4e-16 * (order + 1); }

class FftIdentities : public ::testing::TestWithParam<int> {};

TEST_P(FftIdentities, ImpulseGivesOnesAndOnesGiveImpulse) {
    const int order = GetParam();
    const std::size_t n = std::size_t{1} << order;
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);

    AlignedComplexBuffer x(n);
    x[0] = {1.0, 0.0};
    EXPECT_EQ(fft.ForwardInPlace(x.data()), 0);
    double worst = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        worst = std::fmax(worst, std::hypot(x[k].re - 1.0, x[k].im));
    }
    EXPECT_LE(worst, Tolerance(order));

    for (std::size_t k = 0; k < n; ++k) {
        x[k] = {1.0, 0.0};
    }
    EXPECT_EQ(fft.InverseInPlace(x.data()), 0);
    worst = std::hypot(x[0].re - 1.0, x[0].im);
    for (std::size_t i = 1; i < n; ++i) {
        worst = std::fmax(worst, std::hypot(x[i].re, x[i].im));
    }
    EXPECT_LE(worst, Tolerance(order));
}

TEST_P(FftIdentities, RoundTripReturnsTheInput) {
    const int order = GetParam();
    const std::size_t n = std::size_t{1} << order;
    const AlignedComplexBuffer original = RandomBlock(order, 11u + static_cast<unsigned>(order));
    AlignedComplexBuffer x = RandomBlock(order, 11u + static_cast<unsigned>(order));
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(x.data());
    fft.InverseInPlace(x.data());
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        worst = std::fmax(worst, std::hypot(x[i].re - original[i].re, x[i].im - original[i].im));
    }
    EXPECT_LE(worst, Tolerance(order));
}

// Forward and in-place forward run the same plan: identical bits, and the out-of-place source stays as it was.
TEST_P(FftIdentities, OutOfPlaceEqualsInPlaceAndLeavesTheSource) {
    const int order = GetParam();
    const std::size_t n = std::size_t{1} << order;
    const AlignedComplexBuffer original = RandomBlock(order, 5);
    AlignedComplexBuffer source = RandomBlock(order, 5);
    AlignedComplexBuffer outOfPlace(n);
    AlignedComplexBuffer inPlace = RandomBlock(order, 5);
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);

    fft.Forward(source.data(), outOfPlace.data());
    fft.ForwardInPlace(inPlace.data());
    EXPECT_TRUE(SameBits(outOfPlace.data(), inPlace.data(), n));
    EXPECT_TRUE(SameBits(source.data(), original.data(), n));

    fft.Inverse(outOfPlace.data(), source.data());
    fft.InverseInPlace(inPlace.data());
    EXPECT_TRUE(SameBits(source.data(), inPlace.data(), n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftIdentities, ::testing::ValuesIn(kOrders));

TEST(Fft, ToneInBinThreeGivesNThere) {
    // From 4 points on, the smallest size with a bin 3.
    for (int order : {2, 3, 5, 10, 14, 17, 20}) {
        const std::size_t n = std::size_t{1} << order;
        ZelCTCFFT fft;
        fft.Init(order, kFftDivideInverse, kFftHintFast);

        // e^(+j 2 pi 3 n / N): its positive exponent meets the negative exponent of the forward transform.
        AlignedComplexBuffer x(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double angle = kTwoPi * static_cast<double>((3 * i) % n) / static_cast<double>(n);
            x[i] = {std::cos(angle), std::sin(angle)};
        }
        fft.ForwardInPlace(x.data());
        const double size = static_cast<double>(n);
        double worst = std::hypot(x[3].re - size, x[3].im);
        for (std::size_t k = 0; k < n; ++k) {
            if (k != 3) {
                worst = std::fmax(worst, std::hypot(x[k].re, x[k].im));
            }
        }
        EXPECT_LE(worst / size, Tolerance(order)) << order;
    }
}

// A block that is not on the engine's alignment goes through the engine's scratch buffer with the same plan; a
// second engine of the same size shares the plan. Both give the same bits.
TEST(Fft, UnalignedBlocksAndOtherEnginesGiveTheSameBits) {
    const int order = 12;
    const std::size_t n = std::size_t{1} << order;
    const AlignedComplexBuffer original = RandomBlock(order, 3);
    AlignedComplexBuffer expected = RandomBlock(order, 3);
    ZelCTCFFT first;
    first.Init(order, kFftDivideInverse, kFftHintFast);
    first.ForwardInPlace(expected.data());

    AlignedComplexBuffer storage(n + 1);
    ComplexValue* shifted = storage.data() + 1; // 16 bytes past a 64-byte boundary
    std::memcpy(shifted, original.data(), n * sizeof(ComplexValue));
    ZelCTCFFT second;
    second.Init(order, kFftDivideInverse, kFftHintFast);
    second.ForwardInPlace(shifted);
    EXPECT_TRUE(SameBits(shifted, expected.data(), n));

    AlignedComplexBuffer destination(n + 2);
    second.Forward(original.data(), destination.data() + 2); // 32 bytes past
    EXPECT_TRUE(SameBits(destination.data() + 2, expected.data(), n));
}

// Engines made and used on several threads at once, for sizes not planned before, match one made here.
TEST(Fft, ConcurrentCreationGivesTheSameBits) {
    const int orders[] = {13, 15, 16, 18}; // sizes no other test here plans
    std::vector<AlignedComplexBuffer> results;
    for (int order : orders) {
        results.push_back(RandomBlock(order, 17));
    }
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < results.size(); ++j) {
        threads.emplace_back([&results, &orders, j] {
            ZelCTCFFT fft;
            fft.Init(orders[j], kFftDivideInverse, kFftHintFast);
            fft.ForwardInPlace(results[j].data());
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t j = 0; j < results.size(); ++j) {
        AlignedComplexBuffer expected = RandomBlock(orders[j], 17);
        ZelCTCFFT fft;
        fft.Init(orders[j], kFftDivideInverse, kFftHintFast);
        fft.ForwardInPlace(expected.data());
        EXPECT_TRUE(SameBits(results[j].data(), expected.data(), std::size_t{1} << orders[j])) << orders[j];
    }
}

// Flags 1 and 8 scale the other way or not at all; powers of two make the scaled values exact.
TEST(Fft, ScalingFlags) {
    struct Case {
        int flag;
        double forwardBin;  // every bin of the forward transform of a unit impulse
        double inverseZero; // entry 0 of the inverse transform of a block of ones
    };
    const Case cases[] = {
        {kFftDivideInverse, 1.0, 1.0},
        {kFftDivideForward, 1.0 / 8.0, 8.0},
        {kFftNoScaling, 1.0, 8.0},
    };
    for (const Case& c : cases) {
        ZelCTCFFT fft;
        fft.Init(3, c.flag, kFftHintFast);
        AlignedComplexBuffer x(8);
        x[0] = {1.0, 0.0};
        fft.ForwardInPlace(x.data());
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(x[k].re, c.forwardBin) << "flag " << c.flag << " bin " << k;
            EXPECT_EQ(x[k].im, 0.0) << "flag " << c.flag << " bin " << k;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            x[k] = {1.0, 0.0};
        }
        fft.InverseInPlace(x.data());
        EXPECT_EQ(x[0].re, c.inverseZero) << "flag " << c.flag;
    }
}

TEST(Fft, RefusesWhatItCannotServe) {
    struct Case {
        int order;
        int flag;
        const char* reason;
    };
    const Case cases[] = {
        {-1, kFftDivideInverse, "negative order"},
        {31, kFftDivideInverse, "2^31 points exceed FFTW's int size"},
        {4, 4, "division by the square root of N is not offered"},
        {4, 0, "no scaling flag"},
    };
    for (const Case& c : cases) {
        ZelCTCFFT fft;
        EXPECT_THROW(fft.Init(c.order, c.flag, kFftHintFast), std::invalid_argument) << c.reason;
    }

    // Before Init a transform reports its state and leaves the block alone.
    ZelCTCFFT fft;
    ComplexValue block[2] = {{1.0, 2.0}, {3.0, 4.0}};
    EXPECT_EQ(fft.ForwardInPlace(block), kFftNotInitialised);
    EXPECT_EQ(block[0].re, 1.0);
    EXPECT_EQ(block[1].im, 4.0);
}

// Counting switched on for one test, and off with the counts cleared after it.
class CountingOn {
public:
    CountingOn() {
        ResetFftCounts();
        SetFftCounting(true);
    }
    ~CountingOn() {
        SetFftCounting(false);
        ResetFftCounts();
    }
    CountingOn(const CountingOn&) = delete;
    CountingOn& operator=(const CountingOn&) = delete;
};

bool SameCounts(const std::vector<FftCount>& a, const std::vector<FftCount>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].order != b[i].order || a[i].forward != b[i].forward || a[i].inverse != b[i].inverse) {
            return false;
        }
    }
    return true;
}

TEST(FftCounts, OffByDefault) {
    if (std::getenv("ZELCANCEL_FFT_COUNTS") != nullptr) {
        GTEST_SKIP() << "ZELCANCEL_FFT_COUNTS is set in this test's environment";
    }
    EXPECT_FALSE(FftCountsEnabled());
    AlignedComplexBuffer x = RandomBlock(6, 5u);
    ZelCTCFFT fft;
    fft.Init(6, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(x.data());
    fft.InverseInPlace(x.data());
    EXPECT_TRUE(FftCounts().empty());
}

TEST(FftCounts, CountsEverySizeAndDirection) {
    const CountingOn counting;
    const AlignedComplexBuffer source = RandomBlock(10, 21u);
    AlignedComplexBuffer x = RandomBlock(10, 21u);
    AlignedComplexBuffer y((std::size_t{1} << 10) + 1); // one more, for the unaligned block at y + 1
    ZelCTCFFT small;
    small.Init(3, kFftDivideInverse, kFftHintFast);
    ZelCTCFFT large;
    large.Init(10, kFftNoScaling, kFftHintFast);
    ZelCTCFFT idle; // never initialised: transforms nothing, counts nothing
    for (int k = 0; k < 3; ++k) {
        small.ForwardInPlace(x.data());
    }
    small.Inverse(x.data(), y.data());
    large.Forward(source.data(), y.data());
    large.InverseInPlace(y.data());
    large.InverseInPlaceUnscaled(y.data());
    large.ForwardInPlace(y.data() + 1); // unaligned: through the scratch buffer, one transform all the same
    EXPECT_EQ(idle.ForwardInPlace(x.data()), kFftNotInitialised);
    const std::vector<FftCount> expected = {{3, 3, 1}, {10, 2, 2}};
    EXPECT_TRUE(SameCounts(FftCounts(), expected));

    ResetFftCounts();
    EXPECT_TRUE(FftCounts().empty());
    SetFftCounting(false);
    large.ForwardInPlace(y.data());
    EXPECT_TRUE(FftCounts().empty());
}

TEST(FftCounts, ThreadsCountEveryTransformAndBitsStayTheSame) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    const AlignedComplexBuffer source = RandomBlock(5, 8u);
    AlignedComplexBuffer uncounted(32);
    ZelCTCFFT fft;
    fft.Init(5, kFftDivideInverse, kFftHintFast);
    fft.Forward(source.data(), uncounted.data());

    const CountingOn counting;
    std::vector<AlignedComplexBuffer> results;
    for (int t = 0; t < kThreads; ++t) {
        results.emplace_back(32);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&source, &results, t] {
            ZelCTCFFT own;
            own.Init(5, kFftDivideInverse, kFftHintFast);
            AlignedComplexBuffer scratch(32);
            for (int k = 0; k < kPerThread; ++k) {
                own.Forward(source.data(), scratch.data());
                own.InverseInPlace(scratch.data());
            }
            own.Forward(source.data(), results[static_cast<std::size_t>(t)].data());
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<FftCount> expected = {{5, kThreads * (kPerThread + 1), kThreads * kPerThread}};
    EXPECT_TRUE(SameCounts(FftCounts(), expected));
    for (const AlignedComplexBuffer& result : results) {
        EXPECT_TRUE(SameBits(result.data(), uncounted.data(), 32));
    }
}

// The environment variable is read once per process, so each value is tried in a process of its own.
struct CountSwitchCase {
    const char* value;
    bool counts;
    const char* reason;
};

const CountSwitchCase kCountSwitchCases[] = {
    {"1", true, "set: counted"},
    {"yes", true, "any value but \"\" or \"0\" switches it on"},
    {"0", false, "0 leaves it off"},
    {"", false, "empty leaves it off"},
};

// In a process of its own: exits with 0 when the transforms below were counted as `counts` says, 1 otherwise.
void TransformAndCheckCounts(bool counts) {
    AlignedComplexBuffer x = RandomBlock(4, 3u);
    ZelCTCFFT fft;
    fft.Init(4, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(x.data());
    fft.InverseInPlace(x.data());
    fft.InverseInPlace(x.data());
    const std::vector<FftCount> expected = {{4, 1, 2}};
    const bool right =
        counts ? FftCountsEnabled() && SameCounts(FftCounts(), expected) : !FftCountsEnabled() && FftCounts().empty();
    std::exit(right ? 0 : 1);
}

TEST(FftCountsDeathTest, EnvironmentVariableSwitchesCountingOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process that reads the variable anew
    const char* outer = std::getenv("ZELCANCEL_FFT_COUNTS");
    const std::string saved = outer != nullptr ? outer : "";
    for (const CountSwitchCase& c : kCountSwitchCases) {
        SCOPED_TRACE(c.reason);
        ASSERT_EQ(setenv("ZELCANCEL_FFT_COUNTS", c.value, 1), 0);
        EXPECT_EXIT(TransformAndCheckCounts(c.counts), ::testing::ExitedWithCode(0), "");
    }
    if (outer != nullptr) {
        setenv("ZELCANCEL_FFT_COUNTS", saved.c_str(), 1);
    } else {
        unsetenv("ZELCANCEL_FFT_COUNTS");
    }
}

} // namespace
} // namespace zel
