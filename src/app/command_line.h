// The command line: options, ten positional arguments converted as decimal text to integers, and the output name.
//
// Text to integer: leading white space skipped, an optional sign, decimal digits up to the first other
// character; no digits gives 0; a value outside the type's range gives its minimum or maximum.
// So "48000.9" gives 48000 and "12k" gives 12.
// Output name: "%s_%lld_%lld.~xqr" from the base name, the parsed start sample and the parsed count,
// at most 1023 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/settings.h"

namespace zel {

inline constexpr int kArgumentCount = 10;
inline constexpr std::size_t kOutputNameBuffer = 1024;

std::int32_t TextToInt32(const char* text);
std::int64_t TextToInt64(const char* text);

// Converts argv[1 ... 10] (argv must hold at least 11 entries). Nothing, with a message, when the output name
// does not fit its buffer. A piece (--piece) names its own part of the output.
std::optional<RunSettings> ParseArguments(char** argv, std::string& error, const Piece& piece = {});

// "%s_%lld_%lld.~xqr", or "%s_%lld_%lld.K-of-P.~xqr" for a piece. Nothing when the name does not fit the
// 1024-byte buffer.
std::optional<std::string> FormatOutputName(const std::string& baseName, std::int64_t start, std::int64_t count,
                                            const Piece& piece = {});
// The same with the count's text as it stands in the name ("end" for a stream run to its end).
std::optional<std::string> FormatOutputName(const std::string& baseName, std::int64_t start, const char* count,
                                            const Piece& piece = {});

// The sample format of one of its names, in any case: ci16, cs16, sc16, ci16_le; cs8, ci8, sc8; cu8, uc8; cf32,
// cf32_le, fc32, cfile. Nothing for another text.
std::optional<SampleFormat> FormatFromAlias(std::string_view name);
// The sample format a file's extension names (one of those names but ci16_le and cf32_le, in any case: "x.CU8",
// "dir/y.cfile"); nothing for another extension (".iq", ".raw") or none.
std::optional<SampleFormat> FormatFromExtension(std::string_view path);

// Most pieces a stretch may be cut into.
inline constexpr int kMaxPieces = 1000000;
// K/P for --piece; nothing unless 1 <= K <= P <= kMaxPieces.
std::optional<Piece> ParsePiece(const char* text);
// Decimal digits only, 0 ... kMaxPieces (--piece-margin); nothing otherwise.
std::optional<int> ParseCount(const char* text);
// A --output name for piece K of P: ".K-of-P" before its extension (before ".sigmf-data" for a SigMF dataset, at
// the end of a name without one); "-" and a whole run's name are returned as given.
std::string PieceName(const std::string& path, const Piece& piece);

// The thread count when --threads is not given: the number of cores, at most 2 (1 if unknown).
int DefaultThreads();

// The value of --threads: decimal digits only, 1 ... kMaxThreads; nothing otherwise.
std::optional<int> ParseThreads(const char* text);

inline constexpr const char* kProgramVersion = ZEL_VERSION;

// What the command line asks for: a run, or the usage or version text.
struct CommandLine {
    enum class Action { kRun, kHelp, kVersion };
    Action action = Action::kRun;
    RunSettings settings;                   // for a run: the ten arguments and the options
    std::vector<std::string> argumentTexts; // the ten positional arguments as given
    std::vector<std::string> ignoredArguments; // arguments after the tenth that are not options
};

struct UsageError {
    std::string message;    // one line, without the program's name
    bool withUsage = false; // the usage text should follow (too few arguments)
};

// One command-line option as the usage shows it.
struct OptionInfo {
    const char* name;      // "--threads"
    const char* shortName; // "-h" for --help; nullptr for an option without one
    const char* value;     // the name of its value in the usage ("N"); nullptr for an option that takes none
    const char* help;      // its text in the usage; a '\n' starts a continuation line
};

// Every option, in the order the usage lists them (one table holds them with their parsers).
std::vector<OptionInfo> Options();

// The usage text (--help), the options' lines from the same table.
std::string UsageText();

// Options and the ten positional arguments in any order. An argument that starts with "--" is an option (a
// positional argument never is, so "-1500" is a carrier offset and "-" standard input); so are the short names
// (-h, -V); after "--" every argument is a positional one. Each option at most once (Options() lists them);
// --help and --version end the command line. An option's value is "--name=value", or else the next argument
// unless that starts with "--" (--threads takes the next argument whatever it is). Arguments after the tenth
// positional one are ignored (ignoredArguments), an unknown option among them too; an unknown option before it is
// refused. --output replaces the name built from OUTPUT_BASE ("-": standard output); standard output takes at most
// one of the residual and the report, and --sigmf needs the residual in a file. Without --format the input's
// extension tells its format (FormatFromExtension; a SigMF recording's metadata tells it later), without
// --output-format the extension of --output's file; an option that contradicts the extension is refused, and so is
// a WAV input.
std::optional<CommandLine> ParseCommandLine(int argc, char** argv, UsageError& error);

// True when the integer rule leaves characters of the text unread (anything but leading white space, a sign and
// digits; a text without digits): "96k", "1.5", "qpsk", "600 ".
bool HasIgnoredCharacters(const char* text);

// The whole number that a text the integer rule reads only in part probably stands for: decimal digits with a
// fraction, an exponent, a multiplier k, M or G and a unit Hz or Bd ("96k" 96000, "2e5" 200000, "-1.5kHz" -1500,
// "48000.0" 48000). Nothing for a text that stands for no whole number ("48000.9", "qpsk", "1,000").
std::optional<std::int64_t> MeantNumber(const char* text);

// Warnings about a run's arguments (each without the "zelcancel: warning: " the program puts before it): a number
// argument with characters the integer rule ignored ("SAMPLE_RATE '96k' is read as 96 (...); if 96000 is meant,
// write 96000"), a carrier offset outside +- half the sample rate, or else a carrier band (offset +- bandwidth/2)
// that reaches beyond it, and the arguments after the tenth, which are ignored. The run goes on and its exit code is
// unchanged.
std::vector<std::string> ArgumentWarnings(const CommandLine& line);

// The entry point as a function: parses the command line, runs, reports failures on stderr.
// Returns the exit code: 0 success (and --help, --version), 1 a run-time failure (files), 2 a usage error.
int ZelcancelMain(int argc, char** argv);

} // namespace zel
