// Test helper: comparing blocks of values bit for bit.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/types.h"

namespace zel::test {

// The same bits part by part, except that any NaN counts as any other: which NaN an operation passes on depends on
// the order of the operands of + and *, which the compiler may choose differently for two forms of one formula.
inline bool SameValues(const std::vector<ComplexValue>& a, const std::vector<ComplexValue>& b) {
    const auto same = [](double u, double v) {
        return (std::isnan(u) && std::isnan(v)) || std::memcmp(&u, &v, sizeof u) == 0;
    };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!same(a[k].re, b[k].re) || !same(a[k].im, b[k].im)) {
            return false;
        }
    }
    return true;
}

} // namespace zel::test
