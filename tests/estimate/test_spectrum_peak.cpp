// SpectrumPeakSearch against FindPeak over one plain zero-padded transform (analytic tier: the same position, or
// one whose power equals the reference peak's to within rounding; the bin within rounding of the plain one).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dsp/fft.h"
#include "estimate/spectrum_peak.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;
// Powers of two bins that the plain transform and the search make in different ways agree to far better than this
// (relative to the peak's power); a peak this close to another one may come out as either.
constexpr double kTieTolerance = 1e-11;

// The plain transform of x padded to 2^order points, in FFT order.
AlignedComplexBuffer PlainSpectrum(const std::vector<ComplexValue>& x, int order) {
    AlignedComplexBuffer spectrum(std::size_t{1} << order);
    for (std::size_t n = 0; n < x.size(); ++n) {
        spectrum[n] = x[n];
    }
    ZelCTCFFT fft;
    fft.Init(order, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(spectrum.data());
    return spectrum;
}

double PowerOf(ComplexValue v) { return v.re * v.re + v.im * v.im; }

// FindPeak over the positions outside the ranges: position p holds bin p ^ (size / 2).
std::int64_t ReferencePeak(const AlignedComplexBuffer& spectrum, const std::vector<PositionRange>& excluded) {
    const auto size = static_cast<std::int64_t>(spectrum.size());
    std::int64_t best = -1;
    double bestPower = -1.0;
    for (std::int64_t p = 0; p < size; ++p) {
        bool out = false;
        for (const PositionRange& r : excluded) {
            out = out || (p >= r.first && p < r.last);
        }
        const double power = PowerOf(spectrum[static_cast<std::size_t>(p ^ (size / 2))]);
        if (!out && power > bestPower) {
            best = p;
            bestPower = power;
        }
    }
    return best;
}

// Lines of the given amplitudes at fractional bins of the 2^order-point spectrum, plus complex Gaussian noise.
struct Line {
    double bin;
    double amplitude;
};

std::vector<ComplexValue> Block(int count, int order, const std::vector<Line>& lines, double noise, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> phase(-kPi, kPi);
    std::vector<ComplexValue> x(static_cast<std::size_t>(count));
    for (ComplexValue& v : x) {
        v = {noise * gauss(random), noise * gauss(random)};
    }
    const double size = std::ldexp(1.0, order);
    for (const Line& line : lines) {
        const double start = phase(random);
        for (int n = 0; n < count; ++n) {
            const double angle = 2.0 * kPi * line.bin * n / size + start;
            x[static_cast<std::size_t>(n)].re += line.amplitude * std::cos(angle);
            x[static_cast<std::size_t>(n)].im += line.amplitude * std::sin(angle);
        }
    }
    return x;
}

// The search's answer is the reference peak, or ties with it; its bin is the plain transform's bin at that position.
void ExpectReferencePeak(const AlignedComplexBuffer& spectrum, const std::vector<PositionRange>& excluded,
                         const SpectrumPeak& peak, const std::string& why) {
    const auto size = static_cast<std::int64_t>(spectrum.size());
    const std::int64_t reference = ReferencePeak(spectrum, excluded);
    const double referencePower = PowerOf(spectrum[static_cast<std::size_t>(reference ^ (size / 2))]);
    if (peak.position != reference) {
        const double power = PowerOf(spectrum[static_cast<std::size_t>(peak.position ^ (size / 2))]);
        EXPECT_NEAR(power, referencePower, kTieTolerance * referencePower)
            << why << ": position " << peak.position << " instead of " << reference;
    }
    for (const PositionRange& r : excluded) {
        EXPECT_FALSE(peak.position >= r.first && peak.position < r.last) << why;
    }
    const ComplexValue plain = spectrum[static_cast<std::size_t>(peak.position ^ (size / 2))];
    EXPECT_NEAR(peak.bin.re, plain.re, 1e-12 * std::sqrt(referencePower)) << why;
    EXPECT_NEAR(peak.bin.im, plain.im, 1e-12 * std::sqrt(referencePower)) << why;
    EXPECT_NEAR(peak.power, PowerOf(plain), kTieTolerance * referencePower) << why;
}

// Lines between bins (where the coarse bins miss them by the most), lines on coarse bins, lines close together,
// noise alone, block lengths that are no power of two, and every ratio of fine to coarse bins from 2 up.
TEST(SpectrumPeakSearch, FindsThePlainTransformsPeak) {
    struct Case {
        const char* why;
        int count;
        int order;
        std::vector<Line> lines;
        double noise;
    };
    const std::vector<Case> cases = {
        {"a line half-way between coarse bins", 4096, 16, {{1000.5 * 8, 1.0}}, 1.0},
        {"a line a fine bin off a coarse bin", 4096, 16, {{8001.0, 1.0}}, 0.3},
        {"a line on a coarse bin", 4096, 16, {{-8 * 333.0, 1.0}}, 0.3},
        {"a line between fine bins", 4096, 16, {{12345.37, 1.0}}, 0.3},
        {"two lines a coarse bin apart", 4096, 16, {{5000.5, 1.0}, {5008.5, 0.9}}, 0.1},
        {"a strong and a weak line", 4096, 16, {{-3000.25, 1.0}, {7000.75, 0.05}}, 0.01},
        {"noise alone", 4096, 16, {}, 1.0},
        {"noise alone, long block", 65536, 20, {}, 1.0},
        {"a weak line in noise", 65536, 20, {{-77777.7, 0.02}}, 1.0},
        {"a coarse spectrum of four parts (2^18 points each)", 300000, 21, {{123456.6, 1.0}, {-4000.5, 0.7}}, 1.0},
        {"two fine bins per coarse bin", 8192, 15, {{333.5, 1.0}}, 1.0},
        {"a block of 3000 values", 3000, 16, {{20001.3, 1.0}}, 0.5},
        {"a block of 257 values", 257, 18, {{-1234.5, 1.0}}, 0.2},
        {"a line at the most negative frequency", 4096, 16, {{-32768.0, 1.0}}, 0.2},
        {"a line just below the most positive frequency", 4096, 16, {{32767.3, 1.0}}, 0.2},
    };
    SpectrumPeakSearch search;
    unsigned seed = 1;
    for (const Case& c : cases) {
        for (int trial = 0; trial < 3; ++trial) {
            const std::vector<ComplexValue> x = Block(c.count, c.order, c.lines, c.noise, seed++);
            const AlignedComplexBuffer spectrum = PlainSpectrum(x, c.order);
            ASSERT_TRUE(search.Begin(x.data(), c.count, c.order)) << c.why;
            SpectrumPeak peak;
            ASSERT_TRUE(search.Find({}, peak)) << c.why;
            ExpectReferencePeak(spectrum, {}, peak, c.why);
            // The bound leaves only a few bins to make exactly, where the main lobe spans few fine bins.
            if (search.CoarseSize() * 64 >= (std::int64_t{1} << c.order)) {
                EXPECT_LE(search.ExactBins(), 8) << c.why;
            }
        }
    }
}

// Excluded positions (the notched search's blanking) are never the answer, and the peak among the others is found,
// also where the excluded ranges hold the strongest lines and leave weak ones.
TEST(SpectrumPeakSearch, LeavesExcludedPositionsOut) {
    const int count = 8192;
    const int order = 18;
    const std::int64_t size = std::int64_t{1} << order;
    const std::vector<ComplexValue> x =
        Block(count, order, {{-50000.5, 1.0}, {-49000.25, 0.9}, {40000.0, 0.8}, {1234.5, 0.3}}, 0.1, 7);
    const AlignedComplexBuffer spectrum = PlainSpectrum(x, order);
    const auto around = [size](double bin) {
        const auto p = static_cast<std::int64_t>(std::floor(bin)) + size / 2;
        return PositionRange{p - 1000, p + 1000};
    };
    const std::vector<std::vector<PositionRange>> exclusions = {
        {around(-50000.5)},
        {around(-50000.5), around(-49000.25)},
        {around(-50000.5), around(-49000.25), around(40000.0)},
        {{0, size / 2 - 2000}, {size / 2 + 2000, size}},
        {{0, 1}, around(-49000.25), {size - 1, size}},
    };
    SpectrumPeakSearch search;
    ASSERT_TRUE(search.Begin(x.data(), count, order));
    for (std::size_t i = 0; i < exclusions.size(); ++i) {
        SpectrumPeak peak;
        ASSERT_TRUE(search.Find(exclusions[i], peak)) << "exclusion " << i;
        ExpectReferencePeak(spectrum, exclusions[i], peak, "exclusion " + std::to_string(i));
    }
}

// Two lines of equal amplitude on fine bins: their powers agree to rounding, and the answer is one of them.
TEST(SpectrumPeakSearch, EqualPeaksGiveEither) {
    const int count = 4096;
    const int order = 17;
    SpectrumPeakSearch search;
    for (const double second : {3001.0, -2999.0, -20001.0}) {
        const std::vector<ComplexValue> x = Block(count, order, {{1001.0, 1.0}, {second, 1.0}}, 0.0, 3);
        const AlignedComplexBuffer spectrum = PlainSpectrum(x, order);
        ASSERT_TRUE(search.Begin(x.data(), count, order));
        SpectrumPeak peak;
        ASSERT_TRUE(search.Find({}, peak));
        ExpectReferencePeak(spectrum, {}, peak, "second line at " + std::to_string(second));
        const std::int64_t bin = peak.position ^ (std::int64_t{1} << (order - 1));
        const std::int64_t signedBin = bin >= (std::int64_t{1} << (order - 1)) ? bin - (std::int64_t{1} << order) : bin;
        EXPECT_TRUE(signedBin == 1001 || signedBin == static_cast<std::int64_t>(second)) << signedBin;
    }
}

// Where the search cannot bound or would not pay, it says so and the caller takes the full spectrum; a block of
// zeros has no peak but position 0, as FindPeak over zeros keeps.
TEST(SpectrumPeakSearch, DeclinesWhatItCannotBound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SpectrumPeakSearch search;
    SpectrumPeak peak;

    std::vector<ComplexValue> x(4096, ComplexValue{0.0, 0.0});
    EXPECT_FALSE(search.Begin(x.data(), SpectrumPeakSearch::kMinimumCount - 1, 16)) << "too short";
    EXPECT_FALSE(search.Begin(x.data(), 4096, 13)) << "one fine bin per coarse bin (count = size / 2)";

    ASSERT_TRUE(search.Begin(x.data(), 4096, 16)) << "zeros";
    ASSERT_TRUE(search.Find({}, peak));
    EXPECT_EQ(peak.position, 0);
    EXPECT_EQ(peak.power, 0.0);
    const std::vector<PositionRange> first{{0, 100}};
    ASSERT_TRUE(search.Find(first, peak));
    EXPECT_EQ(peak.position, 0) << "zeros: position 0 even when excluded, as FindPeak over a blanked spectrum";

    x[5] = {1.0, 0.0}; // an impulse: every bin has the same power, nothing can be ruled out
    ASSERT_TRUE(search.Begin(x.data(), 4096, 16));
    EXPECT_FALSE(search.Find({}, peak)) << "flat spectrum";

    for (const ComplexValue bad : {ComplexValue{nan, 0.0}, ComplexValue{0.0, inf}}) {
        x[17] = bad;
        EXPECT_FALSE(search.Begin(x.data(), 4096, 16)) << "not finite";
    }
}

TEST(SpectrumPeakSearch, BytesCoverTheCoarseSpectrum) {
    // 2^16 values: C = 2^17 coarse bins of 16 + 8 bytes at least.
    EXPECT_GE(SpectrumPeakSearch::BytesFor(65536, 20), std::size_t{131072} * 24);
    EXPECT_LT(SpectrumPeakSearch::BytesFor(65536, 20), std::size_t{131072} * 24 + (std::size_t{16} << 20));
    EXPECT_EQ(SpectrumPeakSearch::BytesFor(65536, 17), 0u) << "declined: one fine bin per coarse bin";
    EXPECT_EQ(SpectrumPeakSearch::BytesFor(100, 20), 0u) << "declined: too short";
}

} // namespace
} // namespace zel
