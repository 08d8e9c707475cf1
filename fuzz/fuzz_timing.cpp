// Fuzz target: the symbol-timing estimator on arbitrary blocks.
//
// Decodes the symbol rate and sample rate (mostly positive whole numbers as the chain makes them, sometimes any
// value), the count (-2 ... 4096) and the samples. Checks that the form with precomputed phasors gives the same
// bits as the plain one, and that a finite offset lies within half a symbol period, |tau| <= P / 2 with
// P = sampleRate / symbolRate.
#include <cmath>
#include <cstdint>
#include <vector>

#include "estimate/timing.h"
#include "fuzz_input.h"

using zel::fuzz::FuzzInput;
using zel::fuzz::Require;
using zel::fuzz::SameBits;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const bool chainRates = in.Flag();
    double symbolRate = 0.0;
    double sampleRate = 0.0;
    if (chainRates) {
        // S positive, B = round(sps * S) with an even sps >= 2.
        symbolRate = static_cast<double>(in.IntIn(1, INT32_MAX));
        const auto sps = static_cast<double>(2 * in.IntIn(1, 1000));
        sampleRate = std::round(sps * symbolRate);
    } else {
        symbolRate = in.Sample();
        sampleRate = in.Sample();
    }
    const int count = static_cast<int>(in.IntIn(-2, 4096));
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::vector<zel::ComplexValue> block = in.Samples(n);

    std::vector<zel::ComplexValue> phasors(n);
    zel::TimingPhasors(phasors.data(), count, symbolRate, sampleRate);
    const double plain = zel::EstimateTiming(block.data(), count, symbolRate, sampleRate);
    const double reused = zel::EstimateTiming(block.data(), count, symbolRate, sampleRate, phasors.data());
    Require(SameBits(&plain, &reused, sizeof plain));
    if (chainRates && std::isfinite(plain)) {
        Require(std::fabs(plain) <= sampleRate / symbolRate / 2.0);
    }
    return 0;
}
