/*
 * Checks that ModulationOf gives codes 1 to 9 their own rows and sends the other codes tried to
 * row 0.
 */
#include <gtest/gtest.h>

#include <climits>

#include "dsp/modulation.h"

namespace zel {
namespace {

TEST(Modulation, CodesOutsideTheTableTakeTheDefaultRow) {
    // 0 and 10 are the nearest misses on either side of 1 to 9; the extremes rule out wrapped
    // indexes.
    for (const int code : {INT_MIN, -1, 0, 10, 11, INT_MAX}) {
        const Modulation& m = ModulationOf(code);
        EXPECT_EQ(m.code, 0) << code;
        EXPECT_EQ(m.decision, DecisionRule::kUnitPower) << code;
        EXPECT_EQ(m.powerOrder, 4) << code;
        EXPECT_EQ(m.linePhase, 0.0) << code;
        EXPECT_EQ(m.learnedPoints, 0) << code; // only codes 6 to 8 learn points
    }
    for (int code = 1; code <= 9; ++code) {
        EXPECT_EQ(ModulationOf(code).code, code);
    }
}

} // namespace
} // namespace zel
