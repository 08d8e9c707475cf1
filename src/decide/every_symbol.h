// Decisions at every symbol instant of a block, the last one included.
//
// The block holds length samples of the symbol-locked grid and its symbol instants are first, first + stride,
// first + 2 stride, ... (stride > 0, even in the chain; first >= 0). Every instant at or before length - 1 is
// decided: (length - 1 - first) / stride + 1 symbols when length > first, else none, by DecideSymbols' rule for
// the code. Code 9 (staggered) decides the real rail at p and the imaginary rail at p + stride / 2 for every
// instant p whose imaginary position is at most length - 1, and, if one more instant p <= length - 1 remains,
// its real-rail sign only (sign as DecideSymbols: +1 for x >= 0, -1 otherwise). Only the positions decided are
// written; the caller clears the output beforehand.
#pragma once

#include "dsp/types.h"

namespace zel {

// Returns the number of symbol instants written (for code 9 the last, real-rail-only one counts).
int DecideEverySymbol(const ComplexValue* input, ComplexValue* output, int length, int first, int stride, int code);

} // namespace zel
