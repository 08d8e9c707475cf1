// RunOutputs: what a run shows of itself besides the residual, as the options ask (ReportOptions): the report
// (JSON or JSON Lines, report/report_json.h), the spectrum picture, the SigMF metadata and the progress line.
//
// Stage reserves the files' temporary files in the run's OutputCommit before the run; the RunOutputs then watches
// the run as its observer. The report is written as the run goes: its head at RunStarted, each block's entry as the
// block is done, its end at RunFinished, so that its memory stays the same however long the run; the picture and
// the metadata are rendered at the end (RunFinished). The block driver puts the files in place together with the
// residual, as one unit: a run that fails leaves none of them and every old file of their names as it was. A
// report to standard output ("-") goes to an unnamed temporary file as the run goes and is copied out at the end
// of RunFinished, after the other files are made and before anything is put in place, so that a report that cannot
// be written fails the run with nothing replaced. None of this changes a sample of the residual.
//
// The recorder measures powers only for a report or a picture: SigMF metadata needs the counts alone.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/output_files.h"
#include "driver/run_observer.h"
#include "driver/settings.h"
#include "report/progress.h"
#include "report/psd_picture.h"
#include "report/report_json.h"
#include "report/run_record.h"

namespace zel {

// The picture of a finished run: spectra and spectrograms over PlotSpan Hz around the carrier; the title names the
// input ("standard input" for "-") and the power in the carrier's band before and after (totals), the mode and the
// settings below it.
SpectrumPicture PictureOf(const RunSettings& settings, const SetupFigures& setup, const RunRecorder& recorder,
                          const RunTotals& totals);

// The files --report and --plot write: the names given, for a piece with its ".K-of-P" before the extension (as
// the residual's), so that pieces run side by side in one folder write files of their own. Empty for none; the
// report's "-" stays standard output.
std::string ReportTarget(const RunSettings& settings);
std::string PlotTarget(const RunSettings& settings);

// True when the options ask for anything besides the residual.
bool WantsRunOutputs(const ReportOptions& options);

// Refuses output names (the residual, report, picture and metadata) that name a file of the input (the recording;
// for a SigMF recording both its metadata and its samples, whichever was given as INPUT; also through a symbolic
// or hard link), each other, or something that is not a usable file (CheckTargetName); an empty string when they
// are usable. Looks only at names: nothing is opened. Refuses too a --plot-span (with --plot) narrower than the
// picture can show at the run's sample rate (MinPlotSpan), since the rate is known only here for a SigMF
// recording's SAMPLE_RATE of 0.
std::string CheckOutputPaths(const RunSettings& settings);

class RunOutputs : public RunObserver {
public:
    // progressStream: where the progress line goes; files: where the run's files are staged. The run's set-up
    // comes with the blocks' records.
    RunOutputs(const RunSettings& settings, ReportSource source, std::FILE* progressStream, OutputCommit& files);

    // Reserves the temporary files of the report, picture and metadata; false with "cannot create ..." when a
    // folder does not take one.
    bool Stage(std::string& error);

    void RunStarted(const RunLayout& layout) override;
    void BlockDone(const BlockRecord& record) override;
    void RunCounted(const SampleCounts& counts) override;
    std::string RunFinished() override;

    // Ends an open progress line, before a message.
    void EndProgress();

private:
    const RunSettings& settings_;
    ReportSource source_;
    OutputCommit& files_;
    std::unique_ptr<RunRecorder> recorder_;
    std::unique_ptr<ProgressLine> progress_;
    int reportFile_ = -1; // indices in files_; -1 for none
    int plotFile_ = -1;
    int metaFile_ = -1;
    std::unique_ptr<ReportWriter> report_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> reportSpool_{nullptr, std::fclose}; // for standard output
    std::string reportError_; // the first failed write of the report, told by RunFinished
};

} // namespace zel
