// Fuzz target: the residual-carrier estimators on arbitrary blocks.
//
// Decodes the modulation code (-5 ... 20), the power M (1 ... 8; the chain passes 2, 4 or 8), the FFT order
// (0 ... 14), the sample rate (any 32-bit value), the part order of the pruned transform (automatic, or 1 to 16 parts),
// the count (-2 ... 4096, the transform growing to hold the block) and the samples. Runs the coarse-to-fine estimator
// and the full-spectrum one. Checks that each frequency lies on the spectrum: |f| <= |rate| / (2 M) whenever the
// rate is not zero; and, for the plain search, that where the two pick different positions their powers in one plain
// transform of the powered block are equal to within rounding.
#include <cmath>
#include <cstdint>

#include "dsp/fft.h"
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

    zel::CarrierSearchScratch scratch;
    const zel::CarrierEstimate estimate =
        notched ? zel::EstimateCarrierNotched(samples.data(), count, order, rate, M, scratch)
                : zel::EstimateCarrier(samples.data(), count, order, rate, code, M, scratch);
    scratch.partOrder = partOrder;
    const zel::CarrierEstimate full =
        notched ? zel::EstimateCarrierNotchedFullSpectrum(samples.data(), count, order, rate, M, scratch)
                : zel::EstimateCarrierFullSpectrum(samples.data(), count, order, rate, code, M, scratch);
    if (rate != 0) {
        Require(std::fabs(estimate.frequency) <= std::fabs(static_cast<double>(rate)) / (2.0 * M));
        Require(std::fabs(full.frequency) <= std::fabs(static_cast<double>(rate)) / (2.0 * M));
    }
    if (!notched && rate != 0 && count > 0 && estimate.frequency != full.frequency) {
        // Position p stands for rate / points * (p - points / 2) / M Hz.
        const std::int64_t points = std::int64_t{1} << transformOrder;
        zel::AlignedComplexBuffer spectrum(static_cast<std::size_t>(points));
        for (int n = 0; n < count; ++n) {
            spectrum[static_cast<std::size_t>(n)] = zel::ComplexPower(samples[static_cast<std::size_t>(n)], M);
        }
        zel::ZelCTCFFT fft;
        fft.Init(transformOrder, zel::kFftDivideInverse, zel::kFftHintFast);
        fft.ForwardInPlace(spectrum.data());
        const auto power = [&](double frequency) {
            const double step = static_cast<double>(rate) / static_cast<double>(points) / M;
            const std::int64_t p = std::llround(frequency / step) + points / 2;
            const zel::ComplexValue bin = spectrum[static_cast<std::size_t>((p ^ (points / 2)) & (points - 1))];
            return bin.re * bin.re + bin.im * bin.im;
        };
        const double a = power(estimate.frequency);
        const double b = power(full.frequency);
        // Equal to within rounding. Samples near the largest double overflow the spectrum (infinite bins, and NaN
        // where infinities cancel): its peak is then any of them, and there is nothing to compare.
        if (std::isfinite(a) && std::isfinite(b)) {
            Require(std::fabs(a - b) <= 1e-9 * std::fmax(a, b));
        }
    }
    return 0;
}
