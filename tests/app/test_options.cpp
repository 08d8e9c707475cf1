// The options before the ten arguments, parsed in process: what each sets, and that the positional arguments keep
// their meaning after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace zel {
namespace {

// Feeds argument lists to ParseCommandLine in process and compares the CommandLine or UsageError
// that comes back with what is expected. Args turns a list of words into an argc and argv pair;
// its pointers lead into its own strings, so storage must stay unchanged once they are taken.
// Short cases build their words with WithPositionals, and cases that mix options and positionals
// write a whole line and go through Split and Parse. The table that Options() returns is the
// common reference: the per-option cases, the usage text and the README table are each held
// against it.
struct Args {
    explicit Args(std::vector<std::string> args) : storage(std::move(args)) {
        // The program's name takes index 0, as in a real argv. It has to go in before the pointers
        // are collected, since an insertion moves the strings.
        storage.insert(storage.begin(), "zelcancel");
        for (auto& a : storage) {
            pointers.push_back(a.data());
        }
        // A real argv ends with a null pointer after its last word. argc() counts storage, not
        // pointers, so this entry is left out of the count.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// Puts ten valid positional arguments after the given options, so that a test states only the
// options it is about. The last two, 1000 and 500000, come back in the default output name
// res_1000_500000.
std::vector<std::string> WithPositionals(std::vector<std::string> options) {
    for (const char* a : {"in.iq", "res", "96000", "-1500", "800", "0", "2", "14", "1000", "500000"}) {
        options.emplace_back(a);
    }
    return options;
}

TEST(ParseCommandLine, OptionsSetTheirFieldsAndThePositionalsKeepTheirMeaning) {
    // Options with a value and options without one are mixed, so a value taken wrongly would shift
    // everything behind it. The upper-case ending of s.SVG must be accepted and the name kept as
    // typed.
    Args args(WithPositionals({"--enhanced", "--report", "r.json", "--threads", "3", "--plot", "s.SVG", "--sigmf",
                               "--progress"}));
    UsageError error;
    const std::optional<CommandLine> line = ParseCommandLine(args.argc(), args.pointers.data(), error);
    ASSERT_TRUE(line.has_value()) << error.message;
    EXPECT_EQ(line->action, CommandLine::Action::kRun);
    const RunSettings& s = line->settings;
    EXPECT_TRUE(s.chain.enhanced);
    EXPECT_EQ(s.threads, 3);
    EXPECT_EQ(s.report.jsonPath, "r.json");
    EXPECT_EQ(s.report.plotPath, "s.SVG");
    EXPECT_TRUE(s.report.sigmf);
    EXPECT_TRUE(s.report.progress);
    EXPECT_EQ(s.carrierOffset, -1500.0); // "-1500" is a positional argument, not an option
    EXPECT_EQ(s.symbolRate, 0.0);
    // With --sigmf and no --output the residual and its metadata are a conforming pair.
    EXPECT_EQ(s.outputPath, "res_1000_500000.sigmf-data");
    // The ten positional arguments are also kept as text, without the options between or before
    // them. Index 3 is the fourth, counted from in.iq at 0.
    EXPECT_EQ(line->argumentTexts.size(), 10u);
    EXPECT_EQ(line->argumentTexts[3], "-1500");
}

TEST(ParseCommandLine, NoOptionsShowNothing) {
    Args args(WithPositionals({}));
    UsageError error;
    const std::optional<CommandLine> line = ParseCommandLine(args.argc(), args.pointers.data(), error);
    ASSERT_TRUE(line.has_value()) << error.message;
    EXPECT_FALSE(line->settings.chain.enhanced);
    // Compared with the function rather than with a number, so the test holds whatever the default
    // is.
    EXPECT_EQ(line->settings.threads, DefaultThreads());
    EXPECT_EQ(line->settings.report.jsonPath, "");
    EXPECT_EQ(line->settings.report.plotPath, "");
    EXPECT_FALSE(line->settings.report.sigmf);
    EXPECT_FALSE(line->settings.report.progress);
}

TEST(ParseCommandLine, HelpAndVersionEndTheOptions) {
    struct Case {
        std::vector<std::string> args;
        CommandLine::Action action;
    };
    // Parsing succeeds without the ten positional arguments. In the second row --version ends the
    // parse before the unknown option is looked at; in the third, --sigmf is read first and the
    // two words after --help are not counted.
    const Case cases[] = {
        {{"--help"}, CommandLine::Action::kHelp},
        {{"--version", "--no-such-option"}, CommandLine::Action::kVersion},
        {{"--sigmf", "--help", "too", "few"}, CommandLine::Action::kHelp},
    };
    for (const Case& c : cases) {
        Args args(c.args);
        UsageError error;
        const std::optional<CommandLine> line = ParseCommandLine(args.argc(), args.pointers.data(), error);
        ASSERT_TRUE(line.has_value()) << error.message;
        EXPECT_EQ(line->action, c.action);
    }
}

TEST(ParseCommandLine, Refusals) {
    struct Case {
        std::vector<std::string> options;
        const char* message;
        // Tells whether the error asks for the usage text as well: false for the faulty options
        // below, true for the wrong number of arguments at the end.
        bool withUsage;
    };
    // The ten positionals after each row are valid, so the refusal comes from the option alone.
    // --report does not take --sigmf as its file name, whereas --piece-margin does take -1 as its
    // value and refuses it for its range. For K/P, 3/2 has K above P, 0/2 has K below 1, 1/2x has
    // a trailing character and 12 has no slash.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus' (zelcancel --help lists the options)", false},
        {{"--threads", "0"}, "--threads needs a whole number from 1 to 64 (got '0')", false},
        {{"--report", "--sigmf"}, "--report needs a file name", false},
        {{"--plot", "a.pdf"}, "--plot needs a file name ending in .png or .svg", false},
        {{"--progress", "--progress"}, "option --progress is given twice", false},
        {{"--piece", "3/2"}, "--piece needs K/P with 1 <= K <= P <= 1000000 (got '3/2')", false},
        {{"--piece", "0/2"}, "--piece needs K/P with 1 <= K <= P <= 1000000 (got '0/2')", false},
        {{"--piece", "1/2x"}, "--piece needs K/P with 1 <= K <= P <= 1000000 (got '1/2x')", false},
        {{"--piece", "12"}, "--piece needs K/P with 1 <= K <= P <= 1000000 (got '12')", false},
        {{"--piece-margin", "-1", "--piece", "1/2"}, "--piece-margin needs a whole number of blocks, 0 ... 1000000 (got '-1')",
         false},
        {{"--piece-margin", "4"}, "--piece-margin goes with --piece", false},
    };
    for (const Case& c : cases) {
        Args args(WithPositionals(c.options));
        UsageError error;
        EXPECT_FALSE(ParseCommandLine(args.argc(), args.pointers.data(), error).has_value()) << c.message;
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.withUsage, c.withUsage);
    }
    // Only positional arguments count toward the ten: --sigmf is taken as an option, which leaves
    // in.iq, res and 96000, hence "got 3".
    Args few({"--sigmf", "in.iq", "res", "96000"});
    UsageError error;
    EXPECT_FALSE(ParseCommandLine(few.argc(), few.pointers.data(), error).has_value());
    EXPECT_EQ(error.message, "expected 10 arguments, got 3");
    EXPECT_TRUE(error.withUsage);
}

TEST(ParseCommandLine, PiecesNameTheirOwnFiles) {
    // The default name is built first and then marked for the piece: res_1000_500000.~xqr becomes
    // res_1000_500000.2-of-12.~xqr, so that the pieces of one run do not write to the same file.
    Args plain(WithPositionals({"--piece", "2/12", "--piece-margin", "30"}));
    UsageError error;
    const std::optional<CommandLine> line = ParseCommandLine(plain.argc(), plain.pointers.data(), error);
    ASSERT_TRUE(line.has_value()) << error.message;
    EXPECT_EQ(line->settings.piece.index, 2);
    EXPECT_EQ(line->settings.piece.count, 12);
    EXPECT_EQ(line->settings.piece.marginBefore, 30);
    EXPECT_EQ(line->settings.outputPath, "res_1000_500000.2-of-12.~xqr");
    struct Case {
        const char* output;
        const char* piece;
    };
    // The mark goes before the last dot of the file name, or at the end if there is none. The dot
    // in the folder dir.v2 does not count, nor does the leading dot of .hidden, and "-" stays as
    // it is because it means standard output.
    for (const Case& c : {Case{"clean.iq", "clean.3-of-4.iq"}, Case{"dir.v2/clean", "dir.v2/clean.3-of-4"},
                          Case{"x.sigmf-data", "x.3-of-4.sigmf-data"}, Case{".hidden", ".hidden.3-of-4"},
                          Case{"-", "-"}}) {
        EXPECT_EQ(PieceName(c.output, Piece{3, 4}), c.piece);
    }
    // A default Piece stands for a run that is not cut, so the name gets no mark.
    EXPECT_EQ(PieceName("clean.iq", Piece{}), "clean.iq");
}

// Every option (its settings field or the command line's own) survives the positional arguments after it: each row
// gives one option and what it must have set.
TEST(ParseCommandLine, EveryOptionReachesTheSettings) {
    struct Case {
        std::vector<std::string> options;
        // Returns true if the parsed line holds the value that this row's option should have set.
        std::function<bool(const CommandLine&)> set;
    };
    const Case cases[] = {
        {{"--threads", "5"}, [](const CommandLine& l) { return l.settings.threads == 5; }},
        {{"--output", "clean.iq"}, [](const CommandLine& l) { return l.settings.outputPath == "clean.iq"; }},
        {{"--format", "cu8"},
         [](const CommandLine& l) {
             // Besides the format itself, the settings must record that the user named one.
             return l.settings.input.format == SampleFormat::kCu8 && l.settings.input.formatGiven;
         }},
        {{"--output-format", "cf32"},
         [](const CommandLine& l) { return l.settings.outputFormat == SampleFormat::kCf32; }},
        {{"--report", "r.json"}, [](const CommandLine& l) { return l.settings.report.jsonPath == "r.json"; }},
        {{"--plot", "p.png"}, [](const CommandLine& l) { return l.settings.report.plotPath == "p.png"; }},
        {{"--plot-span", "2500.5"}, [](const CommandLine& l) { return l.settings.report.plotSpan == 2500.5; }},
        {{"--sigmf"}, [](const CommandLine& l) { return l.settings.report.sigmf; }},
        {{"--progress"}, [](const CommandLine& l) { return l.settings.report.progress; }},
        {{"--enhanced"}, [](const CommandLine& l) { return l.settings.chain.enhanced; }},
        {{"--no-memory-check"}, [](const CommandLine& l) { return !l.settings.memoryCheck; }},
        {{"--center-frequency", "1545.03e6"},
         [](const CommandLine& l) { return l.settings.frequencies.centre == 1545.03e6; }},
        {{"--carrier-frequency", "1545030000.5"},
         [](const CommandLine& l) { return l.settings.frequencies.carrier == 1545030000.5; }},
        {{"--piece", "3/7"},
         [](const CommandLine& l) { return l.settings.piece.index == 3 && l.settings.piece.count == 7; }},
        {{"--piece-margin", "11", "--piece", "1/2"},
         [](const CommandLine& l) { return l.settings.piece.marginBefore == 11 && l.settings.piece.count == 2; }},
        {{"--help"}, [](const CommandLine& l) { return l.action == CommandLine::Action::kHelp; }},
        {{"--version"}, [](const CommandLine& l) { return l.action == CommandLine::Action::kVersion; }},
    };
    // Collects the first word of each row, which is the option the row is about. In the
    // --piece-margin row, --piece is only there because the margin is refused without it, and it
    // has a row of its own.
    std::set<std::string> covered;
    for (const Case& c : cases) {
        Args args(WithPositionals(c.options));
        UsageError error;
        const std::optional<CommandLine> line = ParseCommandLine(args.argc(), args.pointers.data(), error);
        ASSERT_TRUE(line.has_value()) << c.options[0] << ": " << error.message;
        EXPECT_TRUE(c.set(*line)) << c.options[0];
        covered.insert(c.options[0]);
    }
    // A new option gets a row here.
    for (const OptionInfo& option : Options()) {
        // The set holds a name at most once, so the count is 1 if a row exists and 0 if it does
        // not. An option added to the table without a row above fails here by name.
        EXPECT_EQ(covered.count(option.name), 1u) << option.name << " has no case";
    }
}

// The usage lists every option with its value's name, from the same table.
TEST(Usage, ListsEveryOption) {
    const std::string usage = UsageText();
    for (const OptionInfo& option : Options()) {
        // Builds the start of an option's line as the usage must print it: a new line, two spaces,
        // the short name with a comma if there is one, the long name and the value's name. An
        // option -h, --help without a value gives "-h, --help" after the two spaces.
        const std::string term = std::string("\n  ") +
                                 (option.shortName != nullptr ? std::string(option.shortName) + ", " : "") +
                                 option.name + (option.value != nullptr ? std::string(" ") + option.value : "");
        // The two spaces searched for after the term close it off. Without them, --piece with its
        // value left out could be found at the start of --piece-margin.
        EXPECT_NE(usage.find(term + "  "), std::string::npos) << term;
    }
}

// The option names in the first column of the README's table of options ("| option | effect |"): every word in
// backquotes that starts with '-'.
std::vector<std::string> ReadmeOptionNames() {
    std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/README.md");
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // returns a list. With no file the loop does not run and the list stays empty, which the
    // caller's comparison reports too.
    EXPECT_TRUE(in.good()) << "README.md not found";
    std::vector<std::string> names;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line. Rows count from the line
        // after this header; a row without backquotes, such as one of dashes, adds no name.
        if (line.rfind("| option | effect |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable) {
            continue;
        }
        // The first line that does not start with a bar ends the table, so later tables in the
        // README are not read.
        if (line.rfind("|", 0) != 0) {
            break;
        }
        // The first cell runs from behind the leading bar to the next bar, or to the end of the
        // line if there is no other.
        const std::size_t cellEnd = line.find('|', 1);
        const std::string cell = line.substr(1, cellEnd == std::string::npos ? std::string::npos : cellEnd - 1);
        for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
            const std::size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) {
                break;
            }
            // Only the first word between the backquotes is the name: `--threads N` gives
            // --threads. Quoted text that does not start with '-' is passed over.
            std::istringstream words(cell.substr(open + 1, close - open - 1));
            std::string word;
            if (words >> word && word.rfind("-", 0) == 0) {
                names.push_back(word);
            }
            // Moves on to the closing backquote, so that the loop's next search starts behind it.
            // Otherwise the closing one would be taken for the opening of another pair.
            open = close;
        }
    }
    return names;
}

// Both lists are sorted because their order may differ. Comparing them whole finds an option
// missing on either side, and also one that the README names twice, which a comparison of sets
// would miss.
TEST(Usage, ReadmeTableHoldsExactlyTheOptions) {
    std::vector<std::string> readme = ReadmeOptionNames();
    std::vector<std::string> table;
    for (const OptionInfo& option : Options()) {
        table.push_back(option.name);
        if (option.shortName != nullptr) {
            table.push_back(option.shortName);
        }
    }
    std::sort(readme.begin(), readme.end());
    std::sort(table.begin(), table.end());
    // Two empty lists would be equal, so the table must hold something for the comparison below to
    // mean anything.
    EXPECT_FALSE(table.empty());
    EXPECT_EQ(readme, table);
}

// What a command line sets, as one text, to compare command lines that must mean the same.
std::string Meaning(const CommandLine& l) {
    // A switch adds its word only when it differs from the default, and memoryCheck does so when
    // it is off. std::to_string writes six decimals, so smaller differences between numbers do not
    // show. A setting has to be part of this text before a difference in it can be noticed.
    const RunSettings& s = l.settings;
    std::string text = s.inputPath + "|" + s.outputPath + "|" + std::to_string(s.sampleRate) + "|" +
                       std::to_string(s.carrierOffset) + "|" + std::to_string(s.bandwidth) + "|" +
                       std::to_string(s.symbolRate) + "|" + std::to_string(s.modulationCode) + "|" +
                       std::to_string(s.blockExponent) + "|" + std::to_string(s.startSample) + "|" +
                       std::to_string(s.sampleCount) + "|threads " + std::to_string(s.threads) +
                       (s.chain.enhanced ? "|enhanced" : "") + "|format " + FormatName(s.input.format) +
                       (s.input.formatGiven ? " given" : "") + "|output " + FormatName(s.outputFormat) + "|" +
                       s.report.jsonPath + "|" + s.report.plotPath + "|" + std::to_string(s.report.plotSpan) +
                       (s.report.sigmf ? "|sigmf" : "") + (s.report.progress ? "|progress" : "") +
                       (s.memoryCheck ? "" : "|no memory check") + "|piece " + std::to_string(s.piece.index) + "/" +
                       std::to_string(s.piece.count) + " " + std::to_string(s.piece.marginBefore) + "|texts";
    for (const std::string& t : l.argumentTexts) {
        text += " " + t;
    }
    text += "|ignored";
    // Arguments that were ignored are part of the meaning, so a form that leaves a word over does
    // not equal one that uses them all.
    for (const std::string& t : l.ignoredArguments) {
        text += " " + t;
    }
    return text;
}

// Cuts at white space only and knows no quoting, so a word can be neither empty nor contain a
// space. An empty value is therefore written with an equals sign, as in "--threads=".
std::vector<std::string> Split(const std::string& line) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    return args;
}

// The argument strings live only until this returns, so the result must hold its own copies of
// whatever it keeps.
std::optional<CommandLine> Parse(const std::string& line, UsageError& error) {
    Args args(Split(line));
    return ParseCommandLine(args.argc(), args.pointers.data(), error);
}

TEST(ParseCommandLine, OptionsAnywhereMeanWhatTheyMeanFirst) {
    // The plain order, options first, against which the other forms are compared. Its output name
    // is checked by itself below, because the comparison would not notice an error that all forms
    // share.
    const std::string reference =
        "--enhanced --threads 3 --output o.iq --format cu8 --piece 1/2 --plot-span 900 "
        "in.iq res 96000 -1500 800 0 2 14 1000 500000";
    UsageError error;
    const std::optional<CommandLine> expected = Parse(reference, error);
    ASSERT_TRUE(expected.has_value()) << error.message;
    EXPECT_EQ(expected->settings.outputPath, "o.1-of-2.iq");
    // In turn: options after the positionals, the same with equals signs, options scattered
    // between them, options closed off by "--", and options in reverse order. In the scattered
    // line -1500 follows an option's value and must still be read as a positional.
    const char* const cases[] = {
        "in.iq res 96000 -1500 800 0 2 14 1000 500000 --enhanced --threads 3 --output o.iq --format cu8 "
        "--piece 1/2 --plot-span 900",
        "in.iq res 96000 -1500 800 0 2 14 1000 500000 --enhanced --threads=3 --output=o.iq --format=cu8 "
        "--piece=1/2 --plot-span=900",
        "in.iq --enhanced res --threads 3 96000 --output o.iq -1500 --format cu8 800 0 --piece 1/2 2 14 1000 "
        "--plot-span 900 500000",
        "--enhanced --threads 3 --output o.iq --format cu8 --piece 1/2 --plot-span 900 -- in.iq res 96000 -1500 "
        "800 0 2 14 1000 500000",
        "--plot-span=900 --piece=1/2 --format=cu8 --output=o.iq --threads=3 --enhanced in.iq res 96000 -1500 800 0 "
        "2 14 1000 500000",
    };
    for (const char* c : cases) {
        const std::optional<CommandLine> line = Parse(c, error);
        ASSERT_TRUE(line.has_value()) << c << ": " << error.message;
        // Comparing texts instead of a yes or no makes a failure print both meanings, which shows
        // the setting that differs.
        EXPECT_EQ(Meaning(*line), Meaning(*expected)) << c;
    }
}

TEST(ParseCommandLine, WhatFollowsTheTenthOrADoubleDash) {
    struct Case {
        const char* line;
        // The words that are neither options nor among the ten, in the order they were given.
        std::vector<std::string> ignored;
        bool enhanced;
        const char* outputPath;
    };
    // Unknown options are tolerated only once ten positionals are there; earlier ones are refused.
    // In the row with --base, the word after "--" becomes the base name and so starts the output
    // name. In the last row the first "--" ends the options, which makes -h the input and the
    // second "--" an ordinary leftover word.
    const Case cases[] = {
        // A known option after the tenth is taken; other arguments there are ignored, unknown options among them.
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 --enhanced", {}, true, "res_1000_500000.~xqr"},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 --output x.iq", {}, false, "x.iq"},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 extra --bogus --bogus=1 -x",
         {"extra", "--bogus", "--bogus=1", "-x"},
         false,
         "res_1000_500000.~xqr"},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 extra --enhanced more",
         {"extra", "more"},
         true,
         "res_1000_500000.~xqr"},
        // After "--" nothing is an option, a positional argument that starts with "--" included.
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 -- --enhanced -h",
         {"--enhanced", "-h"},
         false,
         "res_1000_500000.~xqr"},
        {"--enhanced -- in.iq --base 96000 -1500 800 0 2 14 1000 500000", {}, true, "--base_1000_500000.~xqr"},
        {"-- -h res 96000 -1500 800 0 2 14 1000 500000 --", {"--"}, false, "res_1000_500000.~xqr"},
    };
    for (const Case& c : cases) {
        UsageError error;
        const std::optional<CommandLine> line = Parse(c.line, error);
        ASSERT_TRUE(line.has_value()) << c.line << ": " << error.message;
        EXPECT_EQ(line->action, CommandLine::Action::kRun) << c.line;
        EXPECT_EQ(line->ignoredArguments, c.ignored) << c.line;
        EXPECT_EQ(line->settings.chain.enhanced, c.enhanced) << c.line;
        EXPECT_EQ(line->settings.outputPath, c.outputPath) << c.line;
        // Leftover words do not join the positional texts: the count stays ten with four of them
        // as with none.
        EXPECT_EQ(line->argumentTexts.size(), 10u) << c.line;
    }
}

TEST(ParseCommandLine, ShortNamesAndHelpAnywhere) {
    struct Case {
        const char* line;
        CommandLine::Action action;
    };
    // Help and version win over a wrong number of arguments and still count after the tenth, even
    // behind a word that is ignored. -V also ends the parse before --bogus is judged.
    const Case cases[] = {
        {"-h", CommandLine::Action::kHelp},
        {"-V", CommandLine::Action::kVersion},
        {"-V --bogus", CommandLine::Action::kVersion},
        {"in.iq res -h", CommandLine::Action::kHelp},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 --version", CommandLine::Action::kVersion},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 extra -h", CommandLine::Action::kHelp},
    };
    for (const Case& c : cases) {
        UsageError error;
        const std::optional<CommandLine> line = Parse(c.line, error);
        ASSERT_TRUE(line.has_value()) << c.line << ": " << error.message;
        EXPECT_EQ(line->action, c.action) << c.line;
    }
}

TEST(ParseCommandLine, RefusalsOfTheOptionForms) {
    struct Case {
        const char* line;
        const char* message;
    };
    // "--threads=" has an empty value and does not take in.iq instead, and for --bogus=1 the
    // message names only the part before the equals sign. A repeat is found across both forms,
    // --threads 2 and --threads=3. A known option after the tenth argument is checked as strictly
    // as one before it. Behind "--", -h is a positional argument, which gives a count of 1.
    const Case cases[] = {
        {"--sigmf=yes in.iq res 96000 -1500 800 0 2 14 1000 500000", "--sigmf takes no value (got '--sigmf=yes')"},
        {"--threads= in.iq res 96000 -1500 800 0 2 14 1000 500000",
         "--threads needs a whole number from 1 to 64 (got '')"},
        {"--output= in.iq res 96000 -1500 800 0 2 14 1000 500000",
         "--output needs a file name (or '-' for standard output)"},
        {"--bogus=1 in.iq res 96000 -1500 800 0 2 14 1000 500000",
         "unknown option '--bogus' (zelcancel --help lists the options)"},
        {"in.iq res --bogus 96000 -1500 800 0 2 14 1000 500000",
         "unknown option '--bogus' (zelcancel --help lists the options)"},
        {"--threads 2 in.iq res 96000 -1500 800 0 2 14 1000 500000 --threads=3", "option --threads is given twice"},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 --enhanced --enhanced", "option --enhanced is given twice"},
        {"--help=1", "--help takes no value (got '--help=1')"},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 --threads 0",
         "--threads needs a whole number from 1 to 64 (got '0')"},
        {"in.iq res 96000 -1500 800 0 2 14 1000 500000 --output",
         "--output needs a file name (or '-' for standard output)"},
        {"-- -h", "expected 10 arguments, got 1"},
        {"in.iq res 96000 --enhanced -1500 800", "expected 10 arguments, got 5"},
    };
    for (const Case& c : cases) {
        // A new error for each row, so that a message left from the row before cannot pass for
        // this one's.
        UsageError error;
        EXPECT_FALSE(Parse(c.line, error).has_value()) << c.line;
        EXPECT_EQ(error.message, c.message) << c.line;
    }
}

} // namespace
} // namespace zel
