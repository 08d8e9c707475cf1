// What a run leaves, as a user meets it: targets that are not files refused before the run without being opened,
// long names, the residual's own name (--output, standard output), the report on standard output, replaced
// files that keep their mode, closed pipes, signals during the run, and the memory check's override.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/picture_check.h"
#include "report/psd_picture.h"
#include "report/sigmf_rules.h"
#include "support/files.h"
#include "support/run_tool.h"

namespace zel {
namespace {

using test::HeldProgram;
using test::IsOneLine;
using test::NumberedSamples;
using test::ProgramOptions;
using test::ReadSamples;
using test::ReadText;
using test::RunProgram;
using test::RunZelcancel;
using test::TempDir;
using test::ToolRun;
using test::WriteSamples;

// Runs the built program in a temporary directory and judges it from outside: exit code or ending
// signal, the text on its two streams, and the files left behind. Before each test the fixture
// writes a fresh 40000-sample in.iq, and Plain() makes a reference residual in a directory of its
// own. Tests that need a time limit, a closed pipe or a signal start the program through
// RunProgram or HeldProgram with words split by Words; the others pass one string to RunZelcancel.
// Comparing the whole directory listing also catches temporary files that were not removed.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        // For the last word end is npos, and the oversized count is cut by substr to what is left.
        // "a b" gives "a" from 0, then "b" from 2. Two spaces in a row would give an empty word.
        words.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return words;
}

// Follows symbolic links, as stat does. The mask drops the file type and keeps the permission,
// set-id and sticky bits. Since st starts zeroed, a path that cannot be read gives 0, which none
// of the expected modes equals.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class Outputs : public testing::Test {
protected:
    void SetUp() override { WriteSamples(dir / "in.iq", NumberedSamples(40000)); }

    // The residual of the plain run, for comparison.
    std::vector<IqSample> Plain() {
        // A second directory keeps this run's residual out of dir, whose listing the tests compare
        // exactly.
        TempDir other;
        WriteSamples(other / "in.iq", NumberedSamples(40000));
        EXPECT_EQ(RunZelcancel(other, std::string("in.iq res ") + kNumbers).exitCode, 0);
        return ReadSamples(other / "res_0_40000.~xqr");
    }

    // These follow the input and the output base, which makes ten positional arguments. The last
    // two are the start and length that appear in "res_0_40000.~xqr".
    static constexpr const char* kNumbers = "96000 1500 800 600 2 12 0 40000";
    TempDir dir;
};

TEST_F(Outputs, TargetsThatAreNotFilesAreRefusedBeforeTheRunWithoutBeingOpened) {
    // The FIFO takes the very name that the run derives from base "res", so the first case needs
    // no option to hit it. Opening a FIFO for writing blocks while nobody reads it, which is why
    // the runs below have a time limit.
    ASSERT_EQ(::mkfifo((dir / "res_0_40000.~xqr").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.png");
    std::filesystem::create_symlink(dir / "fifo.json", dir / "link.json");
    // The watch records opens and not mere status queries, so the program may look at a target's
    // type but not open it. Non-blocking mode lets the final read return at once when nothing was
    // recorded.
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    for (const char* fifo : {"res_0_40000.~xqr", "fifo.json"}) {
        ASSERT_GE(::inotify_add_watch(watch, (dir / fifo).c_str(), IN_OPEN), 0);
    }
    const std::vector<std::string> before = dir.Files();
    struct Case {
        std::string options;
        std::string base;
        std::string message;
    };
    // Base "other" gives a residual name that is free, so the refusal comes from the option's
    // file. A link is judged by what it leads to but reported under the name given. Only the
    // /dev/stdout case expects the hint about '-'.
    const Case cases[] = {
        {"", "res", "output 'res_0_40000.~xqr' is a FIFO; choose another name"},
        {"--output fifo.json", "-", "output 'fifo.json' is a FIFO; choose another name"},
        {"--output folder.png", "-", "output 'folder.png' is a folder"},
        {"--report fifo.json", "other", "--report file 'fifo.json' is a FIFO; choose another name"},
        {"--report link.json", "other", "--report file 'link.json' is a FIFO; choose another name"},
        {"--plot folder.png", "other", "--plot file 'folder.png' is a folder"},
        {"--report /dev/null", "other", "--report file '/dev/null' is a character device; choose another name"},
        {"--progress --report /dev/stdout", "other",
         "--report file '/dev/stdout' is not a file (to write to standard output, give '-')"},
        {"--report /dev/fd/1", "other", "--report file '/dev/fd/1' is not a file"},
        {"--plot /proc/self/p.png", "other", "--plot file '/proc/self/p.png' is not a file"},
    };
    for (const Case& c : cases) {
        // The separating space is added only when there are options, because Words would turn a
        // leading space into an empty first argument.
        const std::string args = (c.options.empty() ? "" : c.options + " ") + "in.iq " + c.base + " " + kNumbers;
        const ToolRun run = RunProgram(test::ZelcancelPath(), Words(args), dir.path().string(), 30.0);
        ASSERT_TRUE(run.finished) << args << ": still waiting after 30 s";
        EXPECT_EQ(run.exitCode, 2) << args;
        // One line and no progress: refused before the first block.
        EXPECT_EQ(run.stderrText.rfind("zelcancel: " + c.message, 0), 0u) << args << ": " << run.stderrText;
        EXPECT_TRUE(IsOneLine(run.stderrText)) << args << ": " << run.stderrText;
        EXPECT_EQ(dir.Files(), before) << args;
    }
    // Any open of either FIFO during the ten runs would have queued an event, and read would
    // return its size. With an empty queue it fails and returns -1.
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a FIFO was opened";
    ::close(watch);
}

// A SigMF recording is two files, and either name may be given as INPUT: neither its samples nor its metadata may
// be the target of any file of the run, under its own name or through a link (symbolic or hard).
TEST(OutputsOfASigmfInput, EveryFileOfTheInputIsRefusedAsATarget) {
    const std::string metaText = R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 96000,
        "core:version": "1.0.0"}, "captures": [{"core:sample_start": 0}], "annotations": []})";
    struct Case {
        std::string line;    // options and INPUT
        std::string message; // the one line after "zelcancel: "
    };
    const Case cases[] = {
        // The residual's metadata would be the recording's own (and make it describe the residual).
        {"--sigmf --output rec.iq rec.sigmf-data",
         "--sigmf file 'rec.sigmf-meta' is the input recording's metadata; choose another name"},
        {"--report rec.sigmf-meta rec.sigmf-data",
         "--report file 'rec.sigmf-meta' is the input recording's metadata; choose another name"},
        {"--output rec.sigmf-meta rec.sigmf-data",
         "output 'rec.sigmf-meta' is the input recording's metadata; choose another output name"},
        {"--output ./rec.sigmf-data rec.sigmf-meta",
         "output './rec.sigmf-data' is the input recording; choose another output name"},
        {"--plot meta-link.png rec.sigmf-data",
         "--plot file 'meta-link.png' is the input recording's metadata; choose another name"},
        {"--report meta-hard.json rec.sigmf-meta",
         "--report file 'meta-hard.json' is the input recording's metadata; choose another name"},
        {"--report rec.sigmf-meta link.sigmf-data",
         "--report file 'rec.sigmf-meta' is the input recording's metadata; choose another name"},
        {"--sigmf --output link.sigmf-data rec.sigmf-data",
         "output 'link.sigmf-data' is the input recording; choose another output name"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteSamples(dir / "rec.sigmf-data", NumberedSamples(40000));
        std::ofstream(dir / "rec.sigmf-meta") << metaText;
        std::filesystem::create_symlink("rec.sigmf-meta", dir / "meta-link.png");
        ASSERT_EQ(::link((dir / "rec.sigmf-meta").c_str(), (dir / "meta-hard.json").c_str()), 0);
        std::filesystem::create_symlink("rec.sigmf-data", dir / "link.sigmf-data");
        std::filesystem::create_symlink("rec.sigmf-meta", dir / "link.sigmf-meta");
        const std::vector<std::string> before = dir.Files();
        const std::string data = ReadText(dir / "rec.sigmf-data");
        const ToolRun run = RunZelcancel(dir, c.line + " - 0 1500 800 600 2 12 0 40000");
        EXPECT_EQ(run.exitCode, 2) << c.line;
        EXPECT_EQ(run.stderrText, "zelcancel: " + c.message + "\n") << c.line;
        EXPECT_EQ(dir.Files(), before) << c.line;
        EXPECT_TRUE(ReadText(dir / "rec.sigmf-data") == data) << c.line << ": the samples changed";
        EXPECT_TRUE(ReadText(dir / "rec.sigmf-meta") == metaText) << c.line << ": the metadata changed";
    }
}

// Names are bytes: a recording, a base name and a report whose names are not UTF-8 give a report and metadata that
// are JSON all the same (U+FFFD for each byte that is not UTF-8) and a whole picture, never a failure after the run.
TEST_F(Outputs, NamesThatAreNotUtf8AreWrittenWithReplacements) {
    std::filesystem::copy_file(dir / "in.iq", dir / "in\xe9.iq");
    const ToolRun run =
        RunZelcancel(dir, std::string("--report r\xe9.json --sigmf --plot p.png in\xe9.iq res\xff ") + kNumbers);
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(run.stderrText, "");
    const nlohmann::json report = nlohmann::json::parse(ReadText(dir / "r\xe9.json"));
    EXPECT_EQ(report["arguments"]["input"]["text"], "in\xef\xbf\xbd.iq");
    EXPECT_EQ(report["options"]["report"], "r\xef\xbf\xbd.json");
    EXPECT_EQ(report["output"], "res\xef\xbf\xbd_0_40000.sigmf-data");
    const nlohmann::json meta = nlohmann::json::parse(ReadText(dir / "res\xff_0_40000.sigmf-meta"));
    EXPECT_FALSE(meta["global"].contains("core:dataset")); // a conforming pair
    EXPECT_NE(meta["global"]["core:description"].get<std::string>().find("'in\xef\xbf\xbd.iq'"), std::string::npos);
    const std::vector<IqSample> plain = Plain();
    const std::vector<IqSample> residual = ReadSamples(dir / "res\xff_0_40000.sigmf-data");
    ASSERT_EQ(residual.size(), plain.size());
    EXPECT_TRUE(test::SameSamples(residual.data(), plain.data(), plain.size()));
    const test::DecodedPng png = test::DecodePng(ReadText(dir / "p.png"));
    ASSERT_TRUE(png.valid);
    const PictureGeometry g = PictureLayout();
    const int x0 = static_cast<int>(g.plotLeft) + 2, x1 = static_cast<int>(g.legendLeft) - 2;
    EXPECT_GT(test::ColumnsWithColour(png, x0, x1, static_cast<int>(g.plotTop) + 2, static_cast<int>(g.plotBottom) - 1,
                                      kResidualColour),
              (x1 - x0) / 2);
}

// A name may hold a newline or another control character: the message stays one line, with the name's control
// characters written as escapes.
TEST_F(Outputs, AMessageStaysOneLineWhateverTheNamesHold) {
    ASSERT_EQ(::mkfifo((dir / "fi\nfo").c_str(), 0600), 0);
    std::filesystem::copy_file(dir / "in.iq", dir / "i\nn.iq");
    struct Case {
        std::string line;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {"--report new\nline/r.json in.iq res", 1, "cannot create 'new\\nline/r.json': No such file or directory"},
        {"--output fi\nfo in.iq -", 2, "output 'fi\\nfo' is a FIFO; choose another name"},
        {"--report i\nn.iq i\nn.iq res", 2, "--report file 'i\\nn.iq' is the input recording; choose another name"},
        {"--plot \x1b[2J\r.png --report \x1b[2J\r.png in.iq res", 2,
         "--plot file '\\x1b[2J\\r.png' is also the --report file; choose another name"},
    };
    const std::vector<std::string> before = dir.Files();
    for (const Case& c : cases) {
        const ToolRun run = RunZelcancel(dir, c.line + " " + kNumbers);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.line;
        EXPECT_EQ(run.stderrText, "zelcancel: " + c.message + "\n") << c.line;
        EXPECT_EQ(dir.Files(), before) << c.line;
    }
}

// The picture's finest spectrum has 2^16 bins over the sample rate: a span of fewer than 8 of them (11.7 Hz at
// 96 kHz) would draw next to nothing. Asked for, it is refused before the run; the default span (four bandwidths)
// is widened to it.
TEST_F(Outputs, APlotSpanBelowThePicturesResolution) {
    const ToolRun refused = RunZelcancel(dir, std::string("--plot p.png --plot-span 11 in.iq res ") + kNumbers);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.stderrText,
              "zelcancel: --plot-span 11 Hz is narrower than the picture can show at 96000 Hz: "
              "give at least 11.71875 Hz (8 bins of 1.46484375 Hz)\n");
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
    // A bandwidth of 1 Hz: the default span of 4 Hz is widened to 8 bins, and both traces show across the panel.
    const ToolRun widened = RunZelcancel(dir, "--plot p.png in.iq res 96000 1500 1 600 2 12 0 40000");
    ASSERT_EQ(widened.exitCode, 0) << widened.stderrText;
    const test::DecodedPng png = test::DecodePng(ReadText(dir / "p.png"));
    ASSERT_TRUE(png.valid);
    const PictureGeometry g = PictureLayout();
    const int x0 = static_cast<int>(g.plotLeft) + 2, x1 = static_cast<int>(g.legendLeft) - 2;
    EXPECT_GT(test::ColumnsWithColour(png, x0, x1, static_cast<int>(g.plotTop) + 2, static_cast<int>(g.plotBottom) - 1,
                                      kInputColour),
              (x1 - x0) / 2);
}

// COUNT may go far beyond the recording (all of it, whatever its length): the progress line and the report count
// the blocks the recording holds (11 here), not the 252 million that COUNT would give.
TEST_F(Outputs, BlocksAreCountedFromTheRecordingsLength) {
    const ToolRun run =
        RunZelcancel(dir, "--progress --report r.json in.iq res 96000 1500 800 600 2 12 0 1000000000000");
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    ASSERT_FALSE(run.stderrText.empty());
    std::size_t lines = 0;
    for (std::size_t at = run.stderrText.find('\r'); at != std::string::npos; at = run.stderrText.find('\r', at + 1)) {
        const std::string line = run.stderrText.substr(at + 1, run.stderrText.find_first_of("\r\n", at + 1) - at - 1);
        EXPECT_NE(line.find("/11 blocks)"), std::string::npos) << line;
        ++lines;
    }
    EXPECT_GE(lines, 2u); // the first block's line and the last
    const nlohmann::json report = nlohmann::json::parse(ReadText(dir / "r.json"));
    EXPECT_EQ(report["setup"]["blocks_counted"], 11);
    EXPECT_EQ(report["totals"]["blocks"], 11);
}

TEST_F(Outputs, NamesAsLongAsTheFileSystemTakesAreWritten) {
    const long nameMax = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GE(nameMax, 30);
    // "_0_40000.sigmf-meta" and "_0_40000.sigmf-data" add 19 characters to the base name.
    const std::string base(static_cast<std::size_t>(nameMax) - 19, 'b');
    const std::string report(static_cast<std::size_t>(nameMax) - 5, 'r');
    const ToolRun r = RunZelcancel(dir, "--report " + report + ".json --sigmf in.iq " + base + " " + kNumbers);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{base + "_0_40000.sigmf-data", base + "_0_40000.sigmf-meta",
                                                     "in.iq", report + ".json"}));
    // One character more is refused before the run: one line, no progress.
    const ToolRun tooLong = RunZelcancel(dir, "--progress --report " + report + "x.json in.iq res " + kNumbers);
    EXPECT_EQ(tooLong.exitCode, 2);
    EXPECT_EQ(tooLong.stderrText, "zelcancel: --report file '" + report + "x.json' has a name of " +
                                      std::to_string(nameMax + 1) + " characters; the file system takes at most " +
                                      std::to_string(nameMax) + "\n");
}

// Both files exist beforehand with modes that a new file would not normally get: under the common
// umask of 022 it would have 0644. The old residual has three samples, so the size of 40000 shows
// that the contents were replaced while the mode stayed.
TEST_F(Outputs, AReplacedFileKeepsItsMode) {
    WriteSamples(dir / "res_0_40000.~xqr", NumberedSamples(3));
    ::chmod((dir / "res_0_40000.~xqr").c_str(), 0600);
    std::ofstream(dir / "r.json") << "{}";
    ::chmod((dir / "r.json").c_str(), 0640);
    const ToolRun r = RunZelcancel(dir, std::string("--report r.json in.iq res ") + kNumbers);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(ReadSamples(dir / "res_0_40000.~xqr").size(), 40000u);
    EXPECT_EQ(ModeOf(dir / "res_0_40000.~xqr"), 0600u);
    EXPECT_EQ(ModeOf(dir / "r.json"), 0640u);
}

TEST_F(Outputs, OutputNamesTheResidualAndItsSigmfPair) {
    const std::vector<IqSample> plain = Plain();
    struct Case {
        std::string output;
        std::string meta;    // the metadata's name
        std::string dataset; // core:dataset; empty for a conforming pair (no core:dataset)
    };
    // The metadata's name swaps the output's extension for .sigmf-meta, or appends it when there
    // is none. Only a .sigmf-data file is found by its name alone; for the other two the metadata
    // has to name the data file.
    const Case cases[] = {
        {"cleaned.sigmf-data", "cleaned.sigmf-meta", ""},
        {"cleaned.cs16", "cleaned.sigmf-meta", "cleaned.cs16"},
        {"cleaned", "cleaned.sigmf-meta", "cleaned"},
    };
    for (const Case& c : cases) {
        // Each case has its own directory, so the listing holds one run's files and the shared
        // metadata name cannot come from the case before.
        TempDir out;
        WriteSamples(out / "in.iq", NumberedSamples(40000));
        // OUTPUT_BASE is not used with --output.
        const ToolRun r = RunZelcancel(out, "--sigmf --output " + c.output + " in.iq ignored " + kNumbers);
        ASSERT_EQ(r.exitCode, 0) << r.stderrText;
        EXPECT_EQ(r.stderrText, "");
        std::vector<std::string> expected{c.output, c.meta, "in.iq"};
        // The listing comes in sorted order, and the place of "in.iq" among the names depends on
        // the case.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(out.Files(), expected) << c.output;
        const std::vector<IqSample> residual = ReadSamples(out / c.output);
        ASSERT_EQ(residual.size(), plain.size());
        EXPECT_TRUE(test::SameSamples(residual.data(), plain.data(), plain.size())) << c.output;
        const nlohmann::json meta = nlohmann::json::parse(ReadText(out / c.meta));
        EXPECT_EQ(test::SigmfProblems(meta), std::vector<std::string>{}) << c.output;
        EXPECT_EQ(test::SchemaProblems(out / c.meta), "") << c.output;
        if (c.dataset.empty()) {
            EXPECT_FALSE(meta["global"].contains("core:dataset")) << c.output;
        } else {
            EXPECT_EQ(meta["global"]["core:dataset"], c.dataset);
        }
    }
}

TEST_F(Outputs, TheResidualOnStandardOutputIsTheFilesBytes) {
    const std::vector<IqSample> plain = Plain();
    // The report goes to a file so that standard output carries samples and nothing else.
    const ToolRun r = RunZelcancel(dir, std::string("--output - --report r.json in.iq - ") + kNumbers);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stderrText, "");
    // The size has to match before the comparison, which reads plain.size() samples from the
    // captured bytes.
    ASSERT_EQ(r.stdoutText.size(), plain.size() * sizeof(IqSample));
    EXPECT_TRUE(test::SameSamples(reinterpret_cast<const IqSample*>(r.stdoutText.data()), plain.data(), plain.size()));
    // No residual file appears beside the report, under "-" or under a derived name.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "r.json"}));
}

TEST_F(Outputs, TheReportGoesToStandardOutputWithADash) {
    const ToolRun r = RunZelcancel(dir, std::string("--report - in.iq res ") + kNumbers);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    // The parser takes one complete JSON value and throws on text after it, so this also shows
    // that nothing else was printed to standard output.
    const nlohmann::json report = nlohmann::json::parse(r.stdoutText);
    EXPECT_EQ(report["totals"]["samples_out"], 40000);
    EXPECT_EQ(report["options"]["report"], "-");
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "res_0_40000.~xqr"}));
    // Two writers to one stream would mix JSON with samples. The pair is refused as a usage error
    // with status 2, as is metadata for a residual that has no file name.
    const ToolRun both = RunZelcancel(dir, std::string("--report - --output - in.iq - ") + kNumbers);
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_EQ(both.stderrText, "zelcancel: --report - and --output - cannot both write to standard output\n");
    const ToolRun metaOfStream = RunZelcancel(dir, std::string("--sigmf --output - in.iq - ") + kNumbers);
    EXPECT_EQ(metaOfStream.exitCode, 2);
    EXPECT_EQ(metaOfStream.stdoutText, "");
}

// A report to standard output is written before the run's files are put in place: when it cannot be written (a
// full device here), the run fails with every target as before, so a failed exit always means nothing was done.
TEST_F(Outputs, AReportThatCannotGoToStandardOutputReplacesNothing) {
    WriteSamples(dir / "res_0_40000.~xqr", NumberedSamples(3));
    const ToolRun run =
        RunProgram("/bin/sh",
                   {"-c", std::string("exec \"$0\" --report - --plot p.png in.iq res ") + kNumbers + " > /dev/full",
                    test::ZelcancelPath()},
                   dir.path().string(), 60.0);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.stderrText, "zelcancel: cannot write the report to standard output: No space left on device\n");
    EXPECT_EQ(ReadSamples(dir / "res_0_40000.~xqr").size(), 3u) << "the old residual was replaced";
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "res_0_40000.~xqr"}));
}

TEST_F(Outputs, AClosedPipeEndsOnlyWhatWritesIntoIt) {
    // Progress is for show: a progress line into a closed pipe does not end the run.
    ProgramOptions closedStderr;
    closedStderr.stderrToClosedPipe = true;
    ToolRun run = RunProgram(test::ZelcancelPath(), Words(std::string("--progress in.iq res ") + kNumbers),
                             dir.path().string(), 60.0, closedStderr);
    ASSERT_TRUE(run.finished);
    // A write into a pipe without a reader raises SIGPIPE, which ends a process by default. A
    // normal exit therefore shows that the program met the failed write itself.
    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadSamples(dir / "res_0_40000.~xqr").size(), 40000u);
    // The file is removed because the second half expects in.iq to be the only file left.
    std::filesystem::remove(dir / "res_0_40000.~xqr");
    // The residual into a closed pipe is a failed write: exit 1 and no file left (the report's included).
    ProgramOptions closedStdout;
    closedStdout.stdoutToClosedPipe = true;
    run = RunProgram(test::ZelcancelPath(), Words(std::string("--output - --report r.json in.iq - ") + kNumbers),
                     dir.path().string(), 60.0, closedStdout);
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.stderrText, "zelcancel: cannot write to standard output: Broken pipe\n");
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

TEST_F(Outputs, SignalsDuringTheRun) {
    // Held by its stdout (160 kB into a pipe of 64 KiB), the run has staged its report and picture: a signal
    // removes them all.
    const std::string args = std::string("--output - --report r.json --plot p.png in.iq - ") + kNumbers;
    {
        // The inner scope ends this program's handle before the second run, which reuses the same
        // directory and the same file names.
        HeldProgram held(test::ZelcancelPath(), Words(args), dir.path().string());
        // The wait has to come before the signal: sent earlier, it could arrive before the
        // temporary files exist, and the test would pass without any clean-up.
        ASSERT_TRUE(held.WaitUntilHeld(60.0));
        EXPECT_EQ(dir.Files().size(), 3u); // the input and two temporary files
        held.Signal(SIGINT);
        const ToolRun run = held.Finish();
        // The process is reported as ended by SIGINT and not as exited with a status, so a calling
        // shell can tell that it was interrupted. The files are gone all the same.
        EXPECT_EQ(run.signal, SIGINT) << run.stderrText;
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
    }
    // Started with SIGHUP ignored (nohup), the run ignores it and finishes.
    ProgramOptions nohup;
    // An ignored signal stays ignored across exec, so the program starts in this state and must
    // not install its clean-up handler over it.
    nohup.ignoredSignals = {SIGHUP};
    HeldProgram held(test::ZelcancelPath(), Words(args), dir.path().string(), nohup);
    ASSERT_TRUE(held.WaitUntilHeld(60.0));
    held.Signal(SIGHUP);
    const ToolRun run = held.Finish();
    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    // The full 40000 samples arrive after the signal, and both staged files then appear under
    // their final names.
    EXPECT_EQ(run.stdoutText.size(), 40000u * sizeof(IqSample));
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "p.png", "r.json"}));
}

TEST_F(Outputs, TheMemoryRefusalNamesItsOverrideWhichRunsAnyway) {
    // Sanitizers reserve very large ranges of address space for their own bookkeeping, far above
    // the limit set below.
    if (test::kSanitized) {
        GTEST_SKIP() << "a sanitized program cannot run under an address-space limit";
    }
    // Blocks of 2^20 samples with the symbol rate estimated: the estimate (about 1.0 GiB) bounds the symbol-locked
    // block over every rate the first block could settle on; the run itself peaks near half of it, within a limit
    // of 800 MB.
    const std::string args = " --threads 1 in.iq res 96000 1500 800 0 2 20 0 40000";
    test::ProgramOptions limit;
    // This is 819,200,000 bytes, about 0.76 GiB. It lies between the estimate and the real peak,
    // and both halves of the test depend on that: the check has to refuse and the forced run has
    // to fit.
    limit.addressSpaceBytes = 800000 * std::uint64_t{1024};
    const ToolRun refused = RunZelcancel(dir, args, limit);
    // Status 1 marks a run that could not be done, as opposed to the 2 of a usage error.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(IsOneLine(refused.stderrText)) << refused.stderrText;
    EXPECT_EQ(refused.stderrText.rfind("zelcancel: this run needs about ", 0), 0u) << refused.stderrText;
    EXPECT_NE(refused.stderrText.find(" are available (--no-memory-check runs it all the same)\n"), std::string::npos)
        << refused.stderrText;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
    const ToolRun forced = RunZelcancel(dir, "--no-memory-check" + args, limit);
    EXPECT_EQ(forced.exitCode, 0) << forced.stderrText;
    EXPECT_EQ(ReadSamples(dir / "res_0_40000.~xqr").size(), 40000u);
}

} // namespace
} // namespace zel
