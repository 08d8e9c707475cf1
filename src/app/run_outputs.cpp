#include "app/run_outputs.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "report/sigmf.h"
#include "report/psd_picture.h"

namespace zel {
namespace {

// The same file: both exist and are one file, or both name the same place.
bool SamePlace(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) {
        return true;
    }
    const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec);
    if (ec) {
        return a == b;
    }
    const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec);
    return ec ? a == b : pa == pb;
}

std::string DbText(double db) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dB", db);
    return std::isfinite(db) ? text : "n/a";
}

} // namespace

bool WantsRunOutputs(const ReportOptions& o) {
    return !o.jsonPath.empty() || !o.plotPath.empty() || o.sigmf || o.progress;
}

std::string CheckOutputPaths(const RunSettings& s) {
    struct Named {
        const char* option;
        std::string path;
    };
    std::vector<Named> outputs;
    if (!s.report.jsonPath.empty()) {
        outputs.push_back({"--report", s.report.jsonPath});
    }
    if (!s.report.plotPath.empty()) {
        outputs.push_back({"--plot", s.report.plotPath});
    }
    if (s.report.sigmf) {
        outputs.push_back({"--sigmf", SigmfMetaPath(s.outputPath)});
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Named& o = outputs[i];
        if (SamePlace(o.path, s.inputPath)) {
            return std::string(o.option) + " file '" + o.path + "' is the input recording; choose another name";
        }
        if (SamePlace(o.path, s.outputPath)) {
            return std::string(o.option) + " file '" + o.path + "' is the residual's name; choose another name";
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (SamePlace(o.path, outputs[j].path)) {
                return std::string(o.option) + " file '" + o.path + "' is also the " + outputs[j].option +
                       " file; choose another name";
            }
        }
        struct stat st {};
        if (::stat(o.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return std::string(o.option) + " file '" + o.path + "' is a folder";
        }
    }
    return {};
}

RunOutputs::RunOutputs(const RunSettings& settings, ReportSource source, std::FILE* progressStream)
    : settings_(settings), source_(std::move(source)) {
    const ReportOptions& o = settings.report;
    if (!o.jsonPath.empty() || !o.plotPath.empty() || o.sigmf) {
        recorder_ = std::make_unique<RunRecorder>(settings, !o.plotPath.empty());
    }
    if (o.progress) {
        progress_ = std::make_unique<ProgressLine>(progressStream);
    }
}

void RunOutputs::RunStarted(const RunLayout& layout) {
    if (recorder_) {
        recorder_->RunStarted(layout);
    }
    if (progress_) {
        progress_->RunStarted(layout);
    }
}

void RunOutputs::BlockDone(const BlockRecord& record) {
    if (recorder_) {
        recorder_->BlockDone(record);
    }
    if (progress_) {
        progress_->BlockDone(record);
    }
}

std::string RunOutputs::RunFinished() {
    std::string error;
    if (recorder_) {
        recorder_->RunFinished();
        const SetupFigures& setup = recorder_->Setup();
        const RunTotals totals = recorder_->Totals();
        const auto pend = [&](const std::string& path, const std::string& bytes) {
            files_.push_back(std::make_unique<PendingFile>());
            return files_.back()->Write(path, bytes, error);
        };
        const ReportOptions& o = settings_.report;
        if (!o.jsonPath.empty() &&
            !pend(o.jsonPath, ReportJson(source_, settings_, setup, *recorder_).dump(2) + "\n")) {
            return error;
        }
        if (!o.plotPath.empty()) {
            SpectrumPicture picture;
            picture.sampleRate = static_cast<double>(settings_.sampleRate);
            picture.bandLow = settings_.carrierOffset - settings_.bandwidth * 0.5;
            picture.bandHigh = settings_.carrierOffset + settings_.bandwidth * 0.5;
            const WelchSpectrum& received = *recorder_->ReceivedSpectrum();
            picture.binWidth = picture.sampleRate / received.Size();
            // The spectra were taken at the carrier's baseband: move them back to the recording's centre.
            picture.input = TraceFromSpectrum(received.Power(), picture.sampleRate, settings_.carrierOffset);
            picture.residual = TraceFromSpectrum(recorder_->ResidualSpectrum()->Power(), picture.sampleRate,
                                                 settings_.carrierOffset);
            picture.title = std::filesystem::path(settings_.inputPath).filename().string() + ": carrier band " +
                            DbText(DropDb(totals.receivedBandPower, totals.residualBandPower)) + " lower";
            const std::optional<std::string> bytes =
                RenderSpectrumPicture(picture, *PictureFormatFor(o.plotPath), error);
            if (!bytes || !pend(o.plotPath, *bytes)) {
                return error;
            }
        }
        if (o.sigmf && !pend(SigmfMetaPath(settings_.outputPath),
                             SigmfMetadata(settings_, setup, totals.samplesOut,
                                           source_.program + " " + source_.version)
                                     .dump(2) +
                                 "\n")) {
            return error;
        }
    }
    if (progress_) {
        progress_->RunFinished();
    }
    return {};
}

bool RunOutputs::Commit(std::string& error) {
    for (const std::unique_ptr<PendingFile>& file : files_) {
        if (!file->Commit(error)) {
            TakeBack();
            return false;
        }
        placed_.push_back(file->Path());
    }
    return true;
}

void RunOutputs::TakeBack() {
    for (const std::string& path : placed_) {
        std::remove(path.c_str());
    }
    placed_.clear();
    files_.clear();
}

void RunOutputs::EndProgress() {
    if (progress_) {
        progress_->End();
    }
}

} // namespace zel
