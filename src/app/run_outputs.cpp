/*
 * Produces what a run yields besides the residual: a report, a spectrum picture, SigMF metadata
 * and a progress line. Free functions turn the settings into target names, refuse names that
 * clash, and build the picture's data from the recorder's spectra. RunOutputs then follows the
 * run: Stage opens the targets and creates the report writer, so it has to precede RunStarted.
 * Block records pass through the recorder, from which the report, the picture and the metadata are
 * drawn. A report error met during the run is kept in reportError_ and comes out of RunFinished,
 * which writes the remaining files and copies a report for standard output last.
 */
#include "app/run_outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/command_line.h"
#include "driver/quoted_name.h"
#include "driver/sigmf_recording.h"
#include "dsp/modulation.h"
#include "report/psd_picture.h"
#include "report/sigmf.h"

namespace zel {
namespace {

// The same file: both exist and are one file, or both name the same place.
bool SamePlace(const std::string& a, const std::string& b) {
    // This settles the case of two existing names, links included. An output that does not exist
    // yet gives false or an error here, and the names are compared instead.
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) {
        return true;
    }
    // Made absolute first, because a relative name whose beginning does not exist would stay
    // relative. In /data, "x.json" and "./sub/../x.json" both become /data/x.json, even when sub
    // does not exist.
    const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec);
    if (ec) {
        return a == b;
    }
    const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec);
    return ec ? a == b : pa == pb;
}

// A power in dBFS to a tenth; "n/a" where there is none (no samples, silence).
std::string DbfsText(double power) {
    const double db = PowerDbfs(power);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", db);
    return std::isfinite(db) ? text : "n/a";
}

// The input as the picture names it: its file name, "standard input" for "-".
std::string InputName(const std::string& path) {
    return path == "-" ? "standard input" : std::filesystem::path(path).filename().string();
}

// At most ten significant digits without trailing zeros: 48000.0 gives "48000", while 12345678901
// gives "1.23456789e+10".
std::string Number(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string Hz(double value) { return Number(value) + " Hz"; }

// What the modulation codes decide, for the picture's title.
std::string ModulationName(int code) { return ModulationOf(code).name; }

PictureTrace Trace(const ZoomedSpectra& spectra, double shift) {
    return TraceFromBins(spectra.Frequencies(), spectra.Average(), shift);
}

// Frequencies are moved by the carrier offset here, so the powers are taken with a shift of 0.
// Times count from the recording's start, not the run's: start sample 96000 at 48000 Hz puts the
// first row at 2 s.
SpectrogramPanel Panel(const ZoomedSpectra& spectra, const RunSettings& s) {
    SpectrogramPanel panel;
    const double rate = static_cast<double>(s.sampleRate);
    for (const double f : spectra.Frequencies()) {
        panel.frequency.push_back(f + s.carrierOffset);
    }
    for (const std::vector<double>& row : spectra.Rows()) {
        panel.powerDb.push_back(TraceFromBins(spectra.Frequencies(), row, 0.0).powerDb);
    }
    panel.firstSeconds = static_cast<double>(s.startSample) / rate;
    panel.secondsPerRow = static_cast<double>(spectra.SamplesPerRow()) / rate;
    return panel;
}

} // namespace

// Both spectra pointers are dereferenced, so the recorder must have been made to keep spectra.
// RunFinished calls this only with a plot path, the condition under which the constructor asks for
// them.
SpectrumPicture PictureOf(const RunSettings& s, const SetupFigures& setup, const RunRecorder& recorder,
                          const RunTotals& totals) {
    SpectrumPicture picture;
    picture.sampleRate = static_cast<double>(s.sampleRate);
    // An offset of -1500 Hz with a bandwidth of 4000 Hz gives a band from -3500 to 500 Hz. The
    // visible span below is centred on the carrier in the same way.
    picture.bandLow = s.carrierOffset - s.bandwidth * 0.5;
    picture.bandHigh = s.carrierOffset + s.bandwidth * 0.5;
    const ZoomedSpectra& received = *recorder.ReceivedSpectra();
    const ZoomedSpectra& residual = *recorder.ResidualSpectra();
    const double span = PlotSpan(picture.sampleRate, s.bandwidth, s.symbolRate, s.report.plotSpan);
    picture.spanLow = s.carrierOffset - span * 0.5;
    picture.spanHigh = s.carrierOffset + span * 0.5;
    picture.binWidth = received.BinWidth();
    picture.centreFrequency = s.input.centreFrequency;
    // The spectra were taken at the carrier's baseband: move them back to the recording's centre.
    picture.input = Trace(received, s.carrierOffset);
    picture.residual = Trace(residual, s.carrierOffset);
    picture.before = Panel(received, s);
    picture.after = Panel(residual, s);
    // What the band's power measures: the carrier's and everything else there (weak signals, noise). How far the
    // carrier itself fell would need the residual without the carrier, which a run does not have.
    picture.title = InputName(s.inputPath) + ": power in the carrier's band " + DbfsText(totals.receivedBandPower) +
                    " -> " + DbfsText(totals.residualBandPower) + "; what remains there: weak signals and noise";
    const std::string symbolRate =
        setup.symbolRate > 0.0
            ? Number(setup.symbolRate) + " Bd" + (setup.symbolRateEstimated ? " (estimated)" : "")
            : "symbol rate not known";
    picture.subtitle = std::string(s.chain.enhanced ? "enhanced" : "standard") + " mode: " +
                       ModulationName(s.modulationCode) + " (code " + std::to_string(s.modulationCode) + "), " +
                       symbolRate + ", carrier at " + Hz(s.carrierOffset) + ", bandwidth " + Hz(s.bandwidth) +
                       ", blocks of 2^" + std::to_string(s.blockExponent) + ", " + Hz(picture.sampleRate) +
                       ", from sample " + std::to_string(s.startSample);
    return picture;
}

// Empty means no report. For piece 2 of 5 "r.json" becomes "r.2-of-5.json"; "-" comes back
// unchanged, which CheckOutputPaths and Stage rely on to recognise standard output.
std::string ReportTarget(const RunSettings& s) {
    return s.report.jsonPath.empty() ? std::string() : PieceName(s.report.jsonPath, s.piece);
}

std::string PlotTarget(const RunSettings& s) {
    return s.report.plotPath.empty() ? std::string() : PieceName(s.report.plotPath, s.piece);
}

// Progress counts here although it makes no file; the constructor creates no recorder for it
// alone.
bool WantsRunOutputs(const ReportOptions& o) {
    return !o.jsonPath.empty() || !o.plotPath.empty() || o.sigmf || o.progress;
}

// Returns the first problem as a message, or an empty string when the names can be used. It only
// compares and checks names; opening the targets is left to RunOutputs::Stage.
std::string CheckOutputPaths(const RunSettings& s) {
    // The recording's own files: the name given and, for a SigMF recording, both its metadata and the file its
    // samples are in, whichever of the two names was given. Each is compared as a file (device and inode, through
    // links) and as a place.
    struct InputFile {
        std::string path;
        const char* what;
    };
    std::vector<InputFile> inputs;
    if (s.inputPath != "-") {
        if (IsSigmfName(s.inputPath)) {
            // ".sigmf-meta" and ".sigmf-data" are both 11 characters long, so one cut serves
            // either name: "cap.sigmf-data" has 14 characters and leaves "cap".
            const std::string base = s.inputPath.substr(0, s.inputPath.size() - std::strlen(".sigmf-meta"));
            inputs.push_back({base + ".sigmf-meta", "the input recording's metadata"});
            inputs.push_back(
                {s.input.dataPath.empty() ? base + ".sigmf-data" : s.input.dataPath, "the input recording"});
        } else {
            inputs.push_back({s.inputPath, "the input recording"});
        }
    }
    // What the name is of the input; null when it is none of its files.
    const auto inputFile = [&](const std::string& path) -> const char* {
        for (const InputFile& input : inputs) {
            if (SamePlace(path, input.path)) {
                return input.what;
            }
        }
        return nullptr;
    };
    if (s.outputPath != "-") {
        std::string problem = CheckTargetName(s.outputPath, "output");
        const char* input = problem.empty() ? inputFile(s.outputPath) : nullptr;
        if (input != nullptr) {
            problem = "output " + Quoted(s.outputPath) + " is " + input + "; choose another output name";
        }
        if (!problem.empty()) {
            return problem;
        }
    }
    // A span of 0 or less skips this test. The message gives the least span at this sample rate,
    // so the user can correct the option without trying values.
    if (!s.report.plotPath.empty() && s.report.plotSpan > 0.0) {
        const double rate = static_cast<double>(s.sampleRate);
        const double least = MinPlotSpan(rate);
        if (s.report.plotSpan < least) {
            return "--plot-span " + Number(s.report.plotSpan) + " Hz is narrower than the picture can show at " +
                   Number(rate) + " Hz: give at least " + Number(least) + " Hz (" + std::to_string(kMinSpanBins) +
                   " bins of " + Number(least / kMinSpanBins) + " Hz)";
        }
    }
    struct Named {
        const char* option;
        std::string path;
    };
    std::vector<Named> outputs;
    const std::string report = ReportTarget(s);
    if (!report.empty() && report != "-") {
        outputs.push_back({"--report", report});
    }
    if (!s.report.plotPath.empty()) {
        outputs.push_back({"--plot", PlotTarget(s)});
    }
    if (s.report.sigmf) {
        outputs.push_back({"--sigmf", SigmfMetaPath(s.outputPath)});
    }
    // Comparing each entry with the earlier ones covers every pair once. The message therefore
    // names the later option first and the earlier one as the file it collides with.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Named& o = outputs[i];
        if (const char* input = inputFile(o.path)) {
            return std::string(o.option) + " file " + Quoted(o.path) + " is " + input + "; choose another name";
        }
        if (s.outputPath != "-" && SamePlace(o.path, s.outputPath)) {
            return std::string(o.option) + " file " + Quoted(o.path) + " is the residual's name; choose another name";
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (SamePlace(o.path, outputs[j].path)) {
                return std::string(o.option) + " file " + Quoted(o.path) + " is also the " + outputs[j].option +
                       " file; choose another name";
            }
        }
        // Tested after the clashes, so a name that fails both ways is reported as a clash.
        const std::string problem = CheckTargetName(o.path, std::string(o.option) + " file");
        if (!problem.empty()) {
            return problem;
        }
    }
    return {};
}

// The recorder exists whenever a report, a picture or metadata is wanted, and the later steps
// depend on that. A start time already in the source is kept; an empty one is set to the time of
// construction.
RunOutputs::RunOutputs(const RunSettings& settings, ReportSource source, std::FILE* progressStream,
                       OutputCommit& files)
    : settings_(settings), source_(std::move(source)), files_(files) {
    const ReportOptions& o = settings.report;
    if (!o.jsonPath.empty() || !o.plotPath.empty() || o.sigmf) {
        recorder_ =
            std::make_unique<RunRecorder>(settings, !o.plotPath.empty(), !o.jsonPath.empty() || !o.plotPath.empty());
    }
    if (o.progress) {
        progress_ = std::make_unique<ProgressLine>(progressStream);
    }
    if (source_.startedAt.empty()) {
        source_.startedAt = UtcNow();
    }
}

bool RunOutputs::Stage(std::string& error) {
    const ReportOptions& o = settings_.report;
    const std::string report = ReportTarget(settings_);
    if (!report.empty()) {
        if (report == "-") {
            // A report for standard output is spooled, so nothing of it appears there if the run
            // fails before the copy in RunFinished.
            reportSpool_.reset(std::tmpfile());
            if (!reportSpool_) {
                error = std::string("cannot create a temporary file for the report: ") + std::strerror(errno);
                return false;
            }
        } else if ((reportFile_ = files_.Stage(report, error)) < 0) {
            return false;
        }
        // The lambda holds this object's address, so the object must stay where it is as long as
        // report_ may write. The destination is looked up on each call: the spool if there is one,
        // otherwise the staged file.
        const auto put = [this](std::string_view bytes, std::string& message) {
            if (reportSpool_) {
                if (std::fwrite(bytes.data(), 1, bytes.size(), reportSpool_.get()) != bytes.size()) {
                    message = std::string("cannot write the report: ") + std::strerror(errno);
                    return false;
                }
                return true;
            }
            return files_.Write(reportFile_, bytes.data(), bytes.size(), message);
        };
        report_ = std::make_unique<ReportWriter>(ReportFormFor(report), put);
    }
    // The path test comes first, so nothing is staged for an output that was not asked for. A
    // negative handle means failure, with the reason already in error.
    if (!o.plotPath.empty() && (plotFile_ = files_.Stage(PlotTarget(settings_), error)) < 0) {
        return false;
    }
    if (o.sigmf && (metaFile_ = files_.Stage(SigmfMetaPath(settings_.outputPath), error)) < 0) {
        return false;
    }
    return true;
}

// There is no return value for a failure, so one from the report's head stays in reportError_
// until RunFinished returns it.
void RunOutputs::RunStarted(const RunLayout& layout) {
    if (recorder_) {
        recorder_->RunStarted(layout);
    }
    if (report_ && reportError_.empty()) {
        report_->Begin(ReportHead(source_, settings_), reportError_);
    }
    if (progress_) {
        progress_->RunStarted(layout);
    }
}

// The recorder must take the record first, because the report writes the recorder's LastBlock. A
// report implies a recorder, hence no null test there. After a report error further blocks are
// left out of the report, while recorder and progress carry on.
void RunOutputs::BlockDone(const BlockRecord& record) {
    if (recorder_) {
        recorder_->BlockDone(record);
    }
    if (report_ && reportError_.empty()) {
        report_->Block(recorder_->LastBlock(), reportError_);
    }
    if (progress_) {
        progress_->BlockDone(record);
    }
}

void RunOutputs::RunCounted(const SampleCounts& counts) {
    if (recorder_) {
        recorder_->RunCounted(counts);
    }
}

// Returns an empty string on success, otherwise the first problem. The recorder is finished before
// its setup and totals are read, since the report's tail, the picture and the metadata all use its
// results.
std::string RunOutputs::RunFinished() {
    std::string error;
    if (recorder_) {
        recorder_->RunFinished();
        const SetupFigures& setup = recorder_->Setup();
        const RunTotals totals = recorder_->Totals();
        const auto put = [&](int file, const std::string& bytes) {
            return files_.Write(file, bytes.data(), bytes.size(), error);
        };
        const ReportOptions& o = settings_.report;
        if (report_ && reportError_.empty()) {
            report_->End(ReportTail(settings_, setup, *recorder_), reportError_);
        }
        // Catches a failure from the head or a block as well as one from the tail just written.
        if (!reportError_.empty()) {
            return reportError_;
        }
        if (!o.plotPath.empty()) {
            // The format is taken from the path as given, which must be one that PictureFormatFor
            // recognises. A piece's mark goes before the extension, so the staged name keeps the
            // same extension.
            const std::optional<std::string> bytes = RenderSpectrumPicture(
                PictureOf(settings_, setup, *recorder_, totals), *PictureFormatFor(o.plotPath), error);
            if (!bytes || !put(plotFile_, *bytes)) {
                return error;
            }
        }
        if (o.sigmf &&
            !put(metaFile_, JsonText(SigmfMetadata(settings_, setup, totals.samplesOut, recorder_->FirstWrittenSample(),
                                                   source_.program + " " + source_.version)))) {
            return error;
        }
    }
    if (progress_) {
        progress_->RunFinished();
    }
    // Last, once every other file is made, and before anything is put in place: a report that cannot be written
    // fails the run while every target is still as it was.
    if (reportSpool_) {
        std::FILE* spool = reportSpool_.get();
        // A stream that was written needs a flush or a seek before it is read. The flush also
        // brings out a write error, such as a full disk, that buffering had hidden.
        if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
            return std::string("cannot read back the report: ") + std::strerror(errno);
        }
        char buffer[1 << 16];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, spool)) > 0) {
            if (std::fwrite(buffer, 1, got, stdout) != got) {
                return std::string("cannot write the report to standard output: ") + std::strerror(errno);
            }
        }
        // fread gives 0 at the end and on an error alike; without this test a truncated report
        // would pass as complete.
        if (std::ferror(spool) != 0) {
            return "cannot read back the report";
        }
        // The last bytes may still be in stdout's buffer, so a failure to deliver them can first
        // show here.
        if (std::fflush(stdout) != 0) {
            return std::string("cannot write the report to standard output: ") + std::strerror(errno);
        }
    }
    return {};
}

// Kept apart from RunFinished, whose early returns on an error skip the progress line's own
// finish. Without a progress line it does nothing.
void RunOutputs::EndProgress() {
    if (progress_) {
        progress_->End();
    }
}

} // namespace zel
