#include "report/report_json.h"

namespace zel {
namespace {

using Json = nlohmann::ordered_json;

Json PowerPair(double full, double band) {
    Json j;
    j["full_band"] = PowerDbfs(full);
    j["carrier_band"] = PowerDbfs(band);
    return j;
}

Json Argument(const std::vector<std::string>& texts, std::size_t i, Json value) {
    Json j;
    j["text"] = i < texts.size() ? Json(texts[i]) : Json(nullptr);
    j["value"] = std::move(value);
    return j;
}

Json OrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

} // namespace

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
            more["correction_span_symbols"] = y.correctionSpan;
            more["gain_track_hz"] = y.gainTrackHz;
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

Json ReportJson(const ReportSource& source, const RunSettings& s, const SetupFigures& setup,
                const RunRecorder& recorder) {
    Json j;
    j["program"] = source.program;
    j["version"] = source.version;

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
    arguments["sample_count"] = Argument(t, 9, s.sampleCount);
    j["arguments"] = std::move(arguments);

    Json options;
    options["threads"] = s.threads;
    options["enhanced"] = s.chain.enhanced;
    options["report"] = OrNull(s.report.jsonPath);
    options["plot"] = OrNull(s.report.plotPath);
    options["sigmf"] = s.report.sigmf;
    options["progress"] = s.report.progress;
    j["options"] = std::move(options);
    j["output"] = s.outputPath;
    j["mode"] = s.chain.enhanced ? "enhanced" : "standard";
    if (s.piece.count > 0) {
        // Which samples of the whole stretch's residual this piece's file holds.
        Json piece;
        piece["index"] = s.piece.index;
        piece["of"] = s.piece.count;
        const std::optional<std::int64_t> first = recorder.FirstWrittenSample();
        if (!first) {
            piece["first_sample"] = nullptr;
            piece["whole_residual_offset"] = nullptr;
        } else {
            piece["first_sample"] = *first;                           // in the recording
            piece["whole_residual_offset"] = *first - s.startSample; // in the whole stretch's residual
        }
        piece["samples"] = recorder.Totals().samplesOut;
        j["piece"] = std::move(piece);
    }

    const RunLayout& layout = recorder.Layout();
    Json set;
    set["block_length"] = layout.blockLength;
    set["overlap"] = layout.overlap;
    set["blocks_counted"] = layout.blocks;
    set["cutoff_nyquist"] = setup.cutoff;
    set["lowpass_taps"] = setup.lowpassTaps;
    set["symbol_rate_bd"] = setup.symbolRate;
    set["symbol_rate_estimated"] = setup.symbolRateEstimated;
    set["samples_per_symbol"] = setup.samplesPerSymbol;
    set["symbol_locked_rate_hz"] = setup.lockedRate;
    set["resampled_length"] = setup.resampledLength;
    set["pulse_length"] = setup.pulseLength;
    set["carrier_band_hz"] = Json::array({s.carrierOffset - s.bandwidth * 0.5, s.carrierOffset + s.bandwidth * 0.5});
    j["setup"] = std::move(set);

    Json blocks = Json::array();
    for (const BlockRow& row : recorder.Blocks()) {
        blocks.push_back(BlockEntry(row));
    }
    j["blocks"] = std::move(blocks);

    const RunTotals totals = recorder.Totals();
    Json tot;
    tot["blocks"] = totals.blocks;
    tot["samples_in"] = totals.samplesIn;
    tot["samples_read"] = totals.samplesRead;
    tot["samples_out"] = totals.samplesOut;
    Json power;
    power["received"] = PowerPair(totals.receivedPower, totals.receivedBandPower);
    power["residual"] = PowerPair(totals.residualPower, totals.residualBandPower);
    tot["power_dbfs"] = std::move(power);
    tot["carrier_band_drop_db"] = DropDb(totals.receivedBandPower, totals.residualBandPower);
    tot["full_band_drop_db"] = DropDb(totals.receivedPower, totals.residualPower);
    tot["elapsed_seconds"] = totals.elapsedSeconds;
    j["totals"] = std::move(tot);
    return j;
}

std::string JsonText(const Json& document) {
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace zel
