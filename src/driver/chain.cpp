#include "driver/chain.h"

#include <algorithm>

namespace zel {

std::string CancellationChain::Prepare(std::int64_t /*sampleRate*/, double /*bandwidth*/, int /*overlap*/) {
    return {};
}

std::string CancellationChain::Begin(int blockLength, std::int64_t /*sampleRate*/, double /*bandwidth*/,
                                     double /*symbolRate*/, int /*modulationCode*/, int /*blockExponent*/) {
    residual_.assign(static_cast<std::size_t>(blockLength), ComplexValue{0.0, 0.0});
    return {};
}

const ComplexValue* CancellationChain::ProcessBlock(const ComplexValue* block, int count) {
    std::copy(block, block + count, residual_.begin());
    return residual_.data();
}

void CancellationChain::Release() { residual_ = {}; }

} // namespace zel
