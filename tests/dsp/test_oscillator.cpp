#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/oscillator.h"

namespace zel {
namespace {

std::vector<ComplexValue> Ramp(int count) {
    std::vector<ComplexValue> v(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        v[n] = {100.0 + n * 0.37, -50.0 + n * 1.13};
    }
    return v;
}

TEST(Oscillator, QuarterRateTurnsByExactRightAngles) {
    Oscillator o{4, 1.0, 0.0, 0};
    std::vector<ComplexValue> block(4, ComplexValue{3.0, 5.0});
    MixInPlace(o, block.data(), 4);
    const ComplexValue expected[4] = {{3.0, 5.0}, {-5.0, 3.0}, {-3.0, -5.0}, {5.0, -3.0}};
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(block[n].re, expected[n].re) << n;
        EXPECT_EQ(block[n].im, expected[n].im) << n;
    }
    EXPECT_EQ(o.counter, 4);
}

TEST(Oscillator, MixFromIqRotatesTheConvertedSample) {
    Oscillator o{4, 1.0, 0.0, 1};
    const IqSample in{3, 5};
    ComplexValue out{};
    MixFromIq(o, &in, &out, 1);
    EXPECT_EQ(out.re, -5.0);
    EXPECT_EQ(out.im, 3.0);
}

TEST(Oscillator, TwoCallsEqualOneAndRewindRepeatsAngles) {
    const std::vector<ComplexValue> input = Ramp(200);
    Oscillator whole{96000, -1234.0, 0.25, 0};
    std::vector<ComplexValue> once = input;
    MixInPlace(whole, once.data(), 200);
    EXPECT_EQ(whole.counter, 200);

    Oscillator split{96000, -1234.0, 0.25, 0};
    std::vector<ComplexValue> twice = input;
    MixInPlace(split, twice.data(), 100);
    MixInPlace(split, twice.data() + 100, 100);
    for (int n = 0; n < 200; ++n) {
        ASSERT_EQ(once[n].re, twice[n].re) << n;
        ASSERT_EQ(once[n].im, twice[n].im) << n;
    }

    // Moving the counter back by k repeats the angles of the last k samples of the first call.
    const int k = 30;
    Oscillator rewound{96000, -1234.0, 0.25, 0};
    std::vector<ComplexValue> first = input;
    MixInPlace(rewound, first.data(), 100);
    rewound.counter -= k;
    std::vector<ComplexValue> again(input.begin() + (100 - k), input.begin() + 100);
    MixInPlace(rewound, again.data(), k);
    for (int n = 0; n < k; ++n) {
        ASSERT_EQ(again[n].re, first[100 - k + n].re) << n;
        ASSERT_EQ(again[n].im, first[100 - k + n].im) << n;
    }
}

TEST(Oscillator, TinyShiftIsBypassed) {
    // A rotation would chop these parts; the bypass leaves them as they are.
    std::vector<ComplexValue> block = {{1e-9, -3e-9}, {7.5, 0.1}};
    const std::vector<ComplexValue> before = block;
    Oscillator o{96000, 1e-9, 1e-9, 5};
    MixInPlace(o, block.data(), 2);
    EXPECT_EQ(o.counter, 7);
    for (std::size_t n = 0; n < block.size(); ++n) {
        EXPECT_EQ(block[n].re, before[n].re);
        EXPECT_EQ(block[n].im, before[n].im);
    }
    // Just above the threshold the oscillator does rotate (and chops the tiny parts).
    Oscillator turning{96000, 0.0, 2e-8, 0};
    MixInPlace(turning, block.data(), 1);
    EXPECT_EQ(block[0].re, 0.0);
}

TEST(Oscillator, MixToIqTruncatesSaturatesAndZeroesNaN) {
    struct Case {
        double value;
        std::int16_t expected;
    };
    const Case cases[] = {
        {32767.9, 32767},  {-0.7, 0},        {40000.0, 32767},   {1e10, 32767},
        {-40000.0, -32768}, {-32768.9, -32768}, {-1.9, -1},       {12.99, 12},
        {-32768.0, -32768}, {32766.999, 32766}, {-0.0, 0},        {-32767.5, -32767},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 32767},
        {-std::numeric_limits<double>::infinity(), -32768},
    };
    for (const Case& c : cases) {
        Oscillator o{96000, 0.0, 0.0, 0};
        const ComplexValue in{c.value, -c.value};
        IqSample out{};
        MixToIq(o, &in, &out, 1);
        EXPECT_EQ(out.i, c.expected) << c.value;
        EXPECT_EQ(out.q, SaturateToInt16(-c.value)) << c.value;
        EXPECT_EQ(o.counter, 1);
    }
}

TEST(Oscillator, DownThenUpReturnsTheSampleWithinOneStep) {
    std::vector<IqSample> in(1000);
    for (int n = 0; n < 1000; ++n) {
        in[n] = {static_cast<std::int16_t>(n * 37 - 16000), static_cast<std::int16_t>(12000 - n * 23)};
    }
    Oscillator down{96000, 1500.0, 0.0, 0};
    Oscillator up{96000, -1500.0, 0.0, 0};
    std::vector<ComplexValue> mixed(1000);
    std::vector<IqSample> out(1000);
    MixFromIq(down, in.data(), mixed.data(), 1000);
    MixToIq(up, mixed.data(), out.data(), 1000);
    for (int n = 0; n < 1000; ++n) {
        ASSERT_LE(std::abs(out[n].i - in[n].i), 1) << n;
        ASSERT_LE(std::abs(out[n].q - in[n].q), 1) << n;
    }
}

// A shift and its mirror (negated frequency and phase, same counter) from one set of phasors, for all three
// mixers, against the plain mixers; counters far from 0 give large angles.
TEST(Oscillator, TabledAndMirroredPhasorsGiveThePlainMixersBits) {
    struct Case {
        double frequency;
        double phase;
        std::int64_t counter;
    };
    // The last ones: a phase without a frequency (every angle is the phase; at a right angle the cosine is chopped),
    // of both zeros' signs, and an oscillator bypassed.
    const Case cases[] = {{-1500.0, 0.0, 0},        {1234.5, 0.7, 123456789},        {37.0, -2.0, -5000},
                          {-0.3, 1e-9, 99},         {0.0, 0.7, 123456789},           {-0.0, 1.5707963267948966, 0},
                          {0.0, -3.0, 5},           {0.0, 0.0, 7},
                          {-1500.0, 0.5, (std::int64_t{1} << 53) - 4000}}; // counters where doubles stop counting
    const int count = 4099; // phasors are made in chunks: a partial one at the end
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(-20000.0, 20000.0);
    std::vector<ComplexValue> values(count);
    for (ComplexValue& z : values) {
        z = {uniform(random), uniform(random)};
    }
    std::vector<IqSample> iq(count);
    for (int i = 0; i < count; ++i) {
        iq[static_cast<std::size_t>(i)] = {static_cast<std::int16_t>(values[static_cast<std::size_t>(i)].re),
                                           static_cast<std::int16_t>(values[static_cast<std::size_t>(i)].im)};
    }
    for (const Case& c : cases) {
        const Oscillator tabled{96000, c.frequency, c.phase, c.counter};
        const Oscillator mirror{96000, -c.frequency, -c.phase, c.counter};
        std::vector<ComplexValue> phasors(count);
        OscillatorPhasors(tabled, phasors.data(), count);
        for (const bool mirrored : {false, true}) {
            const Oscillator base = mirrored ? mirror : tabled;
            Oscillator a = base, b = base;
            std::vector<ComplexValue> plain(count), reused(count);
            MixFromIq(a, iq.data(), plain.data(), count);
            MixFromIq(b, iq.data(), reused.data(), count, phasors.data(), mirrored);
            EXPECT_EQ(std::memcmp(plain.data(), reused.data(), count * sizeof(ComplexValue)), 0) << c.frequency << " " << mirrored;
            EXPECT_EQ(a.counter, b.counter);
            plain = values;
            reused = values;
            a.counter = base.counter;
            b.counter = base.counter;
            MixInPlace(a, plain.data(), count);
            MixInPlace(b, reused.data(), count, phasors.data(), mirrored);
            EXPECT_EQ(std::memcmp(plain.data(), reused.data(), count * sizeof(ComplexValue)), 0) << c.frequency << " " << mirrored;
            // Into another array: the values a mix in place leaves.
            std::vector<ComplexValue> into(count, ComplexValue{-1.0, -1.0});
            Oscillator d = base;
            MixInto(d, values.data(), into.data(), count, phasors.data(), mirrored);
            EXPECT_EQ(std::memcmp(plain.data(), into.data(), count * sizeof(ComplexValue)), 0) << c.frequency << " " << mirrored;
            EXPECT_EQ(d.counter, a.counter);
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

namespace zel {
namespace {

// Stepped phasors: OscillatorPhasors' bits at every kSteppedExactEvery-th sample of a call and close to them
// everywhere, for small and large counters, slow and fast oscillators, calls of any length. Close: 1e-12 plus the
// exact phasors' own rounding, which grows with the angle (an angle of 1e10 rad is only known to about 2e-6 rad;
// the stepped phasors turn smoothly between exact points, so they differ from the exact ones by that rounding).
TEST(Oscillator, SteppedPhasorsStayWithinRoundingOfTheExactOnes) {
    struct Case {
        std::int64_t rate;
        double frequency;
        double phase;
        std::int64_t counter;
        int count;
    };
    const Case cases[] = {{96000, -1500.0, 0.0, 0, 20000},         {1000000, 100000.0, 0.3, 123456789, 70000},
                          {10000000, 4999999.0, -2.0, 4000000000LL, 1000}, {48000, 0.01, 0.0, 7, 3},
                          {2000000, 333333.3, 1.0, 99, 257}};
    for (const Case& c : cases) {
        const Oscillator o{c.rate, c.frequency, c.phase, c.counter};
        std::vector<ComplexValue> exact(static_cast<std::size_t>(c.count)), stepped(exact.size());
        OscillatorPhasors(o, exact.data(), c.count);
        OscillatorPhasorsStepped(o, stepped.data(), c.count);
        double worst = 0.0;
        for (int n = 0; n < c.count; ++n) {
            const ComplexValue& a = exact[static_cast<std::size_t>(n)];
            const ComplexValue& b = stepped[static_cast<std::size_t>(n)];
            worst = std::max(worst, std::hypot(a.re - b.re, a.im - b.im));
            if (n % kSteppedExactEvery == 0) {
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c.frequency << " Hz, sample " << n;
            }
        }
        const double largest = std::fabs(static_cast<double>(c.counter + c.count) * c.frequency * 6.283185307179586 /
                                         static_cast<double>(c.rate)) + std::fabs(c.phase);
        EXPECT_LT(worst, 1e-12 + 4.0 * largest * std::numeric_limits<double>::epsilon()) << c.frequency << " Hz";
    }
}

} // namespace
} // namespace zel

namespace zel {
namespace {

// Turning along a line agrees with Turn value by value (within Turn's own rounding of the angle), for evenly spaced
// instants (the stepped turns), instants with changing spacing, and lines steep and flat.
TEST(Oscillator, TurnAlongLineAgreesWithTurn) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> jitter(0.0, 3.0);
    for (const bool even : {true, false}) {
        for (const double slope : {0.0, 1e-4, 0.7853981633974483, -2.5}) {
            const int count = 1000;
            std::vector<double> instants(count);
            std::vector<ComplexValue> values(count);
            for (int i = 0; i < count; ++i) {
                instants[i] = 1000.0 + 8.0 * i + (even ? 0.0 : std::floor(jitter(random)));
                values[i] = {std::cos(0.1 * i) * 3.0, std::sin(0.37 * i) - 1.0};
            }
            std::vector<ComplexValue> turned = values;
            TurnAlongLine(turned.data(), instants.data(), count, 0.3, slope);
            for (int i = 0; i < count; ++i) {
                const double angle = 0.3 + slope * instants[i];
                const ComplexValue expected = Turn(values[i], angle);
                // Turn's own angle is rounded to a few units in the last place of its size.
                const double tolerance = std::hypot(values[i].re, values[i].im) *
                                         (1e-13 + 4.0 * std::fabs(angle) * std::numeric_limits<double>::epsilon());
                ASSERT_NEAR(turned[i].re, expected.re, tolerance) << (even ? "even" : "uneven") << " slope " << slope << " " << i;
                ASSERT_NEAR(turned[i].im, expected.im, tolerance) << (even ? "even" : "uneven") << " slope " << slope << " " << i;
            }
        }
    }
}

} // namespace
} // namespace zel
