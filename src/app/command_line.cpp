/*
 * Turns the command line into run settings and carries one run through to its exit code. Tables of
 * options and positional arguments feed both the parser and the usage text. ParseCommandLine
 * applies the options wherever they stand, then converts the ten positional arguments, then makes
 * the checks that need both. ZelcancelMain next lets a SigMF recording's metadata complete the
 * settings, resolves the frequencies, prints warnings, checks the output paths and runs the chain;
 * each step reads what earlier ones wrote. The exit code is 0 for success, 2 for refused arguments
 * and 1 for other failures.
 */
#include "app/command_line.h"

#include <sys/stat.h>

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

#include "app/absolute_frequency.h"
#include "app/run_outputs.h"
#include "chain/make_chain.h"
#include "driver/framing.h"
#include "driver/quoted_name.h"
#include "driver/sigmf_recording.h"
#include "driver/stage_times.h"
#include "report/cairo_library.h"
#include "report/psd_picture.h"

namespace zel {
namespace {

constexpr const char* kUsageHead =
    "usage: zelcancel [OPTIONS] INPUT OUTPUT_BASE SAMPLE_RATE CARRIER_OFFSET BANDWIDTH SYMBOL_RATE MODULATION L\n"
    "                 START COUNT\n";

// The ten positional arguments in order: the name the usage and the warnings give each, the width of the integer
// it is converted to (0: it is text) and its usage text.
struct PositionalRow {
    const char* name;
    int width;
    const char* help;
};

// The rows' order is shared with argumentTexts, which ArgumentWarnings walks with the same index,
// and with the fixed positions in ConvertPositionals. Moving a row means changing those as well.
constexpr PositionalRow kPositionals[kArgumentCount] = {
    {"INPUT", 0,
     "the recording: raw I/Q samples, interleaved little-endian int16 (ci16) unless --format\n"
     "or the file's extension says otherwise (.cs8, .cu8, .cf32, ...); a SigMF recording\n"
     "(.sigmf-meta or .sigmf-data, its datatype and rate from its metadata); '-' for standard\n"
     "input. WAV files are not read"},
    {"OUTPUT_BASE", 0, "output base name; the residual goes to OUTPUT_BASE_START_COUNT.~xqr"},
    {"SAMPLE_RATE", 32, "Hz (0 for a SigMF recording: its core:sample_rate)"},
    {"CARRIER_OFFSET", 32, "Hz, the carrier to remove relative to the recording's centre"},
    {"BANDWIDTH", 32, "Hz"},
    {"SYMBOL_RATE", 32, "symbols per second; 0 or less estimates it"},
    {"MODULATION", 32,
     "1 BPSK, 2 QPSK, 3 8PSK near the centre, 4 8PSK, 5 16-point grid, 6-8 no decision,\n"
     "9 offset QPSK"},
    {"L", 32, "blocks of 2^L samples, 6 ... 26"},
    {"START", 64, "first sample to process"},
    {"COUNT", 64,
     "number of samples to process; for a stream (standard input, a FIFO) 0 or 'end' runs\n"
     "to the stream's end, and the residual goes to OUTPUT_BASE_START_end.~xqr"},
};

constexpr const char* kNumbersNote =
    "numbers are read as whole decimal numbers, up to the first other character: '96k' is 96, '2e5' is 2 and\n"
    "'48000.9' is 48000 (with a warning); write 96000 and 200000. Arguments after COUNT are ignored (with a\n"
    "warning), but an option there is taken as one\n";

constexpr const char* kOptionsHead =
    "options (anywhere among the arguments, --name VALUE or --name=VALUE; after '--' all are positional):\n";

// What the options write: the run's settings, and what the command line keeps for itself.
struct OptionTarget {
    // Refers to the settings of the CommandLine being built, so a setter's write lands there at
    // once. The output name is held apart because the piece that goes into it may be given by a
    // later option.
    RunSettings& settings;
    std::string output; // --output, before a piece's name is put into it
    CommandLine::Action action = CommandLine::Action::kRun;
    // Needed because outputFormat holds a default and cannot tell by itself whether the user chose
    // it; FormatsFromNames reports a contradiction only for a chosen one.
    bool outputFormatGiven = false; // --output-format was given
};

// Where an option's value comes from.
enum class ValueRule {
    kNone,   // the option takes no value
    kNext,   // the next argument, unless it starts with "--" (then there is none: nullptr)
    kAlways, // the next argument whatever it is; "" when there is none
};

// Reads an option's value (nullptr when it has none) into the target: an error message, empty when it was taken.
using OptionSetter = std::string (*)(const char* value, OptionTarget& target);

// The rule and the setter belong together: under kNext the setter must expect nullptr, while under
// kAlways it gets a text, possibly empty.
struct OptionRow {
    OptionInfo info;
    ValueRule rule;
    OptionSetter set;
};

// Makes a missing value printable, since building a std::string from nullptr is not allowed.
std::string Shown(const char* value) { return value != nullptr ? value : ""; }

// The names of the sample formats that other tools use, and which of them name files by their extension.
struct FormatAlias {
    const char* name;
    SampleFormat format;
    bool extension; // ".name" at the end of a file's name means this format
};

// Every row serves --format, but only rows marked true are matched against file extensions:
// --format ci16_le is taken, while a file named x.ci16_le tells nothing about its samples.
constexpr FormatAlias kFormatAliases[] = {
    {"ci16", SampleFormat::kCi16, true},     {"cs16", SampleFormat::kCi16, true},
    {"sc16", SampleFormat::kCi16, true},     {"ci16_le", SampleFormat::kCi16, false},
    {"cs8", SampleFormat::kCs8, true},       {"ci8", SampleFormat::kCs8, true},
    {"sc8", SampleFormat::kCs8, true},       {"cu8", SampleFormat::kCu8, true},
    {"uc8", SampleFormat::kCu8, true},       {"cf32", SampleFormat::kCf32, true},
    {"cf32_le", SampleFormat::kCf32, false}, {"fc32", SampleFormat::kCf32, true},
    {"cfile", SampleFormat::kCf32, true},
};

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is defined only for values of an unsigned char and EOF, so a negative
               // char has to be converted first.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The extension of a path's last part, without its dot; empty when it has none (a leading dot, as a hidden file's
// name has, starts no extension).
std::string_view Extension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // The dot must lie after the first character of the last part. In dir.d/file the last dot
    // belongs to the folder, and in .cu8 it starts a hidden name, so both have no extension.
    if (dot == std::string_view::npos || dot <= nameStart) {
        return {};
    }
    return path.substr(dot + 1);
}

// A finite number above 0, the whole text (decimal, with an optional fraction or exponent).
std::optional<double> ParsePositive(const char* text);

// An option's value in Hz, above 0, taken into `into`; else its refusal, "OPTION needs WHAT in Hz above 0 (got
// 'TEXT')".
template <typename Target>
std::string TakeHertz(const char* option, const char* what, const char* text, Target& into) {
    // A missing value and an unreadable one take the same way out, and into is written only on
    // success, so a refusal leaves the setting as it was.
    const std::optional<double> hz = text != nullptr ? ParsePositive(text) : std::nullopt;
    if (!hz) {
        return std::string(option) + " needs " + what + " in Hz above 0 (got '" + Shown(text) + "')";
    }
    into = *hz;
    return {};
}

// Every option, in the order --help lists them. A new option is one row here and the field it writes.
const OptionRow kOptions[] = {
    {{"--threads", nullptr, "N",
      "threads that rebuild blocks, 1 ... 64 (default: the cores, at most 2); same output for any N"},
     ValueRule::kAlways,
     [](const char* text, OptionTarget& t) -> std::string {
         // Uses text without a test for nullptr, which holds because this row's rule is kAlways
         // and an inline value is a pointer into the argument. Changing the rule to kNext would
         // need that test.
         const std::optional<int> threads = ParseThreads(text);
         if (!threads) {
             return "--threads needs a whole number from 1 to " + std::to_string(kMaxThreads) + " (got '" + text + "')";
         }
         t.settings.threads = *threads;
         return {};
     }},
    {{"--output", nullptr, "FILE",
      "write the residual to FILE ('-': standard output) instead of\n"
      "OUTPUT_BASE_START_COUNT.~xqr; OUTPUT_BASE is then not used (give '-')"},
     ValueRule::kNext,
     [](const char* path, OptionTarget& t) -> std::string {
         // The empty text comes from --output= with nothing after it. Refusing it lets
         // ParseCommandLine read an empty target.output as the option not having been given.
         if (path == nullptr || *path == '\0') {
             return "--output needs a file name (or '-' for standard output)";
         }
         t.output = path;
         return {};
     }},
    {{"--format", nullptr, "F",
      "the recording's samples: ci16 (or cs16, sc16, ci16_le), cs8 (ci8, sc8), cu8 (uc8) or cf32\n"
      "(cf32_le, fc32, cfile), in any case; default: INPUT's extension when it is one of these\n"
      "names but ci16_le and cf32_le (x.cu8, x.cfile), else ci16"},
     ValueRule::kNext,
     [](const char* text, OptionTarget& t) -> std::string {
         const std::optional<SampleFormat> format = text != nullptr ? FormatFromAlias(text) : std::nullopt;
         if (!format) {
             return "--format needs ci16, cs8, cu8 or cf32 (got '" + Shown(text) + "')";
         }
         t.settings.input.format = *format;
         t.settings.input.formatGiven = true;
         return {};
     }},
    {{"--output-format", nullptr, "F",
      "the residual's samples: ci16 or cf32 (not truncated to integers), by the same names;\n"
      "default: --output's extension when it names one of them (r.cf32, r.cs16), else ci16"},
     ValueRule::kNext,
     [](const char* text, OptionTarget& t) -> std::string {
         const std::optional<SampleFormat> format = text != nullptr ? FormatFromAlias(text) : std::nullopt;
         // Two steps: the alias must be known, and the format must be one a residual can be
         // written in, so cu8 is understood here but still refused.
         if (!format || !IsResidualFormat(*format)) {
             return "--output-format needs ci16 or cf32 (got '" + Shown(text) + "')";
         }
         t.settings.outputFormat = *format;
         t.outputFormatGiven = true;
         return {};
     }},
    {{"--report", nullptr, "FILE",
      "write a JSON report: arguments, set-up, every block's estimates and powers, totals\n"
      "('-': to standard output)"},
     ValueRule::kNext,
     [](const char* path, OptionTarget& t) -> std::string {
         if (path == nullptr || *path == '\0') {
             return "--report needs a file name";
         }
         t.settings.report.jsonPath = path;
         return {};
     }},
    {{"--plot", nullptr, "FILE", "draw spectra and spectrograms of input and residual, FILE ending in .png or .svg"},
     ValueRule::kNext,
     [](const char* path, OptionTarget& t) -> std::string {
         // The ending is checked while parsing, so a name that fits no picture format is refused
         // before any sample is processed.
         if (path == nullptr || !PictureFormatFor(path)) {
             return "--plot needs a file name ending in .png or .svg";
         }
         t.settings.report.plotPath = path;
         return {};
     }},
    {{"--plot-span", nullptr, "HZ",
      "the width of the picture's frequency axis around the carrier (default: 4 bandwidths)"},
     ValueRule::kNext,
     [](const char* text, OptionTarget& t) -> std::string {
         return TakeHertz("--plot-span", "a frequency span", text, t.settings.report.plotSpan);
     }},
    {{"--sigmf", nullptr, nullptr,
      "write SigMF metadata for the residual beside it (its name with .sigmf-meta); without\n"
      "--output the residual is then OUTPUT_BASE_START_COUNT.sigmf-data (a conforming pair)"},
     ValueRule::kNone,
     [](const char*, OptionTarget& t) -> std::string {
         t.settings.report.sigmf = true;
         return {};
     }},
    {{"--progress", nullptr, nullptr, "show a progress line on stderr"},
     ValueRule::kNone,
     [](const char*, OptionTarget& t) -> std::string {
         t.settings.report.progress = true;
         return {};
     }},
    {{"--enhanced", nullptr, nullptr, "deeper cancellation, see README (changes the residual)"},
     ValueRule::kNone,
     [](const char*, OptionTarget& t) -> std::string {
         t.settings.chain.enhanced = true;
         return {};
     }},
    {{"--center-frequency", nullptr, "HZ",
      "the recording's centre frequency (a SigMF recording's core:frequency gives it); the\n"
      "picture, report and metadata then show absolute frequencies"},
     ValueRule::kNext,
     [](const char* text, OptionTarget& t) -> std::string {
         return TakeHertz("--center-frequency", "a frequency", text, t.settings.frequencies.centre);
     }},
    {{"--carrier-frequency", nullptr, "HZ",
      "the carrier's absolute frequency, with CARRIER_OFFSET '-' (needs the centre frequency);\n"
      "a CARRIER_OFFSET outside +-SAMPLE_RATE/2 is also read as absolute when the centre is known"},
     ValueRule::kNext,
     [](const char* text, OptionTarget& t) -> std::string {
         return TakeHertz("--carrier-frequency", "a frequency", text, t.settings.frequencies.carrier);
     }},
    {{"--no-memory-check", nullptr, nullptr, "run even when the memory estimate exceeds what the machine can give"},
     ValueRule::kNone,
     [](const char*, OptionTarget& t) -> std::string {
         t.settings.memoryCheck = false;
         return {};
     }},
    {{"--piece", nullptr, "K/P",
      "process only the K-th of P consecutive parts of the stretch (README: pieces), into\n"
      "OUTPUT_BASE_START_COUNT.K-of-P.~xqr (with --output FILE: FILE with .K-of-P before its\n"
      "extension); the parts' files one after another are the whole run's residual"},
     ValueRule::kNext,
     [](const char* text, OptionTarget& t) -> std::string {
         std::optional<Piece> piece = text != nullptr ? ParsePiece(text) : std::nullopt;
         if (!piece) {
             return "--piece needs K/P with 1 <= K <= P <= " + std::to_string(kMaxPieces) + " (got '" + Shown(text) +
                    "')";
         }
         // ParsePiece returns a fresh Piece, so the margin already stored is carried over. Without
         // this line --piece-margin would be lost whenever it stands before --piece.
         piece->marginBefore = t.settings.piece.marginBefore;
         t.settings.piece = *piece;
         return {};
     }},
    {{"--piece-margin", nullptr, "B",
      "blocks a piece runs before its own for the chain to settle (default: the chain's own)"},
     ValueRule::kNext,
     [](const char* text, OptionTarget& t) -> std::string {
         const std::optional<int> blocks = text != nullptr ? ParseCount(text) : std::nullopt;
         if (!blocks) {
             return "--piece-margin needs a whole number of blocks, 0 ... " + std::to_string(kMaxPieces) + " (got '" +
                    Shown(text) + "')";
         }
         // Writes just the margin, so the two options may come in either order; ParseCommandLine
         // checks at the end that --piece was there.
         t.settings.piece.marginBefore = *blocks;
         return {};
     }},
    {{"--help", "-h", nullptr, "print this text and exit"},
     ValueRule::kNone,
     [](const char*, OptionTarget& t) -> std::string {
         t.action = CommandLine::Action::kHelp;
         return {};
     }},
    {{"--version", "-V", nullptr, "print the version and exit"},
     ValueRule::kNone,
     [](const char*, OptionTarget& t) -> std::string {
         t.action = CommandLine::Action::kVersion;
         return {};
     }},
};

// The whole name has to match, in the same case; abbreviations are not tried. The pointer is into
// the static table and stays valid.
const OptionRow* FindOption(const std::string& name) {
    for (const OptionRow& row : kOptions) {
        if (name == row.info.name) {
            return &row;
        }
    }
    return nullptr;
}

// The option of a short name ("-h"); nothing for any other text ("-1500" is a number, "-" standard input).
const OptionRow* FindShortOption(const char* text) {
    for (const OptionRow& row : kOptions) {
        // Most rows have no short name, and strcmp must not be given nullptr, so that test stands
        // first.
        if (row.info.shortName != nullptr && std::strcmp(text, row.info.shortName) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// Where the usage's texts begin: two spaces, the term, and at least two spaces after it.
constexpr std::size_t kHelpColumn = 18;

void AppendUsageEntry(std::string& text, const std::string& term, const char* help) {
    text += "  ";
    text += term;
    // Pads so that two spaces, the term and the padding reach column 18: --output FILE has 13
    // characters and gets 3 spaces, 2 + 13 + 3 = 18. A term of more than 14 characters gets 2
    // spaces and pushes its first line further right.
    text.append(term.size() + 4 <= kHelpColumn ? kHelpColumn - 2 - term.size() : 2, ' ');
    for (const char* p = help; *p != '\0'; ++p) {
        text += *p;
        // The rows hold bare line breaks; the indentation is added here, so the continuation lines
        // follow kHelpColumn if it changes.
        if (*p == '\n') {
            text.append(kHelpColumn, ' ');
        }
    }
    text += '\n';
}

// Decimal text to an integer of the range [lo, hi], saturating.
template <typename T>
T TextToInteger(const char* text) {
    // Skips leading space, takes one sign, then reads digits up to the first other character. 96k
    // gives 96, 2e5 gives 2, and a text without digits, such as end or -, gives 0. No error is
    // reported; HasIgnoredCharacters is there to tell such texts apart.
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
        // Once the value is at its limit the remaining digits are only passed over, so it cannot
        // change again.
        if (saturated) {
            continue;
        }
        // Accumulate toward the sign's side so that the minimum itself is reachable.
        if (negative) {
            // Tests before multiplying, so nothing overflows. For 32 bits and a last digit of 8
            // the bound is (-2147483648 + 8) / 10 = -214748364, so -2147483648 is reached exactly;
            // a last digit of 9 gives the bound -214748363 and the value saturates.
            if (value < (lo + digit) / 10) {
                saturated = true;
                value = lo;
                continue;
            }
            value = static_cast<T>(value * 10 - digit);
        } else {
            // The same test upward: with 214748364 so far, a 7 gives 2147483647, while an 8 lowers
            // the bound to 214748363 and saturates.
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
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    const double value = std::strtod(text, &end);
    // Each part stops another text: no number at all, characters after it, a number too large or
    // too small for a double, an infinity, and a value of 0 or less. Writing the last as !(value >
    // 0.0) refuses NaN as well.
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || !(value > 0.0)) {
        return std::nullopt;
    }
    return value;
}

// The formats the names of the input and of --output's file tell by their extensions, where no option gives them;
// an error message where an option and an extension disagree, for a WAV input, or for a residual the extension
// names a format it cannot be written in. A SigMF recording's datatype comes from its metadata, standard input and
// output have no names, and an unknown extension (.iq, .raw, .bin, ...) tells nothing.
std::string FormatsFromNames(RunSettings& s, const std::string& output, bool outputFormatGiven) {
    // Expects the settings after the options and positional arguments have been read, and the text
    // of --output as the user gave it. It overwrites a format only where the extension names one
    // and no option says otherwise.
    const std::string& input = s.inputPath;
    if (input != "-" && !IsSigmfName(input)) {
        if (SameLetters(Extension(input), "wav")) {
            return "INPUT '" + input + "': WAV files are not read; convert it to raw samples (ci16, cs8, cu8 or cf32)";
        }
        if (const std::optional<SampleFormat> named = FormatFromExtension(input)) {
            // An option that agrees with the extension is accepted: --format cs16 with x.ci16 name
            // the same format. Only a real difference is refused, since there is no telling which
            // of the two is meant.
            if (s.input.formatGiven && *named != s.input.format) {
                return std::string("--format ") + FormatName(s.input.format) + " contradicts INPUT '" + input +
                       "', whose extension names " + FormatName(*named) + " samples";
            }
            s.input.format = *named;
        }
    }
    // An empty output means the standard name is used, whose extension names no sample format, so
    // the format from the option or the default stands.
    if (!output.empty() && output != "-" && !IsSigmfName(output)) {
        if (const std::optional<SampleFormat> named = FormatFromExtension(output)) {
            if (!IsResidualFormat(*named)) {
                return "--output '" + output + "' names " + FormatName(*named) +
                       " samples by its extension; a residual is written as ci16 or cf32";
            }
            if (outputFormatGiven && *named != s.outputFormat) {
                return std::string("--output-format ") + FormatName(s.outputFormat) + " contradicts --output '" +
                       output + "', whose extension names " + FormatName(*named) + " samples";
            }
            s.outputFormat = *named;
        }
    }
    return {};
}

// Standard input, a FIFO or a character device: an input whose length is not known before it ends.
bool IsStreamInput(const std::string& path) {
    if (path == "-") {
        return true;
    }
    struct stat named {};
    // stat follows symbolic links, so a link to a FIFO counts as a stream. A path that cannot be
    // examined counts as an ordinary file here, and opening it later gives the error.
    return ::stat(path.c_str(), &named) == 0 && (S_ISFIFO(named.st_mode) || S_ISCHR(named.st_mode));
}

// Converts argv[1 ... 10] into the settings' positional fields and the output name (with the settings' piece).
bool ConvertPositionals(char** argv, RunSettings& s, std::string& error) {
    // Needs eleven entries in argv, the program's name first; ParseCommandLine counts them before
    // the call. s.piece must already be set, because it goes into the output name built below.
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
    // The word end converts to 0 because it has no digits, so the text is looked at again. A text
    // such as 0x10 also gives 0 but has ignored characters, and does not make the run endless. On
    // an ordinary file 0 and end stay a count of 0.
    if (s.sampleCount == 0 && IsStreamInput(s.inputPath) &&
        (SameLetters(argv[10], "end") || !HasIgnoredCharacters(argv[10]))) {
        // COUNT 0 or end: a stream of a length no one knows, run to where its writer stops.
        s.toEnd = true;
        s.sampleCount = kToEndCount;
    }
    // A run to the end has a placeholder for its count, so the name gets the word end instead of
    // that number.
    const std::optional<std::string> name = s.toEnd ? FormatOutputName(argv[2], s.startSample, "end", s.piece)
                                                    : FormatOutputName(argv[2], s.startSample, s.sampleCount, s.piece);
    if (!name) {
        error = "output name is longer than " + std::to_string(kOutputNameBuffer - 1) + " characters";
        return false;
    }
    s.outputPath = *name;
    return true;
}

} // namespace

std::int32_t TextToInt32(const char* text) { return TextToInteger<std::int32_t>(text); }

std::optional<SampleFormat> FormatFromAlias(std::string_view name) {
    for (const FormatAlias& alias : kFormatAliases) {
        // The names differ from one another, so the order of the rows does not affect the result.
        if (SameLetters(name, alias.name)) {
            return alias.format;
        }
    }
    return std::nullopt;
}

std::optional<SampleFormat> FormatFromExtension(std::string_view path) {
    const std::string_view extension = Extension(path);
    for (const FormatAlias& alias : kFormatAliases) {
        if (alias.extension && SameLetters(extension, alias.name)) {
            return alias.format;
        }
    }
    return std::nullopt;
}

// Follows the same steps as TextToInteger and has to stay in line with it: true when that
// conversion passes something over. An empty text, a sign alone and a space after the digits all
// count, while leading space does not.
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
    const RunSettings& s = line.settings;
    // The two zeros stand for INPUT and OUTPUT_BASE, which are text; they keep the indices equal
    // to those of kPositionals. The loop starts at 2 and does not read them.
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
        if (i == 3 && s.frequencies.carrier) {
            continue; // CARRIER_OFFSET '-': --carrier-frequency gives the carrier
        }
        // The second part keeps quiet about a COUNT of end when the run does go to the stream's
        // end, since that word was understood.
        if (!HasIgnoredCharacters(text.c_str()) || (i == kArgumentCount - 1 && s.toEnd)) {
            continue;
        }
        std::string warning = std::string(kPositionals[i].name) + " '" + text + "' is read as " +
                              std::to_string(values[i]) +
                              " (only a whole decimal number is read; the other characters are ignored)";
        const std::optional<std::int64_t> meant = MeantNumber(text.c_str());
        // A suggestion must itself be readable: 5000M as SAMPLE_RATE means 5000000000, which a
        // 32-bit argument would cut off, so none is made.
        const bool fits =
            meant && (kPositionals[i].width == 64 || (*meant >= std::numeric_limits<std::int32_t>::min() &&
                                                      *meant <= std::numeric_limits<std::int32_t>::max()));
        // For 96k the value read is 96 and the meant one 96000, so the suggestion appears. For
        // 96000Hz both are 96000, and the warning stands alone.
        if (fits && *meant != values[i]) {
            const std::string number = std::to_string(*meant);
            warning += "; if " + number + " is meant, write " + number;
        }
        warnings.push_back(warning);
    }
    if (s.sampleRate > 0) {
        const double half = static_cast<double>(s.sampleRate) * 0.5;
        char text[160];
        // At most one of the two band warnings is given: with the carrier itself outside, saying
        // that its edges are outside adds nothing. At a rate of 2000000, a carrier at 900000 with
        // a bandwidth of 400000 reaches 1100000, beyond 1000000, and gets the second.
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
    if (!line.ignoredArguments.empty()) {
        std::string warning = "the arguments after the tenth are ignored:";
        const char* separator = " ";
        for (const std::string& argument : line.ignoredArguments) {
            warning += separator;
            warning += "'" + argument + "'";
            separator = ", ";
        }
        // A name like an option's that is none is probably a misspelt one (after "--" a real option's name is
        // ignored on purpose).
        for (const std::string& argument : line.ignoredArguments) {
            // Cuts at the equals sign, so --outptu=x is looked up as --outptu. The loop stops at
            // the first unknown name, which is enough to point to the help.
            const std::string name = argument.substr(0, argument.find('='));
            if (name.size() > 2 && name.rfind("--", 0) == 0 && FindOption(name) == nullptr) {
                warning += " ('" + name + "' is not an option; zelcancel --help lists them)";
                break;
            }
        }
        warnings.push_back(warning);
    }
    return warnings;
}

// Guesses the whole number behind a text that TextToInteger reads only in part, for use in a
// warning and not as a value of the run. 2.4MHz becomes 24 with exponent -1, then +6 for the M, so
// 24 * 10^5 = 2400000. Nothing is returned when the text has unknown characters, is not whole or
// does not fit.
std::optional<std::int64_t> MeantNumber(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The value is significand * 10^exponent, kept exact: at most 18 significant digits.
    std::int64_t significand = 0;
    int significant = 0;
    int exponent = 0;
    bool anyDigit = false;
    const auto push = [&](char c) {
        anyDigit = true;
        // Leading zeros count as digits seen but not as significant ones, so 0.0005M is read with
        // the single digit 5. Eighteen digits stay below 10^18, which 64 bits hold, so the
        // multiplication below cannot overflow.
        if (significand == 0 && c == '0') {
            return true;
        }
        if (++significant > 18) {
            return false;
        }
        significand = significand * 10 + (c - '0');
        return true;
    };
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (!push(*p)) {
            return std::nullopt;
        }
    }
    if (*p == '.') {
        for (++p; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            if (!push(*p)) {
                return std::nullopt;
            }
            // Each digit after the point goes into the significand like any other, and the
            // exponent makes up for it: 1.5 is 15 * 10^-1.
            --exponent;
        }
    }
    if (!anyDigit) {
        return std::nullopt;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        const bool down = *p == '-';
        if (*p == '+' || *p == '-') {
            ++p;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            return std::nullopt;
        }
        int power = 0;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            // Held at 1000 so that a long exponent cannot overflow an int. Numbers that size are
            // refused by the loops below in any case, unless the significand is 0.
            power = std::min(power * 10 + (*p - '0'), 1000);
        }
        exponent += down ? -power : power;
    }
    // A small k is taken like a K, but a small m is not taken for M, since it is the sign for a
    // thousandth; such a text then fails the end test.
    switch (*p) {
    case 'k':
    case 'K':
        exponent += 3;
        ++p;
        break;
    case 'M':
        exponent += 6;
        ++p;
        break;
    case 'G':
        exponent += 9;
        ++p;
        break;
    default:
        break;
    }
    // A unit after the number: Hz or Bd, in any case.
    for (const char* unit : {"hz", "bd"}) {
        // The second character is looked at only if the first one matches, so a text that ends
        // here is not read past its terminating zero.
        if (std::tolower(static_cast<unsigned char>(p[0])) == unit[0] &&
            std::tolower(static_cast<unsigned char>(p[1])) == unit[1]) {
            p += 2;
            break;
        }
    }
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p != '\0') {
        return std::nullopt;
    }
    // A negative exponent can be worked off only with trailing zeros: 1.50k is 150 * 10^1 and
    // gives 1500, while 48000.9 is 480009 * 10^-1 and is refused. A significand of 0 ends both
    // loops at once, whatever the exponent.
    for (; exponent < 0 && significand != 0; ++exponent) {
        if (significand % 10 != 0) {
            return std::nullopt; // not a whole number
        }
        significand /= 10;
    }
    for (; exponent > 0 && significand != 0; --exponent) {
        // Tested before multiplying, so a number beyond 64 bits gives no suggestion instead of a
        // wrapped one.
        if (significand > std::numeric_limits<std::int64_t>::max() / 10) {
            return std::nullopt;
        }
        significand *= 10;
    }
    return negative ? -significand : significand;
}

std::int64_t TextToInt64(const char* text) { return TextToInteger<std::int64_t>(text); }

std::optional<std::string> FormatOutputName(const std::string& baseName, std::int64_t start, std::int64_t count,
                                            const Piece& piece) {
    return FormatOutputName(baseName, start, std::to_string(count).c_str(), piece);
}

// Takes the count as text so that it can also be the word end. A base of out, start 100 and count
// 5000 give out_100_5000.~xqr, and part 2 of 5 gives out_100_5000.2-of-5.~xqr.
std::optional<std::string> FormatOutputName(const std::string& baseName, std::int64_t start, const char* count,
                                            const Piece& piece) {
    char buffer[kOutputNameBuffer];
    const int length = piece.count > 0
                           ? std::snprintf(buffer, sizeof buffer, "%s_%lld_%s.%d-of-%d.~xqr", baseName.c_str(),
                                           static_cast<long long>(start), count, piece.index, piece.count)
                           : std::snprintf(buffer, sizeof buffer, "%s_%lld_%s.~xqr", baseName.c_str(),
                                           static_cast<long long>(start), count);
    // snprintf returns the length the whole name would have had, so a value of the buffer's size
    // or more means it was cut short. A shortened name could belong to another run, so it is
    // refused.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string PieceName(const std::string& path, const Piece& piece) {
    // Leaves the name alone when no pieces were asked for, and for standard output, which has no
    // name to mark.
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
    // This ending is treated by itself so that the mark goes before it and the name still ends in
    // .sigmf-data: r.sigmf-data becomes r.2-of-5.sigmf-data. A name that consists of the ending
    // alone is a hidden file's name and takes the other branch.
    if (path.size() > sigmfData.size() && path.compare(path.size() - sigmfData.size(), sigmfData.size(), sigmfData) == 0) {
        cut = path.size() - sigmfData.size();
    } else {
        // The extension of the name's last part; a leading dot (a hidden file's name) is not one.
        const std::size_t slash = path.rfind('/');
        const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        const std::size_t dot = path.rfind('.');
        // r.cf32 becomes r.2-of-5.cf32, which keeps the extension last. Without an extension the
        // mark goes at the end.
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
        // Checked after every digit, which both enforces the limit and keeps value from
        // overflowing on a long text.
        if (value > kMaxPieces) {
            return std::nullopt;
        }
    }
    // Refuses an empty text, a sign and anything after the digits; 0 is accepted, unlike in
    // ParseThreads.
    if (p == text || *p != '\0') {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<Piece> ParsePiece(const char* text) {
    // K/P: two whole numbers, 1 <= K <= P <= kMaxPieces.
    Piece piece;
    // Points at the number being read: the index in the first round, the count in the second, so
    // both go through the same checks.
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
    // The limit on the count was tested digit by digit, so with index <= count both numbers are in
    // range here. 0/4 and 5/4 are refused, 4/4 is accepted.
    if (*p != '\0' || piece.index < 1 || piece.index > piece.count) {
        return std::nullopt;
    }
    return piece;
}

std::optional<RunSettings> ParseArguments(char** argv, std::string& error, const Piece& piece) {
    RunSettings s;
    // Set before the conversion, which puts the piece into the output name.
    s.piece = piece;
    if (!ConvertPositionals(argv, s, error)) {
        return std::nullopt;
    }
    return s;
}

int DefaultThreads() {
    // The library may return 0 when it cannot tell the number of cores; one thread is used then.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < 2 ? static_cast<int>(cores) : 2;
}

std::optional<int> ParseThreads(const char* text) {
    int value = 0;
    const char* p = text;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // The limit is tested at each digit, so the int stays small however long the text is.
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

std::vector<OptionInfo> Options() {
    std::vector<OptionInfo> options;
    for (const OptionRow& row : kOptions) {
        options.push_back(row.info);
    }
    return options;
}

std::string UsageText() {
    std::string text = kUsageHead;
    for (const PositionalRow& row : kPositionals) {
        AppendUsageEntry(text, row.name, row.help);
    }
    text += kNumbersNote;
    text += kOptionsHead;
    for (const OptionRow& row : kOptions) {
        // The terms are put together from the rows the parser searches, so an option cannot be
        // accepted without being listed.
        std::string term = row.info.shortName != nullptr ? std::string(row.info.shortName) + ", " : std::string();
        term += row.info.name;
        if (row.info.value != nullptr) {
            term += ' ';
            term += row.info.value;
        }
        AppendUsageEntry(text, term, row.info.help);
    }
    return text;
}

std::optional<CommandLine> ParseCommandLine(int argc, char** argv, UsageError& error) {
    CommandLine line;
    RunSettings& s = line.settings;
    // Set before the loop so that --threads overwrites it.
    s.threads = DefaultThreads();
    OptionTarget target{s, {}, CommandLine::Action::kRun, false};
    std::vector<std::string> seen;           // the options given, by their long names
    // Keeping argv[0] in front gives the list the numbering of a plain argv, which
    // ConvertPositionals expects, and makes the argument count one less than the size.
    std::vector<char*> positionals{argv[0]}; // argv[0] and the positional arguments in order
    bool optionsEnded = false;               // after "--" every argument is a positional one
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!optionsEnded && std::strcmp(argument, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        // True once the list holds the program's name and ten arguments. From then on a further
        // argument that is no option is ignored instead of stored.
        const bool full = positionals.size() > static_cast<std::size_t>(kArgumentCount);
        const bool isLong = !optionsEnded && std::strncmp(argument, "--", 2) == 0;
        const OptionRow* row = nullptr;
        std::string name = argument;
        const char* inlineValue = nullptr; // the value of --name=value
        if (isLong) {
            const char* equals = std::strchr(argument, '=');
            // Only a name starting with -- is split at the equals sign, so a positional argument
            // such as a=b stays whole. The value may contain more equals signs, since the first
            // one ends the name.
            if (equals != nullptr) {
                name.assign(argument, equals);
                inlineValue = equals + 1;
            }
            row = FindOption(name);
        } else if (!optionsEnded) {
            row = FindShortOption(argument);
        }
        if (row == nullptr) {
            // An unknown name is an error only while positional arguments are still expected.
            // After the tenth it is just ignored, and ArgumentWarnings points out that it looks
            // like an option.
            if (isLong && !full) {
                error.message = "unknown option '" + name + "' (zelcancel --help lists the options)";
                return std::nullopt;
            }
            // A positional argument; one after the tenth is ignored (ArgumentWarnings names it).
            if (full) {
                line.ignoredArguments.emplace_back(argument);
            } else {
                positionals.push_back(argv[i]);
            }
            continue;
        }
        // Compares the long name from the row, not the text as typed, so the forms --name=value
        // and --name value count as the same option.
        if (std::find(seen.begin(), seen.end(), row->info.name) != seen.end()) {
            error.message = std::string("option ") + row->info.name + " is given twice";
            return std::nullopt;
        }
        seen.emplace_back(row->info.name);
        const char* value = nullptr;
        if (inlineValue != nullptr) {
            if (row->rule == ValueRule::kNone) {
                error.message = std::string(row->info.name) + " takes no value (got '" + argument + "')";
                return std::nullopt;
            }
            value = inlineValue;
        } else {
            switch (row->rule) {
            case ValueRule::kNone:
                break;
            case ValueRule::kNext:
                // Two dashes in front mean that another option follows and the value was left out;
                // the setter then gets nullptr and words the refusal. A single dash is let
                // through, so --output - works.
                if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                    value = argv[++i];
                }
                break;
            case ValueRule::kAlways:
                value = i + 1 < argc ? argv[++i] : "";
                break;
            }
        }
        // The setter writes into line.settings through target. The first refusal ends parsing, so
        // the user sees one message even if there are more mistakes.
        error.message = row->set(value, target);
        if (!error.message.empty()) {
            return std::nullopt;
        }
        // Returns before the arguments are counted, so asking for the help or the version needs no
        // positional arguments.
        if (target.action != CommandLine::Action::kRun) {
            // --help and --version end the command line: nothing after them is looked at.
            line.action = target.action;
            return line;
        }
    }
    const int given = static_cast<int>(positionals.size()) - 1;
    if (given < kArgumentCount) {
        error.message = "expected " + std::to_string(kArgumentCount) + " arguments, got " + std::to_string(given);
        error.withUsage = true;
        return std::nullopt;
    }
    std::string message;
    // Runs after the loop because --piece may stand behind the positional arguments and has to be
    // known for the output name.
    if (!ConvertPositionals(positionals.data(), s, message)) {
        error.message = message;
        return std::nullopt;
    }
    const std::string& output = target.output;
    if (!output.empty()) {
        // Replaces the standard name altogether. The conversion above has built that name all the
        // same, so an OUTPUT_BASE that is too long is refused even with --output.
        s.outputPath = PieceName(output, s.piece);
    } else if (s.report.sigmf) {
        // With --sigmf the standard name's residual and its metadata make a conforming SigMF pair:
        // OUTPUT_BASE_START_COUNT[.K-of-P].sigmf-data beside .sigmf-meta.
        const std::string standardEnd = ".~xqr";
        // The name from FormatOutputName ends in these five characters, with or without a piece
        // mark, so cutting them by length is enough.
        s.outputPath.replace(s.outputPath.size() - standardEnd.size(), standardEnd.size(), ".sigmf-data");
    }
    // Gets the name from --output without the piece mark; the extension is the same in both, and
    // the messages then show what the user typed.
    error.message = FormatsFromNames(s, output, target.outputFormatGiven);
    if (!error.message.empty()) {
        return std::nullopt;
    }
    // A margin below 0 is read as not given, because ParseCount yields no negative number. The
    // test waits until here since --piece may follow --piece-margin.
    if (s.piece.marginBefore >= 0 && s.piece.count == 0) {
        error.message = "--piece-margin goes with --piece";
        return std::nullopt;
    }
    if (s.piece.count > 0 && s.inputPath == "-") {
        error.message = "--piece needs the recording in a file (a stream cannot be cut into pieces)";
        return std::nullopt;
    }
    // Two outputs on one stream would mix text with samples. The paths are compared after the
    // output name is settled, as only --output can make it a dash.
    if (s.outputPath == "-" && s.report.jsonPath == "-") {
        error.message = "--report - and --output - cannot both write to standard output";
        return std::nullopt;
    }
    if (s.outputPath == "-" && s.report.sigmf) {
        error.message = "--sigmf needs the residual in a file (not --output -)";
        return std::nullopt;
    }
    // Keeps the ten texts as typed, without the program's name, for the warnings, the '-' test in
    // ResolveFrequencies and the report.
    line.argumentTexts.assign(positionals.begin() + 1, positionals.end());
    return line;
}

int ZelcancelMain(int argc, char** argv) {
    UsageError usage;
    const std::optional<CommandLine> line = ParseCommandLine(argc, argv, usage);
    if (!line) {
        // The message may quote an argument with line breaks in it, so it is put on one line
        // first. The usage follows only for a wrong number of arguments, where it helps most.
        std::fprintf(stderr, "zelcancel: %s\n%s", OnOneLine(usage.message).c_str(),
                     usage.withUsage ? UsageText().c_str() : "");
        return 2;
    }
    if (line->action == CommandLine::Action::kHelp) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (line->action == CommandLine::Action::kVersion) {
        std::printf("zelcancel %s\n", kProgramVersion);
        return 0;
    }
    // A copy that can be changed, because the metadata and the frequency rules still write into
    // the settings.
    CommandLine parsed = *line;
    std::string error;
    if (IsSigmfName(parsed.settings.inputPath)) {
        // A SigMF recording: its metadata tells the samples' format, where they lie and, for a SAMPLE_RATE of 0,
        // the rate.
        const std::optional<SigmfRecording> recording = ReadSigmfRecording(parsed.settings.inputPath, error);
        if (!recording) {
            std::fprintf(stderr, "zelcancel: %s\n", OnOneLine(error).c_str());
            return 1;
        }
        // A recording that cannot be read ends with 1, but one that does not go with the given
        // arguments ends with 2, as other usage errors do.
        error = ApplySigmfRecording(*recording, parsed.settings);
        if (!error.empty()) {
            std::fprintf(stderr, "zelcancel: %s\n", OnOneLine(error).c_str());
            return 2;
        }
    }
    std::vector<std::string> frequencyWarnings;
    // Comes after the metadata, which may supply the centre and the rate, and before
    // ArgumentWarnings, which compares the resolved offset with the band. In another order an
    // absolute frequency would be reported as lying outside it.
    error = ResolveFrequencies(parsed, frequencyWarnings);
    if (!error.empty()) {
        std::fprintf(stderr, "zelcancel: %s\n", error.c_str());
        return 2;
    }
    for (const std::string& warning : frequencyWarnings) {
        std::fprintf(stderr, "zelcancel: warning: %s\n", warning.c_str());
    }
    for (const std::string& warning : ArgumentWarnings(parsed)) {
        std::fprintf(stderr, "zelcancel: warning: %s\n", OnOneLine(warning).c_str());
    }
    const RunSettings& s = parsed.settings;
    // Checked before anything is staged, so a run with unsuitable paths ends before it starts.
    error = CheckOutputPaths(s);
    if (!error.empty()) {
        std::fprintf(stderr, "zelcancel: %s\n", OnOneLine(error).c_str());
        return 2;
    }
    // The picture's drawing library is loaded before the run, so that a machine without it learns so at once and
    // not after the whole recording was processed (and its residual discarded with the picture).
    if (!s.report.plotPath.empty() && LoadCairo(error) == nullptr) {
        std::fprintf(stderr, "zelcancel: --plot: %s\n", OnOneLine(error).c_str());
        return 1;
    }
    // Taken after the checks and the loading of the library, so the time printed at the end covers
    // the set-up of the chain and the run.
    const auto started = std::chrono::steady_clock::now();
    // Every file of the run is staged in one OutputCommit and put in place with the residual at the end.
    OutputCommit files;
    const std::unique_ptr<ChainOperations> chain = MakeChain(s.chain);
    // Declared after files and chain, so it is destroyed before them; it is given files when it is
    // built. It stays empty when no report, picture or the like is asked for, and the run then
    // gets nullptr.
    std::optional<RunOutputs> outputs;
    RunStatus status = RunStatus::kSuccess;
    if (WantsRunOutputs(s.report)) {
        outputs.emplace(s, ReportSource{"zelcancel", kProgramVersion, parsed.argumentTexts, UtcNow()}, stderr, files);
        // A failure here skips the run but still goes through the common ending below, which
        // prints error and returns 1.
        if (!outputs->Stage(error)) {
            status = RunStatus::kFailed;
        }
    }
    if (status == RunStatus::kSuccess) {
        status = RunCancellation(s, *chain, error, outputs ? &*outputs : nullptr, &files);
        if (outputs) {
            outputs->EndProgress();
        }
    }
    // Files can be left out of place after a failure, but bytes already sent to standard output
    // cannot be taken back, so the reader of the stream has to be told.
    if (status != RunStatus::kSuccess && files.BytesToStandardOutput() > 0) {
        error += " (the residual written to standard output is incomplete)";
    }
    PrintStageTimes(stderr, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    PrintFftCounts(stderr);
    switch (status) {
    case RunStatus::kSuccess:
        return 0;
    case RunStatus::kInvalidArguments:
        std::fprintf(stderr, "zelcancel: %s\n", OnOneLine(error).c_str());
        return 2;
    case RunStatus::kFailed:
        break;
    }
    std::fprintf(stderr, "zelcancel: %s\n", OnOneLine(error).c_str());
    return 1;
}

} // namespace zel
