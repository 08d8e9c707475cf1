#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "app/run_outputs.h"
#include "chain/make_chain.h"
#include "driver/framing.h"
#include "driver/sigmf_recording.h"
#include "driver/stage_times.h"
#include "report/psd_picture.h"

namespace zel {
namespace {

constexpr const char* kUsage =
    "usage: zelcancel [OPTIONS] INPUT OUTPUT_BASE SAMPLE_RATE CARRIER_OFFSET BANDWIDTH SYMBOL_RATE MODULATION L\n"
    "                 START COUNT\n"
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
    "  COUNT           number of samples to process\n"
    "options (before the arguments; none changes a sample of the residual unless said):\n"
    "  --threads N     threads that rebuild blocks, 1 ... 64 (default: the cores, at most 2); same output for any N\n"
    "  --output FILE   write the residual to FILE ('-': standard output) instead of\n"
    "                  OUTPUT_BASE_START_COUNT.~xqr; OUTPUT_BASE is then not used (give '-')\n"
    "  --format F      the recording's samples: ci16 (default), cs8, cu8 or cf32\n"
    "  --output-format F  the residual's samples: ci16 (default) or cf32 (not truncated to integers)\n"
    "  --report FILE   write a JSON report: arguments, set-up, every block's estimates and powers, totals\n"
    "                  ('-': to standard output)\n"
    "  --plot FILE     draw spectra and spectrograms of input and residual, FILE ending in .png or .svg\n"
    "  --plot-span HZ  the width of the picture's frequency axis around the carrier (default: 4 bandwidths)\n"
    "  --sigmf         write SigMF metadata for the residual beside it (its name with .sigmf-meta)\n"
    "  --progress      show a progress line on stderr\n"
    "  --enhanced      deeper cancellation, see README (changes the residual)\n"
    "  --no-memory-check  run even when the memory estimate exceeds what the machine can give\n"
    "  --piece K/P     process only the K-th of P consecutive parts of the stretch (README: pieces), into\n"
    "                  OUTPUT_BASE_START_COUNT.K-of-P.~xqr (with --output FILE: FILE with .K-of-P before its\n"
    "                  extension); the parts' files one after another are the whole run's residual\n"
    "  --piece-margin B  blocks a piece runs before its own for the chain to settle (default: the chain's own)\n"
    "  --help          print this text and exit\n"
    "  --version       print the version and exit\n";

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

// A finite number above 0, the whole text (decimal, with an optional fraction or exponent).
std::optional<double> ParsePositive(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || !(value > 0.0)) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::int32_t TextToInt32(const char* text) { return TextToInteger<std::int32_t>(text); }

bool HasIgnoredCharacters(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    const char* digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p == digits || *p != '\0';
}

std::vector<std::string> ArgumentWarnings(const CommandLine& line) {
    std::vector<std::string> warnings;
    static constexpr const char* kNames[kArgumentCount] = {"INPUT",  "OUTPUT_BASE", "SAMPLE_RATE", "CARRIER_OFFSET",
                                                            "BANDWIDTH", "SYMBOL_RATE", "MODULATION", "L",
                                                            "START", "COUNT"};
    const RunSettings& s = line.settings;
    const std::int64_t values[kArgumentCount] = {0,
                                                 0,
                                                 s.sampleRate,
                                                 static_cast<std::int64_t>(s.carrierOffset),
                                                 static_cast<std::int64_t>(s.bandwidth),
                                                 static_cast<std::int64_t>(s.symbolRate),
                                                 s.modulationCode,
                                                 s.blockExponent,
                                                 s.startSample,
                                                 s.sampleCount};
    for (std::size_t i = 2; i < line.argumentTexts.size() && i < kArgumentCount; ++i) {
        const std::string& text = line.argumentTexts[i];
        if (HasIgnoredCharacters(text.c_str())) {
            warnings.push_back(std::string(kNames[i]) + " '" + text + "' is read as " + std::to_string(values[i]) +
                               " (only a whole decimal number is read; the other characters are ignored)");
        }
    }
    if (s.sampleRate > 0) {
        const double half = static_cast<double>(s.sampleRate) * 0.5;
        char text[160];
        if (std::fabs(s.carrierOffset) > half) {
            std::snprintf(text, sizeof text,
                          "CARRIER_OFFSET %.0f Hz lies outside the recording's band, -%.0f ... %.0f Hz at a sample "
                          "rate of %lld Hz",
                          s.carrierOffset, half, half, static_cast<long long>(s.sampleRate));
            warnings.push_back(text);
        } else if (s.bandwidth > 0.0 && (s.carrierOffset - s.bandwidth * 0.5 < -half ||
                                         s.carrierOffset + s.bandwidth * 0.5 > half)) {
            std::snprintf(text, sizeof text,
                          "the carrier's band, %.0f ... %.0f Hz, reaches beyond the recording's band, -%.0f ... %.0f Hz",
                          s.carrierOffset - s.bandwidth * 0.5, s.carrierOffset + s.bandwidth * 0.5, half, half);
            warnings.push_back(text);
        }
    }
    return warnings;
}
std::int64_t TextToInt64(const char* text) { return TextToInteger<std::int64_t>(text); }

std::optional<std::string> FormatOutputName(const std::string& baseName, std::int64_t start, std::int64_t count,
                                            const Piece& piece) {
    char buffer[kOutputNameBuffer];
    const int length =
        piece.count > 0
            ? std::snprintf(buffer, sizeof buffer, "%s_%lld_%lld.%d-of-%d.~xqr", baseName.c_str(),
                            static_cast<long long>(start), static_cast<long long>(count), piece.index, piece.count)
            : std::snprintf(buffer, sizeof buffer, "%s_%lld_%lld.~xqr", baseName.c_str(),
                            static_cast<long long>(start), static_cast<long long>(count));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string PieceName(const std::string& path, const Piece& piece) {
    if (piece.count <= 0 || path == "-") {
        return path;
    }
    // Built piece by piece: g++ 12 warns falsely about "." + std::string (overlapping copies).
    std::string mark(1, '.');
    mark += std::to_string(piece.index);
    mark += "-of-";
    mark += std::to_string(piece.count);
    const std::string sigmfData = ".sigmf-data";
    std::size_t cut = path.size(); // where the mark goes
    if (path.size() > sigmfData.size() && path.compare(path.size() - sigmfData.size(), sigmfData.size(), sigmfData) == 0) {
        cut = path.size() - sigmfData.size();
    } else {
        // The extension of the name's last part; a leading dot (a hidden file's name) is not one.
        const std::size_t slash = path.rfind('/');
        const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        const std::size_t dot = path.rfind('.');
        if (dot != std::string::npos && dot > nameStart) {
            cut = dot;
        }
    }
    std::string name = path;
    name.insert(cut, mark);
    return name;
}

std::optional<int> ParseCount(const char* text) {
    long long value = 0;
    const char* p = text;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > kMaxPieces) {
            return std::nullopt;
        }
    }
    if (p == text || *p != '\0') {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<Piece> ParsePiece(const char* text) {
    // K/P: two whole numbers, 1 <= K <= P <= kMaxPieces.
    Piece piece;
    int* field = &piece.index;
    const char* p = text;
    for (int part = 0; part < 2; ++part) {
        const char* digits = p;
        long long value = 0;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            value = value * 10 + (*p - '0');
            if (value > kMaxPieces) {
                return std::nullopt;
            }
        }
        if (p == digits) {
            return std::nullopt;
        }
        *field = static_cast<int>(value);
        if (part == 0) {
            if (*p != '/') {
                return std::nullopt;
            }
            ++p;
            field = &piece.count;
        }
    }
    if (*p != '\0' || piece.index < 1 || piece.index > piece.count) {
        return std::nullopt;
    }
    return piece;
}

std::optional<RunSettings> ParseArguments(char** argv, std::string& error, const Piece& piece) {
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
    s.piece = piece;
    const std::optional<std::string> name = FormatOutputName(argv[2], s.startSample, s.sampleCount, piece);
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

std::optional<CommandLine> ParseCommandLine(int argc, char** argv, UsageError& error) {
    CommandLine line;
    RunSettings& s = line.settings;
    s.threads = DefaultThreads();
    std::string output; // --output
    std::vector<std::string> seen;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string option = argv[i];
        if (std::find(seen.begin(), seen.end(), option) != seen.end()) {
            error.message = "option " + option + " is given twice";
            return std::nullopt;
        }
        seen.push_back(option);
        // The value of an option that takes one: the next argument, which must not be another option.
        const auto value = [&]() -> const char* {
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                return argv[++i];
            }
            return nullptr;
        };
        if (option == "--help") {
            line.action = CommandLine::Action::kHelp;
            return line;
        }
        if (option == "--version") {
            line.action = CommandLine::Action::kVersion;
            return line;
        }
        if (option == "--threads") {
            const char* text = i + 1 < argc ? argv[++i] : "";
            const std::optional<int> threads = ParseThreads(text);
            if (!threads) {
                error.message = "--threads needs a whole number from 1 to " + std::to_string(kMaxThreads) +
                                " (got '" + text + "')";
                return std::nullopt;
            }
            s.threads = *threads;
        } else if (option == "--report") {
            const char* path = value();
            if (path == nullptr || *path == '\0') {
                error.message = "--report needs a file name";
                return std::nullopt;
            }
            s.report.jsonPath = path;
        } else if (option == "--output") {
            const char* path = value();
            if (path == nullptr || *path == '\0') {
                error.message = "--output needs a file name (or '-' for standard output)";
                return std::nullopt;
            }
            output = path;
        } else if (option == "--format" || option == "--output-format") {
            const bool input = option == "--format";
            const char* text = value();
            const std::optional<SampleFormat> format = text != nullptr ? FormatFromName(text) : std::nullopt;
            if (!format || (!input && !IsResidualFormat(*format))) {
                error.message = option + (input ? " needs ci16, cs8, cu8 or cf32" : " needs ci16 or cf32") +
                                " (got '" + (text != nullptr ? text : "") + "')";
                return std::nullopt;
            }
            (input ? s.input.format : s.outputFormat) = *format;
            s.input.formatGiven = s.input.formatGiven || input;
        } else if (option == "--plot-span") {
            const char* text = value();
            const std::optional<double> span = text != nullptr ? ParsePositive(text) : std::nullopt;
            if (!span) {
                error.message = std::string("--plot-span needs a frequency span in Hz above 0 (got '") +
                                (text != nullptr ? text : "") + "')";
                return std::nullopt;
            }
            s.report.plotSpan = *span;
        } else if (option == "--no-memory-check") {
            s.memoryCheck = false;
        } else if (option == "--piece") {
            const char* text = value();
            std::optional<Piece> piece = text != nullptr ? ParsePiece(text) : std::nullopt;
            if (!piece) {
                error.message = std::string("--piece needs K/P with 1 <= K <= P <= ") + std::to_string(kMaxPieces) +
                                " (got '" + (text != nullptr ? text : "") + "')";
                return std::nullopt;
            }
            piece->marginBefore = s.piece.marginBefore;
            s.piece = *piece;
        } else if (option == "--piece-margin") {
            const char* text = value();
            const std::optional<int> blocks = text != nullptr ? ParseCount(text) : std::nullopt;
            if (!blocks) {
                error.message = std::string("--piece-margin needs a whole number of blocks, 0 ... ") +
                                std::to_string(kMaxPieces) + " (got '" + (text != nullptr ? text : "") + "')";
                return std::nullopt;
            }
            s.piece.marginBefore = *blocks;
        } else if (option == "--plot") {
            const char* path = value();
            if (path == nullptr || !PictureFormatFor(path)) {
                error.message = "--plot needs a file name ending in .png or .svg";
                return std::nullopt;
            }
            s.report.plotPath = path;
        } else if (option == "--sigmf") {
            s.report.sigmf = true;
        } else if (option == "--progress") {
            s.report.progress = true;
        } else if (option == "--enhanced") {
            s.chain.enhanced = true;
        } else {
            error.message = "unknown option '" + option + "' (zelcancel --help lists the options)";
            return std::nullopt;
        }
    }
    if (argc - i < kArgumentCount) {
        error.message = "expected " + std::to_string(kArgumentCount) + " arguments, got " + std::to_string(argc - i);
        error.withUsage = true;
        return std::nullopt;
    }
    std::string message;
    std::optional<RunSettings> parsed = ParseArguments(argv + (i - 1), message, s.piece);
    if (!parsed) {
        error.message = message;
        return std::nullopt;
    }
    parsed->threads = s.threads;
    parsed->chain = s.chain;
    parsed->report = s.report;
    parsed->input = s.input;
    parsed->outputFormat = s.outputFormat;
    parsed->memoryCheck = s.memoryCheck;
    s = *parsed;
    if (!output.empty()) {
        s.outputPath = PieceName(output, s.piece);
    }
    if (s.piece.marginBefore >= 0 && s.piece.count == 0) {
        error.message = "--piece-margin goes with --piece";
        return std::nullopt;
    }
    if (s.piece.count > 0 && s.inputPath == "-") {
        error.message = "--piece needs the recording in a file (a stream cannot be cut into pieces)";
        return std::nullopt;
    }
    if (s.outputPath == "-" && s.report.jsonPath == "-") {
        error.message = "--report - and --output - cannot both write to standard output";
        return std::nullopt;
    }
    if (s.outputPath == "-" && s.report.sigmf) {
        error.message = "--sigmf needs the residual in a file (not --output -)";
        return std::nullopt;
    }
    line.argumentTexts.assign(argv + i, argv + i + kArgumentCount);
    return line;
}

int ZelcancelMain(int argc, char** argv) {
    UsageError usage;
    const std::optional<CommandLine> line = ParseCommandLine(argc, argv, usage);
    if (!line) {
        std::fprintf(stderr, "zelcancel: %s\n%s", usage.message.c_str(), usage.withUsage ? kUsage : "");
        return 2;
    }
    if (line->action == CommandLine::Action::kHelp) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (line->action == CommandLine::Action::kVersion) {
        std::printf("zelcancel %s\n", kProgramVersion);
        return 0;
    }
    CommandLine parsed = *line;
    std::string error;
    if (IsSigmfName(parsed.settings.inputPath)) {
        // A SigMF recording: its metadata tells the samples' format, where they lie and, for a SAMPLE_RATE of 0,
        // the rate.
        const std::optional<SigmfRecording> recording = ReadSigmfRecording(parsed.settings.inputPath, error);
        if (!recording) {
            std::fprintf(stderr, "zelcancel: %s\n", error.c_str());
            return 1;
        }
        error = ApplySigmfRecording(*recording, parsed.settings);
        if (!error.empty()) {
            std::fprintf(stderr, "zelcancel: %s\n", error.c_str());
            return 2;
        }
    }
    for (const std::string& warning : ArgumentWarnings(parsed)) {
        std::fprintf(stderr, "zelcancel: warning: %s\n", warning.c_str());
    }
    const RunSettings& s = parsed.settings;
    error = CheckOutputPaths(s);
    if (!error.empty()) {
        std::fprintf(stderr, "zelcancel: %s\n", error.c_str());
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    // Every file of the run is staged in one OutputCommit and put in place with the residual at the end.
    OutputCommit files;
    const std::unique_ptr<ChainOperations> chain = MakeChain(s.chain);
    std::optional<RunOutputs> outputs;
    RunStatus status = RunStatus::kSuccess;
    if (WantsRunOutputs(s.report)) {
        outputs.emplace(s, ReportSource{"zelcancel", kProgramVersion, parsed.argumentTexts}, stderr, files);
        if (!outputs->Stage(error)) {
            status = RunStatus::kFailed;
        }
    }
    if (status == RunStatus::kSuccess) {
        status = RunCancellation(s, *chain, error, outputs ? &*outputs : nullptr, &files);
        if (outputs) {
            outputs->EndProgress();
        }
        if (status == RunStatus::kSuccess && outputs && !outputs->WriteReport(error)) {
            status = RunStatus::kFailed;
        }
    }
    if (status != RunStatus::kSuccess && files.BytesToStandardOutput() > 0) {
        error += " (the residual written to standard output is incomplete)";
    }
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
