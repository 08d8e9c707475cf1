// A residual of a SigMF recording carries the recording's metadata that still holds for it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "report/sigmf_rules.h"
#include "support/files.h"
#include "support/run_tool.h"

namespace zel {
namespace {

// The tool runs on part of a recording whose metadata is written out here, and the metadata beside
// the residual is compared with values worked out by hand. The residual starts at sample 300, so a
// position in it is the recording's position less 300.
TEST(SigmfCarried, GlobalsCapturesAndAnnotationsFollowTheResidual) {
    test::TempDir dir;
    test::WriteSamples(dir / "rec.sigmf-data", test::NumberedSamples(40000));
    // The stream is a temporary, closed at the end of this statement, so the metadata is on disk
    // before the tool reads it. The first capture has no global index and the third annotation no
    // count, so neither can simply be copied.
    std::ofstream(dir / "rec.sigmf-meta") << R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 96000,
        "core:version": "1.2.5", "core:author": "A. User", "core:license": "CC-BY-4.0", "core:hw": "rig 7",
        "core:recorder": "grabber 2", "core:description": "roof antenna", "core:sha512": "ab",
        "core:geolocation": {"type": "Point", "coordinates": [8.5, 47.3]},
        "core:extensions": [{"name": "antenna", "version": "1.0.0", "optional": true}], "antenna:gain": 3.5},
      "captures": [{"core:sample_start": 0, "core:frequency": 1545000000, "core:datetime": "2024-05-01T12:00:00Z"},
                   {"core:sample_start": 20000, "core:frequency": 1545000000, "core:global_index": 5000000,
                    "core:datetime": "2024-05-01T12:00:59.999Z"}],
      "annotations": [{"core:sample_start": 0, "core:sample_count": 400, "core:label": "before"},
                      {"core:sample_start": 100, "core:sample_count": 1000, "core:label": "wanted",
                       "antenna:note": "kept"},
                      {"core:sample_start": 30000, "core:label": "to the end"},
                      {"core:sample_start": 39000, "core:sample_count": 10, "core:label": "after"}]})";
    const test::ToolRun run =
        test::RunZelcancel(dir, "--sigmf --output clean.sigmf-data rec.sigmf-meta - 0 -1500 800 600 2 12 300 30000");
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    const std::int64_t written = static_cast<std::int64_t>(test::ReadSamples(dir / "clean.sigmf-data").size());
    // The annotation at 30000 lands at 29700 in the residual, so with no more samples than that it
    // would have nothing to cover and the last checks could not hold.
    ASSERT_GT(written, 29700);
    const nlohmann::json meta = nlohmann::json::parse(test::ReadText(dir / "clean.sigmf-meta"));
    EXPECT_EQ(test::SigmfProblems(meta), std::vector<std::string>{});
    EXPECT_EQ(test::SchemaProblems(dir / "clean.sigmf-meta"), "");
    const nlohmann::json& g = meta["global"];
    for (const char* key :
         {"core:author", "core:license", "core:hw", "core:geolocation", "core:extensions", "antenna:gain"}) {
        EXPECT_TRUE(g.contains(key)) << key;
    }
    EXPECT_EQ(g["core:author"], "A. User");
    EXPECT_EQ(g["core:geolocation"]["coordinates"][1], 47.3);
    EXPECT_EQ(g["core:version"], "1.2.5");   // the higher of the recording's and ours
    EXPECT_FALSE(g.contains("core:sha512")); // the samples changed
    EXPECT_EQ(g["core:datatype"], "ci16_le");
    // A search limited to position 0 matches only at the start: the recording's text comes first,
    // then a blank line, then the tool's own.
    EXPECT_EQ(g["core:description"].get<std::string>().rfind("roof antenna\n\nResidual of", 0), 0u);
    EXPECT_NE(g["core:recorder"].get<std::string>().find("grabber 2"), std::string::npos);
    // Captures from sample 300 of the recording: the first moved by 300 / 96000 s, the second from its own start.
    ASSERT_EQ(meta["captures"].size(), 2u);
    EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
    // Without an index of its own the capture counts from the recording's first sample, giving
    // 300; the second capture starts inside the residual and keeps its 5000000.
    EXPECT_EQ(meta["captures"][0]["core:global_index"], 300);
    EXPECT_EQ(meta["captures"][0]["core:datetime"], "2024-05-01T12:00:00.003125Z");
    EXPECT_EQ(meta["captures"][0]["core:frequency"], 1545000000);
    EXPECT_EQ(meta["captures"][1]["core:sample_start"], 20000 - 300);
    EXPECT_EQ(meta["captures"][1]["core:global_index"], 5000000);
    EXPECT_EQ(meta["captures"][1]["core:datetime"], "2024-05-01T12:00:59.999Z");
    // Annotations: ours over everything, then the recording's that overlap, moved and clipped.
    const nlohmann::json& a = meta["annotations"];
    // The annotation at 39000 lies past the residual's end and is dropped, leaving three and the
    // tool's own. The assertion stops the test before missing entries are indexed.
    ASSERT_EQ(a.size(), 4u) << a.dump(1);
    EXPECT_EQ(a[0]["core:label"], "removed carrier");
    EXPECT_EQ(a[1]["core:label"], "before");
    EXPECT_EQ(a[1]["core:sample_start"], 0);
    // It covered 0 to 400, and only 300 to 400 is in the residual, so 100 samples remain and the
    // start is 0, not -300.
    EXPECT_EQ(a[1]["core:sample_count"], 100);
    EXPECT_EQ(a[2]["core:label"], "wanted");
    // Samples 100 to 1100 lose the 200 before sample 300.
    EXPECT_EQ(a[2]["core:sample_count"], 800);
    EXPECT_EQ(a[2]["antenna:note"], "kept");
    EXPECT_EQ(a[3]["core:label"], "to the end");
    EXPECT_EQ(a[3]["core:sample_start"], 30000 - 300);
    EXPECT_EQ(a[3]["core:sample_count"], written - (30000 - 300)); // to the recording's end: the residual's
}

} // namespace
} // namespace zel
