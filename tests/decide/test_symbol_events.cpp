// Symbol events and the stitching of overlapping blocks.
#include <gtest/gtest.h>

#include <vector>

#include "decide/symbol_events.h"

namespace zel {
namespace {

// Index on the half-symbol grid and centrality inside and outside the deciding block.
TEST(MakeEvent, IndexAndCentrality) {
    const double half = 2.0 * 2400.0 / 96000.0; // half-symbols per sample
    const SymbolEvent a = MakeEvent(1000.4, {1.0, -1.0}, half, 900.0, 1000);
    EXPECT_EQ(a.index, 50); // 1000.4 / 20 = 50.02
    EXPECT_DOUBLE_EQ(a.centrality, 100.4);
    EXPECT_EQ(a.value.im, -1.0);
    EXPECT_DOUBLE_EQ(MakeEvent(1890.0, {}, half, 900.0, 1000).centrality, 10.0);
    EXPECT_DOUBLE_EQ(MakeEvent(1950.0, {}, half, 900.0, 1000).centrality, -50.0); // beyond the block's end
}

// Two overlapping blocks decide the symbols of their overlap, with different values: per index the copy from the
// block where it lies more centrally is kept; only the range asked for comes back, in time order.
TEST(StitchEvents, KeepsTheMostCentralCopyPerIndex) {
    const double half = 0.1; // a symbol every 20 samples
    BlockEvents first{0.0, 1000, {}};
    BlockEvents second{900.0, 1000, {}};
    for (double t = 10.0; t < 1000.0; t += 20.0) {
        first.events.push_back(MakeEvent(t, {1.0, 0.0}, half, first.start, first.length));
    }
    for (double t = 910.2; t < 1900.0; t += 20.0) {
        second.events.push_back(MakeEvent(t, {2.0, 0.0}, half, second.start, second.length));
    }
    const BlockEvents* blocks[3] = {&first, nullptr, &second};
    SymbolEvents kept;
    StitchEvents(blocks, 3, 800.0, 1100.0, half, kept);
    ASSERT_FALSE(kept.empty());
    for (std::size_t i = 1; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].index, kept[i - 1].index + 2); // every symbol once
    }
    for (const SymbolEvent& e : kept) {
        EXPECT_GE(e.time, 800.0);
        EXPECT_LE(e.time, 1100.0);
        // The overlap 900 ... 1000: the first block's copy up to its middle (950), the second's after.
        EXPECT_EQ(e.value.re, e.time < 950.0 ? 1.0 : 2.0) << e.time;
    }
    // Equal centrality: the earlier block wins.
    BlockEvents a{0.0, 100, {MakeEvent(50.0, {1.0, 0.0}, half, 0.0, 100)}};
    BlockEvents b{0.0, 100, {MakeEvent(50.0, {2.0, 0.0}, half, 0.0, 100)}};
    const BlockEvents* tie[2] = {&a, &b};
    StitchEvents(tie, 2, 0.0, 100.0, half, kept);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].value.re, 1.0);
}

// Symbols a quarter period off the symbol grid sit half a step between indices: two blocks whose timing differs by
// a hair round their copies of one symbol to neighbouring indices. Each symbol still comes back once, and offset
// QPSK's rails (half a period apart) stay apart.
TEST(StitchEvents, CopiesHalfAStepOffTheGridAreOneSymbol) {
    const double half = 0.1; // index = time / 10; a symbol every 20 samples
    for (const double spacing : {20.0, 10.0}) {
        BlockEvents first{0.0, 1000, {}};
        BlockEvents second{900.0, 1000, {}};
        for (double t = 5.0; t < 1000.0; t += spacing) { // time / 10 = k + 0.5: round() breaks the tie upwards
            first.events.push_back(MakeEvent(t - 1e-6, {1.0, 0.0}, half, first.start, first.length));
        }
        for (double t = 905.0; t < 1900.0; t += spacing) {
            second.events.push_back(MakeEvent(t + 1e-6, {2.0, 0.0}, half, second.start, second.length));
        }
        // The symbol at 905, decided by both blocks: its two copies' indices disagree.
        ASSERT_EQ(first.events[static_cast<std::size_t>(900.0 / spacing)].index + 1, second.events.front().index);
        const BlockEvents* blocks[2] = {&first, &second};
        SymbolEvents kept;
        StitchEvents(blocks, 2, 800.0, 1100.0, half, kept);
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(300.0 / spacing)) << spacing;
        for (std::size_t i = 1; i < kept.size(); ++i) {
            EXPECT_NEAR(kept[i].time - kept[i - 1].time, spacing, 1e-5) << spacing;
        }
        for (const SymbolEvent& e : kept) {
            EXPECT_EQ(e.value.re, e.time < 950.0 ? 1.0 : 2.0) << e.time;
        }
    }
}

} // namespace
} // namespace zel
