// Fuzz target: the symbol-rate estimator on arbitrary blocks.
//
// Decodes the sample rate (1 ... 2^31 - 1, the positive rates of the command line), the bandwidth (any 32-bit
// whole number, or a special value), the FFT order (0 ... 16), the count (0 ... 4096, not only powers of two) and
// the samples. Checks the stated result: a number from 0 to half the sample rate.
#include <cmath>
#include <cstdint>

#include "estimate/symbol_rate.h"
#include "fuzz_input.h"

using zel::fuzz::FuzzInput;
using zel::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    zel::SymbolRateParams params{};
    params.sampleRate = in.IntIn(1, INT32_MAX);
    params.bandwidth = in.Flag() ? static_cast<double>(in.IntIn(INT32_MIN, INT32_MAX)) : in.Sample();
    params.fftOrder = static_cast<int>(in.IntIn(0, 16));
    const int count = static_cast<int>(in.IntIn(0, 4096));
    const std::vector<zel::ComplexValue> block = in.Samples(static_cast<std::size_t>(count));

    const double rate = params.EstimateSymbolRate(block.data(), count);
    Require(rate >= 0.0 && rate <= static_cast<double>(params.sampleRate) / 2.0);
    return 0;
}
