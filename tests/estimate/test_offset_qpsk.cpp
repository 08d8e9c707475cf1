// Offset-QPSK carrier and timing from the two lines of the squared block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "design/pulse.h"
#include "estimate/carrier.h"
#include "estimate/offset_qpsk.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;

// Offset QPSK at sps samples per symbol: real-rail symbols at delay + i sps, imaginary-rail ones half a symbol
// later, root-raised-cosine pulses, on a carrier of frequency f (Hz at rate) and phase phi, plus noise.
std::vector<ComplexValue> OffsetQpsk(int count, int sps, int delay, double f, double phi, double rate, unsigned seed,
                                     double noise) {
    int length = 0;
    const std::vector<double> pulse = RootRaisedCosine(0.35, sps, length);
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    std::vector<double> re(static_cast<std::size_t>(count), 0.0);
    std::vector<double> im(static_cast<std::size_t>(count), 0.0);
    for (int s = -length / sps - 1; s * sps < count + length; ++s) {
        const double a = (random() & 1) != 0 ? 1.0 : -1.0;
        const double b = (random() & 1) != 0 ? 1.0 : -1.0;
        for (int t = 0; t < length; ++t) {
            const int i = s * sps + delay + t - length / 2;
            if (i >= 0 && i < count) {
                re[static_cast<std::size_t>(i)] += a * pulse[static_cast<std::size_t>(t)];
            }
            const int j = i + sps / 2;
            if (j >= 0 && j < count) {
                im[static_cast<std::size_t>(j)] += b * pulse[static_cast<std::size_t>(t)];
            }
        }
    }
    std::vector<ComplexValue> out(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        const double angle = 2.0 * kPi * f * n / rate + phi;
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const auto k = static_cast<std::size_t>(n);
        out[k] = {(re[k] * c - im[k] * s) * 1000.0 + gauss(random), (re[k] * s + im[k] * c) * 1000.0 + gauss(random)};
    }
    return out;
}

TEST(OffsetQpsk, RecoversFrequencyPhaseAndTiming) {
    // 96 kHz, 2400 Bd (40 samples per symbol), blocks of 2^14 in the carrier search's 2^17-point spectra (bins
    // 0.73 Hz apart at 2f, so 0.37 Hz in f before the parabola). Phases and delays are kept where neither line's
    // angle 2 phi -+ 2 pi S tau wraps, so the estimate is the generated value and not its rail-swapped twin.
    struct Case {
        double f;    // Hz
        double phi;  // rad
        int delay;   // samples
        double noise;
    };
    const Case cases[] = {{37.3, 0.2, 7, 0.0}, {-120.45, -0.5, 0, 20.0}, {0.0, 0.6, -9, 20.0}, {3.9, 0.05, 13, 60.0}};
    const std::int64_t rate = 96000;
    const double S = 2400.0;
    const int order = LookupModulation(rate, 9, 1.0).fftOrder;
    ASSERT_EQ(order, 17);
    for (const Case& c : cases) {
        const std::vector<ComplexValue> block = OffsetQpsk(16384, 40, c.delay, c.f, c.phi, 96000.0, 5, c.noise);
        const OffsetQpskEstimate e = EstimateOffsetQpsk(block.data(), 16384, order, rate, S);
        // Measured within 0.06 Hz (a sixth of a bin of f), 0.045 rad and 0.08 samples.
        EXPECT_NEAR(e.frequency, c.f, 0.1) << c.f;
        EXPECT_NEAR(e.phase, c.phi, 0.07) << c.f;
        EXPECT_NEAR(e.timing * 96000.0, static_cast<double>(c.delay), 0.3) << c.f; // in samples
    }
}

TEST(OffsetQpsk, OnlyTheFirstSpectrumSizeOfSamplesIsUsed) {
    // A block longer than the spectrum: what lies beyond 2^order samples does not count.
    std::vector<ComplexValue> block = OffsetQpsk(8192, 8, 2, 25.0, 0.1, 8000.0, 9, 0.0);
    const OffsetQpskEstimate first = EstimateOffsetQpsk(block.data(), 8192, 12, 8000, 1000.0);
    for (std::size_t n = 4096; n < block.size(); ++n) {
        block[n] = {1e6, -1e6};
    }
    const OffsetQpskEstimate again = EstimateOffsetQpsk(block.data(), 8192, 12, 8000, 1000.0);
    EXPECT_EQ(first.frequency, again.frequency);
    EXPECT_EQ(first.phase, again.phase);
    EXPECT_EQ(first.timing, again.timing);
}

static_assert(std::is_nothrow_move_constructible_v<OffsetQpskScratch> &&
              std::is_nothrow_move_assignable_v<OffsetQpskScratch>);

// One scratch serving blocks of several lengths gives the bits of a fresh one, within the bytes BytesFor gives.
TEST(OffsetQpsk, ReusedScratchGivesTheBitsOfAFreshOneWithinItsBytes) {
    OffsetQpskScratch shared;
    std::size_t most = 0;
    for (const int count : {16384, 4096, 8192}) {
        const std::vector<ComplexValue> block = OffsetQpsk(count, 8, 3, 12.5, 0.2, 96000.0, 4, 20.0);
        OffsetQpskScratch fresh;
        const OffsetQpskEstimate alone = EstimateOffsetQpsk(block.data(), count, 17, 96000, 12000.0, fresh);
        const OffsetQpskEstimate reused = EstimateOffsetQpsk(block.data(), count, 17, 96000, 12000.0, shared);
        EXPECT_EQ(reused.frequency, alone.frequency) << count;
        EXPECT_EQ(reused.phase, alone.phase) << count;
        EXPECT_EQ(reused.timing, alone.timing) << count;
        EXPECT_LE(fresh.HeldBytes(), OffsetQpskScratch::BytesFor(count, 17)) << count;
        most = std::max(most, OffsetQpskScratch::BytesFor(count, 17));
    }
    EXPECT_LE(shared.HeldBytes(), most);
}

TEST(OffsetQpsk, SilentBlockGivesFiniteZeros) {
    const std::vector<ComplexValue> zeros(4096, ComplexValue{0.0, 0.0});
    const OffsetQpskEstimate e = EstimateOffsetQpsk(zeros.data(), 4096, 13, 8000, 1000.0);
    // Every product is 0: position 0, the most negative frequency, and no phase to take.
    EXPECT_EQ(e.frequency, -2000.0);
    EXPECT_EQ(e.phase, 0.0);
    EXPECT_EQ(e.timing, 0.0);
}

} // namespace
} // namespace zel
