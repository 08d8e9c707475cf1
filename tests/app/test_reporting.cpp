// The options that show what a run did (--report, --plot, --sigmf, --progress), --help, --version and option
// errors, as a user meets them: exit codes, what is printed, what is left on disk, and a residual that no option
// changes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_tool.h"
#include "driver/framing.h"
#include "report/picture_check.h"
#include "report/sigmf_rules.h"
#include "support/files.h"
#include "support/scenes.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::ToolRun;
using test::RunZelcancel;
using test::ReadText;
using test::TempDir;

// A 600 Bd QPSK carrier at -1480 Hz over a weak BPSK carrier and noise, 96 kHz, 60000 samples; runs below are told
// the carrier is at -1500 Hz, so every block's residual carrier is near +20 Hz.
class Reporting : public testing::Test {
protected:
    // Makes one synthetic recording for the whole suite, copies it into a fresh directory for each
    // test, and runs the built program on it with varying options. The tests then read back what
    // the run left: residual samples, JSON report, picture, metadata and printed text. Expected
    // values are worked out from the scene and from kArgs, with the program's own BlockCount and
    // PictureLayout supplying the framing and the picture's coordinates. The scene must exist
    // before the first SetUp copies it, and it is deleted after the last test.
    static void SetUpTestSuite() {
        scene_ = new TempDir;
        test::MakeScene(*scene_, "rec.iq", 96000, 60000,
                        {"qpsk,offset=-1480,symrate=600,rms=8000,seed=3", "bpsk,offset=-1400,symrate=150,rms=300,seed=5"},
                        30.0);
    }
    static void TearDownTestSuite() {
        delete scene_;
        scene_ = nullptr;
    }
    // Each test works on its own copy, so no run can change the shared scene and every listing
    // starts from in.iq alone.
    void SetUp() override {
        std::filesystem::copy_file(*scene_ / "rec.iq", dir / "in.iq");
    }

    static constexpr const char* kArgs = "in.iq res 96000 -1500 800 600 2 12 100 50000";
    static constexpr const char* kResidual = "res_100_50000.~xqr";
    static constexpr const char* kSigmfResidual = "res_100_50000.sigmf-data";
    static TempDir* scene_;
    TempDir dir;
};
TempDir* Reporting::scene_ = nullptr;

TEST_F(Reporting, ResidualIsTheSameWithEveryOption) {
    ASSERT_EQ(RunZelcancel(dir, kArgs).exitCode, 0);
    const std::vector<IqSample> plain = ReadSamples(dir / kResidual);
    // The recording goes on beyond the stretch: the last block reads a whole block.
    ASSERT_EQ(static_cast<std::int64_t>(plain.size()), (BlockCount(50000, 4096, 128) - 1) * (4096 - 128) + 4096);
    const char* options[] = {
        "--report r.json",
        "--plot p.png",
        "--plot p.svg",
        "--sigmf",
        "--progress",
        "--threads 1 --report r.json --plot p.png --sigmf --progress",
        "--progress --sigmf --plot p.svg --report r.json --threads 2",
    };
    for (const char* option : options) {
        // --sigmf names the residual as the data of a conforming pair.
        const std::string name = std::string(option).find("--sigmf") != std::string::npos ? kSigmfResidual : kResidual;
        std::filesystem::remove(dir / name);
        const ToolRun r = RunZelcancel(dir, std::string(option) + " " + kArgs);
        ASSERT_EQ(r.exitCode, 0) << option << ": " << r.stderrText;
        EXPECT_EQ(r.stdoutText, "") << option;
        const std::vector<IqSample> residual = ReadSamples(dir / name);
        ASSERT_EQ(residual.size(), plain.size()) << option;
        EXPECT_TRUE(test::SameSamples(residual.data(), plain.data(), plain.size())) << option;
    }
}

TEST_F(Reporting, ReportAgreesWithTheFramingAndTheChain) {
    const ToolRun r = RunZelcancel(dir, std::string("--report r.json ") + kArgs);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stderrText, "");
    const nlohmann::json j = nlohmann::json::parse(ReadText(dir / "r.json"));
    // Neighbouring blocks overlap by m = 128 samples, so each starts N - m = 3968 after the one
    // before. 50000 samples then take 13 blocks.
    const int N = 4096, m = 128;
    const std::int64_t blocks = BlockCount(50000, N, m);
    ASSERT_EQ(j["blocks"].size(), static_cast<std::size_t>(blocks));
    EXPECT_EQ(j["setup"]["blocks_counted"], blocks);
    std::int64_t written = 0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        const nlohmann::json& b = j["blocks"][static_cast<std::size_t>(i)];
        EXPECT_EQ(b["index"], i);
        EXPECT_EQ(b["first_sample"], 100 + i * (N - m));
        // Even the last block is read whole: it starts at 100 + 12 * 3968 = 47716 and ends before
        // 51812, while the recording has 60000 samples.
        EXPECT_EQ(b["read"], N);
        // Half the overlap, 64 samples, is dropped at each side that has a neighbour. The first
        // and last blocks have one neighbour and write 4032, the eleven between write 3968, and
        // the sum is 51712, more than the 50000 asked for.
        const int expected = i == 0 ? N - m / 2 : i == blocks - 1 ? N - m / 2 : N - m;
        EXPECT_EQ(b["written"], expected) << i;
        written += b["written"].get<std::int64_t>();
        // Frequencies in the report are relative to the offset given on the command line: -1480 -
        // (-1500) = 20 Hz.
        EXPECT_NEAR(b["carrier_frequency_hz"].get<double>(), 20.0, 1.0) << "block " << i;
        EXPECT_EQ(b["weights"].size(), 5u);
    }
    EXPECT_EQ(j["totals"]["samples_out"], written);
    // The sum over the blocks, the report's total and the file itself must all agree.
    EXPECT_EQ(static_cast<std::int64_t>(ReadSamples(dir / kResidual).size()), written);
    EXPECT_EQ(j["setup"]["lowpass_taps"], 129);
    EXPECT_EQ(j["setup"]["samples_per_symbol"], 320);
    // kArgs gives a symbol rate of 600, so nothing had to be estimated.
    EXPECT_EQ(j["setup"]["symbol_rate_estimated"], false);
    EXPECT_GT(j["totals"]["carrier_band_drop_db"].get<double>(), 3.0);
    EXPECT_EQ(j["mode"], "standard");
    // In standard mode the carrier is rebuilt at the measured frequency itself, so the two values
    // are the same number and exact comparison is right.
    EXPECT_EQ(j["blocks"][0]["rebuilt_frequency_hz"], j["blocks"][0]["carrier_frequency_hz"]);
    EXPECT_EQ(j["blocks"][0]["carrier_refined"], false);
}

TEST_F(Reporting, EnhancedReportCarriesTheModeAndTheRefinedCarrier) {
    const ToolRun r = RunZelcancel(dir, std::string("--enhanced --report r.json ") + kArgs);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    const nlohmann::json j = nlohmann::json::parse(ReadText(dir / "r.json"));
    EXPECT_EQ(j["mode"], "enhanced");
    EXPECT_EQ(j["options"]["enhanced"], true);
    // Refinement need not succeed in every block, so its result is checked where it is reported.
    // The count keeps the test from passing when no block was refined.
    int refined = 0;
    for (const nlohmann::json& b : j["blocks"]) {
        if (b["carrier_refined"].get<bool>()) {
            ++refined;
            // The scene's carrier sits 20 Hz from the given offset; the refinement keeps it there.
            EXPECT_NEAR(b["rebuilt_frequency_hz"].get<double>(), 20.0, 1.0) << b["index"];
        }
        EXPECT_EQ(b["weights"].size(), 5u);
    }
    EXPECT_GT(refined, 0);
}

TEST_F(Reporting, ThreadCountChangesNothingButTheTimeInTheReport) {
    ASSERT_EQ(RunZelcancel(dir, std::string("--threads 1 --report one.json ") + kArgs).exitCode, 0);
    ASSERT_EQ(RunZelcancel(dir, std::string("--threads 2 --report two.json ") + kArgs).exitCode, 0);
    nlohmann::json one = nlohmann::json::parse(ReadText(dir / "one.json"));
    nlohmann::json two = nlohmann::json::parse(ReadText(dir / "two.json"));
    EXPECT_EQ(one["options"]["threads"], 1);
    EXPECT_EQ(two["options"]["threads"], 2);
    for (nlohmann::json* j : {&one, &two}) {
        (*j)["totals"].erase("elapsed_seconds");
        j->erase("started_at"); // the second the run began: the two runs may start in different seconds
        (*j)["options"].erase("threads");
        (*j)["options"].erase("report");
    }
    EXPECT_EQ(one, two);
}

TEST_F(Reporting, PictureShowsInputAndResidualAroundTheCarrier) {
    const ToolRun r = RunZelcancel(dir, std::string("--plot spectrum.png ") + kArgs);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    const test::DecodedPng png = test::DecodePng(ReadText(dir / "spectrum.png"));
    ASSERT_TRUE(png.valid);
    const PictureGeometry g = PictureLayout();
    // The pixel positions below come from the layout, and they hold only if the decoded picture
    // has the layout's size.
    ASSERT_EQ(png.width, g.width);
    ASSERT_EQ(png.height, g.height);
    // Inside the frame, left of the legend: the residual lies over the input away from the carrier, so the input
    // shows at least around the carrier and the residual nearly everywhere.
    const int x0 = static_cast<int>(g.plotLeft) + 2, x1 = static_cast<int>(g.legendLeft) - 2;
    // A few pixels at the edges are left out so that the frame and the legend are not taken for
    // curves.
    const int y0 = static_cast<int>(g.plotTop) + 2, y1 = static_cast<int>(g.plotBottom) - 1;
    EXPECT_GT(test::ColumnsWithColour(png, x0, x1, y0, y1, kInputColour), 3);
    // The demand is nine columns in ten and not all of them, since other drawing may cover the
    // curve in places.
    EXPECT_GT(test::ColumnsWithColour(png, x0, x1, y0, y1, kResidualColour), (x1 - x0) * 9 / 10);
    // The axis spans four bandwidths around the carrier (-3100 ... 100 Hz): the band (-1900 ... -1100 Hz) is the
    // middle quarter. In the spectrograms the carrier's band is brighter than the floor beside it before the
    // cancellation, and darker after it than before.
    const auto column = [](double left, double right, double f) {
        // Maps a frequency linearly to a pixel column: -3100 Hz falls on the left edge, 100 Hz on
        // the right, and the carrier's -1500 Hz in the middle (1600 / 3200 = 0.5). Both
        // spectrograms share it, each with its own edges.
        return static_cast<int>(left + (f + 3100.0) / 3200.0 * (right - left));
    };
    const int top = static_cast<int>(g.gramTop) + 2, bottom = static_cast<int>(g.gramBottom) - 2;
    const auto level = [&](double left, double right, double from, double to) {
        return test::MeanLevel(png, column(left, right, from), column(left, right, to), top, bottom);
    };
    // The band is sampled over its inner 400 Hz, away from its edges at -1900 and -1100 Hz. The
    // floor is taken over an equally wide stretch well outside it.
    const double beforeBand = level(g.beforeLeft, g.beforeRight, -1700.0, -1300.0);
    const double beforeFloor = level(g.beforeLeft, g.beforeRight, -3000.0, -2600.0);
    const double afterBand = level(g.afterLeft, g.afterRight, -1700.0, -1300.0);
    EXPECT_GT(beforeBand, beforeFloor + 0.5);
    // The margin is small because the weak second carrier at -1400 Hz lies in the same band and is
    // still there after the cancellation.
    EXPECT_LT(afterBand, beforeBand - 0.02);

    // The upper-case extension has to choose the SVG format as a lower-case one would.
    ASSERT_EQ(RunZelcancel(dir, std::string("--plot spectrum.SVG ") + kArgs).exitCode, 0);
    const std::string svg = ReadText(dir / "spectrum.SVG");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    // Here the colours are written out as percentages, so a change to either constant needs the
    // matching text changed too.
    EXPECT_NE(svg.find("stroke:rgb(12%,40%,75%)"), std::string::npos); // kInputColour
    EXPECT_NE(svg.find("stroke:rgb(85%,20%,10%)"), std::string::npos); // kResidualColour
    EXPECT_NE(svg.find("<image"), std::string::npos);                  // the spectrograms
}

TEST_F(Reporting, PlotSpanSetsTheZoom) {
    // The shaded band's share of the top panel: 800 Hz of the default 3200 Hz, then of 16000 Hz.
    const Colour shaded{1.0 - 0.3 * (1.0 - kBandColour.r), 1.0 - 0.3 * (1.0 - kBandColour.g),
                        1.0 - 0.3 * (1.0 - kBandColour.b)};
    // The expected shade is the band's colour laid at 30 % over white: a component of 0.5 would
    // become 1 - 0.3 * 0.5 = 0.85.
    const PictureGeometry g = PictureLayout();
    // The second option ends in a space because kArgs is joined straight onto it.
    for (const auto& [option, share] : {std::pair<std::string, double>{"", 0.25}, {"--plot-span 16000 ", 0.05}}) {
        const ToolRun r = RunZelcancel(dir, "--plot p.png " + option + kArgs);
        ASSERT_EQ(r.exitCode, 0) << r.stderrText;
        const test::DecodedPng png = test::DecodePng(ReadText(dir / "p.png"));
        ASSERT_TRUE(png.valid);
        int columns = 0;
        for (int x = static_cast<int>(g.plotLeft); x < static_cast<int>(g.plotRight); ++x) {
            // One shaded pixel is enough for a column to count, because curves and grid lines may
            // cover others in it. The search stops at the first.
            bool seen = false;
            // Below the legend, whose band swatch has the same colour.
            for (int y = static_cast<int>(g.legendBottom) + 2; y < static_cast<int>(g.plotBottom) - 2 && !seen; ++y) {
                seen = test::NearColour(png, x, y, shaded, 6);
            }
            columns += seen ? 1 : 0;
        }
        // The tolerance is four columns, which leaves room for rounding at the band's two edges.
        EXPECT_NEAR(columns, share * (g.plotRight - g.plotLeft), 4.0) << option;
    }
    const ToolRun bad = RunZelcancel(dir, std::string("--plot-span -5 --plot p.png ") + kArgs);
    // "-5" is taken as the option's value and refused for its range; it is not read as a
    // positional argument.
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.stderrText, "zelcancel: --plot-span needs a frequency span in Hz above 0 (got '-5')\n");
}

TEST_F(Reporting, SigmfMetadataDescribesTheResidual) {
    const ToolRun r = RunZelcancel(dir, std::string("--sigmf ") + kArgs);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    // Without --output the residual is the data file of a conforming pair.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", kSigmfResidual, "res_100_50000.sigmf-meta"}));
    const nlohmann::json meta = nlohmann::json::parse(ReadText(dir / "res_100_50000.sigmf-meta"));
    EXPECT_EQ(test::SigmfProblems(meta), std::vector<std::string>{});
    EXPECT_EQ(test::SchemaProblems(dir / "res_100_50000.sigmf-meta"), "");
    EXPECT_EQ(meta["global"]["core:datatype"], "ci16_le");
    EXPECT_FALSE(meta["global"].contains("core:dataset"));
    EXPECT_EQ(meta["global"]["core:sample_rate"].get<double>(), 96000.0);
    EXPECT_EQ(meta["annotations"][0]["core:sample_count"], ReadSamples(dir / kSigmfResidual).size());
    EXPECT_EQ(meta["annotations"][0]["core:freq_lower_edge"].get<double>(), -1900.0);
    EXPECT_EQ(meta["annotations"][0]["core:freq_upper_edge"].get<double>(), -1100.0);
    EXPECT_EQ(meta["captures"][0]["core:global_index"], 100);
}

TEST_F(Reporting, ProgressIsOneSelfOverwritingLine) {
    const ToolRun r = RunZelcancel(dir, std::string("--progress ") + kArgs);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stdoutText, "");
    ASSERT_FALSE(r.stderrText.empty());
    EXPECT_EQ(r.stderrText.front(), '\r');
    // The first newline is also the last character, so there is exactly one. Every earlier update
    // is overwritten from the carriage return on.
    EXPECT_EQ(r.stderrText.find('\n'), r.stderrText.size() - 1);
    // What follows the last carriage return is the text that stays on a terminal, and it has to
    // show the finished run.
    const std::string last = r.stderrText.substr(r.stderrText.rfind('\r') + 1);
    EXPECT_EQ(last.rfind("zelcancel: 100% (13/13 blocks), ", 0), 0u) << last;
}

TEST_F(Reporting, HelpAndVersion) {
    // --help works after another option and with too few positional arguments behind it.
    for (const char* args : {"--help", "--threads 2 --help", "--help in.iq"}) {
        const ToolRun r = RunZelcancel(dir, args);
        EXPECT_EQ(r.exitCode, 0) << args;
        EXPECT_EQ(r.stderrText, "") << args;
        EXPECT_EQ(r.stdoutText.rfind("usage: zelcancel [OPTIONS] INPUT", 0), 0u) << r.stdoutText;
        for (const char* option : {"--report FILE", "--plot FILE", "--sigmf", "--progress", "--enhanced", "--threads N",
                                   "--version"}) {
            EXPECT_NE(r.stdoutText.find(option), std::string::npos) << option;
        }
    }
    const ToolRun v = RunZelcancel(dir, "--version");
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.stdoutText.rfind("zelcancel ", 0), 0u);
    EXPECT_EQ(v.stdoutText.back(), '\n');
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

TEST_F(Reporting, OptionErrorsAreOneLineUsageErrors) {
    struct Case {
        std::string args;
        const char* message; // part of the one line on stderr
    };
    const std::string a = kArgs;
    const Case cases[] = {
        {"--x " + a, "unknown option '--x'"},
        {"--reports r.json " + a, "unknown option '--reports'"},
        {"--- " + a, "unknown option '---'"},
        {"--report " + a.substr(0, 0) + "--sigmf " + a, "--report needs a file name"},
        {"--report", "--report needs a file name"},
        {"--plot p.jpg " + a, "--plot needs a file name ending in .png or .svg"},
        {"--plot png " + a, "--plot needs a file name ending in .png or .svg"},
        {"--sigmf --sigmf " + a, "option --sigmf is given twice"},
        {"--report in.iq " + a, "--report file 'in.iq' is the input recording"},
        {"--report ./in.iq " + a, "is the input recording"},
        {"--plot in.iq.png --report " + std::string(kResidual) + " " + a, "is the residual's name"},
        {"--report a.svg --plot a.svg " + a, "--plot file 'a.svg' is also the --report file"},
        {"--report . " + a, "--report file '.' is a folder"},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunZelcancel(dir, c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args;
        EXPECT_EQ(r.stdoutText, "") << c.args;
        EXPECT_EQ(r.stderrText.rfind("zelcancel: ", 0), 0u) << r.stderrText;
        EXPECT_EQ(r.stderrText.find('\n'), r.stderrText.size() - 1) << c.args << ": " << r.stderrText;
        EXPECT_NE(r.stderrText.find(c.message), std::string::npos) << c.args << ": " << r.stderrText;
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"}) << c.args;
    }
}

TEST_F(Reporting, NegativeCarrierOffsetIsNotAnOption) {
    // The offset starts with a dash but comes after the first positional argument, where options
    // are no longer looked for.
    const ToolRun r = RunZelcancel(dir, "--sigmf in.iq res 96000 -1500 800 600 2 12 100 5000");
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
}

TEST_F(Reporting, AFailedRunLeavesNoneOfItsFiles) {
    const std::string all = "--report r.json --plot p.png --sigmf --progress ";
    // A file-size limit of 8 KiB makes the residual's write fail part-way, as a full disk would.
    ToolRun r = RunZelcancel(dir, all + kArgs, test::FileSizeLimit(8 * 1024));
    // The limit lets 2048 samples of four bytes through, and the residual would have 51712. A
    // failure during the run gives status 1, as opposed to the 2 of a refused command line.
    EXPECT_EQ(r.exitCode, 1);
    // The message is searched for anywhere in the text, because progress updates may come before
    // it.
    EXPECT_NE(r.stderrText.find("zelcancel: cannot write"), std::string::npos) << r.stderrText;
    EXPECT_EQ(r.stderrText.back(), '\n');
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
    // A report that cannot be created: the residual is not put in place either.
    r = RunZelcancel(dir, "--report no/such/folder/r.json --plot p.png --sigmf " + std::string(kArgs));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.stderrText.find("cannot create 'no/such/folder/r.json'"), std::string::npos) << r.stderrText;
    // The picture and the metadata could have been written, but the files of a run appear together
    // or not at all.
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"});
}

} // namespace
} // namespace zel

namespace zel {
namespace {

// What docs/report.schema.json finds wrong with a report: the whole file for JSON, each line for JSON Lines; one
// line per problem, empty when it is valid (Debian's python3-jsonschema).
std::string ReportSchemaProblems(const std::string& path, bool lines) {
    const std::string command =
        std::string(
            "/usr/bin/python3 -c 'import json, sys, jsonschema\n"
            "v = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))\n"
            "text = open(sys.argv[2]).read()\n"
            "docs = [json.loads(l) for l in text.splitlines()] if sys.argv[3] == \"1\" else [json.loads(text)]\n"
            "for d in docs:\n"
            "    for e in v.iter_errors(d): print(e.message[:300])' "
            "'" ZEL_SOURCE_DIR "/docs/report.schema.json' '") +
        path + "' " + (lines ? "1" : "0") + " 2>&1; echo status $?";
    return test::ValidatorProblems(command);
}

std::vector<nlohmann::json> Lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "a line without its newline";
        lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

// The streamed form holds what the whole report holds, line by line, and both forms meet the schema.
TEST_F(Reporting, ReportLinesHoldTheReportAndBothMeetTheSchema) {
    const ToolRun whole = RunZelcancel(dir, std::string("--report r.json ") + kArgs);
    ASSERT_EQ(whole.exitCode, 0) << whole.stderrText;
    const ToolRun lined = RunZelcancel(dir, std::string("--report r.jsonl ") + kArgs);
    ASSERT_EQ(lined.exitCode, 0) << lined.stderrText;
    EXPECT_EQ(ReportSchemaProblems(dir / "r.json", false), "");
    EXPECT_EQ(ReportSchemaProblems(dir / "r.jsonl", true), "");
    const nlohmann::json j = nlohmann::json::parse(ReadText(dir / "r.json"));
    const std::vector<nlohmann::json> lines = Lines(ReadText(dir / "r.jsonl"));
    ASSERT_EQ(lines.size(), j["blocks"].size() + 2);
    EXPECT_EQ(lines.front()["record"], "run");
    EXPECT_EQ(lines.front()["report_version"], 2);
    EXPECT_EQ(lines.front()["options"]["report_form"], "jsonl");
    EXPECT_EQ(j["options"]["report_form"], "json");
    EXPECT_EQ(lines.front()["arguments"], j["arguments"]);
    EXPECT_EQ(lines.front()["input"], j["input"]);
    for (std::size_t i = 0; i < j["blocks"].size(); ++i) {
        nlohmann::json block = lines[i + 1];
        EXPECT_EQ(block["record"], "block");
        block.erase("record");
        EXPECT_EQ(block, j["blocks"][i]) << "block " << i;
    }
    const nlohmann::json& end = lines.back();
    EXPECT_EQ(end["record"], "end");
    EXPECT_EQ(end["setup"], j["setup"]);
    EXPECT_EQ(end["totals"]["power_dbfs"], j["totals"]["power_dbfs"]);
    // Every option is recorded, given or not.
    EXPECT_EQ(j["options"]["output_format"], "ci16");
    EXPECT_TRUE(j["options"]["format"].is_null());
    EXPECT_TRUE(j["options"]["plot_span"].is_null());
    EXPECT_TRUE(j["options"]["piece"].is_null());
    EXPECT_EQ(j["options"]["memory_check"], true);
    EXPECT_EQ(j["input"]["format"], "ci16");
    EXPECT_EQ(j["output_format"], "ci16");
    EXPECT_TRUE(j["started_at"].is_string());
    // A report that breaks the schema is told: the check can fail.
    nlohmann::json broken = j;
    broken.erase("totals");
    {
        std::FILE* f = std::fopen((dir / "broken.json").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(broken.dump().c_str(), f);
        std::fclose(f);
    }
    EXPECT_NE(ReportSchemaProblems(dir / "broken.json", false), "");
}

// COUNT end (or 0) runs a stream to its end: the residual of a run with the stream's own length, a name with
// "end", no block count, and a progress line without a percentage. A file keeps the rule that COUNT is above 0.
TEST_F(Reporting, CountEndRunsAStreamToItsEnd) {
    ASSERT_EQ(RunZelcancel(dir, "in.iq res 96000 -1500 800 600 2 12 100 59900").exitCode, 0);
    const std::vector<IqSample> counted = ReadSamples(dir / "res_100_59900.~xqr");
    test::ProgramOptions fromFile;
    fromFile.stdinPath = dir / "in.iq";
    for (const char* count : {"end", "0"}) {
        std::filesystem::remove(dir / "res_100_end.~xqr");
        const ToolRun r = RunZelcancel(
            dir, std::string("--progress --report r.json - res 96000 -1500 800 600 2 12 100 ") + count, fromFile);
        ASSERT_EQ(r.exitCode, 0) << count << ": " << r.stderrText;
        const std::vector<IqSample> residual = ReadSamples(dir / "res_100_end.~xqr");
        ASSERT_EQ(residual.size(), counted.size()) << count;
        EXPECT_TRUE(test::SameSamples(residual.data(), counted.data(), counted.size())) << count;
        EXPECT_EQ(r.stderrText.find('%'), std::string::npos) << r.stderrText;
        EXPECT_NE(r.stderrText.find(" samples ("), std::string::npos) << r.stderrText;
        EXPECT_NE(r.stderrText.find("x real time"), std::string::npos) << r.stderrText;
        const nlohmann::json j = nlohmann::json::parse(ReadText(dir / "r.json"));
        EXPECT_EQ(j["arguments"]["sample_count"]["value"], "end");
        EXPECT_TRUE(j["setup"]["blocks_counted"].is_null());
        EXPECT_EQ(j["input"]["name"], "standard input");
        EXPECT_EQ(ReportSchemaProblems(dir / "r.json", false), "");
    }
    for (const char* count : {"end", "0"}) {
        const ToolRun r = RunZelcancel(dir, std::string("in.iq res 96000 -1500 800 600 2 12 100 ") + count);
        EXPECT_EQ(r.exitCode, 2) << count;
        EXPECT_NE(r.stderrText.find("sample count must be above 0"), std::string::npos) << r.stderrText;
    }
}

// A cf32 recording beyond full scale: the reader's one warning starts a line of its own after the progress line,
// the repaired samples are counted in the report, and a ci16 residual's saturated samples too, with one warning.
TEST_F(Reporting, SamplesBeyondFullScaleAreToldAndCounted) {
    const std::vector<IqSample> ci16 = ReadSamples(dir / "in.iq");
    std::vector<float> cf32;
    for (const IqSample& v : ci16) {
        // Four times louder than the int16 recording: the loud carrier goes beyond full scale.
        cf32.push_back(static_cast<float>(v.i) * 4.0f / 32768.0f);
        cf32.push_back(static_cast<float>(v.q) * 4.0f / 32768.0f);
    }
    {
        std::FILE* f = std::fopen((dir / "loud.cf32").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(cf32.data(), sizeof(float), cf32.size(), f);
        std::fclose(f);
    }
    const ToolRun r = RunZelcancel(dir, "--progress --report r.json loud.cf32 res 96000 -1500 800 600 2 12 100 50000");
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    const nlohmann::json j = nlohmann::json::parse(ReadText(dir / "r.json"));
    const nlohmann::json& repaired = j["samples"]["input_repaired"];
    EXPECT_GT(repaired["clipped"].get<std::int64_t>(), 0);
    EXPECT_EQ(repaired["not_numbers"], 0);
    EXPECT_GE(repaired["first"].get<std::int64_t>(), 100);
    const std::int64_t saturated = j["samples"]["residual_saturated"].get<std::int64_t>();
    EXPECT_GT(saturated, 0);
    // Each warning on a line of its own: never after a progress line's text on the same line.
    const std::string& e = r.stderrText;
    const std::size_t reader = e.find("zelcancel: warning: sample ");
    ASSERT_NE(reader, std::string::npos) << e;
    EXPECT_TRUE(reader == 0 || e[reader - 1] == '\n') << e;
    const std::string told = "zelcancel: warning: " + std::to_string(saturated) + " samples of the residual";
    const std::size_t saturation = e.find(told);
    ASSERT_NE(saturation, std::string::npos) << e;
    EXPECT_EQ(e[saturation - 1], '\n') << e;
    EXPECT_EQ(e.find(told, saturation + 1), std::string::npos) << "told once";
    // cf32 keeps every value: nothing is saturated and nothing is said of it.
    const ToolRun kept =
        RunZelcancel(dir, "--report k.json --output-format cf32 loud.cf32 res 96000 -1500 800 600 2 12 100 50000");
    ASSERT_EQ(kept.exitCode, 0) << kept.stderrText;
    EXPECT_EQ(nlohmann::json::parse(ReadText(dir / "k.json"))["samples"]["residual_saturated"], 0);
    EXPECT_EQ(kept.stderrText.find("of the residual"), std::string::npos) << kept.stderrText;
}

} // namespace
} // namespace zel
