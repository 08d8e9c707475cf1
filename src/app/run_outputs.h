// RunOutputs: what a run shows of itself besides the residual, as the options ask (ReportOptions): the JSON
// report, the spectrum picture, the SigMF metadata and the progress line.
//
// It watches the run as its observer. At the end of the run (RunFinished, before the residual is put in place)
// it renders the files into temporary files beside their targets; Commit, called after the residual is in place,
// renames them. A run that fails leaves none of them: temporary files are removed when the RunOutputs goes, and
// Commit takes back what it placed if a later rename fails. None of this changes a sample of the residual.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/framing.h"
#include "driver/settings.h"
#include "report/pending_file.h"
#include "report/progress.h"
#include "report/report_json.h"
#include "report/run_record.h"

namespace zel {

// True when the options ask for anything besides the residual.
bool WantsRunOutputs(const ReportOptions& options);

// Refuses report, picture and metadata paths that name the input, the residual, each other, or a folder; an
// empty string when they are usable.
std::string CheckOutputPaths(const RunSettings& settings);

class RunOutputs : public RunObserver {
public:
    // progressStream: where the progress line goes. The run's set-up comes with the blocks' records.
    RunOutputs(const RunSettings& settings, ReportSource source, std::FILE* progressStream);

    void RunStarted(const RunLayout& layout) override;
    void BlockDone(const BlockRecord& record) override;
    std::string RunFinished() override;

    // Puts the rendered files in place; on failure nothing of them is left and error says why.
    bool Commit(std::string& error);
    // Removes what Commit placed (when the run fails after it).
    void TakeBack();
    // Ends an open progress line, before a message.
    void EndProgress();

private:
    const RunSettings& settings_;
    ReportSource source_;
    std::unique_ptr<RunRecorder> recorder_;
    std::unique_ptr<ProgressLine> progress_;
    std::vector<std::unique_ptr<PendingFile>> files_;
    std::vector<std::string> placed_;
};

} // namespace zel
