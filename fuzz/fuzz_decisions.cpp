// Fuzz target: the symbol decisions on arbitrary blocks.
//
// Decodes the modulation code (-5 ... 20), the stride (1 ... 40), the symbol count (-2 ... 300) and the samples;
// the input and output hold exactly the positions the rule may touch (symbol i at i * stride, code 9 also half a
// stride later), so any access beyond them is reported by AddressSanitizer. Checks that every other position of
// the output is left as it was.
#include <cstdint>
#include <vector>

#include "decide/decisions.h"
#include "fuzz_input.h"

using zel::fuzz::FuzzInput;
using zel::fuzz::Require;
using zel::fuzz::SameBits;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int code = static_cast<int>(in.IntIn(-5, 20));
    const int stride = static_cast<int>(in.IntIn(1, 40));
    const int count = static_cast<int>(in.IntIn(-2, 300));
    const std::size_t span =
        count > 0 ? static_cast<std::size_t>(count - 1) * static_cast<std::size_t>(stride) + 1 +
                        (code == 9 ? static_cast<std::size_t>(stride / 2) : 0)
                  : 0;
    const std::vector<zel::ComplexValue> input = in.Samples(span);
    const zel::ComplexValue untouched{12345.0, -6789.0};
    std::vector<zel::ComplexValue> output(span, untouched);

    zel::DecideSymbols(input.data(), output.data(), count, stride, code);

    std::vector<bool> named(span, false);
    for (int i = 0; i < count; ++i) {
        const std::size_t p = static_cast<std::size_t>(i) * static_cast<std::size_t>(stride);
        named[p] = true;
        if (code == 9 && p + static_cast<std::size_t>(stride / 2) < span) {
            named[p + static_cast<std::size_t>(stride / 2)] = true;
        }
    }
    for (std::size_t p = 0; p < span; ++p) {
        if (!named[p]) {
            Require(SameBits(&output[p], &untouched, sizeof untouched));
        }
    }
    return 0;
}
