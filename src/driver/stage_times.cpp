/*
 * Accumulates nanoseconds per stage in one shared array of atomic counters and prints them as
 * seconds. Timers on any thread add to the array, and the report reads it without resetting it.
 * Totals are therefore complete only once the timed threads have finished. FFT counts are printed
 * separately, under their own switch.
 */
#include "driver/stage_times.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dsp/fft.h"

namespace zel {
namespace {

// Indexed by Stage value, so the order must follow the enum; the assertion below checks only the
// number of names.
constexpr const char* kStageNames[] = {
    "read", "mix down", "low-pass", "first-block set-up", "carrier estimate", "carrier removal",
    "resample to symbols", "timing", "decisions", "pulse shaping", "resample back", "carrier restore",
    "canceller", "mix up", "write", "waiting for blocks", "carrier tracking", "window fits", "event rebuild",
    "window taps", "end fits", "join blend", "learning points",
};
static_assert(sizeof kStageNames / sizeof kStageNames[0] == static_cast<std::size_t>(Stage::kCount));

std::atomic<long long> gTotals[static_cast<int>(Stage::kCount)];

bool ReadSwitch() {
    const char* value = std::getenv("ZELCANCEL_STAGE_TIMES");
    // Unset, empty and "0" mean off; any other text, even "false", means on.
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

} // namespace

bool StageTimesEnabled() {
    static const bool enabled = ReadSwitch();
    return enabled;
}

void AddStageTime(Stage stage, long long nanoseconds) {
    // Relaxed order suffices: each addition is atomic and no other data depends on it.
    gTotals[static_cast<int>(stage)].fetch_add(nanoseconds, std::memory_order_relaxed);
}

void PrintStageTimes(std::FILE* stream, double runSeconds) {
    if (!StageTimesEnabled()) {
        return;
    }
    double sum = 0.0;
    for (int s = 0; s < static_cast<int>(Stage::kCount); ++s) {
        const long long ns = gTotals[s].load(std::memory_order_relaxed);
        if (ns == 0) {
            continue;
        }
        const double seconds = static_cast<double>(ns) * 1e-9;
        // Waiting gets its own line but stays out of the sum, as it overlaps work timed on other
        // threads.
        if (static_cast<Stage>(s) != Stage::kWaiting) {
            sum += seconds;
        }
        std::fprintf(stream, "stage %-20s %10.4f s\n", kStageNames[s], seconds);
    }
    std::fprintf(stream, "stage %-20s %10.4f s\n", "sum of stages", sum);
    std::fprintf(stream, "stage %-20s %10.4f s\n", "run (wall clock)", runSeconds);
}

void PrintFftCounts(std::FILE* stream) {
    if (!FftCountsEnabled()) {
        return;
    }
    for (const FftCount& count : FftCounts()) {
        std::fprintf(stream, "fft 2^%d forward %lld inverse %lld\n", count.order, static_cast<long long>(count.forward),
                     static_cast<long long>(count.inverse));
    }
}

} // namespace zel
