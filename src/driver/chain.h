// The per-block chain as the block driver sees it, and the cancellation chain that removes one carrier.
//
// Prepare(sampleRate, bandwidth, m)   before the input is opened; designs the low-pass filter.
// Begin(N, sampleRate, bandwidth, symbolRate, code, L)   after the driver's buffers and oscillators exist.
// ProcessBlock(X, E)   X holds N values of which 0 ... E-1 are this block (shifted down by the carrier offset);
//                      returns E residual values, valid until the next call. X is not changed.
// Release()            after the run.
// Prepare and Begin return an empty string when the run can go on, otherwise a one-line reason.
//
// The cancellation chain, for every block: low-pass filter the block; on the first block fix the symbol rate
// (given, or estimated from that block), the samples per symbol, the symbol-locked rate, the time grids and the
// pulse; estimate the residual carrier from the M-th power spectrum and take it off; resample to the
// symbol-locked grid; find the symbol timing; decide the symbols; shape them with the pulse; resample back; put
// the residual carrier back; and let the adaptive canceller match this rebuilt carrier to the received block
// (before low-pass filtering) and subtract it. Only the canceller's weights and history carry from block to block.
//
// Work that is the same for every block is made once: the low-pass taps' spectrum at Begin; at the first-block
// set-up the pulse's spectrum, the spline knots of both time grids and the timing phasors. Each block then runs
// in a reused ChainWorkspace. These give the same bits as making everything per block. ProcessBlock is split into
// FilterBlock, SetUpFirstBlock, RebuildBlock (pure given the set-up) and CancelRebuilt (the canceller, in block
// order), so that a driver can rebuild several blocks at once (ChainOperations::SplitsBlocks).
//
// The enhanced chain (ChainOptions::enhanced) cancels deeper at a modest cost. It is the same chain with six stages
// replaced, each by a function of its own folder:
// 1. an estimated symbol rate comes from up to 16 blocks' worth of samples, handed over before block 0
//    (TakePreview), with the line placed between bins (SymbolRateParams::EstimateSymbolRateRefined);
// 2. code 9 takes its carrier and its timing from the two lines of the squared block (EstimateOffsetQpsk);
// 3. the resampled block is matched-filtered with the pulse before timing and decisions (both pulse shapings run in
//    short segments where the block is much longer than the pulse, which keeps the second one cheap);
// 4. every symbol instant of the block is decided (DecideEverySymbol), and a short block is filtered with zeros
//    from E on instead of what the block before it left there;
// 5. the residual carrier's frequency and phase are refined from the decided signal (RefineCarrier);
// 6. the rebuilt carrier is matched to the block by 5 least-squares taps fitted to that block alone
//    (CancelLeastSquares) instead of the adaptive canceller: nothing is carried from block to block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cancel/canceller.h"
#include "dsp/fft.h"
#include "dsp/large_block.h"
#include "dsp/types.h"
#include "driver/settings.h"
#include "resample/spline.h"

namespace zel {

// Scratch of one thread's block work: grown on first use to the sizes of the run, then reused by every block it
// serves, so that no block allocates or clears large arrays of its own (the carrier search still makes its own).
struct ChainWorkspace {
    AlignedComplexBuffer filtered;      // Y: the low-pass output, N values
    AlignedComplexBuffer spectrum;      // the low-pass stage's transform, N values
    AlignedComplexBuffer shaping;       // the pulse shaping's transform
    LargeVector<ComplexValue> phasors;  // the residual carrier's phasors for E samples
    SplineScratch spline;               // the resampler's per-call arrays
    SplineKnots shortKnots;             // knots of a short block (the last one), made when it comes
    LargeVector<ComplexValue> padded;   // enhanced: a short block with zeros from E on, N values
    LargeVector<ComplexValue> shapingCopy;  // enhanced, segmented pulse shaping: the block's input, n values
    AlignedComplexBuffer shapingSegment;    // and one segment's transform
};

// What the chain found and did for one block, for reports and progress: the estimates are filled by RebuildBlock,
// the weights by CancelRebuilt. Reading it never changes a sample.
struct BlockEstimates {
    double carrierFrequency = 0.0; // residual carrier from the spectral line(s), Hz from the carrier offset
    double carrierPhase = 0.0;     // its phase at the block's first sample, rad
    double timing = 0.0;           // the timing estimator's value, in symbol-grid samples (enhanced code 9:
                                   // tau from the two lines, in seconds, times the symbol-locked rate B)
    int timingIndex = 0;           // k: the symbol-grid sample of the first decided symbol
    int symbolsDecided = 0;        // symbols decided in the block (enhanced code 9: a last real-rail-only
                                   // symbol counts)
    // The residual carrier the block was rebuilt with: in the enhanced chain the decision-directed refinement of
    // the values above, otherwise (and when the refinement was refused) the same values.
    double rebuiltFrequency = 0.0; // Hz from the carrier offset
    double rebuiltPhase = 0.0;     // rad at the block's first sample
    bool carrierRefined = false;   // enhanced: the refinement was made (RefineCarrier's refined)
    // Standard chain: the adaptive canceller's weights after the block (the filter output is sum conj(w_j) x_j).
    // Enhanced chain: the block's 5 least-squares taps c for the delays -2 ... 2 (output sum c_j ref[n - d_j]);
    // all 0 when the block was left as it was.
    std::vector<ComplexValue> weights;
};

// The buffers of one block between its rebuilding and its cancelling: W holds the rebuilt carrier at the
// recording's times, V the symbols while rebuilding and the residual after cancelling. n values each.
struct BlockBuffers {
    LargeVector<ComplexValue> work;    // W
    LargeVector<ComplexValue> symbols; // V
    BlockEstimates estimates;          // what was found for the block
};

class ChainOperations {
public:
    virtual ~ChainOperations() = default;
    virtual std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) = 0;
    virtual std::string Begin(int blockLength, std::int64_t sampleRate, double bandwidth, double symbolRate,
                              int modulationCode, int blockExponent) = 0;
    virtual const ComplexValue* ProcessBlock(const ComplexValue* block, int count) = 0;
    virtual void Release() = 0;

    // Samples the chain wants to see before block 0: after Begin the driver reads up to this many samples from
    // the start of the stretch (no more than the stretch holds), shifts them down by the carrier offset as it
    // shifts the blocks (oscillator counter 0) and hands them to TakePreview, once, before the first block.
    // 0 (the default) asks for nothing and TakePreview is not called.
    virtual std::int64_t PreviewLength() const { return 0; }
    virtual void TakePreview(const ComplexValue* /*samples*/, std::int64_t /*count*/) {}

    // What ProcessBlock found for the block it processed last, for observers; nothing for a chain that keeps no
    // record.
    virtual const BlockEstimates* LastEstimates() const { return nullptr; }

    // Blocks in parallel. A chain whose ProcessBlock is FilterBlock, SetUpFirstBlock (on block 0 only),
    // RebuildBlock and CancelRebuilt in this order returns true here; a driver may then call these steps itself:
    // FilterBlock and RebuildBlock on any thread (each with its own workspace, RebuildBlock right after FilterBlock
    // on the same workspace), SetUpFirstBlock once, for block 0, before any RebuildBlock, and CancelRebuilt on one
    // thread in block order. Everything but CancelRebuilt depends only on the block and the first-block set-up.
    virtual bool SplitsBlocks() const { return false; }
    virtual void FilterBlock(ChainWorkspace& /*workspace*/, const ComplexValue* /*block*/, int /*count*/) const {}
    virtual void SetUpFirstBlock(ChainWorkspace& /*workspace*/) {}
    // The same set-up, free to use up to `threads` threads for it (the other workers have nothing to do until
    // it is made); the result is the same whatever the number.
    virtual void SetUpFirstBlock(ChainWorkspace& workspace, int /*threads*/) { SetUpFirstBlock(workspace); }
    virtual void RebuildBlock(ChainWorkspace& /*workspace*/, int /*count*/, BlockBuffers& /*buffers*/) const {}
    virtual const ComplexValue* CancelRebuilt(const ComplexValue* /*block*/, BlockBuffers& /*buffers*/,
                                              int /*count*/) {
        return nullptr;
    }
};

// What the first block fixes for the whole run.
struct SymbolSetup {
    double symbolRate = -1.0;     // S, Hz; negative until the first block has set it up
    int samplesPerSymbol = 0;     // sps, always even
    double lockedRate = 0.0;      // B = round(sps * S), Hz
    int lockedLength = 0;         // n = (int)(N / rate * B), a full block at rate B
    LargeVector<double> symbolGrid; // n times j / B * rate, in recording samples
    std::vector<double> pulse;      // root-raised-cosine taps, roll-off 0.35, sps samples per symbol
};

// Largest transform the pulse shaping may need; a symbol rate that needs more is refused at Begin.
inline constexpr int kMaxShapingOrder = 27;
// Highest sample rate: the carrier spectrum has at least one point per hertz.
inline constexpr std::int64_t kMaxSampleRate = std::int64_t{1} << 28;
// Enhanced chain, symbol rate estimated: the preview covers up to this many blocks ...
inline constexpr int kPreviewBlocks = 16;
// ... and at most this many samples (the cap applies from L = 20 on). The preview's memory, held only until block 0
// starts, peaks at about 16 P + max(64 c, 16 c + 32 2^order) bytes for P samples read, c the largest power of two
// not above P (c <= P < 2 c) and the rate spectrum's order = max(ceil(log2(2 rate)), log2 c + 1): at most 768 MiB
// at this cap (the order's first term only exceeds the second where the standard chain's rate spectrum is as large).
inline constexpr std::int64_t kMaxPreviewSamples = std::int64_t{1} << 23;

class CancellationChain : public ChainOperations {
public:
    explicit CancellationChain(ChainOptions options = {}) : options_(options) {}

    std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) override;
    std::string Begin(int blockLength, std::int64_t sampleRate, double bandwidth, double symbolRate,
                      int modulationCode, int blockExponent) override;
    const ComplexValue* ProcessBlock(const ComplexValue* block, int count) override;
    void Release() override;

    bool SplitsBlocks() const override { return true; }
    // Y = the low-pass filtered block, in the workspace.
    void FilterBlock(ChainWorkspace& workspace, const ComplexValue* block, int count) const override;
    // The first-block set-up from the workspace's filtered block; also makes what every block reuses (the knots
    // of both grids, the pulse's spectrum, the timing phasors).
    void SetUpFirstBlock(ChainWorkspace& workspace) override { SetUpFirstBlock(workspace, 1); }
    // With threads above 1 the pulse's spectrum and the timing phasors are made on a second thread while this
    // one makes the spline knots.
    void SetUpFirstBlock(ChainWorkspace& workspace, int threads) override;
    // From the workspace's filtered block to the rebuilt carrier in buffers.work[0 ... count-1].
    void RebuildBlock(ChainWorkspace& workspace, int count, BlockBuffers& buffers) const override;
    // The residual in buffers.symbols[0 ... count-1], returned; block is the block as given to FilterBlock.
    const ComplexValue* CancelRebuilt(const ComplexValue* block, BlockBuffers& buffers, int count) override;

    // Enhanced chain with the symbol rate estimated: min(kPreviewBlocks N, kMaxPreviewSamples); otherwise 0.
    std::int64_t PreviewLength() const override;
    // Estimates the symbol rate from the first c samples (c the largest power of two not above count; a preview
    // shorter than N is padded with zeros to N, as block 0 would be): low-pass filtered with the run's taps over
    // c points, then the refined estimator with the order max(ceil(log2(2 rate)), log2 c + 1). The first-block
    // set-up uses this rate; without a preview the enhanced chain estimates the same way from block 0.
    void TakePreview(const ComplexValue* samples, std::int64_t count) override;

    // What the first block fixed, and the low-pass taps (for reports and tests).
    const SymbolSetup& Setup() const { return setup_; }
    const std::vector<double>& LowpassTaps() const { return taps_; }
    const BlockEstimates* LastEstimates() const override { return &buffers_.estimates; }
    const ChainOptions& Options() const { return options_; }

private:
    // Releases what the blocks reuse (spectra, knots, phasors, workspace and buffers).
    void DropReusedWork();
    // The enhanced symbol-rate estimate from c low-pass filtered samples (c a power of two).
    double EstimateRateRefined(const ComplexValue* filtered, int c) const;
    // The pulse shaping of block[0 ... n-1] in place, with the pulse's spectrum made once when the order allows;
    // the enhanced chain shapes in segments where they pay.
    void Shape(ChainWorkspace& workspace, ComplexValue* block, int n) const;

    ChainOptions options_;

    // Run parameters.
    std::int64_t sampleRate_ = 0; // Hz
    double rate_ = 0.0;           // the same as a double
    double bandwidth_ = 0.0;      // Hz
    double symbolRateArgument_ = 0.0; // zero or less: estimate
    int code_ = 0;                // modulation code
    int order_ = 0;               // L
    int blockLength_ = 0;         // N
    int overlap_ = 0;             // m
    double cutoff_ = 0.0;         // Nyquist units
    std::vector<double> taps_;    // m + 1 low-pass taps; empty when the cut-off is above 1

    // Run-wide buffers.
    LargeVector<double> recordingGrid_; // N times 0, 1, 2, ...
    SymbolSetup setup_;
    AdaptiveCanceller canceller_{};

    // Made once and reused by every block (same bits as making them per block).
    AlignedComplexBuffer tapSpectrum_;   // the low-pass taps' transform, N values
    AlignedComplexBuffer pulseSpectrum_; // the pulse's transform at the order of a full block's shaping
    int shapingOrder_ = 0;               // that order
    AlignedComplexBuffer segmentSpectrum_; // enhanced: the pulse's transform at SegmentOrder, when segments pay
    SplineKnots recordingKnots_;         // the recording grid's N knots
    SplineKnots symbolKnots_;            // the symbol grid's n knots
    LargeVector<ComplexValue> timingPhasors_; // EstimateTiming's phasors at S and B, n values
    double previewRate_ = -1.0;               // enhanced: the rate estimated from the preview; negative: none

    // ProcessBlock's own workspace and buffers.
    ChainWorkspace workspace_;
    BlockBuffers buffers_;
};

} // namespace zel
