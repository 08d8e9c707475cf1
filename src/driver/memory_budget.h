// Memory budget of a run: what the run will hold at most, worked out from its settings before anything large is
// allocated, and a refusal when the machine cannot give it.
//
// The spectra grow with the sample rate and the blocks with L and the threads (at 2^28 Hz the symbol-rate
// spectrum alone takes 8 GiB), so a run that cannot fit is refused before it starts instead of failing part way.
//
// EstimateRunMemory(settings, chain) adds up the arrays the driver and the chain list for the run's sizes (RunSizes,
// BufferPlan): run-wide arrays once, per-block arrays once per block slot of the walk, per-workspace arrays once
// per thread that runs steps. It is an upper estimate: every array at its full size, arrays that live only for a
// while counted as if held throughout, sizes that depend on an estimated symbol rate bounded over every rate the
// first block can end up with; plus a fixed allowance for the program, its libraries and the FFT plans, and one
// stack per thread. The chain reserves its arrays from the same plan, so an array cannot go uncounted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/buffer_plan.h"
#include "driver/run_sizes.h"
#include "driver/settings.h"

namespace zel {

struct MemoryTerm {
    std::string what;    // what the bytes hold, for the refusal message and for tests
    std::uint64_t bytes; // all copies together
    bool addressOnly = false; // address space reserved, never touched: counts only against the address-space limit
};

struct MemoryEstimate {
    std::vector<MemoryTerm> terms;

    // Adds copies * bytesEach bytes (saturating at the largest value).
    void Add(const std::string& what, std::uint64_t bytesEach, std::uint64_t copies = 1);
    // The same for address space that is reserved but never touched.
    void AddAddressOnly(const std::string& what, std::uint64_t bytesEach, std::uint64_t copies = 1);
    std::uint64_t Total() const;          // saturating sum of the terms that take memory
    std::uint64_t AddressSpace() const;   // saturating sum of all terms: the address space the run maps at most
    const MemoryTerm* Largest() const;    // the largest term; nullptr when there is none
    std::uint64_t Of(const std::string& what) const; // the bytes of the term of that name, 0 if none
};

// The plan's arrays as terms, each counted as often as the walk holds it.
void AddPlanTerms(const BufferPlan& plan, const RunSizes& sizes, MemoryEstimate& estimate);

class ChainOperations;

// Everything a run of these settings with this chain will hold at most, in bytes.
MemoryEstimate EstimateRunMemory(const RunSettings& settings, const ChainOperations& chain);

// Bytes as "70.0 GiB" (from 1 GiB on) or "512 MiB".
std::string FormatBytes(std::uint64_t bytes);

// Empty when the estimate fits the available memory (or nothing is known about it); otherwise the one-line
// reason: "this run needs about 70.0 GiB of memory (8.0 GiB of it for the symbol-rate spectrum); 22.1 GiB are
// available".
std::string MemoryRefusal(const MemoryEstimate& estimate, std::optional<std::uint64_t> available);
// The same, and also when the address space the run maps exceeds what the address-space limit leaves:
// "this run maps about 1.2 GiB of address space (...); the address-space limit (ulimit -v) leaves 800 MiB".
std::string MemoryRefusal(const MemoryEstimate& estimate, std::optional<std::uint64_t> available,
                          std::optional<std::uint64_t> addressSpace);

// MemoryRefusal(EstimateRunMemory(settings, chain), AvailableMemory(), AvailableAddressSpace()).
std::string CheckRunMemory(const RunSettings& settings, const ChainOperations& chain);

} // namespace zel
