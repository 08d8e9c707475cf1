// RunRecorder: a run observer that keeps, for reports, what every block found and the power figures of what it
// received and what it left.
//
// Power figures are taken over the part of each block that went to the output (the written samples), so that
// the blocks' parts join into the processed stretch without overlap. Both the received block and the residual are
// at the carrier's own baseband there (shifted down by the carrier offset), so the carrier's band is
// +-bandwidth/2 around 0 Hz: full-band power is MeanPower, in-band power is BandPower (report/band_power.h).
// Totals are the means over the whole stretch, each block weighted by its written samples, summed as the blocks
// come: the recorder keeps the last block's row (LastBlock, for a report written block by block) and never the
// blocks before it, so that its memory stays the same however long the run. Without measurePower (a run that
// needs only the counts, such as SigMF metadata) no power is computed and the rows' and totals' powers are NaN.
//
// With keepSpectra the recorder also keeps the spectra of both streams zoomed on the carrier, averaged and row by
// row in time (ZoomedSpectra), for the picture: over PlotSpan Hz around the carrier.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/block_estimates.h"
#include "driver/run_observer.h"
#include "driver/settings.h"
#include "report/band_power.h"
#include "report/spectrogram.h"

namespace zel {

// One block as the report keeps it. New per-block figures (for example of another chain mode) go here and into
// the report's block entry.
struct BlockRow {
    std::int64_t index = 0;       // block number
    std::int64_t firstSample = 0; // in the recording
    int read = 0;                 // E
    int writtenOffset = 0;        // the block's first sample that went to the output (0 or half an overlap)
    int written = 0;              // samples that went to the output
    bool hasEstimates = false;    // false for a chain that keeps no record
    BlockEstimates estimates;     // what the chain found
    double receivedPower = 0.0;     // mean |x|^2 of the received written part, int16 units squared; NaN if none
    double receivedBandPower = 0.0; // the part of it within the carrier's band
    double residualPower = 0.0;     // the same for the residual
    double residualBandPower = 0.0;
};

struct RunTotals {
    std::int64_t blocks = 0;      // blocks processed
    std::int64_t samplesIn = 0;   // recording samples the blocks covered (each once)
    std::int64_t samplesRead = 0; // samples read, overlaps counted in every block that read them
    std::int64_t samplesOut = 0;  // samples written
    double receivedPower = 0.0;   // written-sample-weighted means of the blocks' figures; NaN without samples
    double receivedBandPower = 0.0;
    double residualPower = 0.0;
    double residualBandPower = 0.0;
    double elapsedSeconds = 0.0;  // from the recorder's creation to the end of the last block
};

class RunRecorder : public RunObserver {
public:
    RunRecorder(const RunSettings& settings, bool keepSpectra, bool measurePower = true);

    void RunStarted(const RunLayout& layout) override;
    void BlockDone(const BlockRecord& record) override;
    // Stops the clock.
    std::string RunFinished() override;

    const RunLayout& Layout() const { return layout_; }
    // The run's set-up as the last block reported it (defaults when no block carried one).
    const SetupFigures& Setup() const { return setup_; }
    // The row of the block told last; valid after a BlockDone.
    const BlockRow& LastBlock() const { return last_; }
    RunTotals Totals() const;
    // What the recording's reading repaired and the residual's writing saturated, as the driver told them.
    const SampleCounts& Counts() const { return counts_; }
    void RunCounted(const SampleCounts& counts) override { counts_ = counts; }
    // The recording's sample that the run's residual starts with (a piece's own first sample); nothing when no
    // block wrote anything.
    std::optional<std::int64_t> FirstWrittenSample() const;
    // The spectra at the carrier's baseband; null without keepSpectra.
    const ZoomedSpectra* ReceivedSpectra() const { return received_.get(); }
    const ZoomedSpectra* ResidualSpectra() const { return residual_.get(); }

private:
    double sampleRate_;
    double halfBand_; // Hz
    bool measurePower_;
    RunLayout layout_;
    SetupFigures setup_;
    BlockRow last_;
    std::int64_t blocks_ = 0;
    std::int64_t samplesRead_ = 0;
    std::int64_t samplesOut_ = 0;
    std::int64_t firstSample_ = 0;  // of block 0 told
    std::int64_t firstWritten_ = 0; // the first written sample of block 0 told
    std::int64_t end_ = 0;          // one past the last sample any block read
    double receivedSum_ = 0.0;      // powers times written samples
    double receivedBandSum_ = 0.0;
    double residualSum_ = 0.0;
    double residualBandSum_ = 0.0;
    SampleCounts counts_;
    BandPowerScratch scratch_;
    std::unique_ptr<ZoomedSpectra> received_;
    std::unique_ptr<ZoomedSpectra> residual_;
    std::chrono::steady_clock::time_point started_;
    double elapsed_ = 0.0;
};

// 10 log10(before / after): how far the in-band power fell, dB.
double DropDb(double before, double after);

} // namespace zel
