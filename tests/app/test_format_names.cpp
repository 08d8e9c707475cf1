// Sample formats named as other tools name them, and told by the files' extensions: each name and extension gives
// the bytes of the run with the canonical --format / --output-format, and a name that contradicts an option is
// refused before anything is read or written.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::RunZelcancel;
using test::TempDir;
using test::ToolRun;

// The whole text must be a known name once case is set aside: nothing is trimmed, so a trailing
// blank is enough to refuse it, and there is no matching by prefix.
TEST(FormatFromAlias, TakesEveryNameInAnyCase) {
    struct Case {
        const char* name;
        std::optional<SampleFormat> format;
    };
    // Several names lead to one format, so code that reports a format back to the user cannot
    // recover the spelling from the result.
    const Case cases[] = {
        {"ci16", SampleFormat::kCi16},
        {"cs16", SampleFormat::kCi16},
        {"sc16", SampleFormat::kCi16},
        {"ci16_le", SampleFormat::kCi16},
        {"CI16_LE", SampleFormat::kCi16},
        {"Cs16", SampleFormat::kCi16},
        {"cs8", SampleFormat::kCs8},
        {"ci8", SampleFormat::kCs8},
        {"sc8", SampleFormat::kCs8},
        {"SC8", SampleFormat::kCs8},
        {"cu8", SampleFormat::kCu8},
        {"uc8", SampleFormat::kCu8},
        {"UC8", SampleFormat::kCu8},
        {"cf32", SampleFormat::kCf32},
        {"cf32_le", SampleFormat::kCf32},
        {"fc32", SampleFormat::kCf32},
        {"cfile", SampleFormat::kCf32},
        {"CFile", SampleFormat::kCf32},
        // Not names of these formats.
        {"", std::nullopt},
        {"ci16le", std::nullopt},
        {"s16", std::nullopt},
        {"cf64", std::nullopt},
        {"ci16 ", std::nullopt},
        {"raw", std::nullopt},
        {"cf32_be", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatFromAlias(c.name), c.format) << '"' << c.name << '"';
    }
}

// Looks at the text after the last dot of the last path component. Thus dir.cu8/x has no
// extension, x.cu8.gz has the unknown one gz, and .cu8 is a file name that begins with a dot
// rather than an extension.
TEST(FormatFromExtension, ReadsTheLastPartsExtension) {
    struct Case {
        const char* path;
        std::optional<SampleFormat> format;
    };
    // The extensions are a smaller set than the option names: cf32_le is accepted by
    // FormatFromAlias but x.cf32_le tells nothing.
    const Case cases[] = {
        {"x.cu8", SampleFormat::kCu8},
        {"x.uc8", SampleFormat::kCu8},
        {"x.cs8", SampleFormat::kCs8},
        {"x.sc8", SampleFormat::kCs8},
        {"x.ci8", SampleFormat::kCs8},
        {"x.cs16", SampleFormat::kCi16},
        {"x.sc16", SampleFormat::kCi16},
        {"x.ci16", SampleFormat::kCi16},
        {"x.cf32", SampleFormat::kCf32},
        {"x.fc32", SampleFormat::kCf32},
        {"x.cfile", SampleFormat::kCf32},
        {"dir/rec.2024.CU8", SampleFormat::kCu8},
        {"../a.b/x.CFile", SampleFormat::kCf32},
        // No extension of these names: the format stays as the options say.
        {"x.raw", std::nullopt},
        {"x.iq", std::nullopt},
        {"x.bin", std::nullopt},
        {"x", std::nullopt},
        {"dir.cu8/x", std::nullopt},
        {".cu8", std::nullopt},
        {"x.cf32_le", std::nullopt},
        {"x.sigmf-data", std::nullopt},
        {"x.cu8.gz", std::nullopt},
        {"res_0_100.~xqr", std::nullopt},
        {"-", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatFromExtension(c.path), c.format) << c.path;
    }
}

// Splits a line at blanks into an argument array headed by the program's name. There is no
// quoting, so a word cannot contain a blank. The pointers lead into storage, which must not change
// while they are in use.
struct Args {
    explicit Args(const std::string& line) {
        storage.emplace_back("zelcancel");
        std::size_t at = 0;
        // For "in.iq res" the first pass takes 0 to 5 and goes on at 6; the second finds no blank,
        // takes the rest up to 9 and sets the position to 10, which ends the loop.
        while (at < line.size()) {
            const std::size_t blank = line.find(' ', at);
            const std::size_t end = blank == std::string::npos ? line.size() : blank;
            // Skips the empty word that a leading or doubled blank would otherwise give.
            if (end > at) {
                storage.push_back(line.substr(at, end - at));
            }
            at = end + 1;
        }
        // A second pass, because storage may move its strings while it grows, and pointers taken
        // during the split could then dangle.
        for (auto& a : storage) {
            pointers.push_back(a.data());
        }
        // Ends the array as main's argv does. The callers pass storage.size() as the count, which
        // leaves this entry out.
        pointers.push_back(nullptr);
    }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// The eight numbers from sample rate to count, in the order of the positionals. The leading blank
// lets them be appended straight to the words of a case. Start 0 and count 20000 give the name
// res_0_20000.~xqr and the residual's length that the tests below expect.
constexpr const char* kNumbers = " 96000 1500 800 600 2 10 0 20000";

// Input and output formats are settled separately: a cu8 input still gives a ci16 residual unless
// --output-format or the extension of --output says otherwise.
TEST(ParseCommandLine, FormatsFromOptionsAndExtensions) {
    struct Case {
        std::string line; // before the eight numbers
        SampleFormat input;
        SampleFormat output;
    };
    // Options may stand before, between or after the two names, and with "=" or a blank before
    // their value. A "-" as file name has no extension, so the format then comes from the option
    // or stays at ci16.
    const Case cases[] = {
        {"in.iq res", SampleFormat::kCi16, SampleFormat::kCi16},
        {"in.raw res", SampleFormat::kCi16, SampleFormat::kCi16},
        {"--format uc8 in.raw res", SampleFormat::kCu8, SampleFormat::kCi16},
        {"--format=FC32 --output-format CFILE in.raw res", SampleFormat::kCf32, SampleFormat::kCf32},
        {"in.cu8 res", SampleFormat::kCu8, SampleFormat::kCi16},
        {"in.CS8 res", SampleFormat::kCs8, SampleFormat::kCi16},
        {"in.cfile res", SampleFormat::kCf32, SampleFormat::kCi16},
        {"--format cu8 in.uc8 res", SampleFormat::kCu8, SampleFormat::kCi16},   // the same format twice
        {"--format cf32 in.raw res", SampleFormat::kCf32, SampleFormat::kCi16}, // .raw tells nothing
        {"in.cf32 - --output r.cf32", SampleFormat::kCf32, SampleFormat::kCf32},
        {"in.iq - --output r.fc32 --piece 1/2", SampleFormat::kCi16, SampleFormat::kCf32},
        {"in.iq - --output r.cs16 --output-format sc16", SampleFormat::kCi16, SampleFormat::kCi16},
        {"in.iq - --output r.iq --output-format cf32", SampleFormat::kCi16, SampleFormat::kCf32},
        {"in.iq - --output r.sigmf-data --output-format cf32", SampleFormat::kCi16, SampleFormat::kCf32},
        {"- res --format cs8", SampleFormat::kCs8, SampleFormat::kCi16},
        {"in.cu8 - --output -", SampleFormat::kCu8, SampleFormat::kCi16},
    };
    for (const Case& c : cases) {
        Args args(c.line + kNumbers);
        UsageError error;
        const std::optional<CommandLine> line =
            ParseCommandLine(static_cast<int>(args.storage.size()), args.pointers.data(), error);
        // Stops the test here on a refusal, since the lines below read the parsed value.
        ASSERT_TRUE(line.has_value()) << c.line << ": " << error.message;
        EXPECT_EQ(line->settings.input.format, c.input) << c.line;
        EXPECT_EQ(line->settings.outputFormat, c.output) << c.line;
    }
}

// Each refusal must give its exact message, naming the option and the file concerned.
TEST(ParseCommandLine, RefusesFormatsThatContradictTheNames) {
    struct Case {
        std::string line; // before the eight numbers
        const char* message;
    };
    // A contradiction is reported with the canonical format, so uc8 appears as cu8, whereas an
    // unknown or unsuitable name is quoted as typed. A WAV input is refused even with an explicit
    // --format. A residual can be ci16 or cf32, so an --output extension of an 8-bit format is
    // refused without any --output-format.
    const Case cases[] = {
        {"--format cs8 in.cu8 res", "--format cs8 contradicts INPUT 'in.cu8', whose extension names cu8 samples"},
        {"--format ci16 in.cf32 res", "--format ci16 contradicts INPUT 'in.cf32', whose extension names cf32 samples"},
        {"--format uc8 in.cfile res", "--format cu8 contradicts INPUT 'in.cfile', whose extension names cf32 samples"},
        {"--output-format ci16 --output r.cf32 in.iq -",
         "--output-format ci16 contradicts --output 'r.cf32', whose extension names cf32 samples"},
        {"--output-format cf32 --output dir/r.SC16 in.iq -",
         "--output-format cf32 contradicts --output 'dir/r.SC16', whose extension names ci16 samples"},
        {"--output r.cu8 in.iq -",
         "--output 'r.cu8' names cu8 samples by its extension; a residual is written as ci16 or cf32"},
        {"--output r.ci8 in.cu8 -",
         "--output 'r.ci8' names cs8 samples by its extension; a residual is written as ci16 or cf32"},
        {"in.wav res", "INPUT 'in.wav': WAV files are not read; convert it to raw samples (ci16, cs8, cu8 or cf32)"},
        {"--format ci16 dir/in.WAV res",
         "INPUT 'dir/in.WAV': WAV files are not read; convert it to raw samples (ci16, cs8, cu8 or cf32)"},
        {"--format sc8x in.iq res", "--format needs ci16, cs8, cu8 or cf32 (got 'sc8x')"},
        {"--output-format uc8 in.iq res", "--output-format needs ci16 or cf32 (got 'uc8')"},
    };
    for (const Case& c : cases) {
        Args args(c.line + kNumbers);
        UsageError error;
        EXPECT_FALSE(ParseCommandLine(static_cast<int>(args.storage.size()), args.pointers.data(), error).has_value())
            << c.line;
        EXPECT_EQ(error.message, c.message) << c.line;
        // The message already names the mistake, so these errors do not ask for the usage text.
        EXPECT_FALSE(error.withUsage) << c.line;
    }
}

// Returns the whole file, or an empty string if it cannot be opened; callers therefore need a
// check on size or exit code before equal results mean anything.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The word of a command line that names the input: the one that starts with "in.".
std::string InputName(const std::string& line) {
    // The first test matches at position 0 alone. Otherwise the blank in the search text keeps it
    // from matching inside a word, and + 1 steps over that blank. For "--format cs16 in.raw res"
    // the blank is at 13, so the word starts at 14. The line must contain such a word.
    const std::size_t at = line.rfind("in.", 0) == 0 ? 0 : line.find(" in.") + 1;
    // The word ends at the next blank, which exists because the callers have appended kNumbers.
    return line.substr(at, line.find(' ', at) - at);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a tool is run on it. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One recording (a QPSK carrier at 1500 Hz plus noise) stored in each format: cs8 and cu8 keep the top 8 bits,
// cf32 the value / 32768. The runs compare one format's bytes read under different names, so no conversion needs
// to be exact.
std::map<std::string, std::string> RecordingInEveryFormat() {
    // The number of samples, the 1500 Hz shift and the 96000 Hz rate match the count, offset and
    // sample rate in kNumbers, so the runs have a real carrier to work on.
    const std::vector<IqSample> samples =
        test::ToRecording(test::Shifted(test::ModulatedCarrier(20000, {160, 6000.0, 3}), 1500.0, 96000.0), 300.0);
    std::map<std::string, std::string> stored;
    for (const IqSample& s : samples) {
        // The formats interleave the two parts of a sample, i before q.
        for (const std::int16_t v : {s.i, s.q}) {
            // Low byte first: 0x1234 is stored as 0x34, 0x12.
            const char bytes[2] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
            stored["ci16"].append(bytes, 2);
            // The shift rounds down and keeps the sign: -1500 becomes -6.
            stored["cs8"].push_back(static_cast<char>(v >> 8));
            // The unsigned format is offset by 128, so that same -6 is stored as 122 and zero as
            // 128.
            stored["cu8"].push_back(static_cast<char>((v >> 8) + 128));
            // Loses nothing: a float holds each 16-bit integer exactly, and the divisor is a power
            // of two.
            const float f = static_cast<float>(v) / 32768.0f;
            char b[4];
            std::memcpy(b, &f, 4);
            stored["cf32"].append(b, 4);
        }
    }
    return stored;
}

// Gives both tests the recording in each format and a way to get the reference residual.
// GoogleTest builds a new fixture object for each test, so neither sees the other's state.
class FormatNames : public testing::Test {
protected:
    // The residual of a run with the canonical --format (and --output-format), for the recording stored in
    // `stored` (that format unless said).
    std::string Canonical(const std::string& format, const std::string& outputFormat, std::string stored = "") {
        TempDir own;
        // The extension .raw tells nothing, so --format alone decides how the bytes are read. That
        // is what lets a caller store one format and have it read as another.
        WriteBytes(own / "in.raw", recordings.at(stored.empty() ? format : stored));
        const ToolRun run = RunZelcancel(
            own, "--format " + format + " --output-format " + outputFormat + " --output out.raw in.raw -" + kNumbers);
        // This function returns a value, so it cannot use ASSERT; after a failed run it still
        // returns what it finds in out.raw.
        EXPECT_EQ(run.exitCode, 0) << run.stderrText;
        return ReadBytes(own / "out.raw");
    }
    // Being const, it is read with at(), which throws on an unknown format name where operator[]
    // would add an empty recording.
    const std::map<std::string, std::string> recordings = RecordingInEveryFormat();
    TempDir dir;
};

// Runs the program once per spelling and compares its residual, byte for byte, with that of the
// canonical options on the same recording.
TEST_F(FormatNames, EveryNameAndExtensionGivesTheCanonicalRun) {
    struct Case {
        const char* format;       // canonical name of the recording's format
        const char* outputFormat; // canonical name of the residual's
        std::string options;      // how they are given, with INPUT and OUTPUT_BASE
        const char* written;      // the residual's file
    };
    // The options hold everything before the eight numbers, and the input's name must start with
    // "in." for InputName to find it. With a base the residual is named from the numbers; with "-"
    // as the base it goes to the file given by --output.
    const Case cases[] = {
        // --format and --output-format by other names.
        {"ci16", "ci16", "--format cs16 in.raw res", "res_0_20000.~xqr"},
        {"ci16", "ci16", "--format SC16 in.raw res", "res_0_20000.~xqr"},
        {"ci16", "ci16", "--format ci16_le in.raw res", "res_0_20000.~xqr"},
        {"cs8", "ci16", "--format ci8 in.raw res", "res_0_20000.~xqr"},
        {"cs8", "ci16", "--format=sc8 in.raw res", "res_0_20000.~xqr"},
        {"cu8", "ci16", "--format uc8 in.raw res", "res_0_20000.~xqr"},
        {"cu8", "ci16", "--format CU8 in.raw res", "res_0_20000.~xqr"},
        {"cf32", "ci16", "--format cf32_le in.raw res", "res_0_20000.~xqr"},
        {"cf32", "ci16", "--format fc32 in.raw res", "res_0_20000.~xqr"},
        {"cf32", "ci16", "--format cfile in.raw res", "res_0_20000.~xqr"},
        {"ci16", "cf32", "--output-format fc32 --output r in.raw -", "r"},
        {"ci16", "cf32", "--output-format CF32_LE --output r in.raw -", "r"},
        {"ci16", "ci16", "--output-format cs16 --output r in.raw -", "r"},
        // The input's extension without --format, and with it where both agree.
        {"ci16", "ci16", "in.ci16 res", "res_0_20000.~xqr"},
        {"ci16", "ci16", "in.cs16 res", "res_0_20000.~xqr"},
        {"ci16", "ci16", "in.sc16 res", "res_0_20000.~xqr"},
        {"cs8", "ci16", "in.cs8 res", "res_0_20000.~xqr"},
        {"cs8", "ci16", "in.sc8 res", "res_0_20000.~xqr"},
        {"cs8", "ci16", "in.ci8 res", "res_0_20000.~xqr"},
        {"cu8", "ci16", "in.cu8 res", "res_0_20000.~xqr"},
        {"cu8", "ci16", "in.UC8 res", "res_0_20000.~xqr"},
        {"cf32", "ci16", "in.cf32 res", "res_0_20000.~xqr"},
        {"cf32", "ci16", "in.fc32 res", "res_0_20000.~xqr"},
        {"cf32", "ci16", "in.cfile res", "res_0_20000.~xqr"},
        {"cf32", "ci16", "--format fc32 in.cfile res", "res_0_20000.~xqr"},
        {"cu8", "ci16", "--format cu8 in.uc8 res", "res_0_20000.~xqr"},
        // The residual's format from --output's extension.
        {"cf32", "cf32", "--output r.cf32 in.cf32 -", "r.cf32"},
        {"ci16", "cf32", "--output r.cfile in.raw -", "r.cfile"},
        {"ci16", "cf32", "--output r.fc32 --output-format cf32 in.raw -", "r.fc32"},
        {"cu8", "ci16", "--output r.cs16 in.cu8 -", "r.cs16"},
        {"ci16", "ci16", "--output r.sc16 in.raw -", "r.sc16"},
    };
    // Reference residuals by "input output" format pair, so each pair is run once however many
    // spellings share it.
    std::map<std::string, std::string> canonical;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string key = std::string(c.format) + " " + c.outputFormat;
        if (canonical.count(key) == 0) {
            canonical[key] = Canonical(c.format, c.outputFormat);
            // A cf32 sample takes 8 bytes and a ci16 sample 4, so the residual is 160000 or 80000
            // bytes. Without this check an empty reference could match an empty result.
            ASSERT_EQ(canonical[key].size(), 20000u * (std::string(c.outputFormat) == "cf32" ? 8u : 4u));
        }
        // A fresh directory for each case, since many of them write the same file name and a
        // residual left by an earlier one could pass for this one's.
        TempDir own;
        const std::string args = c.options + kNumbers;
        const std::string input = InputName(args);
        // The bytes are those of the reference run; what varies is the name they are stored under
        // and the options.
        WriteBytes(own / input, recordings.at(c.format));
        const ToolRun run = RunZelcancel(own, args);
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        // Another spelling of a format, or an extension that agrees with the option, must not
        // cause a warning.
        EXPECT_EQ(run.stderrText, "");
        EXPECT_TRUE(ReadBytes(own / c.written) == canonical[key]); // (no dump of 80 kB on a failure)
    }
    // A recording read as another format gives another residual, so that a name taken for the wrong format shows.
    EXPECT_TRUE(Canonical("cs8", "ci16", "cu8") != canonical.at("cu8 ci16"));
    // The at() calls rely on the loop having run these pairs, so the table must keep at least one
    // row for each.
    EXPECT_TRUE(Canonical("ci16", "ci16", "cf32") != canonical.at("cf32 ci16"));
    // The 80000 bytes of ci16 hold 20000 samples, but just 10000 when read as cf32; Canonical
    // still expects this run to exit with 0.
    EXPECT_TRUE(Canonical("cf32", "ci16", "ci16") != canonical.at("ci16 ci16"));
    EXPECT_TRUE(canonical.at("ci16 cf32") != canonical.at("ci16 ci16"));
}

// Checks through the program itself that such a command line is refused with one line on stderr
// and leaves the directory as it was.
TEST_F(FormatNames, ContradictionsAndWavFilesAreRefusedBeforeAnythingIsWritten) {
    const char* const cases[] = {
        "--format cs8 in.cu8 res",
        "--output-format ci16 --output r.cf32 in.cf32 -",
        "--output r.cu8 in.cu8 -",
        "in.wav res",
    };
    for (const char* c : cases) {
        TempDir own;
        const std::string args = std::string(c) + kNumbers;
        const std::string input = InputName(args);
        // The same cu8 bytes serve each case, whatever the name says: the refusal rests on the
        // names and options and not on the content.
        WriteBytes(own / input, recordings.at("cu8"));
        const ToolRun run = RunZelcancel(own, args);
        EXPECT_EQ(run.exitCode, 2) << c;
        // One line means that the usage text is not printed along with the message.
        EXPECT_TRUE(test::IsOneLine(run.stderrText)) << c << ": " << run.stderrText;
        EXPECT_EQ(run.stderrText.rfind("zelcancel: ", 0), 0u) << run.stderrText;
        // The input must be the sole file, so not even an empty or partial residual may have been
        // created.
        EXPECT_EQ(own.Files(), std::vector<std::string>{input}) << c;
        EXPECT_TRUE(ReadBytes(own / input) == recordings.at("cu8")) << c;
    }
}

} // namespace
} // namespace zel
