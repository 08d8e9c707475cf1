// Fuzz target: the residual-carrier estimators on arbitrary blocks.
//
// Decodes the modulation code (-5 ... 20), the power M (1 ... 8; the chain passes 2, 4 or 8), the FFT order
// (0 ... 14), the sample rate (any 32-bit value), the part order of the pruned transform (automatic, or 1 to 16 parts),
// the count (-2 ... 4096, the transform growing to hold the block) and the samples. Checks that the frequency lies
// on the spectrum: |f| <= |rate| / (2 M) whenever the rate is not zero.
#include <cmath>
#include <cstdint>

#include "estimate/carrier.h"
#include "fuzz_input.h"

using zel::fuzz::FuzzInput;
using zel::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const bool notched = in.Flag();
    const int code = static_cast<int>(in.IntIn(-5, 20));
    const int M = static_cast<int>(in.IntIn(1, 8));
    const int order = static_cast<int>(in.IntIn(0, 14));
    const std::int64_t rate = in.IntIn(INT32_MIN, INT32_MAX);
    const int count = static_cast<int>(in.IntIn(-2, 4096));
    // Automatic, or up to 16 parts of the transform that holds the block (more parts only repeat the same
    // folding, at a cost that grows with them).
    int transformOrder = order;
    while ((1 << transformOrder) < count) {
        ++transformOrder;
    }
    const int fewerParts = static_cast<int>(in.IntIn(-1, 4));
    const int partOrder = fewerParts < 0 ? -1 : (transformOrder > fewerParts ? transformOrder - fewerParts : 0);
    const std::vector<zel::ComplexValue> samples = in.Samples(count > 0 ? static_cast<std::size_t>(count) : 0);

    zel::CarrierWorkspace workspace;
    workspace.partOrder = partOrder;
    const zel::CarrierEstimate estimate =
        notched ? zel::EstimateCarrierNotched(samples.data(), count, order, rate, M, workspace)
                : zel::EstimateCarrier(samples.data(), count, order, rate, code, M, workspace);
    if (rate != 0) {
        Require(std::fabs(estimate.frequency) <= std::fabs(static_cast<double>(rate)) / (2.0 * M));
    }
    return 0;
}
