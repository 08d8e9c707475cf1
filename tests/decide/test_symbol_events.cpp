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
// block where it lies more centrally is kept; only the range asked for comes back, in index order.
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
    std::vector<SymbolEvent> kept;
    StitchEvents(blocks, 3, 800.0, 1100.0, kept);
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
    StitchEvents(tie, 2, 0.0, 100.0, kept);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].value.re, 1.0);
}

} // namespace
} // namespace zel
