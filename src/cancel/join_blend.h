// The join of two neighbouring blocks' residuals: a cross-fade over their overlap.
//
// Neighbouring blocks overlap by m samples; the earlier block writes the first m/2 of them and the later one the
// rest. Whatever step remains between the two residuals there (their taps and carrier estimates differ a little)
// would be a click; BlendOverlap replaces the m overlap samples by
//     out[i] = (1 - w_i) earlier[i] + w_i later[i],  w_i = 0.5 - 0.5 cos(pi (i + 0.5) / m),  i = 0 ... m - 1,
// earlier[i] and later[i] being the two blocks' residuals at the same recording sample. The samples written and the
// output's length stay as they are; where the residuals agree nothing changes. out may be either input.
#pragma once

#include "dsp/types.h"

namespace zel {

void BlendOverlap(const ComplexValue* earlier, const ComplexValue* later, ComplexValue* out, int m);

} // namespace zel
