// What both chains share before their own steps: the low-pass filter (designed at Prepare, its taps' spectrum
// made once per run), the symbol set-up (the rate, sps, the symbol-locked rate B and length n, the time grids, the
// pulse and its spectra, the spline knots, the timing phasors), the block's resampling to the symbol grid with the
// stages' matched filter, the symbol rate from a preview, and the sizes and buffer terms of all of these.
//
// ChainFrontEnd is the common base of StandardChain and EnhancedChain: it holds the run's parameters and the work
// made once and reused by every block (the same bits as making it per block). It has no steps of its own and no
// test of a mode: the chain that derives from it passes in what differs (its stages, its plan, whether it
// resamples back from the symbol grid).
#pragma once

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "chain/chain_stages.h"
#include "driver/block_estimates.h"
#include "driver/block_pipeline.h"
#include "driver/buffer_plan.h"
#include "driver/run_sizes.h"
#include "driver/settings.h"
#include "dsp/large_block.h"
#include "dsp/modulation.h"
#include "dsp/pulse_shaper.h"
#include "dsp/types.h"
#include "resample/spline.h"

namespace zel {

// The symbol set-up's sizes in RunSizes (lockedLength, pulseLength, shaping, symbolRateSize), bounded over every
// symbol rate the first block can end up with (SymbolRatesFor): the longest pulse with the longest symbol-locked
// block. Settings outside what the chains accept are taken at the nearest accepted values, so that the sizes stay
// finite for any settings.
void SizeSymbolArrays(const RunSettings& settings, RunSizes& sizes);

// Buffer terms both chains hold: the carrier searches' scratch per workspace (the searches report their own
// bounds), and the set-up's run-wide arrays (the low-pass design and spectrum, the time grids, the pulse and its
// spectra; arrays a stage holds only for a while counted as if held throughout).
void AddCarrierSearches(BufferPlan& plan, const RunSettings& settings, int blockLength, const ChainStages& stages);
void AddRunWideSetUp(BufferPlan& plan, const RunSizes& sizes);

// Bytes of a vector's reserved elements, and of an aligned buffer's.
template <typename Vector>
std::uint64_t CapacityBytes(const Vector& v) {
    return static_cast<std::uint64_t>(v.capacity()) * sizeof(typename Vector::value_type);
}
std::uint64_t SizeBytes(const AlignedComplexBuffer& buffer);

// One thread's scratch for the front end's work; each chain's workspace adds its own arrays.
struct FrontEndWorkspace : StepWorkspace {
    AlignedComplexBuffer lowpass;     // the low-pass stage's transform, N values
    LargeVector<ComplexValue> padded; // a short block with zeros after it (ChainStages::shortBlock), N values
    CarrierScratch carrier;           // the carrier searches' powered block, transforms and candidates
    SplineScratch spline;             // the resampler's per-call arrays
    SplineKnots shortKnots;           // knots of a short block (the last one): the first of the full knots
    PulseShaperScratch shaping;       // the pulse shaper's transform or segments
    bool sized = false;               // the arrays that depend on the symbol rate are reserved

    // Reserves the spline scratch for blocks of up to n values.
    void ReserveSpline(std::size_t n);
    // Bytes held per memory term of the arrays above.
    HeldBytes FrontEndHeld() const;
};

class ChainFrontEnd {
public:
    // What the set-up fixed, and the low-pass taps (for tests).
    const SymbolSetup& Setup() const { return setup_; }
    const std::vector<double>& LowpassTaps() const { return taps_; }
    const ChainOptions& Options() const { return options_; }
    // The most bytes any block state and any workspace of the run held per memory term (for tests comparing them
    // with the plan).
    HeldBytes HeldHighWater() const;

protected:
    explicit ChainFrontEnd(ChainOptions options) : options_(options) {}
    ~ChainFrontEnd() = default;
    ChainFrontEnd(const ChainFrontEnd&) = delete;
    ChainFrontEnd& operator=(const ChainFrontEnd&) = delete;

    // Checks the rates and designs the low-pass filter (ChainOperations::Prepare).
    std::string PrepareFilter(std::int64_t sampleRate, double bandwidth, int overlap);
    // The refusals that concern the symbol rate (ChainOperations::CheckSettings); empty when the run can go on. A
    // symbol rate given below an eighth of the bandwidth is replaced by the bandwidth: the rate so replaced must
    // not exceed the sample rate either, nor may the bandwidth when the rate is to be estimated (the estimate may
    // be replaced too).
    static std::string CheckSymbolRate(const RunSettings& settings);
    // Takes the run's parameters, its plan and its stages, and starts the taps' transform (ChainOperations::Begin).
    void BeginFrontEnd(const RunSettings& settings, const RunSizes& sizes, BufferPlan plan, ChainStages stages);
    // Releases the run-wide arrays.
    void ReleaseFrontEnd();

    // The received block (E of N values) low-pass filtered into y (N values).
    void Lowpass(FrontEndWorkspace& workspace, const ComplexValue* received, int E, ComplexValue* y) const;
    // Estimates the symbol rate from the first c samples (c the largest power of two not above count, at least N;
    // a shorter preview is padded with zeros to N as block 0 would be), low-pass filtered with the run's taps over
    // c points, into previewRate_.
    void EstimateRateFromPreview(const ComplexValue* samples, std::int64_t count);
    // The symbol set-up for the rate S (after the bandwidth guard), and what every block reuses; with backKnots the
    // symbol grid's knots too (for a rebuild resampled back from the symbol grid).
    void SetUpSymbols(double S, int threads, SplineKnots* backKnots);
    // The low-passed block Y (E values) resampled to the symbol grid, W (nE values), and matched-filtered as the
    // stages say.
    void ToSymbolGrid(FrontEndWorkspace& workspace, const ComplexValue* Y, int E, const SymbolSetup& setup,
                      ComplexValue* W, int nE) const;
    // Reserves the workspace's arrays that depend on the symbol set-up (for blocks of up to n values).
    void SizeForSetup(FrontEndWorkspace& workspace, std::size_t n) const;
    const ComplexValue* TapSpectrumData() const; // the low-pass taps' transform, once made
    SetupFigures Figures() const;
    void NoteHeld(const HeldBytes& held) const;

    ChainOptions options_;
    ChainStages stages_;

    // Run parameters.
    std::int64_t sampleRate_ = 0;     // Hz
    double rate_ = 0.0;               // the same as a double
    double bandwidth_ = 0.0;          // Hz
    double symbolRateArgument_ = 0.0; // zero or less: estimate
    bool rateFromStretch_ = false;    // the given rate was estimated at the start of the whole stretch (a piece)
    int code_ = 0;                    // modulation code
    Modulation modulation_;           // its row of the modulation table
    int order_ = 0;                   // L
    int blockLength_ = 0;             // N
    int overlap_ = 0;                 // m
    double cutoff_ = 0.0;             // Nyquist units
    std::vector<double> taps_;        // m + 1 low-pass taps; empty when the cut-off is above 1
    RunSizes sizes_;
    BufferPlan plan_;

    // Run-wide state.
    LargeVector<double> recordingGrid_; // N times 0, 1, 2, ...
    SymbolSetup setup_;
    SetupFigures figures_;
    double previewRate_ = -1.0; // the rate estimated from the preview; negative: none

    // Made once and reused by every block.
    AlignedComplexBuffer tapSpectrum_;         // the low-pass taps' transform, N values (made by tapSpectrumMade_)
    std::shared_future<void> tapSpectrumMade_; // the thread that makes it; TapSpectrumData waits for it
    PulseShaper shaper_;                       // the pulse and its spectra
    SplineKnots recordingKnots_;               // the recording grid's N knots
    LargeVector<ComplexValue> timingPhasors_;  // EstimateTiming's phasors at S and B, n values

private:
    void DropReusedWork();

    mutable std::mutex heldMutex_;
    mutable HeldBytes held_; // high-water marks of the blocks' and workspaces' arrays
};

} // namespace zel
