// Fuzz target: the adaptive canceller on arbitrary blocks.
//
// Decodes the tap count (1 ... 8), the step size (the chain's 0.001 or any sample value), the extra passes
// (0 ... 3), the block length (-2 ... 400), the received and reference values, and split points. Checks the
// stated property of one pass per block: the stream cut into blocks of any sizes gives the same residual and the
// same final weights and history, bit for bit, as one call over the whole stream.
#include <cstdint>
#include <vector>

#include "cancel/canceller.h"
#include "fuzz_input.h"

using zel::fuzz::FuzzInput;
using zel::fuzz::Require;
using zel::fuzz::SameBits;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int taps = static_cast<int>(in.IntIn(1, 8));
    const double step = in.Flag() ? 0.001 : in.Sample();
    const int extraPasses = static_cast<int>(in.IntIn(0, 3));
    const int count = static_cast<int>(in.IntIn(-2, 400));
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::vector<zel::ComplexValue> received = in.Samples(n);
    const std::vector<zel::ComplexValue> reference = in.Samples(n);

    const auto fresh = [&]() {
        zel::AdaptiveCanceller state{taps, step,
                                     std::vector<zel::ComplexValue>(3 * static_cast<std::size_t>(taps)), 0};
        return state;
    };

    // Several passes over one block: only that it runs and counts its passes down.
    {
        zel::AdaptiveCanceller state = fresh();
        state.extraPasses = extraPasses;
        std::vector<zel::ComplexValue> residual(n);
        zel::CancelBlock(state, received.data(), reference.data(), residual.data(), count);
        Require(state.extraPasses == 0);
        Require(state.slots.size() == 3 * static_cast<std::size_t>(taps));
    }

    // One pass per block: the whole stream at once, then the same stream cut at decoded points.
    zel::AdaptiveCanceller whole = fresh();
    std::vector<zel::ComplexValue> wholeResidual(n);
    zel::CancelBlock(whole, received.data(), reference.data(), wholeResidual.data(), count);

    zel::AdaptiveCanceller pieces = fresh();
    std::vector<zel::ComplexValue> piecesResidual(n);
    std::size_t done = 0;
    while (done < n) {
        const auto piece = static_cast<std::size_t>(in.IntIn(0, 40));
        const std::size_t length = piece < n - done ? piece : n - done;
        zel::CancelBlock(pieces, received.data() + done, reference.data() + done, piecesResidual.data() + done,
                         static_cast<int>(length));
        done += length;
        if (in.Empty() && done < n) {
            zel::CancelBlock(pieces, received.data() + done, reference.data() + done, piecesResidual.data() + done,
                             static_cast<int>(n - done));
            done = n;
        }
    }
    Require(SameBits(wholeResidual.data(), piecesResidual.data(), n * sizeof(zel::ComplexValue)));
    Require(SameBits(whole.slots.data(), pieces.slots.data(), whole.slots.size() * sizeof(zel::ComplexValue)));
    return 0;
}
