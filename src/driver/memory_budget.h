// Memory budget of a run: what the run will hold at most, worked out from its settings before anything large is
// allocated, and what the machine can give it.
//
// The spectra grow with the sample rate and the blocks with L and the threads (at 2^28 Hz the symbol-rate
// spectrum alone takes 8 GiB), so a run that cannot fit is refused before it starts instead of failing part way.
//
// EstimateRunMemory(settings) is a plain function of the settings: a list of named terms in bytes. It is an upper
// estimate of what the chain and the driver hold at once:
// - every array of the driver, of the chain's run-wide state and of each thread's workspace at its full size,
//   the blocks in flight being threads + 2 (parallel walk) or 1 (in order);
// - arrays that live only for a while (the symbol-rate spectrum, the spline knots' band rows, a short last
//   block's pulse spectrum) counted as if they were held throughout;
// - the symbol rate is known only after the first block when it is estimated: the samples per symbol, the
//   symbol-locked length and the pulse length are then bounded over the whole range of symbol rates the first
//   block can end up with (from an eighth of the bandwidth to the larger of the bandwidth and 0.55 times the
//   sample rate), the longest pulse together with the longest symbol-locked block;
// - a fixed allowance for the program, its libraries and the FFT plans (a few MiB per transform size), and one
//   thread stack per thread.
// Settings that the chain refuses at its start are counted at the nearest settings it takes (the symbol rate at
// most the sample rate, the pulse-shaping transform at most 2^kMaxShapingOrder points), so the estimate stays
// finite and the chain gives its own message when the memory is there.
//
// A chain mode adds its own terms: the standard chain's terms are added by AddStandardChainTerms; a mode that
// holds more adds a function of its own beside it and EstimateRunMemory calls it when the settings ask for that
// mode: AddEnhancedChainTerms for the enhanced chain (its preview of up to 16 blocks, at most 2^23 samples, for
// the symbol-rate estimate with the refined estimator's larger spectrum; a padded short block and a copy for the
// segmented pulse shaping per workspace; the segment pulse spectrum; the offset-QPSK search for code 9).
//
// AvailableMemory() is the least of: the system's available memory (MemAvailable in /proc/meminfo, else the
// physical memory), the memory cgroup's limit less its use (cgroup v2, this process's group and its parents),
// and the soft limits RLIMIT_AS and RLIMIT_DATA less what the process already maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/settings.h"

namespace zel {

struct MemoryTerm {
    std::string what;   // what the bytes hold, for the refusal message and for tests
    std::uint64_t bytes; // all copies together
};

struct MemoryEstimate {
    std::vector<MemoryTerm> terms;

    // Adds copies * bytesEach bytes (saturating at the largest value).
    void Add(const std::string& what, std::uint64_t bytesEach, std::uint64_t copies = 1);
    std::uint64_t Total() const;          // saturating sum of the terms
    const MemoryTerm* Largest() const;    // the largest term; nullptr when there is none
    std::uint64_t Of(const std::string& what) const; // the bytes of the term of that name, 0 if none
};

// The sizes a run's arrays take, from the settings (see the header comment for the bounds used).
struct RunSizes {
    std::int64_t blockLength = 0;   // N = 2^L
    std::int64_t overlap = 0;       // m = N / 32
    bool parallel = false;          // blocks rebuilt on worker threads (threads above 1 and more than one block)
    std::int64_t workspaces = 1;    // chain workspaces: one per worker thread, or the chain's own
    std::int64_t blocksInFlight = 1; // block buffers of the driver: threads + 2 in the parallel walk, else 1
    std::int64_t lockedLength = 0;  // n: the symbol-locked block length, at most
    std::int64_t pulseLength = 0;   // P: pulse taps, at most
    std::int64_t shapingSize = 0;   // points of the pulse-shaping transform, at most
    std::int64_t carrierSize = 0;   // points of the carrier search's spectrum
    std::int64_t carrierPartSize = 0; // points the carrier search transforms at once (all parts of one group)
    std::int64_t symbolRateSize = 0;  // points of the symbol-rate spectrum; 0 when the symbol rate is given
};

// Settings outside what CheckRunSettings and the chain accept are taken at the nearest accepted values (L within
// kMinBlockExponent ... kMaxBlockExponent, the sample rate within 1 ... kMaxSampleRate, a count of at least 1).
RunSizes EstimateRunSizes(const RunSettings& settings);

// The terms of the block driver (raw, mixed and phasor blocks) and of the standard chain.
void AddDriverTerms(const RunSizes& sizes, MemoryEstimate& estimate);
void AddStandardChainTerms(const RunSettings& settings, const RunSizes& sizes, MemoryEstimate& estimate);
// What the enhanced chain (settings.chain.enhanced) holds beyond the standard chain.
void AddEnhancedChainTerms(const RunSettings& settings, const RunSizes& sizes, MemoryEstimate& estimate);

// Everything the run will hold at most, in bytes.
MemoryEstimate EstimateRunMemory(const RunSettings& settings);

// What the machine can give this process now, in bytes; nothing when no source can be read.
std::optional<std::uint64_t> AvailableMemory();

// Bytes as "70.0 GiB" (from 1 GiB on) or "512 MiB".
std::string FormatBytes(std::uint64_t bytes);

// Empty when the estimate fits the available memory (or nothing is known about it); otherwise the one-line
// reason: "this run needs about 70.0 GiB of memory (8.0 GiB of it for the symbol-rate spectrum); 22.1 GiB are
// available".
std::string MemoryRefusal(const MemoryEstimate& estimate, std::optional<std::uint64_t> available);

// MemoryRefusal(EstimateRunMemory(settings), AvailableMemory()).
std::string CheckRunMemory(const RunSettings& settings);

} // namespace zel
