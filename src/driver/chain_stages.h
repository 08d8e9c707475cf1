// The stages of the cancellation chain, chosen once when a run begins (ChooseStages) from the options and the
// modulation code, so that the per-block code is the list of stages with no test of a mode.
//
// Standard chain (the defaults): the symbol rate from the first block's line; a short block filtered with what the
// block buffer holds after it; the carrier from the M-th power line (the notched search for code 3); no matched
// filter; square-law timing; DecideSymbols at the instants k, k + sps, ... while a whole symbol period remains;
// the carrier as the line gave it; the adaptive canceller, carried from block to block.
// Enhanced chain (ChainOptions::enhanced): the symbol rate from a preview of up to 16 blocks with the line placed
// between bins; a short block filtered with zeros after it; code 9's carrier and timing from the two lines of the
// squared block; the pulse as a matched filter before timing and decisions; every symbol instant decided; the
// carrier refined from the decided signal; five least-squares taps fitted to each block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cancel/canceller.h"
#include "dsp/large_block.h"
#include "dsp/pulse_shaper.h"
#include "dsp/types.h"
#include "driver/settings.h"
#include "estimate/carrier.h"
#include "estimate/carrier_refine.h"
#include "estimate/offset_qpsk.h"

namespace zel {

// What the first block fixes for the whole run.
struct SymbolSetup {
    double symbolRate = -1.0;       // S, Hz; negative until the first block has set it up
    int samplesPerSymbol = 0;       // sps, always even
    double lockedRate = 0.0;        // B = round(sps * S), Hz
    int lockedLength = 0;           // n = (int)(N / rate * B), a full block at rate B
    LargeVector<double> symbolGrid; // n times j / B * rate, in recording samples
    std::vector<double> pulse;      // root-raised-cosine taps, roll-off 0.35, sps samples per symbol
};

// The carrier searches' scratch, one per thread.
struct CarrierScratch {
    CarrierSearchScratch lines;     // the M-th power's line (plain and notched)
    OffsetQpskScratch offsetQpsk;   // the two lines of the squared offset-QPSK block
};

// The residual carrier a block's line search found.
struct CarrierFound {
    CarrierEstimate carrier; // f in Hz from the carrier offset, phi in rad at the block's first sample
    double lineTiming = 0.0; // offset QPSK's two lines: tau in seconds after the block's first sample; else 0
};

// Where a block's symbols are: the timing estimate and the first decided symbol's sample on the symbol grid.
struct TimingFound {
    double tau = 0.0; // symbol-grid samples
    int first = 0;    // k, 0 ... sps - 1
};

// The symbol rate of c filtered samples (c a power of two) at the run's sample rate and bandwidth.
using SymbolRateStage = double (*)(std::int64_t sampleRate, double bandwidth, const ComplexValue* filtered, int count);
// The samples the low-pass filter transforms for a block of E values in the driver's N-value buffer X: X itself,
// or a copy with zeros from E on in `padded` (N values).
using ShortBlockStage = const ComplexValue* (*)(const ComplexValue* block, int count, int blockLength,
                                                LargeVector<ComplexValue>& padded);
// The residual carrier of the filtered block Y (N values) in the carrier search's workspace.
using CarrierStage = CarrierFound (*)(const ComplexValue* filtered, int blockLength, const ModulationParams& params,
                                      double symbolRate, CarrierScratch& scratch);
// What the resampled block W (nE values) goes through before timing and decisions.
using MatchedFilterStage = void (*)(const PulseShaper& shaper, ComplexValue* block, int count,
                                    PulseShaperScratch& scratch);
// The symbol timing of W; phasors are the set-up's timing phasors.
using TimingStage = TimingFound (*)(const ComplexValue* block, int count, const SymbolSetup& setup,
                                    const ComplexValue* phasors, const CarrierFound& carrier);
// Decides the symbols of W into V (cleared beforehand) at first, first + sps, ...; returns how many.
using DecisionStage = int (*)(const ComplexValue* block, ComplexValue* symbols, int count, int first,
                              int samplesPerSymbol, int code);
// The carrier the block is rebuilt with, from Yd (the filtered block with the coarse carrier removed) and the
// rebuilt signal at the same E times.
using RefinementStage = CarrierRefinement (*)(const ComplexValue* received, const ComplexValue* rebuilt, int count,
                                              std::int64_t sampleRate, CarrierEstimate coarse);

// Matches the rebuilt carrier to the received block and subtracts it; runs in block order.
class CancellerStage {
public:
    virtual ~CancellerStage() = default;
    // residual[0 ... count-1] = received - the matched reference; weights: the filter the block was cancelled with.
    virtual void Cancel(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual,
                        int count, std::vector<ComplexValue>& weights) = 0;
};

struct ChainStages {
    SymbolRateStage symbolRate = nullptr;
    bool symbolRateFromPreview = false; // an estimated rate comes from a preview read before block 0
    ShortBlockStage shortBlock = nullptr;
    CarrierStage carrier = nullptr;
    MatchedFilterStage matchedFilter = nullptr;
    TimingStage timing = nullptr;
    DecisionStage decisions = nullptr;
    RefinementStage refinement = nullptr;
    std::unique_ptr<CancellerStage> canceller;
};

ChainStages ChooseStages(const ChainOptions& options, int modulationCode);

// What the chosen stages hold besides the chain's common arrays (for the memory plan).
bool PadsShortBlocks(const ChainStages& stages);     // a short block is copied with zeros after it
bool UsesOffsetQpskLines(const ChainStages& stages); // the carrier search of the two squared lines

} // namespace zel
