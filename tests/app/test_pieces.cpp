// A stretch run in pieces side by side, as GNU parallel runs them: the pieces' files one after another cancel as
// deeply as the whole run's residual, in both modes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/sigmf_rules.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/scenes.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::ReadText;
using test::RunTool;
using test::RunZelcancel;
using test::TempDir;
using test::ToolRun;

// 8 kHz, 600,000 samples in blocks of 1024: about 600 blocks, three pieces of 200. The standard mode's adaptive
// canceller converges here within about 300 thousand samples; its pieces get a margin of that (300 blocks) instead
// of the default, which would cover the whole stretch. The enhanced mode's margins are its own.
constexpr const char* kNumbers = "8000 700 700 500 2 10 0 600000";

void Concatenate(const TempDir& dir, const std::vector<std::string>& parts, const std::string& into) {
    std::ofstream out(dir / into, std::ios::binary);
    for (const std::string& part : parts) {
        std::ifstream in(dir / part, std::ios::binary);
        out << in.rdbuf();
    }
}

// Pieces run side by side in one folder: each writes its report, picture and metadata under names of its own (the
// same ".K-of-P" as its residual), and its metadata places its residual in the recording where its report does.
TEST(Pieces, EachPieceNamesItsOwnFilesAndPlacesItsResidual) {
    TempDir dir;
    test::WriteSamples(dir / "rec.iq", test::NumberedSamples(40000));
    const std::string numbers = " rec.iq res 8000 700 700 500 2 10 1000 30000";
    std::int64_t joined = 0; // samples of the pieces before this one
    for (int k = 1; k <= 3; ++k) {
        std::string mark(1, '.'); // built piece by piece: g++ 12 warns falsely about "." + std::string
        mark += std::to_string(k);
        mark += "-of-3";
        const ToolRun run = RunZelcancel(
            dir, "--piece " + std::to_string(k) + "/3 --piece-margin 2 --report r.json --plot p.png --sigmf" + numbers);
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        const nlohmann::json report = nlohmann::json::parse(ReadText(dir / ("r" + mark + ".json")));
        EXPECT_TRUE(std::filesystem::exists(dir / ("p" + mark + ".png"))) << k;
        const std::string residual = "res_1000_30000" + mark + ".sigmf-data"; // --sigmf: a conforming pair
        const nlohmann::json meta = nlohmann::json::parse(ReadText(dir / ("res_1000_30000" + mark + ".sigmf-meta")));
        EXPECT_EQ(test::SigmfProblems(meta), std::vector<std::string>{}) << k;
        const std::int64_t samples = static_cast<std::int64_t>(ReadSamples(dir / residual).size());
        EXPECT_EQ(report["piece"]["samples"], samples) << k;
        EXPECT_EQ(report["piece"]["whole_residual_offset"], joined) << k;
        EXPECT_EQ(report["piece"]["first_sample"], 1000 + joined) << k;
        EXPECT_EQ(meta["captures"][0]["core:global_index"], 1000 + joined) << k;
        EXPECT_EQ(meta["annotations"][0]["core:sample_count"], samples) << k;
        EXPECT_FALSE(meta["global"].contains("core:dataset")) << k;
        joined += samples;
    }
    EXPECT_GT(joined, 30000);
    EXPECT_FALSE(std::filesystem::exists(dir / "r.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "p.png"));
}

TEST(PiecesInParallel, JoinIntoTheWholeRunsResidual) {
    TempDir dir;
    test::MakeScene(dir, "rec.iq", 8000, 600000,
                    {"qpsk,offset=700,symrate=500,rms=6000,seed=3", "bpsk,offset=800,symrate=100,rms=300,seed=5"});
    for (const std::string mode : {"--piece-margin 300 ", "--enhanced "}) {
        const bool enhanced = mode == "--enhanced ";
        SCOPED_TRACE(enhanced ? "enhanced" : "standard");
        std::vector<std::string> args = {"--threads", "1", "rec.iq", "whole", "8000", "700", "700", "500", "2", "10",
                                         "0", "600000"};
        if (enhanced) {
            args.insert(args.begin(), "--enhanced");
        }
        const ToolRun whole = RunTool("zelcancel", args, dir);
        ASSERT_EQ(whole.exitCode, 0) << whole.stderrText;
        // The form the README gives: GNU parallel runs the three pieces, two at a time.
        const std::string command = std::string(ZEL_BINARY_DIR) + "/zelcancel --threads 1 " + mode +
                                    "--piece {}/3 rec.iq res " + kNumbers;
        const ToolRun pieces =
            test::RunProgram("/usr/bin/parallel", {"--will-cite", "-j2", "--halt", "now,fail=1", command, ":::", "1",
                                                   "2", "3"},
                             dir.path().string(), 300.0);
        ASSERT_EQ(pieces.exitCode, 0) << pieces.stderrText;
        Concatenate(dir, {"res_0_600000.1-of-3.~xqr", "res_0_600000.2-of-3.~xqr", "res_0_600000.3-of-3.~xqr"},
                    "joined.iq");
        ASSERT_EQ(ReadSamples(dir / "joined.iq").size(), ReadSamples(dir / "whole_0_600000.~xqr").size());
        // Over the whole residual and over each piece's part, from the end of the canceller's first convergence.
        const double joinedDb = test::Suppression(dir, "rec.iq", "joined.iq", 50000);
        const double wholeDb = test::Suppression(dir, "rec.iq", "whole_0_600000.~xqr", 50000);
        EXPECT_NEAR(joinedDb, wholeDb, 0.5);
        EXPECT_GT(wholeDb, enhanced ? 30.0 : 20.0);
        for (const std::int64_t seam : {198000, 398000}) { // about where the pieces meet
            EXPECT_NEAR(test::Suppression(dir, "rec.iq", "joined.iq", seam - 8000, seam + 8000),
                        test::Suppression(dir, "rec.iq", "whole_0_600000.~xqr", seam - 8000, seam + 8000), 0.5)
                << "around " << seam;
        }
        for (const char* name : {"res_0_600000.1-of-3.~xqr", "res_0_600000.2-of-3.~xqr", "res_0_600000.3-of-3.~xqr",
                                 "joined.iq", "whole_0_600000.~xqr"}) {
            std::remove((dir / name).c_str());
        }
    }
}

} // namespace
} // namespace zel
