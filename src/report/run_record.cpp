#include "report/run_record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "report/psd_picture.h"

namespace zel {

RunRecorder::RunRecorder(const RunSettings& settings, bool keepSpectra)
    : sampleRate_(static_cast<double>(settings.sampleRate)), halfBand_(settings.bandwidth * 0.5),
      started_(std::chrono::steady_clock::now()) {
    if (keepSpectra) {
        const double rate = static_cast<double>(settings.sampleRate);
        const double span = PlotSpan(rate, settings.bandwidth, settings.symbolRate, settings.report.plotSpan);
        received_ = std::make_unique<ZoomedSpectra>(rate, span);
        residual_ = std::make_unique<ZoomedSpectra>(rate, span);
    }
}

void RunRecorder::RunStarted(const RunLayout& layout) {
    layout_ = layout;
    blocks_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(layout.blocks, 1 << 20)));
}

void RunRecorder::BlockDone(const BlockRecord& record) {
    BlockRow row;
    row.index = record.index;
    row.firstSample = record.firstSample;
    row.read = record.read;
    row.writtenOffset = record.writtenOffset;
    row.written = record.written;
    if (record.estimates != nullptr) {
        row.hasEstimates = true;
        row.estimates = *record.estimates;
    }
    if (record.setup != nullptr) {
        setup_ = *record.setup;
    }
    const ComplexValue* received = record.received + record.writtenOffset;
    const ComplexValue* residual = record.residual + record.writtenOffset;
    row.receivedPower = MeanPower(received, record.written);
    row.receivedBandPower = BandPower(received, record.written, sampleRate_, halfBand_, scratch_);
    row.residualPower = MeanPower(residual, record.written);
    row.residualBandPower = BandPower(residual, record.written, sampleRate_, halfBand_, scratch_);
    if (received_) {
        received_->Add(received, record.written);
        residual_->Add(residual, record.written);
    }
    blocks_.push_back(std::move(row));
}

std::string RunRecorder::RunFinished() {
    elapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return {};
}

RunTotals RunRecorder::Totals() const {
    RunTotals t;
    t.blocks = static_cast<std::int64_t>(blocks_.size());
    double received = 0.0, receivedBand = 0.0, residual = 0.0, residualBand = 0.0;
    for (const BlockRow& b : blocks_) {
        t.samplesRead += b.read;
        t.samplesOut += b.written;
        if (b.written > 0) {
            const double w = static_cast<double>(b.written);
            received += b.receivedPower * w;
            receivedBand += b.receivedBandPower * w;
            residual += b.residualPower * w;
            residualBand += b.residualBandPower * w;
        }
    }
    if (!blocks_.empty()) {
        std::int64_t end = 0;
        for (const BlockRow& b : blocks_) {
            end = std::max(end, b.firstSample + b.read);
        }
        t.samplesIn = end - blocks_.front().firstSample;
    }
    const double n = static_cast<double>(t.samplesOut);
    const double none = std::numeric_limits<double>::quiet_NaN();
    t.receivedPower = t.samplesOut > 0 ? received / n : none;
    t.receivedBandPower = t.samplesOut > 0 ? receivedBand / n : none;
    t.residualPower = t.samplesOut > 0 ? residual / n : none;
    t.residualBandPower = t.samplesOut > 0 ? residualBand / n : none;
    t.elapsedSeconds = elapsed_;
    return t;
}

std::optional<std::int64_t> RunRecorder::FirstWrittenSample() const {
    if (blocks_.empty()) {
        return std::nullopt;
    }
    return blocks_.front().firstSample + blocks_.front().writtenOffset;
}

double DropDb(double before, double after) { return 10.0 * std::log10(before / after); }

} // namespace zel
