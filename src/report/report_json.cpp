/*
 * Turns the figures of a run into JSON text, either as one document or as JSON Lines. ReportHead
 * builds the part known from the settings, BlockEntry one block's row, and ReportTail the part
 * that needs the recorder's totals. ReportWriter takes them in the order Begin, Block for each
 * row, End, and hands each fragment to put_, whose result it returns. In the document form a
 * fragment is not valid JSON by itself: Begin opens the object and the "blocks" array, and End
 * closes both, so the text parses after End has run. In the lines form each call writes a complete
 * record.
 */
#include "report/report_json.h"

#include <cctype>
#include <ctime>

namespace zel {
namespace {

using Json = nlohmann::ordered_json;

// A default Json is null and becomes an object at the first assignment by key. Keys keep the order
// of insertion, so the order of the assignments here and below is the order in the report.
Json PowerPair(double full, double band) {
    Json j;
    j["full_band"] = PowerDbfs(full);
    j["carrier_band"] = PowerDbfs(band);
    return j;
}

// Pairs an argument as it was typed with the value the run took from it. An index past the end of
// `texts` gives a null text and still reports the value, so a short or empty list of texts is
// allowed.
Json Argument(const std::vector<std::string>& texts, std::size_t i, Json value) {
    Json j;
    j["text"] = i < texts.size() ? Json(texts[i]) : Json(nullptr);
    j["value"] = std::move(value);
    return j;
}

Json OrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

} // namespace

// The set of keys depends on the row: index, sample position, counts and power are written for any
// row, the estimates when the row has them, and "enhanced" when its symbol figures are present
// too. A reader has to test for a key rather than expect null.
Json BlockEntry(const BlockRow& row) {
    Json j;
    j["index"] = row.index;
    j["first_sample"] = row.firstSample;
    j["read"] = row.read;
    j["written"] = row.written;
    if (row.hasEstimates) {
        const BlockEstimates& e = row.estimates;
        j["carrier_frequency_hz"] = e.carrierFrequency;
        j["carrier_phase_rad"] = e.carrierPhase;
        // The carrier the block was rebuilt with: the decision-directed refinement in the enhanced chain, the
        // line estimate itself otherwise.
        j["rebuilt_frequency_hz"] = e.rebuiltFrequency;
        j["rebuilt_phase_rad"] = e.rebuiltPhase;
        j["carrier_refined"] = e.carrierRefined;
        j["timing"] = e.timing;
        j["timing_index"] = e.timingIndex;
        j["symbols_decided"] = e.symbolsDecided;
        // Started as an explicit array so that a block without weights gives [] instead of null.
        // Each weight becomes a pair [re, im].
        Json weights = Json::array();
        for (const ComplexValue& w : e.weights) {
            weights.push_back(Json::array({w.re, w.im}));
        }
        j["weights"] = std::move(weights);
        if (e.symbols.present) {
            // What the enhanced chain's symbol steps found.
            const SymbolEstimates& y = e.symbols;
            Json more;
            more["carrier_searched"] = y.carrierSearched;
            more["coherence"] = y.coherence;
            more["window_fitted"] = y.windowFitted;
            more["window_degree"] = y.windowDegree;
            more["window_blocks"] = y.windowBlocks;
            more["timing_fitted"] = y.timingFitted;
            more["timing_fraction"] = y.timingFraction;
            more["symbol_clock_ppm"] = y.symbolClockPpm;
            more["constellation"] = y.constellation.empty() ? Json(nullptr) : Json(y.constellation);
            more["constellation_points"] = y.constellationPoints;
            more["pulse_span_symbols"] = y.pulseSpan;
            more["start_fitted"] = y.startFitted;
            more["end_fitted"] = y.endFitted;
            // The link stages' findings.
            more["pulse_roll_off"] = y.pulseRollOff;
            more["pulse_outside_1_symbol_db"] = y.pulseOutsideDb;
            more["correction_span_symbols"] = y.correctionSpan;
            more["taps_whitened"] = y.tapsWhitened;
            more["gain_track_hz"] = y.gainTrackHz;
            more["segments"] = y.segments;
            more["present_segments"] = y.presentSegments;
            more["amplifier_terms"] = y.amplifierTerms;
            more["gain_track_kept"] = y.gainTrackKept;
            more["gain_track_best_hz"] = y.gainTrackBestHz;
            more["gain_track_score_ratio"] = y.gainTrackRatio;
            more["sample_track_hz"] = y.sampleTrackHz;
            // With no candidates the three alias keys are left out, so zeros are not mistaken for
            // a result.
            if (y.aliasCandidates > 0) {
                more["alias_candidates"] = y.aliasCandidates;
                more["alias_kept"] = y.aliasKept;
                more["alias_residual_db"] = y.aliasResidualDb;
            }
            j["enhanced"] = std::move(more);
        }
    }
    Json power;
    power["received"] = PowerPair(row.receivedPower, row.receivedBandPower);
    power["residual"] = PowerPair(row.residualPower, row.residualBandPower);
    j["power_dbfs"] = std::move(power);
    return j;
}

// The time in whole seconds, such as 2001-02-03T04:05:06Z. That is 20 characters and the
// terminating zero, which fits the 32 of the buffer. gmtime_r fills the caller's struct rather
// than a shared static one, so threads do not disturb each other.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Needs nothing but the source and the settings, so it can be built before the first block is
// processed.
Json ReportHead(const ReportSource& source, const RunSettings& s) {
    Json j;
    j["program"] = source.program;
    j["version"] = source.version;
    j["report_version"] = kReportVersion;
    j["started_at"] = OrNull(source.startedAt);

    // The indices below are the positions of the arguments on the command line, 0 to 9. A change
    // in the order of the arguments must be made here too, or texts end up beside the wrong
    // values.
    const std::vector<std::string>& t = source.argumentTexts;
    Json arguments;
    arguments["input"] = Argument(t, 0, s.inputPath);
    arguments["output_base"] = Argument(t, 1, t.size() > 1 ? Json(t[1]) : Json(nullptr)); // used as it stands
    arguments["sample_rate_hz"] = Argument(t, 2, s.sampleRate);
    arguments["carrier_offset_hz"] = Argument(t, 3, s.carrierOffset);
    arguments["bandwidth_hz"] = Argument(t, 4, s.bandwidth);
    arguments["symbol_rate_bd"] = Argument(t, 5, s.symbolRate);
    arguments["modulation_code"] = Argument(t, 6, s.modulationCode);
    arguments["block_exponent"] = Argument(t, 7, s.blockExponent);
    arguments["start_sample"] = Argument(t, 8, s.startSample);
    // A stream run to its end has no count: "end".
    arguments["sample_count"] = Argument(t, 9, s.toEnd ? Json("end") : Json(s.sampleCount));
    j["arguments"] = std::move(arguments);

    Json options;
    options["threads"] = s.threads;
    options["enhanced"] = s.chain.enhanced;
    options["report"] = OrNull(s.report.jsonPath);
    // Null without a report path, else chosen by the path's ending: "run.jsonl" gives "jsonl" and
    // "run.json" gives "json".
    options["report_form"] = s.report.jsonPath.empty()
                                 ? Json(nullptr)
                                 : Json(ReportFormFor(s.report.jsonPath) == ReportForm::kLines ? "jsonl" : "json");
    options["plot"] = OrNull(s.report.plotPath);
    options["plot_span"] = s.report.plotSpan > 0.0 ? Json(s.report.plotSpan) : Json(nullptr); // null: the default
    options["sigmf"] = s.report.sigmf;
    options["progress"] = s.report.progress;
    // Null when no format was given. The format held in the settings appears in any case under
    // "input" below.
    options["format"] = s.input.formatGiven ? Json(FormatName(s.input.format)) : Json(nullptr);
    options["output_format"] = FormatName(s.outputFormat);
    options["memory_check"] = s.memoryCheck;
    // A count of 0 means the run is not one of several pieces. Index 2 of 4 is written as the
    // string "2/4".
    if (s.piece.count > 0) {
        options["piece"] = std::to_string(s.piece.index) + "/" + std::to_string(s.piece.count);
    } else {
        options["piece"] = nullptr;
    }
    // A margin of 0 is a real setting and is written as 0; a negative one stands for "not given"
    // and becomes null.
    options["piece_margin"] = s.piece.marginBefore >= 0 ? Json(s.piece.marginBefore) : Json(nullptr);
    j["options"] = std::move(options);

    Json input;
    input["path"] = s.inputPath;
    input["name"] = s.inputPath == "-" ? "standard input" : s.inputPath;
    input["data_path"] = OrNull(s.input.dataPath);
    input["format"] = FormatName(s.input.format);
    input["centre_frequency_hz"] = s.input.centreFrequency ? Json(*s.input.centreFrequency) : Json(nullptr);
    j["input"] = std::move(input);
    j["output"] = s.outputPath;
    j["output_format"] = FormatName(s.outputFormat);
    j["mode"] = s.chain.enhanced ? "enhanced" : "standard";
    return j;
}

// Reads the layout, counts and totals from the recorder, so it belongs after the last block:
// called earlier, it would report the figures reached so far.
Json ReportTail(const RunSettings& s, const SetupFigures& setup, const RunRecorder& recorder) {
    Json j;
    const RunLayout& layout = recorder.Layout();
    const RunTotals totals = recorder.Totals();
    Json set;
    set["block_length"] = layout.blockLength;
    set["overlap"] = layout.overlap;
    // A run to the end of a stream has no block count fixed in advance, so this is null; the
    // number reached is in the totals.
    set["blocks_counted"] = layout.toEnd ? Json(nullptr) : Json(layout.blocks);
    set["cutoff_nyquist"] = setup.cutoff;
    set["lowpass_taps"] = setup.lowpassTaps;
    set["symbol_rate_bd"] = setup.symbolRate;
    set["symbol_rate_estimated"] = setup.symbolRateEstimated;
    set["samples_per_symbol"] = setup.samplesPerSymbol;
    set["symbol_locked_rate_hz"] = setup.lockedRate;
    set["resampled_length"] = setup.resampledLength;
    set["pulse_length"] = setup.pulseLength;
    // The edges relative to the recording's centre: an offset of 1000 Hz and a bandwidth of 200 Hz
    // give [900, 1100].
    set["carrier_band_hz"] = Json::array({s.carrierOffset - s.bandwidth * 0.5, s.carrierOffset + s.bandwidth * 0.5});
    j["setup"] = std::move(set);
    if (s.piece.count > 0) {
        // Which samples of the whole stretch's residual this piece's file holds.
        Json piece;
        piece["index"] = s.piece.index;
        piece["of"] = s.piece.count;
        // Empty when there is no first written sample; both positions are then null, since 0 would
        // be a valid position.
        const std::optional<std::int64_t> first = recorder.FirstWrittenSample();
        if (!first) {
            piece["first_sample"] = nullptr;
            piece["whole_residual_offset"] = nullptr;
        } else {
            piece["first_sample"] = *first;                          // in the recording
            // With a stretch that starts at sample 1000 and a piece whose first written sample is
            // 5000, the offset is 4000.
            piece["whole_residual_offset"] = *first - s.startSample; // in the whole stretch's residual
        }
        piece["samples"] = totals.samplesOut;
        j["piece"] = std::move(piece);
    }

    const SampleCounts& counts = recorder.Counts();
    Json samples;
    Json repaired;
    repaired["not_numbers"] = counts.inputRepairs.notNumbers; // read as 0
    repaired["clipped"] = counts.inputRepairs.clipped;        // clipped to full scale
    // The position has a meaning only if something was repaired, hence null otherwise.
    repaired["first"] = counts.inputRepairs.Any() ? Json(counts.inputRepairs.first) : Json(nullptr);
    samples["input_repaired"] = std::move(repaired);
    samples["residual_saturated"] = counts.residualSaturated;
    j["samples"] = std::move(samples);

    // Absolute frequencies, where the recording's centre is known (null where it is not): the carrier offset of
    // the arguments plus the centre, and whether the carrier was given as an absolute frequency.
    Json frequencies;
    const std::optional<double> centre = s.input.centreFrequency;
    frequencies["centre_frequency_hz"] = centre ? Json(*centre) : Json(nullptr);
    frequencies["carrier_frequency_hz"] = centre ? Json(*centre + s.carrierOffset) : Json(nullptr);
    frequencies["carrier_band_hz"] = centre ? Json::array({*centre + (s.carrierOffset - s.bandwidth * 0.5),
                                                           *centre + (s.carrierOffset + s.bandwidth * 0.5)})
                                            : Json(nullptr);
    frequencies["carrier_given_as"] = s.frequencies.carrierAbsolute ? "absolute frequency" : "offset";
    j["frequencies"] = std::move(frequencies);

    Json tot;
    tot["blocks"] = totals.blocks;
    tot["samples_in"] = totals.samplesIn;
    tot["samples_read"] = totals.samplesRead;
    tot["samples_out"] = totals.samplesOut;
    Json power;
    power["received"] = PowerPair(totals.receivedPower, totals.receivedBandPower);
    power["residual"] = PowerPair(totals.residualPower, totals.residualBandPower);
    tot["power_dbfs"] = std::move(power);
    // The power before comes first and the power after second; swapping them would compare the
    // residual with the input the wrong way round.
    tot["carrier_band_drop_db"] = DropDb(totals.receivedBandPower, totals.residualBandPower);
    tot["full_band_drop_db"] = DropDb(totals.receivedPower, totals.residualPower);
    tot["elapsed_seconds"] = totals.elapsedSeconds;
    j["totals"] = std::move(tot);
    return j;
}

// Compares the last six characters with ".jsonl", ignoring case; any other ending selects the
// single document.
ReportForm ReportFormFor(const std::string& path) {
    const std::string_view jsonl = ".jsonl";
    // Keeps the subtraction below from wrapping around. A path that is just ".jsonl" has no name
    // before the ending and counts as kJson.
    if (path.size() <= jsonl.size()) {
        return ReportForm::kJson;
    }
    const std::string_view end = std::string_view(path).substr(path.size() - jsonl.size());
    for (std::size_t i = 0; i < jsonl.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a plain char can
        // hold for bytes outside ASCII, hence the cast.
        if (std::tolower(static_cast<unsigned char>(end[i])) != jsonl[i]) {
            return ReportForm::kJson;
        }
    }
    return ReportForm::kLines;
}

namespace {

// An indent of -1 puts the value on one line, as JSON Lines requires. The replace handler
// substitutes U+FFFD for invalid UTF-8, which a file path may contain; the default handler would
// throw. The library writes infinities and NaN as null.
std::string Dumped(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A value dumped with indent 2 and moved in by `by` spaces (strings never hold a raw newline).
void AppendIndented(std::string& text, const Json& value, std::size_t by) {
    // The first line gets no spaces, because the caller has already placed the text up to it. For
    // a block entry with `by` 4, the braces stand at 4 spaces and its members at 6.
    const std::string dumped = Dumped(value, 2);
    for (const char c : dumped) {
        text += c;
        if (c == '\n') {
            text.append(by, ' ');
        }
    }
}

// The members of an object, each on a line of its own at one level in, separated by commas.
void AppendMembers(std::string& text, const Json& object, bool first) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The comma goes before a member, not after it, so no trailing comma is left. `first`
        // false continues an object that already has members.
        text += first ? "\n  " : ",\n  ";
        first = false;
        // Dumping the key as a JSON string adds the quotes and escapes it where needed.
        text += Dumped(Json(it.key()), -1);
        text += ": ";
        AppendIndented(text, it.value(), 2);
    }
}

// A JSON Lines record: "record" first, then the members of `object`.
std::string Line(const char* record, const Json& object) {
    // Insertion order puts "record" at the front. `object` must not have a key of that name, as
    // its value would replace the record's kind.
    Json line;
    line["record"] = record;
    for (auto it = object.begin(); it != object.end(); ++it) {
        line[it.key()] = it.value();
    }
    return Dumped(line, -1) + "\n";
}

} // namespace

bool ReportWriter::Begin(const Json& head, std::string& error) {
    if (form_ == ReportForm::kLines) {
        return put_(Line("run", head), error);
    }
    // text_ is overwritten by each call and holds just the current fragment, so the report's
    // blocks do not pile up in it.
    text_ = "{";
    AppendMembers(text_, head, true);
    // The leading comma relies on `head` having at least one member, which ReportHead ensures.
    text_ += ",\n  \"blocks\": [";
    return put_(text_, error);
}

bool ReportWriter::Block(const BlockRow& row, std::string& error) {
    if (form_ == ReportForm::kLines) {
        return put_(Line("block", BlockEntry(row)), error);
    }
    // The separator is written ahead of the entry because the writer cannot know whether another
    // block follows.
    text_ = anyBlock_ ? ",\n    " : "\n    ";
    anyBlock_ = true;
    AppendIndented(text_, BlockEntry(row), 4);
    return put_(text_, error);
}

bool ReportWriter::End(const Json& tail, std::string& error) {
    if (form_ == ReportForm::kLines) {
        return put_(Line("end", tail), error);
    }
    // Without blocks the bracket closes at once, giving "blocks": []. With blocks it stands on its
    // own line at the level of the key.
    text_ = anyBlock_ ? "\n  ]" : "]";
    // `first` is false because "blocks" already stands in the object, so the tail's first member
    // needs a comma before it.
    AppendMembers(text_, tail, false);
    text_ += "\n}\n";
    return put_(text_, error);
}

// Gives a whole document the same layout that ReportWriter builds piece by piece: an indent of 2
// and a final newline.
std::string JsonText(const Json& document) { return Dumped(document, 2) + "\n"; }

} // namespace zel
