// The program as a user runs it: exit codes, messages on stderr, and what is left on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/files.h"
#include "support/run_tool.h"

namespace zel {
namespace {

using test::NumberedSamples;
using test::ReadSamples;
using test::ReadText;
using test::ToolRun;
using test::RunZelcancel;
using test::TempDir;
using test::WriteSamples;

// The first newline must be the last character: "a\n" passes, while "a\nb\n" and "a" do not. The
// test for empty text is needed because size() - 1 then wraps to the value of npos, which is also
// what find returns, so silence would pass as one line.
bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// Reads without newline translation. A file that cannot be opened gives an empty string, not a
// failure, so two missing files compare equal; callers need a check of the exit code, the size or
// the folder's listing besides the comparison.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Cli : public testing::Test {
protected:
    // The tests below rely on this length: a start of 20000 is the first one beyond the end, and a
    // count of 20000 from 0 covers the whole recording. googletest builds a new fixture per test,
    // so the listings compared below hold just what that test's own runs left.
    void SetUp() override { WriteSamples(dir / "in.iq", NumberedSamples(20000)); }
    TempDir dir;
};

TEST_F(Cli, SuccessPrintsNothing) {
    const ToolRun r = RunZelcancel(dir, "in.iq res 96000 0 800 600 2 12 100 5000");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.stdoutText, "");
    // Without --output the name is put together from the second argument, the start and the count:
    // res, 100 and 5000 give res_100_5000.~xqr. Comparing the whole listing also catches a working
    // file left behind.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "res_100_5000.~xqr"}));
}

TEST_F(Cli, ArgumentsAfterTheTenthAreIgnoredWithAWarning) {
    // The reference has the same ten arguments and nothing after them; --output keeps its residual
    // apart from the second run's.
    const ToolRun plain = RunZelcancel(dir, "--output plain.iq in.iq res 96000 1500 800 600 2 10 100 5000");
    ASSERT_EQ(plain.exitCode, 0) << plain.stderrText;
    const ToolRun r = RunZelcancel(dir, "in.iq res 96000 1500 800 600 2 10 100 5000 ignored --enhnced extra");
    EXPECT_EQ(r.exitCode, 0);
    // The whole text is compared, so the order of the names and the hint for the misspelt option
    // are fixed too. A word that looks like an option but is unknown does not stop the run when it
    // stands after the tenth argument.
    EXPECT_EQ(r.stderrText,
              "zelcancel: warning: the arguments after the tenth are ignored: 'ignored', '--enhnced', "
              "'extra' ('--enhnced' is not an option; zelcancel --help lists them)\n");
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "plain.iq", "res_100_5000.~xqr"}));
    EXPECT_EQ(ReadBytes(dir / "res_100_5000.~xqr"), ReadBytes(dir / "plain.iq"));
}

// Options anywhere among the arguments, in either form, give the residual of the options put first; after "--"
// nothing is an option.
TEST_F(Cli, OptionsAnywhereGiveTheResidualOfOptionsFirst) {
    const std::string positionals = "in.iq - 96000 1500 800 600 2 10 0 20000";
    const ToolRun first = RunZelcancel(dir, "--enhanced --threads 2 --output first.iq " + positionals);
    const ToolRun standard = RunZelcancel(dir, "--output standard.iq " + positionals);
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    ASSERT_EQ(standard.exitCode, 0) << standard.stderrText;
    const std::string expected = ReadBytes(dir / "first.iq");
    // 20000 samples of four bytes make 80000 bytes. Checking this first keeps the comparisons
    // below from passing on two empty strings.
    ASSERT_EQ(expected.size(), 20000u * 4u);
    ASSERT_NE(expected, ReadBytes(dir / "standard.iq")); // --enhanced shows in the residual
    struct Case {
        const char* line;
        const char* output; // the file it writes
        bool enhanced;      // the residual is first.iq's (else standard.iq's)
    };
    // The third line puts options between the positionals, and a value such as the 2 of --threads
    // must not be counted among them. In the last line "--" turns --enhanced into an eleventh
    // argument, which is ignored, so the standard residual is expected.
    const Case cases[] = {
        {"in.iq - 96000 1500 800 600 2 10 0 20000 --enhanced --threads 2 --output a.iq", "a.iq", true},
        {"in.iq - 96000 1500 800 600 2 10 0 20000 --enhanced --threads=2 --output=b.iq", "b.iq", true},
        {"in.iq --enhanced - 96000 1500 --threads 2 800 600 2 10 0 --output c.iq 20000", "c.iq", true},
        {"--output=d.iq -- in.iq - 96000 1500 800 600 2 10 0 20000", "d.iq", false},
        {"--output e.iq in.iq - 96000 1500 800 600 2 10 0 20000 -- --enhanced", "e.iq", false},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunZelcancel(dir, c.line);
        ASSERT_EQ(r.exitCode, 0) << c.line << ": " << r.stderrText;
        EXPECT_EQ(ReadBytes(dir / c.output), c.enhanced ? expected : ReadBytes(dir / "standard.iq")) << c.line;
    }
}

TEST_F(Cli, ShortHelpAndVersion) {
    // The long form's output serves as the expected text for -h below, so the help's wording can
    // change without touching this test.
    const ToolRun help = RunZelcancel(dir, "--help");
    ASSERT_EQ(help.exitCode, 0);
    EXPECT_NE(help.stdoutText.find("usage: zelcancel"), std::string::npos);
    struct Case {
        const char* line;
        std::string stdoutText;
    };
    // The second line has just three positionals and still exits with 0: help is answered before
    // the arguments are counted. The last has all ten, yet -V prints the version and nothing is
    // processed.
    const Case cases[] = {
        {"-h", help.stdoutText},
        {"in.iq res 96000 -h", help.stdoutText},
        {"-V", std::string("zelcancel ") + kProgramVersion + "\n"},
        {"--version", std::string("zelcancel ") + kProgramVersion + "\n"},
        {"in.iq res 96000 0 800 600 2 12 100 5000 -V", std::string("zelcancel ") + kProgramVersion + "\n"},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunZelcancel(dir, c.line);
        EXPECT_EQ(r.exitCode, 0) << c.line;
        EXPECT_EQ(r.stderrText, "") << c.line;
        EXPECT_EQ(r.stdoutText, c.stdoutText) << c.line;
    }
    // One listing after the loop is enough, since a residual written by an earlier line would
    // still be there.
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

TEST_F(Cli, FewerThanTenArgumentsPrintsUsage) {
    const ToolRun r = RunZelcancel(dir, "in.iq res 96000 0 800 600 2 12 100");
    // The usage text goes to stderr with code 2 here, whereas --help prints it to stdout with code
    // 0.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.stderrText.find("usage: zelcancel"), std::string::npos);
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

TEST_F(Cli, RefusedArguments) {
    struct Case {
        const char* args;
        int exitCode;
        const char* message; // part of the one line on stderr
    };
    // Code 1 stands for a file that cannot be opened or created, code 2 for arguments that are
    // refused. Several values lie just past a limit: L 5 and 27 around 6 ... 26, symbol rate 96001
    // against a sample rate of 96000, --threads 0 and 65 around 1 ... 64. In the last two lines
    // --threads takes the next word whatever it is, so the message quotes 'in.iq', or '' where
    // nothing follows.
    const Case cases[] = {
        {"missing.iq res 96000 0 800 600 2 12 0 100", 1, "cannot open 'missing.iq'"},
        {"in.iq no/such/dir/res 96000 0 800 600 2 12 0 100", 1, "cannot create 'no/such/dir/res_0_100.~xqr'"},
        {"in.iq res 96000 0 800 600 2 12 -1 100", 2, "start sample must not be negative"},
        {"in.iq res 96000 0 800 600 2 12 20000 100", 2, "start sample 20000 is at or beyond the end"},
        {"in.iq res 0 0 800 600 2 12 0 100", 2, "sample rate must be above 0"},
        {"in.iq res -96000 0 800 600 2 12 0 100", 2, "sample rate must be above 0"},
        {"in.iq res 96000 0 800 600 2 5 0 100", 2, "block exponent L must lie in 6 ... 26"},
        {"in.iq res 96000 0 800 600 2 27 0 100", 2, "block exponent L must lie in 6 ... 26"},
        {"in.iq res 96000 0 800 600 2 12 0 0", 2, "sample count must be above 0"},
        {"in.iq res 96000 0 800 600 2 12 0 -5", 2, "sample count must be above 0"},
        {"in.iq res 96000 0 0 0 2 12 0 100", 2, "bandwidth must be above 0 Hz when the symbol rate is to be estimated"},
        {"in.iq res 96000 0 -800 600 2 12 0 100", 2, "bandwidth must not be negative"},
        {"in.iq res 96000 0 800 96001 2 12 0 100", 2, "symbol rate must not exceed the sample rate"},
        {"--threads 0 in.iq res 96000 0 800 600 2 12 0 100", 2, "--threads needs a whole number from 1 to 64"},
        {"--threads 65 in.iq res 96000 0 800 600 2 12 0 100", 2, "--threads needs a whole number from 1 to 64"},
        {"--threads -2 in.iq res 96000 0 800 600 2 12 0 100", 2, "(got '-2')"},
        {"--threads 2x in.iq res 96000 0 800 600 2 12 0 100", 2, "(got '2x')"},
        {"--threads in.iq res 96000 0 800 600 2 12 0 100", 2, "(got 'in.iq')"},
        {"--threads", 2, "(got '')"},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunZelcancel(dir, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args;
        EXPECT_TRUE(OneLine(r.stderrText)) << c.args << ": " << r.stderrText;
        // rfind with position 0 can match at the very start only, so this tests for the prefix.
        EXPECT_EQ(r.stderrText.rfind("zelcancel: ", 0), 0u) << r.stderrText;
        EXPECT_NE(r.stderrText.find(c.message), std::string::npos) << c.args << ": " << r.stderrText;
        // Checked inside the loop, so that a file left behind is reported with the line that first
        // left it.
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"}) << c.args;
    }
}

TEST_F(Cli, ThreadCountDoesNotChangeTheOutput) {
    // A carrier at 1500 Hz in the numbered samples' place, so that every stage has work to do.
    const ToolRun one = RunZelcancel(dir, "--threads 1 in.iq one 96000 1500 800 600 2 10 0 20000");
    const ToolRun two = RunZelcancel(dir, "--threads 2 in.iq two 96000 1500 800 600 2 10 0 20000");
    ASSERT_EQ(one.exitCode, 0) << one.stderrText;
    ASSERT_EQ(two.exitCode, 0) << two.stderrText;
    EXPECT_EQ(two.stderrText, "");
    const std::vector<IqSample> a = ReadSamples(dir / "one_0_20000.~xqr");
    const std::vector<IqSample> b = ReadSamples(dir / "two_0_20000.~xqr");
    ASSERT_EQ(a.size(), 20000u);
    // SameSamples gets two pointers and a single count, so the sizes must agree before it reads b;
    // the ASSERT ends the test otherwise.
    ASSERT_EQ(b.size(), a.size());
    EXPECT_TRUE(test::SameSamples(a.data(), b.data(), a.size()));
}

TEST_F(Cli, WarningsGoBeforeTheRunWhichGoesOn) {
    // With 96k read as 96, the band is 96 / 2 = 48 Hz to either side and a carrier at 60000 lies
    // outside it. The bandwidth 8 and symbol rate 6 are small to suit that rate: a symbol rate of
    // 600 would exceed 96 and the run would be refused.
    const ToolRun r = RunZelcancel(dir, "in.iq res 96k 60000 8 6 2 6 0 5000");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText,
              "zelcancel: warning: SAMPLE_RATE '96k' is read as 96 (only a whole decimal number is read; the other "
              "characters are ignored); if 96000 is meant, write 96000\n"
              "zelcancel: warning: CARRIER_OFFSET 60000 Hz lies outside the recording's band, -48 ... 48 Hz at a "
              "sample rate of 96 Hz\n");
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "res_0_5000.~xqr"}));
    // A refused run still ends with its one error line, after the warnings.
    const ToolRun refused = RunZelcancel(dir, "in.iq res 96000 0 800 600 2 5x 0 100");
    EXPECT_EQ(refused.exitCode, 2);
    // The 5 read from '5x' is below the least exponent 6, so the same argument causes first the
    // warning and then the error.
    EXPECT_EQ(refused.stderrText,
              "zelcancel: warning: L '5x' is read as 5 (only a whole decimal number is read; the other characters are "
              "ignored)\nzelcancel: block exponent L must lie in 6 ... 26 (got 5)\n");
}

TEST_F(Cli, APictureWithoutItsDrawingLibraryFailsBeforeTheRun) {
    // A libcairo.so.2 that cannot be loaded (found first on the library path): the run is refused at once, with
    // nothing written, instead of processing the whole recording and then discarding the residual.
    {
        // The inner block closes the stream, which puts the text on disk before the program
        // starts.
        std::ofstream broken(dir / "libcairo.so.2");
        broken << "not a library";
    }
    // env sets the library path for the program alone and leaves the test's own environment as it
    // is.
    const ToolRun r = test::RunProgram("/usr/bin/env",
                                       {"LD_LIBRARY_PATH=" + dir.path().string(), test::ZelcancelPath(), "--plot",
                                        "p.png", "in.iq", "res", "96000", "0", "800", "600", "2", "12", "0", "5000"},
                                       dir.path().string(), 60.0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(OneLine(r.stderrText)) << r.stderrText;
    EXPECT_EQ(r.stderrText.rfind("zelcancel: --plot: cannot load libcairo.so.2", 0), 0u) << r.stderrText;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "libcairo.so.2"}));
}

TEST_F(Cli, AnInputNameWithControlCharactersStaysOnTheMessagesLine) {
    // Names of the input reach messages from the reader and the framing: every printed message is one line.
    {
        std::ofstream tiny(dir / "a\nb.iq");
        tiny << "x";
    }
    // The first name exists but holds one byte, less than a sample, so opening succeeds and a
    // later step has to fail. The other two do not exist and fail on opening. The arguments go
    // over as a list, which keeps a line break inside a single argument.
    for (const char* input : {"a\nb.iq", "no\nsuch\r.iq", "\x1b[2J.iq"}) {
        const ToolRun r =
            test::RunProgram(test::ZelcancelPath(), {input, "res", "96000", "0", "800", "600", "2", "12", "0", "100"},
                             dir.path().string(), 60.0);
        EXPECT_NE(r.exitCode, 0) << input;
        EXPECT_TRUE(OneLine(r.stderrText)) << r.stderrText;
        // A raw escape byte would be acted on by a terminal: ESC [2J clears the screen.
        EXPECT_EQ(r.stderrText.find('\x1b'), std::string::npos) << r.stderrText;
    }
}

TEST_F(Cli, OutputNameTooLong) {
    const ToolRun r = RunZelcancel(dir, "in.iq " + std::string(1100, 'x') + " 96000 0 800 600 2 12 0 100");
    // The stem alone has 1100 characters, above the limit of 1023. Code 2 shows that the name is
    // refused as an argument, not tried and reported as a file that cannot be created, which would
    // give 1.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(OneLine(r.stderrText));
    EXPECT_NE(r.stderrText.find("output name is longer than 1023 characters"), std::string::npos);
}

TEST_F(Cli, FailedWriteLeavesNoFileAndKeepsAnExistingOne) {
    // An old output of that name must survive a failed run untouched.
    WriteSamples(dir / "res_0_20000.~xqr", NumberedSamples(10));
    // A file-size limit of 8 KiB makes the write fail part-way, as a full disk would.
    const ToolRun r = RunZelcancel(dir, "in.iq res 96000 0 800 600 2 12 0 20000", test::FileSizeLimit(8 * 1024));
    // The residual would take 20000 * 4 = 80000 bytes against the limit of 8192, so the write
    // cannot finish.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(OneLine(r.stderrText)) << r.stderrText;
    EXPECT_NE(r.stderrText.find("cannot write 'res_0_20000.~xqr'"), std::string::npos) << r.stderrText;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "res_0_20000.~xqr"}));
    // The listing cannot tell the old file from a new one of the same name, but the length can:
    // the old one has 10 samples, a complete residual 20000.
    EXPECT_EQ(ReadSamples(dir / "res_0_20000.~xqr").size(), 10u);
}

TEST_F(Cli, OutputNamedAsTheInputIsRefused) {
    WriteSamples(dir / "rec_0_100.~xqr", NumberedSamples(5000));
    // The output name formed from rec, 0 and 100 is rec_0_100.~xqr, the very file given as input.
    const ToolRun r = RunZelcancel(dir, "rec_0_100.~xqr rec 96000 0 800 600 2 12 0 100");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(OneLine(r.stderrText));
    EXPECT_NE(r.stderrText.find("is the input recording"), std::string::npos) << r.stderrText;
    // Opening the output for writing before the check would have cut the recording short; all 5000
    // samples must still be there.
    EXPECT_EQ(ReadSamples(dir / "rec_0_100.~xqr").size(), 5000u);
}

} // namespace
} // namespace zel
