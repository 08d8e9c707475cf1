// The JSON report of a run (--report): the arguments as given and as parsed, the run's set-up, one entry per
// block and the totals.
//
// Powers are in dBFS (0 dB: a full-scale complex tone, |x| = 32767), full band and within the carrier's band
// (carrier offset +- bandwidth/2), of the received samples and of the residual over the samples each block wrote
// (report/run_record.h). A value that does not exist (a block that wrote nothing, the power of silence in dB) is
// null. Keys keep the order in which they are written.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/block_estimates.h"
#include "driver/settings.h"
#include "report/run_record.h"

namespace zel {

// What identifies the run besides its settings.
struct ReportSource {
    std::string program;                    // "zelcancel"
    std::string version;
    std::vector<std::string> argumentTexts; // the ten positional arguments as given
};

// One block's entry. Another chain mode adds its own per-block figures here (and to BlockRow).
nlohmann::ordered_json BlockEntry(const BlockRow& row);

nlohmann::ordered_json ReportJson(const ReportSource& source, const RunSettings& settings,
                                  const SetupFigures& setup, const RunRecorder& recorder);

// The text of a report or metadata file: indented by two, ending with a newline. Strings are written as UTF-8,
// their bytes that are not (a file name may hold any) as U+FFFD by report/utf8_text.h's rule, so that writing a
// document never fails.
std::string JsonText(const nlohmann::ordered_json& document);

} // namespace zel
