// The one place that names a concrete chain: MakeChain gives the chain of the run's options (the standard chain,
// or the enhanced chain with --enhanced), which the driver runs through ChainOperations alone.
#pragma once

#include <memory>
#include <string>

#include "driver/chain_operations.h"
#include "driver/framing.h"
#include "driver/memory_budget.h"
#include "driver/run_sizes.h"
#include "driver/settings.h"

namespace zel {

std::unique_ptr<ChainOperations> MakeChain(const ChainOptions& options);

// The same with the chain of the settings' options (for callers and tests that need no chain of their own).
RunStatus RunCancellation(const RunSettings& settings, std::string& error);
RunSizes ComputeRunSizes(const RunSettings& settings);
MemoryEstimate EstimateRunMemory(const RunSettings& settings);
std::string CheckRunMemory(const RunSettings& settings);

} // namespace zel
