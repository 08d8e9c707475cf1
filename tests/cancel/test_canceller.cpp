/*
 * Checks an adaptive filter that subtracts a filtered reference from a received signal, one block
 * at a time, adjusting its weights after each sample. The canceller's slots hold three runs of one
 * value per tap: weights, the current filter inputs, and the last reference samples of the
 * previous block, which let the next block continue the stream. Small cases are checked against
 * values worked out by hand. Larger random ones compare two canceller states fed the same data in
 * different ways, or one state with a plain sample-by-sample loop, and the comparisons are exact,
 * since the arithmetic must agree to the last bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cancel/canceller.h"
#include "support/values.h"

namespace zel {
namespace {

// Must equal the tap count MakeChainCanceller sets, because it sizes the expected weights and the
// random slots used with that canceller.
constexpr int kTaps = 5;

// The comparison is exact, with no tolerance. It takes -0 and +0 as equal and fails for NaN even
// against NaN, so the tests that care about signs of zero or about NaN compare in other ways.
void ExpectSame(const ComplexValue& actual, const ComplexValue& expected, const char* what, std::size_t index) {
    EXPECT_EQ(actual.re, expected.re) << what << " " << index;
    EXPECT_EQ(actual.im, expected.im) << what << " " << index;
}

// The length comes from the expected values alone: the pointer must have at least that many
// readable, and anything beyond them goes unchecked.
void ExpectSameValues(const ComplexValue* actual, const std::vector<ComplexValue>& expected, const char* what) {
    for (std::size_t k = 0; k < expected.size(); ++k) {
        ExpectSame(actual[k], expected[k], what, k);
    }
}

const ComplexValue* Weights(const AdaptiveCanceller& c) { return c.slots.data(); }
// The history starts after the weights and the filter inputs, at slot 10 for five taps, and runs
// from oldest to newest. Both pointers look into the slots and are invalid once that vector
// reallocates.
const ComplexValue* History(const AdaptiveCanceller& c) { return c.slots.data() + 2 * c.tapCount; }

std::vector<ComplexValue> RandomBlock(std::mt19937& rng, std::size_t length) {
    std::normal_distribution<double> value(0.0, 1.0);
    std::vector<ComplexValue> block(length);
    for (auto& v : block) {
        // A braced list is evaluated left to right, so the real part is drawn first and a given
        // seed gives the same block on each run.
        v = {value(rng), value(rng)};
    }
    return block;
}

TEST(MakeChainCanceller, FiveTapsStepOneThousandthAllZero) {
    const AdaptiveCanceller c = MakeChainCanceller();
    EXPECT_EQ(c.tapCount, 5);
    EXPECT_EQ(c.stepSize, 0.001);
    EXPECT_EQ(c.extraPasses, 0);
    // Three runs of five: weights, filter inputs, history.
    ASSERT_EQ(c.slots.size(), 15u);
    for (const auto& v : c.slots) {
        EXPECT_EQ(v.re, 0.0);
        EXPECT_EQ(v.im, 0.0);
    }
}

// The first error is 1, so w[0] becomes 0.001. The second output is then 0.001, giving the error
// -0.001 + i, and its step takes w[0] to 0.000999 - 0.001i and w[1] to -0.000001 - 0.001i. The
// third output is conj(w[1]), so the error is 0.000001 - 0.001i. The fourth sees only w[2] =
// 0.000001i and leaves 0.000001i, whose step is too small to count.
TEST(CancelBlock, SixSampleExample) {
    AdaptiveCanceller c = MakeChainCanceller();
    const ComplexValue received[] = {{1.0, 0.0}, {0.0, 1.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
    const ComplexValue reference[] = {{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
    ComplexValue residual[6];
    CancelBlock(c, received, reference, residual, 6);
    ExpectSameValues(residual,
                     {{1.0, 0.0}, {-0.001, 1.0}, {0.000001, -0.001}, {0.0, 0.000001}, {0.0, 0.0}, {0.0, 0.0}},
                     "residual");
    // At the third sample the real part of the steps of w[1] and w[2], 1e-9, is chopped away.
    ExpectSameValues(Weights(c),
                     {{0.000999, -0.001}, {-0.000001, -0.000999}, {0.0, 0.000001}, {0.0, 0.0}, {0.0, 0.0}},
                     "weight");
    // The last five of the six reference samples, oldest first, so the second sample's 1 leads.
    ExpectSameValues(History(c), {{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, "history");
    EXPECT_EQ(c.extraPasses, 0);
}

TEST(CancelBlock, StepsBelowTheChopThresholdLeaveTheWeightsAlone) {
    // Each x conj(e) is 1e-6, and mu times that, 1e-9, is chopped.
    AdaptiveCanceller c = MakeChainCanceller();
    const std::vector<ComplexValue> block(20, ComplexValue{0.001, 0.0});
    std::vector<ComplexValue> residual(block.size());
    CancelBlock(c, block.data(), block.data(), residual.data(), static_cast<int>(block.size()));
    ExpectSameValues(residual.data(), block, "residual");
    ExpectSameValues(Weights(c), std::vector<ComplexValue>(kTaps, ComplexValue{0.0, 0.0}), "weight");
}

TEST(ConjugateDot, ConjugatesTheFirstOperandAndChopsEachTerm) {
    struct Case {
        const char* reason;
        std::vector<ComplexValue> a;
        std::vector<ComplexValue> b;
        ComplexValue expected;
    };
    // In the fourth case adding the small term before chopping would give 2.00000001 rather than
    // 2, which the exact comparison would catch. The last case passes a count of zero, so the
    // pointers of the empty vectors are not to be read.
    const Case cases[] = {
        {"conj(i) i = 1", {{0.0, 1.0}}, {{0.0, 1.0}}, {1.0, 0.0}},
        {"(1 - 2i)(3 + 4i) = 11 - 2i", {{1.0, 2.0}}, {{3.0, 4.0}}, {11.0, -2.0}},
        {"a term of 1e-8 contributes nothing", {{0.0001, 0.0}}, {{0.0001, 0.0}}, {0.0, 0.0}},
        {"the small term is chopped, not the sum", {{0.0001, 0.0}, {1.0, 0.0}}, {{0.0001, 0.0}, {2.0, 3.0}},
         {2.0, 3.0}},
        {"no terms", {}, {}, {0.0, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const ComplexValue s = ConjugateDot(c.a.data(), c.b.data(), static_cast<int>(c.a.size()));
        EXPECT_EQ(s.re, c.expected.re);
        EXPECT_EQ(s.im, c.expected.im);
    }
}

TEST(CancelBlock, ChoppedFilterTermGivesNoOutput) {
    AdaptiveCanceller c = MakeChainCanceller();
    // Weight and input multiply to 1e-8, which is chopped, so the filter output is exactly 0 and
    // the received sample comes through unchanged.
    c.slots[0] = {0.0001, 0.0};
    const ComplexValue reference[] = {{0.0001, 0.0}};
    const ComplexValue received[] = {{0.25, -0.5}};
    ComplexValue residual[1];
    CancelBlock(c, received, reference, residual, 1);
    ExpectSame(residual[0], received[0], "residual", 0);
}

TEST(CancelBlock, AllZeroReferencePassesTheReceivedBlockThrough) {
    std::mt19937 rng(1);
    AdaptiveCanceller c = MakeChainCanceller();
    const auto weights = RandomBlock(rng, kTaps);
    // With nonzero weights a zero output can only come from the zero inputs. The history starts at
    // zero too, so no older sample reaches the filter, and each weight step is 0.
    std::copy(weights.begin(), weights.end(), c.slots.begin());
    const auto received = RandomBlock(rng, 12);
    const std::vector<ComplexValue> reference(received.size(), ComplexValue{0.0, 0.0});
    std::vector<ComplexValue> residual(received.size());
    CancelBlock(c, received.data(), reference.data(), residual.data(), static_cast<int>(received.size()));
    ExpectSameValues(residual.data(), received, "residual");
    ExpectSameValues(Weights(c), weights, "weight");
}

TEST(CancelBlock, HistoryIsTheLastReferenceSamples) {
    std::mt19937 rng(2);
    AdaptiveCanceller c = MakeChainCanceller();
    const auto received = RandomBlock(rng, 9);
    const auto reference = RandomBlock(rng, 9);
    std::vector<ComplexValue> residual(9);
    CancelBlock(c, received.data(), reference.data(), residual.data(), 9);
    ExpectSameValues(History(c), std::vector<ComplexValue>(reference.end() - kTaps, reference.end()), "history");

    // A block shorter than the filter: the newest three of the old history, then the block's two values.
    const auto shortReference = RandomBlock(rng, 2);
    CancelBlock(c, received.data(), shortReference.data(), residual.data(), 2);
    // The first block left reference samples 4 to 8 in the history; two new values push out 4 and
    // 5. Refilling the history from the current block alone would fail for a block shorter than
    // the filter.
    ExpectSameValues(History(c),
                     {reference[6], reference[7], reference[8], shortReference[0], shortReference[1]}, "history");
}

TEST(CancelBlock, BlocksOfAnySizeContinueOneStream) {
    // Weights and history carry over, so any split of a stream gives the residuals and state of one call.
    std::mt19937 rng(3);
    const std::size_t total = 60;
    const auto received = RandomBlock(rng, total);
    const auto reference = RandomBlock(rng, total);

    AdaptiveCanceller whole = MakeChainCanceller();
    whole.stepSize = 0.05; // large enough that the weights move well clear of the chop threshold
    std::vector<ComplexValue> expected(total);
    CancelBlock(whole, received.data(), reference.data(), expected.data(), static_cast<int>(total));

    // Each split adds up to 60, which the assertion below confirms before the results are
    // compared. The short pieces make the filter reach back over several earlier blocks.
    const std::vector<std::vector<int>> splits = {{1, 2, 3, 4, 50}, {7, 5, 1, 1, 6, 40}, {4, 4, 4, 48}};
    for (const auto& sizes : splits) {
        AdaptiveCanceller pieces = MakeChainCanceller();
        pieces.stepSize = 0.05;
        std::vector<ComplexValue> residual(total);
        std::size_t start = 0;
        for (const int size : sizes) {
            CancelBlock(pieces, received.data() + start, reference.data() + start, residual.data() + start, size);
            start += static_cast<std::size_t>(size);
        }
        ASSERT_EQ(start, total);
        ExpectSameValues(residual.data(), expected, "residual");
        ExpectSameValues(pieces.slots.data(), whole.slots, "slot");
    }
}

TEST(CancelBlock, ExtraPassesRepeatTheBlockAndCountDown) {
    std::mt19937 rng(4);
    const auto received = RandomBlock(rng, 16);
    const auto reference = RandomBlock(rng, 16);
    const int count = static_cast<int>(received.size());

    AdaptiveCanceller repeated = MakeChainCanceller();
    repeated.stepSize = 0.05;
    std::vector<ComplexValue> expected(received.size());
    for (int pass = 0; pass < 3; ++pass) {
        // The history is not rewound between calls: the second and third start from the end of the
        // same block, and a further pass must do likewise. The residual is overwritten each time,
        // so the last pass's is the one expected.
        CancelBlock(repeated, received.data(), reference.data(), expected.data(), count);
    }

    AdaptiveCanceller multi = MakeChainCanceller();
    multi.stepSize = 0.05;
    // Two further passes make three in all, to match the three separate calls.
    multi.extraPasses = 2;
    std::vector<ComplexValue> residual(received.size());
    CancelBlock(multi, received.data(), reference.data(), residual.data(), count);
    EXPECT_EQ(multi.extraPasses, 0);
    ExpectSameValues(residual.data(), expected, "residual");
    ExpectSameValues(multi.slots.data(), repeated.slots, "slot");
}

TEST(CancelBlock, EmptyBlockChangesNothing) {
    std::mt19937 rng(5);
    AdaptiveCanceller c = MakeChainCanceller();
    const auto slots = RandomBlock(rng, 3 * kTaps);
    c.slots = slots;
    // A negative count is treated like zero: the residual keeps its 7 and -7, the slots stay as
    // they were, and the pending passes are still cleared. They are set again on each turn because
    // the call resets them.
    for (const int count : {0, -4}) {
        c.extraPasses = 3;
        ComplexValue residual[1] = {{7.0, -7.0}};
        const ComplexValue unused[1] = {{1.0, 1.0}};
        CancelBlock(c, unused, unused, residual, count);
        ExpectSame(residual[0], {7.0, -7.0}, "residual", 0);
        ExpectSameValues(c.slots.data(), slots, "slot");
        EXPECT_EQ(c.extraPasses, 0);
    }
}

// The rule sample by sample as written, for comparison with the canceller's own loops.
void PlainPass(AdaptiveCanceller& c, const ComplexValue* received, const ComplexValue* reference,
               ComplexValue* residual, int count) {
    // Runs a single pass and ignores extraPasses, so it stands for one CancelBlock call only when
    // none are pending. The residual needs an array of its own, because later samples read earlier
    // reference values.
    const int n = c.tapCount;
    ComplexValue* w = c.slots.data();
    ComplexValue* x = w + n;
    ComplexValue* history = w + 2 * n;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < n; ++j) {
            // Inputs run from newest to oldest. For i = 0 and j = 1 this reads history[n - 1], the
            // last sample of the previous block. The distance j - i is at most n - 1, so
            // history[0] is never read.
            x[j] = j <= i ? reference[i - j] : history[n - (j - i)];
        }
        ComplexValue y = {0.0, 0.0};
        for (int j = 0; j < n; ++j) {
            // The term is conj(w) x. Its two products are added first and the sum is chopped, so
            // two products each too small to count can still contribute together.
            y.re = y.re + Chop(w[j].re * x[j].re + w[j].im * x[j].im);
            y.im = y.im + Chop(w[j].re * x[j].im - w[j].im * x[j].re);
        }
        // The error uses the weights from before this sample's update; updating them first would
        // change each residual.
        const ComplexValue e = {received[i].re - y.re, received[i].im - y.im};
        residual[i] = e;
        for (int j = 0; j < n; ++j) {
            // The step is chopped twice, once as x conj(e) and again after scaling by the step
            // size. A product of 1e-6 passes the first, but times 0.001 it is 1e-9 and is dropped
            // by the second.
            const double gRe = Chop(x[j].re * e.re + x[j].im * e.im);
            const double gIm = Chop(x[j].im * e.re - x[j].re * e.im);
            w[j].re = w[j].re + Chop(c.stepSize * gRe);
            w[j].im = w[j].im + Chop(c.stepSize * gIm);
        }
    }
    // Old history and block are joined so that the last n values exist even when the block is
    // shorter than the filter. Copying from the separate vector also avoids overlap while the
    // history is rewritten.
    std::vector<ComplexValue> joined(history, history + n);
    joined.insert(joined.end(), reference, reference + count);
    std::copy(joined.end() - n, joined.end(), history);
}

// Values that put every step near the chop threshold and at the edges of arithmetic: tiny and huge parts, zeros of
// both signs, an infinity and a NaN now and then.
std::vector<ComplexValue> EdgyBlock(std::mt19937& rng, std::size_t length, double scale) {
    std::normal_distribution<double> value(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 99);
    const auto part = [&]() {
        // Four draws in a hundred give a special part: -0, +0, a value exactly at plus or minus
        // the chop threshold, or one around 1e-9. The rest are normal values times the scale.
        const int k = kind(rng);
        if (k == 0) {
            return -0.0;
        }
        if (k == 1) {
            return 0.0;
        }
        if (k == 2) {
            return kChopThreshold * (value(rng) > 0.0 ? 1.0 : -1.0);
        }
        if (k == 3) {
            return 1e-9 * value(rng);
        }
        return scale * value(rng);
    };
    std::vector<ComplexValue> block(length);
    for (auto& v : block) {
        v = {part(), part()};
    }
    return block;
}

// A stream with infinities and NaNs among its values, cut into blocks of every size around the tap count: the same
// residual and state bit for bit (NaN payloads and signs included) as one call, as for any other values.
TEST(CancelBlock, BlocksOfAnySizeGiveTheSameBitsWithNaNs) {
    std::mt19937 rng(21);
    const int total = 300;
    // At 3e4 the step size times the squared input is in the hundreds of millions, so the weights
    // grow without bound and leave the range of a double well within 300 samples. Infinities and
    // NaNs then arise in the filter itself.
    for (const double scale : {1.0, 3e4}) {
        const auto received = EdgyBlock(rng, total, scale);
        const auto reference = EdgyBlock(rng, total, scale);
        AdaptiveCanceller whole = MakeChainCanceller();
        whole.stepSize = 0.3;
        std::vector<ComplexValue> expected(total);
        CancelBlock(whole, received.data(), reference.data(), expected.data(), total);
        for (const int size : {1, 2, 3, 4, 5, 6, 7, 40}) {
            AdaptiveCanceller pieces = MakeChainCanceller();
            pieces.stepSize = 0.3;
            std::vector<ComplexValue> residual(total);
            for (int start = 0; start < total; start += size) {
                // The last piece may be short: blocks of 7 leave 6 samples and blocks of 40 leave
                // 20.
                const int length = std::min(size, total - start);
                CancelBlock(pieces, received.data() + start, reference.data() + start, residual.data() + start, length);
            }
            // Bytes are compared because == would reject equal NaNs and accept zeros of opposite
            // sign.
            EXPECT_EQ(std::memcmp(residual.data(), expected.data(), sizeof(ComplexValue) * total), 0)
                << "blocks of " << size << ", scale " << scale;
            EXPECT_EQ(std::memcmp(pieces.slots.data(), whole.slots.data(), sizeof(ComplexValue) * whole.slots.size()), 0)
                << "blocks of " << size << ", scale " << scale;
        }
    }
}

// A weight of -0 whose step is chopped becomes +0 (-0 + 0 in the rule), for the chain's five taps and steps small and
// large.
TEST(CancelBlock, AChoppedStepTurnsANegativeZeroWeightIntoPositiveZero) {
    // One step size on either side of 1, where the way the steps are formed changes.
    for (const double mu : {0.001, 2.5}) {
        AdaptiveCanceller state = MakeChainCanceller();
        state.stepSize = mu;
        for (int j = 0; j < state.tapCount; ++j) {
            state.slots[static_cast<std::size_t>(j)] = {-0.0, -0.0};
        }
        const std::vector<ComplexValue> received(8, ComplexValue{1.0, -2.0});
        const std::vector<ComplexValue> reference(8, ComplexValue{0.0, 0.0}); // every step is 0
        std::vector<ComplexValue> residual(8);
        CancelBlock(state, received.data(), reference.data(), residual.data(), 8);
        for (int j = 0; j < state.tapCount; ++j) {
            const ComplexValue w = state.slots[static_cast<std::size_t>(j)];
            // Only the sign bit tells the two zeros apart. A loop that skipped the addition for a
            // chopped step would leave -0 here.
            EXPECT_FALSE(std::signbit(w.re) || std::signbit(w.im)) << "weight " << j << ", mu " << mu;
        }
    }
}

// The residual written over the reference (the chain's block keeps one array for both): the same residual and
// state as with arrays of their own, for the chain's five taps, other counts, further passes and short blocks.
TEST(CancelBlock, TheResidualMayOverwriteTheReference) {
    // Each output needs the reference samples just before it, whose places already hold residuals
    // when the array is shared, and each further pass needs the whole block again. The history
    // must also end up with reference samples, not residuals.
    std::mt19937 rng(17);
    for (const int taps : {5, 3}) {
        for (const int extra : {0, 2}) {
            AdaptiveCanceller apart = MakeChainCanceller();
            apart.tapCount = taps;
            // Changing the tap count means resizing the slots to three times as many, since the
            // runs are found by offset. The copy below is taken afterwards, so both states start
            // equal.
            apart.slots.assign(3 * static_cast<std::size_t>(taps), ComplexValue{0.0, 0.0});
            AdaptiveCanceller inPlace = apart;
            for (const int count : {300, 2, 7, 1, 40}) {
                const auto received = EdgyBlock(rng, static_cast<std::size_t>(count), 3e4);
                const auto reference = EdgyBlock(rng, static_cast<std::size_t>(count), 3e4);
                apart.extraPasses = extra;
                // Set for each block, since every call counts the passes down to 0.
                inPlace.extraPasses = extra;
                std::vector<ComplexValue> residual(reference.size());
                CancelBlock(apart, received.data(), reference.data(), residual.data(), count);
                std::vector<ComplexValue> shared = reference;
                CancelBlock(inPlace, received.data(), shared.data(), shared.data(), count);
                SCOPED_TRACE(testing::Message() << taps << " taps, " << extra << " extra passes, " << count);
                ASSERT_TRUE(test::SameValues(shared, residual)) << "residual";
                ASSERT_TRUE(test::SameValues(inPlace.slots, apart.slots)) << "weights, taps and history";
            }
        }
    }
}

// However the canceller arranges its loops, every residual, weight and history value is the rule's, bit for bit:
// blocks of every length around the tap count, carried state, steps large and small (up to 1 the weight steps are
// formed another way, with the same bits), the chain's five taps and other counts, starting from zero weights or
// from weights and history of edge values (-0 among them, which a chopped step turns into +0).
TEST(CancelBlock, EqualsTheRuleSampleBySample) {
    std::mt19937 rng(11);
    for (const int taps : {1, 3, 5, 6}) {
        for (const double mu : {0.001, 0.3, 1.0, 2.5}) {
            // At 1e-4 a product is around 1e-8 and mostly chopped, at 1 most terms count, and at
            // 3e4 the weights can overflow.
            for (const double scale : {1e-4, 1.0, 3e4}) {
                AdaptiveCanceller fast = MakeChainCanceller();
                fast.tapCount = taps;
                fast.stepSize = mu;
                fast.slots.assign(3 * static_cast<std::size_t>(taps), ComplexValue{0.0, 0.0});
                if (scale == 1.0) {
                    fast.slots = EdgyBlock(rng, fast.slots.size(), scale);
                    // A random part is -0 only once in a hundred draws, so one weight is set to it
                    // outright.
                    fast.slots[0] = {-0.0, -0.0};
                }
                // Copied after the slots are filled, so both start from the same bits. From here
                // each state carries its own results through all the blocks.
                AdaptiveCanceller plain = fast;
                // Lengths below, at and above the tap counts; the 2 after 200 needs history from
                // the long block.
                for (const int count : {1, 4, 5, 6, 9, 200, 2, 37}) {
                    const auto received = EdgyBlock(rng, static_cast<std::size_t>(count), scale);
                    const auto reference = EdgyBlock(rng, static_cast<std::size_t>(count), scale);
                    std::vector<ComplexValue> got(received.size());
                    std::vector<ComplexValue> expected(received.size());
                    CancelBlock(fast, received.data(), reference.data(), got.data(), count);
                    PlainPass(plain, received.data(), reference.data(), expected.data(), count);
                    SCOPED_TRACE(testing::Message() << taps << " taps, mu " << mu << ", scale " << scale << ", "
                                                    << count << " samples");
                    // Stops at the first difference, because states that have drifted apart would
                    // make the following blocks differ as well.
                    ASSERT_TRUE(test::SameValues(got, expected)) << "residual";
                    ASSERT_TRUE(test::SameValues(fast.slots, plain.slots)) << "weights, taps and history";
                }
            }
        }
    }
}

} // namespace
} // namespace zel
