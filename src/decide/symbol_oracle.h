// A source of a carrier's true symbols that the enhanced chain may be given in place of its own decisions, to
// measure how deep its model of the carrier cancels when no decision errs (ZEL_TRUE_SYMBOLS of
// bench/enhanced_ablation.cpp). zelcancel itself never has one; without one the chain decides as it always does.
#pragma once

#include "dsp/types.h"

namespace zel {

class SymbolOracle {
public:
    virtual ~SymbolOracle() = default;
    // decisions[0 ... count - 1] were decided for the symbols at stretch samples first + instants[i] (instants in
    // samples from first, ascending); each one whose true symbol is known is overwritten with it, in the
    // decisions' own frame: turned and scaled onto the points the block was decided to (the rotation the carrier
    // leaves ambiguous resolved against the decisions themselves). Others stay as they are. Called by several
    // threads at once.
    virtual void Overwrite(double first, const double* instants, ComplexValue* decisions, int count) const = 0;
};

} // namespace zel
