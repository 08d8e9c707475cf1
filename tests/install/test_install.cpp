// What an installation brings besides the programs: the bash completion, the manual page made from the usage
// text, `cmake --install` and the Debian package (`cpack -G DEB`).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_tool.h"

namespace zel {
namespace {

using test::ReadText;
using test::RunProgram;
using test::TempDir;
using test::ToolRun;

// Child processes are started in other folders (a TempDir or "/"), so both macros must expand to
// absolute paths. They are fixed when the tests are compiled.
const std::string kSource = ZEL_SOURCE_DIR;
const std::string kBinary = ZEL_BINARY_DIR;
const std::string kCompletion = kSource + "/completions/zelcancel.bash";

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "", "b". Empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Makes one shell word that the shell takes literally. Nothing can be escaped inside single
// quotes, so a quote in the word closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty word becomes '', which still counts as an array element; Complete
// needs that for a word not yet begun.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The name is passed as $0 of the `sh -c` script instead of being pasted into it, so it needs no
// quoting. `command -v` exits with a nonzero status when the shell finds no such command.
bool HasProgram(const std::string& name) {
    return RunProgram("/bin/sh", {"-c", "command -v \"$0\"", name}, "/", 20.0).exitCode == 0;
}

// What the completion offers for the words as bash splits them (the last one is the word being completed), in dir.
std::set<std::string> Complete(const std::vector<std::string>& words, const std::string& dir) {
    // Built piece by piece: g++ 12 warns falsely about "literal" + std::string (overlapping copies).
    std::string script = "source ";
    script += Quoted(kCompletion);
    script += "; COMP_WORDS=(";
    for (const std::string& word : words) {
        script += ' ';
        script += Quoted(word);
    }
    // COMP_CWORD is the index of the last word, so words must hold at least one entry; with none,
    // size() - 1 would wrap round. The script sets the variables bash would set, calls the
    // function directly and prints one reply per line.
    script += " ); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; COMPREPLY=(); _zelcancel; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const ToolRun run = RunProgram("/bin/bash", {"--norc", "-c", script}, dir, 30.0);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    // A completion function runs inside the user's interactive shell, where anything on stderr
    // would land in the line being typed.
    EXPECT_EQ(run.stderrText, "");
    // A set makes the comparison independent of the order of the replies; equal replies merge into
    // one.
    std::set<std::string> replies;
    for (const std::string& line : Lines(run.stdoutText)) {
        // With an empty COMPREPLY, printf still runs its format once and prints an empty line.
        // Dropping it makes "nothing offered" an empty set.
        if (!line.empty()) {
            replies.insert(line);
        }
    }
    return replies;
}

// The long options the usage text lists (the terms of its entries), in order.
std::vector<std::string> UsageOptions() {
    const ToolRun run = RunProgram(test::ZelcancelPath(), {"--help"}, "/", 30.0);
    EXPECT_EQ(run.exitCode, 0);
    std::vector<std::string> options;
    for (const std::string& line : Lines(run.stdoutText)) {
        // An option's entry starts with exactly two spaces and a dash. Argument entries and the
        // deeper indented description lines do not fit and are passed over.
        if (line.rfind("  -", 0) != 0) {
            continue;
        }
        // The term ends at the first double space after the indent: "  -h, --help      print this"
        // gives "-h, --help". For a term alone on its line, find returns npos; npos - 2 is still
        // larger than any line, so substr takes the rest.
        const std::string term = line.substr(2, line.find("  ", 2) - 2);
        std::istringstream words(term);
        for (std::string word; words >> word;) {
            // The comma goes first, so that an option followed by another spelling is stored
            // without it. Of "-h, --help" only "--help" is kept, and a value's name after an
            // option, as in "--threads N", is dropped because it does not begin with "--".
            if (!word.empty() && word.back() == ',') {
                word.pop_back();
            }
            if (word.rfind("--", 0) == 0) {
                options.push_back(word);
            }
        }
    }
    return options;
}

TEST(Completion, OffersWhatEachPlaceTakes) {
    TempDir dir;
    for (const char* name : {"rec.iq", "a.png", "b.svg", "notes.txt"}) {
        // The completion is judged by file names and extensions here, so the content is arbitrary.
        std::ofstream(dir / name) << "x";
    }
    std::filesystem::create_directory(dir / "sub");
    using Words = std::vector<std::string>;
    using Replies = std::set<std::string>;
    // Used by the last check only, where nothing typed yet narrows the choice. A file added to the
    // folder above must be added here, and to each case below whose beginning it fits.
    const std::set<std::string> files = {"rec.iq", "a.png", "b.svg", "notes.txt", "sub"};
    struct Case {
        Words words;
        Replies replies;
        const char* reason;
    };
    // The last word of each case is the one being completed, and an empty reply set means that
    // nothing may be offered. Bash breaks words at '=' by default, hence the case with "=" as a
    // word of its own. Replies are narrowed by what is typed: in the --sigmf case, MODULATION is
    // the first "2" and L the second, so only the values 20 to 26 remain.
    const Case cases[] = {
        {{"zelcancel", "--th"}, {"--threads"}, "an option by its beginning"},
        {{"zelcancel", "--p"}, {"--plot", "--plot-span", "--progress", "--piece", "--piece-margin"}, "all that fit"},
        {{"zelcancel", "--enhanced", "--en"}, {}, "an option given already is not offered again"},
        {{"zelcancel", "--format", ""}, {"ci16", "cs8", "cu8", "cf32"}, "the recording's formats"},
        {{"zelcancel", "--output-format", "c"}, {"ci16", "cf32"}, "the residual's formats"},
        {{"zelcancel", "--format", "=", "cu"}, {"cu8"}, "--format=value, as bash splits it"},
        {{"zelcancel", "--format=c"}, {"ci16", "cs8", "cu8", "cf32"}, "--format=value in one word"},
        {{"zelcancel", "--plot", ""}, {"a.png", "b.svg", "sub"}, "pictures and folders only"},
        {{"zelcancel", "--output", "r"}, {"rec.iq"}, "a file name"},
        {{"zelcancel", "--threads", "1", "r"}, {"rec.iq"}, "INPUT after an option and its value"},
        {{"zelcancel", "r"}, {"rec.iq"}, "INPUT: a recording"},
        {{"zelcancel", "rec.iq", "-"},
         {"-", "--threads", "--output", "--format", "--output-format", "--report", "--plot", "--plot-span", "--sigmf",
          "--progress", "--enhanced", "--center-frequency", "--carrier-frequency", "--no-memory-check", "--piece",
          "--piece-margin", "--help", "--version"},
         "a lone '-': no base name, or an option"},
        {{"zelcancel", "rec.iq", "-", "96000", "-1"}, {}, "a negative carrier offset is not an option"},
        {{"zelcancel", "rec.iq", "-", "96000", "-1500", "800", "600", ""},
         {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
         "MODULATION"},
        {{"zelcancel", "--sigmf", "rec.iq", "-", "96000", "-1500", "800", "600", "2", "2"},
         {"20", "21", "22", "23", "24", "25", "26"},
         "L, after an option without a value"},
        {{"zelcancel", "rec.iq", "-", "96000", "-1500", "800", "600", "2", "14", ""}, {}, "START: a number"},
        {{"zelcancel", "--", "--"}, {}, "after '--' nothing is an option"},
    };
    // The checks do not stop the test, so one run reports every case that differs, with its
    // reason.
    for (const Case& c : cases) {
        EXPECT_EQ(Complete(c.words, dir.path().string()), c.replies) << c.reason;
    }
    EXPECT_EQ(Complete({"zelcancel", ""}, dir.path().string()), [&] {
        Replies all(files.begin(), files.end());
        all.insert("-");
        return all;
    }()) << "INPUT: any file, or '-' for standard input";
}

// The completion's options are the program's: a new option in the usage text must be added to the completion.
TEST(Completion, OffersExactlyTheProgramsOptions) {
    const std::vector<std::string> usage = UsageOptions();
    // Without this, a usage text that yields no options and a completion that offers none would
    // compare equal.
    ASSERT_FALSE(usage.empty());
    const std::set<std::string> expected(usage.begin(), usage.end());
    EXPECT_EQ(Complete({"zelcancel", "--"}, "/"), expected);
}

TEST(ManPage, ListsEveryOptionOfTheUsageText) {
    const std::string page = ReadText(kBinary + "/zelcancel.1");
    ASSERT_FALSE(page.empty()) << "the build makes zelcancel.1 (target man_page)";
    for (const std::string& option : UsageOptions()) {
        // The page writes each dash as "\-", so "--help" has to be searched for as "\-\-help".
        std::string roff;
        for (const char c : option) {
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        }
        // An entry's term: the option first, or after its short form ("-h, --help").
        const std::string bold = std::string("\\fB").append(roff).append("\\fR");
        // The closing "\fR" in bold makes the match exact: "--plot" is not satisfied by the entry
        // of "--plot-span".
        EXPECT_TRUE(page.find("\n.TP\n" + bold) != std::string::npos || page.find("\\fR, " + bold) != std::string::npos)
            << option;
    }
    for (const char* argument : {"INPUT", "OUTPUT_BASE", "SAMPLE_RATE", "CARRIER_OFFSET", "BANDWIDTH", "SYMBOL_RATE",
                                 "MODULATION", "L", "START", "COUNT"}) {
        // An argument's term is italic and alone on the line after .TP. Matching up to the line's
        // end keeps a short name such as "L" from being found inside other text.
        EXPECT_NE(page.find(std::string("\n.TP\n\\fI") + argument + "\\fR\n"), std::string::npos) << argument;
    }
    for (const char* section :
         {".SH NAME\n", ".SH SYNOPSIS\n", ".SH ARGUMENTS\n", ".SH OPTIONS\n", ".SH EXIT STATUS\n"}) {
        EXPECT_NE(page.find(section), std::string::npos) << section;
    }
    // This looks for the character itself, so an '@' that came in through the usage text would
    // fail here too.
    EXPECT_EQ(page.find('@'), std::string::npos) << "a placeholder of the template is left";
}

// The page maker's reading of a usage text, on one that has each of its shapes: a synopsis over two lines, the
// arguments before the first heading, a heading with a remark, an option with a short form, a term alone on its
// line, an entry without a description, paragraphs (one beginning with a control character), text to escape.
TEST(ManPage, MakerFollowsTheUsageTextsShape) {
    TempDir dir;
    {
        // The inner block closes the stream before the script is run; until then the text may
        // still be in the buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream program(dir / "tool");
        // The quoted 'EOF' stops the shell from expanding the text, so the backslash in it reaches
        // the page maker unchanged.
        program << "#!/bin/sh\ncat <<'EOF'\n"
                   "usage: tool [OPTIONS] IN\n"
                   "            OUT\n"
                   "  IN              the input\n"
                   "  OUT             the output; '-' for\n"
                   "                  standard output\n"
                   "options (anywhere; '--' ends them):\n"
                   "  -h, --help      print this\n"
                   "  --threads=N, --threads N\n"
                   "                  threads, 1 ... 64\n"
                   "  --flag\n"
                   "Numbers are whole:\n"
                   "12k is 12 (a \\ stays).\n"
                   "\n"
                   ".dot first\n"
                   "EOF\n";
    }
    // A file created by ofstream has no execute permission, and the page maker has to run this
    // one.
    std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
    std::ofstream(dir / "page.in")
        << ".TH T 1 \"@DATE@\" \"t @VERSION@\"\n@SYNOPSIS@\n@ARGUMENTS_AND_OPTIONS@\n.SH END\n";
    // The script takes the program, the template, the page to write, the version and the date, in
    // this order.
    const ToolRun run = RunProgram(
        "/bin/sh",
        {kSource + "/docs/usage-to-man.sh", dir / "tool", dir / "page.in", dir / "page.1", "9.9", "2027-01-02"},
        dir.path().string(), 60.0);
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    // The whole page is compared, so a change in spacing or escaping shows as well. The wrapped
    // synopsis becomes one line, the remark after "options" a paragraph with a capital letter, and
    // N is bold in "--threads=N" but italic as a separate word. A backslash is written "\e", and a
    // line beginning with '.' gets "\&" in front, since roff would otherwise read it as a request.
    EXPECT_EQ(ReadText(dir / "page.1"),
              ".TH T 1 \"2027-01-02\" \"t 9.9\"\n"
              ".SH SYNOPSIS\n"
              ".B tool\n"
              "[\\fIOPTIONS\\fR] \\fIIN\\fR \\fIOUT\\fR\n"
              ".SH ARGUMENTS\n"
              ".TP\n\\fIIN\\fR\nthe input\n"
              ".TP\n\\fIOUT\\fR\nthe output; '\\-' for standard output\n"
              ".SH OPTIONS\n"
              ".PP\nAnywhere; '\\-\\-' ends them.\n"
              ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nprint this\n"
              ".TP\n\\fB\\-\\-threads=N\\fR, \\fB\\-\\-threads\\fR \\fIN\\fR\n"
              "threads, 1 ... 64\n"
              ".TP\n\\fB\\-\\-flag\\fR\n"
              ".SH NUMBERS ARE WHOLE\n"
              ".PP\n12k is 12 (a \\e stays).\n"
              ".PP\n\\&.dot first\n"
              ".SH END\n");
    // This program succeeds but prints nothing. The page maker must report that as a failure and
    // leave neither a page nor its .partial file, which could later be taken for a finished one.
    std::ofstream(dir / "silent") << "#!/bin/sh\n";
    std::filesystem::permissions(dir / "silent", std::filesystem::perms::owner_all);
    const ToolRun silent = RunProgram(
        "/bin/sh",
        {kSource + "/docs/usage-to-man.sh", dir / "silent", dir / "page.in", dir / "none.1", "9.9", "2027-01-02"},
        dir.path().string(), 60.0);
    EXPECT_NE(silent.exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.1.partial"));
}

TEST(ManPage, FormatsWithoutWarnings) {
    if (!HasProgram("groff")) {
        GTEST_SKIP() << "groff is not installed";
    }
    // -z suppresses the formatted output and -ww turns on all warnings. groff can warn and still
    // exit with 0, so the empty stderr is the real check. env looks groff up in PATH, because
    // HasProgram tells only that it exists, not where.
    const ToolRun run = RunProgram("/usr/bin/env", {"groff", "-man", "-ww", "-z", kBinary + "/zelcancel.1"}, "/", 60.0);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.stderrText, "");
}

// The files every installation holds, below its prefix.
const std::vector<std::string> kInstalled = {
    "bin/zelcancel",
    "bin/zelgen",
    "bin/zelmeasure",
    "bin/zelpsd",
    "share/bash-completion/completions/zelcancel",
    "share/doc/zelcancel/LICENSE",
    "share/doc/zelcancel/README.md",
    "share/man/man1/zelcancel.1",
};

std::vector<std::string> FilesBelow(const std::filesystem::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Folders are not listed, so an empty one goes unnoticed.
        if (!entry.is_directory()) {
            files.push_back(std::filesystem::relative(entry.path(), root).string());
        }
    }
    // The iterator's order is unspecified. The result is compared with kInstalled position by
    // position, so that list must stay in the same byte order, with "LICENSE" before "README.md".
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Install, PutsProgramsPageCompletionAndLicence) {
    TempDir dir;
    const std::string prefix = dir / "prefix";
    const ToolRun install =
        RunProgram(ZEL_CMAKE_COMMAND, {"--install", kBinary, "--prefix", prefix}, dir.path().string(), 120.0);
    // Must stop the test here: FilesBelow throws when the prefix folder does not exist.
    ASSERT_EQ(install.exitCode, 0) << install.stderrText;
    // Equality works both ways: a missing file fails, and so does an extra one. A newly installed
    // file must be added to kInstalled, which the package test uses too.
    EXPECT_EQ(FilesBelow(prefix), kInstalled);
    EXPECT_EQ(ReadText(prefix + "/share/bash-completion/completions/zelcancel"), ReadText(kCompletion));
    EXPECT_EQ(ReadText(prefix + "/share/man/man1/zelcancel.1"), ReadText(kBinary + "/zelcancel.1"));
    // Runs the installed copy, not the one in the build folder, to see that it starts from its new
    // place.
    const ToolRun version = RunProgram(prefix + "/bin/zelcancel", {"--version"}, dir.path().string(), 30.0);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.stdoutText, std::string("zelcancel ") + ZEL_VERSION + "\n");
}

TEST(Install, DebianPackageHoldsTheFilesAndNamesCairo) {
    if (!HasProgram("dpkg-deb") || !HasProgram("dpkg-shlibdeps")) {
        GTEST_SKIP() << "dpkg-deb and dpkg-shlibdeps (package dpkg-dev) are needed";
    }
    TempDir dir;
    // Packs from the build's own CPack configuration, but -B puts the result in the temporary
    // folder, so the search below finds only this run's package.
    const ToolRun pack =
        RunProgram(ZEL_CPACK_COMMAND, {"-G", "DEB", "--config", kBinary + "/CPackConfig.cmake", "-B", dir / "out"},
                   dir.path().string(), 240.0);
    ASSERT_EQ(pack.exitCode, 0) << pack.stdoutText << pack.stderrText;
    std::string deb;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
        if (entry.path().extension() == ".deb") {
            deb = entry.path().string();
        }
    }
    ASSERT_FALSE(deb.empty());
    // Debian package files are named name_version_architecture.deb. Only the beginning is
    // compared, which leaves the architecture open.
    EXPECT_EQ(std::filesystem::path(deb).filename().string().rfind(std::string("zelcancel_") + ZEL_VERSION + "_", 0),
              0u);

    // Asked for several fields, dpkg-deb prints each as "Name: value" on a line of its own, which
    // the searches below rely on.
    const ToolRun fields = RunProgram("/usr/bin/dpkg-deb", {"-f", deb, "Package", "Version", "Depends"}, "/", 30.0);
    ASSERT_EQ(fields.exitCode, 0) << fields.stderrText;
    EXPECT_NE(fields.stdoutText.find("Package: zelcancel\n"), std::string::npos) << fields.stdoutText;
    EXPECT_NE(fields.stdoutText.find(std::string("Version: ") + ZEL_VERSION + "\n"), std::string::npos);
    // Linked (found by dpkg-shlibdeps) and loaded when a picture is drawn (named by the build).
    for (const char* package : {"libfftw3-double3", "libstdc++6", "libc6", "libcairo2", "libfontconfig1"}) {
        // A plain search, since the names in Depends may carry version bounds that differ between
        // systems.
        EXPECT_NE(fields.stdoutText.find(package), std::string::npos) << package << " in " << fields.stdoutText;
    }

    // -x only unpacks the files, so the test needs no root rights and leaves the system's package
    // database alone.
    const ToolRun extract = RunProgram("/usr/bin/dpkg-deb", {"-x", deb, dir / "root"}, "/", 60.0);
    ASSERT_EQ(extract.exitCode, 0) << extract.stderrText;
    std::vector<std::string> expected;
    for (const std::string& file : kInstalled) {
        // The package installs below /usr. Putting the same prefix before every entry keeps the
        // list sorted, as the comparison with FilesBelow needs.
        expected.push_back(std::string("usr/").append(file));
    }
    EXPECT_EQ(FilesBelow(dir / "root"), expected);
    const ToolRun help = RunProgram(dir / "root/usr/bin/zelcancel", {"--help"}, dir.path().string(), 30.0);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.stdoutText.rfind("usage: zelcancel", 0), 0u);
}

} // namespace
} // namespace zel
