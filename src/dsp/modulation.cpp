/*
 * Looks up a modulation code in one constant table, using the range-checked code itself as the row
 * index.
 */
#include "dsp/modulation.h"

namespace zel {
namespace {

// A point at pi/4 raised to the 4th power has phase pi; pi / 4 plus this offset is pi/2, a whole
// 4-fold ambiguity step.
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kEighthPi = 0.39269908169872414;

// Row position must equal the code, since the lookup never compares the code field.
constexpr Modulation kRows[] = {
    {0, "no decision", 4, 0.0, false, DecisionRule::kUnitPower, false, 0},
    {1, "BPSK", 2, 0.0, false, DecisionRule::kSign, false, 0},
    {2, "QPSK", 4, kQuarterPi, false, DecisionRule::kQuadrant, false, 0},
    {3, "8PSK near the centre", 8, 0.0, true, DecisionRule::kOctant, false, 0},
    {4, "8PSK", 8, kEighthPi, false, DecisionRule::kOctant, false, 0},
    {5, "16-point grid", 4, kQuarterPi, false, DecisionRule::kGrid16, false, 0},
    {6, "no decision", 4, 0.0, false, DecisionRule::kUnitPower, false, 16},
    {7, "no decision (16APSK power)", 4, kQuarterPi, false, DecisionRule::kPower3_25, false, 16},
    {8, "no decision (32APSK power)", 4, kQuarterPi, false, DecisionRule::kPower9_625, false, 32},
    {9, "offset QPSK", 4, kQuarterPi, false, DecisionRule::kStaggered, true, 0},
};

} // namespace

// Codes such as -1 or 10 get row 0, so the index stays in bounds.
const Modulation& ModulationOf(int code) { return code >= 1 && code <= 9 ? kRows[code] : kRows[0]; }

} // namespace zel
