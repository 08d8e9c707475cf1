// The report of a run (--report), written block by block as the run goes, in one of two forms:
//
//   JSON (any name but *.jsonl, and "-" for standard output): one object, indented by two. Keys in this order:
//     program, version, report_version, started_at, arguments (the ten positional arguments as given and as
//     parsed), options (every option, default or not), input (name, format, centre frequency), output,
//     output_format, mode, blocks (one entry per block, in block order), setup (the run's set-up as the last block
//     saw it), piece (a piece's place, --piece only), samples (what the reading repaired and the writing
//     saturated), totals.
//   JSON Lines (a name ending in .jsonl): one compact object a line, each with "record" first: "run" (the head:
//     the keys before blocks above), then "block" for each block as it is done (a block entry's keys), then "end"
//     (setup, piece, samples, totals). A reader can take each line as it comes, and a run cut short leaves
//     whole lines.
//
// docs/report.schema.json is the JSON Schema of both forms (the whole report, and each line). report_version grows
// when a key changes meaning or goes away; keys may be added within one version.
//
// Powers are in dBFS (0 dB: a full-scale complex tone, |x| = 32767), full band and within the carrier's band
// (carrier offset +- bandwidth/2), of the received samples and of the residual over the samples each block wrote
// (report/run_record.h). A value that does not exist (a block that wrote nothing, the power of silence in dB) is
// null. Strings are written as UTF-8, their bytes that are not (a file name may hold any) as U+FFFD by
// report/utf8_text.h's rule, so that writing a document never fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/block_estimates.h"
#include "driver/settings.h"
#include "report/run_record.h"

namespace zel {

inline constexpr int kReportVersion = 2;

// What identifies the run besides its settings.
struct ReportSource {
    std::string program;                    // "zelcancel"
    std::string version;
    std::vector<std::string> argumentTexts; // the ten positional arguments as given
    std::string startedAt;                  // UTC, ISO 8601 ("2024-05-01T12:00:00Z"); empty: null
};

// The time now, UTC, as ISO 8601 to the second.
std::string UtcNow();

// One block's entry. Another chain mode adds its own per-block figures here (and to BlockRow).
nlohmann::ordered_json BlockEntry(const BlockRow& row);

// The report's parts: what is known before the first block, and what only the end knows.
nlohmann::ordered_json ReportHead(const ReportSource& source, const RunSettings& settings);
nlohmann::ordered_json ReportTail(const RunSettings& settings, const SetupFigures& setup, const RunRecorder& recorder);

enum class ReportForm { kJson, kLines };
// JSON Lines for a name ending in ".jsonl" (any case), JSON otherwise.
ReportForm ReportFormFor(const std::string& path);

// Writes a report through `put` (the bytes in order; false with a message fails the write): Begin once, Block for
// each block, End once. Holds nothing of the blocks it has written.
class ReportWriter {
public:
    using Put = std::function<bool(std::string_view bytes, std::string& error)>;
    ReportWriter(ReportForm form, Put put) : form_(form), put_(std::move(put)) {}

    bool Begin(const nlohmann::ordered_json& head, std::string& error);
    bool Block(const BlockRow& row, std::string& error);
    bool End(const nlohmann::ordered_json& tail, std::string& error);

private:
    ReportForm form_;
    Put put_;
    bool anyBlock_ = false;
    std::string text_; // reused for each piece of text
};

// The text of a report or metadata file: indented by two, ending with a newline (see above for strings).
std::string JsonText(const nlohmann::ordered_json& document);

} // namespace zel
