/*
 * Reduces a run to the row of its latest block and a set of running sums, so totals can be taken
 * at whatever point the run has reached. The constructor settles what is measured and starts the
 * clock. BlockDone then refills the row, feeds the spectra and adds each power times the block's
 * written samples; Totals divides those sums by the samples written. The elapsed time is set in
 * RunFinished, so Totals gives zero seconds before it.
 */
#include "report/run_record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "report/psd_picture.h"

namespace zel {

// Asking for spectra turns power measurement on as well, whatever measurePower says.
RunRecorder::RunRecorder(const RunSettings& settings, bool keepSpectra, bool measurePower)
    : sampleRate_(static_cast<double>(settings.sampleRate)), halfBand_(settings.bandwidth * 0.5),
      measurePower_(measurePower || keepSpectra), started_(std::chrono::steady_clock::now()) {
    if (keepSpectra) {
        const double rate = static_cast<double>(settings.sampleRate);
        const double span = PlotSpan(rate, settings.bandwidth, settings.symbolRate, settings.report.plotSpan);
        received_ = std::make_unique<ZoomedSpectra>(rate, span);
        residual_ = std::make_unique<ZoomedSpectra>(rate, span);
    }
}

void RunRecorder::RunStarted(const RunLayout& layout) { layout_ = layout; }

void RunRecorder::BlockDone(const BlockRecord& record) {
    BlockRow& row = last_;
    row.index = record.index;
    row.firstSample = record.firstSample;
    row.read = record.read;
    row.writtenOffset = record.writtenOffset;
    row.written = record.written;
    row.hasEstimates = record.estimates != nullptr;
    // Without estimates the row keeps those of an earlier block, so hasEstimates must be checked
    // before they are read.
    if (record.estimates != nullptr) {
        row.estimates = *record.estimates;
    }
    if (record.setup != nullptr) {
        setup_ = *record.setup;
    }
    const double none = std::numeric_limits<double>::quiet_NaN();
    row.receivedPower = row.receivedBandPower = row.residualPower = row.residualBandPower = none;
    const ComplexValue* received = record.received + record.writtenOffset;
    const ComplexValue* residual = record.residual + record.writtenOffset;
    if (measurePower_) {
        row.receivedPower = MeanPower(received, record.written);
        row.receivedBandPower = BandPower(received, record.written, sampleRate_, halfBand_, scratch_);
        row.residualPower = MeanPower(residual, record.written);
        row.residualBandPower = BandPower(residual, record.written, sampleRate_, halfBand_, scratch_);
    }
    // Both spectra are created together, so testing one covers the other.
    if (received_) {
        received_->Add(received, record.written);
        residual_->Add(residual, record.written);
    }
    if (blocks_ == 0) {
        firstSample_ = record.firstSample;
        firstWritten_ = record.firstSample + record.writtenOffset;
    }
    ++blocks_;
    samplesRead_ += record.read;
    samplesOut_ += record.written;
    end_ = std::max(end_, record.firstSample + record.read);
    // A block that wrote nothing may have NaN powers, and NaN times 0 is still NaN: adding it
    // would spoil the sums for the rest of the run.
    if (record.written > 0) {
        const double w = static_cast<double>(record.written);
        receivedSum_ += row.receivedPower * w;
        receivedBandSum_ += row.receivedBandPower * w;
        residualSum_ += row.residualPower * w;
        residualBandSum_ += row.residualBandPower * w;
    }
}

std::string RunRecorder::RunFinished() {
    elapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return {};
}

RunTotals RunRecorder::Totals() const {
    RunTotals t;
    t.blocks = blocks_;
    t.samplesRead = samplesRead_;
    t.samplesOut = samplesOut_;
    // Overlaps count once here: blocks reading 1024 samples at 0 and at 768 give 1792, while
    // samplesRead gives 2048.
    t.samplesIn = blocks_ > 0 ? end_ - firstSample_ : 0;
    const double n = static_cast<double>(t.samplesOut);
    const double none = std::numeric_limits<double>::quiet_NaN();
    t.receivedPower = t.samplesOut > 0 ? receivedSum_ / n : none;
    t.receivedBandPower = t.samplesOut > 0 ? receivedBandSum_ / n : none;
    t.residualPower = t.samplesOut > 0 ? residualSum_ / n : none;
    t.residualBandPower = t.samplesOut > 0 ? residualBandSum_ / n : none;
    t.elapsedSeconds = elapsed_;
    return t;
}

std::optional<std::int64_t> RunRecorder::FirstWrittenSample() const {
    if (blocks_ == 0) {
        return std::nullopt;
    }
    return firstWritten_;
}

// A fall from 100 to 1 gives 20 dB; a rise gives a negative figure.
double DropDb(double before, double after) { return 10.0 * std::log10(before / after); }

} // namespace zel
