#include "app/command_line.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "driver/framing.h"
#include "driver/stage_times.h"

namespace zel {
namespace {

constexpr const char* kUsage =
    "usage: zelcancel [--threads N] INPUT OUTPUT_BASE SAMPLE_RATE CARRIER_OFFSET BANDWIDTH SYMBOL_RATE MODULATION L\n"
    "                 START COUNT\n"
    "  --threads N     threads that rebuild blocks, 1 ... 64 (default: the cores, at most 2); same output for any N\n"
    "  INPUT           recording of interleaved little-endian int16 I/Q samples\n"
    "  OUTPUT_BASE     output base name; the residual goes to OUTPUT_BASE_START_COUNT.~xqr\n"
    "  SAMPLE_RATE     Hz\n"
    "  CARRIER_OFFSET  Hz, the carrier to remove relative to the recording's centre\n"
    "  BANDWIDTH       Hz\n"
    "  SYMBOL_RATE     symbols per second; 0 or less estimates it\n"
    "  MODULATION      1 BPSK, 2 QPSK, 3 8PSK near the centre, 4 8PSK, 5 16-point grid, 6-8 no decision,\n"
    "                  9 offset QPSK\n"
    "  L               blocks of 2^L samples, 6 ... 26\n"
    "  START           first sample to process\n"
    "  COUNT           number of samples to process\n";

// Decimal text to an integer of the range [lo, hi], saturating.
template <typename T>
T TextToInteger(const char* text) {
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    T value = 0;
    bool saturated = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const int digit = *p - '0';
        if (saturated) {
            continue;
        }
        // Accumulate toward the sign's side so that the minimum itself is reachable.
        if (negative) {
            if (value < (lo + digit) / 10) {
                saturated = true;
                value = lo;
                continue;
            }
            value = static_cast<T>(value * 10 - digit);
        } else {
            if (value > (hi - digit) / 10) {
                saturated = true;
                value = hi;
                continue;
            }
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

} // namespace

std::int32_t TextToInt32(const char* text) { return TextToInteger<std::int32_t>(text); }
std::int64_t TextToInt64(const char* text) { return TextToInteger<std::int64_t>(text); }

std::optional<std::string> FormatOutputName(const std::string& baseName, std::int64_t start, std::int64_t count) {
    char buffer[kOutputNameBuffer];
    const int length = std::snprintf(buffer, sizeof buffer, "%s_%lld_%lld.~xqr", baseName.c_str(),
                                     static_cast<long long>(start), static_cast<long long>(count));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<RunSettings> ParseArguments(char** argv, std::string& error) {
    RunSettings s;
    s.inputPath = argv[1];
    // Positions 3 to 8 in order with the 32-bit conversion, then 9 and 10 with the 64-bit one.
    const std::int32_t rate = TextToInt32(argv[3]);
    const std::int32_t offset = TextToInt32(argv[4]);
    const std::int32_t bandwidth = TextToInt32(argv[5]);
    const std::int32_t symbolRate = TextToInt32(argv[6]);
    s.modulationCode = TextToInt32(argv[7]);
    s.blockExponent = TextToInt32(argv[8]);
    s.sampleRate = rate;
    s.carrierOffset = static_cast<double>(offset);
    s.bandwidth = static_cast<double>(bandwidth);
    s.symbolRate = static_cast<double>(symbolRate);
    s.startSample = TextToInt64(argv[9]);
    s.sampleCount = TextToInt64(argv[10]);
    const std::optional<std::string> name = FormatOutputName(argv[2], s.startSample, s.sampleCount);
    if (!name) {
        error = "output name is longer than " + std::to_string(kOutputNameBuffer - 1) + " characters";
        return std::nullopt;
    }
    s.outputPath = *name;
    return s;
}

int DefaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < 2 ? static_cast<int>(cores) : 2;
}

std::optional<int> ParseThreads(const char* text) {
    int value = 0;
    const char* p = text;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > kMaxThreads) {
            return std::nullopt;
        }
    }
    if (p == text || *p != '\0' || value < 1) {
        return std::nullopt;
    }
    return value;
}

int ZelcancelMain(int argc, char** argv) {
    int threads = DefaultThreads();
    int skipped = 0; // arguments before the positional ones
    if (argc > 1 && std::strcmp(argv[1], "--threads") == 0) {
        const std::optional<int> value = argc > 2 ? ParseThreads(argv[2]) : std::nullopt;
        if (!value) {
            std::fprintf(stderr, "zelcancel: --threads needs a whole number from 1 to %d (got '%s')\n", kMaxThreads,
                         argc > 2 ? argv[2] : "");
            return 2;
        }
        threads = *value;
        skipped = 2;
    }
    if (argc - skipped <= kArgumentCount) {
        std::fprintf(stderr, "zelcancel: expected %d arguments, got %d\n%s", kArgumentCount,
                     argc < 1 ? 0 : argc - 1 - skipped, kUsage);
        return 2;
    }
    std::string error;
    std::optional<RunSettings> settings = ParseArguments(argv + skipped, error);
    if (!settings) {
        std::fprintf(stderr, "zelcancel: %s\n", error.c_str());
        return 2;
    }
    settings->threads = threads;
    const RunSettings& s = *settings;
    const auto started = std::chrono::steady_clock::now();
    const RunStatus status = RunCancellation(s, error);
    PrintStageTimes(stderr, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    switch (status) {
    case RunStatus::kSuccess:
        return 0;
    case RunStatus::kInvalidArguments:
        std::fprintf(stderr, "zelcancel: %s\n", error.c_str());
        return 2;
    case RunStatus::kFailed:
        break;
    }
    std::fprintf(stderr, "zelcancel: %s\n", error.c_str());
    return 1;
}

} // namespace zel
