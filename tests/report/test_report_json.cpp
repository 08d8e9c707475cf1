// The JSON report: every section and key, values that read back to the same bits, nulls where there is no value,
// and totals weighted by the written samples.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "report/report_json.h"
#include "support/kept_rows.h"
#include "support/settings.h"

namespace zel {
namespace {

using Json = nlohmann::json;

// The report of a fed recorder as the writer writes it, in either form.
std::string ReportText(ReportForm form, const ReportSource& source, const RunSettings& settings,
                       const SetupFigures& setup, const test::KeptRows& recorder) {
    // The sink appends each chunk and returns true, so no write is refused here. Begin, one Block
    // per row and End run in that order because their chunks, simply joined, have to form one
    // document that parses.
    std::string text;
    ReportWriter writer(form, [&](std::string_view bytes, std::string&) {
        text += bytes;
        return true;
    });
    std::string error;
    EXPECT_TRUE(writer.Begin(ReportHead(source, settings), error));
    for (const BlockRow& row : recorder.Blocks()) {
        EXPECT_TRUE(writer.Block(row, error));
    }
    EXPECT_TRUE(writer.End(ReportTail(settings, setup, recorder), error));
    return text;
}

// No bandwidth is set here. The band edges expected below, -1900 and -1100 Hz, are the offset of
// -1500 Hz plus and minus half of 800 Hz, so a change of the offset moves them too.
RunSettings Settings() {
    RunSettings s = test::Settings()
                        .Input("in.iq")
                        .Output("res_7_42.~xqr")
                        .Rate(8000)
                        .Offset(-1500.0)
                        .SymbolRate(0.0)
                        .L(10)
                        .Start(7)
                        .Count(42)
                        .Threads(2);
    // Only the JSON path is set among the report's outputs; options.plot is expected to be null
    // for that reason.
    s.report.jsonPath = "r.json";
    return s;
}

// Two blocks fed to a recorder: block 0 writes 64 samples of a constant 100 + 0j (received) and 10 + 0j
// (residual), enough for the carrier's band (+-400 Hz at 8 kHz) to hold the window's main lobe around 0 Hz;
// block 1 writes nothing.
struct FedRecorder {
    // The constructor plays the part of a run: layout, blocks in order, then the end. The
    // estimates are its own locals, and the record points at them just for the two BlockDone
    // calls.
    FedRecorder() : recorder(Settings(), false) {
        // The first figure is the number of blocks counted before the run, which
        // setup.blocks_counted reports; it matches the two BlockDone calls below.
        recorder.RunStarted(RunLayout{2, 1024, 32});
        BlockEstimates e;
        e.carrierFrequency = 0.1 + 0.2; // a value with no short decimal form
        e.carrierPhase = -1.0 / 3.0;
        e.timing = 2.5;
        e.timingIndex = 3;
        e.symbolsDecided = 17;
        e.weights = {{1.0, -2.0}, {0.5, 0.25}};
        // 66 samples match r.read below and cover the 64 written from offset 0. The buffer is
        // filled before data() is taken, since a later assign could move it and leave the record's
        // pointer dangling.
        received.assign(66, ComplexValue{100.0, 0.0});
        SymbolEstimates y;
        y.present = true;
        y.carrierSearched = true;
        y.coherence = 0.1 + 0.7;
        y.windowFitted = true;
        y.windowDegree = 2;
        y.windowBlocks = 9;
        y.timingFitted = true;
        y.timingFraction = 0.37;
        y.symbolClockPpm = -15.25;
        y.constellation = "rings";
        y.constellationPoints = 16;
        y.pulseSpan = 16;
        // Only the end is marked as fitted. The report must then show start_fitted false and
        // end_fitted true, so swapping the two would be noticed.
        y.endFitted = true;
        y.pulseRollOff = 0.25;
        y.pulseOutsideDb = -17.5;
        y.correctionSpan = 2.5;
        y.tapsWhitened = true;
        y.sampleTrackHz = 24000.0;
        y.gainTrackHz = 20.0;
        y.segments = 26;
        y.presentSegments = 19;
        y.amplifierTerms = 6;
        y.gainTrackKept = true;
        y.gainTrackBestHz = 20.0;
        y.gainTrackRatio = 0.375;
        y.aliasCandidates = 3;
        y.aliasKept = -1;
        y.aliasResidualDb = {-30.5, -12.0, -11.25};
        // The copy is taken after e is filled, so block 1 carries the same standard figures plus
        // y. e itself never gets y, which is why block 0 must have no "enhanced" object.
        BlockEstimates enhanced = e;
        enhanced.symbols = y;
        residual.assign(66, ComplexValue{10.0, 0.0});
        BlockRecord r;
        r.index = 0;
        r.firstSample = 7;
        r.read = 66;
        r.writtenOffset = 0;
        r.written = 64;
        r.estimates = &e;
        r.received = received.data();
        r.residual = residual.data();
        recorder.BlockDone(r);
        // The record is reused: read stays at 66 and both sample pointers stay set, so block 1
        // counts as read although it writes nothing.
        r.index = 1;
        // Block 1 starts one block less the overlap of 32 after block 0: 7 + (66 - 32) = 41. Its
        // 66 samples end at 106, which gives the totals their 100 samples in.
        r.firstSample = 41;
        r.written = 0;
        r.writtenOffset = 1;
        r.estimates = &enhanced;
        recorder.BlockDone(r);
        recorder.RunFinished();
    }
    // Members are built in this order and destroyed in reverse, so the sample buffers outlive the
    // recorder that was handed pointers into them.
    std::vector<ComplexValue> received, residual;
    test::KeptRows recorder;
};

// The figures are set by hand and no chain runs, so each expected value can be read off here. The
// argument texts differ on purpose from the settings ("8000x" against 8000, "007" against 7) to
// show which of the two a key is taken from.
Json Report(const FedRecorder& fed) {
    SetupFigures setup;
    setup.cutoff = 0.135;
    setup.lowpassTaps = 33;
    setup.symbolRate = 600.5;
    setup.symbolRateEstimated = true;
    // The figures agree with each other: 28 samples per symbol at 600.5 Bd make the locked rate of
    // 16814 Hz, and a block of 1024 samples at 8000 Hz becomes 1024 * 16814 / 8000 = 2152 after
    // rounding down.
    setup.samplesPerSymbol = 28;
    setup.lockedRate = 16814.0;
    setup.resampledLength = 2152;
    setup.pulseLength = 1401;
    const ReportSource source{"zelcancel",
                              "9.9.9",
                              {"in.iq", "res", "8000x", "-1500", "800", "0", "2", "10", "007", "+42"},
                              "2024-05-01T12:00:00Z"};
    // Written and read back as a file would be.
    return Json::parse(ReportText(ReportForm::kJson, source, Settings(), setup, fed.recorder));
}

TEST(ReportJson, ArgumentsOptionsAndSetUp) {
    const FedRecorder fed;
    const Json j = Report(fed);
    EXPECT_EQ(j["program"], "zelcancel");
    EXPECT_EQ(j["version"], "9.9.9");
    // The text is the argument as typed and the value is what the run used, so the stray "x"
    // survives in one and not in the other.
    EXPECT_EQ(j["arguments"]["sample_rate_hz"]["text"], "8000x");
    EXPECT_EQ(j["arguments"]["sample_rate_hz"]["value"], 8000);
    EXPECT_EQ(j["arguments"]["start_sample"]["text"], "007");
    EXPECT_EQ(j["arguments"]["start_sample"]["value"], 7);
    EXPECT_EQ(j["arguments"]["carrier_offset_hz"]["value"].get<double>(), -1500.0);
    EXPECT_EQ(j["arguments"]["output_base"]["value"], "res");
    // One entry for each of the ten strings given to the source; an argument dropped or added
    // without its key shows up here.
    EXPECT_EQ(j["arguments"].size(), 10u);
    EXPECT_EQ(j["output"], "res_7_42.~xqr");
    EXPECT_EQ(j["options"]["threads"], 2);
    EXPECT_EQ(j["options"]["report"], "r.json");
    EXPECT_TRUE(j["options"]["plot"].is_null());
    EXPECT_EQ(j["options"]["enhanced"], false);
    const Json& s = j["setup"];
    EXPECT_EQ(s["lowpass_taps"], 33);
    EXPECT_EQ(s["symbol_rate_bd"].get<double>(), 600.5);
    EXPECT_EQ(s["symbol_rate_estimated"], true);
    EXPECT_EQ(s["samples_per_symbol"], 28);
    EXPECT_EQ(s["symbol_locked_rate_hz"].get<double>(), 16814.0);
    EXPECT_EQ(s["resampled_length"], 2152);
    EXPECT_EQ(s["pulse_length"], 1401);
    EXPECT_EQ(s["blocks_counted"], 2);
    EXPECT_EQ(s["carrier_band_hz"], Json::array({-1900.0, -1100.0}));
}

TEST(ReportJson, BlocksReadBackToTheSameBits) {
    const FedRecorder fed;
    const Json j = Report(fed);
    ASSERT_EQ(j["blocks"].size(), 2u);
    const Json& b = j["blocks"][0];
    EXPECT_EQ(b["index"], 0);
    EXPECT_EQ(b["first_sample"], 7);
    EXPECT_EQ(b["read"], 66);
    EXPECT_EQ(b["written"], 64);
    // Compared without tolerance: 0.1 + 0.2 is 0.30000000000000004 as a double, so a report
    // rounded to 15 digits would read back as 0.3 and fail.
    EXPECT_EQ(b["carrier_frequency_hz"].get<double>(), 0.1 + 0.2);
    EXPECT_EQ(b["carrier_phase_rad"].get<double>(), -1.0 / 3.0);
    EXPECT_EQ(b["timing"].get<double>(), 2.5);
    EXPECT_EQ(b["timing_index"], 3);
    EXPECT_EQ(b["symbols_decided"], 17);
    // Each complex weight is a pair, real part first, and the order of the weights is kept.
    EXPECT_EQ(b["weights"], Json::parse("[[1.0, -2.0], [0.5, 0.25]]"));
    EXPECT_FALSE(b.contains("enhanced")); // the standard chain's record
    // The enhanced chain's findings, in an object of their own.
    const Json& y = j["blocks"][1]["enhanced"];
    EXPECT_EQ(y["carrier_searched"], true);
    EXPECT_EQ(y["coherence"].get<double>(), 0.1 + 0.7);
    EXPECT_EQ(y["window_fitted"], true);
    EXPECT_EQ(y["window_degree"], 2);
    EXPECT_EQ(y["window_blocks"], 9);
    EXPECT_EQ(y["timing_fitted"], true);
    EXPECT_EQ(y["timing_fraction"].get<double>(), 0.37);
    EXPECT_EQ(y["symbol_clock_ppm"].get<double>(), -15.25);
    EXPECT_EQ(y["constellation"], "rings");
    EXPECT_EQ(y["constellation_points"], 16);
    EXPECT_EQ(y["pulse_span_symbols"], 16);
    EXPECT_EQ(y["start_fitted"], false);
    EXPECT_EQ(y["end_fitted"], true);
    EXPECT_EQ(y["pulse_roll_off"].get<double>(), 0.25);
    EXPECT_EQ(y["pulse_outside_1_symbol_db"].get<double>(), -17.5);
    EXPECT_EQ(y["correction_span_symbols"].get<double>(), 2.5);
    EXPECT_EQ(y["taps_whitened"], true);
    EXPECT_EQ(y["sample_track_hz"], 24000.0);
    EXPECT_EQ(y["gain_track_hz"].get<double>(), 20.0);
    EXPECT_EQ(y["segments"], 26);
    EXPECT_EQ(y["present_segments"], 19);
    EXPECT_EQ(y["alias_candidates"], 3);
    EXPECT_EQ(y["alias_kept"], -1);
    EXPECT_EQ(y["alias_residual_db"], Json::parse("[-30.5, -12.0, -11.25]"));
    EXPECT_EQ(y["amplifier_terms"], 6);
    EXPECT_EQ(y["gain_track_kept"], true);
    EXPECT_EQ(y["gain_track_best_hz"].get<double>(), 20.0);
    EXPECT_EQ(y["gain_track_score_ratio"].get<double>(), 0.375);
    // The 28 keys are the ones checked above, so a key added to the report without a check here
    // fails the test.
    EXPECT_EQ(y.size(), 28u);
    // A constant 100 is all at 0 Hz: full band and carrier band alike; 10 is 20 dB lower.
    const double received = PowerDbfs(10000.0);
    // The mean of 64 equal squares of 100 is exactly 10000, so the full band can be compared
    // exactly. The carrier band is measured through a window and gets a tolerance.
    EXPECT_EQ(b["power_dbfs"]["received"]["full_band"].get<double>(), received);
    EXPECT_NEAR(b["power_dbfs"]["received"]["carrier_band"].get<double>(), received, 1e-9);
    EXPECT_NEAR(b["power_dbfs"]["residual"]["carrier_band"].get<double>(), received - 20.0, 1e-9);
    // Nothing written: no powers.
    const Json& empty = j["blocks"][1];
    EXPECT_EQ(empty["written"], 0);
    // Block 1 has valid samples behind its pointers, so the nulls come from written being 0 and
    // not from missing data.
    EXPECT_TRUE(empty["power_dbfs"]["received"]["full_band"].is_null());
    EXPECT_TRUE(empty["power_dbfs"]["residual"]["carrier_band"].is_null());
}

TEST(ReportJson, Totals) {
    const FedRecorder fed;
    const Json t = Report(fed)["totals"];
    EXPECT_EQ(t["blocks"], 2);
    // Both blocks count as read, 66 + 66, while only block 0 adds to samples_out.
    EXPECT_EQ(t["samples_read"], 132);
    EXPECT_EQ(t["samples_out"], 64);
    EXPECT_EQ(t["samples_in"], 100); // samples 7 ... 106
    // Powers are weighted by the written samples, so block 1 has weight 0 and the totals equal
    // block 0's: 10000 against 100 is a ratio of 100, or 20 dB.
    EXPECT_NEAR(t["carrier_band_drop_db"].get<double>(), 20.0, 1e-9);
    EXPECT_NEAR(t["full_band_drop_db"].get<double>(), 20.0, 1e-12);
    EXPECT_EQ(t["power_dbfs"]["received"]["full_band"].get<double>(), PowerDbfs(10000.0));
    // The time depends on the machine, so only its sign can be checked.
    EXPECT_GE(t["elapsed_seconds"].get<double>(), 0.0);
}

// The logarithm of zero power is minus infinity, which JSON has no number for, so the report has
// to give null.
TEST(ReportJson, SilenceHasNoDecibels) {
    test::KeptRows recorder(Settings(), false);
    recorder.RunStarted(RunLayout{1, 1024, 32});
    const std::vector<ComplexValue> zeros(16, ComplexValue{0.0, 0.0});
    BlockRecord r;
    r.read = 16;
    // All 16 samples are written, so here the nulls come from the zero power and not from an empty
    // block.
    r.written = 16;
    r.received = zeros.data();
    r.residual = zeros.data();
    recorder.BlockDone(r);
    const Json j = Json::parse(ReportText(ReportForm::kJson, {}, Settings(), {}, recorder));
    EXPECT_TRUE(j["blocks"][0]["power_dbfs"]["received"]["full_band"].is_null());
    // Without estimates the key is absent altogether, unlike the powers, which keep their keys and
    // read null.
    EXPECT_FALSE(j["blocks"][0].contains("carrier_frequency_hz")); // no estimates were given
    EXPECT_TRUE(j["totals"]["carrier_band_drop_db"].is_null());
}

// Names are bytes: a report of a recording whose name is not UTF-8 is written all the same, with U+FFFD for each
// ill-formed part, and reads back as JSON.
TEST(JsonText, WritesNamesThatAreNotUtf8WithReplacements) {
    RunSettings s = Settings();
    // The byte E9 announces a three-byte UTF-8 sequence, but a full stop follows, so it is
    // ill-formed. FF in the path below can't occur in UTF-8 at all.
    s.inputPath = "caf\xe9.iq";
    s.report.jsonPath = "r\xff.json";
    test::KeptRows recorder(s, false);
    // No blocks are fed, so this also shows that a report with an empty block list is complete
    // JSON.
    recorder.RunStarted(RunLayout{0, 1024, 32});
    // The name reaches the report twice, as the argument's text and through the settings, and both
    // ways need the replacement.
    const std::string text = ReportText(ReportForm::kJson, {"zelcancel", "1", {"caf\xe9.iq"}, ""}, s, {}, recorder);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const Json j = Json::parse(text);
    // EF BF BD is U+FFFD in UTF-8; one bad byte gives one such character and the bytes around it
    // stay.
    EXPECT_EQ(j["arguments"]["input"]["text"], "caf\xef\xbf\xbd.iq");
    EXPECT_EQ(j["arguments"]["input"]["value"], "caf\xef\xbf\xbd.iq");
    EXPECT_EQ(j["options"]["report"], "r\xef\xbf\xbd.json");
    EXPECT_EQ(j["output"], "res_7_42.~xqr");
}

} // namespace
} // namespace zel
