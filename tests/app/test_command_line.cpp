/*
 * Tests how zelcancel turns its command line into settings, from the reading of single numbers up
 * to the warnings a user sees. The lower tests pin the integer rule and the output name;
 * ParseArguments is then shown to apply both to an argument array. The warning tests go through
 * WarningsFor, which parses a list of words with ParseCommandLine and hands the result to
 * ArgumentWarnings. Argv supplies the writable, null-terminated array that both parsers take. The
 * last test covers MeantNumber, which reads notations such as 96k that the integer rule cuts
 * short.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace zel {
namespace {

// Each text goes through both widths, so one row shows where they part: 2147483648 saturates to
// 2147483647 in 32 bits but is kept in 64.
TEST(TextToInteger, ReadsLeadingDecimalDigitsAndSaturates) {
    struct Case {
        const char* text;
        std::int32_t as32;
        std::int64_t as64;
    };
    constexpr auto max32 = std::numeric_limits<std::int32_t>::max();
    constexpr auto min32 = std::numeric_limits<std::int32_t>::min();
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"48000.9", 48000, 48000},       // digits up to the first non-digit
        {"12k", 12, 12},
        {"  \t-1500", -1500, -1500},     // leading white space, sign
        {"+42", 42, 42},
        {"007", 7, 7},
        {"", 0, 0},                      // no digits gives 0
        {"abc", 0, 0},
        {"-", 0, 0},
        {"- 5", 0, 0},                   // nothing may stand between sign and digits
        {"2147483647", max32, 2147483647},
        {"2147483648", max32, 2147483648},
        {"-2147483648", min32, -2147483648LL},
        {"-2147483649", min32, -2147483649LL},
        {"9223372036854775807", max32, max64},
        {"9223372036854775808", max32, max64},
        {"-9223372036854775808", min32, min64},
        {"-99999999999999999999999", min32, min64},
        {"000000000000000000000000000012", 12, 12},
    };
    // The text is quoted in the failure message because some rows are empty or differ just by
    // blanks.
    for (const Case& c : cases) {
        EXPECT_EQ(TextToInt32(c.text), c.as32) << '"' << c.text << '"';
        EXPECT_EQ(TextToInt64(c.text), c.as64) << '"' << c.text << '"';
    }
}

TEST(OutputName, IsBuiltFromTheParsedValues) {
    // The numbers are printed in plain decimal with their sign, and a directory in the base is
    // kept as it stands.
    EXPECT_EQ(FormatOutputName("res", 1000, 500000), "res_1000_500000.~xqr");
    EXPECT_EQ(FormatOutputName("res", -4, 100), "res_-4_100.~xqr");
    EXPECT_EQ(FormatOutputName("out/dir/base", 0, 1), "out/dir/base_0_1.~xqr");
}

TEST(OutputName, MustFitTheBuffer) {
    // "_0_1.~xqr" adds 9 characters; 1023 characters fit, 1024 do not.
    EXPECT_EQ(FormatOutputName(std::string(1014, 'a'), 0, 1)->size(), 1023u);
    // A name one character too long gives no value; it is not cut to fit, which could make two
    // different bases share a file.
    EXPECT_FALSE(FormatOutputName(std::string(1015, 'a'), 0, 1).has_value());
}

// Owns the words of a command line and offers them as main's argv. The pointers lead into storage,
// so the strings must stay unchanged while pointers is in use, and a copied Argv would still point
// into the one it was copied from.
struct Argv {
    explicit Argv(std::vector<std::string> args) : storage(std::move(args)) {
        // The addresses are taken after the strings have reached their final place: a short string
        // may keep its characters inside the string object, so moving it would move them too.
        for (auto& a : storage) {
            pointers.push_back(a.data());
        }
        // ParseArguments gets no count, so the array has to end in a null pointer, as main's does.
        pointers.push_back(nullptr);
    }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

TEST(ParseArguments, TypicalRun) {
    // Word 0 is the program's name; the ten after it are the positional arguments, the last two
    // being the start and count that reappear in the output name.
    Argv argv({"zelcancel", "in.iq", "res", "96000", "-1500", "800", "600", "2", "14", "1000", "500000"});
    std::string error;
    const auto s = ParseArguments(argv.pointers.data(), error);
    ASSERT_TRUE(s.has_value()) << error;
    EXPECT_EQ(s->inputPath, "in.iq");
    EXPECT_EQ(s->outputPath, "res_1000_500000.~xqr");
    EXPECT_EQ(s->sampleRate, 96000);
    // Exact comparison of doubles is fine here, since whole numbers of this size have exact
    // representations.
    EXPECT_EQ(s->carrierOffset, -1500.0);
    EXPECT_EQ(s->bandwidth, 800.0);
    EXPECT_EQ(s->symbolRate, 600.0);
    EXPECT_EQ(s->modulationCode, 2);
    EXPECT_EQ(s->blockExponent, 14);
    EXPECT_EQ(s->startSample, 1000);
    EXPECT_EQ(s->sampleCount, 500000);
}

TEST(ParseArguments, NameShowsParsedValuesAndExtraArgumentsAreIgnored) {
    // Thirteen words: the name, ten arguments and two extras. The output name comes from the
    // numbers and not from their spelling, so 007 and +42 give base_7_42. The symbol rate of -1
    // passes through, which shows that parsing alone does not refuse it.
    Argv argv({"zelcancel", "in.iq", "base", "48000.9", "12k", "800", "-1", "2", "14", "007", "+42", "extra", "more"});
    std::string error;
    const auto s = ParseArguments(argv.pointers.data(), error);
    ASSERT_TRUE(s.has_value()) << error;
    EXPECT_EQ(s->outputPath, "base_7_42.~xqr");
    EXPECT_EQ(s->sampleRate, 48000);
    EXPECT_EQ(s->carrierOffset, 12.0);
    EXPECT_EQ(s->symbolRate, -1.0);
}

TEST(ParseArguments, RefusesANameThatDoesNotFit) {
    Argv argv({"zelcancel", "in.iq", std::string(2000, 'b'), "96000", "0", "800", "600", "2", "14", "0", "10"});
    std::string error;
    EXPECT_FALSE(ParseArguments(argv.pointers.data(), error).has_value());
    // Looks for a part of the message, so the rest of its wording may change freely.
    EXPECT_NE(error.find("output name"), std::string::npos);
}

// True if the integer rule leaves characters unread or finds no digit. Leading white space and a
// sign belong to the number, but a trailing blank does not. A number too large for its type is
// false: its digits are all read, and saturation is a separate matter.
TEST(HasIgnoredCharacters, IsTrueWhereTheIntegerRuleStopsEarly) {
    struct Case {
        const char* text;
        bool ignored;
    };
    const Case cases[] = {
        {"96000", false}, {"-1500", false}, {"+42", false}, {"  007", false}, {"99999999999999999999", false},
        {"96k", true},    {"-1.5k", true},  {"48000.9", true}, {"qpsk", true}, {"", true},
        {"-", true},      {"600 ", true},   {"- 5", true},     {"1e6", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasIgnoredCharacters(c.text), c.ignored) << '"' << c.text << '"';
    }
}

// Parses the given positionals as a zelcancel command line and returns the warnings. The caller
// leaves out the program's name, which is put in front here.
std::vector<std::string> WarningsFor(std::vector<std::string> positionals) {
    positionals.insert(positionals.begin(), "zelcancel");
    Argv argv(positionals);
    UsageError error;
    // The count includes the program's name but not the null pointer that Argv adds at the end.
    const std::optional<CommandLine> line =
        ParseCommandLine(static_cast<int>(positionals.size()), argv.pointers.data(), error);
    // An ASSERT macro needs a function that returns void, so a failed parse is noted with EXPECT
    // and the next line avoids reading the empty optional.
    EXPECT_TRUE(line.has_value()) << error.message;
    return line ? ArgumentWarnings(*line) : std::vector<std::string>{};
}

TEST(ArgumentWarnings, NameIgnoredCharactersAndCarriersOutsideTheBand) {
    EXPECT_EQ(WarningsFor({"in.iq", "res", "96000", "-1500", "800", "600", "2", "14", "0", "1000"}),
              std::vector<std::string>{});
    // Warnings follow the order of the arguments, with the band check last. That check uses the
    // values as read: -1 Hz with a bandwidth of 800 Hz spans -401 to 399 Hz, against half of a
    // rate of 96 on either side of zero.
    EXPECT_EQ(WarningsFor({"in.iq", "res k", "96k", "-1.5k", "800", "qpsk", "2", "14", "0", "1000"}),
              (std::vector<std::string>{
                  "SAMPLE_RATE '96k' is read as 96 (only a whole decimal number is read; the other characters are "
                  "ignored); if 96000 is meant, write 96000",
                  "CARRIER_OFFSET '-1.5k' is read as -1 (only a whole decimal number is read; the other characters "
                  "are ignored); if -1500 is meant, write -1500",
                  "SYMBOL_RATE 'qpsk' is read as 0 (only a whole decimal number is read; the other characters are "
                  "ignored)",
                  "the carrier's band, -401 ... 399 Hz, reaches beyond the recording's band, -48 ... 48 Hz"}));
    // A carrier whose centre is outside gets this one warning, although its edges reach beyond the
    // band as well.
    EXPECT_EQ(WarningsFor({"in.iq", "res", "96000", "-48001", "800", "600", "2", "14", "0", "1000"}),
              std::vector<std::string>{"CARRIER_OFFSET -48001 Hz lies outside the recording's band, -48000 ... "
                                       "48000 Hz at a sample rate of 96000 Hz"});
    // Here the centre is inside and just the upper edge is not: 47700 + 400 = 48100, beyond 48000.
    EXPECT_EQ(WarningsFor({"in.iq", "res", "96000", "47700", "800", "600", "2", "14", "0", "1000"}),
              std::vector<std::string>{
                  "the carrier's band, 47300 ... 48100 Hz, reaches beyond the recording's band, -48000 ... 48000 Hz"});
    // At the edge is inside; a rate of 0 is refused later, without a band to compare with.
    EXPECT_EQ(WarningsFor({"in.iq", "res", "96000", "47600", "800", "600", "2", "14", "0", "1000"}),
              std::vector<std::string>{});
    EXPECT_EQ(WarningsFor({"in.iq", "res", "0", "47600", "800", "600", "2", "14", "0", "1000"}),
              std::vector<std::string>{});
}

// A suggestion is added if the text stands for a whole number that differs from the one read and
// fits the argument's type.
TEST(ArgumentWarnings, SayWhatANumberProbablyMeant) {
    struct Case {
        std::vector<std::string> positionals;
        std::string warning; // the first warning
    };
    const std::string rule = " (only a whole decimal number is read; the other characters are ignored)";
    // 3G gets no suggestion as a sample rate because 3000000000 exceeds 2147483647, while 5G as a
    // count does, so the limit depends on the argument. 48000.0 means 48000, which is what was
    // read anyway.
    const Case cases[] = {
        {{"in.iq", "res", "2e5", "0", "800", "600", "2", "14", "0", "1000"},
         "SAMPLE_RATE '2e5' is read as 2" + rule + "; if 200000 is meant, write 200000"},
        {{"in.iq", "res", "96kHz", "0", "800", "600", "2", "14", "0", "1000"},
         "SAMPLE_RATE '96kHz' is read as 96" + rule + "; if 96000 is meant, write 96000"},
        {{"in.iq", "res", "96000", "0", "800", "2.4kBd", "2", "14", "0", "1000"},
         "SYMBOL_RATE '2.4kBd' is read as 2" + rule + "; if 2400 is meant, write 2400"},
        {{"in.iq", "res", "96000", "0", "800", "600", "2", "14", "1.5M", "1000"},
         "START '1.5M' is read as 1" + rule + "; if 1500000 is meant, write 1500000"},
        {{"in.iq", "res", "96000", "0", "800", "600", "2", "14", "0", "5G"},
         "COUNT '5G' is read as 5" + rule + "; if 5000000000 is meant, write 5000000000"},
        // Nothing to suggest: not a whole number, the value read, no number at all, beyond the argument's type.
        {{"in.iq", "res", "48000.9", "0", "800", "600", "2", "14", "0", "1000"},
         "SAMPLE_RATE '48000.9' is read as 48000" + rule},
        {{"in.iq", "res", "48000.0", "0", "800", "600", "2", "14", "0", "1000"},
         "SAMPLE_RATE '48000.0' is read as 48000" + rule},
        {{"in.iq", "res", "96000", "0", "800", "600", "qpsk", "14", "0", "1000"},
         "MODULATION 'qpsk' is read as 0" + rule},
        {{"in.iq", "res", "3G", "0", "800", "600", "2", "14", "0", "1000"}, "SAMPLE_RATE '3G' is read as 3" + rule},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> warnings = WarningsFor(c.positionals);
        // Stops before the first element of an empty vector is read.
        ASSERT_FALSE(warnings.empty()) << c.warning;
        // Further warnings may follow and are not compared: a rate read as 2 also leaves the
        // carrier's band far outside the recording's.
        EXPECT_EQ(warnings[0], c.warning);
    }
}

TEST(ArgumentWarnings, NameTheIgnoredArguments) {
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> warnings;
    };
    // An extra word that looks like an option is named without its value, so --bogus=2 is
    // explained as --bogus. The first "--" ends the options and is not listed; a second one is an
    // ordinary ignored argument.
    const Case cases[] = {
        {{}, {}},
        {{"extra"}, {"the arguments after the tenth are ignored: 'extra'"}},
        {{"a", "--bogus=2", "b"},
         {"the arguments after the tenth are ignored: 'a', '--bogus=2', 'b' ('--bogus' is not an option; zelcancel "
          "--help lists them)"}},
        // After "--" an option's name is ignored on purpose, and "--" itself is no misspelt option.
        {{"--", "--enhanced", "--"}, {"the arguments after the tenth are ignored: '--enhanced', '--'"}},
    };
    for (const Case& c : cases) {
        // These ten give no warning of their own, as the row without extras confirms, so whatever
        // is returned comes from the extras.
        std::vector<std::string> args = {"in.iq", "res", "96000", "-1500", "800", "600", "2", "14", "0", "1000"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(WarningsFor(args), c.warnings);
    }
}

// Finds the whole number that a text with a multiplier, exponent or unit stands for, or nothing if
// it is no whole number, is not understood or is too large.
TEST(MeantNumber, ReadsMultipliersExponentsAndUnits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> meant;
    };
    // The result must be whole after scaling, not before: 1.5M is 1500000 and 1200e-1 is 120, but
    // 1e-3 gives nothing. Case matters for M, since 5m is refused, but not for k. The row with 18
    // digits and e18 scales them by ten to 9223372036854775800, just below the 64-bit maximum.
    const Case cases[] = {
        {"96k", 96000},
        {"96K", 96000},
        {"2e5", 200000},
        {"2E+5", 200000},
        {"1.5M", 1500000},
        {"-1.5k", -1500},
        {"+2.5kHz", 2500},
        {"96khz", 96000},
        {"2400Bd", 2400},
        {"0.6k", 600},
        {"1200e-1", 120},
        {"48000.0", 48000},
        {"  7 ", 7},
        {".5k", 500},
        {"1G", 1000000000},
        {"-0", 0},
        {"0e999", 0},
        {"9.22337203685477580e18", 9223372036854775800LL},
        {"48000.9", std::nullopt},
        {"1e-3", std::nullopt},
        {"qpsk", std::nullopt},
        {"1,000", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"k", std::nullopt},
        {"0x10", std::nullopt},
        {"1e", std::nullopt},
        {"5m", std::nullopt},
        {"96kk", std::nullopt},
        {"inf", std::nullopt},
        {"1e19", std::nullopt},
        {"1234567890123456789", std::nullopt}, // beyond 18 digits or the type
    };
    for (const Case& c : cases) {
        // An empty optional differs from one that holds 0, so "-0" and "-" are told apart.
        EXPECT_EQ(MeantNumber(c.text), c.meant) << '"' << c.text << '"';
    }
}

} // namespace
} // namespace zel
