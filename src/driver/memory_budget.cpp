#include "driver/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "driver/chain.h"
#include "driver/framing.h"
#include "dsp/pruned_fft.h"
#include "dsp/types.h"
#include "estimate/carrier.h"
#include "estimate/symbol_rate.h"

namespace zel {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The program, its libraries, the FFT plans (a few MiB per transform size, measured) and small arrays.
constexpr std::uint64_t kProgramAllowance = 64 * kMiB;
// The default stack of a thread.
constexpr std::uint64_t kThreadStack = 8 * kMiB;

constexpr std::uint64_t kComplex = sizeof(ComplexValue);
constexpr std::uint64_t kDouble = sizeof(double);
constexpr std::uint64_t kIq = sizeof(IqSample);

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kUnbounded / b ? kUnbounded : a * b;
}

std::uint64_t Bytes(std::int64_t count, std::uint64_t each) {
    return SaturatingProduct(count < 0 ? 0 : static_cast<std::uint64_t>(count), each);
}

// The smallest power of two not below value (value at least 1), at most 2^62.
std::int64_t PowerOfTwoHolding(double value) {
    std::int64_t size = 1;
    while (static_cast<double>(size) < value && size < (std::int64_t{1} << 62)) {
        size *= 2;
    }
    return size;
}

// A value of /proc/meminfo or /proc/self/status given in kB ("MemAvailable:  22140000 kB"), in bytes.
std::optional<std::uint64_t> ProcField(const char* path, const std::string& field) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':') {
            std::istringstream values(line.substr(field.size() + 1));
            std::uint64_t kilobytes = 0;
            if (values >> kilobytes) {
                return SaturatingProduct(kilobytes, 1024);
            }
        }
    }
    return std::nullopt;
}

// A number alone in a file (cgroup files); nothing for "max", a missing file or other text.
std::optional<std::uint64_t> FileNumber(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

// What the cgroup v2 memory limits leave: the least of limit - use over this process's group and its parents.
std::uint64_t CgroupRoom() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::string group;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "0::") == 0) {
            group = line.substr(3);
        }
    }
    if (group.empty() || group[0] != '/') {
        return kUnbounded;
    }
    std::uint64_t room = kUnbounded;
    for (;;) {
        const std::string folder = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
        const std::optional<std::uint64_t> limit = FileNumber(folder + "/memory.max");
        if (limit) {
            const std::uint64_t used = FileNumber(folder + "/memory.current").value_or(0);
            room = std::min(room, *limit > used ? *limit - used : 0);
        }
        if (group == "/") {
            break;
        }
        const std::size_t slash = group.rfind('/');
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return room;
}

// What a soft resource limit leaves beyond what the process already uses (a /proc/self/status field).
std::uint64_t LimitRoom(int resource, const char* usedField) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kUnbounded;
    }
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    const std::uint64_t used = ProcField("/proc/self/status", usedField).value_or(0);
    return cap > used ? cap - used : 0;
}

} // namespace

void MemoryEstimate::Add(const std::string& what, std::uint64_t bytesEach, std::uint64_t copies) {
    terms.push_back({what, SaturatingProduct(bytesEach, copies)});
}

std::uint64_t MemoryEstimate::Total() const {
    std::uint64_t total = 0;
    for (const MemoryTerm& term : terms) {
        total = SaturatingAdd(total, term.bytes);
    }
    return total;
}

const MemoryTerm* MemoryEstimate::Largest() const {
    const MemoryTerm* largest = nullptr;
    for (const MemoryTerm& term : terms) {
        if (largest == nullptr || term.bytes > largest->bytes) {
            largest = &term;
        }
    }
    return largest;
}

std::uint64_t MemoryEstimate::Of(const std::string& what) const {
    for (const MemoryTerm& term : terms) {
        if (term.what == what) {
            return term.bytes;
        }
    }
    return 0;
}

RunSizes EstimateRunSizes(const RunSettings& s) {
    RunSizes z;
    const int L = std::clamp(s.blockExponent, kMinBlockExponent, kMaxBlockExponent);
    z.blockLength = std::int64_t{1} << L;
    z.overlap = z.blockLength / 32;
    const int threads = std::clamp(s.threads, 1, kMaxThreads);
    const std::int64_t count = std::max<std::int64_t>(s.sampleCount, 1); // refused below 1 before any run
    z.parallel = threads > 1 && BlockCount(count, static_cast<int>(z.blockLength), static_cast<int>(z.overlap)) > 1;
    z.workspaces = z.parallel ? threads : 1;
    z.blocksInFlight = z.parallel ? threads + 2 : 1;

    const double rate = static_cast<double>(std::clamp<std::int64_t>(s.sampleRate, 1, kMaxSampleRate));
    const double N = static_cast<double>(z.blockLength);
    // The symbol rates the first block can end up with, as the chain bounds them at its start.
    double lowest = s.bandwidth * 0.125;
    double highest = std::max(s.bandwidth, rate * 0.55);
    if (s.symbolRate > 0.0) {
        lowest = s.bandwidth * 0.125 > s.symbolRate ? s.bandwidth : s.symbolRate;
        highest = lowest;
    }
    highest = std::min(highest, rate);
    if (!(lowest > 0.0) || lowest > highest) {
        lowest = highest; // refused by the chain: no bandwidth to estimate with, or a rate above the sample rate
    }
    const double shapingCap = std::ldexp(1.0, kMaxShapingOrder);
    // sps = 2 ceil(rate / S) < 2 rate / S + 2, so B = round(sps S) < 2 rate + 2 S + 1 and n < N / rate * B.
    double locked = 0.0;
    if (lowest == highest) {
        const double sps = std::ceil(rate / lowest) * 2.0;
        locked = std::trunc(N / rate * std::round(sps * lowest));
    } else {
        locked = std::ceil(N / rate * (2.0 * rate + 2.0 * highest + 1.0));
    }
    const double pulse = std::ceil(rate / lowest) * 2.0 * 100.0 + 1.0;
    z.lockedLength = static_cast<std::int64_t>(std::min(locked, shapingCap));
    z.pulseLength = static_cast<std::int64_t>(std::min(pulse, shapingCap));
    z.shapingSize = PowerOfTwoHolding(std::min(static_cast<double>(z.lockedLength + z.pulseLength - 1), shapingCap));

    // The carrier search: a spectrum of 2^fftOrder points, enlarged to hold the block, transformed in parts.
    const ModulationParams params = LookupModulation(static_cast<std::int64_t>(rate), s.modulationCode, 1.0);
    int carrierOrder = params.fftOrder;
    while ((std::int64_t{1} << carrierOrder) < z.blockLength) {
        ++carrierOrder;
    }
    z.carrierSize = std::int64_t{1} << carrierOrder;
    const std::int64_t partSize = std::int64_t{1}
                                  << PrunedFft::AutomaticPartOrder(static_cast<int>(z.blockLength), carrierOrder);
    z.carrierPartSize = partSize * std::min<std::int64_t>(z.carrierSize / partSize, PrunedFft::kGroupParts);

    // The symbol-rate estimate: a spectrum of 2^ceil(log2((int)(2 rate))) points, enlarged to hold the block.
    if (!(s.symbolRate > 0.0)) {
        const int order = std::max(SymbolRateSpectrumOrder(rate), L);
        z.symbolRateSize = std::int64_t{1} << order;
    }
    return z;
}

void AddDriverTerms(const RunSizes& z, MemoryEstimate& e) {
    const std::int64_t N = z.blockLength;
    e.Add("raw blocks", Bytes(N, kIq), static_cast<std::uint64_t>(z.blocksInFlight));
    e.Add("mixed blocks", Bytes(N, kComplex), static_cast<std::uint64_t>(z.blocksInFlight));
    e.Add("carrier-offset phasors", Bytes(N, kComplex), static_cast<std::uint64_t>(z.blocksInFlight));
}

void AddStandardChainTerms(const RunSettings& s, const RunSizes& z, MemoryEstimate& e) {
    const std::int64_t N = z.blockLength;
    const std::int64_t n = z.lockedLength;
    const std::int64_t widest = std::max(N, n);
    const auto blocks = static_cast<std::uint64_t>(z.blocksInFlight);
    const auto workspaces = static_cast<std::uint64_t>(z.workspaces);

    // Run-wide state.
    e.Add("low-pass design", Bytes(z.overlap + 1, 4 * kDouble)); // the taps and the design's own arrays
    e.Add("low-pass spectrum", Bytes(N, kComplex));
    e.Add("time grids", SaturatingAdd(Bytes(N, kDouble), Bytes(n, kDouble)));
    e.Add("pulse", Bytes(z.pulseLength, kDouble));
    e.Add("pulse spectrum", Bytes(z.shapingSize, kComplex));
    // h, lower, r and s per knot for both grids, and the band rows (3 per knot) while knots are made.
    e.Add("spline knots", SaturatingAdd(Bytes(N + n, 4 * kDouble), Bytes(widest, 3 * kDouble)));
    e.Add("timing phasors", Bytes(n, kComplex));
    if (z.symbolRateSize > 0) {
        e.Add("symbol-rate spectrum", Bytes(z.symbolRateSize, kComplex));
    }

    // Per block in flight: the rebuilt carrier W and the symbols / residual V.
    e.Add("rebuilt and residual blocks", Bytes(n, 2 * kComplex), blocks);

    // Per workspace (one per thread that rebuilds blocks).
    e.Add("filtered blocks", Bytes(N, kComplex), workspaces);
    e.Add("low-pass work", Bytes(N, kComplex), workspaces);
    e.Add("residual-carrier phasors", Bytes(N, kComplex), workspaces);
    e.Add("pulse-shaping work", Bytes(z.shapingSize, kComplex), workspaces);
    e.Add("spline scratch", Bytes(n, 2 * kComplex), workspaces);
    // A short block's own knots (with their band rows) and, once, its pulse spectrum at a smaller order.
    e.Add("short-block knots", Bytes(n, 7 * kDouble), workspaces);
    e.Add("short-block pulse spectrum", Bytes(z.shapingSize / 2, kComplex));
    e.Add("carrier search", SaturatingAdd(Bytes(N, kComplex), Bytes(z.carrierPartSize, kComplex)), workspaces);
    if (s.modulationCode == 3) {
        e.Add("carrier powers", Bytes(z.carrierSize, kDouble), workspaces);
    }
}

void AddEnhancedChainTerms(const RunSettings& s, const RunSizes& z, MemoryEstimate& e) {
    const std::int64_t N = z.blockLength;
    const std::int64_t n = z.lockedLength;
    const auto workspaces = static_cast<std::uint64_t>(z.workspaces);
    if (!(s.symbolRate > 0.0)) {
        // The preview: up to kPreviewBlocks blocks (at most kMaxPreviewSamples samples) of the stretch,
        // read and shifted down, then padded and filtered over c points (the power of two holding it, at least
        // N), and the refined estimator's spectrum of 2^max(ceil(log2(2 rate)), log2 c + 1) points.
        const std::int64_t preview = std::min({std::int64_t{kPreviewBlocks} * N, kMaxPreviewSamples,
                                               std::max<std::int64_t>(s.sampleCount, 1)});
        std::int64_t c = N;
        while (c * 2 <= preview) {
            c *= 2;
        }
        e.Add("symbol-rate preview", SaturatingAdd(Bytes(preview, kIq + kComplex), Bytes(c, 4 * kComplex)));
        const std::int64_t rateSize = std::max<std::int64_t>(z.symbolRateSize, 1);
        e.Add("refined symbol-rate spectrum", Bytes(std::max(rateSize, 2 * c), kComplex));
    }
    e.Add("short-block padding", Bytes(N, kComplex), workspaces);
    e.Add("segmented pulse shaping", Bytes(n, kComplex), workspaces);
    e.Add("segment pulse spectrum", Bytes(z.shapingSize, kComplex));
    if (s.modulationCode == 9) {
        e.Add("offset-QPSK search", Bytes(N, 3 * kComplex), workspaces);
    }
}

MemoryEstimate EstimateRunMemory(const RunSettings& settings) {
    const RunSizes sizes = EstimateRunSizes(settings);
    MemoryEstimate estimate;
    estimate.Add("program, libraries and FFT plans", kProgramAllowance);
    // The calling thread, the workers and the first block's helper thread.
    estimate.Add("thread stacks", kThreadStack, static_cast<std::uint64_t>(sizes.workspaces + 2));
    AddDriverTerms(sizes, estimate);
    AddStandardChainTerms(settings, sizes, estimate);
    // A chain mode that holds more than the standard chain adds its terms here, chosen by settings.chain.
    if (settings.chain.enhanced) {
        AddEnhancedChainTerms(settings, sizes, estimate);
    }
    return estimate;
}

std::optional<std::uint64_t> AvailableMemory() {
    std::optional<std::uint64_t> system = ProcField("/proc/meminfo", "MemAvailable");
    if (!system) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) {
            system = SaturatingProduct(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
        }
    }
    std::uint64_t room = system.value_or(kUnbounded);
    room = std::min(room, CgroupRoom());
    room = std::min(room, LimitRoom(RLIMIT_AS, "VmSize"));
    room = std::min(room, LimitRoom(RLIMIT_DATA, "VmData"));
    if (room == kUnbounded) {
        return std::nullopt;
    }
    return room;
}

std::string FormatBytes(std::uint64_t bytes) {
    char text[64];
    if (bytes >= kGiB) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
    } else {
        std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
    }
    return text;
}

std::string MemoryRefusal(const MemoryEstimate& estimate, std::optional<std::uint64_t> available) {
    const std::uint64_t total = estimate.Total();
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

std::string CheckRunMemory(const RunSettings& settings) {
    return MemoryRefusal(EstimateRunMemory(settings), AvailableMemory());
}

} // namespace zel
