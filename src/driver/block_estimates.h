// What the chain found and did for one block, for reports and progress. Filled by the chain's steps; reading it
// never changes a sample.
#pragma once

#include <vector>

#include "dsp/types.h"

namespace zel {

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
