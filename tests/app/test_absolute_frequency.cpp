// The carrier given by its absolute frequency where the recording's centre is known: the same residual, bit for
// bit, as the run given the offset from the centre; the report and the picture's axis in absolute frequencies.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/run_tool.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::ReadText;
using test::RunZelcancel;
using test::TempDir;
using test::ToolRun;

// A QPSK carrier 1500 Hz below the centre of a 96 kHz recording.
class AbsoluteFrequency : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<ComplexValue> carrier =
            test::Shifted(test::ModulatedCarrier(31000, {40, 6000.0, 3}), -1500.0, 96000.0);
        test::WriteSamples(dir / "in.iq", test::ToRecording(carrier, 200.0));
        ASSERT_EQ(RunZelcancel(dir, "--output relative.iq in.iq - 96000 -1500 3200 2400 2 12 300 30000").exitCode, 0);
        relative = ReadText(dir / "relative.iq");
        ASSERT_FALSE(relative.empty());
    }
    TempDir dir;
    std::string relative;
};

TEST_F(AbsoluteFrequency, EveryWayOfGivingTheCarrierGivesTheRelativeRunsResidual) {
    // A SigMF recording of the same samples that knows its centre.
    std::filesystem::copy_file(dir / "in.iq", dir / "rec.sigmf-data");
    std::ofstream(dir / "rec.sigmf-meta") << R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 96000,
        "core:version": "1.0.0"}, "captures": [{"core:sample_start": 0, "core:frequency": 1545000000}],
        "annotations": []})";
    struct Case {
        const char* line;
        const char* warning; // a part of the one warning line; empty: no warning
    };
    const Case cases[] = {
        {"--center-frequency 1545e6 --carrier-frequency 1544998500 in.iq - 96000 - 3200 2400 2 12 300 30000", ""},
        {"--carrier-frequency=1544.9985e6 --center-frequency 1545000000 in.iq - 96000 - 3200 2400 2 12 300 30000", ""},
        {"--center-frequency 1545e6 in.iq - 96000 1544998500 3200 2400 2 12 300 30000",
         "taken as an absolute frequency: -1500 Hz from the centre 1545000000 Hz"},
        {"--carrier-frequency 1544998500 rec.sigmf-meta - 0 - 3200 2400 2 12 300 30000", ""},
        {"rec.sigmf-data - 0 1544998500 3200 2400 2 12 300 30000", "taken as an absolute frequency"},
        // The centre given as well as the recording's own, the same: no contradiction.
        {"--center-frequency 1545000000 rec.sigmf-meta - 0 -1500 3200 2400 2 12 300 30000", ""},
        // Not whole hertz from the centre: rounded as the positional argument is.
        {"--center-frequency 1545000000.25 --carrier-frequency 1544998500 in.iq - 96000 - 3200 2400 2 12 300 30000",
         "the carrier offset is whole hertz: -1500 Hz"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "absolute.iq");
        const ToolRun run = RunZelcancel(dir, std::string("--output absolute.iq ") + c.line);
        ASSERT_EQ(run.exitCode, 0) << c.line << ": " << run.stderrText;
        if (*c.warning == '\0') {
            EXPECT_EQ(run.stderrText, "") << c.line;
        } else {
            EXPECT_NE(run.stderrText.find(c.warning), std::string::npos) << c.line << ": " << run.stderrText;
            EXPECT_EQ(std::count(run.stderrText.begin(), run.stderrText.end(), '\n'), 1) << run.stderrText;
        }
        EXPECT_TRUE(ReadText(dir / "absolute.iq") == relative) << c.line << ": not the relative run's residual";
    }
}

TEST_F(AbsoluteFrequency, InconsistentFrequenciesAreRefused) {
    std::filesystem::copy_file(dir / "in.iq", dir / "rec.sigmf-data");
    std::ofstream(dir / "rec.sigmf-meta") << R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 96000,
        "core:version": "1.0.0"}, "captures": [{"core:sample_start": 0, "core:frequency": 1545000000}]})";
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"--carrier-frequency 1544998500 in.iq - 96000 - 3200 2400 2 12 300 30000",
         "--carrier-frequency needs the recording's centre frequency: give --center-frequency (a SigMF recording "
         "gives it as core:frequency)"},
        {"--center-frequency 1545e6 --carrier-frequency 1544998500 in.iq - 96000 -1500 3200 2400 2 12 300 30000",
         "--carrier-frequency gives the carrier: give '-' as CARRIER_OFFSET (got '-1500')"},
        {"--center-frequency 1546e6 rec.sigmf-meta - 0 -1500 3200 2400 2 12 300 30000",
         "--center-frequency 1546000000 Hz contradicts the recording's core:frequency 1545000000 Hz"},
        {"--center-frequency 0 in.iq - 96000 -1500 3200 2400 2 12 300 30000",
         "--center-frequency needs a frequency in Hz above 0 (got '0')"},
        {"--carrier-frequency 1.5GHz in.iq - 96000 - 3200 2400 2 12 300 30000",
         "--carrier-frequency needs a frequency in Hz above 0 (got '1.5GHz')"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunZelcancel(dir, std::string("--output absolute.iq ") + c.line);
        EXPECT_EQ(run.exitCode, 2) << c.line;
        EXPECT_EQ(run.stderrText, std::string("zelcancel: ") + c.message + "\n") << c.line;
        EXPECT_FALSE(std::filesystem::exists(dir / "absolute.iq")) << c.line;
    }
    // Without a known centre an offset outside the band stays what it was: relative, with its warning.
    const ToolRun outside = RunZelcancel(dir, "--output x.iq in.iq - 96000 1544998500 3200 2400 2 12 300 30000");
    EXPECT_EQ(outside.exitCode, 0);
    EXPECT_NE(outside.stderrText.find("lies outside the recording's band"), std::string::npos) << outside.stderrText;
    EXPECT_EQ(outside.stderrText.find("absolute"), std::string::npos) << outside.stderrText;
    // With a centre, but far from it too: not absolute either, and the warning says so.
    const ToolRun far = RunZelcancel(dir,
                                     "--center-frequency 1e9 --output y.iq in.iq - 96000 1544998500 3200 2400 2 "
                                     "12 300 30000");
    EXPECT_EQ(far.exitCode, 0);
    EXPECT_NE(far.stderrText.find("is not an absolute frequency within the recording's band either"), std::string::npos)
        << far.stderrText;
}

TEST_F(AbsoluteFrequency, TheReportGivesTheCentreAndTheCarriersFrequency) {
    ASSERT_EQ(RunZelcancel(dir,
                           "--report a.json --center-frequency 1545e6 --output a.iq in.iq - 96000 1544998500 "
                           "3200 2400 2 12 300 30000")
                  .exitCode,
              0);
    const nlohmann::json a = nlohmann::json::parse(ReadText(dir / "a.json"));
    EXPECT_EQ(a["frequencies"]["centre_frequency_hz"].get<double>(), 1545e6);
    EXPECT_EQ(a["frequencies"]["carrier_frequency_hz"].get<double>(), 1544998500.0);
    EXPECT_EQ(a["frequencies"]["carrier_band_hz"], nlohmann::json::array({1544996900.0, 1545000100.0}));
    EXPECT_EQ(a["frequencies"]["carrier_given_as"], "absolute frequency");
    // The arguments as given, the offset the run used.
    EXPECT_EQ(a["arguments"]["carrier_offset_hz"]["text"], "1544998500");
    EXPECT_EQ(a["arguments"]["carrier_offset_hz"]["value"].get<double>(), -1500.0);
    EXPECT_EQ(a["setup"]["carrier_band_hz"], nlohmann::json::array({-3100.0, 100.0}));
    ASSERT_EQ(RunZelcancel(dir, "--report r.json --output r.iq in.iq - 96000 -1500 3200 2400 2 12 300 30000").exitCode,
              0);
    const nlohmann::json r = nlohmann::json::parse(ReadText(dir / "r.json"));
    EXPECT_TRUE(r["frequencies"]["centre_frequency_hz"].is_null());
    EXPECT_TRUE(r["frequencies"]["carrier_frequency_hz"].is_null());
    EXPECT_EQ(r["frequencies"]["carrier_given_as"], "offset");
}

} // namespace
} // namespace zel
