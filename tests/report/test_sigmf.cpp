// SigMF metadata of the residual: the rules it relies on, its values, and the metadata file's name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "report/sigmf.h"
#include "report/sigmf_rules.h"
#include "support/files.h"
#include "support/settings.h"

namespace zel {
namespace {

// The output name does not end in .sigmf-data, so the metadata has to name its data file. The
// sample rate is not set here; the 96000 Hz expected below is the default of the test settings.
RunSettings Settings() {
    return test::Settings()
        .Input("/data/in.iq")
        .Output("out/res_1000_500000.~xqr")
        .Offset(-1500.0)
        .SymbolRate(0.0)
        .Start(1000)
        .Count(500000);
}

TEST(SigmfMetadata, FollowsTheRulesAndDescribesTheRun) {
    SetupFigures setup;
    setup.symbolRate = 599.853515625;
    setup.symbolRateEstimated = true;
    // The metadata is dumped and parsed again, so the checks see what a reader of the file would
    // see. The sample count is passed in: 508416 must appear, not the 500000 of the settings.
    const nlohmann::json meta =
        nlohmann::json::parse(SigmfMetadata(Settings(), setup, 508416, 1000, "zelcancel 9").dump());
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the rules that were broken.
    EXPECT_EQ(test::SigmfProblems(meta), std::vector<std::string>{});
    const nlohmann::json& g = meta["global"];
    EXPECT_EQ(g["core:datatype"], "ci16_le");
    EXPECT_EQ(g["core:version"], "1.0.0");
    EXPECT_EQ(g["core:sample_rate"].get<double>(), 96000.0);
    EXPECT_EQ(g["core:dataset"], "res_1000_500000.~xqr"); // beside the metadata: the name without its folder
    const std::string description = g["core:description"];
    // Only fragments are looked for, so the wording around them may change. The symbol rate
    // appears with ten significant digits: 599.853515625 becomes 599.8535156.
    for (const char* part : {"in.iq", "-1500 Hz", "bandwidth 800 Hz", "estimated symbol rate 599.8535156 Bd",
                             "modulation code 2", "2^14"}) {
        EXPECT_NE(description.find(part), std::string::npos) << part << " in " << description;
    }
    ASSERT_EQ(meta["captures"].size(), 1u);
    // Two different origins: sample_start counts within the residual, which begins at 0, and
    // global_index counts within the recording, where this residual begins at sample 1000.
    EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
    EXPECT_EQ(meta["captures"][0]["core:global_index"], 1000);
    ASSERT_EQ(meta["annotations"].size(), 1u);
    const nlohmann::json& a = meta["annotations"][0];
    EXPECT_EQ(a["core:sample_start"], 0);
    EXPECT_EQ(a["core:sample_count"], 508416);
    EXPECT_EQ(a["core:freq_lower_edge"].get<double>(), -1900.0);
    EXPECT_EQ(a["core:freq_upper_edge"].get<double>(), -1100.0);
}

TEST(SigmfRules, CatchWhatTheyCheck) {
    // The checker itself: each row breaks one rule of metadata that passes.
    const nlohmann::json good = nlohmann::json::parse(SigmfMetadata(Settings(), {}, 10, 1000, "z").dump());
    // The unchanged metadata must pass first, otherwise a problem found in a row below could have
    // been there before the row's change.
    ASSERT_TRUE(test::SigmfProblems(good).empty());
    struct Case {
        const char* pointer;
        nlohmann::json value;
        const char* why;
    };
    const Case cases[] = {
        {"/global/core:datatype", "ci16", "a 16-bit type needs its byte order"},
        {"/global/core:datatype", "cx16_le", "no such component type"},
        {"/global/core:version", "v1.0.0", "version is X.Y.Z"},
        {"/global/core:sample_rate", "96000", "sample rate is a number"},
        {"/annotations/0/core:sample_count", -1, "counts are unsigned"},
        {"/annotations/0/core:freq_lower_edge", 1e9, "lower edge above the upper"},
        {"/captures/0/core:sample_start", 1.5, "sample start is an unsigned integer"},
        {"/captures", nlohmann::json::object(), "captures is an array"},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh copy, so one broken rule can't hide that another goes
        // unnoticed.
        nlohmann::json bad = good;
        bad[nlohmann::json::json_pointer(c.pointer)] = c.value;
        EXPECT_FALSE(test::SigmfProblems(bad).empty()) << c.why;
    }
    // The rows above can only replace a value; a missing required key needs an erase of its own.
    nlohmann::json noVersion = good;
    noVersion["global"].erase("core:version");
    EXPECT_FALSE(test::SigmfProblems(noVersion).empty());
}

TEST(SigmfMetaPath, SharesTheResidualsBaseName) {
    EXPECT_EQ(SigmfMetaPath("res_0_100.~xqr"), "res_0_100.sigmf-meta");
    // Only the last extension is replaced, so the dot inside "a.b_7_42" stays.
    EXPECT_EQ(SigmfMetaPath("dir/a.b_7_42.~xqr"), "dir/a.b_7_42.sigmf-meta");
    EXPECT_EQ(SigmfMetaPath("plain"), "plain.sigmf-meta");
    // A name that is nothing but an extension is kept whole, as removing it would leave no base
    // name.
    EXPECT_EQ(SigmfMetaPath(".~xqr"), ".~xqr.sigmf-meta");
    EXPECT_EQ(SigmfMetaPath("out/clean.sigmf-data"), "out/clean.sigmf-meta");
    EXPECT_EQ(SigmfMetaPath("clean.cf32"), "clean.sigmf-meta");
    // The dot belongs to the folder, not to the file name, so nothing is cut and the extension is
    // added.
    EXPECT_EQ(SigmfMetaPath("dir.d/clean"), "dir.d/clean.sigmf-meta");
    EXPECT_TRUE(IsConformingDataset("out/clean.sigmf-data"));
    // The name has to end in .sigmf-data; containing it is not enough.
    EXPECT_FALSE(IsConformingDataset("clean.sigmf-data.iq"));
    EXPECT_FALSE(IsConformingDataset("res_0_100.~xqr"));
}

TEST(SigmfMetadata, AConformingPairWithTheRecordingsCentreFrequency) {
    RunSettings s = Settings();
    s.outputPath = "out/clean.sigmf-data";
    s.outputFormat = SampleFormat::kCf32;
    s.input.centreFrequency = 1420.4e6;
    const nlohmann::json meta = nlohmann::json::parse(SigmfMetadata(s, {}, 1000, 1000, "zelcancel 9").dump());
    EXPECT_EQ(test::SigmfProblems(meta), std::vector<std::string>{});
    test::TempDir dir;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the schema check on the next line reads it.
    std::ofstream(dir / "clean.sigmf-meta") << meta.dump(2);
    EXPECT_EQ(test::SchemaProblems(dir / "clean.sigmf-meta"), "");
    EXPECT_FALSE(meta["global"].contains("core:dataset")); // the data file is clean.sigmf-data by its name
    EXPECT_EQ(meta["global"]["core:datatype"], "cf32_le");
    EXPECT_EQ(meta["captures"][0]["core:frequency"].get<double>(), 1420.4e6);
    // The removed band at its radio frequency: the centre plus -1500 Hz +- 400 Hz.
    EXPECT_EQ(meta["annotations"][0]["core:freq_lower_edge"].get<double>(), 1420.4e6 + -1900.0);
    // 1420.4e6 is a whole number that a double holds exactly, so the edges, 1420398100 and
    // 1420398900 Hz, can be compared without tolerance.
    EXPECT_EQ(meta["annotations"][0]["core:freq_upper_edge"].get<double>(), 1420.4e6 + -1100.0);
    // Without a known centre the capture has no frequency and the edges stay relative to it.
    s.input.centreFrequency.reset();
    const nlohmann::json relative = nlohmann::json::parse(SigmfMetadata(s, {}, 1000, 1000, "z").dump());
    EXPECT_FALSE(relative["captures"][0].contains("core:frequency"));
    EXPECT_EQ(relative["annotations"][0]["core:freq_lower_edge"].get<double>(), -1900.0);
}

TEST(SigmfMetadata, APiecePlacesItsOwnResidualInTheRecording) {
    RunSettings s = Settings();
    // The index counts from 1 and is printed as it is: index 2 with count 3 reads "piece 2 of 3".
    s.piece.index = 2;
    s.piece.count = 3;
    // The place in the recording is the argument 170488, not the start of 1000 in the settings,
    // which belongs to the whole stretch.
    const nlohmann::json meta = nlohmann::json::parse(SigmfMetadata(s, {}, 15872, 170488, "z").dump());
    EXPECT_EQ(test::SigmfProblems(meta), std::vector<std::string>{});
    EXPECT_EQ(meta["captures"][0]["core:global_index"], 170488);
    const std::string description = meta["global"]["core:description"];
    EXPECT_NE(description.find("piece 2 of 3, from recording sample 170488"), std::string::npos) << description;
    // A piece that holds no block: no samples, so no place in the recording either.
    const nlohmann::json empty = nlohmann::json::parse(SigmfMetadata(s, {}, 0, std::nullopt, "z").dump());
    EXPECT_EQ(test::SigmfProblems(empty), std::vector<std::string>{});
    EXPECT_FALSE(empty["captures"][0].contains("core:global_index"));
    test::TempDir dir;
    std::ofstream(dir / "empty.sigmf-meta") << empty.dump(2);
    // The schema check shows that a capture may go without its global index.
    EXPECT_EQ(test::SchemaProblems(dir / "empty.sigmf-meta"), "");
}

} // namespace
} // namespace zel

namespace zel {
namespace {

TEST(SigmfCarriedValues, DatetimesMoveAndVersionsCompare) {
    struct Case {
        const char* text;
        std::int64_t nanoseconds;
        const char* moved;
    };
    // The fraction keeps at least the digits it was given and grows only when the shift needs
    // more. 2024 is a leap year, so the fourth row lands on 29 February. The zone stays as written
    // instead of turning into Z. In the sixth row a nanosecond is ten units of the tenth digit, so
    // ...7891 becomes ...7901 and that digit is not lost.
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", 3125000, "2024-05-01T12:00:00.003125Z"},  // microseconds where needed
        {"2024-05-01T12:00:00.5Z", 1000000000, "2024-05-01T12:00:01.5Z"},  // the precision given
        {"2024-12-31T23:59:59.999Z", 2000000, "2025-01-01T00:00:00.001Z"}, // across a year
        {"2024-02-28T23:59:59Z", 1000000001, "2024-02-29T00:00:00.000000001Z"},
        {"2024-05-01T12:00:00+02:00", 60000000000, "2024-05-01T12:01:00+02:00"},
        {"2024-05-01T12:00:00.1234567891Z", 1, "2024-05-01T12:00:00.1234567901Z"},
        {"2024-05-01T12:00:00Z", 0, "2024-05-01T12:00:00Z"},
    };
    for (const Case& c : cases) {
        // A text that can't be moved gives "none", which fails the comparison and names the row
        // instead of throwing.
        EXPECT_EQ(ShiftedDatetime(c.text, c.nanoseconds).value_or("none"), c.moved) << c.text;
    }
    EXPECT_FALSE(ShiftedDatetime("yesterday", 5).has_value());
    EXPECT_EQ(HigherVersion("1.2.5", "1.0.0"), "1.2.5");
    EXPECT_EQ(HigherVersion("0.9.0", "1.0.0"), "1.0.0");
    // The parts are compared as numbers: 10 is above 9, although as text "1.10.0" sorts before
    // "1.9.9".
    EXPECT_EQ(HigherVersion("1.10.0", "1.9.9"), "1.10.0");
    // A text that is not of the form X.Y.Z loses to one that is.
    EXPECT_EQ(HigherVersion("v2", "1.0.0"), "1.0.0");
}

} // namespace
} // namespace zel

#include "driver/sigmf_carried.h"

namespace zel {
namespace {

TEST(SigmfCarriedValues, WhatIsKeptStaysWithinTheBound) {
    std::string text =
        R"({"global": {"core:datatype": "ci16_le", "core:author": "a"}, "captures": [], "annotations": [)";
    // With its 200-character label each annotation takes about 243 bytes, so the thousand of them
    // come to roughly 243000, far above the bound of 20000 used below.
    for (int i = 0; i < 1000; ++i) {
        text += (i ? "," : "") + std::string(R"({"core:sample_start": )") + std::to_string(i) + R"(, "core:label": ")" +
                std::string(200, 'x') + "\"}";
    }
    text += "]}";
    const SigmfCarried all = ReadCarriedMetadata(text);
    EXPECT_FALSE(all.partial);
    EXPECT_EQ(all.annotations.size(), 1000u);
    EXPECT_EQ(all.global["core:author"], "a");
    const SigmfCarried some = ReadCarriedMetadata(text, 20000);
    EXPECT_TRUE(some.partial);
    // About 82 annotations of that length fit into 20000 bytes. The wide limits leave room for how
    // the size is reckoned.
    EXPECT_GT(some.annotations.size(), 10u);
    EXPECT_LT(some.annotations.size(), 100u);
    // The starts count up from 0, so a last start of size - 1 means that the first annotations
    // were kept without a gap.
    EXPECT_EQ(some.annotations.back()["core:sample_start"], some.annotations.size() - 1); // whole, in order
}

} // namespace
} // namespace zel
