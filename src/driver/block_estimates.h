// What the chain found and did for one block, for reports and progress. Filled by the chain's steps; reading it
// never changes a sample.
#pragma once

#include <string>
#include <vector>

#include "dsp/types.h"

namespace zel {

// What the enhanced chain's symbol steps found for a block, beyond the common fields below.
struct SymbolEstimates {
    bool present = false;         // the enhanced chain filled this record
    bool carrierSearched = false; // the block searched its carrier (the first block, code 9, a lost lock, tracking
                                  // off) rather than carrying it over from the block before
    double coherence = 0.0;       // the refinement's segment coherence: 1 when the decisions follow the carrier,
                                  // about 0.25 for noise
    bool windowFitted = false;    // the carrier's phase fitted over the window of blocks
    int windowDegree = 0;         // that fit's polynomial degree (1: a line, 2: a parabola for a drifting carrier)
    int windowBlocks = 0;         // blocks the window held (fewer near the stretch's ends)
    bool timingFitted = false;    // the symbol timing fitted over the window
    double timingFraction = 0.0;  // the timing at the block's middle, as a fraction of a symbol period in [0, 1)
    double symbolClockPpm = 0.0;  // the symbol clock's offset from the rate given, from the timing fit's slope, ppm
    std::string constellation;    // codes 6 to 8: "clusters" or "rings", the learned model; empty for none
    int constellationPoints = 0;  // its points
    int pulseSpan = 0;            // symbol periods on each side of the rebuilt pulse
    double pulseRollOff = 0.0;    // its root-raised-cosine roll-off (chosen from the first blocks, or 0.35)
    double pulseOutsideDb = 0.0;  // its energy beyond +-1 symbol period over its whole energy, dB
    double gainTrackHz = 0.0;     // the bandwidth of the gain tracked per symbol, Hz (0: none, one gain)
    bool gainTrackKept = false;   // the track was kept (its cross-validation score beat one gain's by the margin)
    double gainTrackBestHz = 0.0; // the candidate bandwidth of the lowest score, kept or not, Hz (0: none below
                                  // one gain's)
    double gainTrackRatio = 0.0;  // its score over one gain's (1: none lower; 0: no track tried)
    bool tapsWhitened = false;    // the window's taps solved from equations whitened by the residual's spectrum
    double sampleTrackHz = 0.0;   // the band (from the symbol rate up to this, Hz) of the gain tracked sample by
                                  // sample after the subtraction (0: none)
    double correctionSpan = 0.0;  // the correction filter's reach, symbol periods each side (0: the five taps alone)
    int amplifierTerms = 0;       // amplifier terms the block's taps were joined by: 0 none, 1 |s|^2 s, 2 |s|^2 s and
                                  // |s|^4 s, 6 both at three delays (amplifier_terms.h)
    bool startFitted = false;     // the symbols before the stretch's first sample were fitted in this block
    bool endFitted = false;       // the symbols after the stretch's last sample were fitted in this block
    int segments = 0;             // segments of symbols the carrier's presence was decided for (0: not decided)
    int presentSegments = 0;      // ... of them where the carrier was found there
    // A searched carrier's alias candidates f + k S / M (the block searched and aliasSteps > 0): how many were
    // tried, the k kept, and the power each left after the trial rebuild, dB relative to the received block's
    // (k = -aliasSteps ... aliasSteps; a candidate the decisions could not refine from: 0).
    int aliasCandidates = 0;
    int aliasKept = 0;
    std::vector<double> aliasResidualDb;
};

struct BlockEstimates {
    double carrierFrequency = 0.0; // residual carrier from the spectral line(s), Hz from the carrier offset
                                   // (enhanced: the carrier the symbols were decided with, searched or carried
                                   // over from the block before)
    double carrierPhase = 0.0;     // its phase at the block's first sample, rad
    double timing = 0.0;           // the timing estimator's value, in symbol-grid samples (enhanced code 9:
                                   // tau from the two lines, in seconds, times the symbol-locked rate B)
    int timingIndex = 0;           // k: the symbol-grid sample of the first decided symbol
    int symbolsDecided = 0;        // symbols decided in the block (enhanced code 9: a last real-rail-only
                                   // symbol counts)
    // The residual carrier the block was rebuilt with: in the enhanced chain the window's fit (or, without one, the
    // decision-directed refinement of the values above) at the block's first sample, otherwise the same values.
    double rebuiltFrequency = 0.0; // Hz from the carrier offset
    double rebuiltPhase = 0.0;     // rad at the block's first sample
    bool carrierRefined = false;   // enhanced: the refinement from the decisions was made
    // Standard chain: the adaptive canceller's weights after the block (the filter output is sum conj(w_j) x_j).
    // Enhanced chain: the block's 5 least-squares taps c for the delays -2 ... 2 (output sum c_j ref[n - d_j]);
    // all 0 when the block was left as it was.
    std::vector<ComplexValue> weights;
    SymbolEstimates symbols; // the enhanced chain's symbol steps
};

// What the first block fixed and the filter design, as observers see them.
struct SetupFigures {
    double cutoff = 0.0;              // low-pass cut-off, Nyquist units: bandwidth / rate * 1.35
    int lowpassTaps = 0;              // 0 when the cut-off is above 1
    double symbolRate = -1.0;         // S, Bd; negative before the first block's set-up
    bool symbolRateEstimated = false; // the symbol-rate argument was 0 or less
    int samplesPerSymbol = 0;         // sps
    double lockedRate = 0.0;          // B, Hz
    int resampledLength = 0;          // n
    int pulseLength = 0;              // P
};

} // namespace zel
