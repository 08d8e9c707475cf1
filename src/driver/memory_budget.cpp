#include "driver/memory_budget.h"

#include <cstdio>
#include <limits>

#include "driver/available_memory.h"
#include "driver/chain_operations.h"
#include "driver/run_sizes.h"

namespace zel {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The program, its libraries, the FFT plans (a few MiB per transform size, measured) and small arrays.
constexpr std::uint64_t kProgramAllowance = 64 * kMiB;
// The default stack of a thread.
constexpr std::uint64_t kThreadStack = 8 * kMiB;
// The address space glibc reserves for each malloc arena (HEAP_MAX_SIZE on 64-bit systems).
constexpr std::uint64_t kArenaReservation = 64 * kMiB;

// The test runs before the addition because an unsigned sum that wrapped would look like a small
// valid one; kUnbounded - b itself cannot underflow.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
    // The b != 0 test guards the division. With b = 16 the limit is 2^60 - 1: that many still
    // multiply exactly, while a = 2^60 gives kUnbounded.
    return b != 0 && a > kUnbounded / b ? kUnbounded : a * b;
}

} // namespace

void MemoryEstimate::Add(const std::string& what, std::uint64_t bytesEach, std::uint64_t copies) {
    terms.push_back({what, SaturatingProduct(bytesEach, copies)});
}

void MemoryEstimate::AddAddressOnly(const std::string& what, std::uint64_t bytesEach, std::uint64_t copies) {
    terms.push_back({what, SaturatingProduct(bytesEach, copies), true});
}

std::uint64_t MemoryEstimate::Total() const {
    std::uint64_t total = 0;
    for (const MemoryTerm& term : terms) {
        if (!term.addressOnly) {
            total = SaturatingAdd(total, term.bytes);
        }
    }
    return total;
}

std::uint64_t MemoryEstimate::AddressSpace() const {
    std::uint64_t total = 0;
    for (const MemoryTerm& term : terms) {
        total = SaturatingAdd(total, term.bytes);
    }
    return total;
}

const MemoryTerm* MemoryEstimate::Largest() const {
    const MemoryTerm* largest = nullptr;
    for (const MemoryTerm& term : terms) {
        if (term.addressOnly) {
            continue;
        }
        if (largest == nullptr || term.bytes > largest->bytes) {
            largest = &term;
        }
    }
    return largest;
}

std::uint64_t MemoryEstimate::Of(const std::string& what) const {
    // Terms of the same name are not merged by Add; the first one answers.
    for (const MemoryTerm& term : terms) {
        if (term.what == what) {
            return term.bytes;
        }
    }
    return 0;
}

void AddPlanTerms(const BufferPlan& plan, const RunSizes& sizes, MemoryEstimate& estimate) {
    for (const PlannedBuffer& buffer : plan.Buffers()) {
        // A scope not named below keeps one copy for the whole run.
        std::uint64_t copies = 1;
        if (buffer.scope == BufferScope::kBlock) {
            copies = static_cast<std::uint64_t>(sizes.walk.slots);
        } else if (buffer.scope == BufferScope::kReading) {
            copies = static_cast<std::uint64_t>(sizes.walk.reading);
        } else if (buffer.scope == BufferScope::kOutput) {
            copies = static_cast<std::uint64_t>(sizes.walk.outputs);
        } else if (buffer.scope == BufferScope::kWorkspace) {
            copies = static_cast<std::uint64_t>(sizes.walk.workspaces);
        }
        // For example, 2^20 elements of 16 bytes are 16 MiB each; with 4 slots a block-scoped
        // buffer adds a term of 64 MiB.
        const std::uint64_t each = SaturatingProduct(static_cast<std::uint64_t>(buffer.count), buffer.elementBytes);
        estimate.Add(buffer.name, each, copies);
    }
}

MemoryEstimate EstimateRunMemory(const RunSettings& settings, const ChainOperations& chain) {
    const RunSizes sizes = ComputeRunSizes(settings, chain);
    MemoryEstimate estimate;
    estimate.Add("program, libraries and FFT plans", kProgramAllowance);
    // The calling thread, the workers and the first block's helper thread.
    estimate.Add("thread stacks", kThreadStack, static_cast<std::uint64_t>(sizes.walk.workers + 2));
    // Every thread that allocates beside the calling one gets a malloc arena of its own, which reserves 64 MiB of
    // address space (touched only as it is used): the workers, the low-pass taps' and the set-up's helpers and the
    // output's flush (measured: 70 MiB more address space per worker thread than the memory held).
    estimate.AddAddressOnly("malloc arenas", kArenaReservation, static_cast<std::uint64_t>(sizes.walk.workers + 3));
    AddPlanTerms(PlanDriverBuffers(sizes), sizes, estimate);
    AddPlanTerms(chain.PlanBuffers(settings, sizes), sizes, estimate);
    return estimate;
}

std::string FormatBytes(std::uint64_t bytes) {
    char text[64];
    // The unit is chosen before rounding, so one byte under 1 GiB prints as "1024 MiB".
    if (bytes >= kGiB) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
    } else {
        std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
    }
    return text;
}

std::string MemoryRefusal(const MemoryEstimate& estimate, std::optional<std::uint64_t> available) {
    const std::uint64_t total = estimate.Total();
    // An unknown amount of available memory lets the run through, and so does an exact fit.
    if (!available || total <= *available) {
        return {};
    }
    std::string message = "this run needs about " + FormatBytes(total) + " of memory";
    if (const MemoryTerm* largest = estimate.Largest()) {
        message += " (" + FormatBytes(largest->bytes) + " of it for the " + largest->what + ")";
    }
    message += "; " + FormatBytes(*available) + " are available";
    return message;
}

std::string MemoryRefusal(const MemoryEstimate& estimate, std::optional<std::uint64_t> available,
                          std::optional<std::uint64_t> addressSpace) {
    std::string message = MemoryRefusal(estimate, available);
    const std::uint64_t total = estimate.AddressSpace();
    if (!message.empty() || !addressSpace || total <= *addressSpace) {
        return message;
    }
    message = "this run maps about " + FormatBytes(total) + " of address space";
    if (const MemoryTerm* largest = estimate.Largest()) {
        message += " (" + FormatBytes(largest->bytes) + " of it for the " + largest->what + ")";
    }
    return message + "; the address-space limit (ulimit -v) leaves " + FormatBytes(*addressSpace);
}

std::string CheckRunMemory(const RunSettings& settings, const ChainOperations& chain) {
    return MemoryRefusal(EstimateRunMemory(settings, chain), AvailableMemory(), AvailableAddressSpace());
}

} // namespace zel
