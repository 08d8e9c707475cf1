// The forms of the block filters and mixers that reuse work across blocks give the same bits as the plain ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "design/pulse.h"
#include "dsp/block_filter.h"
#include "dsp/oscillator.h"

namespace zel {
namespace {

// Checks that filter and mixer calls fed with precomputed spectra or phasors produce exactly the
// output of the calls that work everything out themselves. Each test draws seeded noise, runs the
// plain and the reusing form on identical input and compares the raw bytes, so even a last-digit
// rounding difference fails. The filter tests build the tap spectrum first, for the same transform
// order that the filtering uses. The mixer test computes one phasor table per oscillator and uses
// it for that oscillator and for its mirror.
std::vector<ComplexValue> Noise(std::size_t count, unsigned seed, double scale) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<ComplexValue> v(count);
    for (ComplexValue& z : v) {
        z = {uniform(random), uniform(random)};
    }
    return v;
}

// Comparing bytes is stricter than comparing values: 0.0 and -0.0 count as different, and NaNs
// match only if their bits do.
bool SameBits(const ComplexValue* a, const ComplexValue* b, std::size_t count) {
    return std::memcmp(a, b, count * sizeof(ComplexValue)) == 0;
}

TEST(ReusedWork, LowpassWithTheTapSpectrumMatchesThePlainFilter) {
    const int order = 10;
    const std::size_t n = std::size_t{1} << order;
    std::vector<double> taps(33);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        // Symmetric taps, smallest in the middle: index 0 gives 1, index 16 gives 1/17, index 17
        // gives 1/16 and index 32 gives 1 again.
        taps[i] = 1.0 / static_cast<double>(1 + (i > 16 ? 32 - i : i));
    }
    const AlignedComplexBuffer spectrum = TapSpectrum(order, taps.data(), static_cast<int>(taps.size()));
    AlignedComplexBuffer scratch(n);
    // A full block, a partial one and a single sample; scratch is shared, so the shorter blocks
    // run with what the longer ones left in it.
    for (const int count : {1024, 700, 1}) {
        const std::vector<ComplexValue> input = Noise(n, static_cast<unsigned>(count), 3000.0);
        // The two outputs start with different contents (0 and 9) and are compared over all n
        // entries, so an entry that either filter leaves unwritten shows up as a mismatch.
        std::vector<ComplexValue> plain(n), reused(n, ComplexValue{9.0, 9.0});
        LowpassFilterBlock(order, input.data(), plain.data(), count, taps.data(), static_cast<int>(taps.size()));
        LowpassFilterBlock(order, input.data(), reused.data(), count, spectrum.data(), static_cast<int>(taps.size()),
                           scratch.data());
        EXPECT_TRUE(SameBits(plain.data(), reused.data(), n)) << count;
    }
}

TEST(ReusedWork, ShapingWithThePulseSpectrumMatchesThePlainShaping) {
    int length = 0;
    const std::vector<double> pulse = RootRaisedCosine(0.35, 8, length);
    for (const int n : {2048, 1500, 1}) {
        const std::vector<ComplexValue> block = Noise(static_cast<std::size_t>(n), static_cast<unsigned>(n), 1.0);
        std::vector<ComplexValue> plain = block, reused = block;
        ShapePulses(plain.data(), n, pulse.data(), length);
        // The order depends on the block length, so spectrum and scratch are rebuilt for each n.
        const int order = ShapingOrder(n, length);
        const AlignedComplexBuffer spectrum = TapSpectrum(order, pulse.data(), length);
        AlignedComplexBuffer scratch(std::size_t{1} << order);
        scratch[0] = {5.0, 5.0}; // leftovers of an earlier block must not matter
        ShapePulses(reused.data(), n, spectrum.data(), length, scratch.data());
        EXPECT_TRUE(SameBits(plain.data(), reused.data(), static_cast<std::size_t>(n))) << n;
    }
}

// A shift and its mirror (negated frequency and phase, same counter) from one set of phasors, for all three
// mixers, against the plain mixers; counters far from 0 give large angles.
TEST(ReusedWork, MirroredPhasorsMatchThePlainMixers) {
    struct Case {
        double frequency;
        double phase;
        std::int64_t counter;
    };
    const Case cases[] = {{-1500.0, 0.0, 0}, {1234.5, 0.7, 123456789}, {37.0, -2.0, -5000}, {-0.3, 1e-9, 99}};
    const int count = 4096;
    // With parts below 20000 in size the casts to 16 bits stay in range, and a pure rotation
    // reaches at most 20000 * sqrt(2), about 28284, still under 32767.
    const std::vector<ComplexValue> values = Noise(count, 3, 20000.0);
    std::vector<IqSample> iq(count);
    for (int i = 0; i < count; ++i) {
        iq[static_cast<std::size_t>(i)] = {static_cast<std::int16_t>(values[static_cast<std::size_t>(i)].re),
                                           static_cast<std::int16_t>(values[static_cast<std::size_t>(i)].im)};
    }
    for (const Case& c : cases) {
        const Oscillator tabled{96000, c.frequency, c.phase, c.counter};
        // Negating frequency and phase at the same counter negates every angle, so the mirror's
        // phasors are the conjugates of the tabled ones.
        const Oscillator mirror{96000, -c.frequency, -c.phase, c.counter};
        std::vector<ComplexValue> phasors(count);
        OscillatorPhasors(tabled, phasors.data(), count);
        for (const bool mirrored : {false, true}) {
            const Oscillator base = mirrored ? mirror : tabled;
            Oscillator a = base, b = base;
            std::vector<ComplexValue> plain(count), reused(count);
            MixFromIq(a, iq.data(), plain.data(), count);
            MixFromIq(b, iq.data(), reused.data(), count, phasors.data(), mirrored);
            EXPECT_TRUE(SameBits(plain.data(), reused.data(), count)) << c.frequency << " " << mirrored;
            EXPECT_EQ(a.counter, b.counter);
            plain = values;
            reused = values;
            // The phasors belong to the starting counter, so both oscillators return to it before
            // the next mixer runs.
            a.counter = base.counter;
            b.counter = base.counter;
            MixInPlace(a, plain.data(), count);
            MixInPlace(b, reused.data(), count, phasors.data(), mirrored);
            EXPECT_TRUE(SameBits(plain.data(), reused.data(), count)) << c.frequency << " " << mirrored;
            std::vector<IqSample> plainIq(count), reusedIq(count);
            a.counter = base.counter;
            b.counter = base.counter;
            MixToIq(a, values.data(), plainIq.data(), count);
            MixToIq(b, values.data(), reusedIq.data(), count, phasors.data(), mirrored);
            EXPECT_EQ(std::memcmp(plainIq.data(), reusedIq.data(), count * sizeof(IqSample)), 0) << c.frequency;
        }
    }
}

} // namespace
} // namespace zel
