#include "decide/every_symbol.h"

#include <cstddef>

#include "decide/decisions.h"

namespace zel {
namespace {

// Instants first + i stride at or before last: last >= first gives (last - first) / stride + 1.
int InstantsUpTo(int last, int first, int stride) { return last >= first ? (last - first) / stride + 1 : 0; }

} // namespace

int DecideEverySymbol(const ComplexValue* input, ComplexValue* output, int length, int first, int stride, int code) {
    if (code != 9) {
        const int count = InstantsUpTo(length - 1, first, stride);
        if (count > 0) {
            DecideSymbols(input + first, output + first, count, stride, code);
        }
        return count;
    }
    const int half = stride / 2;
    const int staggered = InstantsUpTo(length - 1 - half, first, stride);
    // SliceStaggered decides count - 1 whole symbols.
    SliceStaggered(input + first, output + first, staggered + 1, stride);
    const std::ptrdiff_t next = static_cast<std::ptrdiff_t>(first) + static_cast<std::ptrdiff_t>(staggered) * stride;
    if (next <= length - 1) {
        output[next].re = input[next].re >= 0.0 ? 1.0 : -1.0;
        return staggered + 1;
    }
    return staggered;
}

} // namespace zel
