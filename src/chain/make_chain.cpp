#include "chain/make_chain.h"

#include "chain/enhanced_chain.h"
#include "chain/standard_chain.h"

namespace zel {

std::unique_ptr<ChainOperations> MakeChain(const ChainOptions& options) {
    if (options.enhanced) {
        return std::make_unique<EnhancedChain>(options);
    }
    return std::make_unique<StandardChain>();
}

RunStatus RunCancellation(const RunSettings& settings, std::string& error) {
    const std::unique_ptr<ChainOperations> chain = MakeChain(settings.chain);
    return RunCancellation(settings, *chain, error);
}

RunSizes ComputeRunSizes(const RunSettings& settings) { return ComputeRunSizes(settings, *MakeChain(settings.chain)); }

MemoryEstimate EstimateRunMemory(const RunSettings& settings) {
    return EstimateRunMemory(settings, *MakeChain(settings.chain));
}

std::string CheckRunMemory(const RunSettings& settings) { return CheckRunMemory(settings, *MakeChain(settings.chain)); }

} // namespace zel
